/*
 * Converts between multibyte and UTF-16 through the framework's append conversions, turning their
 * failure codes into standard exceptions.
 */
#include "text.h"

#include <new>
#include <typeinfo>

#include "oxa/text/convert.h"

namespace zemsdk {
namespace updater_text {
namespace {

// An invalid-argument code (text the target cannot hold) becomes std::bad_cast; any other failure
// becomes std::bad_alloc.
void Check(oxa::result_t r) {
  if (r == oxa::kErrInvalidArgument) throw std::bad_cast();
  if (oxa::Failed(r)) throw std::bad_alloc();
}

}  // namespace

oxa::types::u16string_t ToUtf16(const std::string& text) {
  oxa::types::u16string_t out;
  Check(oxa::text::AppendMultibyteAsUtf16(text.data(), text.data() + text.size(), out, 0));
  return out;
}

std::string ToMultibyte(const char16_t* text, size_t length) {
  oxa::types::string_t out;
  Check(oxa::text::AppendUtf16AsMultibyte(text, text + length, out, 0));
  return std::string(out.c_str(), out.size());
}

}  // namespace updater_text
}  // namespace zemsdk
