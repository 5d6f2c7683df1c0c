// Real servers on loopback for the client tests: a child process that dies
// with the test (PR_SET_PDEATHSIG) and is stopped by its owner, a free-port
// picker, readiness by polling the port, and recording doubles of the
// journal, download context and targets.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "varno/http/download_target.h"
#include "varno/http/journal.h"
#include "varno/index/configuration.h"
#include "varno/base/progress.h"

namespace httptest {

// A port nobody listens on right now (bound to 0, then released).
inline int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Connects until the port answers or `seconds` pass.
inline bool WaitForPort(int port, int seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    // Polling interval while the server starts up.
    poll(nullptr, 0, 20);
  }
  return false;
}

class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { stop(); }

  // Starts argv[0] with standard output and error into `logFile`.
  void start(const std::vector<std::string>& argv, const std::string& logFile) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      setpgid(0, 0);
      const int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
      execv(args[0], args.data());
      _exit(127);
    }
  }

  // Terminates the process group, killing it when it lingers.
  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        kill(-pid_, SIGKILL);
        pid_ = 0;
        return;
      }
      poll(nullptr, 0, 10);
    }
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = 0;
};

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Deterministic bytes (all 256 values) for file bodies.
inline std::string PatternBytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xFF);
  }
  return out;
}

struct JournalEntry {
  int32_t code;
  std::string text1, text2;
};

class RecordingJournal : public VARNO::JournalInterface {
 public:
  void publishMessage(VARNO::UpdateResult code, const VARNO::NoCaseString& a, const VARNO::NoCaseString& b) override {
    std::lock_guard<std::mutex> lock(mutex_);
    entries.push_back({code, a.str(), b.str()});
  }
  bool has(int32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : entries)
      if (e.code == code) return true;
    return false;
  }
  std::vector<JournalEntry> entries;

 private:
  std::mutex mutex_;
};

// Download context: counts bytes, optionally cancels once `cancelAfter`
// bytes have gone by, and answers credential requests from a list.
class TestContext : public VARNO::DownloadProgress {
 public:
  bool isCancelled() override { return cancelNow.load() || (cancelAfter >= 0 && bytes.load() > cancelAfter); }
  void bytesTransferred(uint32_t n) override { bytes += n; }
  void bytesTransferred(uint32_t n, uint64_t) override { bytes += n; }
  bool requestProxyCredentials(const VARNO::NoCaseString& host, uint16_t port,
                               VARNO::Credentials& credentials) override {
    ++credentialRequests;
    askedHost = host.str();
    askedPort = port;
    if (supplied.empty()) return false;
    credentials = supplied.front();
    supplied.erase(supplied.begin());
    return true;
  }
  std::atomic<int64_t> bytes{0};
  int64_t cancelAfter = -1;
  std::atomic<bool> cancelNow{false};
  int credentialRequests = 0;
  std::string askedHost;
  uint16_t askedPort = 0;
  std::vector<VARNO::Credentials> supplied;
};

// A target that already holds `held` bytes and resumes after them.
class StringTarget : public VARNO::IDownloadTarget {
 public:
  explicit StringTarget(std::string held = std::string()) : data(std::move(held)), resume(data.size()) {}
  uint32_t resumeOffset() override { return static_cast<uint32_t>(resume); }
  uint32_t size() override { return static_cast<uint32_t>(data.size()); }
  [[nodiscard]] VARNO::UpdateResult write(const uint8_t* p, size_t n) override {
    data.append(reinterpret_cast<const char*>(p), n);
    return VARNO::kUpdOk;
  }
  std::string data;
  size_t resume;
};

inline VARNO::Credentials MakeCredentials(const std::string& user, const std::string& password) {
  return VARNO::Credentials(VARNO::NoCaseString(user),
                            VARNO::ProtectedPassword::fromPlainText(VARNO::NoCaseString(password), nullptr));
}

}  // namespace httptest
