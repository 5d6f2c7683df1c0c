// A named-item store over some medium; items are opened as framework streams.
#pragma once

#include <cstdint>

#include "oxa/io.h"
#include "oxa/object.h"
#include "oxa/types/string.h"

namespace storage {

// Implemented by the read-only storage, whose changes answer kErrAccessDenied and whose listing
// answers kErrNotImplemented; the provider in crl_provider.cc only opens items through it and gets
// it from the service locator.
class IDataStorage : public oxa::IObject {
 public:
  // The key under which CreateCrlProvider asks the service locator for the storage.
  static constexpr oxa::iid_t kIid = 0x120FA4A1u;
  // mode 0 reads.
  [[nodiscard]] virtual oxa::result_t OpenItem(const oxa::types::u16string_t& name, uint32_t mode,
                                               oxa::IIO** stream) = 0;
  [[nodiscard]] virtual oxa::result_t CreateItem(const oxa::types::u16string_t& name,
                                                 oxa::IIO** stream) = 0;
  [[nodiscard]] virtual oxa::result_t DeleteItem(const oxa::types::u16string_t& name) = 0;
  [[nodiscard]] virtual oxa::result_t GetItemCount(uint32_t* count) = 0;
  [[nodiscard]] virtual oxa::result_t GetItemName(uint32_t index,
                                                  oxa::types::u16string_t* name) = 0;
  [[nodiscard]] virtual oxa::result_t RenameItem(const oxa::types::u16string_t& from,
                                                 const oxa::types::u16string_t& to) = 0;

 protected:
  // Protected, so no caller can delete the object through this interface.
  ~IDataStorage() = default;
};

}  // namespace storage
