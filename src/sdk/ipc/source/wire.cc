/*
 * Encodes and decodes the six little-endian header words and builds whole frames into storage
 * whose capacity is reused.
 */
#include "wire.h"

#include <stdexcept>

#include "zemsdk/ipc/object_array.h"

namespace zemsdk {
namespace ipc {

// Reads words at offsets 0 to 20, so `bytes` must hold at least kHeaderSize bytes; nothing here
// checks magic, kind or size.
Header ParseHeader(const uint8_t* bytes) {
  Header h;
  h.magic = LoadU32(bytes);
  h.kind = LoadU32(bytes + 4);
  h.target_id = LoadU32(bytes + 8);
  h.target_flag = LoadU32(bytes + 12);
  h.sequence = LoadU32(bytes + 16);
  h.payload_size = LoadU32(bytes + 20);
  return h;
}

// The body size is summed in 64 bits, so a large prefix plus array cannot wrap before the
// kMaxPayload check; the frame is kHeaderSize plus body bytes, and the caller's payload_size is
// overwritten.
FrameBuffer BuildFrame(Header header, const std::vector<uint8_t>& prefix, const IObjectArray* array,
                       IObjectResolver* resolver, FrameBuffer storage) {
  const uint64_t body = uint64_t(prefix.size()) + (array ? array->GetSerializedSize() : 0);
  if (body > kMaxPayload) throw std::length_error("Message too large");
  header.payload_size = uint32_t(body);
  FrameBuffer frame = std::move(storage);
  frame.clear();  // growing then copies nothing old
  frame.resize(kHeaderSize + body);  // every byte is written below
  const uint32_t words[] = {header.magic,       header.kind,     header.target_id,
                            header.target_flag, header.sequence, header.payload_size};
  for (int i = 0; i < 6; ++i) StoreU32(frame.data() + 4 * i, words[i]);
  if (!prefix.empty()) std::memcpy(frame.data() + kHeaderSize, prefix.data(), prefix.size());
  if (array) array->Serialize(resolver, frame.data() + kHeaderSize + prefix.size());
  return frame;
}

// Twelve bytes: tag, length 4, then the value's two's-complement bits.
std::vector<uint8_t> Int32Element(int32_t value) {
  std::vector<uint8_t> bytes(12);
  StoreU32(bytes.data(), kTagInt32);
  StoreU32(bytes.data() + 4, 4);
  StoreU32(bytes.data() + 8, uint32_t(value));
  return bytes;
}

}  // namespace ipc
}  // namespace zemsdk
