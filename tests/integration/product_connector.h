// The service tells a process of the product's executable (which has a room
// of its own) by the process that made the connection. A test that drives
// the GUI's client in its own process, or stands for that executable with
// code injected, makes it speak over connections that a process of the
// product's executable made and handed over (gui_client_probe.cc as a
// connector): while g_connector names one, connect() to the service's socket
// asks it for a connection. Include in one source file of a test executable:
// it defines connect().
#pragma once

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "test_paths.h"
#include "vyl_vovuru/service_client.h"

namespace product_connector {

class ProductConnector {
 public:
  ProductConnector() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (dup2(ends[1], 3) != 3) _exit(127);
      execl("/usr/bin/env", "env", "LD_PRELOAD=" GUI_CLIENT_PROBE, "VYL_PROBE_CONNECTOR_FD=3",
            VYL_EXECUTABLE, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ends[1]);
    channel_ = ends[0];
  }
  ~ProductConnector() {
    if (channel_ >= 0) close(channel_);  // the connector's end
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  // A connection to the service's socket that the connector made, or -1.
  int Connect() {
    std::lock_guard<std::mutex> lock(mutex_);
    char byte = 'c';
    if (channel_ < 0 || send(channel_, &byte, 1, MSG_NOSIGNAL) != 1) return -1;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(channel_, &message, MSG_CMSG_CLOEXEC) != 1 || byte != '1') return -1;
    const cmsghdr* rights = CMSG_FIRSTHDR(&message);
    if (rights == nullptr || rights->cmsg_type != SCM_RIGHTS) return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(rights), sizeof fd);
    return fd;
  }

 private:
  std::mutex mutex_;
  pid_t pid_ = -1;
  int channel_ = -1;
};

// The connector connect() uses; none: connect as usual.
inline std::atomic<ProductConnector*> g_connector{nullptr};

// A connector that connect() uses while this lives.
class ScopedConnector {
 public:
  ScopedConnector() { g_connector = &connector_; }
  ~ScopedConnector() { g_connector = nullptr; }
  ScopedConnector(const ScopedConnector&) = delete;
  ScopedConnector& operator=(const ScopedConnector&) = delete;

 private:
  ProductConnector connector_;
};

}  // namespace product_connector

// Connects to the service's socket through the product's connector while
// there is one: the connection it made takes the caller's descriptor (with
// the caller's flags); every other connect goes on as it would.
extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  using ConnectFunction = int (*)(int, const sockaddr*, socklen_t);
  static const auto next = reinterpret_cast<ConnectFunction>(dlsym(RTLD_NEXT, "connect"));
  product_connector::ProductConnector* connector = product_connector::g_connector.load();
  if (connector == nullptr || address == nullptr || address->sa_family != AF_UNIX ||
      std::strncmp(reinterpret_cast<const sockaddr_un*>(address)->sun_path,
                   vyl_vovuru::kServiceSocketPath, sizeof vyl_vovuru::kServiceSocketPath) != 0)
    return next(fd, address, length);
  const int made = connector->Connect();
  if (made < 0) {
    errno = ECONNREFUSED;
    return -1;
  }
  const int status = fcntl(fd, F_GETFL);
  const int descriptor = fcntl(fd, F_GETFD);
  const bool ok = status >= 0 && descriptor >= 0 &&
                  dup3(made, fd, (descriptor & FD_CLOEXEC) ? O_CLOEXEC : 0) == fd &&
                  fcntl(fd, F_SETFL, status) == 0;
  close(made);
  if (!ok) {
    errno = ECONNREFUSED;
    return -1;
  }
  return 0;
}

