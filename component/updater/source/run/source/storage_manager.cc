/*
 * Opens one updateable data storage for each name an IStorageSource lists, and keeps per-storage
 * flags that drive an apply-then-commit change cycle during the update run. The constructor adapts
 * the factory object to IDataStorageFactoryExtended, wrapping a plain IDataStorageFactory when
 * needed. It also keeps the first object found that answers kStoredBasesDecoderIid. Names the
 * categories provider declares updateable get that provider's adaptors; all other names get
 * storages created in their folder. Names not found in the map go through resolve, which asks the
 * source for an alias once and caches the answer together with the storage that alias maps to.
 */
#include "varno/run/storage_manager.h"

#include <new>

#include "oxa/exceptions.h"

namespace updater {
namespace {

using VARNO::NoCaseString;

// Forwards createStorage to a plain IDataStorageFactory so it can be used through the extended
// interface. It holds a counted reference to the wrapped factory.
class DataStorageFactoryAdaptor : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                                  public oxa::object::Ifaces<IDataStorageFactoryExtended> {
 public:
  explicit DataStorageFactoryAdaptor(IDataStorageFactory* factory) : factory_(factory) {}

  oxa::result_t createStorage(const NoCaseString& path, uint32_t flags, const NoCaseString& name,
                              oxa::IObject** storage) noexcept override {
    return factory_->createStorage(path, flags, name, storage);
  }

 protected:
  // The protected destructor means the object can only be destroyed through its reference count,
  // not deleted from outside.
  ~DataStorageFactoryAdaptor() = default;

 private:
  oxa::intrusive_ptr<IDataStorageFactory> factory_;
};

// Linear scan using NoCaseString's ==; an empty list matches nothing.
bool IsCategory(const std::vector<NoCaseString>& categories, const NoCaseString& name) {
  for (const auto& c : categories) {
    if (c == name) return true;
  }
  return false;
}

}  // namespace

oxa::intrusive_ptr<IDataStorageFactoryExtended> CreateDataStorageFactoryAdaptor(
    IDataStorageFactory* factory) {
  // Uses nothrow new and then throws bad_alloc itself, so an allocation failure surfaces as the
  // standard exception.
  auto* object = new (std::nothrow) oxa::Object<DataStorageFactoryAdaptor>(factory);
  if (object == nullptr) throw std::bad_alloc();
  return oxa::intrusive_ptr<IDataStorageFactoryExtended>(object);
}

StorageManager::StorageManager(IStorageSource* source, oxa::IObject* factory,
                               VARNO::IUpdateableCategoriesProvider* categories, bool readOnly,
                               int32_t secondFlag, VARNO::Log& log)
    : log_(log), source_(source) {
  if (factory != nullptr) {
    // An extended factory is used directly; otherwise a plain one is wrapped. An object offering
    // neither leaves factory_ empty, and the constructor returns before opening anything.
    factory_ = oxa::QueryInterfaceT<IDataStorageFactoryExtended>(factory);
    if (!factory_) {
      if (auto plain = oxa::QueryInterfaceT<IDataStorageFactory>(factory)) {
        factory_ = CreateDataStorageFactoryAdaptor(plain.get());
      }
    }
    oxa::IObject* kept = nullptr;
    if (oxa::Succeeded(
            factory->QueryInterface(kStoredBasesDecoderIid, reinterpret_cast<void**>(&kept)))) {
      // QueryInterface returned an added reference, so reset with false adopts it without adding
      // another.
      kept_.reset(kept, false);
    }
  }
  // Without a source or a factory the map stays empty, and every map-based call reports
  // kErrStorageNotFound.
  if (!source_ || !factory_) return;

  std::vector<NoCaseString> updateable;
  if (categories != nullptr) updateable = categories->getUpdateableCategories();
  hasCategories_ = !updateable.empty();
  std::vector<NoCaseString> names;
  // A failed listing is treated as having no storages rather than as an error.
  if (oxa::Failed(source_->listStorageNames(names))) names.clear();
  // The top bit is always set, bit 0 is added when writable, and bit 30 when secondFlag is 0. For
  // example, a writable run with secondFlag 0 passes 0xC0000001.
  uint32_t flags = 0x80000000u;
  if (!readOnly) flags |= 1u;
  if (secondFlag == 0) flags |= 0x40000000u;

  for (const auto& name : names) {
    // `categories` cannot be null here, since `updateable` is otherwise empty. These entries get
    // an empty path. A missing updateable interface aborts the whole constructor with an
    // exception.
    if (IsCategory(updateable, name)) {
      auto adaptor = categories->createStorageAdaptor(name, secondFlag, readOnly);
      auto storage = oxa::QueryInterfaceT<IDataStorageUpdateable>(adaptor.get());
      if (!storage) throw oxa::SystemException(__FILE__, __LINE__, oxa::kErrInterfaceNotSupported);
      map_[name] = Entry{storage, false, false, NoCaseString()};
      continue;
    }
    NoCaseString path;
    // A name without a folder is logged and skipped, so it never enters the map.
    if (oxa::Failed(source_->getStoragePath(name, path)) || path.empty()) {
      log_.write("storage '" + name + "' has no folder, skipped");
      continue;
    }
    oxa::intrusive_ptr<oxa::IObject> created;
    const oxa::result_t r = factory_->createStorage(path, flags, name, created.Ref());
    // A failed call, or a successful one that returns no object, throws: a single storage that
    // cannot be created stops the manager from being built.
    if (oxa::Failed(r) || !created) {
      throw oxa::SystemException(__FILE__, __LINE__, oxa::Failed(r) ? r : oxa::kErrUnexpected);
    }
    // If the factory did not answer kStoredBasesDecoderIid, the first created storage that does
    // supplies kept_.
    if (!kept_) {
      oxa::IObject* kept = nullptr;
      if (oxa::Succeeded(
              created->QueryInterface(kStoredBasesDecoderIid, reinterpret_cast<void**>(&kept)))) {
        kept_.reset(kept, false);
      }
    }
    auto storage = oxa::QueryInterfaceT<IDataStorageUpdateable>(created.get());
    if (!storage) throw oxa::SystemException(__FILE__, __LINE__, oxa::kErrInterfaceNotSupported);
    // Stored paths always end in '/', so callers can append file names directly.
    if (!path.endsWith("/")) path += '/';
    map_[name] = Entry{storage, false, false, path};
  }
}

StorageManager::~StorageManager() = default;

// Caches each queried name, including misses, so the source is asked at most once per name. A
// failed or empty resolution maps the name to itself with no storage. A distinct alias picks up
// the storage registered under it. Example: 'a' resolving to 'b', which is in map_, caches {b,
// storage of b}.
const StorageManager::CacheEntry& StorageManager::resolve(const NoCaseString& name) {
  auto cached = cache_.find(name);
  if (cached != cache_.end()) return cached->second;
  NoCaseString resolved;
  if (oxa::Failed(source_->resolveStorageName(name, resolved)) || resolved.empty()) resolved = name;
  CacheEntry entry;
  entry.resolved = resolved;
  if (!(resolved == name)) {
    auto found = map_.find(resolved);
    if (found != map_.end()) entry.storage = found->second.storage;
  }
  return cache_.emplace(name, std::move(entry)).first->second;
}

// A direct name wins over an alias. Without a source, null is returned.
oxa::intrusive_ptr<IDataStorageUpdateable> StorageManager::findStorage(const NoCaseString& name) {
  if (!source_) return nullptr;
  auto found = map_.find(name);
  if (found != map_.end()) return found->second.storage;
  return resolve(name).storage;
}

NoCaseString StorageManager::ResolveName(const NoCaseString& name) {
  if (!source_) return name;
  return resolve(name).resolved;
}

// A modified mark makes applyAll commit the storage before applying it again.
oxa::result_t StorageManager::markModified(const NoCaseString& name) {
  auto found = map_.find(name);
  if (found == map_.end()) return kErrStorageNotFound;
  found->second.modified = true;
  return oxa::kOk;
}

// A successful apply opens an update, which completeUpdate or completeAll must commit. A failed
// apply clears the modified mark, so applyAll will not commit first.
oxa::result_t StorageManager::applyUpdate(const NoCaseString& name) {
  auto found = map_.find(name);
  if (found == map_.end()) return kErrStorageNotFound;
  const oxa::result_t r = found->second.storage->applyChanges();
  if (r == oxa::kOk) {
    found->second.updateOpen = true;
  } else {
    found->second.modified = false;
  }
  return r;
}

oxa::result_t StorageManager::completeUpdate(const NoCaseString& name) {
  auto found = map_.find(name);
  if (found == map_.end()) return kErrStorageNotFound;
  // Commits only an open update. It returns kOk whatever commitChanges says, and a failed commit
  // leaves updateOpen set.
  if (found->second.updateOpen && found->second.storage->commitChanges() == oxa::kOk) {
    found->second.updateOpen = false;
  }
  return oxa::kOk;
}

bool StorageManager::getPath(const NoCaseString& name, NoCaseString& path) const {
  auto found = map_.find(name);
  // Returns true when the name is unknown, leaving `path` untouched, and false after filling
  // `path`.
  if (found == map_.end()) return true;
  path = found->second.path;
  return false;
}

void StorageManager::collectStorages(
    std::vector<oxa::intrusive_ptr<IDataStorageUpdateable>>& out) const {
  for (const auto& entry : map_) out.push_back(entry.second.storage);
}

// Skips storages whose update is already open. A modified storage is committed first, and a failed
// commit skips its apply. Each failure overwrites `failure`, so every storage is still visited and
// the last failing code is returned.
oxa::result_t StorageManager::applyAll() {
  oxa::result_t failure = oxa::kOk;
  for (auto& [name, entry] : map_) {
    if (entry.updateOpen) continue;
    if (entry.modified) {
      const oxa::result_t c = entry.storage->commitChanges();
      if (c != oxa::kOk) {
        failure = c;
        continue;
      }
    }
    const oxa::result_t a = entry.storage->applyChanges();
    if (a == oxa::kOk) {
      entry.updateOpen = true;
    } else {
      failure = a;
    }
  }
  return failure;
}

// Commits every storage, open or not, and returns the first failure. It clears neither updateOpen
// nor modified.
oxa::result_t StorageManager::completeAll() {
  oxa::result_t first = oxa::kOk;
  for (auto& entry : map_) {
    const oxa::result_t r = entry.second.storage->commitChanges();
    if (r != oxa::kOk && first == oxa::kOk) first = r;
  }
  return first;
}

bool StorageManager::isUpdateOpen(const NoCaseString& name) const {
  auto found = map_.find(name);
  return found != map_.end() && found->second.updateOpen;
}

bool StorageManager::isModified(const NoCaseString& name) const {
  auto found = map_.find(name);
  return found != map_.end() && found->second.modified;
}

}  // namespace updater
