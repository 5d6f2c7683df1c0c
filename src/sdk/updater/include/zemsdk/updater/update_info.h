// What an update run changed, as observers and appliers see it:
// updater::UpdateInfo for one component and updater::FileInfo for each of
// its files. Plain values; described to the framework serialization under
// their type ids (RegisterUpdateInfoDescriptors) so they can be created,
// copied and serialized by id. The descriptors are static and immutable.
#pragma once

#include <cstdint>

#include "oxa/metainfo/type_descriptor.h"
#include "oxa/object.h"
#include "oxa/types/string.h"
#include "oxa/types/vector.h"

namespace updater {

struct FileInfo {
  static constexpr oxa::type_id_t kTypeId = 0x224BC44Fu;
  oxa::types::u16string_t filename;
  oxa::types::u16string_t path;  // the file's folder
  int32_t status = 0;            // 1, 2 or 3; 0 for any other core status
  oxa::types::u16string_t apply_reaction;
  int64_t apply_period = 0;  // 100 ns ticks
  int32_t file_type = 0;     // 1, 2 or 3; 0 for any other core type
  oxa::types::u16string_t fix_name;
};

struct UpdateInfo {
  static constexpr oxa::type_id_t kTypeId = 0x996CD465u;
  oxa::types::vector_t<FileInfo> files;  // in the order of the core's list
  oxa::types::u16string_t component;
  int64_t release_date = 0;  // 100 ns ticks since 1601-01-01 UTC; 0 when unknown
};

// 1, 2 and 3 stay; any other core type or status gives 0.
constexpr int32_t FileTypeToObserver(int32_t value) noexcept {
  return value >= 1 && value <= 3 ? value : 0;
}

const oxa::SerObjDescriptor* UpdateInfoDescriptor() noexcept;
const oxa::SerObjDescriptor* FileInfoDescriptor() noexcept;
// Adds both descriptors to the locator's meta-info registry; one already
// there is kept.
[[nodiscard]] oxa::result_t RegisterUpdateInfoDescriptors(oxa::IServiceLocator* locator) noexcept;

}  // namespace updater
