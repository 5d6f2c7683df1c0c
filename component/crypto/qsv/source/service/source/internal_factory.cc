// The process-wide factory of the layer's objects.
#include <atomic>
#include <memory>
#include <mutex>

#include "checker_factory.h"
#include "crypto/qsv/common_objects/result_codes.h"
#include "crypto/qsv/common_objects/result_handler.h"
#include "crypto/qsv/service/qsv_service.h"
#include "object_util.h"
#include "verifier.h"

namespace crypto {
namespace qsv {
namespace service {

namespace {

using common_objects::MapCoreResult;
using common_objects::TraceQsvException;
using common_objects::VerificationResultHandlerImpl;

// Holds no state; each method works only on its arguments.
class InternalFactory : public IInternalFactory {
 public:
  // The checker's reference is always consumed: the guard below is declared before any check, so
  // it is released on success, on a null out and on an exception alike.
  [[nodiscard]] oxa::result_t CreateVerifier(oxa::ITracer* tracer,
                                             const std::vector<RootSpan>& roots,
                                             QSV_RevocationChecker* checker,
                                             IQsvSignatureVerifier** out) override {
    // The core keeps its own reference; this one is dropped in every case.
    struct CheckerRelease {
      QSV_RevocationChecker* checker;
      ~CheckerRelease() {
        if (checker != nullptr) checker->ops->Release(checker);
      }
    } release{checker};
    // The guard is already in scope, so this early return still releases the checker.
    if (out == nullptr) return oxa::kErrInvalidArgument;
    try {
      // Converts the service's root spans to the core verifier's span type; only pointers and
      // lengths are copied.
      std::vector<common_objects::CoreLibraryVerifier::RootSpan> spans;
      for (const RootSpan& root : roots) spans.push_back({root.data, root.length});
      VerificationResultHandlerImpl handler(tracer);
      IQsvSignatureVerifier* verifier = nullptr;
      const oxa::result_t r = CreateInstance<QsvSignatureVerifierImpl>(
          tracer, IQsvSignatureVerifier::kIid, reinterpret_cast<void**>(&verifier), tracer, spans,
          checker, handler.AdapterRecord());
      if (oxa::Failed(r)) return r;
      IQsvSignatureVerifier* old = *out;
      *out = verifier;
      if (old != nullptr) old->Release();
      return oxa::kOk;
    } catch (...) {
      return TraceQsvException(tracer);
    }
  }

  // The tracer is unused; the provider is asked of the locator with flags 0.
  [[nodiscard]] oxa::result_t GetCrlProvider(oxa::ITracer*, oxa::IServiceLocator* locator,
                                             crl_provider::IQsvCrlProvider** out) override {
    if (locator == nullptr || out == nullptr) return oxa::kErrInvalidArgument;
    return locator->GetInterface(crl_provider::IQsvCrlProvider::kIid, 0,
                                 reinterpret_cast<void**>(out));
  }

  // Exceptions thrown by the checker factory's constructor become result codes inside
  // CreateInstance. An old *out is released only after success.
  [[nodiscard]] oxa::result_t CreateRevocationCheckerFactory(
      oxa::ITracer* tracer, trusted_root_provider::IQsvTrustedRootProvider* trusted,
      trusted_root_provider::IQsvTestRootProvider* test, ByteSpan container,
      IQsvRevocationCheckerFactory** out) override {
    if (out == nullptr) return oxa::kErrInvalidArgument;
    IQsvRevocationCheckerFactory* factory = nullptr;
    const oxa::result_t r = CreateInstance<QsvRevocationCheckerFactoryImpl>(
        tracer, IQsvRevocationCheckerFactory::kIid, reinterpret_cast<void**>(&factory), tracer,
        trusted, test, container);
    if (oxa::Failed(r)) return r;
    IQsvRevocationCheckerFactory* old = *out;
    *out = factory;
    if (old != nullptr) old->Release();
    return oxa::kOk;
  }

  // The handler collects the core's records for this one call. Any non-negative core code is
  // success.
  [[nodiscard]] oxa::result_t VerifyRevocationDatabase(oxa::ITracer* tracer, ByteSpan database,
                                                       ByteSpan root) override {
    try {
      VerificationResultHandlerImpl handler(tracer);
      const int32_t code = QSV_VerifyRevocationDatabase(database.begin, database.size(), root.begin,
                                                        root.size(), handler.AdapterRecord());
      return code < 0 ? MapCoreResult(code) : oxa::kOk;
    } catch (...) {
      return TraceQsvException(tracer);
    }
  }
};

// The mutex serialises only the first creation; later calls read g_factory without locking.
std::mutex g_factoryMutex;
std::atomic<IInternalFactory*> g_factory{nullptr};
// Keeps the factory until the process ends.
std::shared_ptr<IInternalFactory> g_factoryOwner;

}  // namespace

// Double-checked creation. The acquire load pairs with the release store, so a caller on the fast
// path sees a fully built factory. The reload under the mutex can be relaxed because the mutex
// already orders it after the first creator's store.
IInternalFactory& GetInternalFactory() {
  IInternalFactory* factory = g_factory.load(std::memory_order_acquire);
  if (factory == nullptr) {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    factory = g_factory.load(std::memory_order_relaxed);
    if (factory == nullptr) {
      g_factoryOwner = std::make_shared<InternalFactory>();
      factory = g_factoryOwner.get();
      g_factory.store(factory, std::memory_order_release);
    }
  }
  return *factory;
}

}  // namespace service
}  // namespace qsv
}  // namespace crypto
