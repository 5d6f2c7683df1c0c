// Feeds arbitrary bytes to the typed-data stream reader, directly, through
// refills, and through the "XJsw" wrapper chain. A stream that reads must
// write back: the counted size equals the bytes written, and reading the
// written stream and writing it again gives the same bytes.
//
// Input: one mode byte, one buffer-size byte, then the stream. Mode % 3 ==
// 0: the stream in memory; 1: refills of (size byte + 1) bytes; 2: the
// wrapped stream through a reading chain, the source handing out at most
// (size byte + 1) bytes per call.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/qsv/typed_data/td_stream.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t offset;
  size_t most;
};

int Pull(void* buffer, size_t size, size_t* got, void* user) {
  auto* in = static_cast<Input*>(user);
  const size_t n = std::min({size, in->most, in->size - in->offset});
  if (n != 0) memcpy(buffer, in->data + in->offset, n);
  in->offset += n;
  *got = n;
  return 1;
}

void FreeChain(TD_Node* root) {
  while (root != nullptr) {
    TD_Node* next = TD_GetNextSibling(root, nullptr);
    TD_FreeNode(root, nullptr);
    root = next;
  }
}

std::vector<uint8_t> Write(TD_Node* root) {
  size_t counted = 0;
  if (!TD_Serialize(root, nullptr, nullptr, nullptr, 0, &counted)) abort();
  std::vector<uint8_t> out(counted);
  size_t written = 0;
  if (!TD_Serialize(root, nullptr, nullptr, out.data(), out.size(), &written)) abort();
  if (written != counted) abort();
  return out;
}

void CheckRoundTrip(TD_Node* root) {
  const std::vector<uint8_t> first = Write(root);
  std::vector<uint8_t> copy(first);
  size_t consumed = 0;
  TD_Node* again = TD_Deserialize(nullptr, copy.data(), copy.size(), &consumed);
  if (again == nullptr || consumed > copy.size()) abort();
  const std::vector<uint8_t> second = Write(again);
  FreeChain(again);
  if (second != first) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = TD_SetAllocator(malloc, free) && TD_StreamSetAllocator(malloc, free);
  if (!installed) abort();
  if (size < 2) return 0;
  const int mode = data[0] % 3;
  const size_t chunk = static_cast<size_t>(data[1]) + 1;
  Input in{data + 2, size - 2, 0, mode == 2 ? chunk : SIZE_MAX};
  // An exactly sized copy, so reads past the end are caught.
  std::vector<uint8_t> stream(in.data, in.data + in.size);
  size_t consumed = 0;
  TD_Node* root = nullptr;
  if (mode == 0) {
    root = TD_Deserialize(nullptr, stream.empty() ? nullptr : stream.data(), stream.size(),
                          &consumed);
    if (consumed > stream.size()) abort();
  } else if (mode == 1) {
    TD_ReaderDesc desc{Pull, &in};
    std::vector<uint8_t> buffer(chunk);
    root = TD_Deserialize(&desc, buffer.data(), buffer.size(), &consumed);
  } else {
    TD_StreamSource source{Pull, &in};
    TD_ReaderDesc entry{};
    TD_StreamRegistry* chain = TD_StreamOpenReader(nullptr, &source, &entry);
    if (chain == nullptr) abort();
    std::vector<uint8_t> buffer(16384);
    root = TD_Deserialize(&entry, buffer.data(), buffer.size(), &consumed);
    TD_StreamRegistryRelease(chain);
  }
  if (root != nullptr) CheckRoundTrip(root);
  FreeChain(root);
  return 0;
}
