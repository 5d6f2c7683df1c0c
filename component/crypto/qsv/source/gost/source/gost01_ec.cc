// The curve and the key point live in the context's storage words; the key
// record is kept as given.
#include "qsv/gost/gost01_ec.h"

#include <cstring>

#include "ec_verify.h"

namespace {

// Clear writes the first value into magic; the second, stored in `initialised`, is the only field
// that Initialised checks.
constexpr uint32_t kGost01ClearedMagic = 0x4B534D31;
constexpr uint32_t kGost01InitialisedMark = 0x3031A5C3;

struct State {
  gost::ec::Curve curve;
  gost::ec::Point key;
};

// These asserts let the uint32_t storage array be reinterpreted as a State: it is large enough and
// needs no stricter alignment.
static_assert(sizeof(State) <= sizeof(Gost01EcContext::storage), "storage too small");
static_assert(alignof(State) <= alignof(uint32_t), "storage alignment");

State* StateOf(Gost01EcContext* ctx) { return reinterpret_cast<State*>(ctx->storage); }

bool Initialised(const Gost01EcContext* ctx) { return ctx->initialised == kGost01InitialisedMark; }

// Explicit parameters into `curve`; a legacy code.
int LoadParams(const Gost01CurveParams& params, gost::ec::Curve* curve) {
  // Only 256-bit parameters are accepted, that is 32 bytes or 8 32-bit words per number.
  if (params.q_size != 32 || params.p_size != 32) return GOST_LEGACY_WRONG_SIZE;
  const uint8_t* fields[] = {params.p, params.a, params.b, params.q, params.x, params.y};
  for (const uint8_t* f : fields) {
    if (f == nullptr) return GOST_LEGACY_NULL_ARGUMENT;
  }
  uint32_t v[6][gost::mp::kMaxWords] = {};
  // Each field is read as a 32-byte big-endian number into 8 words. The remaining words of each
  // row stay zero.
  for (int i = 0; i < 6; ++i) gost::mp::FromBytesBe(v[i], fields[i], 8);
  // Any rejection by LoadCustomCurve (an even p or q, a or b not below p, or a base point off the
  // curve) is reported as a wrong size.
  if (!gost::ec::LoadCustomCurve(v[0], v[1], v[2], v[3], v[4], v[5], 32, curve)) {
    return GOST_LEGACY_WRONG_SIZE;
  }
  return GOST_LEGACY_OK;
}

}  // namespace

int Gost01_EcClear(Gost01EcContext* ctx) {
  if (ctx == nullptr) return GOST_LEGACY_NULL_ARGUMENT;
  // Zeroing the whole context also clears the `initialised` mark, so Init can run again after a
  // Clear.
  std::memset(ctx, 0, sizeof(*ctx));
  ctx->magic = kGost01ClearedMagic;
  return GOST_LEGACY_OK;
}

int Gost01_EcInit(Gost01EcContext* ctx, GostGeneratorRecord* generator,
                  const Gost01CurveParams* params) {
  // The generator must be seeded, but this module only stores its pointer.
  if (ctx == nullptr || generator == nullptr || generator->seeded != 1) {
    return GOST_LEGACY_NULL_ARGUMENT;
  }
  // The size check comes before the initialised check, so bad sizes are reported even on a context
  // that is already initialised.
  if (params != nullptr && (params->q_size != 32 || params->p_size != 32)) {
    return GOST_LEGACY_WRONG_SIZE;
  }
  if (Initialised(ctx)) return GOST_LEGACY_ALREADY_INITIALISED;
  State* state = StateOf(ctx);
  if (params == nullptr) {
    // With no parameters, the GOST R 34.10-2001 test curve is used.
    gost::ec::LoadCurve(gost::ec::kTestCurve2001, &state->curve);
  } else {
    const int r = LoadParams(*params, &state->curve);
    if (r != GOST_LEGACY_OK) return r;
  }
  std::memset(&state->key, 0, sizeof(state->key));
  ctx->p_size = 32;
  ctx->q_size = 32;
  ctx->generator = generator;
  ctx->key_set = 0;
  // The mark is set last. If the parameters fail to load, the context stays uninitialised and Init
  // can be called again.
  ctx->initialised = kGost01InitialisedMark;
  return GOST_LEGACY_OK;
}

int Gost01_EcSetPublicKey(Gost01EcContext* ctx, const uint8_t key[GOST01_KEY_RECORD_SIZE]) {
  if (ctx == nullptr || key == nullptr) return GOST_LEGACY_NULL_ARGUMENT;
  if (!Initialised(ctx)) return GOST_LEGACY_NOT_INITIALISED;
  // A set key cannot be replaced directly; Gost01_EcClearKey must run first.
  if (ctx->key_set != 0) return GOST_LEGACY_KEY_ALREADY_SET;
  State* state = StateOf(ctx);
  uint32_t x[gost::mp::kMaxWords] = {}, y[gost::mp::kMaxWords] = {};
  // The key record holds x in its first 32 bytes and y in the next 32, both big-endian.
  gost::mp::FromBytesBe(x, key, 8);
  gost::mp::FromBytesBe(y, key + 32, 8);
  if (!gost::ec::PointFromAffine(state->curve, x, y, &state->key)) {
    // On failure the partly loaded point is wiped and key_set stays 0.
    std::memset(&state->key, 0, sizeof(state->key));
    return GOST_LEGACY_KEY_NOT_ON_CURVE;
  }
  std::memcpy(ctx->key_record, key, GOST01_KEY_RECORD_SIZE);
  ctx->key_set = 1;
  return GOST_LEGACY_OK;
}

int Gost01_EcClearKey(Gost01EcContext* ctx) {
  if (ctx == nullptr) return GOST_LEGACY_NULL_ARGUMENT;
  if (!Initialised(ctx)) return GOST_LEGACY_NOT_INITIALISED;
  std::memset(ctx->key_record, 0, sizeof(ctx->key_record));
  // The point and the raw record are wiped, but the curve stays loaded, so a new key can be set
  // without calling Init again.
  std::memset(&StateOf(ctx)->key, 0, sizeof(State::key));
  ctx->key_set = 0;
  return GOST_LEGACY_OK;
}

int Gost01_EcVerify(Gost01EcContext* ctx, const uint8_t hash[32], const uint8_t signature[64]) {
  if (ctx == nullptr || hash == nullptr || signature == nullptr) return GOST_LEGACY_NULL_ARGUMENT;
  if (!Initialised(ctx)) return GOST_LEGACY_NOT_INITIALISED;
  if (ctx->key_set == 0) return GOST_LEGACY_NO_KEY;
  const State* state = StateOf(ctx);
  const gost::ec::Curve& c = state->curve;
  uint32_t alpha[gost::mp::kMaxWords] = {}, r[gost::mp::kMaxWords] = {},
           s[gost::mp::kMaxWords] = {};
  gost::mp::FromBytesBe(alpha, hash, 8);
  gost::mp::FromBytesBe(r, signature, 8);
  gost::mp::FromBytesBe(s, signature + 32, 8);
  // Zero checks come before range checks, and each failure returns its own code, so an r of 0
  // returns R_IS_ZERO and not R_NOT_BELOW_Q.
  if (gost::mp::IsZero(r, 8)) return GOST_LEGACY_R_IS_ZERO;
  if (gost::mp::IsZero(s, 8)) return GOST_LEGACY_S_IS_ZERO;
  if (gost::mp::Compare(r, c.q.m, 8) >= 0) return GOST_LEGACY_R_NOT_BELOW_Q;
  if (gost::mp::Compare(s, c.q.m, 8) >= 0) return GOST_LEGACY_S_NOT_BELOW_Q;
  gost::ec::Point multiples[15];
  // The key point gets a 15-point window table (1Q .. 15Q, width 4) built on each call. The base
  // point uses the cached comb table of its curve id.
  gost::ec::ComputeMultiples(c, state->key, multiples, 15);
  return gost::ec::VerifySignature(c, {multiples, 4, false}, alpha, r, s) ? GOST_LEGACY_OK
                                                                    : GOST_LEGACY_BAD_SIGNATURE;
}
