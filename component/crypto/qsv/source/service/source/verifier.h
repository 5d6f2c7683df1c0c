// The signature verifier object over one core verifier.
#pragma once

#include <vector>

#include "crypto/qsv/common_objects/core_library_object.h"
#include "crypto/qsv/common_objects/interfaces.h"
#include "crypto/qsv/service/qsv_service.h"
#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"

namespace crypto {
namespace qsv {
namespace service {

// Joins the oxa object root, the two verifier interfaces and common_objects::CoreLibraryVerifier
// in one object, so a single instance serves both as the verifier and as its configurator.
class QsvSignatureVerifierImpl
    : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
      public oxa::object::Ifaces<IQsvSignatureVerifier, IQsvSignatureVerifierConfigurator>,
      public common_objects::CoreLibraryVerifier {
 public:
  // The tracer, root spans, revocation checker and result handler are all supplied at
  // construction; only the tracer has a member of its own here.
  QsvSignatureVerifierImpl(oxa::ITracer* tracer,
                           const std::vector<common_objects::CoreLibraryVerifier::RootSpan>& roots,
                           QSV_RevocationChecker* checker, QSV_ResultHandler* handler);
  // A clone of `other`.
  explicit QsvSignatureVerifierImpl(const QsvSignatureVerifierImpl& other);

  [[nodiscard]] oxa::result_t Verify(oxa::IIO* stream, ByteSpan purpose,
                                     IQsvSignatureVerificationResult** result) noexcept override;
  [[nodiscard]] oxa::result_t VerifyWithExtraData(
      oxa::IIO* stream, ByteSpan purpose, ByteSpan extra,
      IQsvSignatureVerificationResult** result) noexcept override;
  // Hands a new verifier back through `out`; the explicit copy constructor above builds an
  // instance from an existing one.
  [[nodiscard]] oxa::result_t Clone(IQsvSignatureVerifier** out) noexcept override;
  [[nodiscard]] oxa::result_t LoadCatalog(oxa::IIO* stream) noexcept override;

 protected:
  // Protected, so code outside the class and its derived classes cannot delete an instance
  // directly.
  ~QsvSignatureVerifierImpl() = default;

 private:
  // Unlike the two public entry points, this helper takes the extra data by pointer.
  [[nodiscard]] oxa::result_t VerifyCommon(oxa::IIO* stream, ByteSpan purpose,
                                           const ByteSpan* extra,
                                           IQsvSignatureVerificationResult** result) noexcept;

  // Held through oxa::intrusive_ptr rather than as a raw pointer.
  oxa::intrusive_ptr<oxa::ITracer> tracer_;
};

}  // namespace service
}  // namespace qsv
}  // namespace crypto
