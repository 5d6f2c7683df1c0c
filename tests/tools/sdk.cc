// `sdk init [-a ARCHIVE] [-m MACHINE_ID_FILE] DATA_DIR`: creates the SDK
// object over DATA_DIR (state and journal there, bases unpacked into
// DATA_DIR/unpack from ARCHIVE, default DATA_DIR/bases.aac, crash markers in
// DATA_DIR/.crash_protection), initialises it as the service does and prints
// its completion, the stored identifiers and the target number.
// `sdk scan [-a ARCHIVE] [-m MACHINE_ID_FILE] [-c N] DATA_DIR PATH...`: the
// same, then loads the bases through the anti-virus facade and scans the
// paths with N consumers, printing every callback (detected files are
// deleted).
// `sdk update [-a ARCHIVE] [-m MACHINE_ID_FILE] [-i INDEX] DATA_DIR URL`: the
// same initialisation and bases loading, then one update from URL through the
// SDK's updater facade (update index INDEX, default 0), printing every
// callback of the run and, with its outcome, the bases date then reported.
// With SDK_TOOL_KILL_AT=TEXT the process kills itself (SIGKILL) right after
// printing the update callback line that begins with TEXT, as a kill, an
// out-of-memory kill or a power cut at that point would end it.
// The time from InitAsync to its completion goes to standard error.
// Exit status: 0 when every step succeeded (an update that found nothing to
// install included), 1 otherwise, 2 for bad usage.
#include "zemsdk/sdk.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <utility>

#include "preferences/preferences.h"
#include "preferences/preferences_registry.h"
#include "scan_printer.h"
#include "zemsdk/crash_protection/crash_marker_handler.h"
#include "zemsdk/crash_protection/crash_protection.h"
#include "zemsdk/journal/journal.h"
#include "zemsdk/project_config.h"
#include "zemsdk/utils/files.h"

namespace {

namespace cp = zemsdk::crash_protection;
using zemsdk::utils::JoinPath;

// Prints a completion and hands its status to the waiting main thread.
class InitPrinter : public zemsdk::ISdkStatusObserver, public zemsdk::IAntivirusStatusObserver {
 public:
  void OnInitCompleted(zemsdk::ISdk*, int status, std::string message) override {
    Print("Sdk", status, message);
  }
  void OnInitCompleted(int status, std::string message) override {
    Print("AntivirusFacade", status, message);
  }
  int Wait() {
    const int status = done_.get_future().get();
    done_ = std::promise<int>();
    return status;
  }

 private:
  void Print(const char* who, int status, const std::string& message) {
    printf("%s.OnInitCompleted status=%d message=%s\n", who, status, message.c_str());
    fflush(stdout);
    done_.set_value(status);
  }
  std::promise<int> done_;
};

std::string StoredText(const std::string& dataDir, const char* key) {
  auto state = hux::GetPreferences(JoinPath(dataDir, "sdkstt.dat"));
  return state->Contains(key) ? state->Get<std::string>(key) : std::string();
}

void PrintIdentity(zemsdk::ISdk& sdk, const std::string& dataDir) {
  oxa::intrusive_ptr<zemsdk::IProjectConfig> config;
  std::string target;
  if (oxa::Succeeded(
          sdk.GetServiceLocator()->GetInterface(zemsdk::IProjectConfig::kIid, 0, config.Ref()))) {
    target.assign(config->GetTarget().c_str());
  }
  printf("instId=%s hdwrId=%s target=%s\n", StoredText(dataDir, "instId").c_str(),
         StoredText(dataDir, "hdwrId").c_str(), target.c_str());
}

// Dies when the line just printed begins with SDK_TOOL_KILL_AT.
void KillPoint(const std::string& line) {
  const char* at = getenv("SDK_TOOL_KILL_AT");
  if (at == nullptr || *at == '\0' || line.compare(0, strlen(at), at) != 0) return;
  fflush(stdout);
  raise(SIGKILL);
}

// Prints each event of an update run as one line.
// With the outcome, the bases date the updater facade reports then, as
// the service reads it.
class UpdatePrinter : public zemsdk::IUpdateEventsListener {
 public:
  explicit UpdatePrinter(std::function<int64_t()> basesDate) : basesDate_(std::move(basesDate)) {}
  void OnUpdateFinished(int32_t outcome) override {
    printf("OnUpdateFinished outcome=%d\n", outcome);
    printf("BasesDate date=%lld\n", static_cast<long long>(basesDate_()));
    KillPoint("OnUpdateFinished");
    outcome_ = outcome;
  }
  void OnSourceSelected(const std::string& source, bool flag) override {
    printf("OnSourceSelected source=%s flag=%d\n", source.c_str(), flag ? 1 : 0);
  }
  void OnNetworkError(const std::string& text, int32_t code) override {
    printf("OnNetworkError code=%d text=%s\n", code, text.c_str());
  }
  void OnFileSystemError(const std::string& text) override {
    printf("OnFileSystemError text=%s\n", text.c_str());
  }
  void OnComponentError(const std::string& text) override {
    printf("OnComponentError text=%s\n", text.c_str());
  }
  void OnProgress(const zemsdk::UpdateProgress& p) override {
    printf("OnProgress stage=%d values=%d,%d,%d\n", p.stage, p.value1, p.value2, p.value3);
  }
  void OnFileEvent(int32_t kind, const std::string& file) override {
    printf("OnFileEvent kind=%d file=%s\n", kind, file.c_str());
  }
  void OnComponentApplied(const std::string& component, int32_t result) override {
    printf("OnComponentApplied component=%s result=0x%08x\n", component.c_str(),
           static_cast<unsigned>(result));
    KillPoint("OnComponentApplied");
  }
  void OnJournalEvent(int32_t code, const std::string& text, const std::string& text2) override {
    printf("OnJournalEvent code=%d text=%s text2=%s\n", code, text.c_str(), text2.c_str());
    KillPoint("OnJournalEvent code=" + std::to_string(code));
  }
  void OnTaskResult(int32_t code, const std::string& text) override {
    printf("OnTaskResult code=%d text=%s\n", code, text.c_str());
    KillPoint("OnTaskResult");
  }
  // No outcome at all counts as a failure.
  int32_t outcome() const { return outcome_; }

 private:
  std::function<int64_t()> basesDate_;
  int32_t outcome_ = -1;
};

int Usage() {
  fprintf(stderr,
          "usage: sdk init [-a ARCHIVE] [-m MACHINE_ID_FILE] DATA_DIR\n"
          "       sdk scan [-a ARCHIVE] [-m MACHINE_ID_FILE] [-c CONSUMERS] DATA_DIR PATH...\n"
          "       sdk update [-a ARCHIVE] [-m MACHINE_ID_FILE] [-i INDEX] DATA_DIR URL\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  if (command != "init" && command != "scan" && command != "update") return Usage();
  std::string archive;
  zemsdk::SdkEnvironment environment;
  int consumers = 1;
  int32_t updateIndex = 0;
  optind = 2;
  int opt;
  while ((opt = getopt(argc, argv, "a:m:c:i:")) != -1) {
    switch (opt) {
      case 'a':
        archive = optarg;
        break;
      case 'm':
        environment.machineIdPath = optarg;
        break;
      case 'c':
        consumers = atoi(optarg);
        if (consumers <= 0) return Usage();
        break;
      case 'i':
        updateIndex = atoi(optarg);
        break;
      default:
        return Usage();
    }
  }
  const int rest = argc - optind;
  if (rest < 1 || (command == "init" && rest != 1) || (command == "scan" && rest < 2) ||
      (command == "update" && rest != 2)) {
    return Usage();
  }
  const std::string dataDir = argv[optind];
  if (archive.empty()) archive = JoinPath(dataDir, "bases.aac");
  try {
    environment.crashMarkerPath = JoinPath(dataDir, cp::kCrashMarkerName);
    cp::InstallCrashMarkerHandler(environment.crashMarkerPath);
    cp::CrashProtection protection(!cp::CrashProtection::IsSafeScanMarkerPresent(dataDir));
    environment.crashProtection = &protection;
    zemsdk::SdkSettings settings;
    settings.SetProductVersion("1.3.0.33")
        .SetDataPath(dataDir)
        .SetBasesPaths(archive, JoinPath(dataDir, "unpack"));
    auto sdk = zemsdk::CreateSdk(settings, environment);
    InitPrinter printer;
    const auto start = std::chrono::steady_clock::now();
    sdk->InitAsync(&printer);
    const int status = printer.Wait();
    fprintf(stderr, "sdk: initialisation took %.3f s\n",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    PrintIdentity(*sdk, dataDir);
    if (status != zemsdk::kSdkInitialised && status != zemsdk::kSdkRecoveredAfterBasesCrash &&
        status != zemsdk::kSdkCrashedInUnknownActivity) {
      return 1;
    }
    zemsdk::journal::JournalParams journal;
    const std::string journalPath = JoinPath(dataDir, "journal.db");
    journal.databasePath.assign(journalPath.data(), journalPath.size());
    const oxa::result_t opened = sdk->InitJournal(journal);
    printf("InitJournal result=0x%08x\n", static_cast<unsigned>(opened));
    if (oxa::Failed(opened)) return 1;
    if (command == "init") return 0;
    // The bases are loaded first, as in the service: an update makes the new
    // ones live by reloading them.
    auto facade = sdk->CreateAntivirusFacade();
    facade->InitAsync(&printer);
    if (printer.Wait() != 0) return 1;
    if (command == "update") {
      zemsdk::UpdateParameters parameters;
      parameters.customSource = argv[optind + 1];
      parameters.updateIndex = updateIndex;
      UpdatePrinter events([&] { return sdk->CreateUpdaterFacade()->GetPrimaryIndexDate(); });
      sdk->CreateUpdaterFacade()->Update(parameters, &events);
      fflush(stdout);
      return events.outcome() == 0 || events.outcome() == 1 ? 0 : 1;
    }

    auto scan = facade->CreateScanner(consumers);
    for (int i = optind + 1; i < argc; ++i) scan->GetSettings()->AddPath(argv[i]);
    tools::ScanPrinter events(false);
    scan->StartAndWait(scanner::kScanEveryFile, &events);
  } catch (const std::exception& e) {
    fprintf(stderr, "sdk: %s\n", e.what());
    return 1;
  }
  return 0;
}
