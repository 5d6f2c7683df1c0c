// The primitive encodings of the compact binary record layouts: varints
// (most significant group first), little-endian u16/u32, the headers and the
// narrow and wide string forms, plus a bounded reader over a byte range.
//
// These varints are NOT the little-endian base-128 numbers of type programs
// (oxa/type_program.h); the two forms must never be mixed.
//
// Every reader call checks the bytes left before it reads or allocates, and
// reports the format's codes:
//   kErrOutOfSpace  no data where a value begins; a string whose bytes run out
//   kErrInvalidSize  the data ends inside a varint, u16 or u32
//   kErrUnspecifiedError  an over-long varint; a string length beyond the data; a bad
//               wide-string unit
//   kErrInvalidSignature  header word mismatch
// Thread-safety: the functions keep no state; a reader or sink belongs to
// one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oxa/io.h"
#include "oxa/result_codes.h"
#include "oxa/types/string.h"
#include "oxa/types/vector.h"

namespace oxa {
namespace binary {

// Bits of the format word that shape the bytes.
constexpr uint32_t kFormatNoLength = 0x8;             // nested objects carry no length field
constexpr uint32_t kFormatNoHeader = 0x10;            // no header (stream header still written)
constexpr uint32_t kFormatCountSize = 0x100;          // memory writes keep counting when full
constexpr uint32_t kFormatStrict = 0x10000;           // strict walk of the top-level members
constexpr uint32_t kFormatAbsoluteLength = 0x100000;  // every object framed, absolute end positions
constexpr uint32_t kFormatStream = 0x200000;          // stream header, terminated strings

constexpr uint32_t kStreamHeaderMagic = 0x6D727473;  // "strm"
constexpr uint32_t kMaxVarUIntBytes = 10;

// Encodes `value` in the fewest groups into `out` and returns the count.
// REQUIRES: out holds kMaxVarUIntBytes bytes.
uint32_t EncodeVarUInt(uint64_t value, uint8_t* out) noexcept;
// Bytes EncodeVarUInt produces for `value`.
uint32_t VarUIntSize(uint64_t value) noexcept;

// Where encoders put their bytes.
class BinarySink {
 public:
  // Appends all `size` bytes or fails with a result code.
  [[nodiscard]] virtual result_t Append(const uint8_t* data, uint32_t size) = 0;

 protected:
  ~BinarySink() = default;
};

// Writes all `size` bytes to `stream`, repeating partial writes; a stream
// that takes nothing, or claims more than it was given, fails with
// kErrBufferTooSmall.
[[nodiscard]] result_t WriteAll(IIO* stream, const uint8_t* data, uint64_t size) noexcept;

// A sink that appends to a framework byte vector; failures to grow answer
// kErrOutOfMemory.
class ByteVectorSink final : public BinarySink {
 public:
  explicit ByteVectorSink(types::byte_vector_t* bytes) noexcept : bytes_(bytes) {}
  [[nodiscard]] result_t Append(const uint8_t* data, uint32_t size) noexcept override;

 private:
  types::byte_vector_t* bytes_;
};

[[nodiscard]] result_t WriteByte(BinarySink& sink, uint8_t value);
[[nodiscard]] result_t WriteU16(BinarySink& sink, uint16_t value);
[[nodiscard]] result_t WriteU32(BinarySink& sink, uint32_t value);
[[nodiscard]] result_t WriteVarUInt(BinarySink& sink, uint64_t value);
// 01 00 and the low 16 bits of `format`; with kFormatStream the stream header
// instead; with kFormatNoHeader alone nothing.
[[nodiscard]] result_t WriteHeader(BinarySink& sink, uint32_t format);
// Normal: varint length, bytes. Stream mode: 00 for an empty text, else
// varint (length + 1), bytes, 00.
[[nodiscard]] result_t WriteNarrowString(BinarySink& sink, const char* text, uint32_t length,
                                         bool stream_mode);
// Normal: varint unit count, each unit as a varint of one to three bytes.
// Stream mode: 00 for an empty text, else varint 2 * (count + 1), each unit
// as its one- to three-byte UTF-8 form (surrogates one by one), 00.
[[nodiscard]] result_t WriteWideString(BinarySink& sink, const char16_t* text, uint32_t count,
                                       bool stream_mode);
// Size of WriteWideString's output, without writing it.
uint64_t WideStringSize(const char16_t* text, uint32_t count, bool stream_mode) noexcept;

// A bounded cursor over [data, data + size). The readable end may be lowered
// for the body of a framed object and raised back afterwards.
// Where a reader's bytes come from when they are not all in memory.
class ByteSource {
 public:
  // Up to `size` bytes into `out`; `*got` 0 means the end of the bytes.
  [[nodiscard]] virtual result_t Read(uint8_t* out, uint32_t size, uint32_t* got) = 0;
  // Moves `size` bytes forward; `*skipped` is less at the end of the bytes.
  [[nodiscard]] virtual result_t Skip(uint64_t size, uint64_t* skipped) = 0;

 protected:
  ~ByteSource() = default;
};

// Reads the layout from memory, or from a ByteSource through a window that
// holds only the bytes being decoded (read ahead in blocks). Positions count
// from the start of the input in 64 bits, so inputs beyond 4 GiB read on
// 32-bit targets too. Over a source, a position set backwards must stay
// within the window (the string readers rewind only before they consume).
class BinaryReader {
 public:
  BinaryReader(const uint8_t* data, size_t size) noexcept : data_(data), avail_(size), end_(size) {}
  // `size`: the bytes the source says it has; when it ends sooner the end
  // moves to where it ended.
  BinaryReader(ByteSource* source, uint64_t size) noexcept : end_(size), source_(source) {}
  BinaryReader(const BinaryReader&) = delete;
  BinaryReader& operator=(const BinaryReader&) = delete;
  ~BinaryReader();

  uint64_t position() const noexcept { return position_; }
  uint64_t end() const noexcept { return end_; }
  uint64_t left() const noexcept { return end_ > position_ ? end_ - position_ : 0; }
  // The bytes from the position that are in memory (all that are left, for
  // a reader over memory); `View` first makes up to `n` of them available.
  const uint8_t* current() const noexcept { return data_ + (position_ - base_); }
  uint64_t in_memory() const noexcept {
    const uint64_t have = base_ + avail_ > position_ ? base_ + avail_ - position_ : 0;
    return have < left() ? have : left();
  }
  [[nodiscard]] result_t View(uint64_t n) noexcept { return Ensure(n); }
  // Bytes read ahead of the position that the source has already given.
  uint64_t read_ahead() const noexcept {
    return source_ != nullptr && base_ + avail_ > position_ ? base_ + avail_ - position_ : 0;
  }
  void set_end(uint64_t end) noexcept { end_ = end; }

  [[nodiscard]] result_t ReadByte(uint8_t* value) noexcept;
  [[nodiscard]] result_t ReadU16(uint16_t* value) noexcept;
  [[nodiscard]] result_t ReadU32(uint32_t* value) noexcept;
  // At most 5 bytes; bits above 32 are dropped.
  [[nodiscard]] result_t ReadVarUInt32(uint32_t* value) noexcept;
  // At most 10 bytes; bits above 64 are dropped.
  [[nodiscard]] result_t ReadVarUInt64(uint64_t* value) noexcept;
  // Exactly `size` bytes or kErrOutOfSpace (nothing consumed then).
  [[nodiscard]] result_t ReadBytes(void* out, uint64_t size) noexcept;
  // Moves past `size` bytes, or fails with kErrOutOfSpace and stays.
  [[nodiscard]] result_t Skip(uint64_t size) noexcept;
  // Moves to `position` at or after the current one (seeking the source
  // when it can); a position beyond the input is its end.
  [[nodiscard]] result_t SkipTo(uint64_t position) noexcept;

  // The string forms of WriteNarrowString and WriteWideString. On failure
  // the string keeps its old value. A failed allocation answers kErrOutOfMemory.
  [[nodiscard]] result_t ReadNarrowString(types::basic_string_t<char>* text, bool stream_mode) noexcept;
  [[nodiscard]] result_t ReadWideString(types::basic_string_t<char16_t>* text, bool stream_mode) noexcept;
  // Varint32 length, then that many bytes into the vector (resized).
  [[nodiscard]] result_t ReadByteVector(types::byte_vector_t* bytes) noexcept;

  // Reads the header per `format`; stores its version (1 when none is read).
  [[nodiscard]] result_t ReadHeader(uint32_t format, uint16_t* version) noexcept;

 private:
  [[nodiscard]] result_t ReadVarUInt(uint32_t max_bytes, uint64_t* value) noexcept;
  // Reads one unit of the normal wide form.
  [[nodiscard]] result_t ReadWideUnit(char16_t* unit) noexcept;
  // Makes min(n, left()) bytes from the position available in memory; a
  // source that ends early moves the end there.
  [[nodiscard]] result_t Ensure(uint64_t n) noexcept;
  uint8_t At(uint64_t position) const noexcept { return data_[position - base_]; }
  // Copies `size` bytes (all left, checked by the caller) to `out`, large
  // runs straight from the source.
  [[nodiscard]] result_t CopyOut(uint8_t* out, uint64_t size) noexcept;

  const uint8_t* data_ = nullptr;  // the window: input byte base_ is data_[0]
  uint64_t base_ = 0;
  uint64_t avail_ = 0;
  uint64_t position_ = 0;
  uint64_t end_;
  ByteSource* source_ = nullptr;
  uint8_t* window_ = nullptr;  // owned, over a source
  uint64_t window_capacity_ = 0;
};

}  // namespace binary
}  // namespace oxa
