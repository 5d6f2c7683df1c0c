// The signature service object.
#include <mutex>

#include "crypto/qsv/common_objects/core_library_object.h"
#include "crypto/qsv/common_objects/result_codes.h"
#include "crypto/qsv/common_objects/root_provider_holders.h"
#include "crypto/qsv/service/qsv_service.h"
#include "object_util.h"
#include "oxa/object/service_strategy.h"

namespace crypto {
namespace qsv {
namespace service {

namespace {

using common_objects::TraceQsvException;

// Takes the trusted and test root providers from the locator. It builds verifiers that combine
// those roots with a checker from a factory cached per container holder.
class QsvServiceImpl
    : public oxa::ObjectRootEx<
          oxa::CompositeServiceStrategyHelper<oxa::ServiceLocatorStrategy, oxa::TracerStrategy>>,
      public oxa::object::Ifaces<IQsvService>,
      public common_objects::TrustedRootProviderHolder,
      public common_objects::TestRootProviderHolder,
      public common_objects::CoreLibraryObjectBase {
 public:
  explicit QsvServiceImpl(oxa::IServiceLocator* locator)
      : ObjectRootEx(locator),
        TrustedRootProviderHolder(locator),
        TestRootProviderHolder(locator) {}

  // Only revocation modes 1 and 2 are accepted. A trusted root provider is required, and an empty
  // trusted set fails. When the test provider sets flag bit 0, the test roots are moved into the
  // trusted list. They then also face CreateChecker's bound-and-identical check.
  [[nodiscard]] oxa::result_t CreateVerifier(uint32_t rootSet, uint32_t revocationMode,
                                             IQsvSignatureVerifier** verifier) noexcept override {
    if (revocationMode != 1 && revocationMode != 2) return oxa::kErrInvalidArgument;
    if (verifier == nullptr) return oxa::kErrInvalidArgument;
    try {
      CertificateList trusted, test;
      oxa::result_t r = oxa::kOk;
      if (GetTrustedRootProvider() == nullptr) return oxa::kErrInvalidArgument;
      r = GetTrustedRootProvider()->GetTrustedRoots(rootSet, &trusted);
      if (oxa::Failed(r)) return r;
      if (trusted.empty()) return oxa::kErrUnspecifiedError;
      if (GetTestRootProvider() != nullptr) {
        uint32_t flags = 0;
        r = GetTestRootProvider()->GetTestRoots(rootSet, &test, &flags);
        if (oxa::Failed(r)) return r;
        if (flags & 1) {
          trusted.insert(trusted.end(), test.begin(), test.end());
          test.clear();
        }
      }
      oxa::intrusive_ptr<IQsvRevocationCheckerFactory> factory;
      r = GetCheckerFactory(revocationMode, factory.Ref());
      if (oxa::Failed(r)) return r;
      // It starts null so CreateChecker has no old reference to release. Its reference is then
      // handed to the internal factory, which releases it.
      QSV_RevocationChecker* checker = nullptr;
      r = factory->CreateChecker(trusted, test, &checker);
      if (oxa::Failed(r)) return r;
      // The spans point into the trusted and test lists, which stay alive until CreateVerifier
      // returns.
      std::vector<RootSpan> spans;
      for (const CertificateList* list : {&trusted, &test})
        for (const auto& root : *list)
          spans.push_back(RootSpan{root.data(), static_cast<uint32_t>(root.size())});
      return GetInternalFactory().CreateVerifier(GetTracer(), spans, checker, verifier);
    } catch (...) {
      return TraceQsvException(GetTracer());
    }
  }

 protected:
  ~QsvServiceImpl() = default;

 private:
  // The factory of the current container, rebuilt when the provider hands
  // out another holder. In mode 2 a missing provider or container is an
  // empty container.
  [[nodiscard]] oxa::result_t GetCheckerFactory(uint32_t mode, IQsvRevocationCheckerFactory** out) {
    // In mode 1, any failure of the provider, holder or data is returned. In mode 2, each failure
    // falls back to no provider, no holder or empty bytes, and so to a factory with no container.
    IInternalFactory& internal = GetInternalFactory();
    oxa::intrusive_ptr<crl_provider::IQsvCrlProvider> provider;
    oxa::result_t r = internal.GetCrlProvider(GetTracer(), GetServiceLocator(), provider.Ref());
    if (oxa::Failed(r)) {
      if (mode == 1) return r;
      provider.reset();
    }
    // The lock guards the two cache fields. It is taken after the provider lookup.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    oxa::intrusive_ptr<crl_provider::IQsvCrlContainerHolder> container;
    if (provider) {
      r = provider->GetContainerHolder(container.Ref());
      if (oxa::Failed(r)) {
        if (mode == 1) return r;
        container.reset();
      }
    }
    // Holders are compared by pointer identity. Example: holder A builds a factory and A again
    // reuses it; holder B builds a new one from B's data. A null holder also counts as a value, so
    // repeated nulls reuse the cache.
    if (!cachedFactory_ || container.get() != cachedContainer_.get()) {
      ByteSpan bytes;
      if (container) {
        r = container->GetData(&bytes);
        if (oxa::Failed(r)) {
          if (mode == 1) return r;
          bytes = ByteSpan{};
        }
      }
      oxa::intrusive_ptr<IQsvRevocationCheckerFactory> factory;
      r = internal.CreateRevocationCheckerFactory(GetTracer(), GetTrustedRootProvider(),
                                                  GetTestRootProvider(), bytes, factory.Ref());
      // On failure the cache is not touched, and the previous factory stays for later calls.
      if (oxa::Failed(r)) return r;
      cachedFactory_ = factory;
      cachedContainer_ = container;
    }
    // ReplaceOut adds a reference, so the caller and the cache each hold their own.
    ReplaceOut(out, cachedFactory_.get());
    return oxa::kOk;
  }

  std::recursive_mutex mutex_;
  oxa::intrusive_ptr<crl_provider::IQsvCrlContainerHolder> cachedContainer_;
  oxa::intrusive_ptr<IQsvRevocationCheckerFactory> cachedFactory_;
};

}  // namespace

// *out is cleared first, so every failure leaves it null. Exceptions are traced with the layer's
// prefix.
oxa::result_t CreateService(oxa::IServiceLocator* locator, oxa::iid_t iid, void** out) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  try {
    oxa::intrusive_ptr<oxa::Object<QsvServiceImpl>> service =
        oxa::MakeObject<QsvServiceImpl>(locator);
    return service->QueryInterface(iid, out);
  } catch (...) {
    return oxa::TraceCurrentException(locator, "qsv: ");
  }
}

}  // namespace service
}  // namespace qsv
}  // namespace crypto
