#include "oxa/rtl/error_handling.h"

namespace oxa {

void unrecoverable_error(const char* text) noexcept {
  // Keep the text in a register-visible place for a debugger looking at the core.
  asm volatile("" : : "r"(text) : "memory");
  __builtin_trap();
}

}  // namespace oxa
