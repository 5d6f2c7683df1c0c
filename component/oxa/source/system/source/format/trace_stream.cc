/*
 * Builds one trace message in a buffer that belongs to the record's tracer, growing it through
 * AllocMessage and handing it over with WriteMessage on Flush. Items come either from
 * iostream-like state (flags, a one-shot width and a fill) or from a FormatSpec. Both paths end in
 * Place, which lays out padding, prefix and text inside one reservation. Every member is noexcept:
 * when growth fails, the text written so far is dropped and later writes start again.
 */
#include "oxa/format/trace_stream.h"

#include <algorithm>
#include <cstring>

namespace oxa {
namespace detail {

// With no buffer the capacity is 0, so the first Reserve goes to the tracer.
TraceStream::TraceStream(TraceMessage* record, uint32_t capacity) noexcept
    : record_(record), buffer_(record->buffer), capacity_(record->buffer ? capacity : 0) {}

char* TraceStream::Reserve(uint32_t n) noexcept {
  // Guards length_ + n against wrapping past 32 bits.
  if (n > 0xFFFFFFFFu - length_) return nullptr;
  if (buffer_ && length_ + n <= capacity_) {
    char* p = buffer_ + length_;
    length_ += n;
    return p;
  }
  // Asks for twice the capacity, capped at the 32-bit limit, but never less than the request
  // needs; e.g. capacity 100, length 90 and n 30 give max(200, 120) = 200.
  const uint32_t wanted =
      static_cast<uint32_t>(std::max<uint64_t>(std::min<uint64_t>(2ull * capacity_, 0xFFFFFFFFu), length_ + n));
  char* buffer = buffer_;
  // AllocMessage receives the current buffer and may replace it. The record is updated even on
  // failure. With no tracer the result is kErrNotImplemented.
  const result_t r = record_->tracer ? record_->tracer->AllocMessage(kGrowLevel, &buffer, wanted) : kErrNotImplemented;
  buffer_ = buffer;
  record_->buffer = buffer;
  if (r != kOk || !buffer) {
    // The text so far is lost; the next write asks the tracer again.
    capacity_ = 0;
    length_ = 0;
    return nullptr;
  }
  capacity_ = wanted;
  char* p = buffer_ + length_;
  length_ += n;
  return p;
}

void TraceStream::Write(const char* bytes, uint32_t n) noexcept {
  // An empty write never reaches Reserve, so it cannot trigger growth.
  if (n == 0) return;
  char* p = Reserve(n);
  if (p) std::memcpy(p, bytes, n);
}

void TraceStream::Place(const char* prefix, uint32_t prefix_length, const char* text, uint32_t length,
                        uint32_t width, char fill, int32_t alignment) noexcept {
  const uint64_t n = uint64_t{prefix_length} + length;
  const format::Padding pad = format::PlacePadding(n, width, alignment);
  // An item whose padded size passes 32 bits is dropped whole.
  if (n + pad.total() > 0xFFFFFFFFu) return;
  // One reservation, so that a failed growth drops the whole item.
  char* p = Reserve(static_cast<uint32_t>(n + pad.total()));
  if (!p) return;
  // memset and memcpy return their destination, which is then advanced by the length written.
  p = static_cast<char*>(std::memset(p, fill, pad.before)) + pad.before;
  // The copies are skipped at length 0 because prefix (and text) may be null, and memcpy with a
  // null pointer is undefined even for zero bytes.
  if (prefix_length) p = static_cast<char*>(std::memcpy(p, prefix, prefix_length)) + prefix_length;
  p = static_cast<char*>(std::memset(p, fill, pad.between)) + pad.between;
  if (length) p = static_cast<char*>(std::memcpy(p, text, length)) + length;
  std::memset(p, fill, pad.after);
}

void TraceStream::WritePadded(const char* prefix, uint32_t prefix_length, const char* text, uint32_t length) noexcept {
  // The width applies to a single item: a negative width counts as 0, and the width is cleared
  // before the item is placed.
  const uint32_t width = width_ > 0 ? static_cast<uint32_t>(width_) : 0;
  width_ = 0;
  const uint32_t adjust = flags_ & kAdjustField;
  // The adjust flags map to the alignment PlacePadding takes: internal is 0, left is -1, and
  // anything else is 1.
  const int32_t alignment = adjust == kInternal ? 0 : adjust == kLeft ? -1 : 1;
  Place(prefix, prefix_length, text, length, width, fill_, alignment);
}

void TraceStream::AppendFormatted(const FormatSpec& layout, const char* text, uint32_t length, const char* prefix,
                                  uint32_t prefix_length) noexcept {
  // A pending stream width is cleared so that it does not carry over to the next item. The
  // layout's own width is used only when its fill narrows to one byte.
  width_ = 0;
  char fill = ' ';
  const uint32_t width = format::NarrowFill(layout.fill, &fill) ? layout.width : 0;
  Place(prefix, prefix_length, text, length, width, fill, layout.alignment);
}

result_t TraceStream::Flush() noexcept {
  // Nothing to send when no buffer was ever obtained.
  if (!buffer_) return kOk;
  char* buffer = buffer_;
  const uint32_t length = length_;
  // The stream is emptied before WriteMessage runs, so the next write starts a new message
  // whatever the tracer returns.
  buffer_ = nullptr;
  record_->buffer = nullptr;
  capacity_ = 0;
  length_ = 0;
  return record_->tracer ? record_->tracer->WriteMessage(buffer, static_cast<int32_t>(length)) : kOk;
}

TraceStream& TraceStream::operator<<(const char* text) noexcept {
  // A null string is written as "(null)".
  if (!text) text = "(null)";
  const size_t n = std::strlen(text);
  // Lengths are clamped to INT32_MAX, which keeps message lengths within the int32 that Flush
  // passes to WriteMessage.
  WritePadded(nullptr, 0, text, static_cast<uint32_t>(std::min<size_t>(n, 0x7FFFFFFF)));
  return *this;
}

TraceStream& TraceStream::operator<<(std::string_view text) noexcept {
  WritePadded(nullptr, 0, text.data(), static_cast<uint32_t>(std::min<size_t>(text.size(), 0x7FFFFFFF)));
  return *this;
}

TraceStream& TraceStream::operator<<(char c) noexcept {
  WritePadded(nullptr, 0, &c, 1);
  return *this;
}

// Prints size bytes of bits in the base chosen by the flags. A sign is shown only for a negative
// value in base 10.
void TraceStream::WriteInteger(uint64_t bits, bool negative, uint32_t size) noexcept {
  const uint32_t field = flags_ & kBaseField;
  const uint32_t base = field == kHex ? 16 : field == kOct ? 8 : 10;
  if (size < 8) bits &= (uint64_t{1} << (size * 8)) - 1;  // the value's own bit pattern
  const char* prefix = nullptr;
  uint32_t prefix_length = 0;
  if (base == 10 && negative) {
    // Two's complement magnitude within the value's width.
    const uint64_t sign = uint64_t{1} << (size * 8 - 1);
    // Example for size 2: the sign-extended -32768 is masked to 0x8000, and 0x10000 - 0x8000 =
    // 0x8000 prints as "-32768". For size 8 the magnitude is the two's complement negation.
    bits = size < 8 ? ((sign << 1) - bits) : (~bits + 1);
    prefix = "-";
    prefix_length = 1;
  } else if (flags_ & kShowBase) {
    if (base == 16) {
      prefix = "0x";
      prefix_length = 2;
    } else if (base == 8) {
      prefix = "0";
      prefix_length = 1;
    }
  }
  char digits[format::kMaxDigits];
  char* const end = digits + format::kMaxDigits;
  const char* first = format::FormatDigits(bits, base, end);
  WritePadded(prefix, prefix_length, first, static_cast<uint32_t>(end - first));
}

}  // namespace detail
}  // namespace oxa
