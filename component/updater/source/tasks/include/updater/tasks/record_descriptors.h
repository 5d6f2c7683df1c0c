// The framework descriptors of the task layer's records (settings,
// rollback, recovery and key lists, statistics), found by type id.
//
// Nested and vector members name their record by type id, so a serializer
// finds them through the global meta-info registry: register the
// descriptors once per locator before serializing. Descriptors are static
// and immutable; every function here may run from any thread.
#pragma once

#include "oxa/metainfo/type_descriptor.h"
#include "oxa/object.h"

namespace updater {

// Null when the id is not one of the task layer's records.
const oxa::SerObjDescriptor* FindTaskRecordDescriptor(oxa::type_id_t id) noexcept;

// Adds every descriptor to the locator's meta-info registry; one already
// there is kept. The registry's failure code otherwise.
[[nodiscard]] oxa::result_t RegisterTaskRecordDescriptors(oxa::IServiceLocator* locator) noexcept;

}  // namespace updater
