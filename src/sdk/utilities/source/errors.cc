/*
 * Builds diagnostic text from errno or an oxa result code plus the failing expression and its
 * location, and throws it as std::runtime_error unless do_not_throw is set, in which case the text
 * is returned.
 */
#include "zemsdk/utils/errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace zemsdk {
namespace utils {
namespace {

std::string Hex(uint32_t value) {
  char buffer[16];
  // Lowercase hex of the value's bit pattern: a code of -1 prints as ffffffff.
  std::snprintf(buffer, sizeof(buffer), "%x", value);
  return buffer;
}

std::string Location(const char* expression, const char* file, int line) {
  // A null file prints as "line"; e.g. "returned from: f() at a.cc:(12) \n".
  return std::string("returned from: ") + (expression ? expression : "") + " at " +
         (file ? file : "line") + ":(" + std::to_string(line) + ") \n";
}

std::string Finish(std::string text, bool do_not_throw) {
  if (!do_not_throw) throw std::runtime_error(text);
  return text;
}

}  // namespace

std::string FormatErrnoMessage(const char* file, int line, const char* expression, int code,
                               bool do_not_throw) {
  // errno is read first because the allocations that build the message may change it.
  int err = errno;
  std::string text = "Code 0x" + Hex(static_cast<uint32_t>(code)) + " with errno: " +
                     std::to_string(err) + " (" + std::strerror(err) + ") " +
                     Location(expression, file, line);
  return Finish(std::move(text), do_not_throw);
}

std::string FormatResultCodeMessage(const char* file, int line, const char* expression,
                                    oxa::result_t code, bool do_not_throw) {
  oxa::ResultCodeText name = oxa::GetResultCodeMessage(code);
  std::string text = "Code 0x" + Hex(static_cast<uint32_t>(code)) + " (" +
                     std::string(name.text, name.length) + ") " +
                     Location(expression, file, line);
  return Finish(std::move(text), do_not_throw);
}

}  // namespace utils
}  // namespace zemsdk
