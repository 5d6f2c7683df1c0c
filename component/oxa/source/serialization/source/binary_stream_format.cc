#include "oxa/serialization/binary_stream_format.h"

#include <cstring>
#include <exception>
#include <new>

namespace oxa {
namespace binary {
namespace {

constexpr uint32_t kScratchSize = 258;

// Collects encoded bytes on the stack and hands them to the sink in blocks.
class Scratch {
 public:
  explicit Scratch(BinarySink& sink) noexcept : sink_(sink) {}
  // Makes room for `n` more bytes, flushing when no more than 4 would remain.
  [[nodiscard]] result_t Reserve(uint32_t n) noexcept {
    if (kScratchSize - used_ > 4 && kScratchSize - used_ >= n) return kOk;
    return Flush();
  }
  void Put(uint8_t byte) noexcept { block_[used_++] = byte; }
  [[nodiscard]] result_t Flush() noexcept {
    if (used_ == 0) return kOk;
    const result_t r = sink_.Append(block_, used_);
    used_ = 0;
    return r;
  }

 private:
  BinarySink& sink_;
  uint8_t block_[kScratchSize];
  uint32_t used_ = 0;
};

// A unit as a varint of at most three bytes.
void PutUnitVarint(Scratch& s, char16_t unit) noexcept {
  if (unit < 0x80) {
    s.Put(static_cast<uint8_t>(unit));
  } else if (unit < 0x4000) {
    s.Put(static_cast<uint8_t>((unit >> 7) | 0x80));
    s.Put(static_cast<uint8_t>(unit & 0x7F));
  } else {
    s.Put(static_cast<uint8_t>((unit >> 14) | 0x80));
    s.Put(static_cast<uint8_t>(((unit >> 7) & 0x7F) | 0x80));
    s.Put(static_cast<uint8_t>(unit & 0x7F));
  }
}

uint32_t UnitVarintSize(char16_t unit) noexcept { return unit < 0x80 ? 1 : unit < 0x4000 ? 2 : 3; }

// A unit as its one- to three-byte UTF-8 form; surrogates are encoded on
// their own so that every unit survives the round trip.
void PutUnitUtf8(Scratch& s, char16_t unit) noexcept {
  if (unit < 0x80) {
    s.Put(static_cast<uint8_t>(unit));
  } else if (unit < 0x800) {
    s.Put(static_cast<uint8_t>(0xC0 | (unit >> 6)));
    s.Put(static_cast<uint8_t>(0x80 | (unit & 0x3F)));
  } else {
    s.Put(static_cast<uint8_t>(0xE0 | (unit >> 12)));
    s.Put(static_cast<uint8_t>(0x80 | ((unit >> 6) & 0x3F)));
    s.Put(static_cast<uint8_t>(0x80 | (unit & 0x3F)));
  }
}

uint32_t UnitUtf8Size(char16_t unit) noexcept { return unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3; }

bool IsContinuation(uint8_t b) noexcept { return (b & 0xC0) == 0x80; }

}  // namespace

uint32_t EncodeVarUInt(uint64_t value, uint8_t* out) noexcept {
  const uint32_t n = VarUIntSize(value);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t shift = 7 * (n - 1 - i);
    uint8_t group = static_cast<uint8_t>((value >> shift) & 0x7F);
    if (i + 1 < n) group |= 0x80;
    out[i] = group;
  }
  return n;
}

uint32_t VarUIntSize(uint64_t value) noexcept {
  uint32_t n = 1;
  while ((value >>= 7) != 0) ++n;
  return n;
}

result_t ByteVectorSink::Append(const uint8_t* data, uint32_t size) noexcept {
  if (size == 0) return kOk;
  try {
    bytes_->append(data, size);
  } catch (...) {
    return kErrOutOfMemory;
  }
  return kOk;
}

result_t WriteByte(BinarySink& sink, uint8_t value) { return sink.Append(&value, 1); }

result_t WriteU16(BinarySink& sink, uint16_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  return sink.Append(bytes, 2);
}

result_t WriteU32(BinarySink& sink, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return sink.Append(bytes, 4);
}

result_t WriteVarUInt(BinarySink& sink, uint64_t value) {
  uint8_t bytes[kMaxVarUIntBytes];
  return sink.Append(bytes, EncodeVarUInt(value, bytes));
}

result_t WriteHeader(BinarySink& sink, uint32_t format) {
  if ((format & kFormatStream) != 0) {
    result_t r = WriteU32(sink, kStreamHeaderMagic);
    if (Succeeded(r)) r = WriteU32(sink, 2);
    if (Succeeded(r)) r = WriteU32(sink, 3 - (format & 0x3));
    return r;
  }
  if ((format & kFormatNoHeader) != 0) return kOk;
  const result_t r = WriteU16(sink, 1);
  return Failed(r) ? r : WriteU16(sink, static_cast<uint16_t>(format & 0xFFFF));
}

result_t WriteNarrowString(BinarySink& sink, const char* text, uint32_t length, bool stream_mode) {
  if (stream_mode && length == 0) return WriteByte(sink, 0);
  result_t r = WriteVarUInt(sink, stream_mode ? uint64_t{length} + 1 : length);
  if (Succeeded(r) && length != 0) r = sink.Append(reinterpret_cast<const uint8_t*>(text), length);
  if (Succeeded(r) && stream_mode) r = WriteByte(sink, 0);
  return r;
}

result_t WriteWideString(BinarySink& sink, const char16_t* text, uint32_t count, bool stream_mode) {
  if (stream_mode && count == 0) return WriteByte(sink, 0);
  Scratch s(sink);
  uint8_t prefix[kMaxVarUIntBytes];
  const uint32_t n = EncodeVarUInt(stream_mode ? 2 * (uint64_t{count} + 1) : count, prefix);
  for (uint32_t i = 0; i < n; ++i) s.Put(prefix[i]);
  for (uint32_t i = 0; i < count; ++i) {
    const result_t r = s.Reserve(3);
    if (Failed(r)) return r;
    if (stream_mode) {
      PutUnitUtf8(s, text[i]);
    } else {
      PutUnitVarint(s, text[i]);
    }
  }
  if (stream_mode) {
    const result_t r = s.Reserve(1);
    if (Failed(r)) return r;
    s.Put(0);
  }
  return s.Flush();
}

uint64_t WideStringSize(const char16_t* text, uint32_t count, bool stream_mode) noexcept {
  if (stream_mode && count == 0) return 1;
  uint64_t size = VarUIntSize(stream_mode ? 2 * (uint64_t{count} + 1) : count);
  for (uint32_t i = 0; i < count; ++i) size += stream_mode ? UnitUtf8Size(text[i]) : UnitVarintSize(text[i]);
  return stream_mode ? size + 1 : size;
}

result_t BinaryReader::ReadByte(uint8_t* value) noexcept {
  if (left() < 1) return kErrOutOfSpace;
  *value = data_[position_++];
  return kOk;
}

result_t BinaryReader::ReadU16(uint16_t* value) noexcept {
  const size_t n = left();
  if (n == 0) return kErrOutOfSpace;
  if (n < 2) return kErrInvalidSize;
  *value = static_cast<uint16_t>(data_[position_] | (data_[position_ + 1] << 8));
  position_ += 2;
  return kOk;
}

result_t BinaryReader::ReadU32(uint32_t* value) noexcept {
  const size_t n = left();
  if (n == 0) return kErrOutOfSpace;
  if (n < 4) return kErrInvalidSize;
  const uint8_t* p = data_ + position_;
  *value = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  position_ += 4;
  return kOk;
}

result_t BinaryReader::ReadVarUInt(uint32_t max_bytes, uint64_t* value) noexcept {
  if (left() == 0) return kErrOutOfSpace;
  uint64_t v = 0;
  size_t p = position_;
  for (uint32_t i = 0;; ++i) {
    if (i == max_bytes) return kErrUnspecifiedError;
    if (p >= end_) return kErrInvalidSize;
    const uint8_t b = data_[p++];
    v = (v << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) break;
  }
  position_ = p;
  *value = v;
  return kOk;
}

result_t BinaryReader::ReadVarUInt32(uint32_t* value) noexcept {
  uint64_t v = 0;
  const result_t r = ReadVarUInt(5, &v);
  if (Succeeded(r)) *value = static_cast<uint32_t>(v);
  return r;
}

result_t BinaryReader::ReadVarUInt64(uint64_t* value) noexcept { return ReadVarUInt(10, value); }

result_t BinaryReader::ReadBytes(void* out, size_t size) noexcept {
  if (size > left()) return kErrOutOfSpace;
  if (size != 0) std::memcpy(out, data_ + position_, size);
  position_ += size;
  return kOk;
}

result_t BinaryReader::Skip(size_t size) noexcept {
  if (size > left()) return kErrOutOfSpace;
  position_ += size;
  return kOk;
}

result_t BinaryReader::ReadNarrowString(types::basic_string_t<char>* text, bool stream_mode) noexcept {
  const size_t start = position_;
  uint32_t length = 0;
  result_t r = ReadVarUInt32(&length);
  if (Failed(r)) return r;
  if (static_cast<int32_t>(length) < 0 || length > left()) {
    position_ = start;
    return kErrUnspecifiedError;
  }
  const uint32_t kept = stream_mode && length != 0 ? length - 1 : length;
  const char* chars = reinterpret_cast<const char*>(data_ + position_);
  try {
    text->assign(chars, kept);
  } catch (...) {
    position_ = start;
    return kErrOutOfMemory;
  }
  position_ += length;
  return kOk;
}

result_t BinaryReader::ReadWideUnit(char16_t* unit) noexcept {
  uint32_t v = 0;
  for (int i = 0; i < 3; ++i) {
    if (position_ >= end_) return kErrUnspecifiedError;
    const uint8_t b = data_[position_++];
    v = (v << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) {
      *unit = static_cast<char16_t>(v);
      return kOk;
    }
  }
  return kErrUnspecifiedError;  // a third byte that says "more follows"
}

result_t BinaryReader::ReadWideString(types::basic_string_t<char16_t>* text, bool stream_mode) noexcept {
  const size_t start = position_;
  uint32_t stored = 0;
  result_t r = ReadVarUInt32(&stored);
  if (Failed(r)) return r;
  const uint32_t count = stream_mode ? stored / 2 : stored;
  if (count > left()) {
    position_ = start;
    return kErrUnspecifiedError;
  }
  try {
    types::basic_string_t<char16_t> result(text->get_allocator());
    if (!stream_mode) {
      result.resize(count);
      for (uint32_t i = 0; i < count; ++i) {
        r = ReadWideUnit(&result.begin()[i]);
        if (Failed(r)) {
          position_ = start;
          return r;
        }
      }
    } else if (stored != 0) {
      // UTF-8 up to and including the terminator; at most count - 1 units kept.
      const uint32_t keep = count == 0 ? 0 : count - 1;
      result.reserve(keep);
      for (;;) {
        if (position_ >= end_) {
          position_ = start;
          return kErrOutOfSpace;
        }
        const uint8_t lead = data_[position_++];
        if (lead == 0) break;
        uint32_t unit = '?';
        uint32_t more = 0;
        if (lead < 0x80) {
          unit = lead;
        } else if ((lead & 0xE0) == 0xC0) {
          unit = lead & 0x1F;
          more = 1;
        } else if ((lead & 0xF0) == 0xE0) {
          unit = lead & 0x0F;
          more = 2;
        } else {
          more = 0xFFFFFFFFu;  // no valid start: '?' and its continuation bytes go
        }
        if (more == 0xFFFFFFFFu) {
          unit = '?';
          while (position_ < end_ && IsContinuation(data_[position_])) ++position_;
        } else if (more != 0) {
          uint32_t have = 0;
          while (have < more && position_ + have < end_ && IsContinuation(data_[position_ + have])) ++have;
          if (have == more) {
            for (uint32_t i = 0; i < more; ++i) unit = (unit << 6) | (data_[position_++] & 0x3F);
          } else {
            unit = '?';
            while (position_ < end_ && IsContinuation(data_[position_])) ++position_;
          }
        }
        if (result.size() < keep) result.push_back(static_cast<char16_t>(unit));
      }
    }
    text->swap(result);
  } catch (...) {
    position_ = start;
    return kErrOutOfMemory;
  }
  return kOk;
}

result_t BinaryReader::ReadByteVector(types::byte_vector_t* bytes) noexcept {
  const size_t start = position_;
  uint32_t length = 0;
  result_t r = ReadVarUInt32(&length);
  if (Failed(r)) return r;
  if (length > left()) {
    position_ = start;
    return kErrUnspecifiedError;
  }
  try {
    bytes->resize(length);
  } catch (...) {
    position_ = start;
    return kErrOutOfMemory;
  }
  if (length != 0) std::memcpy(bytes->data(), data_ + position_, length);
  position_ += length;
  return kOk;
}

result_t BinaryReader::ReadHeader(uint32_t format, uint16_t* version) noexcept {
  if ((format & (kFormatNoHeader | kFormatStream)) != 0) {
    *version = 1;
    return kOk;
  }
  uint16_t v = 0;
  uint16_t word = 0;
  result_t r = ReadU16(&v);
  if (Succeeded(r)) r = ReadU16(&word);
  if (Failed(r)) return r;
  *version = v;
  if ((format & 0xFFFF) != 0 && (format & 0xFFFF) != word) return kErrInvalidSignature;
  return kOk;
}

}  // namespace binary
}  // namespace oxa
