// Failure handling of the framework: checks that throw framework exceptions
// carrying the throw site, and the last resort for states that cannot be
// continued from. The translation back to result codes is in
// oxa/exceptions.h (TraceCurrentException and its siblings).
#pragma once

#include "oxa/exceptions.h"

namespace oxa {

// Stops the process at once with an undefined-instruction trap: nothing is
// written and nothing is unwound. `text` names the cause for a debugger.
[[noreturn]] void unrecoverable_error(const char* text) noexcept;

}  // namespace oxa

// Throws oxa::CheckResultFailedException with the code when `expr` fails.
#define OXA_CHECK_RESULT(expr)                                                       \
  do {                                                                               \
    const ::oxa::result_t oxa_check_result = (expr);                                 \
    if (::oxa::Failed(oxa_check_result))                                             \
      throw ::oxa::CheckResultFailedException(OXA_FILE, __LINE__, oxa_check_result); \
  } while (0)

// Throws oxa::CheckFailedException when `cond` is false.
#define OXA_CHECK(cond)                                                  \
  do {                                                                   \
    if (!(cond)) throw ::oxa::CheckFailedException(OXA_FILE, __LINE__); \
  } while (0)

// Throws oxa::ResultCodeException with `code` and an optional UTF-16 message.
#define OXA_THROW_RESULT(...) throw ::oxa::ResultCodeException(OXA_FILE, __LINE__, __VA_ARGS__)
