/*
 * Keeps recent trace text in one in-memory buffer: a fixed-size header carrying the object's
 * address and a scrambled marker that dump searches look for, followed by a data area. Records are
 * appended at position_ and followed by an end-of-trace text. When the area fills, the newest half
 * is moved to the front. All access goes through a recursive mutex.
 */
#include "oxa/tracer/memory_channel.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace oxa {
namespace tracer {
namespace {

constexpr unsigned char kScramble = 0x5A;
constexpr uint32_t kMarkerSize = 52;
constexpr uint32_t kEndOfTraceSize = sizeof(MemoryChannel::kEndOfTrace);  // with its zero

struct Marker {
  unsigned char bytes[kMarkerSize];
};

// The marker as headers carry it: a fixed pattern XOR-ed with the
// scrambling byte, computed at compile time so that the unscrambled pattern
// appears nowhere in the program and a dump search finds only real buffers.
constexpr Marker ScrambledMarker() {
  constexpr char kText[] = "OXA TRACE BUFFER ";
  Marker m{};
  for (uint32_t i = 0; i < kMarkerSize; ++i) {
    const unsigned char plain = i < sizeof(kText) - 1 ? static_cast<unsigned char>(kText[i])
                                                      : static_cast<unsigned char>((0xA5u ^ (i * 29u)) & 0xFFu);
    m.bytes[i] = static_cast<unsigned char>(plain ^ kScramble);
  }
  return m;
}

constexpr Marker kHeaderMarker = ScrambledMarker();

}  // namespace

const unsigned char* MemoryChannel::HeaderMarker() noexcept { return kHeaderMarker.bytes; }

MemoryChannel::MemoryChannel() : buffer_(kHeaderSize + size_t{kDefaultDataSize}, 0) {
  FillHeader();
  WriteEndOfTrace();
}

void MemoryChannel::FillHeader() noexcept {
  unsigned char* header = buffer_.data();
  const int64_t self = static_cast<int64_t>(reinterpret_cast<intptr_t>(this));
  std::memcpy(header, &self, sizeof(self));
  // The 52 marker bytes are split around a 4-byte zero field: 48 bytes go at offset 8, after the
  // 8-byte address, and the last 4 go at offset 60.
  std::memcpy(header + 8, kHeaderMarker.bytes, 48);
  std::memset(header + 56, 0, 4);
  std::memcpy(header + 60, kHeaderMarker.bytes + 48, 4);
}

void MemoryChannel::WriteEndOfTrace() noexcept {
  // The end-of-trace text is not counted in position_, so the next record overwrites it; near the
  // end of the area it is cut short.
  const uint32_t n = std::min(kEndOfTraceSize, data_size_ - position_);
  std::memcpy(Data() + position_, kEndOfTrace, n);
}

void MemoryChannel::KeepNewestHalf(uint32_t data_size) noexcept {
  const uint32_t half = data_size / 2;
  // Example: with data_size 1000 and position 800, half is 500, bytes 300 to 799 move to the front
  // and position becomes 500; the cut may fall inside a line.
  const uint32_t from = position_ > half ? position_ - half : 0;
  const uint32_t kept = position_ - from;
  std::memmove(Data(), Data() + from, kept);
  std::memset(Data() + kept, 0, data_size - kept);
  position_ = kept;
}

result_t MemoryChannel::Write(const TraceRecord& record) noexcept {
  if (Filtered(record.level)) return kFalse;
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  const uint64_t n = uint64_t{record.prefix.size()} + record.body.size() + 1;
  // A record larger than half the area is refused. This guarantees that a record fits after one
  // compaction, since compaction leaves at most half the area in use.
  if (n > data_size_ / 2) return kErrBufferTooSmall;
  if (position_ + n > data_size_) KeepNewestHalf(data_size_);
  unsigned char* at = Data() + position_;
  if (!record.prefix.empty()) std::memcpy(at, record.prefix.begin, record.prefix.size());
  at += record.prefix.size();
  if (!record.body.empty()) std::memcpy(at, record.body.begin, record.body.size());
  at += record.body.size();
  *at = '\n';
  position_ += static_cast<uint32_t>(n);
  WriteEndOfTrace();
  return kOk;
}

result_t MemoryChannel::SetBufferSize(uint32_t size) noexcept {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (size == data_size_) return kOk;
  if (size > UINT32_MAX - kHeaderSize) return kErrOutOfMemory;
  // The header stays cleared while the buffer changes, and it is rewritten at the end, or right
  // away if reserving fails.
  std::memset(buffer_.data(), 0, kHeaderSize);
  try {
    // Reserving first means a failure leaves the data and the size untouched; the resize below
    // then cannot throw.
    if (buffer_.capacity() < size_t{size} + kHeaderSize) buffer_.reserve(size_t{size} + kHeaderSize);
  } catch (...) {
    FillHeader();
    return kErrOutOfMemory;
  }
  // When shrinking below position_, only the newest half of the new size is kept.
  if (position_ > size) KeepNewestHalf(size);
  data_size_ = size;
  buffer_.resize(size_t{size} + kHeaderSize, 0);  // capacity is there: no throw
  // Bytes that were behind the old area's end and are now inside the new one
  // must not show old text.
  std::memset(Data() + position_, 0, size - position_);
  FillHeader();
  WriteEndOfTrace();
  return kOk;
}

result_t MemoryChannel::Configure(const MemoryChannelSettings* settings) noexcept {
  if (settings == nullptr) return kErrInvalidArgument;
  const result_t r = SetBufferSize(settings->buffer_size);
  if (Failed(r)) return r;
  SetLevel(settings->level);
  return kOk;
}

std::vector<unsigned char> MemoryChannel::Snapshot() const {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return buffer_;
}

uint32_t MemoryChannel::DataSize() const {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return data_size_;
}

}  // namespace tracer
}  // namespace oxa
