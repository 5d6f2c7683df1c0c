// The trusted roots: the one built-in root and a replaceable list of
// additional roots loaded from the signed trusted-roots file.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "crypto/qsv/common_objects/interfaces.h"
#include "oxa/object.h"

namespace zemsdk {

// Registered in the SDK locator under this id with its three interfaces.
constexpr uint32_t kQsvTrustedRootProviderId = 0x4D903F16u;

// Root sets: every root, or the built-in root alone (no test roots), which is
// what a trusted-roots file must verify against.
constexpr uint32_t kQsvAllRoots = 1;
constexpr uint32_t kQsvBuiltInRootOnly = 2;

class QsvTrustedRootProvider
    : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
      public oxa::object::Ifaces<crypto::qsv::trusted_root_provider::IQsvTrustedRootProvider,
                                 crypto::qsv::trusted_root_provider::IQsvTestRootProvider,
                                 product_platform::IQsvAdditionalRootsLoader> {
 public:
  // GetTrustedRoots answers `builtInRoot` (the publisher's root by default).
  QsvTrustedRootProvider();
  explicit QsvTrustedRootProvider(std::vector<uint8_t> builtInRoot);

  [[nodiscard]] oxa::result_t GetTrustedRoots(uint32_t rootSet,
                                              crypto::qsv::CertificateList* out) noexcept override;
  [[nodiscard]] oxa::result_t GetTestRoots(uint32_t rootSet, crypto::qsv::CertificateList* out,
                                           uint32_t* flags) noexcept override;
  [[nodiscard]] oxa::result_t LoadAdditionalRoots(
      const crypto::qsv::CertificateList& roots) noexcept override;
  [[nodiscard]] oxa::result_t AddRoots(uint32_t setId,
                                       const crypto::qsv::CertificateList& roots) noexcept override;

 protected:
  ~QsvTrustedRootProvider() = default;

 private:
  const std::vector<uint8_t> builtInRoot_;
  std::mutex setsMutex_;
  std::unordered_map<uint32_t, crypto::qsv::CertificateList> sets_;
  std::mutex rootsMutex_;
  crypto::qsv::CertificateList additional_;
};

namespace qsv {

// The largest accepted age of a trusted-roots file, in days.
constexpr int64_t kRootsFileMaxAgeDays = 14;

// Verifies the signed trusted-roots file at `path` with `verifier` (roots-file
// purpose), reads its JSON text and checks its build date against
// `checkTime` (100-ns ticks since 1601-01-01 UTC). On success `*out` holds
// the file's test root certificates. A check time before 1601 throws the
// framework's time error.
[[nodiscard]] oxa::result_t LoadTrustedRootsFile(
    crypto::qsv::service::IQsvSignatureVerifier* verifier, const std::string& path,
    int64_t checkTime, crypto::qsv::CertificateList* out);

}  // namespace qsv
}  // namespace zemsdk
