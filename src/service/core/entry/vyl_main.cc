// The product's one executable: "vyl -d" is the background service; without
// -d it is the GUI (host builds with Qt; a build without it says so).
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "ipc_host.h"
#include "service/core/paths.h"
#include "service/core/service_lock.h"
#include "service/core/signal_handler.h"
#ifdef VYL_GUI
#include "gui_application.h"
#endif

namespace {

// One service at a time: a second start finds the lock of the first before
// it touches any socket or file, says so and exits. False: do not start.
bool BeTheOnlyService() {
  // Only what is missing is made: a running service's folders stay as they are.
  if (!service::MakeFolderPath(service::kAppDataFolder, service::kAppDataFolderMode)) {
    std::fprintf(stderr, "vyl: the service could not start: cannot make %s: %s\n",
                 service::kAppDataFolder, std::strerror(errno));
    return false;
  }
  pid_t holder = 0;
  switch (service::TakeServiceLock(service::kServiceLockPath, holder)) {
    case service::ServiceLockResult::kTaken:
      break;
    case service::ServiceLockResult::kHeldByAnother:
      if (holder > 0) {
        std::fprintf(stderr, "vyl: the service is already running (process %d); this start exits\n",
                     static_cast<int>(holder));
      } else {
        std::fprintf(stderr, "vyl: the service is already running; this start exits\n");
      }
      return false;
    case service::ServiceLockResult::kFailed:
      std::fprintf(stderr, "vyl: the service could not start: cannot lock %s: %s\n",
                   service::kServiceLockPath, std::strerror(errno));
      return false;
  }
  // An earlier version kept the folder from other users; the GUI may run as
  // one and must reach the socket.
  static_cast<void>(
      service::SetOwnFolderMode(service::kAppDataFolder, service::kAppDataFolderMode));
  return true;
}

// Serves until SIGTERM (or a recognised crash ends the signal worker).
int RunService() {
  // SIGTERM and SIGHUP wait, pending, until the relay is up and the service
  // is made: one that comes earlier still ends in the orderly stop, never
  // halfway through the making with its socket left behind. Every thread
  // made meanwhile keeps them blocked, so this thread alone takes them.
  sigset_t relayed;
  sigemptyset(&relayed);
  sigaddset(&relayed, SIGTERM);
  sigaddset(&relayed, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &relayed, nullptr);
  // Every file and folder gets exactly the mode its creator asks for.
  umask(0);
  if (!BeTheOnlyService()) return 1;
  try {
    service::SignalHandler::Instance();
  } catch (const std::exception& e) {
    // Without the signal handler nothing could stop the service in order.
    std::fprintf(stderr, "vyl: signal handling could not start: %s\n", e.what());
    return 1;
  }
  std::unique_ptr<service::IIpcHost> host;
  try {
    host = service::CreateIpcHost(service::kIpcSocketPath);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vyl: the service could not start: %s\n", e.what());
    return 1;
  }
  std::thread hostThread(service::RunIpcHostThread, host.get());
  pthread_sigmask(SIG_UNBLOCK, &relayed, nullptr);
  service::SignalHandler::Wait();
  host->Stop();
  if (hostThread.joinable()) hostThread.join();
  host.reset();
  return 0;
}

// The GUI role: whatever the event loop returns; 1 when start-up fails.
int RunGui(int& argc, char** argv) {
#ifdef VYL_GUI
  try {
    return RunGuiApplication(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vyl: %s\n", e.what());
    return 1;
  }
#else
  static_cast<void>(argc);
  static_cast<void>(argv);
  std::fprintf(stderr,
               "vyl: this build contains only the background service; start it with -d. "
               "The graphical interface is not available in this build.\n");
  return 2;
#endif
}

void PrintUsage() {
  std::printf(
      "usage: vyl -d      the background service (serves until SIGTERM)\n"
      "       vyl         the graphical interface (needs the running service)\n"
      "       vyl --help  this text\n");
}

}  // namespace

int main(int argc, char** argv) {
  // getopt knows no long options: it would take "--help" apart letter by letter.
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      PrintUsage();
      return 0;
    }
  }
  bool serviceRole = false;
  int option;
  // -c takes a value (a configuration) that this build does not use.
  while ((option = getopt(argc, argv, "dc:h")) != -1) {
    if (option == 'd') serviceRole = true;
  }
  if (serviceRole) return RunService();
  return RunGui(argc, argv);
}
