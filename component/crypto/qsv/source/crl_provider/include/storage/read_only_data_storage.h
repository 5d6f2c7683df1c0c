// A data storage whose items can only be opened: every change is refused and
// the items are not listed. Implementations add OpenItem.
#pragma once

#include <cstdint>

#include "oxa/object.h"
#include "storage/data_storage.h"

namespace storage {

class ReadOnlyDataStorage : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                            public oxa::object::Ifaces<IDataStorage> {
 public:
  [[nodiscard]] oxa::result_t CreateItem(const oxa::types::u16string_t&,
                                         oxa::IIO**) noexcept override {
    return oxa::kErrAccessDenied;
  }
  [[nodiscard]] oxa::result_t DeleteItem(const oxa::types::u16string_t&) noexcept override {
    return oxa::kErrAccessDenied;
  }
  [[nodiscard]] oxa::result_t GetItemCount(uint32_t*) noexcept override {
    return oxa::kErrNotImplemented;
  }
  [[nodiscard]] oxa::result_t GetItemName(uint32_t, oxa::types::u16string_t*) noexcept override {
    return oxa::kErrNotImplemented;
  }
  [[nodiscard]] oxa::result_t RenameItem(const oxa::types::u16string_t&,
                                         const oxa::types::u16string_t&) noexcept override {
    return oxa::kErrAccessDenied;
  }

 protected:
  ~ReadOnlyDataStorage() = default;
};

}  // namespace storage
