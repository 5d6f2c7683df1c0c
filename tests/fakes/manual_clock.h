// Scheduler clocks the test sets by hand, so the machine's clock is never
// touched. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

#include "zemsdk/scheduler/clock.h"

namespace fakes {

// 2024-03-10 05:00:00 UTC, a Sunday.
constexpr uint64_t kSunday0500Ms = 1710046800000;

class ManualClock : public zemsdk::IClock {
 public:
  uint64_t RealtimeMs() const override { return real.load(); }
  uint64_t BoottimeMs() const override { return boot.load(); }
  // Time passes on both clocks.
  void Advance(uint64_t ms) {
    real += ms;
    boot += ms;
  }
  std::atomic<uint64_t> real{kSunday0500Ms};
  std::atomic<uint64_t> boot{1000000};
};

}  // namespace fakes
