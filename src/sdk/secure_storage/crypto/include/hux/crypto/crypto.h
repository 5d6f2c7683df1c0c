// Interfaces of the crypto provider: symmetric encryption, digests, random
// bytes, password-based keys and HMAC. Implementations are stateless and may
// be shared by every thread of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "hux/crypto/buffer.h"

namespace hux {
namespace crypto {

// Failure of a crypto operation; carries only its message.
class HuxCryptoException : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Opaque key object; the bytes are reachable only through the provider.
class IKey {
 public:
  virtual ~IKey() = default;
};

class ICrypto {
 public:
  virtual ~ICrypto() = default;

  // AES-256-CBC with PKCS#7 padding, in place: data grows to the next
  // multiple of 16 above its length. Throws HuxCryptoException.
  // REQUIRES: iv.size() >= 16.
  virtual void Encrypt(const std::shared_ptr<IKey>& key, const Buffer& iv, Buffer& data) const = 0;
  // Inverse of Encrypt, in place. Returns false (data then meaningless) when
  // the padding does not check out or the length is not a multiple of 16.
  // REQUIRES: iv.size() >= 16.
  [[nodiscard]] virtual bool TryDecrypt(const std::shared_ptr<IKey>& key, const Buffer& iv,
                                        Buffer& data) const = 0;
  virtual Buffer Random(std::size_t n) const = 0;
  // SHA-256 digest, 32 bytes.
  virtual Buffer Hash(const Buffer& data) const = 0;
};

class IPasswordBasedCrypto {
 public:
  virtual ~IPasswordBasedCrypto() = default;

  // PBKDF2-HMAC-SHA-256 of password with salt and rounds, 32 bytes.
  virtual std::shared_ptr<IKey> DeriveKey(const std::string& password, const Buffer& salt,
                                          uint32_t rounds) const = 0;
};

class IHashedMessageAuthenticationCode {
 public:
  virtual ~IHashedMessageAuthenticationCode() = default;

  // HMAC-SHA-256 keyed with the key's bytes, 32 bytes.
  virtual Buffer CalculateHmac(const std::shared_ptr<IKey>& key, const Buffer& data) const = 0;
  // HMAC-SHA-256 keyed with raw bytes; an empty key is refused (throws).
  virtual Buffer CalculateHmacByPlainTextKey(const Buffer& key, const Buffer& data) const = 0;
};

}  // namespace crypto
}  // namespace hux
