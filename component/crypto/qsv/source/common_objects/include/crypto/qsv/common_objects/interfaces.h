// Interfaces of the signature service layer: the service and the verifiers
// it makes, their results, the revocation checker factory, the hashers, and
// the root providers the service takes its roots from.
#pragma once

#include <cstdint>
#include <vector>

#include "crypto/qsv_core/revocation.h"
#include "oxa/io.h"
#include "oxa/object.h"

namespace crypto {
namespace qsv {

// A (begin, end) byte range owned elsewhere.
struct ByteSpan {
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
  uint32_t size() const noexcept { return static_cast<uint32_t>(end - begin); }
};

// DER-encoded certificates.
using CertificateList = std::vector<std::vector<uint8_t>>;

namespace trusted_root_provider {

class IQsvTrustedRootProvider : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x915313E9u;
  [[nodiscard]] virtual oxa::result_t GetTrustedRoots(uint32_t rootSet, CertificateList* out) = 0;

 protected:
  ~IQsvTrustedRootProvider() = default;
};

class IQsvTestRootProvider : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x25F2EE25u;
  // Bit 0 of *flags: treat the test roots as trusted ones.
  [[nodiscard]] virtual oxa::result_t GetTestRoots(uint32_t rootSet, CertificateList* out,
                                                   uint32_t* flags) = 0;

 protected:
  ~IQsvTestRootProvider() = default;
};

}  // namespace trusted_root_provider

namespace service {

class IQsvSignatureVerificationResult : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x603D4D76u;
  [[nodiscard]] virtual oxa::result_t GetStatus(uint32_t* flags) = 0;
  [[nodiscard]] virtual oxa::result_t GetSignedPartLength(uint64_t* length) = 0;
  [[nodiscard]] virtual oxa::result_t GetTrailerLength(uint64_t* length) = 0;
  [[nodiscard]] virtual oxa::result_t GetContentKind(uint32_t* kind) = 0;

 protected:
  ~IQsvSignatureVerificationResult() = default;
};

// One thread at a time; Clone for others.
class IQsvSignatureVerifier : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xEBE47402u;
  // 0 trusted, kErrObjectIsUntrusted (with a result) signed but not trusted,
  // other failures without a result. `result` may be null.
  [[nodiscard]] virtual oxa::result_t Verify(oxa::IIO* stream, ByteSpan purpose,
                                             IQsvSignatureVerificationResult** result) = 0;
  [[nodiscard]] virtual oxa::result_t VerifyWithExtraData(
      oxa::IIO* stream, ByteSpan purpose, ByteSpan extra,
      IQsvSignatureVerificationResult** result) = 0;
  [[nodiscard]] virtual oxa::result_t Clone(IQsvSignatureVerifier** out) = 0;

 protected:
  ~IQsvSignatureVerifier() = default;
};

class IQsvSignatureVerifierConfigurator : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xEEBDD11Bu;
  [[nodiscard]] virtual oxa::result_t LoadCatalog(oxa::IIO* stream) = 0;

 protected:
  ~IQsvSignatureVerifierConfigurator() = default;
};

class IQsvService : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x498B121Bu;
  // revocationMode 1: revocation databases mandatory, 2: optional.
  [[nodiscard]] virtual oxa::result_t CreateVerifier(uint32_t rootSet, uint32_t revocationMode,
                                                     IQsvSignatureVerifier** verifier) = 0;

 protected:
  ~IQsvService() = default;
};

// The core checker with a reference count; released through its own table.
class IQsvRevocationCheckerFactory : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xD90C1A9Cu;
  // *out: a checker reference (the old value released).
  [[nodiscard]] virtual oxa::result_t CreateChecker(const CertificateList& trustedRoots,
                                                    const CertificateList& testRoots,
                                                    QSV_RevocationChecker** out) = 0;

 protected:
  ~IQsvRevocationCheckerFactory() = default;
};

class IQsvHasher : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x19AFF4DCu;
  [[nodiscard]] virtual oxa::result_t Reset(uintptr_t parameter) = 0;
  [[nodiscard]] virtual oxa::result_t Update(ByteSpan data) = 0;
  virtual uint32_t GetDigestSize() = 0;
  virtual uint32_t GetAlgorithm() = 0;
  // `out` must be exactly the digest size.
  [[nodiscard]] virtual oxa::result_t Final(uint8_t* outBegin, uint8_t* outEnd) = 0;
  // out = digest of (digest so far || extra).
  [[nodiscard]] virtual oxa::result_t FinalRehash(ByteSpan extra, uint8_t* outBegin,
                                                  uint8_t* outEnd) = 0;

 protected:
  ~IQsvHasher() = default;
};

class IQsvHasherFactory : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x098D0509u;
  // algorithm 1 (256-bit) or 2 (512-bit); a new hasher comes back begun.
  [[nodiscard]] virtual oxa::result_t CreateHasher(uint32_t algorithm, IQsvHasher** out) = 0;

 protected:
  ~IQsvHasherFactory() = default;
};

}  // namespace service
}  // namespace qsv
}  // namespace crypto

namespace product_platform {

class IQsvAdditionalRootsLoader : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xEF93515Au;
  // Replaces the additional (test) roots.
  [[nodiscard]] virtual oxa::result_t LoadAdditionalRoots(
      const crypto::qsv::CertificateList& roots) = 0;
  // setId 0, 1 or 0xD6E715DE.
  [[nodiscard]] virtual oxa::result_t AddRoots(uint32_t setId,
                                               const crypto::qsv::CertificateList& roots) = 0;

 protected:
  ~IQsvAdditionalRootsLoader() = default;
};

}  // namespace product_platform
