// The GOST module's Streebog digests as the hashers' default digest backend.
#include "crypto/qsv_core/digest_backend.h"
#include "qsv/gost/gost12_hash.h"

namespace {

// Size query in the module's convention: with no buffer it stores the needed context size and
// answers -2; with a buffer, 0 means `*size` is large enough and -2 means it is too small. A null
// `size` or any width other than 256 or 512 answers -1.
[[nodiscard]] int32_t ContextSize(uint32_t bits, void* buffer, uint32_t* size) {
  if (size == nullptr || (bits != 256 && bits != 512)) return -1;
  if (buffer == nullptr) {
    *size = GOST12_HASH_CONTEXT_SIZE;
    return -2;
  }
  return *size >= GOST12_HASH_CONTEXT_SIZE ? 0 : -2;
}

// The caller's buffer itself becomes the context, so the `ctx` pointer the module hands back is
// not kept; `size` is a by-value copy, so whatever the module writes back stays local.
[[nodiscard]] int32_t SetUp(uint32_t bits, void* buffer, uint32_t size) {
  Gost12HashContext* ctx = nullptr;
  return Gost12_HashInit(buffer, &size, bits, &ctx);
}

[[nodiscard]] int32_t Update(void* context, const uint8_t* bytes, size_t length) {
  return Gost12_HashUpdate(static_cast<Gost12HashContext*>(context), bytes, length);
}

// `outLength` is passed by address only because the module takes a pointer, and any change it
// makes is not seen by the caller.
[[nodiscard]] int32_t Finish(void* context, uint8_t* out, uint32_t outLength) {
  return Gost12_HashFinal(static_cast<Gost12HashContext*>(context), out, &outLength);
}

// `buffer` must already be at least the size from `ContextSize`; the copy lives in it, and the
// pointer returned through `copy` is dropped like in `SetUp`.
[[nodiscard]] int32_t Clone(const void* context, void* buffer, uint32_t size) {
  Gost12HashContext* copy = nullptr;
  return Gost12_HashCopy(static_cast<const Gost12HashContext*>(context), buffer, &size, &copy);
}

void Release(void* context) { Gost12_HashClear(static_cast<Gost12HashContext*>(context)); }

// Aggregate initialisation, so the entries must stay in the field order of `QSV_DigestBackend`.
const QSV_DigestBackend kGostBackend = {&ContextSize, &SetUp, &Update, &Finish, &Clone, &Release};

}  // namespace

const QSV_DigestBackend* QSV_GostDigestBackend() { return &kGostBackend; }
