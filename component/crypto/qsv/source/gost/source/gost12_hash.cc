// The context sits at the first 8-byte boundary of the caller's memory and
// remembers how far that is, so Clear can still zero all 528 bytes.
#include "qsv/gost/gost12_hash.h"

#include <cstring>

#include "le_bytes.h"
#include "streebog.h"

// Holds the running state between calls: buffer keeps the last fill bytes not yet compressed
// (fewer than 64 whenever Update returns), and bits is the digest size chosen at Init, 256 or 512.
// Only Clear reads offset.
struct Gost12HashContext {
  uint64_t h[8];
  uint64_t n[8];      // bits hashed so far, mod 2^512
  uint64_t sigma[8];  // sum of the blocks, mod 2^512
  uint8_t buffer[64];
  uint32_t fill;
  uint32_t bits;
  uint32_t offset;  // from the caller's memory to this record
};

namespace {

constexpr uint32_t kSize = GOST12_HASH_CONTEXT_SIZE;
// The record can start up to alignof - 1 bytes into the caller's memory, so that padding plus the
// record must fit in the published size.
static_assert(sizeof(Gost12HashContext) + alignof(Gost12HashContext) - 1 <= kSize,
              "the context must fit the published size at any alignment");

const char kVersion[] = "<crypto_pro:ver:1.0.1>";

// Places a zeroed record in the caller's memory; null when it does not fit.
Gost12HashContext* Place(void* memory, uint32_t* size) {
  if (memory == nullptr || *size < kSize) {
    *size = kSize;
    return nullptr;
  }
  // The whole kSize span is zeroed, padding included, which leaves a 512-bit h of zero and empty
  // counters.
  std::memset(memory, 0, kSize);
  // Example: memory at an address ending in 5 with 8-byte alignment gives offset (8 - 5) % 8 = 3;
  // an aligned address gives 0.
  const uint32_t offset = gost::AlignmentOffset(memory, alignof(Gost12HashContext));
  auto* ctx = reinterpret_cast<Gost12HashContext*>(static_cast<uint8_t*>(memory) + offset);
  ctx->offset = offset;
  return ctx;
}

void LoadBlock(const uint8_t* p, uint64_t* m) {
  for (int i = 0; i < 8; ++i) m[i] = gost::LoadLe64(p + 8 * i);
}

void ProcessBlock(Gost12HashContext* ctx, const uint8_t* p) {
  uint64_t m[8];
  LoadBlock(p, m);
  // Compress is given the count from before this block, so n grows only afterwards.
  gost::streebog::Compress(ctx->h, ctx->n, m);
  gost::streebog::AddSmall512(ctx->n, 512);
  gost::streebog::Add512(ctx->sigma, m);
}

}  // namespace

int Gost12_HashInit(void* memory, uint32_t* size, uint32_t bits, Gost12HashContext** out) {
  if (size == nullptr) return GOST12_INVALID;
  // The required size goes back through size so the caller can allocate and retry; bits are
  // checked only once the memory fits.
  if (memory == nullptr || *size < kSize) {
    *size = kSize;
    return GOST12_SMALL_BUFFER;
  }
  if ((bits != 256 && bits != 512) || out == nullptr) return GOST12_INVALID;
  Gost12HashContext* ctx = Place(memory, size);
  ctx->bits = bits;
  if (bits == 256) std::memset(ctx->h, 0x01, sizeof(ctx->h));
  *out = ctx;
  return GOST12_OK;
}

int Gost12_HashSize(const Gost12HashContext* ctx, uint32_t* bytes) {
  if (ctx == nullptr || bytes == nullptr) return GOST12_INVALID;
  *bytes = ctx->bits / 8;
  return GOST12_OK;
}

int Gost12_HashUpdate(Gost12HashContext* ctx, const void* data, size_t length) {
  if (ctx == nullptr || (data == nullptr && length != 0)) return GOST12_INVALID;
  if (length == 0) return GOST12_OK;
  auto p = static_cast<const uint8_t*>(data);
  if (ctx->fill != 0) {
    // Tops up a partial block first: with fill 60 and 10 new bytes, 4 complete the block, it is
    // compressed, and the 6 left go on below.
    const size_t take = length < 64 - ctx->fill ? length : 64 - ctx->fill;
    std::memcpy(ctx->buffer + ctx->fill, p, take);
    ctx->fill += static_cast<uint32_t>(take);
    p += take;
    length -= take;
    if (ctx->fill < 64) return GOST12_OK;
    ProcessBlock(ctx, ctx->buffer);
    ctx->fill = 0;
  }
  // Whole blocks are compressed straight from the input; the rest, under 64 bytes, waits in the
  // buffer.
  for (; length >= 64; p += 64, length -= 64) ProcessBlock(ctx, p);
  std::memcpy(ctx->buffer, p, length);
  ctx->fill = static_cast<uint32_t>(length);
  return GOST12_OK;
}

// Works on copies of h, n and sigma, so the context is unchanged and Update may go on afterwards;
// the digest size is reported before digest is checked.
int Gost12_HashFinal(Gost12HashContext* ctx, uint8_t* digest, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return GOST12_INVALID;
  const uint32_t bytes = ctx->bits / 8;
  if (*length < bytes) {
    *length = bytes;
    return GOST12_SMALL_BUFFER;
  }
  if (digest == nullptr) return GOST12_INVALID;

  uint64_t h[8];
  uint64_t n[8];
  uint64_t sigma[8];
  std::memcpy(h, ctx->h, sizeof(h));
  std::memcpy(n, ctx->n, sizeof(n));
  std::memcpy(sigma, ctx->sigma, sizeof(sigma));

  // The last, always partial block: its bytes, then 0x01, then zeros.
  uint8_t last[64] = {};
  std::memcpy(last, ctx->buffer, ctx->fill);
  // fill is at most 63, so the 0x01 always lands inside the block; an empty message hashes 0x01
  // followed by zeros.
  last[ctx->fill] = 0x01;
  uint64_t m[8];
  LoadBlock(last, m);
  gost::streebog::Compress(h, n, m);
  // The counter grows only by the bits actually in the last block, 40 for fill 5.
  gost::streebog::AddSmall512(n, uint64_t{ctx->fill} * 8);
  gost::streebog::Add512(sigma, m);
  const uint64_t zero[8] = {};
  gost::streebog::Compress(h, zero, n);
  gost::streebog::Compress(h, zero, sigma);

  // The 256-bit digest is the upper half of h, words 4 to 7.
  const int first_word = bytes == 32 ? 4 : 0;
  for (int i = first_word; i < 8; ++i) gost::StoreLe64(digest + 8 * (i - first_word), h[i]);
  *length = bytes;
  return GOST12_OK;
}

int Gost12_HashCopy(const Gost12HashContext* src, void* memory, uint32_t* size,
                    Gost12HashContext** out) {
  if (src == nullptr || size == nullptr) return GOST12_INVALID;
  if (memory == nullptr || *size < kSize) {
    *size = kSize;
    return GOST12_SMALL_BUFFER;
  }
  if (out == nullptr) return GOST12_INVALID;
  const Gost12HashContext snapshot = *src;  // the memory may be the source's own
  Gost12HashContext* ctx = Place(memory, size);
  // Place computed a new offset for this memory; the copied record would otherwise bring the
  // source's offset, and Clear would zero the wrong span.
  const uint32_t offset = ctx->offset;
  *ctx = snapshot;
  ctx->offset = offset;
  *out = ctx;
  return GOST12_OK;
}

void Gost12_HashClear(Gost12HashContext* ctx) {
  if (ctx == nullptr) return;
  // Steps back to the start of the caller's memory and zeroes the full size, alignment padding
  // included.
  std::memset(reinterpret_cast<uint8_t*>(ctx) - ctx->offset, 0, kSize);
}

int Gost12_GetVersion(const char** out) {
  if (out == nullptr) return GOST12_INVALID;
  *out = kVersion;
  return GOST12_OK;
}
