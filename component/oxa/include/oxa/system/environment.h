// Environment services a framework object may find in its locator.
#pragma once

#include "oxa/object.h"
#include "oxa/types/string.h"

namespace oxa {

// Expands %Name% variables; "%Data%" names the product's data folder.
// Thread-safety: implementations may be called from any thread.
class IEnvironment : public IObject {
 public:
  static constexpr iid_t kIid = 0x6DD4BCBBu;

  // Writes `text` with every %Name% replaced by its value into `*out`.
  // REQUIRES: text is NUL-terminated; out != nullptr.
  [[nodiscard]] virtual result_t ExpandEnvironmentVars(const char16_t* text,
                                                       types::u16string_t* out) = 0;

 protected:
  ~IEnvironment() = default;
};

// The application's data folder, when a product offers it as a service.
class IDataFolder : public IObject {
 public:
  static constexpr iid_t kIid = 0x61465DCFu;

  // The folder's path (UTF-16).
  [[nodiscard]] virtual result_t GetDataFolder(types::u16string_t* out) = 0;

 protected:
  ~IDataFolder() = default;
};

}  // namespace oxa
