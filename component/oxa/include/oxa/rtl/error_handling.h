// Failure handling of the framework: the last resort for states that cannot
// be continued from.
#pragma once

namespace oxa {

// Stops the process at once with an undefined-instruction trap: nothing is
// written and nothing is unwound. `text` names the cause for a debugger.
[[noreturn]] void unrecoverable_error(const char* text) noexcept;

}  // namespace oxa
