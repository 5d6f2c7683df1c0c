// The SDK's crypto provider (crypto_services::ICryptoProvider) and the thin
// RSA layer under it (OpenSSL 3). Every Process loads the key from its PEM
// text again; nothing is cached. No locks: users do not share the objects
// between threads; OpenSSL is initialised once beforehand
// (zemsdk::utils::InitCryptoLibrary) and the error text of a failure comes
// from the calling thread's OpenSSL error queue.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "oxa/object.h"
#include "oxa/types/vector.h"
#include "zemsdk/interfaces/crypto_services.h"

namespace zemsdk {

// The PEM bytes a key object keeps.
class IKeyData : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x0DB8E238u;
  [[nodiscard]] virtual oxa::result_t GetKeyData(std::vector<uint8_t>* out) = 0;

 protected:
  ~IKeyData() = default;
};

class ICipherFactoryConstruct : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x168CCB32u;
  [[nodiscard]] virtual oxa::result_t Construct(int32_t algorithm, int32_t mode,
                                                int32_t padding) = 0;

 protected:
  ~ICipherFactoryConstruct() = default;
};

class ICipherConstruct : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x1E3CEECFu;
  // Holds `key` (releasing one held before).
  [[nodiscard]] virtual oxa::result_t Construct(crypto_services::encryption::IKey* key,
                                                int32_t algorithm, int32_t mode, int32_t padding,
                                                int32_t operation) = 0;

 protected:
  ~ICipherConstruct() = default;
};

// A new provider whose objects take their allocator and tracer from `locator`.
[[nodiscard]] oxa::result_t CreateCryptoProvider(oxa::IServiceLocator* locator,
                                                 crypto_services::ICryptoProvider** out) noexcept;

// A failed RSA step: its message, a blank, OpenSSL's text of the first error
// in the calling thread's queue, and a line feed.
class RSAWrapperException : public std::runtime_error {
 public:
  explicit RSAWrapperException(const std::string& what) : std::runtime_error(what) {}
};

namespace RSAWrapper {

using Bytes = std::vector<uint8_t>;

// Loads the SubjectPublicKeyInfo PEM key; the output is exactly the modulus
// size. `padding` is OpenSSL's (RSA_NO_PADDING, RSA_PKCS1_PADDING).
void PublicEncrypt(const char* pem, size_t pem_length, const uint8_t* data, size_t length,
                   int padding, Bytes* out);
// Any PEM private-key block holding an RSA key.
void PrivateDecrypt(const char* pem, size_t pem_length, const uint8_t* data, size_t length,
                    int padding, Bytes* out);
// A PUBLICKEYBLOB as a SubjectPublicKeyInfo PEM block.
void ConvertPublicKeyBlobToPem(const uint8_t* blob, size_t length, Bytes* out);
// The modulus size in bytes, or -1 when the key does not load.
int GetPublicKeySize(const char* pem, size_t pem_length);

}  // namespace RSAWrapper

}  // namespace zemsdk
