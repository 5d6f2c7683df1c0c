/*
 * Converts whole strings between UTF-16 and UTF-8 with one framework call each, writing into a
 * fresh string. Any failure the converter reports surfaces as an exception rather than a partial
 * result.
 */
#include "text_forms.h"

#include <typeinfo>

#include "oxa/text/convert.h"

namespace updater {
namespace detail {

VARNO::NoCaseString ToCoreText(const oxa::types::u16string_t& text) {
  oxa::types::string_t utf8;
  if (oxa::Failed(oxa::text::AppendUtf16AsUtf8(text.data(), text.data() + text.size(), utf8, 0)))
    throw std::bad_cast();
  return VARNO::NoCaseString(utf8.data(), utf8.size());
}

oxa::types::u16string_t ToWideText(const VARNO::NoCaseString& text) {
  oxa::types::u16string_t out;
  if (oxa::Failed(oxa::text::AppendUtf8AsUtf16(text.data(), text.data() + text.size(), out, 0)))
    throw std::bad_cast();
  return out;
}

}  // namespace detail
}  // namespace updater
