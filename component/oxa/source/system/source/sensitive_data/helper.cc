/*
 * Decrypts a ciphertext with the given crypto object and reads the plaintext bytes as host-order
 * UTF-16 units into a secure string, throwing when decryption fails or the unit count exceeds the
 * string's limit.
 */
#include "oxa/sensitive_data/helper.h"

#include <cstring>

#include "oxa/exceptions.h"

namespace oxa {
namespace sensitive_data {

SecureU16String DecryptAsString(ICryptoObject* crypto, const Ciphertext& ciphertext) {
  SecureBytes plain;
  const result_t r = crypto->Decrypt(ciphertext.data(), ciphertext.data() + ciphertext.size(), &plain);
  if (Failed(r)) throw CheckResultFailedException("sensitive_data/helper", __LINE__, r);
  // Any odd final byte is dropped by this division.
  size_t units = plain.size() / 2;
  auto unit_at = [&plain](size_t i) {
    char16_t u;
    std::memcpy(&u, plain.data() + i * 2, 2);
    return u;
  };
  if (units > 0 && unit_at(units - 1) == 0) --units;
  if (units > SecureU16String::kMaxLength) throw std::bad_alloc();
  SecureU16String out;
  for (size_t i = 0; i < units; ++i) out.push_back(unit_at(i));
  return out;
}

}  // namespace sensitive_data
}  // namespace oxa
