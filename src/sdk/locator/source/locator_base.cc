/*
 * Implements the locator that hands out interfaces. GetInterface first answers the locator's own
 * faces by casting itself. Any other request goes to a table of service holders keyed by service
 * id, guarded by a writer-preferring pthread read-write lock, and the chosen holder builds its
 * service only after that lock is released. A second table maps class ids to factories under a
 * std::shared_mutex. Shutdown swaps the service table out and drops holders in passes, leaves
 * first, and ShutdownLocator reaches Shutdown from a plain IServiceLocator pointer.
 */
#include "locator_base.h"

#include <cerrno>
#include <cstdlib>
#include <list>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "oxa/exceptions.h"

namespace zemsdk_helpers {

namespace {

// Turns a nonzero pthread error code into a std::system_error carrying that code and the name of
// the failing call; zero passes through.
void CheckLock(int error, const char* what) {
  // Busy, deadlock and time-out cannot happen with blocking calls on a
  // non-recursive lock used correctly; anything else is a broken lock.
  if (error != 0) throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

WriterPreferringLock::WriterPreferringLock() {
  pthread_rwlockattr_t attr;
  CheckLock(pthread_rwlockattr_init(&attr), "pthread_rwlockattr_init");
  // With the non-recursive writer preference, a thread that takes a second read lock while a
  // writer waits can deadlock, so no lookup may nest another lookup under this lock.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  const int error = pthread_rwlock_init(&lock_, &attr);
  // The attribute object is destroyed before the init result is checked, so it is released even
  // when init fails and CheckLock throws.
  pthread_rwlockattr_destroy(&attr);
  CheckLock(error, "pthread_rwlock_init");
}

WriterPreferringLock::~WriterPreferringLock() { pthread_rwlock_destroy(&lock_); }
// These four members give the class the shape std::unique_lock (lock, unlock) and std::shared_lock
// (lock_shared, unlock_shared) require.
void WriterPreferringLock::lock() { CheckLock(pthread_rwlock_wrlock(&lock_), "wrlock"); }
void WriterPreferringLock::unlock() { CheckLock(pthread_rwlock_unlock(&lock_), "unlock"); }
void WriterPreferringLock::lock_shared() { CheckLock(pthread_rwlock_rdlock(&lock_), "rdlock"); }
void WriterPreferringLock::unlock_shared() { CheckLock(pthread_rwlock_unlock(&lock_), "unlock"); }

// Shutdown is noexcept and its result is discarded here, so destruction never throws.
SLocImpl::~SLocImpl() { static_cast<void>(Shutdown()); }

oxa::result_t SLocImpl::Shutdown() noexcept {
  try {
    // Holders are copied out under a read lock so that each one stays alive through the passes
    // below.
    std::list<oxa::intrusive_ptr<IServiceHolder>> holders;
    {
      std::shared_lock<WriterPreferringLock> lock(services_lock_);
      for (auto& entry : services_) {
        if (entry.second) holders.push_back(entry.second);
      }
    }
    std::map<uint32_t, oxa::intrusive_ptr<IServiceHolder>> gone;
    {
      std::unique_lock<WriterPreferringLock> lock(services_lock_);
      // Swapping under the write lock empties the table at once, so lookups made from here on find
      // no service.
      gone.swap(services_);
    }
    gone.clear();  // the holders live on in `holders`
    // Leaves first: a holder whose instance nobody else references goes now;
    // one whose instance another service still holds waits for a later pass.
    for (bool removed = true; removed;) {
      removed = false;
      for (auto it = holders.begin(); it != holders.end();) {
        if ((*it)->IsInstanceFree() == oxa::kOk) {
          it = holders.erase(it);
          removed = true;
        } else {
          ++it;
        }
      }
    }
    // What is left is referenced from outside and dies with its last user.
  } catch (...) {
    // Lock failures surface as std::system_error and are turned into a result code here.
    return oxa::CurrentExceptionToResultCode();
  }
  return oxa::kOk;
}

// static_cast picks the right base subobject for each interface. AddRef gives the caller its own
// reference. Unlisted ids, including IServiceLocator's own, return false and go on to the service
// table.
bool SLocImpl::OwnFace(oxa::iid_t iid, void** out) {
  oxa::IObject* face = nullptr;
  switch (iid) {
    case oxa::IFactoryRegistry::kIid:
      face = static_cast<oxa::IFactoryRegistry*>(this);
      break;
    case ITracerCategoryFilter::kIid:
      face = static_cast<ITracerCategoryFilter*>(this);
      break;
    case ILocatorController::kIid:
      face = static_cast<ILocatorController*>(this);
      break;
    case oxa::ITracer::kIid:
      face = static_cast<oxa::ITracer*>(this);
      break;
    case oxa::IAllocator::kIid:
      face = static_cast<oxa::IAllocator*>(this);
      break;
    default:
      return false;
  }
  face->AddRef();
  *out = face;
  return true;
}

oxa::intrusive_ptr<IServiceHolder> SLocImpl::FindService(oxa::iid_t iid, uint32_t service_id) {
  std::shared_lock<WriterPreferringLock> lock(services_lock_);
  // A nonzero id is an exact key; iid is not checked here because the holder's GetService checks
  // it.
  if (service_id != 0) {
    auto it = services_.find(service_id);
    return it == services_.end() ? nullptr : it->second;
  }
  // With id 0 the map is walked in ascending service-id order, and the first holder whose
  // SupportsInterface does not fail wins.
  for (auto& entry : services_) {
    if (entry.second && !oxa::Failed(entry.second->SupportsInterface(iid))) return entry.second;
  }
  return nullptr;
}

oxa::result_t SLocImpl::LookUp(oxa::iid_t iid, uint32_t service_id, void** out) {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  // Own faces are checked first, so they win over any service listing the same iid.
  if (OwnFace(iid, out)) return oxa::kOk;
  oxa::intrusive_ptr<IServiceHolder> holder = FindService(iid, service_id);
  if (!holder) return oxa::kErrInterfaceNotSupported;
  // Created outside the table lock: a construction may look other services up.
  return holder->GetService(static_cast<oxa::IServiceLocator*>(this), iid, out);
}

oxa::result_t SLocImpl::GetInterface(oxa::iid_t iid, uint32_t service_id, void** out) noexcept {
  try {
    return LookUp(iid, service_id, out);
  } catch (...) {
    return oxa::CurrentExceptionToResultCode();
  }
}

// The uint32_t size caps one block below 4 GiB, and Reallocate with a null pointer behaves as
// Allocate.
void* SLocImpl::Allocate(uint32_t size) noexcept { return std::malloc(size); }
void* SLocImpl::Reallocate(void* p, uint32_t size) noexcept { return std::realloc(p, size); }
void SLocImpl::Free(void* p) noexcept { std::free(p); }

// Every tracing call reports kErrUnspecifiedError, so callers see tracing as unavailable.
oxa::result_t SLocImpl::AllocMessage(uint32_t, char**, uint32_t) noexcept {
  return oxa::kErrUnspecifiedError;
}
oxa::result_t SLocImpl::WriteMessage(char*, int32_t) noexcept { return oxa::kErrUnspecifiedError; }
oxa::result_t SLocImpl::IsCategoryEnabled(const char*, uint32_t) noexcept {
  return oxa::kErrUnspecifiedError;
}

oxa::result_t SLocImpl::RegisterFactory(oxa::clsid_t clsid, oxa::IObjectFactory* factory) noexcept {
  if (factory == nullptr) return oxa::kErrInvalidArgument;
  try {
    std::unique_lock<std::shared_mutex> lock(factories_lock_);
    // emplace leaves an existing entry untouched, so a second factory for the same class id is
    // dropped while the call still returns kOk.
    factories_.emplace(clsid, oxa::intrusive_ptr<oxa::IObjectFactory>(factory));
  } catch (const std::exception&) {
    // Any std::exception, including a std::system_error from the mutex, is reported as out of
    // memory.
    return oxa::kErrOutOfMemory;
  }
  return oxa::kOk;
}

oxa::result_t SLocImpl::UnregisterFactory(oxa::clsid_t clsid) noexcept {
  // Declared before the lock guard, so it is destroyed after the guard and the factory is released
  // without the write lock held.
  oxa::intrusive_ptr<oxa::IObjectFactory> gone;  // released after unlocking
  std::unique_lock<std::shared_mutex> lock(factories_lock_);
  auto it = factories_.find(clsid);
  if (it == factories_.end()) return oxa::kFalse;
  gone = std::move(it->second);
  factories_.erase(it);
  return oxa::kOk;
}

oxa::result_t SLocImpl::GetFactory(oxa::clsid_t clsid, oxa::IObjectFactory** out) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  std::shared_lock<std::shared_mutex> lock(factories_lock_);
  auto it = factories_.find(clsid);
  if (it == factories_.end() || !it->second) return oxa::kErrNotSupported;
  // The reference is taken under the shared lock so the entry cannot be removed between the find
  // and the AddRef.
  it->second->AddRef();
  *out = it->second.get();
  return oxa::kOk;
}

// Unlike its siblings this method may throw, on a null holder; a duplicate id returns kFalse and
// keeps the first holder.
oxa::result_t SLocImpl::RegisterService(uint32_t service_id, IServiceHolder* holder) {
  if (holder == nullptr) throw std::invalid_argument("Adding NULL instead of service holder");
  try {
    std::unique_lock<WriterPreferringLock> lock(services_lock_);
    if (services_.count(service_id) != 0) return oxa::kFalse;
    services_.emplace(service_id, oxa::intrusive_ptr<IServiceHolder>(holder));
  } catch (const std::exception&) {
    return oxa::kErrOutOfMemory;
  }
  return oxa::kOk;
}

// An unknown id still yields kOk.
oxa::result_t SLocImpl::UnregisterService(uint32_t service_id) noexcept {
  oxa::intrusive_ptr<IServiceHolder> gone;  // released after unlocking
  try {
    std::unique_lock<WriterPreferringLock> lock(services_lock_);
    auto it = services_.find(service_id);
    if (it != services_.end()) {
      gone = std::move(it->second);
      services_.erase(it);
    }
  } catch (const std::exception&) {
    return oxa::kErrOutOfMemory;
  }
  return oxa::kOk;
}

oxa::result_t SLocImpl::GetServiceHolder(uint32_t service_id, IServiceHolder** out) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  oxa::intrusive_ptr<IServiceHolder> holder;
  try {
    std::shared_lock<WriterPreferringLock> lock(services_lock_);
    auto it = services_.find(service_id);
    if (it == services_.end() || !it->second) return oxa::kErrNotFound;
    holder = it->second;
  } catch (...) {
    return oxa::CurrentExceptionToResultCode();
  }
  // The holder is copied under the lock and queried after it, so the caller gets a counted
  // reference through the holder's own interface map.
  return holder->QueryInterface(IServiceHolder::kIid, reinterpret_cast<void**>(out));
}

oxa::result_t ShutdownLocator(oxa::IServiceLocator* locator) noexcept {
  // Only locators derived from SLocImpl pass the cast; any other IServiceLocator gets
  // kErrInterfaceNotSupported.
  auto* impl = dynamic_cast<SLocImpl*>(locator);
  if (impl == nullptr) return oxa::kErrInterfaceNotSupported;
  return impl->Shutdown();
}

}  // namespace zemsdk_helpers
