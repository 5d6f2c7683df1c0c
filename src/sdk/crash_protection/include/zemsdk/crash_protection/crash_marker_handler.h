// The crash-signal handler's record of a crash: when the process dies by
// SIGABRT, SIGSEGV, SIGBUS, SIGILL or SIGFPE, one line naming what the dying
// thread was doing is appended to the crash-marker file, which
// CheckPreviousRun turns into a verdict at the next start. The process then
// dies by the same signal as it would have without the handler.
//
// The service installs it once at start; the scan program does too. Only
// async-signal-safe calls run in the handler; the marker path is fixed before
// installation.
#pragma once

#include <string>

namespace zemsdk {
namespace crash_protection {

// Lines of the crash-marker file.
extern const char kCrashLineScan[];          // "Scan"
extern const char kCrashLineBasesLoading[];  // "BasesLoading"
extern const char kCrashLineUnknown[];       // "Unknown"

// What a crash of a thread named `thread_name` with kernel thread id `tid`
// was doing: kCrashLineBasesLoading for "LT-<tid>", kCrashLineScan for
// "ST-<tid>" or once the scan timeout has expired, kCrashLineUnknown
// otherwise (also for the prefixes followed by another thread's id).
// Async-signal-safe.
const char* ClassifyCrash(const char* thread_name, long tid, bool timeout_expired);

// Installs the handler for the five crash signals (on the alternate signal
// stack when the thread has one), appending to GetCrashMarkerPath() or to
// `marker_path`. The file is created 0600 and never through a symbolic link.
// One line per process: a crash signal on another thread while the first is
// recorded waits for the first to end the process.
// Throws std::invalid_argument for a path of PATH_MAX bytes or more and
// std::system_error when a handler cannot be installed.
// REQUIRES: no crash signal is being handled while it runs.
void InstallCrashMarkerHandler();
void InstallCrashMarkerHandler(const std::string& marker_path);

}  // namespace crash_protection
}  // namespace zemsdk
