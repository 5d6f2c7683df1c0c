// updater::StorageManager: the run's data storages, one per storage name the
// product's storage source lists, kept by name (without case), with the
// install steps (mark modified, apply, complete) forwarded to them. Other
// names are resolved through the source and the answer cached.
//
// Owns references to the source, the factory, its storages and the kept
// decoder object. Used from the update run's thread only.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "varno/base/log.h"
#include "varno/base/nocase_string.h"
#include "varno/index/index_reader.h"
#include "varno/run/storage_interfaces.h"

namespace VARNO {

// What the comparison and the index reader ask of the run's storages.
class IStorageManager : public IComponentNameResolver {
 public:
  virtual ~IStorageManager() = default;
  // The storage a name leads to, or null.
  virtual oxa::intrusive_ptr<updater::IDataStorageUpdateable> GetStorage(
      const NoCaseString& name) = 0;
  NoCaseString ResolveName(const NoCaseString& name) override = 0;
  // Whether patches are kept in storages too.
  virtual bool keepsPatches() const { return false; }
};

}  // namespace VARNO

namespace updater {

// 0x8000004C: the name is not in the map.
constexpr oxa::result_t kErrStorageNotFound = oxa::kErrNotFound;

class StorageManager : public VARNO::IStorageManager {
 public:
  // Throws oxa::SystemException with the failing code when a storage cannot
  // be created or is not updateable. Any argument may be null.
  StorageManager(IStorageSource* source, oxa::IObject* factory,
                 VARNO::IUpdateableCategoriesProvider* categories, bool readOnly,
                 int32_t secondFlag, VARNO::Log& log);
  ~StorageManager() override;
  StorageManager(const StorageManager&) = delete;
  StorageManager& operator=(const StorageManager&) = delete;

  oxa::intrusive_ptr<IDataStorageUpdateable> GetStorage(const VARNO::NoCaseString& name) override {
    return findStorage(name);
  }
  VARNO::NoCaseString ResolveName(const VARNO::NoCaseString& name) override;

  oxa::intrusive_ptr<IDataStorageUpdateable> findStorage(const VARNO::NoCaseString& name);
  [[nodiscard]] oxa::result_t markModified(const VARNO::NoCaseString& name);
  [[nodiscard]] oxa::result_t applyUpdate(const VARNO::NoCaseString& name);
  [[nodiscard]] oxa::result_t completeUpdate(const VARNO::NoCaseString& name);
  // False with the folder when the map holds the name; true otherwise.
  bool getPath(const VARNO::NoCaseString& name, VARNO::NoCaseString& path) const;
  void collectStorages(std::vector<oxa::intrusive_ptr<IDataStorageUpdateable>>& out) const;
  [[nodiscard]] oxa::result_t applyAll();
  [[nodiscard]] oxa::result_t completeAll();
  oxa::IObject* keptInterface() const noexcept { return kept_.get(); }
  bool hasCategories() const noexcept { return hasCategories_; }
  bool isUpdateOpen(const VARNO::NoCaseString& name) const;
  bool isModified(const VARNO::NoCaseString& name) const;

 private:
  struct Entry {
    oxa::intrusive_ptr<IDataStorageUpdateable> storage;
    bool updateOpen = false;
    bool modified = false;
    VARNO::NoCaseString path;
  };
  struct CacheEntry {
    oxa::intrusive_ptr<IDataStorageUpdateable> storage;
    VARNO::NoCaseString resolved;
  };
  const CacheEntry& resolve(const VARNO::NoCaseString& name);

  VARNO::Log& log_;
  bool hasCategories_ = false;
  oxa::intrusive_ptr<IStorageSource> source_;
  oxa::intrusive_ptr<IDataStorageFactoryExtended> factory_;
  oxa::intrusive_ptr<oxa::IObject> kept_;
  std::map<VARNO::NoCaseString, Entry, VARNO::NoCaseLess> map_;
  std::map<VARNO::NoCaseString, CacheEntry, VARNO::NoCaseLess> cache_;
};

// Wraps a plain factory as the extended one.
oxa::intrusive_ptr<IDataStorageFactoryExtended> CreateDataStorageFactoryAdaptor(
    IDataStorageFactory* factory);

}  // namespace updater
