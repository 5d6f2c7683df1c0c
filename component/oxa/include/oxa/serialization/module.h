// The serialization module's class-id switch and the serializable data
// storage's interfaces.
//
// The framework's class lookup asks this module first and the system module
// second (oxa::system::GetObjectFactory); a class id unknown to both is
// answered with kErrNotImplemented.
#pragma once

#include "oxa/object.h"
#include "oxa/serialization/storage.h"
#include "oxa/types/string.h"

namespace oxa {
namespace serialization {

constexpr clsid_t kClsidJsonStorageFactory = 0x0D08A85Cu;
constexpr clsid_t kClsidSerializableDataStorageFactory = 0x3138F78Du;
constexpr clsid_t kClsidBinarySerializerFactory3 = 0x387255CDu;
constexpr clsid_t kClsidBinarySerializerFactory2 = 0x4F75655Bu;
constexpr clsid_t kClsidStorageSerializerFactory = 0x66053A85u;
constexpr clsid_t kClsidStorageSerializer = 0x79131E29u;
constexpr clsid_t kClsidBinarySerializer = 0x7BBEDF0Du;
constexpr clsid_t kClsidBinarySerializerFactory = 0xA5FD79B7u;

// For a class id of this module stores a new factory (counted for the
// caller) in `*out` and returns 0 (or the factory's creation failure); any
// other id sets `*out` to null and returns kErrNotImplemented. `locator` (may be
// null) is used only to trace a failure. Any thread.
[[nodiscard]] result_t GetObjectFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept;

}  // namespace serialization

class ISerializableDataStorageEnumerator;

// Named records kept as child nodes of one storage node, written and read
// by the storage serializer. Names are UTF-16 (UTF-8 in the storage).
// Thread-safety: every operation, and every operation of its enumerators,
// holds one recursive mutex.
class ISerializableDataStorage : public IObject {
 public:
  static constexpr iid_t kIid = 0xDE276F45u;

  // Reads the record `name` into `object` (created when it has no data).
  [[nodiscard]] virtual result_t LoadData(const types::u16string_t& name, SerObjectRef* object) = 0;
  // Replaces the record `name`; a failed write leaves no partial record.
  [[nodiscard]] virtual result_t SaveData(const types::u16string_t& name, const SerObjectRef* object) = 0;
  [[nodiscard]] virtual result_t DeleteData(const types::u16string_t& name) = 0;
  // 0 when the record exists, 1 when not.
  [[nodiscard]] virtual result_t HasData(const types::u16string_t& name) = 0;
  // An enumerator over the records; it keeps this storage alive.
  [[nodiscard]] virtual result_t CreateEnumerator(ISerializableDataStorageEnumerator** enumerator) = 0;
  [[nodiscard]] virtual result_t Clear() = 0;

 protected:
  ~ISerializableDataStorage() = default;
};

class ISerializableDataStorageEnumerator : public IObject {
 public:
  static constexpr iid_t kIid = 0xA548C767u;

  [[nodiscard]] virtual result_t Reset() = 0;
  // 0 while a record is at the new position, 1 past the last.
  [[nodiscard]] virtual result_t MoveNext() = 0;
  // kErrOutOfRange before the first MoveNext.
  [[nodiscard]] virtual result_t GetName(types::u16string_t* name) = 0;
  [[nodiscard]] virtual result_t GetData(types::u16string_t* name, SerObjectRef* object) = 0;

 protected:
  ~ISerializableDataStorageEnumerator() = default;
};

class ISerializableDataStorageFactory : public IObject {
 public:
  static constexpr iid_t kIid = 0x6E70FD8Au;

  // A storage over `node`, using the locator's storage serializer.
  [[nodiscard]] virtual result_t CreateStorage(IStorage* node, ISerializableDataStorage** storage) = 0;

 protected:
  ~ISerializableDataStorageFactory() = default;
};

}  // namespace oxa
