// The data-storage interfaces the updater core reaches: a storage that can
// be updated and whose items open with their digests, the factories that
// make storages, the product's storage source and its categories provider.
// Every interface is a framework interface: no exception leaves it and
// failures are framework result codes.
#pragma once

#include <cstdint>
#include <vector>

#include "oxa/io.h"
#include "oxa/object.h"
#include "oxa/types/string.h"
#include "varno/base/nocase_string.h"

namespace VARNO {
class FileInfo;
}  // namespace VARNO

namespace updater {

// Size of the metadata record a storage fills when an item is opened: the
// item's signature hash (32 bytes), then its MD5 (16 bytes).
constexpr size_t kDigestRecordSize = 48;

class IDataStorageUpdateable : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x9B8CEFDBu;
  [[nodiscard]] virtual oxa::result_t applyChanges() = 0;
  [[nodiscard]] virtual oxa::result_t commitChanges() = 0;
  // Opens an item for reading and fills its metadata record; `*io` stays
  // null when the item does not exist. REQUIRES: metadata holds 48 bytes.
  [[nodiscard]] virtual oxa::result_t OpenItemWithInfo(const oxa::types::u16string_t& path,
                                                       uint8_t* metadata, oxa::IIO** io) = 0;
  // Brings a storage that is not ready up to date in the background of a run;
  // a storage with nothing to refresh answers 0.
  [[nodiscard]] virtual oxa::result_t refresh() { return oxa::kOk; }

 protected:
  ~IDataStorageUpdateable() = default;
};

// Asked of a storage before an update pass: false from isReady makes the run
// refresh it in the background.
class IDataStorageReadiness : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x30406704u;
  [[nodiscard]] virtual bool isReady() = 0;

 protected:
  ~IDataStorageReadiness() = default;
};

// Asked of a storage item's storage: 0 from checkState means the storage
// wants its items checked although their digests are trusted.
class IStorageCheckRequest : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x31B59F49u;
  [[nodiscard]] virtual oxa::result_t checkState() = 0;

 protected:
  ~IStorageCheckRequest() = default;
};

// A file the installation writes into a component's storage: its content,
// its digests (signature hash, then MD5) and where the index places it.
struct StorageItem {
  VARNO::NoCaseString name;
  VARNO::NoCaseString auxiliaryPath;
  // The downloaded copy the content was read from (empty for inline data).
  VARNO::NoCaseString temporaryPath;
  oxa::IIO* content = nullptr;
  const uint8_t* digests = nullptr;  // kDigestRecordSize bytes
  // The file's record, for the properties a storage keeps beside it.
  const VARNO::FileInfo* file = nullptr;
};

// The folder a storage keeps a component in, and the writing of its items.
class IStorageAdaptor : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x70F0B2C7u;
  [[nodiscard]] virtual oxa::result_t getAuxiliaryPath(VARNO::NoCaseString& path) = 0;
  // Writes (or replaces) one item; it becomes visible when the storage's
  // changes are applied. A storage that cannot be written answers a failure.
  [[nodiscard]] virtual oxa::result_t putItem(const StorageItem&) { return oxa::kErrNotImplemented; }

 protected:
  ~IStorageAdaptor() = default;
};

// A factory that creates storages by path, flags and name.
class IDataStorageFactory : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x815D1B02u;
  [[nodiscard]] virtual oxa::result_t createStorage(const VARNO::NoCaseString& path, uint32_t flags,
                                                    const VARNO::NoCaseString& name,
                                                    oxa::IObject** storage) = 0;

 protected:
  ~IDataStorageFactory() = default;
};

class IDataStorageFactoryExtended : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x815D1B03u;
  [[nodiscard]] virtual oxa::result_t createStorage(const VARNO::NoCaseString& path, uint32_t flags,
                                                    const VARNO::NoCaseString& name,
                                                    oxa::IObject** storage) = 0;

 protected:
  ~IDataStorageFactoryExtended() = default;
};

// The product's storage names and folders.
class IStorageSource : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x5E0F7A11u;
  [[nodiscard]] virtual oxa::result_t listStorageNames(std::vector<VARNO::NoCaseString>& names) = 0;
  [[nodiscard]] virtual oxa::result_t resolveStorageName(const VARNO::NoCaseString& name,
                                                         VARNO::NoCaseString& resolved) = 0;
  [[nodiscard]] virtual oxa::result_t getStoragePath(const VARNO::NoCaseString& name,
                                                     VARNO::NoCaseString& path) = 0;

 protected:
  ~IStorageSource() = default;
};

// Id of the object a manager keeps for decoding stored bases.
constexpr oxa::iid_t kStoredBasesDecoderIid = 0x7E83A0A1u;

// That object: a storage may keep its items in an encoded form; this turns
// plain content into it and back. Negative answers are failures.
class IStoredBasesTransform : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = kStoredBasesDecoderIid;
  // A new stream with the plain form of `in`.
  [[nodiscard]] virtual oxa::result_t Decode(oxa::IIO* in, oxa::IIO** out) = 0;
  // A new stream with the encoded form of `in`.
  [[nodiscard]] virtual oxa::result_t Encode(oxa::IIO* in, oxa::IIO** out) = 0;
  // 0 when `in` is in the encoded form.
  [[nodiscard]] virtual oxa::result_t CheckEncoded(oxa::IIO* in) = 0;

 protected:
  ~IStoredBasesTransform() = default;
};

}  // namespace updater

namespace VARNO {

// The product's updateable categories and their storage adaptors.
class IUpdateableCategoriesProvider {
 public:
  virtual std::vector<NoCaseString> getUpdateableCategories() = 0;
  // A storage for the category (null when none); owned reference.
  virtual oxa::intrusive_ptr<oxa::IObject> createStorageAdaptor(const NoCaseString& name,
                                                                int32_t secondFlag,
                                                                bool readOnly) = 0;

 protected:
  ~IUpdateableCategoriesProvider() = default;
};

}  // namespace VARNO
