// The SDK's file-signature facade.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "crypto/qsv/common_objects/interfaces.h"
#include "oxa/exceptions.h"
#include "oxa/rtl/error_handling.h"
#include "oxa/system/datetime/posix/datetime.h"
#include "oxa/system/file/directory_enumerator.h"
#include "oxa/system/file/file_io.h"
#include "zemsdk/qsv/qsv_handler.h"
#include "zemsdk/qsv/qsv_purposes.h"
#include "zemsdk/qsv/trusted_root_provider.h"
#include "zemsdk/utils/files.h"

namespace zemsdk {

namespace {

using crypto::qsv::ByteSpan;
using crypto::qsv::service::IQsvService;
using crypto::qsv::service::IQsvSignatureVerificationResult;
using crypto::qsv::service::IQsvSignatureVerifier;

// Returned by the public methods for any std::exception they catch.
constexpr int32_t kFailed = -54;

// The default clock converts POSIX system time into the framework's ticks since 1601.
int64_t SystemClock() {
  return oxa::datetime::FromPosixTime(oxa::datetime::posix::GetSystemTime());
}

// Writes text as one warning trace. It quietly does nothing when there is no locator, no tracer or
// no message buffer; the buffer gets one extra byte for the terminating NUL.
void Trace(oxa::IServiceLocator* locator, const std::string& text) {
  oxa::intrusive_ptr<oxa::ITracer> tracer;
  if (locator == nullptr ||
      oxa::Failed(locator->GetInterface(oxa::ITracer::kIid, 0, tracer.Ref())) || !tracer)
    return;
  char* buffer = nullptr;
  if (oxa::Failed(tracer->AllocMessage(oxa::kTraceLevelWarning, &buffer,
                                       static_cast<uint32_t>(text.size() + 1))) ||
      buffer == nullptr)
    return;
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  static_cast<void>(tracer->WriteMessage(buffer, -1));
}

struct FlagName {
  uint32_t bit;
  const char* name;
};
// Table order is the order in which StatusFlagNames prints the names.
constexpr FlagName kFlagNames[] = {
    {0x1, "Signed"},
    {0x2, "Trusted"},
    {0x4, "Embedded"},
    {0x8, "Catalog"},
    {0x10, "RevocationCheckSkipped"},
    {0x20, "CounterSignatureUsed"},
    {0x100, "SignatureValueNotMatched"},
    {0x200, "MalformedContent"},
    {0x400, "IncompleteChain"},
    {0x800, "Revoked"},
    {0x1000, "Expired"},
    {0x2000, "InvalidExtension"},
    {0x4000, "UnconsumedCriticalExtension"},
    {0x8000, "InvalidUsage"},
    {0x10000, "InvalidIssuer"},
    {0x20000, "InvalidBasicContraints"},
    {0x40000, "InvalidPurpose"},
};

std::string Hex(uint32_t value) {
  char text[16];
  // Lowercase hex with no prefix; 16 bytes hold the 8 digits of any uint32_t plus the NUL.
  std::snprintf(text, sizeof(text), "%x", value);
  return text;
}

void CreateVerifier(oxa::IServiceLocator* locator, oxa::intrusive_ptr<IQsvService>* service,
                    oxa::intrusive_ptr<IQsvSignatureVerifier>* verifier) {
  // A failed step leaves through OXA_CHECK_RESULT. The verifier accepts every root set, unlike the
  // built-in-only one used for roots files.
  OXA_CHECK_RESULT(locator->GetInterface(IQsvService::kIid, 0, service->Ref()));
  OXA_CHECK_RESULT((*service)->CreateVerifier(kQsvAllRoots, 1, verifier->Ref()));
}

}  // namespace

namespace qsv {

// Each known bit is named in table order and then cleared, so the bits left over are printed as a
// single hex value. For example, 0x103 gives "Signed|Trusted|SignatureValueNotMatched", 0x80001
// gives "Signed|0x80000", and 0 gives "None".
std::string StatusFlagNames(uint32_t flags) {
  std::string text;
  for (const FlagName& f : kFlagNames) {
    if ((flags & f.bit) == 0) continue;
    if (!text.empty()) text += "|";
    text += f.name;
    flags &= ~f.bit;
  }
  if (flags != 0) {
    if (!text.empty()) text += "|";
    text += "0x" + Hex(flags);
  }
  return text.empty() ? "None" : text;
}

}  // namespace qsv

QsvHandlerImpl::QsvHandlerImpl(oxa::IServiceLocator* locator, QsvClock clock)
    : locator_(locator), clock_(clock ? std::move(clock) : QsvClock(&SystemClock)) {
  // Claims the process-wide roots folder for this handler, so the destructor frees it only if no
  // newer handler has claimed it since.
  qsv::ClaimQsvRootsFolder(this);
}

QsvHandlerImpl::~QsvHandlerImpl() { qsv::FreeQsvRootsFolder(this); }

void QsvHandlerImpl::SetRootsFolder(const std::string& folder) { SetQsvRootsFolder(folder); }

int32_t QsvHandlerImpl::LoadAdditionalRoots(const std::string& folder) {
  try {
    const std::string path = utils::JoinPath(folder, "qsv_roots.json");
    // A folder without a roots file is not an error: success, and nothing is loaded.
    if (!utils::FileExists(path)) return 0;
    oxa::intrusive_ptr<IQsvService> service;
    oxa::result_t r = locator_->GetInterface(IQsvService::kIid, 0, service.Ref());
    if (oxa::Failed(r)) return r;
    // Roots loaded from an earlier roots file never vouch for the next one.
    oxa::intrusive_ptr<IQsvSignatureVerifier> verifier;
    r = service->CreateVerifier(kQsvBuiltInRootOnly, 1, verifier.Ref());
    if (oxa::Failed(r)) return r;
    const int64_t now = clock_();
    crypto::qsv::CertificateList roots;
    r = qsv::LoadTrustedRootsFile(verifier.get(), path, now, &roots);
    if (oxa::Failed(r)) return r;
    // An empty list returns before the provider is reached, so the roots loaded earlier stay in
    // place.
    if (roots.empty()) return r;
    oxa::intrusive_ptr<crypto::qsv::trusted_root_provider::IQsvTrustedRootProvider> provider;
    OXA_CHECK_RESULT(locator_->GetInterface(
        crypto::qsv::trusted_root_provider::IQsvTrustedRootProvider::kIid, 0, provider.Ref()));
    oxa::intrusive_ptr<product_platform::IQsvAdditionalRootsLoader> loader;
    if (oxa::Failed(provider->QueryInterface(product_platform::IQsvAdditionalRootsLoader::kIid,
                                             loader.Ref())))
      throw oxa::BadQueryInterfaceException(product_platform::IQsvAdditionalRootsLoader::kIid,
                                            OXA_FILE, __LINE__);
    // The loader's result code is returned as it is.
    return loader->LoadAdditionalRoots(roots);
  } catch (const std::exception&) {
    return kFailed;
  }
}

int32_t QsvHandlerImpl::CheckSignatures(bool needCheckBases, std::string& report) {
  try {
    oxa::intrusive_ptr<IQsvService> service;
    oxa::intrusive_ptr<IQsvSignatureVerifier> verifier;
    CreateVerifier(locator_, &service, &verifier);
    // With needCheckBases false the verifier is still created, so the result shows whether the
    // signature service can be reached; the report stays untouched.
    if (!needCheckBases) return 0;

    const std::string folder = GetQsvRootsFolder();
    oxa::filesystem::DirectoryEnumerator walk;
    oxa::result_t r = walk.Start(oxa::types::string_t(folder.c_str()));
    // The loop stops at the first result other than kOk, whether the walk has ended or the
    // enumerator failed; either way the method returns 0.
    for (; r == oxa::kOk; r = walk.Advance()) {
      const std::string name = walk.CurrentName();
      if (name == "." || name == "..") continue;
      const oxa::types::string_t walked = walk.CurrentPath();
      const std::string path(walked.c_str(), walked.size());
      struct stat st;
      // lstat skips symbolic links, folders and anything else that is not a regular file.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // The name may have been replaced since the lstat (by a FIFO that would
      // block the open, say): open without waiting and check it again.
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      // Any open error other than a vanished file aborts the whole check with kFailed; lines
      // already appended stay in report.
      if (fd < 0) {
        const oxa::result_t error = oxa::ErrnoToResultCode(static_cast<unsigned>(errno));
        // A file removed after it was listed: note it and check the rest.
        if (error == oxa::kErrFileNotFound) {
          Trace(locator_, "qsv: file vanished during the bases check: " + path);
          continue;
        }
        throw oxa::CheckResultFailedException(OXA_FILE, __LINE__, error);
      }
      // The type is checked again on the opened descriptor, because the name may have been swapped
      // between lstat and open; O_NOFOLLOW already makes open fail on a symbolic link.
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        continue;
      }
      oxa::intrusive_ptr<oxa::IIO> stream = oxa::detail::CreateFileIO(fd);
      oxa::intrusive_ptr<IQsvSignatureVerificationResult> result;
      const oxa::result_t code = verifier->Verify(
          stream.get(), ByteSpan{std::begin(qsv::kBasesPurpose), std::end(qsv::kBasesPurpose)},
          result.Ref());
      // Without a result object the flags print as 0, which reads as "None".
      uint32_t flags = 0;
      if (result) static_cast<void>(result->GetStatus(&flags));
      // One line per file, such as "/r/b/x.bin, result=0, flags=3 (Signed|Trusted)"; the result
      // code is cast to uint32_t and printed in hex.
      report += path + ", result=" + Hex(static_cast<uint32_t>(code)) + ", flags=" + Hex(flags) +
                " (" + qsv::StatusFlagNames(flags) + ")\n";
    }
    return 0;
  } catch (const std::exception&) {
    return kFailed;
  }
}

}  // namespace zemsdk
