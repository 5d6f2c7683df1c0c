// The GOST R 34.10-2012 signature check over a finished digest, through the
// verification module in a context taken from the library's allocator.
#include <cstring>

#include "crypto/qsv_core/structures.h"
#include "qsv/gost/gost12_ec.h"

namespace {

// Parameter sets are numbered from 1, and 0 is returned for any number outside 1 to 7 so the
// caller can reject it. Example: paramSet 4 gives kCurves[3], the TC26 256-bit A curve.
uint32_t CurveOf(uint32_t paramSet) {
  static const uint32_t kCurves[] = {GOST12_CURVE_CRYPTOPRO_A, GOST12_CURVE_CRYPTOPRO_B,
                                     GOST12_CURVE_CRYPTOPRO_C, GOST12_CURVE_TC26_256_A,
                                     GOST12_CURVE_TC26_512_A,  GOST12_CURVE_TC26_512_B,
                                     GOST12_CURVE_TC26_512_C};
  return (paramSet >= 1 && paramSet <= 7) ? kCurves[paramSet - 1] : 0;
}

}  // namespace

// Answers QSV_OK for a valid signature, QSV_E_SIGNATURE when the check rejects it, and
// QSV_E_CRYPTO when the curve context or the public key cannot be set up.
int32_t QSV_VerifyGostDigestSignature(uint32_t paramSet, const uint8_t* signature,
                                      uint32_t signatureLength, const uint8_t* digest,
                                      uint32_t digestLength, const uint8_t* key,
                                      uint32_t keyLength) {
  uint32_t curve = CurveOf(paramSet);
  if (curve == 0 || signature == nullptr || signatureLength == 0 || digest == nullptr ||
      digestLength == 0 || key == nullptr || keyLength == 0)
    return QSV_E_BAD_ARGUMENT;
  uint32_t size = 0;
  Gost12EcContext* context = nullptr;
  // The first call passes no memory, and so it is a size query that must answer -2 with a nonzero
  // size; any other answer is treated as a module failure.
  if (Gost12_EcInit(nullptr, &size, curve, 0, &context) != -2 || size == 0) return QSV_E_CRYPTO;
  void* memory = QSV_Platform_Alloc(size);
  if (memory == nullptr) return QSV_E_NO_MEMORY;
  int32_t code = QSV_OK;
  // The same `size` goes into the real set-up, so the allocation and the module agree on the
  // buffer length.
  if (Gost12_EcInit(memory, &size, curve, 0, &context) != 0) {
    code = QSV_E_CRYPTO;
  } else {
    if (Gost12_EcSetPublicKey(context, key, keyLength) != 0)
      code = QSV_E_CRYPTO;
    else if (Gost12_EcVerify(context, digest, digestLength, signature, signatureLength) != 0)
      code = QSV_E_SIGNATURE;
    // The clear result is ignored because `code` already holds the outcome of the verification.
    static_cast<void>(Gost12_EcClear(context));
  }
  // The context memory is wiped before it is returned to the allocator, on success and on failure
  // alike.
  std::memset(memory, 0, size);
  QSV_Platform_Free(memory);
  return code;
}
