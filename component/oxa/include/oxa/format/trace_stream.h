// The trace text stream: composes narrow trace text in a message buffer that
// the tracer itself allocated (oxa::ITracer::AllocMessage) and hands it back
// with Flush (oxa::ITracer::WriteMessage).
//
//   oxa::detail::TraceMessage record{nullptr, tracer};
//   if (tracer->AllocMessage(level, &record.buffer, 512) == 0 && record.buffer) {
//     oxa::detail::TraceStream stream(&record);
//     stream << "opened " << count << " files";
//     stream.Flush();
//   }
//
// When the text outgrows the buffer the stream asks the tracer to enlarge it
// (level 1000). If the tracer cannot, the text written so far and the failing
// write are dropped and the next write asks again. The stream never throws
// and never allocates by itself.
//
// Ownership: the buffer belongs to the tracer. Until Flush the record holds
// its current address (the stream keeps it up to date); after Flush the
// record's buffer is null. The record and tracer must outlive the stream.
// Not synchronised: one thread per stream.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "oxa/format/format.h"
#include "oxa/object.h"

namespace oxa {
namespace detail {

// A trace message being composed: the tracer's buffer and the tracer.
struct TraceMessage {
  char* buffer = nullptr;
  ITracer* tracer = nullptr;
};

class TraceStream {
 public:
  static constexpr uint32_t kInitialCapacity = 512;
  static constexpr uint32_t kGrowLevel = 1000;

  // Format flags, as the standard streams define them.
  static constexpr uint32_t kDec = 0x02;
  static constexpr uint32_t kHex = 0x08;
  static constexpr uint32_t kOct = 0x40;
  static constexpr uint32_t kBaseField = kDec | kHex | kOct;
  static constexpr uint32_t kInternal = 0x10;
  static constexpr uint32_t kLeft = 0x20;
  static constexpr uint32_t kRight = 0x80;
  static constexpr uint32_t kAdjustField = kInternal | kLeft | kRight;
  static constexpr uint32_t kShowBase = 0x200;
  static constexpr uint32_t kSkipWhiteSpace = 0x1000;

  // `capacity`: the bytes the record's buffer holds (0 when it has none).
  explicit TraceStream(TraceMessage* record, uint32_t capacity = kInitialCapacity) noexcept;
  TraceStream(const TraceStream&) = delete;
  TraceStream& operator=(const TraceStream&) = delete;

  // Room for n more bytes: their address, or null when the buffer cannot
  // grow (the text so far is then dropped).
  char* Reserve(uint32_t n) noexcept;
  void Write(const char* bytes, uint32_t n) noexcept;
  // prefix and text padded to the stream's width with its fill, placed by
  // the adjust field (internal: between prefix and text; left: after;
  // otherwise before). Resets the width to 0.
  void WritePadded(const char* prefix, uint32_t prefix_length, const char* text, uint32_t length) noexcept;
  // The same placed by a FormatSpec (width, fill, alignment). Resets the
  // stream's width to 0.
  void AppendFormatted(const FormatSpec& layout, const char* text, uint32_t length, const char* prefix,
                       uint32_t prefix_length) noexcept;

  // Hands the text to the tracer's WriteMessage and forgets the buffer.
  // Returns the tracer's answer; 0 when there is nothing to hand over.
  [[nodiscard]] result_t Flush() noexcept;

  // A null text writes "(null)".
  TraceStream& operator<<(const char* text) noexcept;
  TraceStream& operator<<(std::string_view text) noexcept;
  TraceStream& operator<<(char c) noexcept;
  // Integers follow the base field and show base; "-" only in decimal (other
  // bases write the value's bit pattern).
  template <class T, class = std::enable_if_t<std::is_integral<T>::value && !std::is_same<T, char>::value &&
                                              !std::is_same<T, bool>::value>>
  TraceStream& operator<<(T value) noexcept {
    if constexpr (std::is_signed<T>::value) {
      WriteInteger(static_cast<uint64_t>(static_cast<int64_t>(value)), value < 0, sizeof(T));
    } else {
      WriteInteger(static_cast<uint64_t>(value), false, sizeof(T));
    }
    return *this;
  }

  uint32_t flags() const noexcept { return flags_; }
  void setf(uint32_t flags, uint32_t mask) noexcept { flags_ = (flags_ & ~mask) | (flags & mask); }
  void hex() noexcept { setf(kHex, kBaseField); }
  void dec() noexcept { setf(kDec, kBaseField); }
  void oct() noexcept { setf(kOct, kBaseField); }
  void width(int32_t w) noexcept { width_ = w; }
  int32_t width() const noexcept { return width_; }
  void fill(char c) noexcept { fill_ = c; }
  char fill() const noexcept { return fill_; }
  int32_t precision() const noexcept { return precision_; }
  void precision(int32_t p) noexcept { precision_ = p; }

  const char* data() const noexcept { return buffer_; }
  uint32_t length() const noexcept { return length_; }
  uint32_t capacity() const noexcept { return capacity_; }

 private:
  void WriteInteger(uint64_t bits, bool negative, uint32_t size) noexcept;
  void Place(const char* prefix, uint32_t prefix_length, const char* text, uint32_t length, uint32_t width,
             char fill, int32_t alignment) noexcept;

  TraceMessage* record_;
  char* buffer_;
  uint32_t capacity_;
  uint32_t length_ = 0;
  uint32_t flags_ = kSkipWhiteSpace | kDec;
  int32_t precision_ = 6;
  int32_t width_ = 0;
  char fill_ = ' ';
};

}  // namespace detail
}  // namespace oxa
