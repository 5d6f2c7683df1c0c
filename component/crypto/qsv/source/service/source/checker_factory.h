// The revocation checker factory: loads the databases of one container
// image, binds each to the root it names once its signature is checked, and
// hands out one immutable checker.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "crypto/qsv/common_objects/core_library_object.h"
#include "crypto/qsv/common_objects/interfaces.h"
#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"

namespace crypto {
namespace qsv {
namespace service {

// A signed database image; parsed (db, issue) once its root verified it.
struct QsvRevocationDbHolder {
  QsvRevocationDbHolder() = default;
  QsvRevocationDbHolder(const QsvRevocationDbHolder&) = delete;
  QsvRevocationDbHolder& operator=(const QsvRevocationDbHolder&) = delete;
  ~QsvRevocationDbHolder() { QSV_RevocationDb_Free(db); }
  std::vector<uint8_t> image;
  QSV_RevocationDb* db = nullptr;
  uint64_t issue = 0;
};

class QsvRevocationCheckerFactoryImpl : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                                        public oxa::object::Ifaces<IQsvRevocationCheckerFactory>,
                                        public common_objects::CoreLibraryObjectBase {
 public:
  // Throws oxa::CheckResultFailedException with the code of a failure.
  QsvRevocationCheckerFactoryImpl(oxa::ITracer* tracer,
                                  trusted_root_provider::IQsvTrustedRootProvider* trusted,
                                  trusted_root_provider::IQsvTestRootProvider* test,
                                  ByteSpan container);

  [[nodiscard]] oxa::result_t CreateChecker(const CertificateList& trustedRoots,
                                            const CertificateList& testRoots,
                                            QSV_RevocationChecker** out) noexcept override;

 protected:
  ~QsvRevocationCheckerFactoryImpl();

 private:
  using Bytes = std::vector<uint8_t>;
  struct Bound {
    size_t database;
    Bytes certificate;
  };
  // 0 bound now, 1 nothing to bind, negative a failure.
  [[nodiscard]] oxa::result_t Bind(const Bytes& root);
  [[nodiscard]] oxa::result_t BuildChecker();

  oxa::intrusive_ptr<oxa::ITracer> tracer_;
  bool noContainer_;
  std::vector<std::shared_ptr<QsvRevocationDbHolder>> databases_;
  std::recursive_mutex mutex_;
  std::map<Bytes, Bound> bound_;
  std::map<Bytes, size_t> unbound_;
  QSV_RevocationChecker* checker_ = nullptr;
};

}  // namespace service
}  // namespace qsv
}  // namespace crypto
