// Meta-info registries: type id -> static descriptor.
//
// oxa::IStructMetaInfoRegistry and oxa::IMetaInfoProvider are offered by the
// static descriptor registries of each module and by the global registry;
// the global registry (class id 0xD7F83506, oxa::IGlobalStructMetaInfoRegistry)
// holds directly registered descriptors and consults its providers, caching
// what they answer.
//
// Thread-safety: every operation of the global registry may run from any
// thread at once (one writer-preferring read-write lock). Providers are
// called under its read lock and must not call back into it.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "oxa/metainfo/type_descriptor.h"
#include "oxa/object.h"
#include "oxa/object/service_strategy.h"
#include "oxa/system/sync/lock_traits.h"
#include "oxa/types/vector.h"

namespace oxa {

using TypeIdVector = types::vector_t<type_id_t>;

class IStructMetaInfoRegistry : public IObject {
 public:
  static constexpr iid_t kIid = 0xA53230CBu;

  [[nodiscard]] virtual result_t GetTypeIds(TypeIdVector* ids) = 0;
  // kErrNotFound when the id is unknown (`*out` unchanged).
  [[nodiscard]] virtual result_t GetMetaInfo(type_id_t id, const SerObjDescriptor** out) = 0;
  [[nodiscard]] virtual result_t Register(const SerObjDescriptor* descriptor) = 0;
  [[nodiscard]] virtual result_t Unregister(type_id_t id) = 0;

 protected:
  ~IStructMetaInfoRegistry() = default;
};

class IMetaInfoProvider : public IObject {
 public:
  static constexpr iid_t kIid = 0xFE7DA4E6u;

  [[nodiscard]] virtual result_t GetMetaInfo(type_id_t id, const SerObjDescriptor** out) = 0;
  [[nodiscard]] virtual result_t RegisterWithId(type_id_t id, const SerObjDescriptor* descriptor) = 0;
  [[nodiscard]] virtual result_t Register(const SerObjDescriptor* descriptor) = 0;

 protected:
  ~IMetaInfoProvider() = default;
};

class IGlobalStructMetaInfoRegistry : public IObject {
 public:
  static constexpr iid_t kIid = 0x9F0EFFD8u;

  // kErrFound when `provider` is already in the list.
  [[nodiscard]] virtual result_t AddProvider(IStructMetaInfoRegistry* provider) = 0;
  // Empties the cache; kErrNotFound when `provider` is not in the list.
  [[nodiscard]] virtual result_t RemoveProvider(IStructMetaInfoRegistry* provider) = 0;

 protected:
  ~IGlobalStructMetaInfoRegistry() = default;
};

// Descriptors registered directly, sorted by type id, under one lock.
class MetaInfoRegistryBase : public ObjectRootEx<AllocatorTracerLocatorStrategy>,
                             public object::Ifaces<IStructMetaInfoRegistry, IMetaInfoProvider> {
 public:
  explicit MetaInfoRegistryBase(IServiceLocator* locator);

  // Second construction step: creates the lock.
  [[nodiscard]] result_t FinalConstruct() noexcept { return lock_.Init(); }

  [[nodiscard]] result_t GetTypeIds(TypeIdVector* ids) noexcept override;
  [[nodiscard]] result_t GetMetaInfo(type_id_t id, const SerObjDescriptor** out) noexcept override;
  // kErrFound when the id is registered already (the first one stays).
  [[nodiscard]] result_t Register(const SerObjDescriptor* descriptor) noexcept override;
  [[nodiscard]] result_t Unregister(type_id_t id) noexcept override;
  // kErrInvalidArgument when `id` is not the descriptor's own id.
  [[nodiscard]] result_t RegisterWithId(type_id_t id,
                                        const SerObjDescriptor* descriptor) noexcept override;

 protected:
  ~MetaInfoRegistryBase() = default;

  [[nodiscard]] result_t GetOwnMetaInfo(type_id_t id, const SerObjDescriptor** out);
  RWLock& lock() noexcept { return lock_; }

 private:
  struct Entry {
    type_id_t id;
    const SerObjDescriptor* descriptor;
  };

  types::vector_t<Entry> own_;
  RWLock lock_;
};

namespace services {

class MetaInfoRegistryImpl : public MetaInfoRegistryBase, public IGlobalStructMetaInfoRegistry {
 public:
  using interfaces =
      InterfaceList<IStructMetaInfoRegistry, IMetaInfoProvider, IGlobalStructMetaInfoRegistry>;

  explicit MetaInfoRegistryImpl(IServiceLocator* locator) : MetaInfoRegistryBase(locator) {}

  // Own descriptors first, then the cache, then the providers in order of
  // addition (the first that answers decides; its answer is cached).
  // Type id 0 is refused with kErrExceptionHasNoResultCode.
  [[nodiscard]] result_t GetMetaInfo(type_id_t id, const SerObjDescriptor** out) noexcept override;
  // The own ids, then each provider's ids inserted at the front.
  [[nodiscard]] result_t GetTypeIds(TypeIdVector* ids) noexcept override;
  [[nodiscard]] result_t AddProvider(IStructMetaInfoRegistry* provider) noexcept override;
  [[nodiscard]] result_t RemoveProvider(IStructMetaInfoRegistry* provider) noexcept override;

 protected:
  ~MetaInfoRegistryImpl();

 private:
  std::vector<intrusive_ptr<IStructMetaInfoRegistry>> providers_;
  std::unordered_map<type_id_t, const SerObjDescriptor*> cache_;
};

}  // namespace services

// A module's fixed table of descriptors, published as a registry that
// cannot change (Register, Unregister and RegisterWithId give kErrNotImplemented).
struct TypeDescriptorTableEntry {
  type_id_t id;
  const SerObjDescriptor* descriptor;
};

struct TypeDescriptorTable {
  const TypeDescriptorTableEntry* entries;
  uint32_t count;
};

class StaticDescriptorRegistryBase : public ObjectRootEx<AllocatorStrategy>,
                                     public object::Ifaces<IStructMetaInfoRegistry, IMetaInfoProvider> {
 public:
  StaticDescriptorRegistryBase(IServiceLocator* locator, const TypeDescriptorTable& table)
      : ObjectRootEx(locator), table_(table) {}

  // Appends the table's ids in table order.
  [[nodiscard]] result_t GetTypeIds(TypeIdVector* ids) noexcept override;
  [[nodiscard]] result_t GetMetaInfo(type_id_t id, const SerObjDescriptor** out) noexcept override;
  [[nodiscard]] result_t Register(const SerObjDescriptor* descriptor) noexcept override;
  [[nodiscard]] result_t Unregister(type_id_t id) noexcept override;
  [[nodiscard]] result_t RegisterWithId(type_id_t id,
                                        const SerObjDescriptor* descriptor) noexcept override;

 protected:
  ~StaticDescriptorRegistryBase() = default;

 private:
  const TypeDescriptorTable table_;
};

}  // namespace oxa
