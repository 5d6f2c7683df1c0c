// The read-only data storage of the revocation database container: one
// folder with exactly one item, "qsvcrl.rdb".
#pragma once

#include <string>

#include "oxa/intrusive_ptr.h"
#include "storage/read_only_data_storage.h"

namespace zemsdk {

class QsvCrlDataStorage : public storage::ReadOnlyDataStorage {
 public:
  // A new storage over `folder`, holding one reference.
  static oxa::intrusive_ptr<storage::IDataStorage> Create(const std::string& folder);

  explicit QsvCrlDataStorage(std::string folder) : folder_(std::move(folder)) {}

  [[nodiscard]] oxa::result_t OpenItem(const oxa::types::u16string_t& name, uint32_t mode,
                                       oxa::IIO** stream) noexcept override;

 protected:
  ~QsvCrlDataStorage() = default;

 private:
  const std::string folder_;
};

}  // namespace zemsdk
