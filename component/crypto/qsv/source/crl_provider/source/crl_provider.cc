// The revocation database provider and its container holders.
#include "crypto/qsv/crl_provider/crl_provider.h"

#include <mutex>

#include "app_core/service_manager/storage_update_delegate.h"
#include "crypto/qsv/common_objects/core_library_object.h"
#include "crypto/qsv/common_objects/result_codes.h"
#include "crypto/qsv/common_objects/result_handler.h"
#include "crypto/qsv/common_objects/root_provider_holders.h"
#include "oxa/exceptions.h"
#include "oxa/object/service_strategy.h"
#include "oxa/rtl/error_handling.h"

namespace crypto {
namespace qsv {
namespace crl_provider {

namespace {

using common_objects::MapCoreResult;
using common_objects::TraceQsvException;
using Bytes = std::vector<uint8_t>;

// Issue values of the databases a container holds for the roots, by identifier.
using IssueValues = std::vector<std::pair<Bytes, uint64_t>>;

// Holds one read and checked container image with the issue values found while checking it.
// Neither changes after construction, so a holder can be shared between the provider and its
// callers while the provider swaps in a newer one.
class QsvCrlContainerHolderImpl : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                                  public oxa::object::Ifaces<IQsvCrlContainerHolder> {
 public:
  QsvCrlContainerHolderImpl(Bytes image, IssueValues issues)
      : image_(std::move(image)), issues_(std::move(issues)) {}
  [[nodiscard]] oxa::result_t GetData(ByteSpan* out) noexcept override {
    if (out == nullptr) return oxa::kErrInvalidArgument;
    *out = ByteSpan{image_.data(), image_.data() + image_.size()};
    return oxa::kOk;
  }
  const IssueValues& issues() const noexcept { return issues_; }

 protected:
  ~QsvCrlContainerHolderImpl() = default;

 private:
  const Bytes image_;
  const IssueValues issues_;
};

using HolderPtr = oxa::intrusive_ptr<oxa::Object<QsvCrlContainerHolderImpl>>;

// Turns a failed code into an exception for the constructor, which cannot return one;
// CreateCrlProvider catches it and returns a traced code.
void Check(oxa::result_t r) {
  if (oxa::Failed(r)) throw oxa::CheckResultFailedException(OXA_FILE, __LINE__, r);
}

// ASCII letters folded, nothing else; lengths must agree.
bool EqualsItemName(const oxa::types::u16string_t& name) {
  // Ten characters for "qsvcrl.rdb", the terminator left out; "QSVCRL.RDB" matches after folding,
  // while a name with a trailing space fails on length.
  const size_t length = sizeof(kCrlItemName) - 1;
  if (name.size() != length) return false;
  for (size_t i = 0; i < length; ++i) {
    char16_t c = name[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != static_cast<char16_t>(kCrlItemName[i])) return false;
  }
  return true;
}

// Notes the issue value of every database the core loaded, each one
// verified under its root first.
class IssueCollector : public common_objects::VerificationResultHandlerImpl {
 public:
  using VerificationResultHandlerImpl::VerificationResultHandlerImpl;
  // A database whose info cannot be read is not noted, but the base handler still decides the
  // result returned to the core.
  [[nodiscard]] int32_t OnRevocationDatabaseLoaded(const QSV_RevocationDb* db) override {
    QSV_Span id;
    uint64_t issue = 0;
    if (QSV_RevocationDb_GetInfo(db, &id, &issue) == 0)
      issues.emplace_back(Bytes(id.data, id.data + id.length), issue);
    return VerificationResultHandlerImpl::OnRevocationDatabaseLoaded(db);
  }
  IssueValues issues;
};

// current_ is set in the constructor and never cleared; pending_ holds at most one checked update
// until CommitUpdate or RollbackUpdate. When both mutexes are held, pendingMutex_ is taken first,
// and OnStorageUpdated takes it only after RefuseOlderIssue has let currentMutex_ go.
class CrlProviderImpl
    : public oxa::ObjectRootEx<oxa::TracerStrategy>,
      public oxa::object::Ifaces<IQsvCrlProvider,
                                 app_core::service_manager::IStorageUpdateDelegate>,
      public common_objects::TrustedRootProviderHolder,
      public common_objects::TestRootProviderHolder,
      public common_objects::CoreLibraryObjectBase {
 public:
  CrlProviderImpl(oxa::IServiceLocator* locator, storage::IDataStorage* storage)
      : ObjectRootEx(locator), TrustedRootProviderHolder(locator), TestRootProviderHolder(locator) {
    if (storage == nullptr) Check(oxa::kErrInvalidArgument);
    // A storage without a loadable container makes the constructor throw, so no provider exists
    // without a current holder.
    Check(BuildHolder(storage, current_.Ref()));
  }

  [[nodiscard]] oxa::result_t GetContainerHolder(IQsvCrlContainerHolder** out) noexcept override {
    if (out == nullptr) return oxa::kErrInvalidArgument;
    std::lock_guard<std::recursive_mutex> lock(currentMutex_);
    IQsvCrlContainerHolder* old = *out;
    // The new reference is taken before the old one is released, so passing in the current holder
    // never drops its count to zero in between.
    current_->AddRef();
    *out = current_.get();
    if (old != nullptr) old->Release();
    return oxa::kOk;
  }

  [[nodiscard]] oxa::result_t OnStorageUpdated(
      storage::IDataStorage* storage,
      const app_core::service_manager::StorageUpdate& update) noexcept override {
    try {
      bool listed = false;
      // The loop does not stop early; any matching name makes the update concern the provider, and
      // updates without one are accepted with no work.
      for (const auto& name : update.items) listed |= EqualsItemName(name);
      if (!listed) return oxa::kOk;
      if (storage == nullptr) return oxa::kErrInvalidArgument;
      // The holder is read and checked before pendingMutex_ is taken, so reading does not hold
      // that lock.
      HolderPtr holder;
      oxa::result_t r = BuildHolder(storage, holder.Ref());
      if (oxa::Failed(r)) return r;
      r = RefuseOlderIssue(*holder);
      if (oxa::Failed(r)) return r;
      std::lock_guard<std::recursive_mutex> lock(pendingMutex_);
      // A second update before the first is committed or rolled back is refused, and the new
      // holder is dropped.
      if (pending_) return oxa::kErrInvalidState;
      pending_ = holder;
      return oxa::kOk;
    } catch (...) {
      return TraceQsvException(GetTracer());
    }
  }

  [[nodiscard]] oxa::result_t CommitUpdate(
      storage::IDataStorage*, const app_core::service_manager::StorageUpdate&) noexcept override {
    std::lock_guard<std::recursive_mutex> pendingLock(pendingMutex_);
    if (!pending_) return oxa::kOk;
    // old keeps the replaced holder alive until after currentMutex_ is let go; callers that got it
    // from GetContainerHolder keep their data.
    HolderPtr old;
    {
      std::lock_guard<std::recursive_mutex> currentLock(currentMutex_);
      old = current_;
      current_ = pending_;
    }
    pending_.reset();
    return oxa::kOk;
  }

  [[nodiscard]] oxa::result_t RollbackUpdate() noexcept override {
    std::lock_guard<std::recursive_mutex> lock(pendingMutex_);
    pending_.reset();
    return oxa::kOk;
  }

 protected:
  ~CrlProviderImpl() = default;

 private:
  // Reads "qsvcrl.rdb" of the storage and keeps it when it loads as a
  // revocation set for the current roots.
  [[nodiscard]] oxa::result_t BuildHolder(storage::IDataStorage* storage,
                                          oxa::Object<QsvCrlContainerHolderImpl>** out) {
    oxa::intrusive_ptr<oxa::IIO> stream;
    oxa::types::u16string_t name;
    for (const char* c = kCrlItemName; *c != 0; ++c) name.push_back(static_cast<char16_t>(*c));
    oxa::result_t r = storage->OpenItem(name, 0, stream.Ref());
    if (oxa::Failed(r)) return r;
    uint64_t size = 0;
    r = stream->GetSize(&size);
    if (oxa::Failed(r)) return r;
    // Read takes a 32-bit length and progress is counted in 32 bits, so an item over 4294967295
    // bytes is refused.
    if (size > 0xFFFFFFFFu) return oxa::kErrInvalidSize;
    Bytes image(static_cast<size_t>(size));
    uint32_t done = 0;
    while (done < size) {
      uint32_t count = 0;
      r = stream->Read(image.data() + done, static_cast<uint32_t>(size) - done, &count);
      if (oxa::Failed(r)) return r;
      // A stream that ends before its reported size returns zero bytes; this stops the loop
      // instead of spinning.
      if (count == 0) return oxa::kErrInvalidSize;
      done += count;
    }
    IssueValues issues;
    r = CheckImage(image, &issues);
    if (oxa::Failed(r)) return r;
    HolderPtr holder =
        oxa::MakeObject<QsvCrlContainerHolderImpl>(std::move(image), std::move(issues));
    *out = holder.Detach();
    return oxa::kOk;
  }

  // An empty file would load as "no container" and so switch revocation off:
  // only a well-formed container is ever kept.
  [[nodiscard]] oxa::result_t CheckImage(const Bytes& image, IssueValues* issues) {
    // The image is first loaded as a bare container only to test its form; the container is freed
    // at once and only the code is kept.
    QSV_RevocationContainer* container = nullptr;
    const int32_t loaded = QSV_RevocationContainer_Load(image.data(), image.size(), &container);
    QSV_RevocationContainer_Free(container);
    if (loaded < 0) return MapCoreResult(loaded);
    CertificateList trusted, test;
    oxa::result_t r = GetTrustedRootProvider()->GetTrustedRoots(0, &trusted);
    if (oxa::Failed(r)) return r;
    // An empty root list is refused; test roots are optional and stay empty when no test root
    // provider is present.
    if (trusted.empty()) return oxa::kErrUnexpected;
    uint32_t flags = 0;
    if (GetTestRootProvider() != nullptr) {
      r = GetTestRootProvider()->GetTestRoots(0, &test, &flags);
      if (oxa::Failed(r)) return r;
    }
    // Parallel pointer and length arrays point into trusted and test, which outlive the core call.
    std::vector<const uint8_t*> roots, further;
    std::vector<uint32_t> lengths, furtherLengths;
    for (const auto& c : trusted) {
      roots.push_back(c.data());
      lengths.push_back(static_cast<uint32_t>(c.size()));
    }
    for (const auto& c : test) {
      further.push_back(c.data());
      furtherLengths.push_back(static_cast<uint32_t>(c.size()));
    }
    IssueCollector handler(GetTracer());
    QSV_RevocationChecker* checker = nullptr;
    // Flag bit 0 from the test root provider is passed as is; the handler records issue values
    // while the core verifies each database.
    const int32_t code = QSV_RevocationSet_Load(
        roots.data(), lengths.data(), static_cast<uint32_t>(roots.size()), further.data(),
        furtherLengths.data(), static_cast<uint32_t>(further.size()), flags & 1, image.data(),
        static_cast<uint32_t>(image.size()), handler.AdapterRecord(), &checker);
    // Only the verdict and the issue values are kept; the checker is released at once.
    if (checker != nullptr) checker->ops->Release(checker);
    if (code < 0) return MapCoreResult(code);
    *issues = std::move(handler.issues);
    return oxa::kOk;
  }

  // No update may bring a database older than the one in use.
  [[nodiscard]] oxa::result_t RefuseOlderIssue(const QsvCrlContainerHolderImpl& update) {
    // The current holder is copied under the lock and compared outside it. Example: current id X
    // with issue 7 and update X with issue 5 gives kErrInvalidVersion; issue 7 again, or an id the
    // current holder lacks, passes.
    HolderPtr current;
    {
      std::lock_guard<std::recursive_mutex> lock(currentMutex_);
      current = current_;
    }
    for (const auto& [id, issue] : update.issues())
      for (const auto& [currentId, currentIssue] : current->issues())
        if (id == currentId && issue < currentIssue) return oxa::kErrInvalidVersion;
    return oxa::kOk;
  }

  std::recursive_mutex currentMutex_;
  HolderPtr current_;
  std::recursive_mutex pendingMutex_;
  HolderPtr pending_;
};

}  // namespace

oxa::result_t CreateCrlProvider(oxa::IServiceLocator* locator, storage::IDataStorage* storage,
                                oxa::iid_t iid, void** out) noexcept {
  // *out is nulled first, so a failure before QueryInterface leaves it null.
  if (out == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  try {
    oxa::intrusive_ptr<oxa::Object<CrlProviderImpl>> provider =
        oxa::MakeObject<CrlProviderImpl>(locator, storage);
    // The local reference ends on return, so the provider lives on only through what
    // QueryInterface stored.
    return provider->QueryInterface(iid, out);
  } catch (...) {
    return oxa::TraceCurrentException(locator, "qsv: ");
  }
}

oxa::result_t CreateCrlProvider(oxa::IServiceLocator* locator, oxa::iid_t iid,
                                void** out) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  if (locator == nullptr) return oxa::kErrInvalidArgument;
  oxa::intrusive_ptr<storage::IDataStorage> storage;
  // The storage is only used to build the first holder; the provider does not keep it, and updates
  // bring their storage to OnStorageUpdated.
  const oxa::result_t r = locator->GetInterface(storage::IDataStorage::kIid, 0, storage.Ref());
  if (oxa::Failed(r)) return r;
  return CreateCrlProvider(locator, storage.get(), iid, out);
}

}  // namespace crl_provider
}  // namespace qsv
}  // namespace crypto
