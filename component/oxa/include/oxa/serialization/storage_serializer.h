// The storage serializer: described records written into property storages
// and read back, leniently or strictly, with error chains that name the
// failing record type, member and container element.
//
// Node layout of a record: a value "unique_id" (the type id) unless the
// call says no identity; a value per plain member; "<member>_initialized"
// before an optional member with a presence byte, "<member>_enabled" after
// one with an enabled byte; "<member>_type" for value cells and type-erased
// members; a child node per nested record or container; container elements
// as child nodes "0000", "0001", ... (or named by the element's key member)
// or as values "0000", ... for scalar elements.
//
// A serializer keeps no state between calls; calls with distinct data and
// storages may run at once. Reference counts are atomic.
#pragma once

#include "oxa/metainfo/metainfo_registry.h"
#include "oxa/object.h"
#include "oxa/serialization/storage.h"

namespace oxa {

constexpr clsid_t kStorageSerializerClassId = 0x79131E29u;
constexpr clsid_t kStorageSerializerFactoryClassId = 0x66053A85u;

class IStorageSerializerFactory : public IObject {
 public:
  static constexpr iid_t kIid = 0xE2F30FB9u;

  [[nodiscard]] virtual result_t CreateSerializer(IStructMetaInfoRegistry* meta_info, bool use_meta_info,
                                                  IStorageSerializer2** out) = 0;
  [[nodiscard]] virtual result_t CreateSerializerWithExtension(IObject* extension, IStorageSerializer** out) = 0;
  [[nodiscard]] virtual result_t CreateSerializerEx(IStructMetaInfoRegistry* meta_info, bool use_meta_info,
                                                    IObject* extension, IStorageSerializer2** out) = 0;

 protected:
  ~IStorageSerializerFactory() = default;
};

}  // namespace oxa

namespace services {

// A storage serializer over the locator's allocator, tracer and (with
// `use_meta_info`) meta-information provider; `meta_info` may be null.
// Answers 0, or the code of the failed construction (a missing service),
// traced through the locator with `failure_text` (null: "Exception during
// object construction: ").
[[nodiscard]] oxa::result_t CreateStorageSerializer(oxa::IServiceLocator* locator,
                                                    oxa::IStructMetaInfoRegistry* meta_info, bool use_meta_info,
                                                    oxa::IStorageSerializer2** out,
                                                    const char* failure_text = nullptr) noexcept;

// The factory object (class id 0x66053A85); `locator` is the one new
// serializers are made with.
[[nodiscard]] oxa::result_t CreateStorageSerializerFactory(oxa::IServiceLocator* locator,
                                                           oxa::IStorageSerializerFactory** out,
                                                           const char* failure_text = nullptr) noexcept;

}  // namespace services
