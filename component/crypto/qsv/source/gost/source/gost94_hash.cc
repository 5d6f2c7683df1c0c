// Words are 32-bit, least significant first, as the 32-bit target likes them;
// the mixing works on 16-bit words as the standard defines it.
#include "qsv/gost/gost94_hash.h"

#include <cstring>
#include <utility>

#include "gost89_cipher.h"
#include "le_bytes.h"
#include "mask_generator.h"

namespace {

constexpr uint32_t kGost94ClearedMagic = 0x4B534D47;     // set by Clear
constexpr uint32_t kGost94InitialisedMark = 0x3934A5C3;  // an unlikely value for stray memory

// A(Y) = (y1 ^ y2) || y4 || y3 || y2 on 64-bit quarters, y1 the lowest.
void TransformA(uint32_t* y) {
  const uint32_t a0 = y[0] ^ y[2];
  const uint32_t a1 = y[1] ^ y[3];
  for (int i = 0; i < 6; ++i) y[i] = y[i + 2];
  y[6] = a0;
  y[7] = a1;
}

// Word k of the result holds byte k of a, b, c, d, in that order upwards.
inline void Transpose4x4(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t* out) {
  const uint32_t t0 = (a & 0x00ff00ff) | (b & 0x00ff00ff) << 8;
  const uint32_t t1 = (a >> 8 & 0x00ff00ff) | (b & 0xff00ff00);
  const uint32_t t2 = (c & 0x00ff00ff) | (d & 0x00ff00ff) << 8;
  const uint32_t t3 = (c >> 8 & 0x00ff00ff) | (d & 0xff00ff00);
  out[0] = (t0 & 0xffff) | t2 << 16;
  out[1] = (t1 & 0xffff) | t3 << 16;
  out[2] = t0 >> 16 | (t2 & 0xffff0000);
  out[3] = t1 >> 16 | (t3 & 0xffff0000);
}

// P: byte i + 4k of the output is byte 8i + k of the input.
void TransformP(const uint32_t* in, uint32_t* out) {
  Transpose4x4(in[0], in[2], in[4], in[6], out);
  Transpose4x4(in[1], in[3], in[5], in[7], out + 4);
}

// The mixing works on sixteen 16-bit words y1..y16 (y1 the lowest), held in
// the low halves of 32-bit values. psi prepends y1 ^ y2 ^ y3 ^ y4 ^ y13 ^ y16
// at the top and drops y1; it is linear, so psi^n is a fixed map in which
// output word i is the XOR of the input words marked in row i. The maps are
// computed at compile time and applied as straight-line XORs.
struct Map16 {
  uint16_t row[16];
};

constexpr Map16 PsiPower(int n) {
  Map16 m{};
  for (int i = 0; i < 16; ++i) m.row[i] = static_cast<uint16_t>(1u << i);
  for (int step = 0; step < n; ++step) {
    Map16 next{};
    for (int i = 0; i < 15; ++i) next.row[i] = m.row[i + 1];
    next.row[15] = static_cast<uint16_t>(m.row[0] ^ m.row[1] ^ m.row[2] ^ m.row[3] ^ m.row[12] ^
                                         m.row[15]);
    m = next;
  }
  return m;
}

constexpr Map16 kPsi1 = PsiPower(1);
constexpr Map16 kPsi12 = PsiPower(12);
constexpr Map16 kPsi61 = PsiPower(61);

template <const Map16& M, int I, int J = 0>
inline uint32_t Row(const uint32_t* x) {
  if constexpr (J == 16) {
    return 0;
  } else if constexpr (((M.row[I] >> J) & 1) != 0) {
    return x[J] ^ Row<M, I, J + 1>(x);
  } else {
    return Row<M, I, J + 1>(x);
  }
}

template <const Map16& M, size_t... I>
inline void ApplyRows(const uint32_t* x, uint32_t* y, std::index_sequence<I...>) {
  ((y[I] = Row<M, static_cast<int>(I)>(x)), ...);
}

// y = M(x); y must not alias x.
template <const Map16& M>
inline void Apply(const uint32_t* x, uint32_t* y) {
  ApplyRows<M>(x, y, std::make_index_sequence<16>());
}

void ToHalves(const uint32_t* w, uint32_t* y) {
  for (int i = 0; i < 8; ++i) {
    y[2 * i] = w[i] & 0xffff;
    y[2 * i + 1] = w[i] >> 16;
  }
}

// H = f(H, M): key generation, four encryptions, mixing.
void Step(Gost94HashContext* ctx, const uint32_t* m) {
  uint32_t mask[8];
  for (uint32_t& x : mask) x = gost::NextMask(ctx->generator);

  uint32_t u[8];
  uint32_t v[8];
  uint32_t keys[4][8];
  std::memcpy(u, ctx->h, sizeof(u));
  std::memcpy(v, m, sizeof(v));
  for (int j = 0; j < 4; ++j) {
    if (j > 0) {
      TransformA(u);
      if (j == 2) {  // C3; C2 and C4 are zero
        static const uint32_t kC3[8] = {0xff00ff00, 0xff00ff00, 0x00ff00ff, 0x00ff00ff,
                                        0x00ffff00, 0xff0000ff, 0x000000ff, 0xff00ffff};
        for (int i = 0; i < 8; ++i) u[i] ^= kC3[i];
      }
      TransformA(v);
      TransformA(v);
    }
    uint32_t w[8];
    for (int i = 0; i < 8; ++i) w[i] = u[i] ^ v[i];
    TransformP(w, keys[j]);
    for (int i = 0; i < 8; ++i) keys[j][i] ^= mask[i];
  }
  gost::OpaqueToCompiler(keys);
  uint32_t s[8];
  std::memcpy(s, ctx->h, sizeof(s));
  gost::Gost89EncryptFour(*ctx->sbox, keys, mask, s);

  // H = psi^61(H ^ psi(M ^ psi^12(S))).
  uint32_t x[16];
  uint32_t y[16];
  uint32_t z[16];
  ToHalves(s, x);
  Apply<kPsi12>(x, y);
  ToHalves(m, z);
  for (int i = 0; i < 16; ++i) z[i] ^= y[i];
  Apply<kPsi1>(z, x);
  ToHalves(ctx->h, z);
  for (int i = 0; i < 16; ++i) x[i] ^= z[i];
  Apply<kPsi61>(x, y);
  for (int i = 0; i < 8; ++i) ctx->h[i] = y[2 * i] | y[2 * i + 1] << 16;
}

// a = a + b mod 2^256.
void Add256(uint32_t* a, const uint32_t* b) {
  uint64_t carry = 0;
  for (int i = 0; i < 8; ++i) {
    carry += uint64_t{a[i]} + b[i];
    a[i] = static_cast<uint32_t>(carry);
    carry >>= 32;
  }
}

void AddSmall256(uint32_t* a, uint32_t v) {
  const uint32_t small[8] = {v};
  Add256(a, small);
}

void ProcessBlock(Gost94HashContext* ctx, const uint8_t* p) {
  uint32_t m[8];
  for (int i = 0; i < 8; ++i) m[i] = gost::LoadLe32(p + 4 * i);
  Step(ctx, m);
  Add256(ctx->sigma, m);
  AddSmall256(ctx->length, 256);
}

bool Initialised(const Gost94HashContext* ctx) { return ctx->initialised == kGost94InitialisedMark; }

}  // namespace

int Gost94_HashClear(Gost94HashContext* ctx) {
  if (ctx == nullptr) return GOST_LEGACY_NULL_ARGUMENT;
  std::memset(ctx, 0, sizeof(*ctx));
  ctx->magic = kGost94ClearedMagic;
  return GOST_LEGACY_OK;
}

int Gost94_HashInit(Gost94HashContext* ctx, Gost89SBox* sbox, GostGeneratorRecord* generator,
                    const uint8_t* start) {
  if (ctx == nullptr || sbox == nullptr || generator == nullptr) return GOST_LEGACY_NULL_ARGUMENT;
  if (Initialised(ctx)) return GOST_LEGACY_ALREADY_INITIALISED;
  Gost89_ExpandSBox(sbox);
  const uint32_t magic = ctx->magic;
  std::memset(ctx, 0, sizeof(*ctx));
  ctx->magic = magic;
  if (start != nullptr) {
    for (int i = 0; i < 8; ++i) ctx->h[i] = gost::LoadLe32(start + 4 * i);
  }
  ctx->sbox = sbox;
  ctx->generator = generator;
  ctx->initialised = kGost94InitialisedMark;
  return GOST_LEGACY_OK;
}

int Gost94_HashUpdate(Gost94HashContext* ctx, const void* data, size_t length) {
  if (ctx == nullptr || (data == nullptr && length != 0)) return GOST_LEGACY_NULL_ARGUMENT;
  if (!Initialised(ctx)) return GOST_LEGACY_NOT_INITIALISED;
  // A block waits until a following byte arrives, so the final step always
  // has the last block of a non-empty message.
  auto p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    if (ctx->fill == 32) {
      ProcessBlock(ctx, ctx->block);
      ctx->fill = 0;
    }
    if (ctx->fill == 0) {
      for (; length > 32; p += 32, length -= 32) ProcessBlock(ctx, p);
    }
    const size_t take = length < 32 - ctx->fill ? length : 32 - ctx->fill;
    std::memcpy(ctx->block + ctx->fill, p, take);
    ctx->fill += static_cast<uint32_t>(take);
    p += take;
    length -= take;
  }
  return GOST_LEGACY_OK;
}

int Gost94_HashFinal(Gost94HashContext* ctx, uint8_t digest[32]) {
  if (ctx == nullptr || digest == nullptr) return GOST_LEGACY_NULL_ARGUMENT;
  if (!Initialised(ctx)) return GOST_LEGACY_NOT_INITIALISED;
  Gost94HashContext last = *ctx;
  // The last block, zero-padded at the top, then the bit length and the
  // block sum. An empty message has no last block: RFC 5831's digest of ""
  // comes from the length and sum steps alone.
  if (last.fill > 0) {
    uint8_t block[32] = {};
    std::memcpy(block, last.block, last.fill);
    uint32_t m[8];
    for (int i = 0; i < 8; ++i) m[i] = gost::LoadLe32(block + 4 * i);
    Step(&last, m);
    Add256(last.sigma, m);
    AddSmall256(last.length, last.fill * 8);
  }
  Step(&last, last.length);
  Step(&last, last.sigma);
  for (int i = 0; i < 8; ++i) gost::StoreLe32(digest + 4 * i, last.h[i]);
  return GOST_LEGACY_OK;
}
