// The process-wide scan-timeout flag behind IsTimeoutExpired(). Set once by
// the watchdog just before it ends the process; never cleared.
#pragma once

namespace zemsdk {
namespace crash_protection {
namespace internal {

void SetTimeoutExpired();

}  // namespace internal
}  // namespace crash_protection
}  // namespace zemsdk
