// A tracer that keeps every message it is sent, for tests to inspect.
// Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "oxa/object.h"

namespace fakes {

class RecordingTracer : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                        public oxa::object::Ifaces<oxa::ITracer> {
 public:
  struct Message {
    uint32_t level;
    std::string text;
  };

  // Messages at levels up to `max_level` pass.
  explicit RecordingTracer(uint32_t max_level = oxa::kTraceLevelAny) : max_level_(max_level) {}

  [[nodiscard]] oxa::result_t AllocMessage(uint32_t level, char** buffer,
                                           uint32_t size) noexcept override;
  [[nodiscard]] oxa::result_t WriteMessage(char* text, int32_t length) noexcept override;

  std::vector<Message> Messages() const;
  // True when some message contains `part`.
  bool Contains(const std::string& part) const;

 protected:
  ~RecordingTracer();

 private:
  const uint32_t max_level_;
  mutable std::mutex mutex_;
  std::map<char*, std::pair<uint32_t, uint32_t>> open_;  // buffer -> level, size
  std::vector<Message> messages_;
};

}  // namespace fakes
