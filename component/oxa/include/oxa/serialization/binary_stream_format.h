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
class BinaryReader {
 public:
  BinaryReader(const uint8_t* data, size_t size) noexcept : data_(data), end_(size) {}

  size_t position() const noexcept { return position_; }
  size_t end() const noexcept { return end_; }
  size_t left() const noexcept { return end_ > position_ ? end_ - position_ : 0; }
  const uint8_t* current() const noexcept { return data_ + position_; }
  // REQUIRES: position <= end.
  void set_position(size_t position) noexcept { position_ = position; }
  void set_end(size_t end) noexcept { end_ = end; }

  [[nodiscard]] result_t ReadByte(uint8_t* value) noexcept;
  [[nodiscard]] result_t ReadU16(uint16_t* value) noexcept;
  [[nodiscard]] result_t ReadU32(uint32_t* value) noexcept;
  // At most 5 bytes; bits above 32 are dropped.
  [[nodiscard]] result_t ReadVarUInt32(uint32_t* value) noexcept;
  // At most 10 bytes; bits above 64 are dropped.
  [[nodiscard]] result_t ReadVarUInt64(uint64_t* value) noexcept;
  // Exactly `size` bytes or kErrOutOfSpace (nothing consumed then).
  [[nodiscard]] result_t ReadBytes(void* out, size_t size) noexcept;
  // Moves past `size` bytes, or fails with kErrOutOfSpace and stays.
  [[nodiscard]] result_t Skip(size_t size) noexcept;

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

  const uint8_t* data_;
  size_t position_ = 0;
  size_t end_;
};

}  // namespace binary
}  // namespace oxa
