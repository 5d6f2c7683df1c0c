// Plain GOST hashers over the digest module, and the hasher entry points.
#include "crypto/qsv_core/hasher.h"

#include <cstring>

#include "crypto/qsv_core/digest_backend.h"
#include "internal.h"

namespace {

// Every plain hasher operation goes through this table. It starts as the GOST backend at static
// initialisation and can be replaced with QSV_SetDigestBackend.
const QSV_DigestBackend* g_backend = QSV_GostDigestBackend();

// `base` must stay the first member, because `AsPlain` reinterprets a `QSV_Hasher` pointer as the
// whole record.
struct PlainHasher {
  QSV_Hasher base;
  uint32_t algorithm;
  // Owned buffer, allocated with the platform allocator, that holds the backend context;
  // `contextSize` is kept so that `PlainClone` can allocate a buffer of the same length.
  uint8_t* context;
  uint32_t contextSize;
};

PlainHasher* AsPlain(QSV_Hasher* h) { return reinterpret_cast<PlainHasher*>(h); }
const PlainHasher* AsPlain(const QSV_Hasher* h) { return reinterpret_cast<const PlainHasher*>(h); }

// Algorithm 2 selects 512 bits and every other value selects 256, so callers check the algorithm
// with QSV_GetDigestSize before calling this.
uint32_t Bits(uint32_t algorithm) { return algorithm == 2 ? 512 : 256; }

// A context buffer of the size the module asks for, set up for the algorithm.
[[nodiscard]] int32_t NewContext(uint32_t algorithm, uint8_t** context, uint32_t* size) {
  // First asks for the size with no buffer, which must answer -2 and a nonzero size. It then
  // allocates exactly that much and sets the buffer up. The outputs are written only on success.
  if (g_backend == nullptr) return QSV_E_CRYPTO;
  uint32_t needed = 0;
  if (g_backend->contextSize(Bits(algorithm), nullptr, &needed) != -2 || needed == 0)
    return QSV_E_CRYPTO;
  auto* buffer = static_cast<uint8_t*>(QSV_Platform_Alloc(needed));
  if (buffer == nullptr) return QSV_E_NO_MEMORY;
  // If set-up fails, the buffer is freed without calling `release`, because it never held a valid
  // context.
  if (g_backend->setUp(Bits(algorithm), buffer, needed) != 0) {
    QSV_Platform_Free(buffer);
    return QSV_E_CRYPTO;
  }
  *context = buffer;
  *size = needed;
  return QSV_OK;
}

// The backend clears its state before the memory goes back to the allocator. A null context is
// accepted, so a hasher whose context was never attached can still be freed.
void ReleaseContext(uint8_t* context) {
  if (context == nullptr) return;
  if (g_backend != nullptr) g_backend->release(context);
  QSV_Platform_Free(context);
}

uint32_t PlainAlgorithm(const QSV_Hasher* h) { return AsPlain(h)->algorithm; }
uint32_t PlainDigestSize(const QSV_Hasher* h) { return QSV_GetDigestSize(AsPlain(h)->algorithm); }

[[nodiscard]] int32_t PlainUpdate(QSV_Hasher* h, const uint8_t* bytes, uint32_t length) {
  // Empty updates never reach the backend, so `bytes` may be null here.
  if (length == 0) return QSV_OK;
  return g_backend->update(AsPlain(h)->context, bytes, length) == 0 ? QSV_OK : QSV_E_CRYPTO;
}

[[nodiscard]] int32_t PlainFinish(QSV_Hasher* h, uint8_t* out) {
  PlainHasher* p = AsPlain(h);
  // The backend is told exactly the algorithm's digest length: 32 bytes for algorithm 1, 64 bytes
  // for algorithm 2.
  return g_backend->finish(p->context, out, QSV_GetDigestSize(p->algorithm)) == 0 ? QSV_OK
                                                                                  : QSV_E_CRYPTO;
}

// A new context is built before the old one is released, so if building it fails the hasher keeps
// its running state. The parameter is not used by plain hashers.
[[nodiscard]] int32_t PlainReset(QSV_Hasher* h, uintptr_t) {
  PlainHasher* p = AsPlain(h);
  uint8_t* context = nullptr;
  uint32_t size = 0;
  int32_t code = NewContext(p->algorithm, &context, &size);
  if (code != QSV_OK) return code;
  ReleaseContext(p->context);
  p->context = context;
  p->contextSize = size;
  return QSV_OK;
}

void PlainFree(QSV_Hasher* h) {
  PlainHasher* p = AsPlain(h);
  ReleaseContext(p->context);
  QSV_Platform_Free(p);
}

// Declared ahead because `kPlainOps` refers to it, while its body needs `NewPlain`, which in turn
// needs `kPlainOps`.
[[nodiscard]] int32_t PlainClone(const QSV_Hasher* h, QSV_Hasher** out);

// Aggregate order must match the fields of `QSV_HasherOps`.
const QSV_HasherOps kPlainOps = {PlainAlgorithm, PlainDigestSize, PlainUpdate, PlainFinish,
                                 PlainReset,     PlainClone,      PlainFree};

// Returns a record with no context attached, so the caller must attach one (`NewContext` or a
// cloned buffer) before any update. `begun` starts true, so a new hasher takes bytes without a
// `Begin` call.
[[nodiscard]] int32_t NewPlain(uint32_t algorithm, PlainHasher** out) {
  auto* p = static_cast<PlainHasher*>(QSV_Platform_Alloc(sizeof(PlainHasher)));
  if (p == nullptr) return QSV_E_NO_MEMORY;
  p->base.ops = &kPlainOps;
  p->base.begun = true;
  p->algorithm = algorithm;
  p->context = nullptr;
  p->contextSize = 0;
  *out = p;
  return QSV_OK;
}

// The backend state is copied into a new buffer of the same size. The copy therefore continues
// from the same point in the stream, and it also takes over `begun`.
[[nodiscard]] int32_t PlainClone(const QSV_Hasher* h, QSV_Hasher** out) {
  const PlainHasher* from = AsPlain(h);
  if (g_backend == nullptr) return QSV_E_CRYPTO;
  PlainHasher* p = nullptr;
  int32_t code = NewPlain(from->algorithm, &p);
  if (code != QSV_OK) return code;
  p->base.begun = from->base.begun;
  p->context = static_cast<uint8_t*>(QSV_Platform_Alloc(from->contextSize));
  if (p->context == nullptr) {
    QSV_Platform_Free(p);
    return QSV_E_NO_MEMORY;
  }
  p->contextSize = from->contextSize;
  // On failure both allocations are freed without `release`, because the copied buffer never
  // became a valid context.
  if (g_backend->clone(from->context, p->context, p->contextSize) != 0) {
    QSV_Platform_Free(p->context);
    QSV_Platform_Free(p);
    return QSV_E_CRYPTO;
  }
  *out = &p->base;
  return QSV_OK;
}

}  // namespace

// Affects every later context operation. A null backend makes `NewContext` and `PlainClone` answer
// QSV_E_CRYPTO.
void QSV_SetDigestBackend(const QSV_DigestBackend* backend) { g_backend = backend; }
const QSV_DigestBackend* QSV_GetDigestBackend() { return g_backend; }

// Algorithm 1 gives 32 and algorithm 2 gives 64. The 0 returned for anything else is how the entry
// points detect an unknown algorithm.
uint32_t QSV_GetDigestSize(uint32_t algorithm) {
  return algorithm == 1 ? 32 : algorithm == 2 ? 64 : 0;
}

// Internal: a plain hasher without the initialisation check (PE hasher, scanner).
int32_t QSV_Internal_NewPlainHasher(uint32_t algorithm, QSV_Hasher** out) {
  if (QSV_GetDigestSize(algorithm) == 0 || out == nullptr) return QSV_E_BAD_ARGUMENT;
  PlainHasher* p = nullptr;
  int32_t code = NewPlain(algorithm, &p);
  if (code != QSV_OK) return code;
  // If no context can be made, the record is freed on its own, since it holds nothing else.
  code = NewContext(algorithm, &p->context, &p->contextSize);
  if (code != QSV_OK) {
    QSV_Platform_Free(p);
    return code;
  }
  *out = &p->base;
  return QSV_OK;
}

int32_t QSV_Hasher_Create(uint32_t algorithm, QSV_Hasher** out) {
  if (!QSV_IsInitialized()) return QSV_E_NOT_INITIALIZED;
  return QSV_Internal_NewPlainHasher(algorithm, out);
}

int32_t QSV_Hasher_Clone(const QSV_Hasher* hasher, QSV_Hasher** out) {
  if (!QSV_IsInitialized()) return QSV_E_NOT_INITIALIZED;
  if (hasher == nullptr || out == nullptr) return QSV_E_BAD_ARGUMENT;
  return hasher->ops->cloneHasher(hasher, out);
}

void QSV_Hasher_Free(QSV_Hasher* hasher) {
  if (hasher != nullptr) hasher->ops->freeHasher(hasher);
}

// The digest is reset through the hasher's own `resetDigest`, which receives `parameter`, and the
// hasher is marked as begun only if the reset succeeds.
int32_t QSV_Hasher_Begin(QSV_Hasher* hasher, uintptr_t parameter) {
  if (!QSV_IsInitialized()) return QSV_E_NOT_INITIALIZED;
  if (hasher == nullptr) return QSV_E_BAD_ARGUMENT;
  int32_t code = hasher->ops->resetDigest(hasher, parameter);
  if (code != QSV_OK) return code;
  hasher->begun = true;
  return QSV_OK;
}

int32_t QSV_Hasher_Update(QSV_Hasher* hasher, const uint8_t* bytes, uint32_t length) {
  if (!QSV_IsInitialized()) return QSV_E_NOT_INITIALIZED;
  if (hasher == nullptr || (bytes == nullptr && length != 0)) return QSV_E_BAD_ARGUMENT;
  if (!hasher->begun) return QSV_E_WRONG_STATE;
  return hasher->ops->updateDigest(hasher, bytes, length);
}

// `outLength` must equal the digest size exactly. `begun` is cleared before finishing, so even
// after a failed finish the caller must call `Begin` again before more updates.
int32_t QSV_Hasher_Final(QSV_Hasher* hasher, uint8_t* out, uint32_t outLength) {
  if (!QSV_IsInitialized()) return QSV_E_NOT_INITIALIZED;
  if (hasher == nullptr || out == nullptr || outLength != hasher->ops->digestSize(hasher))
    return QSV_E_BAD_ARGUMENT;
  if (!hasher->begun) return QSV_E_WRONG_STATE;
  hasher->begun = false;
  return hasher->ops->finishDigest(hasher, out);
}

// Produces H(H(data) || extra) with the same algorithm. Example with algorithm 1: `inner` receives
// the 32-byte digest of the stream, a fresh hasher digests those 32 bytes followed by `extra`, and
// its 32-byte result goes to `out`. `inner` is sized for the 64-byte case.
int32_t QSV_Hasher_FinalRehash(QSV_Hasher* hasher, const uint8_t* extra, uint32_t extraLength,
                               uint8_t* out, uint32_t outLength) {
  if (!QSV_IsInitialized()) return QSV_E_NOT_INITIALIZED;
  if (hasher == nullptr || out == nullptr || (extra == nullptr && extraLength != 0) ||
      outLength != hasher->ops->digestSize(hasher))
    return QSV_E_BAD_ARGUMENT;
  if (!hasher->begun) return QSV_E_WRONG_STATE;
  hasher->begun = false;
  uint8_t inner[64];
  int32_t code = hasher->ops->finishDigest(hasher, inner);
  if (code != QSV_OK) return code;
  QSV_Hasher* second = nullptr;
  code = QSV_Internal_NewPlainHasher(hasher->ops->algorithmNumber(hasher), &second);
  if (code != QSV_OK) return code;
  // `outLength` has already been checked against the digest size, so exactly the inner digest is
  // fed in.
  code = second->ops->updateDigest(second, inner, outLength);
  if (code == QSV_OK) code = second->ops->updateDigest(second, extra, extraLength);
  if (code == QSV_OK) code = second->ops->finishDigest(second, out);
  QSV_Hasher_Free(second);
  return code;
}

uint32_t QSV_Hasher_GetDigestSize(const QSV_Hasher* hasher) {
  return hasher == nullptr ? 0 : hasher->ops->digestSize(hasher);
}

uint32_t QSV_Hasher_GetAlgorithm(const QSV_Hasher* hasher) {
  return hasher == nullptr ? 0 : hasher->ops->algorithmNumber(hasher);
}

// Finishes a clone, so the original hasher keeps running and can take more bytes. The digest
// buffer comes from the platform allocator and belongs to the caller once this succeeds; on
// failure nothing is written to `out`. No initialisation check is made.
int32_t QSV_DigestSnapshot(const QSV_Hasher* hasher, QSV_Buffer* out) {
  if (hasher == nullptr || out == nullptr) return QSV_E_BAD_ARGUMENT;
  QSV_Hasher* copy = nullptr;
  int32_t code = hasher->ops->cloneHasher(hasher, &copy);
  if (code != QSV_OK) return code;
  uint32_t size = copy->ops->digestSize(copy);
  auto* digest = static_cast<uint8_t*>(QSV_Platform_Alloc(size));
  if (digest == nullptr) code = QSV_E_NO_MEMORY;
  if (code == QSV_OK) code = copy->ops->finishDigest(copy, digest);
  QSV_Hasher_Free(copy);
  if (code != QSV_OK) {
    QSV_Platform_Free(digest);
    return code;
  }
  out->data = digest;
  out->length = size;
  return QSV_OK;
}

// One-shot digest without the initialisation check. It goes through the snapshot so the result
// ends up in an allocated buffer owned by the caller, and the temporary hasher is freed either
// way.
int32_t QSV_Digest(uint32_t algorithm, const uint8_t* bytes, uint32_t length, QSV_Buffer* out) {
  if (out == nullptr || (bytes == nullptr && length != 0)) return QSV_E_BAD_ARGUMENT;
  QSV_Hasher* hasher = nullptr;
  int32_t code = QSV_Internal_NewPlainHasher(algorithm, &hasher);
  if (code != QSV_OK) return code;
  code = hasher->ops->updateDigest(hasher, bytes, length);
  if (code == QSV_OK) code = QSV_DigestSnapshot(hasher, out);
  QSV_Hasher_Free(hasher);
  return code;
}
