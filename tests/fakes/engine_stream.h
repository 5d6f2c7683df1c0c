// Engine streams and log objects for tests of the module-loading code: a
// read-only stream over bytes held in memory and a log that keeps every line.
// Header-only; each object belongs to one test thread.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "zemsdk/engine/engine_objects.h"

namespace fakes {

// Reads as a file of `bytes` would: a read past the end delivers what is
// there and the count says how much. `failReads` makes every read fail.
class MemoryStream {
 public:
  explicit MemoryStream(std::string bytes) : bytes_(std::move(bytes)) { object_.table = &kTable; }
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  ZemStream* get() { return &object_; }
  std::string& bytes() { return bytes_; }

 private:
  ZemStream object_;  // first member: the stream pointer is the object's

 public:
  bool failReads = false;
  int reads = 0;

 private:
  static MemoryStream* From(ZemStream* s) { return reinterpret_cast<MemoryStream*>(s); }
  [[nodiscard]] static ZemResult Read(ZemStream* s, uint64_t offset, void* buffer, uint32_t length,
                                      uint32_t* count) {
    MemoryStream* self = From(s);
    ++self->reads;
    if (count != nullptr) *count = 0;
    if (self->failReads) return static_cast<ZemResult>(0x800000CAu);
    if (offset >= self->bytes_.size()) return 0;
    const size_t n = std::min<uint64_t>(length, self->bytes_.size() - offset);
    memcpy(buffer, self->bytes_.data() + offset, n);
    if (count != nullptr) *count = static_cast<uint32_t>(n);
    return 0;
  }
  [[nodiscard]] static ZemResult GetSize(ZemStream* s, uint64_t* size) {
    *size = From(s)->bytes_.size();
    return 0;
  }
  [[nodiscard]] static ZemResult Denied(ZemStream*) { return static_cast<ZemResult>(0x80000045u); }
  static void Nothing(ZemStream*) {}
  static ZemStreamTable MakeTable() {
    ZemStreamTable t{};
    t.release = Nothing;
    t.read = Read;
    t.getSize = GetSize;
    t.flush = Denied;
    t.close = Denied;
    return t;
  }
  static inline const ZemStreamTable kTable = MakeTable();

  std::string bytes_;
};

// A format-trace log that keeps each line formatted with its level.
struct RecordingEngineLog {
  ZemFormatTrace object{&kTable};
  std::vector<std::pair<uint32_t, std::string>> lines;

  ZemFormatTrace* get() { return &object; }
  bool Has(const std::string& line) const {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.second == line; });
  }
  bool HasPrefix(const std::string& prefix) const {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
      return l.second.compare(0, prefix.size(), prefix) == 0;
    });
  }
  std::string All() const {
    std::string text;
    for (const auto& l : lines) text += std::to_string(l.first) + " " + l.second + "\n";
    return text;
  }

 private:
  [[nodiscard]] static ZemResult Trace(ZemFormatTrace* self, uint32_t level, const char* format,
                                       va_list args) {
    char line[1024];
    vsnprintf(line, sizeof(line), format, args);
    reinterpret_cast<RecordingEngineLog*>(self)->lines.emplace_back(level, line);
    return 0;
  }
  static constexpr ZemFormatTraceTable kTable = {Trace};
};

}  // namespace fakes
