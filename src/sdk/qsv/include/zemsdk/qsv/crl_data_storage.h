// The read-only data storage of the revocation database container: one
// folder with exactly one item, "qsvcrl.rdb".
#pragma once

#include <string>

#include "oxa/intrusive_ptr.h"
#include "storage/data_storage.h"

namespace zemsdk {

class QsvCrlDataStorage : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                          public oxa::object::Ifaces<storage::IDataStorage> {
 public:
  // A new storage over `folder`, holding one reference.
  static oxa::intrusive_ptr<storage::IDataStorage> Create(const std::string& folder);

  explicit QsvCrlDataStorage(std::string folder) : folder_(std::move(folder)) {}

  [[nodiscard]] oxa::result_t OpenItem(const oxa::types::u16string_t& name, uint32_t mode,
                                       oxa::IIO** stream) noexcept override;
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
  ~QsvCrlDataStorage() = default;

 private:
  const std::string folder_;
};

}  // namespace zemsdk
