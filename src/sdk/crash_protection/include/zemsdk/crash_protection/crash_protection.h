// Crash protection: a watchdog that ends the process when one engine scan
// burns too much CPU time, thread names that tell the crash-signal handler
// what a dying thread was doing ("ST-<tid>" scanning; "LT-<tid>" loading
// bases, set elsewhere), and the verdict on the crash markers that handler
// left behind in the previous run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "zemsdk/bases_state_notifier.h"

namespace zemsdk {
namespace crash_protection {

// The service's data folder and the two marker files crash protection owns
// there.
extern const char kDataFolder[];
extern const char kCrashMarkerName[];    // ".crash_protection"
extern const char kSafeScanMarkerName[]; // ".safescan.off"

// CPU seconds one engine scan may take on its thread.
constexpr int32_t kScanCpuLimitSeconds = 240;

// Verdicts of CheckPreviousRun.
enum Verdict : int32_t {
  kVerdictNormal = 0,          // nothing, or at most two scan crashes so far
  kVerdictScanCrashes = 1,     // more than two crashes while scanning
  kVerdictBasesLoading = 2,    // the last non-scan crash happened loading bases
  kVerdictUnknown = 3,         // the last non-scan crash happened elsewhere
};

// kDataFolder + "/" + kCrashMarkerName, computed once per process; the
// crash-signal handler appends its lines to this file.
const std::string& GetCrashMarkerPath();

// Reads the crash-marker file and turns it into a verdict: "Scan..." lines
// are counted, "BasesLoading..." and "Unknown..." lines set the pending
// verdict (the last one wins). More than two scan lines give 1, a pending
// BasesLoading 2, a pending Unknown without scan lines 3 (the file is deleted
// in these cases); no pending verdict gives 0 and keeps the file so that scan
// crashes add up over starts; a pending Unknown with one or two scan lines
// gives 3 and leaves only the scan lines. A missing or unreadable file gives 0.
// Throws std::runtime_error "Failed to unlink '<path>' with errno=<n>" or
// "Failed to open '<path>'" when the file cannot be deleted or rewritten.
int32_t CheckPreviousRun();
int32_t CheckPreviousRun(const std::string& marker_path);

// True once the watchdog has found a scan over its limit (it then ends the
// process). Async-signal-safe to read.
bool IsTimeoutExpired();

class ScanEngineStateSupervisor;

// The process-wide watchdog. Thread-safe.
class CrashProtection {
 public:
  // Made on first use: disabled for the life of the process when the
  // safe-scan marker exists in the data folder.
  static CrashProtection& Instance();

  // Enabled: starts the watchdog thread, which ends the process with
  // "Timeout expired" (SIGABRT) once a registered supervisor's scan has taken
  // `cpu_limit_seconds` of its thread's CPU time.
  explicit CrashProtection(bool enabled, int32_t cpu_limit_seconds = kScanCpuLimitSeconds);
  // Stops and joins the watchdog.
  ~CrashProtection();
  CrashProtection(const CrashProtection&) = delete;
  CrashProtection& operator=(const CrashProtection&) = delete;

  bool IsEnabled() const { return enabled_; }

  // Adds / removes a supervisor (not owned); nothing when disabled. A null
  // supervisor is a programming error and aborts the process.
  // REQUIRES: a supervisor is unregistered before it is destroyed.
  void Register(ScanEngineStateSupervisor* supervisor);
  void Unregister(ScanEngineStateSupervisor* supervisor);

  // Whether the safe-scan marker exists in `data_folder` (lstat; a symbolic
  // link counts as present).
  static bool IsSafeScanMarkerPresent(const std::string& data_folder);

  // Whether a scan that began at `start` whole CPU seconds is over `limit`
  // at `now`.
  static bool IsOverLimit(int64_t start, int64_t now, int32_t limit) { return now - start >= limit; }

 private:
  void Watch();
  // Largest whole CPU seconds any current scan has taken, or -1.
  // REQUIRES: mutex_ held.
  int64_t LargestElapsedLocked() const;

  const bool enabled_;
  const int32_t cpu_limit_seconds_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_set<ScanEngineStateSupervisor*> supervisors_;
  bool running_ = true;
  std::thread watchdog_;
};

// One per scanning consumer. While an engine scan runs, the thread is named
// "ST-<tid>" and the scan's start on the thread's CPU clock is kept for the
// watchdog; afterwards the thread is named "<tid>". Does nothing when crash
// protection is disabled. OnScanStarted/OnScanFinished run on the scanning
// thread; the watchdog reads the state concurrently.
class ScanEngineStateSupervisor : public IBasesStateNotifier {
 public:
  // Enabled as CrashProtection::Instance() is.
  ScanEngineStateSupervisor();
  explicit ScanEngineStateSupervisor(bool enabled);

  // Throws std::runtime_error (the SDK's errno text of the failed call) when
  // the thread's CPU clock cannot be read.
  void OnScanStarted() override;
  void OnScanFinished() override;

  bool IsEnabled() const { return enabled_; }
  // Whole CPU seconds the current scan has taken on its thread; -1 when no
  // scan is in progress or the thread is gone.
  int64_t ElapsedSeconds() const;

 private:
  // 0 when idle; otherwise the scanning thread's CPU clock id (high 32 bits)
  // and the scan's start in whole seconds of that clock (low 32 bits).
  std::atomic<uint64_t> state_{0};
  const bool enabled_;
};

}  // namespace crash_protection
}  // namespace zemsdk
