// A 256-bit symmetric key. The bytes are wiped when the object goes away.
#pragma once

#include "hux/crypto/buffer.h"
#include "hux/crypto/crypto.h"

namespace hux {
namespace crypto {

class CryptoKey256 : public IKey {
 public:
  // Throws HuxCryptoException unless key holds exactly 32 bytes.
  explicit CryptoKey256(const Buffer& key);
  ~CryptoKey256() override = default;

  const Buffer& Bytes() const { return m_key; }

 private:
  Buffer m_key;
};

// The bytes of a CryptoKey256; throws HuxCryptoException "GetCryptoKeyBuffer()
// bad cast" for a null key or a key of any other class.
const Buffer& GetCryptoKeyBuffer(const std::shared_ptr<IKey>& key);

}  // namespace crypto
}  // namespace hux
