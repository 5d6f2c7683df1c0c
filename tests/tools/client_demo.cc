// `vyl-demo [--again] [setup] [update] [scan] [-- PATH...]`: drives the running service through
// the GUI's own client (app_client: the D-Bus token, the socket, the SDK
// manager proxy) as a user of the GUI would, and tells what happens in plain
// words: waits for the service's start-up result, then marks the first-run
// wizard done (setup: as after a user went through it, so that the GUI opens
// on its main page), runs an update and/or a
// scan one after the other, and ends with what the scan passed over and what
// became of links among PATH... (the paths the service scans), then the
// journal's new events in time order. With --again (a later step of one
// demonstration) the connection and the start-up result are not told again,
// unless a component is not ready. Exit status 1 when the service cannot
// be reached or a task does not end in time. A demonstration tool: not
// installed with the product.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "demo_ending.h"
#include "oxa/object.h"
#include "service/core/sdk_manager.h"
#include "vyl_vovuru/service_client.h"
#include "zemsdk/locator/locator_factory.h"
#include "zemsdk/locator/service_locator.h"

namespace {

using service::AppTaskInfo;
using Sdk = service::ISdkManager;

const char* Who(int32_t initiator) {
  switch (initiator) {
    case AppTaskInfo::OS:
      return "by the system";
    case AppTaskInfo::User:
      return "by you";
    case AppTaskInfo::Schedule:
      return "on schedule";
    default:
      return "by someone else";
  }
}

const char* UpdateOutcome(int32_t result) {
  switch (result) {
    case Sdk::UpdateSucceeded:
      return "new bases were installed";
    case Sdk::UpdateSucceededNothingNew:
      return "the bases were already up to date";
    case Sdk::UpdateNoNetwork:
      return "there was no network";
    case Sdk::UpdateBasesCorrupted:
      return "the downloaded bases were damaged";
    case Sdk::UpdateInvalidSignature:
      return "what the server sent was not signed by the publisher";
    case Sdk::UpdateDiskFull:
      return "there was not enough disk space";
    case Sdk::UpdateServerFailed:
      return "the update server could not be reached or did not serve the update";
    case Sdk::UpdateOlderBases:
      return "the server offered bases older than the installed ones";
    default:
      return "it failed";
  }
}

const char* JournalKind(int32_t type) {
  static const char* const kinds[] = {"the application started",
                                      "the journal started",
                                      "a scan you asked for",
                                      "a scheduled scan",
                                      "an update you asked for",
                                      "a scheduled update",
                                      "the journal stopped",
                                      "the application stopped",
                                      "a threat was found",
                                      "the previous run of the service ended unexpectedly",
                                      "the device stayed offline too long"};
  return type >= 0 && type < static_cast<int32_t>(sizeof kinds / sizeof *kinds) ? kinds[type]
                                                                                : "an event";
}

// A time in the service's 100-ns ticks since 1601-01-01 UTC, as a UTC date.
std::string TicksAsDate(uint64_t ticks) {
  constexpr int64_t kUnixEpochSeconds = 11644473600;
  const std::time_t seconds =
      static_cast<std::time_t>(static_cast<int64_t>(ticks / 10000000) - kUnixEpochSeconds);
  std::tm utc{};
  char text[32] = "?";
  if (gmtime_r(&seconds, &utc) != nullptr)
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

// Prints the notifications as they come (on the client's pool) and lets the
// main thread wait for the ends of tasks.
class Narrator final : public Sdk::IStatusObserver, public Sdk::IJournalEventsObserver {
 public:
  explicit Narrator(bool again) : again_(again) {}
  void OnInitResult(const Sdk::InitResult* r) override {
    const bool ready = r->sdk.code == 0 && r->antivirus.code == 0 && r->journal.code == 0;
    if (!again_ || !ready)
      Say("The service has started: SDK %s, anti-virus %s, journal %s.", Ready(r->sdk).c_str(),
          Ready(r->antivirus).c_str(), Ready(r->journal).c_str());
    Mark(&init_);
  }
  void OnScanStarted(AppTaskInfo::EventInitiator i) override {
    Say("A scan started (%s).", Who(i));
  }
  void OnScanProgress(unsigned int p) override {
    Progress("scan", &scanProgress_, static_cast<int>(p));
  }
  // Told by the main thread: the client hands notifications to its pool, so
  // the last progress may come after the report.
  void OnScanFinished(const Sdk::ScanReport& r) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      scanReport_ = r;
    }
    Mark(&scans_);
  }
  void OnThreatProcessed(const Sdk::ThreatInfo& t) override {
    Say("  threat %s in %s", t.detect.virusName.c_str(), t.fileName.c_str());
  }
  void OnThreatDetected(const Sdk::ThreatInfo&) override {}
  void OnUpdateStarted(AppTaskInfo::EventInitiator i, int32_t,
                       const std::string& address) override {
    Say("An update started (%s) from %s.", Who(i), address.c_str());
  }
  void OnUpdateFinished(const Sdk::UpdateReport& r) override {
    if (r.basesDate > 0) {
      Say("The update finished: %s (bases index of %s).", UpdateOutcome(r.result),
          TicksAsDate(static_cast<uint64_t>(r.basesDate)).c_str());
    } else {
      Say("The update finished: %s.", UpdateOutcome(r.result));
    }
    Mark(&updates_);
  }
  void OnUpdateProgress(int32_t p) override { Progress("update", &updateProgress_, p); }
  void OnTaskDelayed(const std::string& name, int32_t, int32_t level) override {
    Say("The task %s was postponed (battery %d%%).", name.c_str(), level);
  }
  void OnStayOfflineReminder() override { Say("The device has stayed offline too long."); }
  // Journal events reach the client on the pool's threads, in any order; the
  // ending lists them by time.
  void OnNewEvent(const zemsdk::journal::Event& e) override {
    std::lock_guard<std::mutex> lock(mutex_);
    journal_.push_back(e);
    changed_.notify_all();
  }
  // The service journals a task's end after telling its observers: waits for
  // that event of `type`; false after `limit`.
  bool WaitForJournal(int32_t type, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return std::any_of(journal_.begin(), journal_.end(), [&](const zemsdk::journal::Event& e) {
        return static_cast<int32_t>(e.type) == type;
      });
    });
  }
  void OnEventsFetched(const std::vector<zemsdk::journal::Event>&, uint64_t) override {}
  void OnRowsCount(uint64_t) override {}
  void OnLastEvent(const zemsdk::journal::Event&) override {}

  // Waits until the counter has passed `seen`; false after `limit`.
  bool Wait(const int& counter, int seen, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return counter > seen; });
  }
  int Count(const int& counter) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counter;
  }
  const int& init() const { return init_; }
  const int& scans() const { return scans_; }
  const int& updates() const { return updates_; }
  // The finished scan's report, once its progress reached 100% (a stopped
  // scan's never does: then after `limit`).
  Sdk::ScanReport ScanReport(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return scanProgressTold_ == 100; });
    return scanReport_;
  }
  void SayJournal() {
    std::vector<zemsdk::journal::Event> events;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events = journal_;
    }
    if (events.empty()) return;
    std::stable_sort(events.begin(), events.end(),
                     [](const auto& a, const auto& b) { return a.start < b.start; });
    Say("What the journal recorded, oldest first:");
    for (const auto& e : events) {
      Say("  %s  %s%s", TicksAsDate(e.start).c_str(), JournalKind(e.type),
          e.isSuccess ? "" : " (not successful)");
    }
  }
  void SayLines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) Say("%s", line.c_str());
  }

 private:
  static std::string Ready(const Sdk::ComponentStatus& s) {
    return s.code == 0 ? "ready" : "not ready (code " + std::to_string(s.code) + ")";
  }
  // A progress line when the figure moved (the service repeats itself).
  void Progress(const char* what, int* last, int percent) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (percent == *last) return;
      *last = percent;
    }
    Say("  %s progress: %d%%", what, percent);
    std::lock_guard<std::mutex> lock(mutex_);
    if (last == &scanProgress_) scanProgressTold_ = percent;
    changed_.notify_all();
  }
  // One line of the story; lines from the pool's threads do not mix.
  __attribute__((format(printf, 2, 3))) void Say(const char* format, ...) {
    std::lock_guard<std::mutex> lock(mutex_);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
  }
  void Mark(int* counter) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++*counter;
    changed_.notify_all();
  }

  const bool again_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int init_ = 0;
  int scans_ = 0;
  int updates_ = 0;
  int scanProgress_ = -1;
  int scanProgressTold_ = -1;  // printed
  int updateProgress_ = -1;
  Sdk::ScanReport scanReport_;
  std::vector<zemsdk::journal::Event> journal_;
};

// The GUI's own locator, as its start-up makes it.
oxa::intrusive_ptr<oxa::IServiceLocator> CreateLocator() {
  oxa::intrusive_ptr<oxa::IObjectFactory> factory;
  oxa::intrusive_ptr<oxa::IServiceLocator> locator;
  if (oxa::Failed(zemsdk_helpers::GetLocatorObjectFactory(
          nullptr, zemsdk_helpers::kPlainLocatorClassId, factory.Ref())) ||
      oxa::Failed(factory->CreateInstance(nullptr, oxa::IServiceLocator::kIid, locator.Ref()))) {
    return {};
  }
  return locator;
}

int Run(bool again, bool setup, bool update, bool scan, const std::vector<std::string>& paths) {
  const auto limit = std::chrono::seconds(600);
  oxa::intrusive_ptr<oxa::IServiceLocator> locator = CreateLocator();
  if (!locator) {
    std::fprintf(stderr, "The client's locator could not be made.\n");
    return 1;
  }
  int status = 0;
  {
    std::unique_ptr<vyl_vovuru::IServiceClient> client =
        vyl_vovuru::CreateServiceClient(locator.get());
    if (!client->Connect()) {
      std::fprintf(stderr, "The service could not be reached.\n");
      status = 1;
    } else {
      if (!again) std::printf("Connected to the service through the GUI's client.\n");
      Narrator narrator(again);
      std::shared_ptr<Sdk> sdk = client->GetSdkManager();
      sdk->SetJournalObserver(&narrator);
      sdk->AddStatusObserver(&narrator);
      if (!narrator.Wait(narrator.init(), 0, limit)) {
        std::fprintf(stderr, "The service did not tell its start-up result.\n");
        status = 1;
      }
      if (status == 0 && setup) {
        vyl_vovuru::IAppStateManager* app = client->GetAppStateManager();
        app->SetWizardCompleted();
        // The setting is stored on the service's side after the call returns.
        bool done = false;
        for (int i = 0; i < 600 && !(done = app->IsWizardCompleted()); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (done) {
          std::printf("The first-run wizard is marked as done, as after a user went through it.\n");
        } else {
          std::fprintf(stderr, "The first-run wizard could not be marked as done.\n");
          status = 1;
        }
      }
      if (status == 0 && update) {
        const int before = narrator.Count(narrator.updates());
        static_cast<void>(sdk->StartUpdate(AppTaskInfo::User, nullptr));
        if (!narrator.Wait(narrator.updates(), before, limit)) {
          std::fprintf(stderr, "The update did not end in time.\n");
          status = 1;
        }
      }
      if (status == 0 && scan) {
        const std::vector<demo::Entry> inventory = demo::Inventory(paths);
        const int before = narrator.Count(narrator.scans());
        static_cast<void>(sdk->StartScan(AppTaskInfo::User, {}, nullptr));
        if (!narrator.Wait(narrator.scans(), before, limit)) {
          std::fprintf(stderr, "The scan did not end in time.\n");
          status = 1;
        } else {
          const Sdk::ScanReport report = narrator.ScanReport(std::chrono::seconds(10));
          const auto exists = [](const std::string& p) {
            struct stat st;
            return lstat(p.c_str(), &st) == 0;
          };
          const std::vector<std::string> removed =
              demo::Removed(inventory, report.deletedFiles, exists);
          narrator.SayLines(
              {demo::Summary(report.filesScanned, report.threatsFound, inventory, removed)});
          const int32_t checkable = demo::CheckableCount(inventory);
          // The service counts every object it tried, sockets it could not
          // open included.
          if (!paths.empty() && checkable != report.filesScanned) {
            const std::string files = std::to_string(checkable);
            narrator.SayLines({report.filesScanned > checkable
                                   ? "(" + files +
                                         " of the entries were files to read; the count above "
                                         "also takes in entries the scan tried and could not "
                                         "open, such as sockets.)"
                                   : "(" + files + " of the entries were files to read.)"});
          }
          narrator.SayLines(demo::Ending(inventory, removed, exists));
        }
      }
      // Kinds 4 and 2 of the journal: an update, a scan you asked for.
      if (update) static_cast<void>(narrator.WaitForJournal(4, std::chrono::seconds(30)));
      if (scan) static_cast<void>(narrator.WaitForJournal(2, std::chrono::seconds(30)));
      narrator.SayJournal();
      sdk->RemoveStatusObserver(&narrator);
      sdk->SetJournalObserver(nullptr);
      sdk.reset();
      client.reset();  // before the narrator its notifications reach
    }
  }
  static_cast<void>(zemsdk_helpers::ShutdownLocator(locator.get()));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  bool again = false;
  bool setup = false;
  bool update = false;
  bool scan = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--again") == 0) {
      again = true;
    } else if (std::strcmp(argv[i], "setup") == 0) {
      setup = true;
    } else if (std::strcmp(argv[i], "update") == 0) {
      update = true;
    } else if (std::strcmp(argv[i], "scan") == 0) {
      scan = true;
    } else if (std::strcmp(argv[i], "--") == 0) {
      paths.assign(argv + i + 1, argv + argc);
      break;
    } else {
      std::fprintf(stderr, "usage: vyl-demo [--again] [setup] [update] [scan] [-- PATH...]\n");
      return 2;
    }
  }
  return Run(again, setup, update, scan, paths);
}
