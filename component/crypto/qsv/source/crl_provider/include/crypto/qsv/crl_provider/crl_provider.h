// The revocation database provider: keeps the checked container file
// "qsvcrl.rdb" of a data storage and switches to an updated one on commit.
#pragma once

#include "crypto/qsv/common_objects/interfaces.h"
#include "oxa/object.h"
#include "storage/data_storage.h"

namespace crypto {
namespace qsv {
namespace crl_provider {

// An immutable container image.
class IQsvCrlContainerHolder : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xF9EE4FA1u;
  [[nodiscard]] virtual oxa::result_t GetData(ByteSpan* out) = 0;

 protected:
  ~IQsvCrlContainerHolder() = default;
};

class IQsvCrlProvider : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x4DC59DD8u;
  // The current holder, counted (the old value of *out released).
  [[nodiscard]] virtual oxa::result_t GetContainerHolder(IQsvCrlContainerHolder** out) = 0;

 protected:
  ~IQsvCrlProvider() = default;
};

constexpr oxa::clsid_t kCrlProviderClassId = 0xB072FCF6u;
// The item the provider reads.
inline constexpr char kCrlItemName[] = "qsvcrl.rdb";

// Creation callback: the data storage comes from the locator
// (storage::IDataStorage). Stores the provider's IQsvCrlProvider in *out.
[[nodiscard]] oxa::result_t CreateCrlProvider(oxa::IServiceLocator* locator, oxa::iid_t iid,
                                              void** out) noexcept;
// The same with an explicit storage.
[[nodiscard]] oxa::result_t CreateCrlProvider(oxa::IServiceLocator* locator,
                                              storage::IDataStorage* storage, oxa::iid_t iid,
                                              void** out) noexcept;

}  // namespace crl_provider
}  // namespace qsv
}  // namespace crypto
