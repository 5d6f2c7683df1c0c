// A random sequence that answers from a script and records the order of the
// calls ('n' for next, 'm' for max); past the script it answers 0.
#pragma once

#include <cstdint>
#include <vector>

#include "varno/sources/sources.h"

namespace VARNO {

class ScriptedSequence final : public IRandomSequence {
 public:
  ScriptedSequence(std::vector<uint32_t> values, uint32_t bound) : values_(std::move(values)), bound_(bound) {}
  uint32_t next() override {
    calls_.push_back('n');
    return at_ < values_.size() ? values_[at_++] : 0;
  }
  uint32_t max() override {
    calls_.push_back('m');
    return bound_;
  }
  const std::vector<char>& calls() const { return calls_; }

 private:
  std::vector<uint32_t> values_;
  uint32_t bound_;
  size_t at_ = 0;
  std::vector<char> calls_;
};

}  // namespace VARNO
