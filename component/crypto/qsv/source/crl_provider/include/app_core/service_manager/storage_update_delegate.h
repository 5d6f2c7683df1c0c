// Told by the update appliers when files of a data storage were replaced.
#pragma once

#include <vector>

#include "oxa/object.h"
#include "oxa/types/string.h"
#include "storage/data_storage.h"

namespace app_core {
namespace service_manager {

// The names of the items an update replaced.
struct StorageUpdate {
  std::vector<oxa::types::u16string_t> items;
};

class IStorageUpdateDelegate : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x08D05DD5u;
  // Prepares what the update brings; nothing is used before CommitUpdate.
  [[nodiscard]] virtual oxa::result_t OnStorageUpdated(storage::IDataStorage* storage,
                                                       const StorageUpdate& update) = 0;
  [[nodiscard]] virtual oxa::result_t CommitUpdate(storage::IDataStorage* storage,
                                                   const StorageUpdate& update) = 0;
  [[nodiscard]] virtual oxa::result_t RollbackUpdate() = 0;

 protected:
  ~IStorageUpdateDelegate() = default;
};

}  // namespace service_manager
}  // namespace app_core
