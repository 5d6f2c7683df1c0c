// Data storages of the categories kept in storages (store type 3): the
// product's category-storage factory (outside this system, found through
// the locator), the adapters that present one of its storages to the
// updater core, and the provider the core asks for those categories.
//
// An adapter is used by one update task at a time; its reference count is
// atomic, nothing else is guarded. The provider is owned by the task.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "oxa/io.h"
#include "oxa/object.h"
#include "oxa/types/string.h"
#include "updater/tasks/property_bag.h"
#include "varno/index/file_info.h"
#include "varno/run/storage_interfaces.h"

namespace storage {
class IDataStorage;
}  // namespace storage

namespace updater {

// Property ids of a stored file (its oxa::IPropertyBag, answered by the
// file's stream).
constexpr uint32_t kPropertyHash = 0x38551E72u;         // 32-byte digest
constexpr uint32_t kPropertyMd5 = 0xCD69D24Eu;          // 16-byte MD5
constexpr uint32_t kPropertyApplyAction = 0x9F0A0288u;  // texts of the description
constexpr uint32_t kPropertyApplyPeriod = 0x1D7E90D4u;
constexpr uint32_t kPropertyFixName = 0x71582D59u;
constexpr uint32_t kPropertyActionText = 0x752C5E08u;
constexpr uint32_t kPropertyIsIndex = 0xA0F10F1Du;  // boolean

// A storage being built: files are written into it and become visible on
// Commit.
class IDataStorageBuilder : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x5D2B7C10u;
  // mode 1 creates (or truncates) the file.
  [[nodiscard]] virtual oxa::result_t OpenItem(const oxa::types::u16string_t& name, uint32_t mode,
                                               oxa::IIO** stream) = 0;
  // An existing file; kErrNotFound, kErrFileNotFound or kErrPathNotFound
  // when it is not there.
  [[nodiscard]] virtual oxa::result_t GetItem(const oxa::types::u16string_t& name,
                                              oxa::IIO** stream) = 0;
  [[nodiscard]] virtual oxa::result_t GetItemProperties(const oxa::types::u16string_t& name,
                                                        oxa::IPropertyBag** bag) = 0;
  [[nodiscard]] virtual oxa::result_t Commit() = 0;

 protected:
  ~IDataStorageBuilder() = default;
};

// The product's category-storage factory.
class ICategoryStorageFactory : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xA0ECF4C5u;
  [[nodiscard]] virtual oxa::result_t CreateBuilder(const oxa::types::u16string_t& name, bool flag,
                                                    IDataStorageBuilder** out) = 0;

 protected:
  ~ICategoryStorageFactory() = default;
};

// Its extended face: opens a storage for reading; kErrNotReady when the
// storage does not exist yet.
class ICategoryStorageFactoryExtended : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x58979B9Au;
  [[nodiscard]] virtual oxa::result_t OpenStorage(const oxa::types::u16string_t& name, bool flag,
                                                  storage::IDataStorage** out) = 0;

 protected:
  ~ICategoryStorageFactoryExtended() = default;
};

// Digest block of a stored file: the 32-byte digest, then the MD5.
using DigestBlock = std::array<uint8_t, kDigestRecordSize>;

// What a storage adapter offers beyond the core's faces: writing files
// with their digests and properties, and giving up the update.
class IStorageAdaptorUpdate : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x70F0B2C8u;
  [[nodiscard]] virtual oxa::result_t PutFile(const oxa::types::u16string_t& name,
                                              const DigestBlock& digests, oxa::IIO* source) = 0;
  // `*stream` null with kErrNotFound (or the builder's "no file" codes)
  // when the file is not there.
  [[nodiscard]] virtual oxa::result_t GetFile(const oxa::types::u16string_t& name,
                                              DigestBlock* digests, oxa::IIO** stream) = 0;
  // 27 (the core's failure) when aborted or on any failure.
  [[nodiscard]] virtual oxa::result_t StoreAdditionalProperties(const oxa::types::u16string_t& name,
                                                                const VARNO::FileInfo& file) = 0;
  [[nodiscard]] virtual oxa::result_t Commit() = 0;
  [[nodiscard]] virtual oxa::result_t Abort() = 0;

 protected:
  ~IStorageAdaptorUpdate() = default;
};

// A read-only adapter over `storage` (may be null: every file is missing).
// Its faces: IStorageAdaptor, storage::IDataStorage, IDataStorageUpdateable
// and IStorageAdaptorUpdate.
oxa::intrusive_ptr<IDataStorageUpdateable> CreateReadonlyStorageAdapter(
    oxa::IObject* environment, oxa::ITracer* tracer, storage::IDataStorage* storage);
// An adapter writing into `builder` (not null).
oxa::intrusive_ptr<IDataStorageUpdateable> CreateBuilderAdapter(oxa::ITracer* tracer,
                                                                IDataStorageBuilder* builder);

// The categories of store type 3 and a storage adapter for each, as the
// core asks for them. Without a legacy categories provider it lists none.
class UpdateableCategoriesInfoProvider final : public VARNO::IUpdateableCategoriesProvider {
 public:
  // Throws oxa::SystemException when the provider's list cannot be read,
  // oxa::GetInterfaceException when storage categories exist but no
  // storage factory does.
  explicit UpdateableCategoriesInfoProvider(oxa::IServiceLocator* locator);
  ~UpdateableCategoriesInfoProvider() = default;

  std::vector<VARNO::NoCaseString> getUpdateableCategories() override {
    return storageCategoryNames_;
  }
  // Throws oxa::SystemException when the factory fails.
  oxa::intrusive_ptr<oxa::IObject> createStorageAdaptor(const VARNO::NoCaseString& name,
                                                        int32_t flag, bool readOnly) override;

 private:
  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
  std::vector<VARNO::NoCaseString> storageCategoryNames_;
  oxa::intrusive_ptr<ICategoryStorageFactory> storageFactory_;
};

}  // namespace updater
