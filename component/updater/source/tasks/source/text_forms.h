// The one conversion between the settings' UTF-16 texts and the core's
// 8-bit (UTF-8) texts. Both throw std::bad_cast for text that is not valid
// in its encoding and std::bad_alloc.
#pragma once

#include "oxa/types/string.h"
#include "varno/base/nocase_string.h"

namespace updater {
namespace detail {

VARNO::NoCaseString ToCoreText(const oxa::types::u16string_t& text);
oxa::types::u16string_t ToWideText(const VARNO::NoCaseString& text);

}  // namespace detail
}  // namespace updater
