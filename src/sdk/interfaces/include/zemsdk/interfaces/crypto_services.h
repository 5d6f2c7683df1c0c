// The small crypto service the SDK offers the updater: key and cipher
// objects built without knowing the crypto library. The SDK's updater
// locator holds the provider; the client identity encoder uses it to
// encrypt with RSA public keys that arrive as PUBLICKEYBLOBs.
//
// Codes: algorithm 1 RSA; key format 1 PEM text, 3 PUBLICKEYBLOB; padding 0
// none, 3 PKCS #1 v1.5; operation 1 encrypt with the public key, 2 decrypt
// with the private key. Objects are not shared between threads by their
// users. Key creation and Process may throw the implementation's exception
// (its text names the failing step); callers catch and convert it.
#pragma once

#include <cstdint>

#include "oxa/object.h"
#include "oxa/types/vector.h"

namespace crypto_services {

constexpr int32_t kAlgorithmRsa = 1;
constexpr int32_t kKeyFormatPem = 1;
constexpr int32_t kKeyFormatPublicKeyBlob = 3;
constexpr int32_t kPaddingNone = 0;
constexpr int32_t kPaddingPkcs1 = 3;
constexpr int32_t kOperationEncrypt = 1;
constexpr int32_t kOperationDecrypt = 2;

namespace encryption {

class IKey : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x6C95F514u;
  [[nodiscard]] virtual oxa::result_t GetAlgorithm(int32_t* out) = 0;
  [[nodiscard]] virtual oxa::result_t GetUsage(int32_t* out) = 0;
  // 8 x the stored key bytes (the PEM text's length in bits).
  [[nodiscard]] virtual oxa::result_t GetKeyLength(int32_t* out) = 0;

 protected:
  ~IKey() = default;
};

class IKeyFactory : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x8A53F7C9u;
  // kErrNotSupported for an unknown format (no key made).
  [[nodiscard]] virtual oxa::result_t CreateKey(const uint8_t* data, uint32_t size, int32_t format,
                                                int32_t usage, IKey** out) = 0;

 protected:
  ~IKeyFactory() = default;
};

class ICipher : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xB92E956Du;
  // Not supported: always kErrNotSupported.
  [[nodiscard]] virtual oxa::result_t SetInitVector(const uint8_t* data, uint32_t size) = 0;
  // Encrypts or decrypts `data` into `out`, after its bytes when `append`.
  // kErrNotImplemented for an unknown algorithm or padding, kErrNotSupported
  // for an unknown operation or an empty result.
  [[nodiscard]] virtual oxa::result_t Process(const uint8_t* data, uint32_t size, bool append,
                                              oxa::types::byte_vector_t* out) = 0;
  // Nothing is buffered: always 0.
  [[nodiscard]] virtual oxa::result_t GetPendingSize(uint32_t* out) = 0;

 protected:
  ~ICipher() = default;
};

class ICipherFactory : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x8DCA1DC5u;
  [[nodiscard]] virtual oxa::result_t CreateCipher(int32_t operation, IKey* key, ICipher** out) = 0;

 protected:
  ~ICipherFactory() = default;
};

}  // namespace encryption

class ICryptoProvider : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xC44E6673u;
  [[nodiscard]] virtual oxa::result_t CreateCipherFactory(int32_t algorithm, int32_t mode,
                                                          int32_t padding,
                                                          encryption::ICipherFactory** out) = 0;
  [[nodiscard]] virtual oxa::result_t CreateKeyFactory(int32_t algorithm,
                                                       encryption::IKeyFactory** out) = 0;

 protected:
  ~ICryptoProvider() = default;
};

}  // namespace crypto_services
