// oxa::SerializableDataStorage, its enumerator and factory (see
// oxa/serialization/module.h).
#pragma once

#include <cstdint>
#include <mutex>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/object/service_strategy.h"
#include "oxa/serialization/module.h"

namespace oxa {

// A name-keyed store of serialized objects over one IStorage node, made through
// SerializableDataStorageFactory and usable once Init has succeeded.
class SerializableDataStorage : public ObjectRootEx<AllocatorTracerLocatorStrategy>,
                                public object::Ifaces<ISerializableDataStorage> {
 public:
  explicit SerializableDataStorage(IServiceLocator* locator) : ObjectRootEx(locator) {}

  // Keeps `node` and asks the locator for the storage serializer.
  [[nodiscard]] result_t Init(IStorage* node) noexcept;

  [[nodiscard]] result_t LoadData(const types::u16string_t& name,
                                  SerObjectRef* object) noexcept override;
  [[nodiscard]] result_t SaveData(const types::u16string_t& name,
                                  const SerObjectRef* object) noexcept override;
  [[nodiscard]] result_t DeleteData(const types::u16string_t& name) noexcept override;
  [[nodiscard]] result_t HasData(const types::u16string_t& name) noexcept override;
  [[nodiscard]] result_t CreateEnumerator(
      ISerializableDataStorageEnumerator** enumerator) noexcept override;
  [[nodiscard]] result_t Clear() noexcept override;

 protected:
  ~SerializableDataStorage() = default;

 private:
  // Fetched by Init from the locator; turns objects into node contents and back.
  intrusive_ptr<IStorageSerializer> serializer_;
  // The node whose children hold the saved objects, one child per name.
  intrusive_ptr<IStorage> storage_;
  // Guards each data call. It is recursive so a thread that already holds it can call in again,
  // and it is shared by address with each enumerator this storage creates.
  std::recursive_mutex lock_;
};

// A cursor over the children of the storage node, moved with Reset and MoveNext and read with
// GetName and GetData.
class SerializableDataStorageEnum : public ObjectRootEx<AllocatorTracerLocatorStrategy>,
                                    public object::Ifaces<ISerializableDataStorageEnumerator> {
 public:
  explicit SerializableDataStorageEnum(IServiceLocator* locator) : ObjectRootEx(locator) {}

  // kErrUnexpected when any of them is null. `lock` belongs to `owner`, the
  // storage that made the enumerator, which is kept alive with it.
  [[nodiscard]] result_t Init(IObject* owner, IStorageSerializer* serializer, IStorage* storage,
                              std::recursive_mutex* lock) noexcept;

  [[nodiscard]] result_t Reset() noexcept override;
  [[nodiscard]] result_t MoveNext() noexcept override;
  [[nodiscard]] result_t GetName(types::u16string_t* name) noexcept override;
  [[nodiscard]] result_t GetData(types::u16string_t* name, SerObjectRef* object) noexcept override;

 protected:
  ~SerializableDataStorageEnum() = default;

 private:
  // Keeps the creating storage alive, and with it the mutex that lock_ points to.
  intrusive_ptr<IObject> owner_;
  intrusive_ptr<IStorageSerializer> serializer_;
  intrusive_ptr<IStorage> storage_;
  // Index of the current child; -1 means before the first one.
  int32_t position_ = -1;
  // Not owned; points at the owner's mutex.
  std::recursive_mutex* lock_ = nullptr;
};

// Makes SerializableDataStorage objects over a node given by the caller.
class SerializableDataStorageFactory : public ObjectRootEx<CompositeServiceStrategyHelper<AllocatorStrategy, ServiceLocatorStrategy>>,
                                       public object::Ifaces<ISerializableDataStorageFactory> {
 public:
  explicit SerializableDataStorageFactory(IServiceLocator* locator) : ObjectRootEx(locator) {}

  [[nodiscard]] result_t CreateStorage(IStorage* node,
                                       ISerializableDataStorage** storage) noexcept override;

 protected:
  ~SerializableDataStorageFactory() = default;
};

}  // namespace oxa
