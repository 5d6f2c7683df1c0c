// The record sits at the first 4-byte boundary of the caller's memory and
// remembers how far that is; a table context keeps the key's multiples right
// after the record, in the room its extra 12480 bytes make.
#include "qsv/gost/gost12_ec.h"

#include <cstring>

#include "ec_verify.h"
#include "le_bytes.h"

using gost::ec::Point;

// The record sits `offset` bytes into the caller's memory. `size` is the whole block the record
// was placed in, either the plain size or the table size, and in a table context the 63 comb
// points of the key follow the record directly.
struct Gost12EcContext {
  uint32_t size;  // 4880 or 17360
  uint32_t offset;
  uint32_t key_set;
  gost::ec::Curve curve;
  Point key;
};

namespace {

constexpr uint32_t kPlainSize = GOST12_EC_CONTEXT_SIZE;
constexpr uint32_t kTableSize = GOST12_EC_TABLE_CONTEXT_SIZE;
constexpr int kKeyTeeth = gost::ec::kCombTeeth;
constexpr int kKeyTableCount = gost::ec::kCombCount;
constexpr int kPlainKeyWindow = 4;

// Placement can skip up to alignof - 1 bytes, so the record plus that worst-case padding must
// still fit the plain size.
static_assert(sizeof(Gost12EcContext) + alignof(Gost12EcContext) - 1 <= kPlainSize,
              "the plain context must fit 4880 bytes at any alignment");
// The key table starts right after the record, so the record's size must keep Point alignment.
static_assert(sizeof(Gost12EcContext) % alignof(Point) == 0, "table alignment");
static_assert(sizeof(Gost12EcContext) + kKeyTableCount * sizeof(Point) + alignof(Gost12EcContext) -
                      1 <= kTableSize,
              "the key table must fit the table context");
static_assert(kPlainSize + GOST12_EC_TABLE_SIZE == kTableSize, "context sizes");

// Gives back the caller's original pointer, so a Clear can wipe the whole block, including the
// alignment padding.
uint8_t* MemoryOf(Gost12EcContext* ctx) { return reinterpret_cast<uint8_t*>(ctx) - ctx->offset; }

Point* KeyTable(Gost12EcContext* ctx) { return reinterpret_cast<Point*>(ctx + 1); }
const Point* KeyTable(const Gost12EcContext* ctx) {
  return reinterpret_cast<const Point*>(ctx + 1);
}

bool HasTable(const Gost12EcContext* ctx) { return ctx->size == kTableSize; }

// Places a zeroed context for a known curve in memory the caller checked.
Gost12EcContext* Place(void* memory, uint32_t size, uint32_t curve) {
  // The whole block is zeroed first. If LoadCurve fails, only size and offset are non-zero
  // afterwards.
  std::memset(memory, 0, size);
  // The number of bytes from `memory` to the first address with the record's alignment.
  const uint32_t offset = gost::AlignmentOffset(memory, alignof(Gost12EcContext));
  auto* ctx = reinterpret_cast<Gost12EcContext*>(static_cast<uint8_t*>(memory) + offset);
  ctx->size = size;
  ctx->offset = offset;
  if (!gost::ec::LoadCurve(curve, &ctx->curve)) return nullptr;
  return ctx;
}

bool KnownCurve(uint32_t curve) {
  // The 2001 test curve is excluded, and so is any id with no coordinate size.
  return curve != gost::ec::kTestCurve2001 && gost::ec::CoordinateSize(curve) != 0;
}

void ClearKeyPart(Gost12EcContext* ctx) {
  std::memset(&ctx->key, 0, sizeof(ctx->key));
  ctx->key_set = 0;
  // For a table context, the 63 comb points are wiped along with the point.
  if (HasTable(ctx)) std::memset(KeyTable(ctx), 0, kKeyTableCount * sizeof(Point));
}

// Installs a checked key point and builds its table.
void InstallKey(Gost12EcContext* ctx, const Point& key) {
  ctx->key = key;
  ctx->key_set = 1;
  // Only table contexts keep a precomputed comb (6 teeth, 63 points). Plain contexts build a
  // window table on each verify.
  if (HasTable(ctx)) gost::ec::ComputeComb(ctx->curve, key, KeyTable(ctx), kKeyTeeth);
}

}  // namespace

int Gost12_EcInit(void* memory, uint32_t* size, uint32_t curve, uint32_t flags,
                  Gost12EcContext** out) {
  if (size == nullptr) return GOST12_INVALID;
  // The table size is chosen only when the flag is set and the curve is known; an unknown curve
  // falls back to the plain size and is rejected further down. For example, flag set and curve 1
  // gives 17360.
  const bool table = (flags & GOST12_EC_FLAG_KEY_TABLE) != 0 && KnownCurve(curve);
  const uint32_t needed = table ? kTableSize : kPlainSize;
  // A size query (null memory or a short size) writes the needed size back before out or the curve
  // is checked.
  if (memory == nullptr || *size < needed) {
    *size = needed;
    return GOST12_SMALL_BUFFER;
  }
  if (out == nullptr || !KnownCurve(curve)) return GOST12_INVALID;
  Gost12EcContext* ctx = Place(memory, needed, curve);
  if (ctx == nullptr) return GOST12_INVALID;
  *out = ctx;
  return GOST12_OK;
}

int Gost12_EcCurveId(const Gost12EcContext* ctx, uint32_t* curve) {
  if (ctx == nullptr || curve == nullptr) return GOST12_INVALID;
  *curve = ctx->curve.id;
  return GOST12_OK;
}

int Gost12_EcSetPublicKey(Gost12EcContext* ctx, const uint8_t* key, uint32_t length) {
  if (ctx == nullptr) return GOST12_INVALID;
  // The old key is cleared before the new one is checked. Any failure below therefore leaves the
  // context with no key at all.
  ClearKeyPart(ctx);
  const gost::ec::Curve& c = ctx->curve;
  // The key is x followed by y, each c.bytes long and little-endian.
  if (key == nullptr || length != 2 * c.bytes) return GOST12_INVALID;
  uint32_t x[gost::mp::kMaxWords], y[gost::mp::kMaxWords];
  gost::mp::FromBytesLe(x, key, c.words);
  gost::mp::FromBytesLe(y, key + c.bytes, c.words);
  Point point;
  if (!gost::ec::PointFromAffine(c, x, y, &point)) return GOST12_INVALID;
  InstallKey(ctx, point);
  return GOST12_OK;
}

int Gost12_EcVerify(Gost12EcContext* ctx, const uint8_t* hash, uint32_t hash_length,
                    const uint8_t* signature, uint32_t signature_length) {
  if (ctx == nullptr || hash == nullptr || signature == nullptr || ctx->key_set == 0) {
    return GOST12_INVALID;
  }
  const gost::ec::Curve& c = ctx->curve;
  // The hash must be exactly one coordinate long.
  if (hash_length != c.bytes || signature_length != 2 * c.bytes) return GOST12_INVALID;
  uint32_t alpha[gost::mp::kMaxWords], r[gost::mp::kMaxWords], s[gost::mp::kMaxWords];
  gost::mp::FromBytesLe(alpha, hash, c.words);
  gost::mp::FromBytesLe(r, signature, c.words);
  gost::mp::FromBytesLe(s, signature + c.bytes, c.words);
  // An out-of-range r or s counts as invalid input, not as a bad signature.
  if (!gost::ec::InScalarRange(c, r) || !gost::ec::InScalarRange(c, s)) return GOST12_INVALID;

  if (HasTable(ctx)) {
    const gost::ec::Multiples key{KeyTable(ctx), kKeyTeeth, true};
    return gost::ec::VerifySignature(c, key, alpha, r, s)
               ? GOST12_OK
               : GOST12_BAD_SIGNATURE;
  }
  Point multiples[(1 << kPlainKeyWindow) - 1];
  gost::ec::ComputeMultiples(c, ctx->key, multiples, (1 << kPlainKeyWindow) - 1);
  return gost::ec::VerifySignature(c, {multiples, kPlainKeyWindow, false}, alpha, r, s)
             ? GOST12_OK
             : GOST12_BAD_SIGNATURE;
}

int Gost12_EcExport(const Gost12EcContext* ctx, uint8_t* image, uint32_t* size) {
  if (ctx == nullptr || size == nullptr) return GOST12_INVALID;
  const gost::ec::Curve& c = ctx->curve;
  // An 8-byte header (size, curve id) plus the stored x, y, z, plus the table area for table
  // contexts. For a 32-byte curve this is 3*32 + 8 = 104 bytes, or 104 + 12480 for a table
  // context.
  const uint32_t needed = 3 * c.bytes + 8 + (HasTable(ctx) ? GOST12_EC_TABLE_SIZE : 0);
  if (image == nullptr || *size < needed) {
    *size = needed;
    return GOST12_SMALL_BUFFER;
  }
  // Size queries succeed even without a key; an actual export needs one.
  if (ctx->key_set == 0) return GOST12_INVALID;
  std::memset(image, 0, needed);
  gost::StoreLe32(image, ctx->size);
  gost::StoreLe32(image + 4, c.id);
  // The point is written as stored, in working coordinates, not as affine x and y.
  gost::mp::ToBytesLe(image + 8, ctx->key.x, c.words);
  gost::mp::ToBytesLe(image + 8 + c.bytes, ctx->key.y, c.words);
  gost::mp::ToBytesLe(image + 8 + 2 * c.bytes, ctx->key.z, c.words);
  if (HasTable(ctx)) {
    const Point* table = KeyTable(ctx);
    uint8_t* p = image + 8 + 3 * c.bytes;
    // 63 points of 3 * c.bytes each take at most 12096 bytes for a 64-byte curve. The rest of the
    // 12480-byte area stays zero from the memset.
    for (int i = 0; i < kKeyTableCount; ++i, p += 3 * c.bytes) {
      gost::mp::ToBytesLe(p, table[i].x, c.words);
      gost::mp::ToBytesLe(p + c.bytes, table[i].y, c.words);
      gost::mp::ToBytesLe(p + 2 * c.bytes, table[i].z, c.words);
    }
  }
  *size = needed;
  return GOST12_OK;
}

int Gost12_EcImport(const uint8_t* image, uint32_t image_size, void* memory, uint32_t* size,
                    Gost12EcContext** out) {
  if (image == nullptr || size == nullptr || image_size < 8) return GOST12_INVALID;
  const uint32_t context_size = gost::LoadLe32(image);
  const uint32_t curve = gost::LoadLe32(image + 4);
  if ((context_size != kPlainSize && context_size != kTableSize) || !KnownCurve(curve)) {
    return GOST12_INVALID;
  }
  const uint32_t bytes = gost::ec::CoordinateSize(curve);
  const uint32_t expected =
      3 * bytes + 8 + (context_size == kTableSize ? GOST12_EC_TABLE_SIZE : 0);
  // The image length must match exactly the length Export produces for this size and curve.
  if (image_size != expected) return GOST12_INVALID;
  if (memory == nullptr || *size < context_size) {
    *size = context_size;
    return GOST12_SMALL_BUFFER;
  }
  if (out == nullptr) return GOST12_INVALID;
  Gost12EcContext* ctx = Place(memory, context_size, curve);
  if (ctx == nullptr) return GOST12_INVALID;
  const uint32_t words = ctx->curve.words;
  Point point{};
  gost::mp::FromBytesLe(point.x, image + 8, words);
  gost::mp::FromBytesLe(point.y, image + 8 + bytes, words);
  gost::mp::FromBytesLe(point.z, image + 8 + 2 * bytes, words);
  // The imported point must lie on the curve. If it does not, the whole block is wiped so no
  // half-built context is left.
  if (!gost::ec::OnCurve(ctx->curve, point)) {
    std::memset(memory, 0, context_size);
    return GOST12_INVALID;
  }
  // The table bytes in the image are not read; InstallKey rebuilds the comb from the imported
  // point.
  InstallKey(ctx, point);
  *out = ctx;
  return GOST12_OK;
}

int Gost12_EcClearKey(Gost12EcContext* ctx) {
  if (ctx == nullptr) return GOST12_INVALID;
  ClearKeyPart(ctx);
  return GOST12_OK;
}

int Gost12_EcClear(Gost12EcContext* ctx) {
  if (ctx == nullptr) return GOST12_INVALID;
  // Wipes from the caller's original pointer across the whole block, so the record itself is
  // zeroed too.
  std::memset(MemoryOf(ctx), 0, ctx->size);
  return GOST12_OK;
}
