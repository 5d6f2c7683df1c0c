// Texts of failed calls. Both throw std::runtime_error with the text unless
// `do_not_throw` is set, in which case the text is dropped.
#pragma once

#include <string>

#include "oxa/result_codes.h"

namespace zemsdk {
namespace utils {

std::string FormatErrnoMessage(const char* file, int line, const char* expression, int code,
                               bool do_not_throw);
std::string FormatResultCodeMessage(const char* file, int line, const char* expression,
                                    oxa::result_t code, bool do_not_throw);

}  // namespace utils
}  // namespace zemsdk
