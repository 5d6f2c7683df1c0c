// The lines a background command prints (dbus-monitor, tail -f), read as they
// come with a time limit, for tests that wait on what another process does.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

namespace fakes {

class LineStream {
 public:
  // Runs `command` through the shell; its standard output is the stream.
  explicit LineStream(const std::string& command) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(fds[1], 1);
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~LineStream() {
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);
    close(fd_);
    waitpid(pid_, nullptr, 0);
  }
  LineStream(const LineStream&) = delete;
  LineStream& operator=(const LineStream&) = delete;

  // The next line that `match` accepts; empty when `limit` passes first.
  std::string WaitFor(const std::function<bool(const std::string&)>& match,
                      std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (match(line)) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::string();
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(fd_, chunk, sizeof(chunk));
      if (n <= 0) return std::string();
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  std::string WaitFor(const std::string& part, std::chrono::milliseconds limit) {
    return WaitFor([&](const std::string& line) { return line.find(part) != std::string::npos; },
                   limit);
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

// Method calls on the system bus as "<member> <first argument line>", one
// line each, once the monitor is in place.
class CallMonitor {
 public:
  explicit CallMonitor(const std::string& rule)
      : stream_("exec dbus-monitor --system \"" + rule + "\"") {
    if (stream_.WaitFor("member=NameLost", std::chrono::seconds(10)).empty()) {
      throw std::runtime_error("dbus-monitor did not start");
    }
  }
  std::string Next(std::chrono::milliseconds limit) {
    const std::string call = stream_.WaitFor(
        [](const std::string& line) { return line.compare(0, 11, "method call") == 0; }, limit);
    if (call.empty()) return call;
    const std::string argument =
        stream_.WaitFor([](const std::string&) { return true; }, limit);
    return call.substr(call.find("member=") + 7) + " " + argument;
  }

 private:
  LineStream stream_;
};

}  // namespace fakes
