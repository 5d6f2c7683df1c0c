// The system module's type descriptors and its three static descriptor
// registries (class ids 0xCA52FE06, 0xE8A0F48B, 0x525425F5). A type listed
// in several namespaces has one descriptor record, found through each.
#pragma once

#include "oxa/metainfo/metainfo_registry.h"
#include "oxa/metainfo/type_descriptor.h"

namespace oxa {

// The system module's descriptor of `id`, or null.
const SerObjDescriptor* FindSystemDescriptor(type_id_t id) noexcept;

const TypeDescriptorTable& OxaServicesDescriptorTable() noexcept;
const TypeDescriptorTable& ThreadManagerDescriptorTable() noexcept;
const TypeDescriptorTable& SchedulerDescriptorTable() noexcept;

}  // namespace oxa

namespace OxaServicesMetaInfoDescriptorsNamespace {
class TypeDescriptorStaticRegistry : public oxa::StaticDescriptorRegistryBase {
 public:
  explicit TypeDescriptorStaticRegistry(oxa::IServiceLocator* locator)
      : StaticDescriptorRegistryBase(locator, oxa::OxaServicesDescriptorTable()) {}

 protected:
  ~TypeDescriptorStaticRegistry() = default;
};
}  // namespace OxaServicesMetaInfoDescriptorsNamespace

namespace ThreadManagerMetaInfoDescriptorsNamespace {
class TypeDescriptorStaticRegistry : public oxa::StaticDescriptorRegistryBase {
 public:
  explicit TypeDescriptorStaticRegistry(oxa::IServiceLocator* locator)
      : StaticDescriptorRegistryBase(locator, oxa::ThreadManagerDescriptorTable()) {}

 protected:
  ~TypeDescriptorStaticRegistry() = default;
};
}  // namespace ThreadManagerMetaInfoDescriptorsNamespace

namespace SchedulerMetaInfoDescriptorsNamespace {
class TypeDescriptorStaticRegistry : public oxa::StaticDescriptorRegistryBase {
 public:
  explicit TypeDescriptorStaticRegistry(oxa::IServiceLocator* locator)
      : StaticDescriptorRegistryBase(locator, oxa::SchedulerDescriptorTable()) {}

 protected:
  ~TypeDescriptorStaticRegistry() = default;
};
}  // namespace SchedulerMetaInfoDescriptorsNamespace
