// The frame layout: a 24-byte header of six little-endian u32 words, then the
// payload (a serialized argument array).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "frame_buffer.h"
#include "zemsdk/ipc/object_array.h"

namespace zemsdk {
namespace ipc {

constexpr uint32_t kMagic = 1;
constexpr uint32_t kKindRequest = 0;
constexpr uint32_t kKindReply = 1;
constexpr uint32_t kKindError = 2;
constexpr uint32_t kHeaderSize = 24;
constexpr uint32_t kInlinePayload = 2048;
// Bytes taken from a socket per read: large frames would cost one system
// call per 2 KiB otherwise.
constexpr uint32_t kReadChunk = 65536;
// How far ahead of a read the storage of a large bytes element is made
// ready: about what a stream socket holds at once.
constexpr uint32_t kOwnStep = 262144;

constexpr int32_t kStatusUnknownObject = 0;
constexpr int32_t kStatusUnknownRoot = 1;
constexpr int32_t kControlBind = 0;
constexpr int32_t kControlRelease = 1;

struct Header {
  uint32_t magic = kMagic;
  uint32_t kind = 0;
  uint32_t target_id = 0;
  uint32_t target_flag = 0;
  uint32_t sequence = 0;
  uint32_t payload_size = 0;
};

inline uint32_t LoadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void StoreU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

Header ParseHeader(const uint8_t* bytes);

// One whole frame: the header (its size word from what follows), the raw
// `prefix` bytes, then `array` serialized (none when null). The frame is
// written into `storage`, whose capacity is reused.
FrameBuffer BuildFrame(Header header, const std::vector<uint8_t>& prefix, const IObjectArray* array,
                       IObjectResolver* resolver, FrameBuffer storage = {});

// An int32 element followed by nothing: the prefix of control messages.
std::vector<uint8_t> Int32Element(int32_t value);

}  // namespace ipc
}  // namespace zemsdk
