// `scan [-c N] [-m MODE] [-t TEMP_ROOT] [-d DATA_FOLDER] [-l SECONDS] [-q]
// BASES_FOLDER PATH...`: records crashes in the data folder's crash-marker
// file and prints the verdict on the previous runs' crashes, then loads the
// bases folder through the bases facade and scans the paths with N consumers,
// printing every scan event (detected files are deleted). One engine scan may
// take SECONDS of CPU time (default 240) unless the data folder holds the
// safe-scan marker.
// `scan --make-test-bases FOLDER [ENGINE_MODULE]`: writes a bases folder of our
// own test engine (this build's, or ENGINE_MODULE, such as the 32-bit ARM module
// the ARM service links in process) that detects the EICAR test file as its
// definition says, with the engine's misbehaviour markers off (the bases the
// main job scans with).
// `scan --make-marker-bases FOLDER`: the same bases made for tests, with the
// markers on (crash, burn, sleep, result).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bases_storage/bases_facade.h"
#include "fixtures/sdk/engine/host/bases_folder.h"
#include "scan_printer.h"
#include "scanner/scanner.h"
#include "test_paths.h"
#include "zemsdk/crash_protection/crash_marker_handler.h"
#include "zemsdk/crash_protection/crash_protection.h"
#include "zemsdk/utils/files.h"

namespace {

const char* VerdictMeaning(int32_t verdict) {
  namespace cp = zemsdk::crash_protection;
  switch (verdict) {
    case cp::kVerdictNormal:
      return "normal start";
    case cp::kVerdictScanCrashes:
      return "repeated crashes while scanning";
    case cp::kVerdictBasesLoading:
      return "crashed while loading bases";
    case cp::kVerdictUnknown:
      return "crashed elsewhere";
    default:
      return "unknown verdict";
  }
}

int Usage() {
  fprintf(stderr,
          "usage: scan [-c CONSUMERS] [-m MODE] [-t TEMP_ROOT] [-d DATA_FOLDER] [-l SECONDS] [-q]\n"
          "            BASES_FOLDER PATH...\n"
          "       scan --make-test-bases FOLDER [ENGINE_MODULE]\n"
          "       scan --make-marker-bases FOLDER\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && strcmp(argv[1], "--make-test-bases") == 0) {
    fixtures::MakeBasesFolder(argv[2], argc == 4 ? argv[3] : TEST_ENGINE_MODULE, "zembase",
                              {{"zembase.mft", fixtures::MainJobDatabaseText(1577836800)}});
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "--make-marker-bases") == 0) {
    fixtures::MakeBasesFolder(
        argv[2], TEST_ENGINE_MODULE, "zembase",
        {{"zembase.mft",
          fixtures::DatabaseText(1577836800, {{"EICAR-Test-File", fixtures::EicarTestString()}})}});
    return 0;
  }
  uint32_t consumers = 1;
  int32_t mode = scanner::kScanEveryFile;
  const char* env = getenv("TMPDIR");
  std::string tempRoot = env != nullptr && *env != '\0' ? env : "/tmp";
  std::string dataFolder = zemsdk::crash_protection::kDataFolder;
  int32_t limit = zemsdk::crash_protection::kScanCpuLimitSeconds;
  bool quiet = false;
  int opt;
  while ((opt = getopt(argc, argv, "c:m:t:d:l:q")) != -1) {
    switch (opt) {
      case 'c':
        consumers = static_cast<uint32_t>(strtoul(optarg, nullptr, 10));
        break;
      case 'm':
        mode = static_cast<int32_t>(strtol(optarg, nullptr, 10));
        break;
      case 't':
        tempRoot = optarg;
        break;
      case 'd':
        dataFolder = optarg;
        break;
      case 'l':
        limit = static_cast<int32_t>(strtol(optarg, nullptr, 10));
        if (limit <= 0) return Usage();
        break;
      case 'q':
        quiet = true;
        break;
      default:
        return Usage();
    }
  }
  if (argc - optind < 2) return Usage();
  try {
    namespace cp = zemsdk::crash_protection;
    const std::string marker = zemsdk::utils::JoinPath(dataFolder, cp::kCrashMarkerName);
    cp::InstallCrashMarkerHandler(marker);
    const int32_t verdict = cp::CheckPreviousRun(marker);
    printf("previous run: %d (%s)\n", verdict, VerdictMeaning(verdict));
    fflush(stdout);
    cp::CrashProtection protection(!cp::CrashProtection::IsSafeScanMarkerPresent(dataFolder),
                                   limit);
    IBasesFacade& facade = bases_storage::GetBasesFacade();
    const int32_t loaded = facade.LoadBases(argv[optind], "zembase.mft", tempRoot);
    if (loaded != 0) {
      fprintf(stderr, "scan: loading the bases failed with %d\n", loaded);
      return 1;
    }
    auto factory = scanner::CreateFactory({}, &protection);
    auto scan = factory->CreateScanner(consumers);
    for (int i = optind + 1; i < argc; ++i) scan->GetSettings()->AddPath(argv[i]);
    tools::ScanPrinter printer(quiet);
    const auto start = std::chrono::steady_clock::now();
    scan->StartAndWait(mode, &printer);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fprintf(stderr, "scan: %.3f s with %u consumers\n", seconds, consumers);
  } catch (const std::exception& e) {
    fprintf(stderr, "scan: %s\n", e.what());
    return 1;
  }
  return 0;
}
