// Helpers shared by the settings store tests: a private temporary folder,
// whole-file reads and writes, and starting the test child helper.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fakes/exec_wrapper.h"
#include "fakes/shell_command.h"
#include "test_paths.h"

namespace prefs_test {

// Makes a unique folder under /tmp with mkdtemp and removes it recursively on destruction; if
// mkdtemp fails, the test is marked failed and path_ stays empty, so the destructor skips removal.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/prefs_test.XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
    else path_ = made;
  }
  ~TempDir() {
    if (!path_.empty()) {
      if (fakes::RunShell("rm -rf '" + path_ + "'").status != 0)
        ADD_FAILURE() << "cannot remove " << path_;
    }
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads the whole file as bytes; a missing file gives an empty string, not an error.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A fatal assertion inside a void helper only returns from this helper, so the calling test
  // carries on after a failed write.
  ASSERT_TRUE(out.good()) << path;
}

inline bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

inline unsigned FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Keeps the permission, setuid, setgid and sticky bits; a result of 0 also stands for a failed
  // stat.
  return st.st_mode & 07777;
}

// Starts the test child helper with `args`; descriptors without close-on-exec
// are inherited.
inline pid_t SpawnChild(const std::vector<std::string>& args) {
  // The argv pointers point into the strings of all, so all must stay alive until execv.
  std::vector<std::string> all = fakes::WrappedCommand(PREFS_TEST_CHILD, args);
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  // In the child, execv only returns on failure; exit code 127 then shows that the program could
  // not be started.
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Runs the child helper and returns its exit code (-1 when it did not exit).
inline int RunChild(const std::vector<std::string>& args) {
  const pid_t pid = SpawnChild(args);
  if (pid < 0) return -1;
  int status = 0;
  // A failed wait, or a child ended by a signal, gives -1 instead of an exit code.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

inline std::string Hex(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    // Each byte becomes two lowercase hex digits, high nibble first; 0xAB gives "ab".
    text += digits[data[i] >> 4];
    text += digits[data[i] & 15];
  }
  return text;
}

}  // namespace prefs_test
