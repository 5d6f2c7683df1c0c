/*
 * Builds 256-bit keys, refusing any buffer that is not exactly 32 bytes. It returns a key's bytes
 * through a checked downcast, throwing for a null key or one of another class.
 */
#include "hux/crypto/crypto_key.h"

namespace hux {
namespace crypto {

CryptoKey256::CryptoKey256(const Buffer& key) {
  if (key.size() != 32) throw HuxCryptoException("CryptoKey256::CryptoKey256() invalid argument");
  m_key = key;
}

const Buffer& GetCryptoKeyBuffer(const std::shared_ptr<IKey>& key) {
  const auto* k = dynamic_cast<const CryptoKey256*>(key.get());
  if (k == nullptr) throw HuxCryptoException("GetCryptoKeyBuffer() bad cast");
  return k->Bytes();
}

}  // namespace crypto
}  // namespace hux
