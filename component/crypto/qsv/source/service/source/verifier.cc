/*
 * Wraps the core verifier as a framework object. Verify and VerifyWithExtraData give the core a
 * read callback over an IIO stream, collect the outcome in a per-call result handler and return
 * its summary as a result object; LoadCatalog feeds a stream to the same core verifier through the
 * same callback. ReadContext holds the stream for the call and records the last read failure.
 * MapVerifyResult uses that record to report the stream's own error in place of the core's generic
 * callback error. Clone builds a new object from this one's core state and tracer.
 */
#include "verifier.h"

#include "crypto/qsv/common_objects/result_codes.h"
#include "crypto/qsv/common_objects/result_handler.h"
#include "object_util.h"

namespace crypto {
namespace qsv {
namespace service {

namespace {

using common_objects::MapCoreResult;
using common_objects::MapToCoreResult;
using common_objects::VerificationResultHandlerImpl;

// Each getter returns one field of the summary copied when verification ended; the object never
// changes after that.
class QsvSignatureVerificationResultImpl
    : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
      public oxa::object::Ifaces<IQsvSignatureVerificationResult> {
 public:
  explicit QsvSignatureVerificationResultImpl(const QSV_VerificationSummary& summary)
      : summary_(summary) {}
  [[nodiscard]] oxa::result_t GetStatus(uint32_t* flags) noexcept override {
    *flags = summary_.flags;
    return oxa::kOk;
  }
  [[nodiscard]] oxa::result_t GetSignedPartLength(uint64_t* length) noexcept override {
    *length = summary_.signedLength;
    return oxa::kOk;
  }
  [[nodiscard]] oxa::result_t GetTrailerLength(uint64_t* length) noexcept override {
    *length = summary_.trailerLength;
    return oxa::kOk;
  }
  [[nodiscard]] oxa::result_t GetContentKind(uint32_t* kind) noexcept override {
    *kind = summary_.contentKind;
    return oxa::kOk;
  }

 protected:
  ~QsvSignatureVerificationResultImpl() = default;

 private:
  const QSV_VerificationSummary summary_;
};

// The core reads through this: both references held for one call.
struct ReadContext {
  oxa::intrusive_ptr<oxa::ITracer> tracer;
  oxa::intrusive_ptr<oxa::IIO> stream;
  // The core code of the last failed read: the trailer scan reports any read
  // failure as its own callback error, so the stream's code is kept here.
  int32_t failure = 0;
};

// The core's answer, with a read failure's own code in place of the scan's.
[[nodiscard]] oxa::result_t MapVerifyResult(int32_t code, const ReadContext& context) {
  // Example: a failed Seek stores its mapped code in context.failure; when the core then returns
  // QSV_E_READ_CALLBACK, the caller gets the Seek error mapped back, not the callback code.
  if (code == QSV_E_READ_CALLBACK && context.failure < 0) return MapCoreResult(context.failure);
  return MapCoreResult(code);
}

// Each call seeks with origin 0 to the core's offset and then reads up to capacity bytes. A short
// read still returns 0, and count tells the core how many bytes arrived.
[[nodiscard]] int32_t ReadStream(void* context, uint64_t offset, uint8_t* destination,
                                 uint32_t capacity, uint32_t* count) {
  auto* c = static_cast<ReadContext*>(context);
  *count = 0;
  // Seek takes a signed offset, so larger offsets are rejected with -3 before the cast.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return -3;
  uint64_t position = 0;
  oxa::result_t r = c->stream->Seek(0, static_cast<int64_t>(offset), &position);
  // The same mapped code is both recorded for MapVerifyResult and returned to the core.
  if (oxa::Failed(r)) return c->failure = MapToCoreResult(r);
  r = c->stream->Read(destination, capacity, count);
  if (oxa::Failed(r)) return c->failure = MapToCoreResult(r);
  return 0;
}

}  // namespace

QsvSignatureVerifierImpl::QsvSignatureVerifierImpl(
    oxa::ITracer* tracer, const std::vector<common_objects::CoreLibraryVerifier::RootSpan>& roots,
    QSV_RevocationChecker* checker, QSV_ResultHandler* handler)
    : CoreLibraryVerifier(roots, checker, handler), tracer_(tracer) {}

// Copies the core verifier state through CoreLibraryVerifier's copy constructor. The base objects
// are default-built, so the clone starts with its own reference count.
QsvSignatureVerifierImpl::QsvSignatureVerifierImpl(const QsvSignatureVerifierImpl& other)
    : ObjectRootEx(), Ifaces(), CoreLibraryVerifier(other, 0), tracer_(other.tracer_) {}

oxa::result_t QsvSignatureVerifierImpl::VerifyCommon(
    oxa::IIO* stream, ByteSpan purpose, const ByteSpan* extra,
    IQsvSignatureVerificationResult** result) noexcept {
  if (stream == nullptr) return oxa::kErrInvalidArgument;
  try {
    ReadContext context{tracer_, oxa::intrusive_ptr<oxa::IIO>(stream)};
    VerificationResultHandlerImpl handler(tracer_.get());
    const int32_t code =
        extra == nullptr
            ? QSV_VerifyFileStream(CoreVerifier(), &ReadStream, &context, purpose.begin,
                                   purpose.size(), handler.AdapterRecord())
            : QSV_VerifyFileStreamEx(CoreVerifier(), &ReadStream, &context, purpose.begin,
                                     purpose.size(), extra->begin, extra->size(),
                                     handler.AdapterRecord());
    // Code -17 is not treated as a failure here: a result object is still built, and the caller
    // gets kErrObjectIsUntrusted with it.
    if (code < 0 && code != -17) return MapVerifyResult(code, context);
    oxa::intrusive_ptr<oxa::Object<QsvSignatureVerificationResultImpl>> object =
        oxa::MakeObject<QsvSignatureVerificationResultImpl>(handler.GetSummary());
    // A null result is allowed; the outcome is then carried only by the return code.
    if (result != nullptr) {
      // Callers pass an empty pointer; anything held there is released.
      IQsvSignatureVerificationResult* old = *result;
      *result = object.Detach();
      if (old != nullptr) old->Release();
    }
    return code == -17 ? oxa::kErrObjectIsUntrusted : oxa::kOk;
  } catch (...) {
    return common_objects::TraceQsvException(tracer_.get());
  }
}

oxa::result_t QsvSignatureVerifierImpl::Verify(oxa::IIO* stream, ByteSpan purpose,
                                               IQsvSignatureVerificationResult** result) noexcept {
  return VerifyCommon(stream, purpose, nullptr, result);
}

oxa::result_t QsvSignatureVerifierImpl::VerifyWithExtraData(
    oxa::IIO* stream, ByteSpan purpose, ByteSpan extra,
    IQsvSignatureVerificationResult** result) noexcept {
  return VerifyCommon(stream, purpose, &extra, result);
}

// Builds the clone through the copy constructor. An old *out is released only after the clone
// exists.
oxa::result_t QsvSignatureVerifierImpl::Clone(IQsvSignatureVerifier** out) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  IQsvSignatureVerifier* clone = nullptr;
  const oxa::result_t r = CreateInstance<QsvSignatureVerifierImpl>(
      tracer_.get(), IQsvSignatureVerifier::kIid, reinterpret_cast<void**>(&clone), *this);
  if (oxa::Failed(r)) return r;
  IQsvSignatureVerifier* old = *out;
  *out = clone;
  if (old != nullptr) old->Release();
  return oxa::kOk;
}

// Feeds the catalog stream to this object's core verifier. Read failures are mapped the same way
// as in verification.
oxa::result_t QsvSignatureVerifierImpl::LoadCatalog(oxa::IIO* stream) noexcept {
  if (stream == nullptr) return oxa::kErrInvalidArgument;
  try {
    ReadContext context{tracer_, oxa::intrusive_ptr<oxa::IIO>(stream)};
    VerificationResultHandlerImpl handler(tracer_.get());
    const int32_t code =
        QSV_LoadCatalogStream(CoreVerifier(), &ReadStream, &context, handler.AdapterRecord());
    return code < 0 ? MapVerifyResult(code, context) : oxa::kOk;
  } catch (...) {
    return common_objects::TraceQsvException(tracer_.get());
  }
}

}  // namespace service
}  // namespace qsv
}  // namespace crypto
