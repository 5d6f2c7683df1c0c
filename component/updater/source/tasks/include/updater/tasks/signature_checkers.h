// The signature checker factories the update task hands to the core: the
// key-management (GOST registry) factory over the core's own checker, and
// the signature-service factory whose checkers verify detached CMS
// signatures against the service's trusted roots, with revocation lists.
//
// A factory is used on the core's threads; each checker (and each clone)
// holds its own verifier and hasher and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "oxa/object.h"
#include "varno/base/log.h"
#include "varno/base/nocase_string.h"
#include "varno/formats/yield.h"
#include "varno/run/signature_checker.h"

namespace crypto {
namespace qsv {
namespace service {
class IQsvSignatureVerificationResult;
}  // namespace service
}  // namespace qsv
}  // namespace crypto

namespace updater {
namespace signature_check {

namespace nolt {

using SignatureType = VARNO::SignatureType;

// Named "GOST 2001 (NOLT)" for type 0, "GOST 2012 (NOLT)" otherwise.
// REQUIRES: `yield` and `log` (may be null) outlive the factory and its checkers.
std::unique_ptr<VARNO::ISignatureCheckerFactory> CreateFactory(SignatureType type,
                                                               VARNO::IYieldCpuContext& yield,
                                                               VARNO::Log* log);

}  // namespace nolt

namespace qsv {

enum CrlMandatority : int32_t { kCrlOptional = 0, kCrlMandatory = 1 };

// Takes the signature service and its hasher factory from `locator`.
// Throws oxa::SystemException with the locator's code when either is missing.
std::unique_ptr<VARNO::ISignatureCheckerFactory> CreateFactory(oxa::IServiceLocator* locator,
                                                               CrlMandatority crlMandatority);

// Where the signature appended to a file starts: the last "\r\n=!" marker;
// 0 when there is none.
size_t SignedContentSize(const uint8_t* data, size_t size) noexcept;

// The file name of `path` lower-cased, each byte one 16-bit unit, with a
// terminating zero unit, as bytes.
std::vector<uint8_t> FileNameBytes(const VARNO::NoCaseString& path);

// "QSV error: 0x........ (message), QSV extended info: ..." for a failed
// verification; `info` may be null.
std::string VerificationErrorText(oxa::result_t code,
                                  crypto::qsv::service::IQsvSignatureVerificationResult* info);

}  // namespace qsv
}  // namespace signature_check
}  // namespace updater
