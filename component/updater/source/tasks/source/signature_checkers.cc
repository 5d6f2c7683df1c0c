/*
 * Builds signature-checker factories for the core updater under two schemes. The NOLT factory
 * delegates checker creation to VARNO::CreateSignature6Checker for a chosen GOST variant. The QSV
 * factory fetches a QSV service and a hasher factory from the service locator once. Each checker
 * it creates then owns its own verifier and hasher built from those, and verifies streams against
 * a fixed purpose, with the lower-cased UTF-16 file name as extra data. Helpers find the trailing
 * signature block, encode file names, and format verification errors for the core's log.
 */
#include "updater/tasks/signature_checkers.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "crypto/qsv/common_objects/interfaces.h"
#include "oxa/exceptions.h"
#include "oxa/intrusive_ptr.h"
#include "oxa/memory_io/memory_io.h"
#include "varno/base/paths.h"
#include "zemsdk/qsv/qsv_purposes.h"

namespace updater {
namespace signature_check {

namespace nolt {
namespace {

class Factory final : public VARNO::ISignatureCheckerFactory {
 public:
  Factory(SignatureType type, VARNO::IYieldCpuContext& yield, VARNO::Log* log)
      : type_(type), yield_(yield), log_(log) {}

  std::unique_ptr<VARNO::ISignatureChecker> create(uint32_t mode) override {
    // The mode passes straight through. When no log was given, the silent_ member is passed
    // instead, so the checker always receives a log reference.
    return VARNO::CreateSignature6Checker(mode, type_, yield_, log_ != nullptr ? *log_ : silent_);
  }
  VARNO::NoCaseString description() const override {
    return VARNO::NoCaseString(type_ == SignatureType::gost2001 ? "GOST 2001 (NOLT)"
                                                                : "GOST 2012 (NOLT)");
  }

 private:
  SignatureType type_;
  VARNO::IYieldCpuContext& yield_;
  VARNO::Log* log_;
  VARNO::Log silent_;  // stands in for a missing log
};

}  // namespace

std::unique_ptr<VARNO::ISignatureCheckerFactory> CreateFactory(SignatureType type,
                                                               VARNO::IYieldCpuContext& yield,
                                                               VARNO::Log* log) {
  return std::make_unique<Factory>(type, yield, log);
}

}  // namespace nolt

namespace qsv {
namespace {

using crypto::qsv::ByteSpan;
using crypto::qsv::service::IQsvHasher;
using crypto::qsv::service::IQsvHasherFactory;
using crypto::qsv::service::IQsvService;
using crypto::qsv::service::IQsvSignatureVerificationResult;
using crypto::qsv::service::IQsvSignatureVerifier;

// Fixed selectors passed to the QSV service when creating the verifier and the hasher.
constexpr uint32_t kRootSet = 1;
constexpr uint32_t kHasherKind = 1;
// The service's revocation modes.
constexpr uint32_t kRevocationMandatory = 1;
constexpr uint32_t kRevocationOptional = 2;
// Byte sequence that SignedContentSize treats as the start of the signature block.
constexpr uint8_t kSignatureMarker[] = {0x0D, 0x0A, 0x3D, 0x21};

// Unlike detail::Check, this throws without any file or line.
void Check(oxa::result_t r) {
  if (oxa::Failed(r)) throw oxa::SystemException(nullptr, 0, r);
}

ByteSpan Span(const std::vector<uint8_t>& bytes) {
  return ByteSpan{bytes.data(), bytes.data() + bytes.size()};
}

class Checker final : public VARNO::ISignatureChecker {
 public:
  Checker(IQsvService* service, IQsvHasherFactory* hashers, CrlMandatority crl)
      : service_(service), hashers_(hashers), crl_(crl) {
    // The constructor throws on any failure, including a call that succeeds but leaves a pointer
    // empty. A constructed Checker therefore always holds both a verifier and a hasher.
    Check(service_->CreateVerifier(
        kRootSet, crl_ == kCrlMandatory ? kRevocationMandatory : kRevocationOptional,
        verifier_.Ref()));
    Check(hashers_->CreateHasher(kHasherKind, hasher_.Ref()));
    if (!verifier_ || !hasher_) Check(oxa::kErrUnexpected);
  }
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;
  // Releases the hasher and then the verifier, before the service and factory references held by
  // later-destroyed members drop.
  ~Checker() override {
    hasher_.reset();
    verifier_.reset();
  }

  // A clone builds a fresh verifier and hasher from the shared service and factory, so clones do
  // not share hashing state.
  std::unique_ptr<VARNO::ISignatureChecker> clone() const override {
    return std::make_unique<Checker>(service_.get(), hashers_.get(), crl_);
  }
  // Only the service's roots are trusted: registries are not kept.
  uint32_t addRegistryImage(const uint8_t*, size_t, uint32_t) override { return 0; }

  bool checkStream(oxa::IIO* stream, const VARNO::NoCaseString& name, uint32_t, int32_t,
                   bool& inside, VARNO::NoCaseString& log) override {
    // A failed check never leaves an earlier answer standing.
    inside = false;
    const std::vector<uint8_t> fileName = FileNameBytes(name);
    static constexpr ByteSpan kPurpose{
        zemsdk::qsv::kBasesPurpose,
        zemsdk::qsv::kBasesPurpose + sizeof(zemsdk::qsv::kBasesPurpose)};
    oxa::intrusive_ptr<IQsvSignatureVerificationResult> info;
    const oxa::result_t r =
        verifier_->VerifyWithExtraData(stream, kPurpose, Span(fileName), info.Ref());
    // Only exactly kOk counts as valid. Any other result, including a non-failure code, appends
    // the formatted error text to log and returns false.
    if (r == oxa::kOk) {
      inside = true;
      return true;
    }
    log.append(VerificationErrorText(r, info.get()));
    return false;
  }

  // Wraps the buffer in a read-only memory stream, so buffers and streams go through the same
  // verification path.
  bool checkData(const uint8_t* data, size_t size, const VARNO::NoCaseString& name, uint32_t tag,
                 int32_t position, bool& inside, VARNO::NoCaseString& log) override {
    oxa::intrusive_ptr<oxa::IIO> reader = oxa::memory_io::CreateReadOnlyMemoryIO(data, size);
    return checkStream(reader.get(), name, tag, position, inside, log);
  }

  // Hash-only checks are not offered by this scheme and always fail.
  bool checkHash(const uint8_t*, size_t, uint32_t, int32_t, VARNO::NoCaseString&) override {
    return false;
  }

  // Resets the hasher and feeds it the data. It then sizes hash to the digest size and finishes
  // with FinalRehash, given the encoded file name. Any step that fails returns false.
  bool calculateHash(const uint8_t* data, size_t size, const VARNO::NoCaseString& name,
                     std::vector<uint8_t>& hash) override {
    if (oxa::Failed(hasher_->Reset(0))) return false;
    if (oxa::Failed(hasher_->Update(ByteSpan{data, data + size}))) return false;
    hash.resize(hasher_->GetDigestSize());
    const std::vector<uint8_t> fileName = FileNameBytes(name);
    return hasher_->FinalRehash(Span(fileName), hash.data(), hash.data() + hash.size()) == oxa::kOk;
  }

  size_t findSignatureBlock(const uint8_t* data, size_t size) const override {
    return SignedContentSize(data, size);
  }

 private:
  oxa::intrusive_ptr<IQsvService> service_;
  oxa::intrusive_ptr<IQsvHasherFactory> hashers_;
  CrlMandatority crl_;
  oxa::intrusive_ptr<IQsvSignatureVerifier> verifier_;
  oxa::intrusive_ptr<IQsvHasher> hasher_;
};

class Factory final : public VARNO::ISignatureCheckerFactory {
 public:
  // Throws when the locator is null or either interface is missing, so a constructed factory
  // always holds both.
  Factory(oxa::IServiceLocator* locator, CrlMandatority crl) : crl_(crl) {
    if (locator == nullptr) Check(oxa::kErrInvalidArgument);
    Check(locator->GetInterface(IQsvService::kIid, 0, service_.Ref()));
    Check(locator->GetInterface(IQsvHasherFactory::kIid, 0, hashers_.Ref()));
    if (!service_ || !hashers_) Check(oxa::kErrInterfaceNotSupported);
  }
  // Releases the hasher factory before the service reference drops.
  ~Factory() override { hashers_.reset(); }

  // The mode is ignored; each checker gets its own verifier and hasher.
  std::unique_ptr<VARNO::ISignatureChecker> create(uint32_t) override {
    return std::make_unique<Checker>(service_.get(), hashers_.get(), crl_);
  }
  VARNO::NoCaseString description() const override {
    return VARNO::NoCaseString("GOST 2012 with CRL (QSV)");
  }

 private:
  oxa::intrusive_ptr<IQsvService> service_;
  oxa::intrusive_ptr<IQsvHasherFactory> hashers_;
  CrlMandatority crl_;
};

}  // namespace

// Returns the offset where the last marker occurrence starts, which is the length of the signed
// content before it. Returns 0 when data is null, shorter than the marker, or holds no marker.
// Example: a 100-byte buffer whose last marker starts at offset 90 yields 90.
size_t SignedContentSize(const uint8_t* data, size_t size) noexcept {
  if (data == nullptr || size < sizeof(kSignatureMarker)) return 0;
  // From the end: signed content may itself hold the marker bytes.
  const uint8_t* found =
      std::find_end(data, data + size, std::begin(kSignatureMarker), std::end(kSignatureMarker));
  return found == data + size ? 0 : static_cast<size_t>(found - data);
}

// Takes the file name part given by GetFileNameFromPath, lower-cases each byte, and emits it as a
// little-endian 16-bit unit, then adds a two-byte zero terminator. Example: "A.DAT" becomes
// 'a',0,'.',0,'d',0,'a',0,'t',0,0,0. Bytes are widened one at a time, so multi-byte characters are
// not decoded.
std::vector<uint8_t> FileNameBytes(const VARNO::NoCaseString& path) {
  const VARNO::NoCaseString name = VARNO::GetFileNameFromPath(path);
  std::vector<uint8_t> bytes;
  bytes.reserve(name.size() * 2 + 2);
  for (size_t i = 0; i < name.size(); ++i) {
    const auto lower =
        static_cast<uint16_t>(std::tolower(static_cast<unsigned char>(name.data()[i])));
    bytes.push_back(static_cast<uint8_t>(lower & 0xFF));
    bytes.push_back(static_cast<uint8_t>(lower >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

// Prints the code as eight hex digits, for example 5 as 0x00000005. It adds the framework's
// message when one exists, then the verifier's status flags, signed-part length and trailer
// length. The getters' results are ignored, so a failed getter leaves its field at 0.
std::string VerificationErrorText(oxa::result_t code, IQsvSignatureVerificationResult* info) {
  char number[40];
  std::snprintf(number, sizeof(number), "0x%08" PRIx32, static_cast<uint32_t>(code));
  std::string text = std::string("QSV error: ") + number;
  const oxa::ResultCodeText message = oxa::GetResultCodeMessage(code);
  if (message.text != nullptr && message.length != 0) {
    text.append(" (").append(message.text, message.length).append(")");
  }
  text += ", QSV extended info: ";
  // With no result object, only "null, " is added after the header.
  if (info == nullptr) return text + "null, ";
  uint32_t flags = 0;
  uint64_t content = 0, sign = 0;
  static_cast<void>(info->GetStatus(&flags));
  static_cast<void>(info->GetSignedPartLength(&content));
  static_cast<void>(info->GetTrailerLength(&sign));
  std::snprintf(number, sizeof(number), "0x%" PRIx32, flags);
  text += std::string("flags: ") + number + ", content size: " + std::to_string(content) +
          ", sign size: " + std::to_string(sign) + ", ";
  return text;
}

std::unique_ptr<VARNO::ISignatureCheckerFactory> CreateFactory(oxa::IServiceLocator* locator,
                                                               CrlMandatority crlMandatority) {
  return std::make_unique<Factory>(locator, crlMandatority);
}

}  // namespace qsv
}  // namespace signature_check
}  // namespace updater
