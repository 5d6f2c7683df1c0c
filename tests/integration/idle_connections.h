// Local processes that hold idle connections to the real service's socket,
// for the tests that show a client still gets in past them.
// REQUIRES: the service's socket path from service/core/paths.h.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "service/core/paths.h"

namespace idle_connections {

// A stream socket connected to the service's socket, or -1. System calls
// only: forked children of the test use it too.
inline int ConnectToService(bool nonBlocking = false) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, service::kIpcSocketPath, sizeof service::kIpcSocketPath);
  const int fd =
      ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Processes that hold idle connections to the service and open a new one
// whenever the service drops one, until they are killed. The children make
// system calls only: the test may have threads.
class Attackers {
 public:
  Attackers(int processes, int connectionsEach) {
    for (int p = 0; p < processes; ++p) {
      const pid_t pid = ::fork();
      if (pid == 0) Hold(connectionsEach);
      EXPECT_GT(pid, 0);
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Attackers() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  Attackers(const Attackers&) = delete;
  Attackers& operator=(const Attackers&) = delete;

 private:
  static constexpr int kMaxEach = 64;
  [[noreturn]] static void Hold(int n) {
    pollfd held[kMaxEach];
    n = std::min(n, kMaxEach);
    for (int i = 0; i < n; ++i) held[i] = {ConnectToService(), POLLIN, 0};
    for (;;) {
      const bool missing = std::any_of(held, held + n, [](const pollfd& p) { return p.fd < 0; });
      // A connect the service could not take yet is tried again shortly.
      ::poll(held, nfds_t(n), missing ? 20 : -1);
      for (int i = 0; i < n; ++i) {
        if (held[i].fd >= 0 && held[i].revents == 0) continue;
        if (held[i].fd >= 0) ::close(held[i].fd);
        held[i] = {ConnectToService(), POLLIN, 0};
      }
    }
  }
  std::vector<pid_t> pids_;
};

}  // namespace idle_connections
