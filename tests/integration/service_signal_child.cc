// A service process as far as its signals go, at the fixed folders:
//   service_signal_child wait
//       prints "ready", returns 0 once the worker ended (SIGTERM)
//   service_signal_child hup
//       as wait, and prints "schedule N" whenever the stored scan schedule changes
//   service_signal_child crash NAME
//       a thread named NAME ("LT", "ST" followed by "-" and its own thread id;
//       "ST-other": another id; "none": unnamed) sends itself SIGSEGV
//   service_signal_child crash-worker
//       SIGSEGV to the signal worker's thread
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "service/core/paths.h"
#include "service/core/settings.h"
#include "service/core/signal_handler.h"

namespace {

long Tid() { return static_cast<long>(syscall(SYS_gettid)); }

void Segv(long tid) { syscall(SYS_tgkill, getpid(), tid, SIGSEGV); }

// The thread of the process named `name`.
long ThreadNamed(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  long found = 0;
  while (dirent* entry = readdir(dir)) {
    const long tid = std::atol(entry->d_name);
    if (tid <= 0) continue;
    char comm[32] = {};
    FILE* file = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/comm").c_str(), "r");
    if (file == nullptr) continue;
    if (std::fgets(comm, sizeof comm, file) && name + "\n" == comm) found = tid;
    std::fclose(file);
  }
  closedir(dir);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  service::SetServicePaths(service::kAppDataFolder, service::kSettingsFolder);
  umask(0);  // as the service runs
  service::SignalHandler::Instance();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (mode == "crash" && argc > 2) {
    const std::string name = argv[2];
    std::thread([name] {
      service::UseAlternateSignalStack();
      std::string text;
      if (name == "ST-other") {
        text = "ST-" + std::to_string(Tid() + 1);
      } else if (name != "none") {
        text = name + "-" + std::to_string(Tid());
      }
      if (!text.empty()) prctl(PR_SET_NAME, text.c_str(), 0, 0, 0);
      Segv(Tid());
    }).join();
    return 3;  // not reached: the process ends by the signal
  }
  if (mode == "crash-worker") {
    Segv(ThreadNamed(service::kSignalWorkerName));
    for (;;) pause();
  }
  std::atomic<bool> stopped{false};
  std::thread watcher;
  if (mode == "hup") {
    const auto store = service::OpenSettingsStore();
    const int first = service::settings::GetInt(*store, service::settings::kScanSchedule, -1);
    std::printf("schedule %d\n", first);
    watcher = std::thread([&stopped, store, first] {
      int last = first;
      while (!stopped.load()) {
        const int now = service::settings::GetInt(*store, service::settings::kScanSchedule, -1);
        if (now != last) std::printf("schedule %d\n", last = now);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  std::printf("ready\n");
  service::SignalHandler::Wait();
  stopped.store(true);
  if (watcher.joinable()) watcher.join();
  std::printf("stopped\n");
  return 0;
}
