// The GUI's service client inside the product's own executable: preloaded
// into the installed "vyl" (LD_PRELOAD), it takes the place of main and
// connects as the GUI does (the process's own locator, the default
// connection settings), so the service sees the product's executable on the
// other end, as it would for the GUI or for that executable with code
// injected. The count of connects comes from VYL_PROBE_CONNECTS (20 by
// default); each is a new client. One line per connect on standard output:
//   connect <n> <1: in, 0: not> <socket attempts> <milliseconds>
// then "done"; then it waits for standard input to end and exits 0.
//
// With VYL_PROBE_CONNECTOR_FD=N it connects for another process instead:
// for each byte read from descriptor N (a UNIX socket) it connects to the
// service's socket and sends the connection back over N (SCM_RIGHTS, with
// the byte "1"; "0" and nothing when the connect failed), until N ends. The
// service then sees the product's executable on the other end of the other
// process's connections.
//
// With VYL_PROBE_HOLD set it is a process of the product's executable that
// only holds one authenticated connection, made as the GUI's client makes it
// (a token from the product's D-Bus client, sent at once), and never calls
// nor asks the UI lock: one dropped is made again at once, one refused again
// after 50 ms. It prints "held" once the service first let it in, and goes on
// until standard input ends.
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "vyl_vovuru/service_client.h"
#include "zemsdk/dbus/dbus_service.h"
#include "zemsdk/locator/locator_factory.h"
#include "zemsdk/locator/service_locator.h"

namespace {

std::atomic<int> g_attempts{0};

using ConnectFunction = int (*)(int, const sockaddr*, socklen_t);
using MainFunction = int (*)(int, char**, char**);

int Connector(int channel) {
  char byte;
  while (::read(channel, &byte, 1) == 1) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, vyl_vovuru::kServiceSocketPath, sizeof address.sun_path - 1);
    const bool in =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    char answer = in ? '1' : '0';
    iovec data{&answer, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (in) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* rights = CMSG_FIRSTHDR(&message);
      rights->cmsg_level = SOL_SOCKET;
      rights->cmsg_type = SCM_RIGHTS;
      rights->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
    }
    const bool sent = ::sendmsg(channel, &message, MSG_NOSIGNAL) == 1;
    if (fd >= 0) ::close(fd);
    if (!sent) break;
  }
  return 0;
}

// A stream socket connected to the service's socket, or -1.
int ConnectToService() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, vyl_vovuru::kServiceSocketPath, sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// False once standard input ended; waits at most `ms` (-1: for ever) for it
// or for `fd` (-1: none) to be readable.
bool Wait(int fd, int ms) {
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {fd, POLLIN, 0}};
  if (::poll(fds, fd >= 0 ? 2 : 1, ms) <= 0) return true;
  char byte;
  return fds[0].revents == 0 || ::read(STDIN_FILENO, &byte, 1) > 0;
}

int Hold() {
  // Its tokens are good while this bus connection lasts.
  std::unique_ptr<zemsdk::IDBusClient> bus = zemsdk::CreateDBusClient();
  std::string token;
  bool told = false;
  for (;;) {
    if (token.empty()) {
      try {
        token = bus->GetToken();
      } catch (const std::exception&) {
        token.clear();
      }
    }
    const int fd = token.empty() ? -1 : ConnectToService();
    char answer = 0;
    if (fd >= 0 && ::send(fd, token.data(), token.size(), MSG_NOSIGNAL) == ssize_t(token.size()))
      static_cast<void>(::read(fd, &answer, 1));
    // Closed without an answer: refused, the token unused.
    if (answer == 'Y' || answer == 'N') token.clear();
    if (answer != 'Y') {
      if (fd >= 0) ::close(fd);
      if (!Wait(-1, 50)) return 0;
      continue;
    }
    if (!told) {
      std::printf("held\n");
      std::fflush(stdout);
      told = true;
    }
    // Until the service drops it (or standard input ends).
    bool going = true;
    for (char byte; going;) {
      going = Wait(fd, -1);
      const ssize_t got = going ? ::recv(fd, &byte, 1, MSG_DONTWAIT) : 1;
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    }
    ::close(fd);
    if (!going) return 0;
  }
}

int Probe(int, char**, char**) {
  if (std::getenv("VYL_PROBE_HOLD") != nullptr) return Hold();
  if (const char* channel = std::getenv("VYL_PROBE_CONNECTOR_FD")) return Connector(std::atoi(channel));
  const char* wanted = std::getenv("VYL_PROBE_CONNECTS");
  const int connects = wanted != nullptr ? std::atoi(wanted) : 20;
  oxa::intrusive_ptr<oxa::IObjectFactory> factory;
  oxa::intrusive_ptr<oxa::IServiceLocator> locator;
  if (oxa::Failed(zemsdk_helpers::GetLocatorObjectFactory(
          nullptr, zemsdk_helpers::kPlainLocatorClassId, factory.Ref())) ||
      oxa::Failed(factory->CreateInstance(nullptr, oxa::IServiceLocator::kIid, locator.Ref()))) {
    std::printf("no locator\n");
    return 1;
  }
  for (int n = 0; n < connects; ++n) {
    auto client = vyl_vovuru::CreateServiceClient(locator.get(), {});
    g_attempts = 0;
    const auto start = std::chrono::steady_clock::now();
    bool in = false;
    try {
      in = client->Connect();
    } catch (const std::exception&) {
      in = false;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::printf("connect %d %d %d %lld\n", n, in ? 1 : 0, g_attempts.load(),
                static_cast<long long>(took.count()));
    std::fflush(stdout);
  }
  std::printf("done\n");
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  static_cast<void>(zemsdk_helpers::ShutdownLocator(locator.get()));
  return 0;
}

}  // namespace

// Counts the connects to the service's socket, and passes every connect on.
extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  static const auto next = reinterpret_cast<ConnectFunction>(::dlsym(RTLD_NEXT, "connect"));
  if (address != nullptr && address->sa_family == AF_UNIX &&
      std::strncmp(reinterpret_cast<const sockaddr_un*>(address)->sun_path,
                   vyl_vovuru::kServiceSocketPath, sizeof vyl_vovuru::kServiceSocketPath) == 0)
    ++g_attempts;
  return next(fd, address, length);
}

// The C library's start calls Probe in place of the executable's main, once
// every initialiser of the process has run.
extern "C" int __libc_start_main(MainFunction main, int argc, char** argv, void (*init)(),
                                 void (*fini)(), void (*rtld_fini)(), void* stack_end) {
  using Start = int (*)(MainFunction, int, char**, void (*)(), void (*)(), void (*)(), void*);
  static_cast<void>(main);
  const auto next = reinterpret_cast<Start>(::dlsym(RTLD_NEXT, "__libc_start_main"));
  return next(Probe, argc, argv, init, fini, rtld_fini, stack_end);
}
