// A trace channel that keeps a copy of every record it receives, for tests
// of tracers and channels that forward records. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "oxa/object.h"
#include "oxa/tracer/channel.h"

namespace oxa_test {

// Keeps every record passed to Write under a mutex and returns the result the test sets, so a
// caller's handling of failing channels can be checked.
class RecordingChannel : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                         public oxa::object::Ifaces<oxa::tracer::IChannel> {
 public:
  struct Entry {
    std::string text, prefix, body, extra;
    int64_t thread_id;
    uint64_t context_value, time_stamp;
    uint32_t level;
    int32_t process_id;
  };

  [[nodiscard]] oxa::result_t Write(const oxa::tracer::TraceRecord& r) noexcept override {
    // Copies each text range into a std::string, so entries stay valid after the record's buffers
    // are gone.
    auto str = [](const oxa::tracer::TextRange& t) { return std::string(t.begin, t.size()); };
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.push_back({str(r.text), str(r.prefix), str(r.body), str(r.extra), r.thread_id,
                        r.context_value, r.time_stamp, r.level, r.process_id});
    // Returns the set result even though the record was kept.
    return result_;
  }

  // Returns a copy taken under the lock, so the caller can read it while writers continue.
  std::vector<Entry> Entries() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_;
  }
  void SetResult(oxa::result_t r) { result_ = r; }

 protected:
  ~RecordingChannel() = default;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  oxa::result_t result_ = 0;
};

}  // namespace oxa_test
