/*
 * Derives PBKDF2 keys by repeated HMAC calls. GetPbkdf2Key computes T_1 first to learn the HMAC
 * output size h, then each further T_i, copying whole blocks and cutting the last one to fit.
 * CalculateTi chains U values from CalculateU1 and CalculateUi, XORing each into its result. Every
 * public function checks its arguments with code contracts, passing a fixed signature string as
 * the function text.
 */
#include "hux/crypto/pbkdf2.h"

#include <algorithm>

#include "hux/crypto/code_contracts.h"

namespace hux {
namespace crypto {
namespace {

// These strings are passed as the function text of contract violations. Their static storage keeps
// the stored pointers valid for the exception's whole life.
constexpr const char kGetPbkdf2KeySignature[] =
    "hux::crypto::Buffer hux::crypto::GetPbkdf2Key(std::shared_ptr<const "
    "hux::crypto::IHashedMessageAuthenticationCode>, const Buffer&, const Buffer&, uint32_t, "
    "uint32_t)";
constexpr const char kCalculateTiSignature[] =
    "hux::crypto::Buffer hux::crypto::CalculateTi(std::shared_ptr<const "
    "hux::crypto::IHashedMessageAuthenticationCode>, const Buffer&, const Buffer&, uint32_t, "
    "uint32_t)";
constexpr const char kCalculateU1Signature[] =
    "hux::crypto::Buffer hux::crypto::CalculateU1(std::shared_ptr<const "
    "hux::crypto::IHashedMessageAuthenticationCode>, const Buffer&, const Buffer&, uint32_t)";
constexpr const char kCalculateUiSignature[] =
    "hux::crypto::Buffer hux::crypto::CalculateUi(std::shared_ptr<const "
    "hux::crypto::IHashedMessageAuthenticationCode>, const Buffer&, const Buffer&)";
constexpr const char kCalculateLSignature[] = "uint32_t hux::crypto::CalculateL(uint32_t, uint32_t)";

}  // namespace

Buffer GetPbkdf2Key(PseudoRandomFunction pseudoRandomFunction, const Buffer& password,
                    const Buffer& salt, uint32_t rounds, uint32_t requiredKeyLength) {
  HUX_REQUIRE_NOT_NULL(pseudoRandomFunction, kGetPbkdf2KeySignature);
  HUX_REQUIRE_TRUE(!salt.empty(), kGetPbkdf2KeySignature);
  HUX_REQUIRE_GREATER(rounds, 0u, kGetPbkdf2KeySignature);
  HUX_REQUIRE_GREATER(requiredKeyLength, 0u, kGetPbkdf2KeySignature);

  // T_1 comes before L because L depends on the PRF's output size, which is known only from a real
  // call.
  Buffer Ti = CalculateTi(pseudoRandomFunction, password, salt, rounds, 1);
  HUX_INVARIANT_TRUE(!Ti.empty(), kGetPbkdf2KeySignature);
  const uint32_t h = static_cast<uint32_t>(Ti.size());
  // For example, a required length of 40 with h = 32 gives l = 2 and r = 40 - 32 = 8 bytes taken
  // from T_2.
  const uint32_t l = CalculateL(requiredKeyLength, h);
  const uint32_t r = requiredKeyLength - (l - 1) * h;

  // Zero-filled to full length, so the copies below write into elements that already exist.
  Buffer result(requiredKeyLength, 0);
  // Each pass stores the previous block and then computes the next, so T_l is left in Ti for the
  // partial copy. For l = 1 the loop is skipped.
  for (uint32_t i = 2; i <= l; ++i) {
    std::copy(Ti.begin(), Ti.end(), result.begin() + static_cast<std::size_t>(i - 2) * h);
    Ti = CalculateTi(pseudoRandomFunction, password, salt, rounds, i);
    // A shorter block than the first would leave the tail unfilled.
    if (Ti.size() != h)
      throw ::code_contracts::InvariantViolationException(
          "Ti.size() == h", kGetPbkdf2KeySignature, __FILE__, __LINE__,
          "boolean value or expression result is false");
  }
  // For example, a required length of 32 with h = 32 gives l = 1 and r = 32, so T_1 is copied
  // whole at offset 0.
  std::copy(Ti.begin(), Ti.begin() + r, result.begin() + static_cast<std::size_t>(l - 1) * h);
  return result;
}

Buffer CalculateTi(PseudoRandomFunction pseudoRandomFunction, const Buffer& password,
                   const Buffer& salt, uint32_t rounds, uint32_t i) {
  HUX_REQUIRE_NOT_NULL(pseudoRandomFunction, kCalculateTiSignature);
  HUX_REQUIRE_TRUE(!salt.empty(), kCalculateTiSignature);
  HUX_REQUIRE_GREATER(rounds, 0u, kCalculateTiSignature);
  HUX_REQUIRE_GREATER(i, 0u, kCalculateTiSignature);

  Buffer u = CalculateU1(pseudoRandomFunction, password, salt, i);
  // result starts as U_1. With rounds = 1 the loop is skipped and T_i equals U_1.
  Buffer result = u;
  for (uint32_t j = 1; j < rounds; ++j) {
    u = CalculateUi(pseudoRandomFunction, password, u);
    // min keeps the XOR in bounds if the PRF returns a block of another length.
    const std::size_t n = std::min(result.size(), u.size());
    for (std::size_t k = 0; k < n; ++k) result[k] ^= u[k];
  }
  return result;
}

Buffer CalculateU1(PseudoRandomFunction pseudoRandomFunction, const Buffer& password,
                   const Buffer& salt, uint32_t i) {
  HUX_REQUIRE_NOT_NULL(pseudoRandomFunction, kCalculateU1Signature);
  Buffer data;
  // Salt plus 4 counter bytes, reserved so the appends below do not reallocate.
  data.reserve(salt.size() + 4);
  data.insert(data.end(), salt.begin(), salt.end());
  // i is appended big-endian: for example, i = 2 appends 00 00 00 02.
  data.push_back(static_cast<uint8_t>(i >> 24));
  data.push_back(static_cast<uint8_t>(i >> 16));
  data.push_back(static_cast<uint8_t>(i >> 8));
  data.push_back(static_cast<uint8_t>(i));
  // The password is the HMAC key, so an empty password makes CryptoOpenSSL throw.
  return pseudoRandomFunction->CalculateHmacByPlainTextKey(password, data);
}

Buffer CalculateUi(PseudoRandomFunction pseudoRandomFunction, const Buffer& password,
                   const Buffer& previous) {
  HUX_REQUIRE_NOT_NULL(pseudoRandomFunction, kCalculateUiSignature);
  return pseudoRandomFunction->CalculateHmacByPlainTextKey(password, previous);
}

uint32_t CalculateL(uint32_t requiredKeyLength, uint32_t pseudoRandomFunctionReturnedDataSize) {
  HUX_REQUIRE_NOT_EQUAL(pseudoRandomFunctionReturnedDataSize, 0u, kCalculateLSignature);
  // Ceiling division without adding divisor-1, which could overflow. For example, 40 / 32 gives 1
  // with remainder 8, so l becomes 2.
  uint32_t l = requiredKeyLength / pseudoRandomFunctionReturnedDataSize;
  if (requiredKeyLength % pseudoRandomFunctionReturnedDataSize != 0) ++l;
  return l;
}

}  // namespace crypto
}  // namespace hux
