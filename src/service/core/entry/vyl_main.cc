// The product's one executable: "vyl -d" is the background service; without
// -d it is the GUI, which this build does not contain yet.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

#include "ipc_host.h"
#include "service/core/paths.h"
#include "service/core/signal_handler.h"

namespace {

// Serves until SIGTERM (or a recognised crash ends the signal worker).
int RunService() {
  // Every file and folder gets exactly the mode its creator asks for.
  umask(0);
  std::unique_ptr<service::IIpcHost> host;
  try {
    host = service::CreateIpcHost(service::kIpcSocketPath);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vyl: the service could not start: %s\n", e.what());
    return 1;
  }
  std::thread hostThread(service::RunIpcHostThread, host.get());
  int status = 0;
  try {
    service::SignalHandler::Wait();
  } catch (const std::exception& e) {
    // Without the signal handler nothing could stop the service in order.
    std::fprintf(stderr, "vyl: signal handling could not start: %s\n", e.what());
    status = 1;
  }
  host->Stop();
  if (hostThread.joinable()) hostThread.join();
  host.reset();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  bool serviceRole = false;
  int option;
  // -c takes a value (a configuration) that this build does not use.
  while ((option = getopt(argc, argv, "dc:h")) != -1) {
    if (option == 'd') serviceRole = true;
  }
  if (serviceRole) return RunService();
  std::fprintf(stderr,
               "vyl: this build contains only the background service; start it with -d. "
               "The graphical interface is not available yet.\n");
  return 2;
}
