// `sdk init [-a ARCHIVE] [-m MACHINE_ID_FILE] DATA_DIR`: creates the SDK
// object over DATA_DIR (state and journal there, bases unpacked into
// DATA_DIR/unpack from ARCHIVE, default DATA_DIR/bases.aac, crash markers in
// DATA_DIR/.crash_protection), initialises it as the service does and prints
// its completion, the stored identifiers and the target number.
// `sdk scan [-a ARCHIVE] [-m MACHINE_ID_FILE] [-c N] DATA_DIR PATH...`: the
// same, then loads the bases through the anti-virus facade and scans the
// paths with N consumers, printing every callback (detected files are
// deleted).
// The time from InitAsync to its completion goes to standard error.
// Exit status: 0 when every step succeeded, 1 otherwise, 2 for bad usage.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include "preferences/preferences.h"
#include "preferences/preferences_registry.h"
#include "scan_printer.h"
#include "zemsdk/crash_protection/crash_marker_handler.h"
#include "zemsdk/crash_protection/crash_protection.h"
#include "zemsdk/journal/journal.h"
#include "zemsdk/project_config.h"
#include "zemsdk/sdk.h"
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

int Usage() {
  fprintf(stderr,
          "usage: sdk init [-a ARCHIVE] [-m MACHINE_ID_FILE] DATA_DIR\n"
          "       sdk scan [-a ARCHIVE] [-m MACHINE_ID_FILE] [-c CONSUMERS] DATA_DIR PATH...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  if (command != "init" && command != "scan") return Usage();
  std::string archive;
  zemsdk::SdkEnvironment environment;
  int consumers = 1;
  optind = 2;
  int opt;
  while ((opt = getopt(argc, argv, "a:m:c:")) != -1) {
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
      default:
        return Usage();
    }
  }
  const int rest = argc - optind;
  if (rest < 1 || (command == "init" && rest != 1) || (command == "scan" && rest < 2)) {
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

    auto facade = sdk->CreateAntivirusFacade();
    facade->InitAsync(&printer);
    if (printer.Wait() != 0) return 1;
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
