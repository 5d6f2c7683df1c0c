// Library initialisation, platform hooks, status ranks and spans.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "crypto/qsv_core/types.h"
#include "qsv/gost/gost12_hash.h"

namespace {

// QSV_Init refuses once the counter exceeds this ceiling, which keeps increments well short of
// int32_t overflow.
constexpr int32_t kInitCeiling = 1000000000;
int32_t g_initCounter = 0;

// The counter is a plain int32_t so the hooks keep their C signature; it is
// only ever touched through these atomic views.
std::atomic<int32_t>& AsAtomic(int32_t* counter) {
  // Only the size is checked here; the assertion message names the property the reinterpret_cast
  // relies on.
  static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t), "lock-free 32-bit atomic");
  return *reinterpret_cast<std::atomic<int32_t>*>(counter);
}

// Form bits: a status ranks 8 unless, among these bits, exactly QSV_Signed is set.
constexpr uint32_t kFormBits =
    QSV_Signed | QSV_SignatureValueNotMatched | QSV_MalformedContent | QSV_InvalidExtension;

}  // namespace

int32_t QSV_Asn1ToResult(int32_t asn1Code) {
  switch (asn1Code) {
    case QSV_ASN1_OK:
      return QSV_OK;
    case QSV_ASN1_BAD_ARGUMENT:
      return QSV_E_BAD_ARGUMENT;
    case QSV_ASN1_NO_MEMORY:
      return QSV_E_NO_MEMORY;
    default:
      return QSV_E_MALFORMED;
  }
}

// Lower is better, from 0 (trusted, revocation checked, no findings) to 9 for no flags at all;
// e.g. Signed|Trusted|Expired passes the form check, has no chain or usage findings, and ranks 5.
uint32_t QSV_StatusRank(uint32_t flags) {
  if (flags == 0) return 9;
  if ((flags & kFormBits) != QSV_Signed) return 8;
  if (flags & QSV_IncompleteChain) return 7;
  if (flags & (QSV_InvalidUsage | QSV_InvalidIssuer | QSV_InvalidBasicContraints)) return 6;
  if (flags & (QSV_Revoked | QSV_Expired)) return 5;
  if (flags & QSV_InvalidPurpose) return 4;
  if (flags & QSV_UnconsumedCriticalExtension) return 3;
  if (!(flags & QSV_Trusted)) return 2;
  return (flags & QSV_RevocationCheckSkipped) ? 1 : 0;
}

bool QSV_StatusBetter(uint32_t a, uint32_t b) { return QSV_StatusRank(a) < QSV_StatusRank(b); }

uint32_t QSV_StatusCombine(uint32_t a, uint32_t b) {
  // Findings are unioned, but Trusted survives only when both inputs have it; e.g. Signed|Trusted
  // with Signed|Revoked gives Signed|Revoked.
  uint32_t trusted = a & b & QSV_Trusted;
  return ((a | b) & ~static_cast<uint32_t>(QSV_Trusted)) | trusted;
}

uint32_t QSV_StatusCombineCounterSignature(uint32_t signature, uint32_t counterSignature) {
  // A zero counter-signature status leaves the signature unchanged; otherwise the combination also
  // gets QSV_CounterSignatureUsed.
  if (counterSignature == 0) return signature;
  return QSV_StatusCombine(signature, counterSignature | QSV_CounterSignatureUsed);
}

// A zero size returns null without calling malloc.
void* QSV_Platform_Alloc(size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void QSV_Platform_Free(void* pointer) { std::free(pointer); }
int32_t QSV_Platform_AtomicLoad(const int32_t* counter) {
  return AsAtomic(const_cast<int32_t*>(counter)).load(std::memory_order_seq_cst);
}
int32_t QSV_Platform_AtomicIncrement(int32_t* counter) {
  return AsAtomic(counter).fetch_add(1, std::memory_order_seq_cst) + 1;
}
int32_t QSV_Platform_AtomicDecrement(int32_t* counter) {
  return AsAtomic(counter).fetch_sub(1, std::memory_order_seq_cst) - 1;
}

// Init calls nest: each successful Init should be matched by one Deinit, and QSV_IsInitialized
// stays true until the counter returns to zero.
int32_t QSV_Init() {
  if (QSV_Platform_AtomicLoad(&g_initCounter) > kInitCeiling) return QSV_E_WRONG_STATE;
  QSV_Platform_AtomicIncrement(&g_initCounter);
  return QSV_OK;
}

int32_t QSV_Deinit() {
  // Deinit on a counter at or below zero fails without changing it.
  if (QSV_Platform_AtomicLoad(&g_initCounter) <= 0) return QSV_E_WRONG_STATE;
  return QSV_Platform_AtomicDecrement(&g_initCounter) < 0 ? QSV_E_WRONG_STATE : QSV_OK;
}

bool QSV_IsInitialized() { return QSV_Platform_AtomicLoad(&g_initCounter) > 0; }

int32_t QSV_GetCryptoModuleVersion(const char** text) {
  if (text == nullptr) return QSV_E_BAD_ARGUMENT;
  return Gost12_GetVersion(text) == GOST12_OK ? QSV_OK : QSV_E_CRYPTO;
}

bool QSV_Span_Equal(QSV_Span a, QSV_Span b) {
  // Empty spans compare equal whatever their data pointers, and memcmp is skipped for them so a
  // null pointer is never passed.
  return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

bool QSV_Span_PrefixMatch(QSV_Span a, QSV_Span b) {
  // True when a is a prefix of b; an empty a matches any b.
  return b.length >= a.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

int32_t QSV_Span_Compare(QSV_Span a, QSV_Span b) {
  return QSV_Span_Equal(a, b) ? QSV_ASN1_OK : QSV_ASN1_MISMATCH;
}

int32_t QSV_Buffer_Copy(const uint8_t* data, uint32_t length, QSV_Buffer* out) {
  // A zero length yields a buffer with null data and zero length, and data may then be null.
  if (out == nullptr || (data == nullptr && length != 0)) return QSV_E_BAD_ARGUMENT;
  uint8_t* copy = nullptr;
  if (length != 0) {
    copy = static_cast<uint8_t*>(QSV_Platform_Alloc(length));
    if (copy == nullptr) return QSV_E_NO_MEMORY;
    std::memcpy(copy, data, length);
  }
  out->data = copy;
  out->length = length;
  return QSV_OK;
}

void QSV_Buffer_Free(QSV_Buffer* buffer) {
  if (buffer == nullptr) return;
  QSV_Platform_Free(buffer->data);
  // Fields are reset so a second free of the same buffer only frees null.
  buffer->data = nullptr;
  buffer->length = 0;
}
