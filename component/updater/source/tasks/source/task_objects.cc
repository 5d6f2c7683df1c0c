/*
 * Small task objects: a forwarding shutdowner, a file-properties lookup, a string that zeroes its
 * storage before reuse, and a state-list check. CreateShutdowner wraps the caller's IShutdowner in
 * an object that holds a reference to it and forwards Shutdown, then hands the caller one detached
 * reference. FilePropertiesImpl answers name lookups from its file's parameter list and returns
 * the value as UTF-16.
 */
#include "updater/tasks/task_objects.h"

#include <string.h>

#include "text_forms.h"
#include "updater/tasks/task_support.h"

namespace updater {
namespace {

class ShutdownerImpl : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                       public oxa::object::Ifaces<IShutdowner> {
 public:
  explicit ShutdownerImpl(IShutdowner* target) : target_(target) {}
  oxa::result_t Shutdown(uint32_t reason, uint32_t flags) noexcept override {
    return target_->Shutdown(reason, flags);
  }

 protected:
  ~ShutdownerImpl() = default;

 private:
  oxa::intrusive_ptr<IShutdowner> target_;
};

}  // namespace

oxa::result_t CreateShutdowner(IShutdowner* target, IShutdowner** out) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  // Out is cleared before the target check, so a null target still leaves *out null.
  if (target == nullptr) return oxa::kErrInvalidArgument;
  try {
    oxa::intrusive_ptr<IShutdowner> made(oxa::MakeObject<ShutdownerImpl>(target));
    *out = made.Detach();
    return oxa::kOk;
  } catch (...) {
    return ManageTaskException();
  }
}

oxa::result_t FilePropertiesImpl::QueryInterface(oxa::iid_t iid, void** out) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  if (iid == oxa::IObject::kIid || iid == IFileProperties::kIid) {
    *out = static_cast<IFileProperties*>(this);
    return oxa::kOk;
  }
  return oxa::kErrInterfaceNotSupported;
}

oxa::result_t FilePropertiesImpl::GetProperty(const char* name,
                                              oxa::types::u16string_t* value) noexcept {
  if (name == nullptr || value == nullptr) return oxa::kErrInvalidArgument;
  try {
    for (const auto& parameter : file_.parameters) {
      // Linear scan in list order, so when names repeat the first match wins.
      if (!parameter.first.equals(name, strlen(name))) continue;
      *value = detail::ToWideText(parameter.second);
      return oxa::kOk;
    }
    return oxa::kErrNotFound;
  } catch (...) {
    return oxa::kErrOutOfMemory;  // any failure of the conversion, as callers expect
  }
}

SecureString& SecureString::operator=(const SecureString& other) {
  // The self check matters: Assign wipes this text before copying, which would erase the source.
  if (this != &other) Assign(other.text_.data(), other.text_.size());
  return *this;
}

void SecureString::Assign(const char16_t* text, size_t length) {
  // Wiping first zeroes the old text before assign may reuse or release its buffer.
  Wipe();
  text_.assign(text, length);
}

void SecureString::Wipe() noexcept {
  // The inline buffer or the heap block: wiped either way before release.
  explicit_bzero(&text_[0], text_.capacity() * sizeof(char16_t));
  text_.clear();
}

bool HasComponentInState3(const std::vector<int32_t>& states) noexcept {
  for (int32_t state : states) {
    // Any value outside 2..5 met before a 3 ends the scan with false. For example, {2, 4, 3} gives
    // true, {2, 7, 3} gives false at 7, and an empty list gives false.
    if (state < 2 || state > 5) return false;
    if (state == 3) return true;
  }
  return false;
}

}  // namespace updater
