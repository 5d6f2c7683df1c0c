#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

// A command whose output is read line by line and whose standard input stays
// open until Close: tests/tools/bus_token.py (one line per bus connection:
// its unique name, then its tokens or "?" and the error's name; or a crowd's
// figures, also for each line Ask writes) holds its connections, and so its
// tokens, until then.
class BusTokenProcess {
 public:
  explicit BusTokenProcess(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    int in[2], out[2];
    EXPECT_EQ(0, pipe2(in, O_CLOEXEC));
    EXPECT_EQ(0, pipe2(out, O_CLOEXEC));
    pid_ = fork();
    if (pid_ == 0) {
      if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0) _exit(127);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = fdopen(out[0], "r");
  }
  ~BusTokenProcess() {
    Close();
    if (output_ != nullptr) fclose(output_);
  }
  // The next line's words; none at the end.
  std::vector<std::string> Line() {
    std::vector<std::string> words;
    char* line = nullptr;
    size_t size = 0;
    if (getline(&line, &size, output_) > 0) {
      std::istringstream in(line);
      for (std::string word; in >> word;) words.push_back(word);
    }
    free(line);
    return words;
  }
  // Writes one line to its input and reads its answer's words.
  std::vector<std::string> Ask() {
    if (input_ < 0 || write(input_, "\n", 1) != 1) return {};
    return Line();
  }
  // Ends its input, so it closes its connections and exits; its status.
  int Close() {
    if (input_ >= 0) close(input_);
    input_ = -1;
    if (pid_ > 0) waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  FILE* output_ = nullptr;
  int status_ = -1;
};
