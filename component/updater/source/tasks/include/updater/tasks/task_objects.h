// Small objects the task callbacks hand to the core and the product: the
// shutdown forwarder, the properties of one file description, secure
// strings for credentials, and the component-state walk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/types/string.h"
#include "varno/index/file_info.h"

namespace updater {

class IShutdowner : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x133B8CA2u;
  [[nodiscard]] virtual oxa::result_t Shutdown(uint32_t reason, uint32_t flags) = 0;

 protected:
  ~IShutdowner() = default;
};

// A new forwarder to `target` (one reference, taking one on the target);
// the creation's failure code with a null object.
[[nodiscard]] oxa::result_t CreateShutdowner(IShutdowner* target, IShutdowner** out) noexcept;

class IFileProperties : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x81BE371Bu;
  // The custom attribute `name` (any case) of the file; kErrNotFound when
  // it has none.
  [[nodiscard]] virtual oxa::result_t GetProperty(const char* name,
                                                  oxa::types::u16string_t* value) = 0;

 protected:
  ~IFileProperties() = default;
};

// Lives on the caller's stack over one description: counting does nothing.
class FilePropertiesImpl final : public IFileProperties {
 public:
  explicit FilePropertiesImpl(const VARNO::FileInfo& file) noexcept : file_(file) {}
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  [[nodiscard]] oxa::result_t QueryInterface(oxa::iid_t iid, void** out) noexcept override;
  [[nodiscard]] oxa::result_t GetProperty(const char* name,
                                          oxa::types::u16string_t* value) noexcept override;

 private:
  const VARNO::FileInfo& file_;
};

// A UTF-16 text whose units are wiped before its memory goes back.
class SecureString {
 public:
  SecureString() = default;
  explicit SecureString(const std::u16string& text) : text_(text) {}
  SecureString(const SecureString& other) : text_(other.text_) {}
  SecureString& operator=(const SecureString& other);
  ~SecureString() { Wipe(); }

  const std::u16string& text() const noexcept { return text_; }
  void Assign(const char16_t* text, size_t length);
  // Zeroes every unit of the buffer, then empties the text.
  void Wipe() noexcept;

 private:
  std::u16string text_;
};

// Walks core component states in order while they lie in 2 to 5: true at
// the first state 3, false at the first state outside 2 to 5 or the end.
bool HasComponentInState3(const std::vector<int32_t>& states) noexcept;

}  // namespace updater
