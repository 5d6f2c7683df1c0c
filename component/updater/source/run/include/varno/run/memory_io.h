// Installation helpers: a framework stream over a copy of some bytes, a
// guard that brackets the replacement of a component's files with the
// product's lock and unlock, a journal shortcut and a narrow-to-framework
// string conversion.
#pragma once

#include <cstdint>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "oxa/io.h"
#include "oxa/types/string.h"
#include "varno/run/callbacks.h"

namespace VARNO {

// A sizeable stream over a copy of `bytes`: 0, or the translated failure.
[[nodiscard]] oxa::result_t CreateMemoryIo(const std::vector<uint8_t>& bytes,
                                           oxa::intrusive_ptr<oxa::IIO>& out);

class ComponentLockGuard {
 public:
  ComponentLockGuard(CallbackInterface& callbacks, const NoCaseString& component)
      : callbacks_(callbacks),
        name_(component.empty() ? NoCaseString("UPDATER_primary") : component) {}
  ~ComponentLockGuard() { leave(); }
  ComponentLockGuard(const ComponentLockGuard&) = delete;
  ComponentLockGuard& operator=(const ComponentLockGuard&) = delete;

  void enter();
  void leave();
  bool active() const noexcept { return active_; }

 private:
  CallbackInterface& callbacks_;
  NoCaseString name_;
  bool active_ = false;
};

void JournalEvent(JournalInterface& journal, UpdateResult result, const NoCaseString& text);

// Throws std::bad_alloc when memory runs out, std::bad_cast for any other
// conversion failure.
oxa::types::u16string_t ToFrameworkString(const char* text);

}  // namespace VARNO
