/*
 * Helpers shared by tasks: a seeded 624-word pseudo-random generator behind ICoreRandomSequence, a
 * log whose write only yields the CPU, and two ways to turn the exception in flight into a result
 * code.
 */
#include "updater/tasks/task_support.h"

#include "oxa/exceptions.h"

namespace updater {
namespace {

class CoreRandomSequence final : public ICoreRandomSequence {
 public:
  explicit CoreRandomSequence(uint32_t seed) noexcept {
    state_[0] = seed;
    // Each word comes from the one before it and its index, so the same seed always gives the same
    // sequence.
    for (uint32_t i = 1; i < kWords; ++i)
      state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + i;
    // Normalise the first word from the recurrence as the engine would
    // have produced it (only its top bit is ever used).
    uint32_t y = state_[kShift - 1] ^ state_[kWords - 1];
    y = (y & 0x80000000u) != 0 ? ((y ^ kMatrix) << 1) | 1u : y << 1;
    state_[0] = (state_[0] & 0x80000000u) | (y & 0x7FFFFFFFu);
    bool allZero = true;
    for (uint32_t word : state_) allZero = allZero && word == 0;
    // An all-zero state would twist back to all zeros forever, so one bit is set.
    if (allZero) state_[0] = 0x80000000u;
  }

  uint32_t next() override {
    // 2^32 / (range + 1) = 2 for [0, 2^31 - 1]; every draw is in range.
    constexpr uint32_t kBucket = 2;
    // Halving a 32-bit draw gives exactly [0, kMax]; for example, 0xFFFFFFFF becomes 0x7FFFFFFF.
    return Draw() / kBucket;
  }
  uint32_t max() override { return kMax; }

 private:
  static constexpr uint32_t kWords = 624;
  static constexpr uint32_t kShift = 397;
  static constexpr uint32_t kMatrix = 0x9908B0DFu;
  static constexpr uint32_t kMax = 0x7FFFFFFFu;

  void Twist() noexcept {
    for (uint32_t i = 0; i < kWords; ++i) {
      const uint32_t y = (state_[i] & 0x80000000u) | (state_[(i + 1) % kWords] & 0x7FFFFFFFu);
      state_[i] = state_[(i + kShift) % kWords] ^ (y >> 1) ^ ((y & 1u) != 0 ? kMatrix : 0u);
    }
    index_ = 0;
  }

  uint32_t Draw() noexcept {
    if (index_ >= kWords) Twist();
    uint32_t z = state_[index_++];
    z ^= z >> 11;
    z ^= (z << 7) & 0x9D2C5680u;
    z ^= (z << 15) & 0xEFC60000u;
    z ^= z >> 18;
    return z;
  }

  std::array<uint32_t, kWords> state_{};
  // Starting at kWords makes the first Draw twist the seeded state before any word is read.
  uint32_t index_ = kWords;
};

}  // namespace

// The text is discarded; a write serves only as a point to yield.
void UpdaterLog::write(const VARNO::NoCaseString&) { yield_.yieldCpu(); }

std::unique_ptr<ICoreRandomSequence> MakeRandomSequence(uint32_t seed) {
  return std::make_unique<CoreRandomSequence>(seed);
}

// The method name is not used; the locator decides the mapping.
oxa::result_t ManageTaskException(oxa::IServiceLocator* locator, const char*) noexcept {
  return oxa::CurrentExceptionToResultCodeViaLocator(locator);
}

oxa::result_t ManageTaskException() noexcept { return oxa::CurrentExceptionToResultCode(); }

}  // namespace updater
