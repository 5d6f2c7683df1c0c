// The crypto provider over OpenSSL libcrypto. One instance serves the whole
// process (GetCryptoOpenSSLInstance); it has no mutable state of its own and
// is safe to use from any thread. Encryption keeps one cipher context per
// key and direction with the key (CryptoKey256::DerivedState), used by one
// call at a time; a call that finds it busy builds its own.
#pragma once

#include <memory>

#include "hux/crypto/crypto.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace hux {
namespace crypto {

class CryptoOpenSSL : public ICrypto,
                      public IPasswordBasedCrypto,
                      public IHashedMessageAuthenticationCode,
                      public std::enable_shared_from_this<CryptoOpenSSL> {
 public:
  CryptoOpenSSL();
  ~CryptoOpenSSL() override = default;

  void Encrypt(const std::shared_ptr<IKey>& key, const Buffer& iv, Buffer& data) const override;
  [[nodiscard]] bool TryDecrypt(const std::shared_ptr<IKey>& key, const Buffer& iv,
                                Buffer& data) const override;
  Buffer Random(std::size_t n) const override;
  Buffer Hash(const Buffer& data) const override;

  Buffer CalculateHmac(const std::shared_ptr<IKey>& key, const Buffer& data) const override;
  Buffer CalculateHmacByPlainTextKey(const Buffer& key, const Buffer& data) const override;

  // REQUIRES: the object is owned by a shared pointer (the PBKDF2 routine
  // gets the object itself as its pseudo-random function); otherwise throws
  // std::bad_weak_ptr.
  std::shared_ptr<IKey> DeriveKey(const std::string& password, const Buffer& salt,
                                  uint32_t rounds) const override;

  // Sets ctx up for AES-256-CBC with padding; direction 1 encrypts, 0
  // decrypts. Throws HuxCryptoException "CryptoOpenSSL::CreateEvpCipherCtx()
  // failed". REQUIRES: key has 32 bytes, iv at least 16.
  static void CreateEvpCipherCtx(int direction, const uint8_t* key, const uint8_t* iv,
                                 EVP_CIPHER_CTX* ctx);
};

// The process's instance, created on first use (thread-safe).
std::shared_ptr<CryptoOpenSSL> GetCryptoOpenSSLInstance();
std::shared_ptr<ICrypto> GetCrypto();
std::shared_ptr<IPasswordBasedCrypto> GetPasswordBasedCrypto();
std::shared_ptr<IHashedMessageAuthenticationCode> GetHashedMessageAuthenticationCode();

}  // namespace crypto
}  // namespace hux
