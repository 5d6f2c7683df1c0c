// The signature service: creation callbacks and class ids of the service and
// the hasher factory, and the process-wide internal factory that makes the
// layer's objects.
#pragma once

#include <memory>
#include <vector>

#include "crypto/qsv/common_objects/interfaces.h"
#include "crypto/qsv/crl_provider/crl_provider.h"
#include "oxa/object.h"

namespace crypto {
namespace qsv {
namespace service {

constexpr oxa::clsid_t kQsvServiceClassId = 0x314B9BD4u;
constexpr oxa::clsid_t kQsvHasherFactoryClassId = 0xD9AC82BEu;

// Creation callbacks (the locator's class-creation contract): the object's
// interface `iid` goes to *out.
[[nodiscard]] oxa::result_t CreateService(oxa::IServiceLocator* locator, oxa::iid_t iid,
                                          void** out) noexcept;
[[nodiscard]] oxa::result_t CreateHasherFactory(oxa::IServiceLocator* locator, oxa::iid_t iid,
                                                void** out) noexcept;

struct RootSpan {
  const uint8_t* data;
  uint32_t length;
};

class IInternalFactory {
 public:
  virtual ~IInternalFactory() = default;
  // Takes over the checker reference it is given (also on failure).
  [[nodiscard]] virtual oxa::result_t CreateVerifier(oxa::ITracer* tracer,
                                                     const std::vector<RootSpan>& roots,
                                                     QSV_RevocationChecker* checker,
                                                     IQsvSignatureVerifier** out) = 0;
  [[nodiscard]] virtual oxa::result_t GetCrlProvider(oxa::ITracer* tracer,
                                                     oxa::IServiceLocator* locator,
                                                     crl_provider::IQsvCrlProvider** out) = 0;
  [[nodiscard]] virtual oxa::result_t CreateRevocationCheckerFactory(
      oxa::ITracer* tracer, trusted_root_provider::IQsvTrustedRootProvider* trusted,
      trusted_root_provider::IQsvTestRootProvider* test, ByteSpan container,
      IQsvRevocationCheckerFactory** out) = 0;
  // 0 when the database's signature is trusted under the root.
  [[nodiscard]] virtual oxa::result_t VerifyRevocationDatabase(oxa::ITracer* tracer,
                                                               ByteSpan database,
                                                               ByteSpan root) = 0;
};

// The one factory of the process (made on first use).
IInternalFactory& GetInternalFactory();

}  // namespace service
}  // namespace qsv
}  // namespace crypto
