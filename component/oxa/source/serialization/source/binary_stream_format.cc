/*
 * Encodes and decodes a binary format made of little-endian fixed-width integers, varints written
 * most significant 7-bit group first, a header, and length-prefixed narrow strings, wide strings
 * and byte vectors. It has a stream mode that adds a terminating zero and stores wide text as
 * UTF-8. The writers push bytes into a BinarySink, and wide strings pass through the stack buffer
 * Scratch, which hands them on in blocks. BinaryReader reads either from memory or from an IIO
 * source through a growable window. The window is tracked by absolute offsets: base_ is where it
 * starts, avail_ is how many bytes it holds, position_ is the read point and end_ is the end of
 * the data. Ensure refills the window and CopyOut copies across it, and the scalar readers call
 * Ensure before they read bytes with At.
 */
#include "oxa/serialization/binary_stream_format.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

namespace oxa {
namespace binary {
namespace {

// Reserve flushes once 4 or fewer bytes are free, and no unit takes more than 3 bytes, so Put
// after a successful Reserve(3) stays in bounds. A fresh buffer also holds any length prefix,
// which is at most 5 bytes.
constexpr uint32_t kScratchSize = 258;

// Collects encoded bytes on the stack and hands them to the sink in blocks.
class Scratch {
 public:
  explicit Scratch(BinarySink& sink) noexcept : sink_(sink) {}
  // Makes room for `n` more bytes, flushing when no more than 4 would remain.
  [[nodiscard]] result_t Reserve(uint32_t n) noexcept {
    // With used_ = 253, five bytes are free and Reserve(3) returns kOk. With used_ = 254, only
    // four are free, so it flushes even though three would fit.
    if (kScratchSize - used_ > 4 && kScratchSize - used_ >= n) return kOk;
    return Flush();
  }
  // Put does no bounds check, so callers must Reserve first, except for the prefix written into a
  // still-empty buffer.
  void Put(uint8_t byte) noexcept { block_[used_++] = byte; }
  [[nodiscard]] result_t Flush() noexcept {
    if (used_ == 0) return kOk;
    const result_t r = sink_.Append(block_, used_);
    // used_ is cleared even when Append fails, so that block is dropped.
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
  // The high bit marks that another byte follows. For example, 0x1234 (4660) gives 4660>>7 = 36,
  // written as 0xA4, then 4660&0x7F = 0x34.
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
  // For example, 0xE9 gives 0xC3 0xA9, and 0x20AC gives 0xE2 0x82 0xAC.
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

// A UTF-8 continuation byte has the form 10xxxxxx.
bool IsContinuation(uint8_t b) noexcept { return (b & 0xC0) == 0x80; }

}  // namespace

// Writes groups from the most significant down, setting the high bit on every byte but the last.
// For example, 300 takes 2 bytes: 300>>7 = 2 becomes 0x82, then 300&0x7F = 44 becomes 0x2C. out
// must hold VarUIntSize(value) bytes, and a full 64-bit value needs 10.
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

// Counts 7-bit groups: 0 and 127 give 1, 128 gives 2, and UINT64_MAX gives 10.
uint32_t VarUIntSize(uint64_t value) noexcept {
  uint32_t n = 1;
  while ((value >>= 7) != 0) ++n;
  return n;
}

// A zero size returns before data is touched. Any exception from the append becomes
// kErrOutOfMemory.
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

// Low byte first, so 0x1234 is written as 34 12.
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

// Stream format is checked first, so it writes magic, 2 and 3 - (format & 3) even if
// kFormatNoHeader is also set. Low bits 1 give 2, and low bits 3 give 0. Otherwise it writes
// version 1 and then the low 16 bits of format, which ReadHeader compares.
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

// In stream mode the prefix counts the terminating zero. "ab" becomes 03 'a' 'b' 00 in stream mode
// and 02 'a' 'b' otherwise, and an empty string is a single 00. The widening to uint64_t keeps
// length + 1 from wrapping at UINT32_MAX.
result_t WriteNarrowString(BinarySink& sink, const char* text, uint32_t length, bool stream_mode) {
  if (stream_mode && length == 0) return WriteByte(sink, 0);
  result_t r = WriteVarUInt(sink, stream_mode ? uint64_t{length} + 1 : length);
  if (Succeeded(r) && length != 0) r = sink.Append(reinterpret_cast<const uint8_t*>(text), length);
  if (Succeeded(r) && stream_mode) r = WriteByte(sink, 0);
  return r;
}

// The stream-mode prefix is 2 * (count + 1), the byte size of the text in UTF-16 with its
// terminator, but the body is UTF-8 plus a zero. So 0xE9 is written as 04 C3 A9 00 in stream mode
// and as 01 81 69 in varint mode.
result_t WriteWideString(BinarySink& sink, const char16_t* text, uint32_t count, bool stream_mode) {
  if (stream_mode && count == 0) return WriteByte(sink, 0);
  Scratch s(sink);
  uint8_t prefix[kMaxVarUIntBytes];
  const uint32_t n = EncodeVarUInt(stream_mode ? 2 * (uint64_t{count} + 1) : count, prefix);
  for (uint32_t i = 0; i < n; ++i) s.Put(prefix[i]);
  for (uint32_t i = 0; i < count; ++i) {
    const result_t r = s.Reserve(3);
    // Blocks flushed before a failure have already reached the sink.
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

// Counts what WriteWideString writes, byte for byte. For 0xE9 in stream mode that is 1 prefix byte
// + 2 + 1 terminator = 4.
uint64_t WideStringSize(const char16_t* text, uint32_t count, bool stream_mode) noexcept {
  if (stream_mode && count == 0) return 1;
  uint64_t size = VarUIntSize(stream_mode ? 2 * (uint64_t{count} + 1) : count);
  for (uint32_t i = 0; i < count; ++i) size += stream_mode ? UnitUtf8Size(text[i]) : UnitVarintSize(text[i]);
  return stream_mode ? size + 1 : size;
}

namespace {

// Read-ahead over a source, and the largest run copied through the window.
constexpr uint64_t kReadBlock = 64 * 1024;

}  // namespace

// Write takes a uint32_t size, so requests are capped at 0x40000000 bytes. A write that makes no
// progress, or reports more than was asked, ends the loop with kErrBufferTooSmall instead of
// spinning or underflowing size.
result_t WriteAll(IIO* stream, const uint8_t* data, uint64_t size) noexcept {
  while (size != 0) {
    const uint32_t ask = size > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(size);
    uint32_t written = 0;
    const result_t r = stream->Write(data, ask, &written);
    if (Failed(r)) return r;
    if (written == 0 || written > ask) return kErrBufferTooSmall;
    data += written;
    size -= written;
  }
  return kOk;
}

BinaryReader::~BinaryReader() { std::free(window_); }

// Tries to make min(n, left()) bytes from position_ sit in the window. It can return kOk with
// fewer, so callers check left() or end_ themselves. In memory mode it does nothing.
result_t BinaryReader::Ensure(uint64_t n) noexcept {
  if (n > left()) n = left();
  if (position_ >= base_ && position_ + n <= base_ + avail_) return kOk;
  if (source_ == nullptr) return kOk;  // memory: everything up to the end is there
  // Keep the bytes from the position, drop those before it.
  if (position_ >= base_ && position_ < base_ + avail_) {
    const uint64_t keep = base_ + avail_ - position_;
    std::memmove(window_, window_ + (position_ - base_), static_cast<size_t>(keep));
    avail_ = keep;
  } else {
    // position_ was moved past the window by Skip, so the gap is skipped in the source. If the
    // skip comes up short, end_ moves to where the source stopped and the window is left empty.
    if (position_ > base_ + avail_) {
      uint64_t skipped = 0;
      const uint64_t gap = position_ - (base_ + avail_);
      const result_t r = source_->Skip(gap, &skipped);
      if (Failed(r)) return r;
      if (skipped < gap) {
        end_ = base_ + avail_ + skipped;
        base_ = end_;
        avail_ = 0;
        return kOk;
      }
    }
    avail_ = 0;
  }
  base_ = position_;
  // A refill asks for at least kReadBlock bytes but no more than remain. With n = 4, left() =
  // 100000 gives want = 65536, and left() = 10 gives 10.
  uint64_t want = n > kReadBlock ? n : kReadBlock;
  if (want > left()) want = left();
  // The window only grows. Its capacity is kept for later calls.
  if (want > window_capacity_) {
    auto* grown = static_cast<uint8_t*>(std::realloc(window_, static_cast<size_t>(want)));
    if (grown == nullptr) return kErrOutOfMemory;
    window_ = grown;
    window_capacity_ = want;
  }
  // CopyOut reads through data_, so data_ must follow window_ after realloc may have moved it.
  data_ = window_;
  while (avail_ < want) {
    const uint64_t room = want - avail_;
    uint32_t got = 0;
    // Read also takes a uint32_t size, so each call is capped at 0x40000000 bytes.
    const result_t r = source_->Read(window_ + avail_, room > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(room),
                                     &got);
    if (Failed(r)) return r;
    if (got == 0 || got > room) {
      if (got > room) return kErrBufferTooSmall;  // a source that claims more than it was asked for
      end_ = base_ + avail_;  // the source ended sooner than it said
      break;
    }
    avail_ += got;
    if (avail_ >= n) break;  // enough for now; the rest comes when needed
  }
  return kOk;
}

// Copies from the window while it covers position_. When the window is used up and at least
// kReadBlock bytes are still wanted, it reads straight into out. Otherwise it refills through
// Ensure. A failure part way leaves position_ after the bytes already copied.
result_t BinaryReader::CopyOut(uint8_t* out, uint64_t size) noexcept {
  while (size != 0) {
    if (position_ >= base_ && position_ < base_ + avail_) {
      uint64_t n = base_ + avail_ - position_;
      if (n > size) n = size;
      std::memcpy(out, data_ + (position_ - base_), static_cast<size_t>(n));
      out += n;
      size -= n;
      position_ += n;
      continue;
    }
    if (source_ == nullptr) return kErrOutOfSpace;
    // For example, with 100000 bytes wanted and the window used up, the read goes to out. The
    // window is then reset to empty at the new position_.
    if (size >= kReadBlock && position_ == base_ + avail_) {
      // A long run goes straight to its place.
      uint32_t got = 0;
      const uint32_t ask = size > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(size);
      const result_t r = source_->Read(out, ask, &got);
      if (Failed(r)) return r;
      if (got == 0 || got > ask) {
        if (got > ask) return kErrBufferTooSmall;
        end_ = position_;
        return kErrOutOfSpace;
      }
      out += got;
      size -= got;
      position_ += got;
      base_ = position_;
      avail_ = 0;
      continue;
    }
    const result_t r = Ensure(size);
    if (Failed(r)) return r;
    // If Ensure brought in nothing, there is no more data, and this stops the loop from spinning.
    if (left() == 0) return kErrOutOfSpace;
  }
  return kOk;
}

result_t BinaryReader::ReadByte(uint8_t* value) noexcept {
  const result_t e = Ensure(1);
  if (Failed(e)) return e;
  if (left() < 1) return kErrOutOfSpace;
  *value = At(position_++);
  return kOk;
}

// No bytes at all gives kErrOutOfSpace, while a single byte gives kErrInvalidSize. The bytes 34 12
// read as 0x1234.
result_t BinaryReader::ReadU16(uint16_t* value) noexcept {
  const result_t e = Ensure(2);
  if (Failed(e)) return e;
  const uint64_t n = left();
  if (n == 0) return kErrOutOfSpace;
  if (n < 2) return kErrInvalidSize;
  *value = static_cast<uint16_t>(At(position_) | (At(position_ + 1) << 8));
  position_ += 2;
  return kOk;
}

result_t BinaryReader::ReadU32(uint32_t* value) noexcept {
  const result_t e = Ensure(4);
  if (Failed(e)) return e;
  const uint64_t n = left();
  if (n == 0) return kErrOutOfSpace;
  if (n < 4) return kErrInvalidSize;
  *value = uint32_t{At(position_)} | (uint32_t{At(position_ + 1)} << 8) | (uint32_t{At(position_ + 2)} << 16) |
           (uint32_t{At(position_ + 3)} << 24);
  position_ += 4;
  return kOk;
}

// Builds the value most significant group first, so 82 2C reads as 2*128 + 44 = 300. max_bytes
// bytes that all say "more follows" give kErrUnspecifiedError, and running into end_ gives
// kErrInvalidSize. position_ moves only on success, because the scan uses the local p.
result_t BinaryReader::ReadVarUInt(uint32_t max_bytes, uint64_t* value) noexcept {
  const result_t e = Ensure(max_bytes + 1);
  if (Failed(e)) return e;
  if (left() == 0) return kErrOutOfSpace;
  uint64_t v = 0;
  uint64_t p = position_;
  for (uint32_t i = 0;; ++i) {
    if (i == max_bytes) return kErrUnspecifiedError;
    if (p >= end_) return kErrInvalidSize;
    const uint8_t b = At(p++);
    v = (v << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) break;
  }
  position_ = p;
  *value = v;
  return kOk;
}

result_t BinaryReader::ReadVarUInt32(uint32_t* value) noexcept {
  uint64_t v = 0;
  // Up to 5 bytes, 35 bits, are read, and only the low 32 bits are kept.
  const result_t r = ReadVarUInt(5, &v);
  if (Succeeded(r)) *value = static_cast<uint32_t>(v);
  return r;
}

result_t BinaryReader::ReadVarUInt64(uint64_t* value) noexcept { return ReadVarUInt(10, value); }

// Checks the size against left() first, so a request that is too long fails without moving
// position_.
result_t BinaryReader::ReadBytes(void* out, uint64_t size) noexcept {
  if (size > left()) return kErrOutOfSpace;
  return CopyOut(static_cast<uint8_t*>(out), size);
}

// Only moves position_. The bytes are skipped in the source later, by Ensure or SkipTo.
result_t BinaryReader::Skip(uint64_t size) noexcept {
  if (size > left()) return kErrOutOfSpace;
  position_ += size;
  return kOk;
}

// Clamps the target to end_ and never moves backward. If the source skips fewer bytes than asked,
// end_ and position_ move back to where it stopped.
result_t BinaryReader::SkipTo(uint64_t position) noexcept {
  if (position > end_) position = end_;
  if (position > position_) position_ = position;
  if (source_ == nullptr || position_ <= base_ + avail_) return kOk;
  // Past the window: let the source move (a seek where it can) now.
  uint64_t skipped = 0;
  const uint64_t gap = position_ - (base_ + avail_);
  const result_t r = source_->Skip(gap, &skipped);
  if (Failed(r)) return r;
  if (skipped < gap) end_ = base_ + avail_ + skipped;
  if (position_ > end_) position_ = end_;
  base_ = position_;
  avail_ = 0;
  return kOk;
}

// A length of 2^31 or more, or one longer than the data left, rewinds and gives
// kErrUnspecifiedError. In stream mode the last byte of length is skipped without being checked,
// so 03 'a' 'b' 00 yields "ab". The text is built in a local string and swapped in only on
// success.
result_t BinaryReader::ReadNarrowString(types::basic_string_t<char>* text, bool stream_mode) noexcept {
  const uint64_t start = position_;
  uint32_t length = 0;
  result_t r = ReadVarUInt32(&length);
  if (Failed(r)) return r;
  if (static_cast<int32_t>(length) < 0 || length > left()) {
    position_ = start;
    return kErrUnspecifiedError;
  }
  const uint32_t kept = stream_mode && length != 0 ? length - 1 : length;
  types::basic_string_t<char> result(text->get_allocator());
  try {
    result.resize(kept);
  } catch (...) {
    position_ = start;
    return kErrOutOfMemory;
  }
  r = CopyOut(reinterpret_cast<uint8_t*>(result.begin()), kept);
  if (Succeeded(r)) r = Skip(length - kept);
  if (Failed(r)) return r;
  text->swap(result);
  return kOk;
}

// Reads back PutUnitVarint, so A4 34 gives (0x24<<7)|0x34 = 0x1234. Hitting end_ before the final
// byte gives kErrUnspecifiedError.
result_t BinaryReader::ReadWideUnit(char16_t* unit) noexcept {
  const result_t e = Ensure(3);
  if (Failed(e)) return e;
  uint32_t v = 0;
  for (int i = 0; i < 3; ++i) {
    if (position_ >= end_) return kErrUnspecifiedError;
    const uint8_t b = At(position_++);
    v = (v << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) {
      *unit = static_cast<char16_t>(v);
      return kOk;
    }
  }
  return kErrUnspecifiedError;  // a third byte that says "more follows"
}

result_t BinaryReader::ReadWideString(types::basic_string_t<char16_t>* text, bool stream_mode) noexcept {
  const uint64_t start = position_;
  uint32_t stored = 0;
  result_t r = ReadVarUInt32(&stored);
  if (Failed(r)) return r;
  // In stream mode count includes the terminator, so a prefix of 4 gives count 2 and keeps 1 unit.
  // Each unit takes at least one byte, which makes left() a bound on count.
  const uint32_t count = stream_mode ? stored / 2 : stored;
  if (count > left()) {
    position_ = start;
    return kErrUnspecifiedError;
  }
  // Over a source the window may have moved on: rewind only where it can.
  auto fail = [&](result_t code) {
    if (start >= base_) position_ = start;
    return code;
  };
  try {
    // The local result is swapped into *text only on success, so on failure *text is unchanged.
    types::basic_string_t<char16_t> result(text->get_allocator());
    if (!stream_mode) {
      result.resize(count);
      for (uint32_t i = 0; i < count; ++i) {
        r = ReadWideUnit(&result.begin()[i]);
        if (Failed(r)) return fail(r);
      }
    } else if (stored != 0) {
      // UTF-8 up to and including the terminator; at most count - 1 units kept.
      const uint32_t keep = count == 0 ? 0 : count - 1;
      result.reserve(keep);
      for (;;) {
        r = Ensure(4);
        if (Failed(r)) return fail(r);
        // Reaching end_ before the zero byte gives kErrOutOfSpace.
        if (position_ >= end_) return fail(kErrOutOfSpace);
        const uint8_t lead = At(position_++);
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
          for (;;) {
            r = Ensure(1);
            if (Failed(r)) return fail(r);
            if (position_ >= end_ || !IsContinuation(At(position_))) break;
            ++position_;
          }
        } else if (more != 0) {
          uint32_t have = 0;
          while (have < more && position_ + have < end_ && IsContinuation(At(position_ + have))) ++have;
          if (have == more) {
            for (uint32_t i = 0; i < more; ++i) unit = (unit << 6) | (At(position_++) & 0x3F);
          } else {
            unit = '?';
            for (;;) {
              r = Ensure(1);
              if (Failed(r)) return fail(r);
              if (position_ >= end_ || !IsContinuation(At(position_))) break;
              ++position_;
            }
          }
        }
        if (result.size() < keep) result.push_back(static_cast<char16_t>(unit));
      }
    }
    text->swap(result);
  } catch (...) {
    return fail(kErrOutOfMemory);
  }
  return kOk;
}

// The length is checked against left() as in ReadNarrowString. *bytes is resized before the copy,
// so a failed copy leaves it at the new length.
result_t BinaryReader::ReadByteVector(types::byte_vector_t* bytes) noexcept {
  const uint64_t start = position_;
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
  return length != 0 ? CopyOut(bytes->data(), length) : kOk;
}

// For stream or no-header formats it reads nothing and reports version 1. Otherwise it reads the
// version and a format word. A zero low half of format accepts any word, and a mismatch gives
// kErrInvalidSignature with *version already set.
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
