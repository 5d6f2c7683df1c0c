/*
 * Builds revocation checkers from one container of signed revocation databases. The constructor
 * copies each database image out of the container and files it in unbound_ under the identifier
 * read from its header, which Bind later matches against a root certificate's serial number. Bind,
 * called for the provider roots at construction and for the caller's roots in CreateChecker,
 * verifies a database's signature under the matching root through the internal factory, parses it
 * and moves it to bound_. BuildChecker copies bound_ into a new reference-counted CheckerObject
 * whose C ops table the core calls. Database holders are shared through shared_ptr, so a checker
 * built earlier keeps its databases after the factory rebuilds or is destroyed.
 */
#include "checker_factory.h"

#include <atomic>

#include "crypto/qsv/common_objects/result_codes.h"
#include "crypto/qsv/service/qsv_service.h"
#include "crypto/qsv_core/structures.h"
#include "oxa/exceptions.h"
#include "oxa/rtl/error_handling.h"

namespace crypto {
namespace qsv {
namespace service {

namespace {

using common_objects::MapCoreResult;

// The checker: one entry per bound root; never changed once made, so it may
// serve verifiers on any number of threads.
struct CheckerObject {
  // One bound root: its serial bytes and the holder of the database that root verified.
  struct Entry {
    std::vector<uint8_t> rootSerial;
    std::shared_ptr<QsvRevocationDbHolder> database;
  };
  QSV_RevocationChecker base;
  oxa::intrusive_ptr<oxa::ITracer> tracer;
  std::vector<Entry> entries;

  // Linear scan that compares the length first and then the bytes; nullptr when no database is
  // bound to that root serial.
  const Entry* Find(QSV_Span serial) const {
    for (const Entry& e : entries)
      if (e.rootSerial.size() == serial.length &&
          std::equal(e.rootSerial.begin(), e.rootSerial.end(), serial.data))
        return &e;
    return nullptr;
  }
};

// Relies on base being the first member of CheckerObject, so the address of base is the address of
// the whole object; moving base breaks this cast.
CheckerObject* Self(QSV_RevocationChecker* checker) {
  return reinterpret_cast<CheckerObject*>(checker);
}

void CheckerAddRef(QSV_RevocationChecker* checker) {
  QSV_Platform_AtomicIncrement(&checker->references);
}

// The count starts at 1, the factory's own reference, and the object is deleted when the last
// reference goes.
void CheckerRelease(QSV_RevocationChecker* checker) {
  if (QSV_Platform_AtomicDecrement(&checker->references) == 0) delete Self(checker);
}

// A root with no bound database sets QSV_RevocationCheckSkipped instead of failing. Flags are only
// OR-ed in, so the caller must initialise them. Example: a database entry with revokedFrom 1000
// sets QSV_Revoked for time 1000 or later and leaves flags unchanged for time 999.
[[nodiscard]] int32_t IsCertificateRevoked(QSV_RevocationChecker* checker, QSV_Span rootSerial,
                                           QSV_Span certificateSerial, uint64_t time,
                                           uint32_t* flags) {
  if (checker == nullptr || flags == nullptr) return -3;
  const CheckerObject::Entry* entry = Self(checker)->Find(rootSerial);
  if (entry == nullptr) {
    *flags |= QSV_RevocationCheckSkipped;
    return 0;
  }
  uint64_t revokedFrom = 0;
  const int32_t code =
      QSV_RevocationDb_FindCertificate(entry->database->db, certificateSerial, &revokedFrom);
  // Code -11 from the lookup returns success and sets no flag; every other negative code is passed
  // on.
  if (code == -11) return 0;
  if (code < 0) return code;
  if (time >= revokedFrom) *flags |= QSV_Revoked;
  return 0;
}

// The signature is looked up by digest algorithm, content digest and signer serial. Any
// non-negative lookup code marks it revoked, with no time comparison, unlike the certificate
// check.
[[nodiscard]] int32_t IsSignatureRevoked(QSV_RevocationChecker* checker, QSV_Span rootSerial,
                                         QSV_Span signerSerial, uint32_t digestAlgorithm,
                                         QSV_Span contentDigest, uint32_t* flags) {
  if (checker == nullptr || flags == nullptr) return -3;
  const CheckerObject::Entry* entry = Self(checker)->Find(rootSerial);
  if (entry == nullptr) {
    *flags |= QSV_RevocationCheckSkipped;
    return 0;
  }
  const int32_t code = QSV_RevocationDb_FindSignature(entry->database->db, digestAlgorithm,
                                                      contentDigest, signerSerial);
  if (code == -11) return 0;
  if (code < 0) return code;
  *flags |= QSV_Revoked;
  return 0;
}

// A single table shared by every checker; BuildChecker points base.ops at it.
const QSV_RevocationCheckerOps kCheckerOps = {&CheckerAddRef, &CheckerRelease,
                                              &IsCertificateRevoked, &IsSignatureRevoked};

struct CertificateDeleter {
  void operator()(QSV_Certificate* c) const { QSV_Certificate_Free(c); }
};
using CertificatePtr = std::unique_ptr<QSV_Certificate, CertificateDeleter>;

// The serial number of a DER certificate, or a failure code.
[[nodiscard]] oxa::result_t SerialOf(const std::vector<uint8_t>& der,
                                     std::vector<uint8_t>* serial) {
  QSV_Certificate* parsed = nullptr;
  const int32_t code =
      QSV_Certificate_Parse(der.data(), static_cast<uint32_t>(der.size()), &parsed);
  if (code != 0 || parsed == nullptr) return oxa::kErrUnspecifiedError;
  CertificatePtr certificate(parsed);
  serial->assign(certificate->serialNumber.data,
                 certificate->serialNumber.data + certificate->serialNumber.length);
  return oxa::kOk;
}

// Throwing lets constructor failures escape to CreateInstance, which turns the exception into a
// traced result code.
void Check(oxa::result_t r) {
  if (oxa::Failed(r)) throw oxa::CheckResultFailedException(OXA_FILE, __LINE__, r);
}

// Only negative core codes count as failures.
void CheckCore(int32_t code) {
  if (code < 0) Check(MapCoreResult(code));
}

struct ContainerDeleter {
  void operator()(QSV_RevocationContainer* c) const { QSV_RevocationContainer_Free(c); }
};

}  // namespace

// An empty container skips loading. unbound_ then stays empty, Bind binds nothing, and the checker
// has no entries, so every lookup reports the check as skipped.
QsvRevocationCheckerFactoryImpl::QsvRevocationCheckerFactoryImpl(
    oxa::ITracer* tracer, trusted_root_provider::IQsvTrustedRootProvider* trusted,
    trusted_root_provider::IQsvTestRootProvider* test, ByteSpan container)
    : tracer_(tracer), noContainer_(container.begin == container.end) {
  if (!noContainer_) {
    // A tracer is required only when there is a container to load.
    if (!tracer_) Check(oxa::kErrInvalidArgument);
    QSV_RevocationContainer* loaded = nullptr;
    CheckCore(QSV_RevocationContainer_Load(container.begin, container.size(), &loaded));
    // Frees the container on return or exception. Each item's bytes are copied into its holder
    // while the container is still alive.
    std::unique_ptr<QSV_RevocationContainer, ContainerDeleter> owner(loaded);
    uint32_t count = 0;
    CheckCore(QSV_RevocationContainer_GetCount(loaded, &count));
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* image = nullptr;
      uint32_t length = 0;
      CheckCore(QSV_RevocationContainer_GetItem(loaded, i, &image, &length));
      auto holder = std::make_shared<QsvRevocationDbHolder>();
      holder->image.assign(image, image + length);
      // Only the header is read here: a database is parsed once its root
      // has verified its signature (Bind), so one naming no root never is.
      const uint8_t* identifier = nullptr;
      uint32_t identifierLength = 0;
      CheckCore(QSV_RevocationDb_ReadIdentifier(holder->image.data(), length, &identifier,
                                                &identifierLength));
      Bytes key(identifier, identifier + identifierLength);
      // Two databases with the same identifier in one container make construction fail.
      if (!unbound_.emplace(key, databases_.size()).second) Check(oxa::kErrUnspecifiedError);
      databases_.push_back(std::move(holder));
    }
  }
  // Root set 0 is requested from each provider. A root that names no waiting database is not an
  // error here.
  CertificateList roots;
  if (trusted != nullptr) {
    Check(trusted->GetTrustedRoots(0, &roots));
    for (const Bytes& root : roots) Check(Bind(root));
  }
  if (test != nullptr) {
    uint32_t flags = 0;
    // The list is reused, so it is cleared to keep the trusted roots out of the test pass.
    roots.clear();
    Check(test->GetTestRoots(0, &roots, &flags));
    for (const Bytes& root : roots) Check(Bind(root));
  }
  // The checker is built even when nothing is bound, so checker_ is never null after construction.
  // CreateChecker's AddRef depends on this.
  Check(BuildChecker());
}

// Only the factory's reference is dropped; checkers already handed out live on their own counts.
QsvRevocationCheckerFactoryImpl::~QsvRevocationCheckerFactoryImpl() {
  if (checker_ != nullptr) checker_->ops->Release(checker_);
}

// Returns kFalse when no database is waiting or none names this root's serial. Once a database is
// bound it leaves unbound_, so binding the same root again returns kFalse. After a failed verify
// or parse, the entry stays in unbound_.
oxa::result_t QsvRevocationCheckerFactoryImpl::Bind(const Bytes& root) {
  if (unbound_.empty()) return oxa::kFalse;
  Bytes serial;
  oxa::result_t r = SerialOf(root, &serial);
  if (oxa::Failed(r)) return r;
  auto found = unbound_.find(serial);
  if (found == unbound_.end()) return oxa::kFalse;
  QsvRevocationDbHolder& holder = *databases_[found->second];
  r = GetInternalFactory().VerifyRevocationDatabase(
      tracer_.get(), ByteSpan{holder.image.data(), holder.image.data() + holder.image.size()},
      ByteSpan{root.data(), root.data() + root.size()});
  if (oxa::Failed(r)) return r;
  // The identifier from GetInfo is discarded; only the issue value is kept in the holder.
  int32_t code = QSV_RevocationDb_Load(holder.image.data(), holder.image.size(), &holder.db);
  QSV_Span id;
  if (code >= 0) code = QSV_RevocationDb_GetInfo(holder.db, &id, &holder.issue);
  if (code < 0) return MapCoreResult(code);
  // The root's bytes are kept so CreateChecker can check that a caller's root is this exact
  // certificate and not just one with the same serial.
  bound_[serial] = Bound{found->second, root};
  unbound_.erase(found);
  return oxa::kOk;
}

// A fresh snapshot replaces the old checker. The old one is released only by the factory and stays
// alive for whoever still holds it. Entries come out in serial order, as the map iterates.
oxa::result_t QsvRevocationCheckerFactoryImpl::BuildChecker() {
  auto* checker = new CheckerObject();
  checker->base.ops = &kCheckerOps;
  checker->base.references = 1;
  checker->tracer = tracer_;
  for (const auto& [serial, bound] : bound_)
    checker->entries.push_back(CheckerObject::Entry{serial, databases_[bound.database]});
  if (checker_ != nullptr) checker_->ops->Release(checker_);
  checker_ = &checker->base;
  return oxa::kOk;
}

// Binds any new roots under the mutex and rebuilds the checker only when one was bound. When a
// container exists, every trusted root must be bound and byte-identical: a serial with no database
// gives kErrNotFound, and the same serial with different bytes gives kErrNotMatched. Test roots
// are not checked.
oxa::result_t QsvRevocationCheckerFactoryImpl::CreateChecker(const CertificateList& trustedRoots,
                                                             const CertificateList& testRoots,
                                                             QSV_RevocationChecker** out) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  try {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!unbound_.empty()) {
      bool any = false;
      // Trusted roots are processed before test roots, and the first failure returns at once.
      for (const CertificateList* list : {&trustedRoots, &testRoots}) {
        for (const Bytes& root : *list) {
          const oxa::result_t r = Bind(root);
          if (oxa::Failed(r)) return r;
          any |= r == oxa::kOk;
        }
      }
      if (any) {
        const oxa::result_t r = BuildChecker();
        if (oxa::Failed(r)) return r;
      }
    }
    if (!noContainer_) {
      for (const Bytes& root : trustedRoots) {
        Bytes serial;
        if (oxa::Failed(SerialOf(root, &serial))) return oxa::kErrUnspecifiedError;
        auto found = bound_.find(serial);
        if (found == bound_.end()) return oxa::kErrNotFound;
        if (found->second.certificate != root) return oxa::kErrNotMatched;
      }
    }
    // The reference is added before the old *out is released, so passing in a pointer that already
    // holds this checker leaves its count unchanged.
    checker_->ops->AddRef(checker_);
    QSV_RevocationChecker* old = *out;
    *out = checker_;
    if (old != nullptr) old->ops->Release(old);
    return oxa::kOk;
  } catch (...) {
    return common_objects::TraceQsvException(tracer_.get());
  }
}

}  // namespace service
}  // namespace qsv
}  // namespace crypto
