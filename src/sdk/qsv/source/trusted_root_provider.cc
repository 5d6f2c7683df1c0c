/*
 * Supplies root certificates: a built-in root fixed at construction, an additional list replaced
 * as a whole under rootsMutex_, and numbered sets appended to under setsMutex_. GetTrustedRoots
 * returns only the built-in root, and GetTestRoots returns the additional list unless the
 * built-in-only set is asked for. Every method turns exceptions into results.
 */
#include "zemsdk/qsv/trusted_root_provider.h"

#include "crypto/qsv/publisher/publisher_constants.h"
#include "oxa/exceptions.h"

namespace zemsdk {

using crypto::qsv::CertificateList;

QsvTrustedRootProvider::QsvTrustedRootProvider()
    : QsvTrustedRootProvider(std::vector<uint8_t>(std::begin(crypto::qsv::publisher::kBuiltInRoot),
                                                  std::end(crypto::qsv::publisher::kBuiltInRoot))) {
}

QsvTrustedRootProvider::QsvTrustedRootProvider(std::vector<uint8_t> builtInRoot)
    : builtInRoot_(std::move(builtInRoot)) {}

// The set argument is ignored; each call replaces `out` with a one-element list.
oxa::result_t QsvTrustedRootProvider::GetTrustedRoots(uint32_t, CertificateList* out) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  try {
    *out = CertificateList{builtInRoot_};
    return oxa::kOk;
  } catch (...) {
    return oxa::GetCurrentExceptionResult();
  }
}

oxa::result_t QsvTrustedRootProvider::GetTestRoots(uint32_t rootSet, CertificateList* out,
                                                   uint32_t* flags) noexcept {
  if (out == nullptr || flags == nullptr) return oxa::kErrInvalidArgument;
  try {
    std::lock_guard<std::mutex> lock(rootsMutex_);
    // kQsvBuiltInRootOnly yields an empty list, any other value a copy of the additional roots;
    // flags are always 0.
    if (rootSet == kQsvBuiltInRootOnly)
      out->clear();
    else
      *out = additional_;
    *flags = 0;
    return oxa::kOk;
  } catch (...) {
    return oxa::GetCurrentExceptionResult();
  }
}

oxa::result_t QsvTrustedRootProvider::LoadAdditionalRoots(const CertificateList& roots) noexcept {
  try {
    // Copying before taking the lock keeps allocation outside it, and a failed copy leaves
    // additional_ unchanged.
    CertificateList copy(roots);
    std::lock_guard<std::mutex> lock(rootsMutex_);
    additional_.swap(copy);
    return oxa::kOk;
  } catch (...) {
    return oxa::GetCurrentExceptionResult();
  }
}

oxa::result_t QsvTrustedRootProvider::AddRoots(uint32_t setId,
                                               const CertificateList& roots) noexcept {
  // Only these three set ids are accepted; roots are appended, so adding the same root twice keeps
  // both copies.
  if (setId != 0 && setId != 1 && setId != 0xD6E715DEu) return oxa::kErrInvalidArgument;
  try {
    std::lock_guard<std::mutex> lock(setsMutex_);
    CertificateList& set = sets_[setId];
    set.insert(set.end(), roots.begin(), roots.end());
    return oxa::kOk;
  } catch (...) {
    return oxa::GetCurrentExceptionResult();
  }
}

}  // namespace zemsdk
