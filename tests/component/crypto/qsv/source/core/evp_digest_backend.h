// A digest module for tests: OpenSSL's SHA-256 (algorithm 1) and SHA-512
// (algorithm 2) in the GOST module's call shape, so the digest-independent
// logic (trailer scan, PE ranges, hasher states) is checked against
// sha256sum/sha512sum while the GOST digests are built elsewhere.
#pragma once

#include <openssl/evp.h>

#include <cstring>

#include "crypto/qsv_core/digest_backend.h"
#include "crypto/qsv_core/types.h"

namespace qsvtest {

inline EVP_MD_CTX*& Ctx(void* buffer) { return *static_cast<EVP_MD_CTX**>(buffer); }

inline const QSV_DigestBackend* EvpBackend() {
  static const QSV_DigestBackend backend = {
      [](uint32_t, void* buffer, uint32_t* size) -> int32_t {
        *size = sizeof(EVP_MD_CTX*);
        return buffer == nullptr ? -2 : 0;
      },
      [](uint32_t bits, void* buffer, uint32_t) -> int32_t {
        Ctx(buffer) = EVP_MD_CTX_new();
        return EVP_DigestInit_ex(Ctx(buffer), bits == 512 ? EVP_sha512() : EVP_sha256(), nullptr) ==
                       1
                   ? 0
                   : -1;
      },
      [](void* context, const uint8_t* bytes, size_t length) -> int32_t {
        return EVP_DigestUpdate(Ctx(context), bytes, length) == 1 ? 0 : -1;
      },
      [](void* context, uint8_t* out, uint32_t) -> int32_t {
        return EVP_DigestFinal_ex(Ctx(context), out, nullptr) == 1 ? 0 : -1;
      },
      [](const void* context, void* buffer, uint32_t) -> int32_t {
        Ctx(buffer) = EVP_MD_CTX_new();
        return EVP_MD_CTX_copy_ex(Ctx(buffer), Ctx(const_cast<void*>(context))) == 1 ? 0 : -1;
      },
      [](void* context) { EVP_MD_CTX_free(Ctx(context)); },
  };
  return &backend;
}

// The process-wide digest backend, given back when the scope ends so that a
// test never leaves another one (run in the same process) without digests.
class DigestBackendScope {
 public:
  explicit DigestBackendScope(const QSV_DigestBackend* backend) : saved_(QSV_GetDigestBackend()) {
    QSV_SetDigestBackend(backend);
  }
  ~DigestBackendScope() { QSV_SetDigestBackend(saved_); }
  DigestBackendScope(const DigestBackendScope&) = delete;
  DigestBackendScope& operator=(const DigestBackendScope&) = delete;

 private:
  const QSV_DigestBackend* const saved_;
};

// Initialises the library with the test digests for one test.
class DigestTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(QSV_Init(), QSV_OK); }
  void TearDown() override { EXPECT_EQ(QSV_Deinit(), QSV_OK); }

 private:
  DigestBackendScope backend_{EvpBackend()};
};

}  // namespace qsvtest
