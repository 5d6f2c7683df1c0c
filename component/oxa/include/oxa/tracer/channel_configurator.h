// The level threshold shared by channels that filter: records with a level
// above it are not written (Write answers 1). Starts at 1000. The threshold
// is a plain word, changed and read without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "oxa/tracer/channel.h"

namespace oxa {
namespace tracer {

// `I` is oxa::tracer::IChannelConfigurator or an interface derived from it.
template <class I = IChannelConfigurator>
class ChannelConfigurator : public I {
 public:
  void SetLevel(uint32_t level) noexcept override { threshold_.store(level, std::memory_order_relaxed); }
  uint32_t GetLevel() noexcept override { return threshold_.load(std::memory_order_relaxed); }

 protected:
  ~ChannelConfigurator() = default;
  bool Filtered(uint32_t level) const noexcept {
    return level > threshold_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<uint32_t> threshold_{1000};
};

}  // namespace tracer
}  // namespace oxa
