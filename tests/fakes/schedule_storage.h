// The services the framework scheduler stores its table through: a storage
// node under the schedule-storage id and a storage serializer.
#pragma once

#include "fakes/test_service_locator.h"
#include "oxa/serialization/storage.h"

namespace fakes {

// Registers `storage` (kept counted) under 0x0EECD30A and a new storage
// serializer under oxa::IStorageSerializer; returns the storage's service
// id. Throws oxa::CheckResultFailedException on failure.
uint32_t RegisterScheduleStorage(TestServiceLocator* locator, oxa::IStorage* storage);

}  // namespace fakes
