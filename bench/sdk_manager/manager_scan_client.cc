// bench_manager_scan [-w SECONDS] [-u] [-p PID]: connects to the running service
// (vyl -d) through the GUI's service client, as the GUI does, subscribes to
// its status notifications and its journal, waits for the service to be idle
// after its start-up, starts a scan (initiator: the user; the service scans
// its configured start-scan paths) and waits for the scan's end.
// Prints the seconds from the request to the report's arrival, the
// notifications received and the report; exits 0 when the scan succeeded,
// 1 otherwise (also when nothing came within SECONDS, default 600).
// With -u the same for an update the user asks for (from the configured
// source): the seconds until the update-finished notification arrives, and
// exit 0 only when it says the update succeeded with new bases.
// With -p PID (the service's process) also a line "service: cpu S s, peak
// RSS K KiB (resident before R KiB)": its CPU time over the task and its
// peak resident set, the peak reset just before the request.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "oxa/object/factory.h"
#include "vyl_vovuru/service_client.h"
#include "zemsdk/locator/locator_factory.h"
#include "zemsdk/locator/service_locator.h"

namespace {

using service::AppTaskInfo;
using service::ISdkManager;
using Clock = std::chrono::steady_clock;

// 100-ns ticks since 1601-01-01 UTC, as the service stamps a scan's start.
int64_t NowTicks() {
  constexpr int64_t kUnixEpochTicks = 116444736000000000;
  return kUnixEpochTicks + std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                                   .count() /
                               100;
}

// What /proc tells of process `pid`: its CPU seconds (user and system), its
// resident set and its peak, in KiB; -1 where it tells nothing.
struct ProcessUse {
  double cpuSeconds = -1;
  long residentKiB = -1;
  long peakKiB = -1;
};

ProcessUse ReadProcessUse(int pid) {
  ProcessUse use;
  const std::string proc = "/proc/" + std::to_string(pid);
  // A service that ended between two reads is no error: its text stays empty.
  std::ifstream statFile(proc + "/stat");
  std::ostringstream statText;
  if (statFile) statText << statFile.rdbuf();
  const std::string stat = statText.str();
  const size_t nameEnd = stat.rfind(')');
  if (nameEnd != std::string::npos) {
    // After the name come the state (field 3) and so on; utime and stime are 14 and 15.
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string skipped;
    for (int field = 3; field < 14; ++field) fields >> skipped;
    unsigned long long user = 0, system = 0;
    if (fields >> user >> system) {
      use.cpuSeconds = static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  std::ifstream status(proc + "/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:" && status >> value) use.residentKiB = value;
    if (key == "VmHWM:" && status >> value) use.peakKiB = value;
  }
  return use;
}

class Observer final : public ISdkManager::IStatusObserver,
                       public ISdkManager::IJournalEventsObserver {
 public:
  void OnInitResult(const ISdkManager::InitResult* result) override {
    Set([&] {
      initCode = result->sdk.code != 0 ? result->sdk.code : result->antivirus.code;
      initialised = true;
    });
  }
  void OnScanStarted(AppTaskInfo::EventInitiator) override {
    Set([&] {
      if (started++ == 0) startedAt = Clock::now();
    });
  }
  void OnScanProgress(unsigned int percent) override {
    Set([&] {
      ++progress;
      lastProgress = percent;
    });
  }
  void OnScanFinished(const ISdkManager::ScanReport& result) override {
    Set([&] {
      report = result;
      finished = true;
      finishedTicks = NowTicks();
    });
  }
  void OnThreatProcessed(const ISdkManager::ThreatInfo&) override { Set([&] { ++threats; }); }
  void OnThreatDetected(const ISdkManager::ThreatInfo&) override { Set([&] { ++threats; }); }
  void OnUpdateStarted(AppTaskInfo::EventInitiator, int32_t, const std::string&) override {
    Set([&] {
      if (started++ == 0) startedAt = Clock::now();
    });
  }
  void OnUpdateFinished(const ISdkManager::UpdateReport& result) override {
    Set([&] {
      update = result;
      finished = true;
    });
  }
  void OnUpdateProgress(int32_t percent) override {
    Set([&] {
      ++progress;
      lastProgress = static_cast<unsigned>(percent);
      highestProgress = std::max(highestProgress, lastProgress);
    });
  }
  void OnTaskDelayed(const std::string&, int32_t, int32_t) override {}
  void OnStayOfflineReminder() override {}

  void OnNewEvent(const zemsdk::journal::Event&) override { Set([&] { ++journal; }); }
  void OnEventsFetched(const std::vector<zemsdk::journal::Event>&, uint64_t) override {}
  void OnRowsCount(uint64_t) override {}
  void OnLastEvent(const zemsdk::journal::Event&) override {}

  template <class Done>
  bool WaitFor(Clock::time_point deadline, Done&& done) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_until(lock, deadline, [&] { return done(); });
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool initialised = false;
  int32_t initCode = 0;
  int started = 0, progress = 0, threats = 0, journal = 0;
  unsigned lastProgress = 0, highestProgress = 0;
  Clock::time_point startedAt;
  bool finished = false;
  int64_t finishedTicks = 0;
  ISdkManager::ScanReport report;
  ISdkManager::UpdateReport update;

 private:
  template <class Edit>
  void Set(Edit&& edit) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      edit();
    }
    changed.notify_all();
  }
};

oxa::intrusive_ptr<oxa::IServiceLocator> MakePlainLocator() {
  oxa::intrusive_ptr<oxa::IObjectFactory> factory;
  oxa::intrusive_ptr<oxa::IServiceLocator> locator;
  if (oxa::Failed(zemsdk_helpers::GetLocatorObjectFactory(
          nullptr, zemsdk_helpers::kPlainLocatorClassId, factory.Ref())) ||
      oxa::Failed(factory->CreateInstance(nullptr, oxa::IServiceLocator::kIid, locator.Ref()))) {
    return nullptr;
  }
  return locator;
}

// The scan's report and where its time went: the request until the start
// notification arrived, and the service's own start stamp until the report
// arrived. 0 when the scan succeeded.
int PrintScan(Observer& observer, Clock::time_point start, double seconds, int journalBefore) {
  // Notifications run on the pool: the last threats may follow the report.
  observer.WaitFor(Clock::now() + std::chrono::seconds(5), [&] {
    return observer.threats >= static_cast<int>(observer.report.deletedFiles.size());
  });
  std::lock_guard<std::mutex> lock(observer.mutex);
  const auto& r = observer.report;
  const double toStarted = std::chrono::duration<double>(observer.startedAt - start).count();
  const double fromStamp = static_cast<double>(observer.finishedTicks - r.startTime) / 1e7;
  std::printf(
      "manager scan: %.3f s (started notified after %.3f s; service's start stamp to report "
      "%.3f s); notifications: started %d, progress %d (last %u), threats %d, journal %d; "
      "report: total %d scanned %d threats %d deleted %zu success %d\n",
      seconds, toStarted, fromStamp, observer.started, observer.progress, observer.lastProgress,
      observer.threats, observer.journal - journalBefore, r.totalFiles, r.filesScanned,
      r.threatsFound, r.deletedFiles.size(), r.success ? 1 : 0);
  return r.success ? 0 : 1;
}

// The update's report; 0 when it succeeded with new bases.
int PrintUpdate(Observer& observer, Clock::time_point start, double seconds, int journalBefore) {
  std::lock_guard<std::mutex> lock(observer.mutex);
  const auto& r = observer.update;
  const double toStarted = std::chrono::duration<double>(observer.startedAt - start).count();
  std::printf(
      "manager update: %.3f s (started notified after %.3f s); notifications: started %d, "
      "progress %d (last %u, highest %u), journal %d; report: result %d bases date %lld\n",
      seconds, toStarted, observer.started, observer.progress, observer.lastProgress,
      observer.highestProgress,
      observer.journal - journalBefore, r.result, static_cast<long long>(r.basesDate));
  return r.result == ISdkManager::UpdateSucceeded ? 0 : 1;
}

int Run(int waitSeconds, bool update, int servicePid) {
  auto locator = MakePlainLocator();
  if (!locator) {
    std::fprintf(stderr, "bench_manager_scan: no locator\n");
    return 1;
  }
  int status = 1;
  {
    auto client = vyl_vovuru::CreateServiceClient(locator.get());
    if (!client->Connect()) {
      std::fprintf(stderr, "bench_manager_scan: the service cannot be reached\n");
      static_cast<void>(zemsdk_helpers::ShutdownLocator(locator.get()));
      return 1;
    }
    std::shared_ptr<ISdkManager> sdk = client->GetSdkManager();
    Observer observer;
    sdk->SetJournalObserver(&observer);
    sdk->AddStatusObserver(&observer);
    const auto deadline = Clock::now() + std::chrono::seconds(waitSeconds);
    // Start-up ends with its result; the bases may still be loading after
    // it, and a task asked for then is refused: wait for the idle state.
    bool ready = observer.WaitFor(deadline, [&] { return observer.initialised; });
    while (ready && sdk->GetState() != ISdkManager::SdkState::Idle) {
      if (Clock::now() > deadline) ready = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ready) {
      std::fprintf(stderr, "bench_manager_scan: the service did not become idle (start-up %d)\n",
                   observer.initCode);
    } else {
      const int journalBefore = [&] {
        std::lock_guard<std::mutex> lock(observer.mutex);
        return observer.journal;
      }();
      ProcessUse before;
      if (servicePid > 0) {
        // The peak resident set starts again from the current one.
        std::ofstream(("/proc/" + std::to_string(servicePid) + "/clear_refs").c_str()) << "5";
        before = ReadProcessUse(servicePid);
      }
      const auto start = Clock::now();
      if (update) {
        static_cast<void>(sdk->StartUpdate(AppTaskInfo::User, nullptr));
      } else {
        static_cast<void>(sdk->StartScan(AppTaskInfo::User, {}, nullptr));
      }
      const bool done = observer.WaitFor(deadline, [&] { return observer.finished; });
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (!done) {
        std::fprintf(stderr, "bench_manager_scan: no %s report within %d s\n",
                     update ? "update" : "scan", waitSeconds);
      } else {
        status = update ? PrintUpdate(observer, start, seconds, journalBefore)
                        : PrintScan(observer, start, seconds, journalBefore);
        if (servicePid > 0) {
          const ProcessUse after = ReadProcessUse(servicePid);
          std::printf("service: cpu %.2f s, peak RSS %ld KiB (resident before %ld KiB)\n",
                      after.cpuSeconds - before.cpuSeconds, after.peakKiB, before.residentKiB);
        }
      }
    }
    sdk->RemoveStatusObserver(&observer);
    sdk->SetJournalObserver(nullptr);
    sdk.reset();
    client.reset();
  }
  static_cast<void>(zemsdk_helpers::ShutdownLocator(locator.get()));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  int waitSeconds = 600;
  bool update = false;
  int servicePid = 0;
  int opt;
  while ((opt = getopt(argc, argv, "w:up:")) != -1) {
    if (opt == 'w') {
      waitSeconds = std::atoi(optarg);
    } else if (opt == 'u') {
      update = true;
    } else if (opt == 'p') {
      servicePid = std::atoi(optarg);
    } else {
      std::fprintf(stderr, "usage: bench_manager_scan [-w SECONDS] [-u] [-p PID]\n");
      return 2;
    }
  }
  return Run(waitSeconds, update, servicePid);
}
