// The two clocks the scheduler reads: the wall clock (CLOCK_REALTIME), which
// the user or the network may set, and the boot clock (CLOCK_BOOTTIME), which
// also counts suspend and never jumps. Tests hand in their own clock so the
// machine's clock is never set.
//
// Thread safety: implementations are called from every scheduler thread.
#pragma once

#include <cstdint>

namespace zemsdk {

class IClock {
 public:
  virtual ~IClock() = default;
  // Milliseconds since 1970-01-01 UTC.
  virtual uint64_t RealtimeMs() const = 0;
  // Milliseconds since boot, suspend included.
  virtual uint64_t BoottimeMs() const = 0;
};

// The machine's clocks; a failing clock_gettime ends the process.
const IClock& SystemClock();

}  // namespace zemsdk
