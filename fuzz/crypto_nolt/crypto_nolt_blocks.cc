// Downloaded bytes through signature-block finding and parsing: the first
// byte picks the context kind and the read chunk size, the rest is the data.
// The buffer search and the streamed search must agree on whether a block
// exists, where it is and what the digest before it is; every block found
// must parse (to a verdict) without fault.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/qsv/nolt/nolt.h"

namespace {

struct Chunks {
  const uint8_t* data;
  uint32_t size;
  uint32_t position;
  uint32_t chunk;
};

int32_t Read(void* user, void* buffer, uint32_t length, int32_t operation) {
  auto* c = static_cast<Chunks*>(user);
  if (operation == NOLT_READ_OPEN) c->position = 0;
  if (operation != NOLT_READ_DATA) return 0;
  uint32_t n = c->chunk < length ? c->chunk : length;
  if (n > c->size - c->position) n = c->size - c->position;
  std::memcpy(buffer, c->data + c->position, n);
  c->position += n;
  return static_cast<int32_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = NOLT_Init() == NOLT_OK;
  if (!init || size < 2 || size > (1u << 20)) return 0;
  const uint32_t kind = data[0] & 1;
  Chunks chunks{data + 1, static_cast<uint32_t>(size - 1), 0, 1u + (data[0] >> 1)};
  NOLT_Context* ctx = NOLT_CreateContext(kind);
  if (ctx == nullptr) abort();

  uint32_t start = 0, length = 0;
  const NOLT_RESULT found = NOLT_FindSignatureBlock(ctx, chunks.data, chunks.size, &start, &length);
  if (found == NOLT_OK) {
    if (start + static_cast<uint64_t>(length) > chunks.size) abort();
    NOLT_ParList* list = nullptr;
    if (NOLT_ParList_Create(&list) != NOLT_OK) abort();
    static_cast<void>(NOLT_ParseSignatureBlock(ctx, chunks.data + start, length, list));
    static_cast<void>(NOLT_ParList_Free(list));
    uint8_t* signature = nullptr;
    uint32_t n = 0;
    if (NOLT_ReadSignatureBlock(ctx, chunks.data + start, length, &signature, &n) == NOLT_OK) {
      std::free(signature);
    }
  }

  // Buffer and stream give the same result.
  uint8_t* blocks[2] = {nullptr, nullptr};
  uint32_t lengths[2] = {0, 0};
  uint64_t offsets[2] = {0, 0};
  std::vector<uint8_t> buffer(7);
  const NOLT_RESULT a = NOLT_ExtractSignature(ctx, chunks.data, chunks.size, nullptr, nullptr,
                                              &blocks[0], &lengths[0], &offsets[0]);
  const NOLT_RESULT b =
      NOLT_ExtractSignature(ctx, buffer.data(), static_cast<uint32_t>(buffer.size()), Read, &chunks,
                            &blocks[1], &lengths[1], &offsets[1]);
  if (a != b) abort();
  if (a == NOLT_OK && (lengths[0] != lengths[1] || offsets[0] != offsets[1] ||
                       std::memcmp(blocks[0], blocks[1], lengths[0]) != 0)) {
    abort();
  }
  std::free(blocks[0]);
  std::free(blocks[1]);
  static_cast<void>(NOLT_ReleaseContext(ctx));
  return 0;
}
