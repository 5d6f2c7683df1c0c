// Value cells to and from the texts the XML storage keeps: integers in
// decimal (signed kinds as their 32- or 64-bit unsigned pattern), doubles
// in the JSON grammar's form, strings as UTF-8, bytes as upper-case hex.
#pragma once

#include <string>

#include "oxa/value/property_value.h"

namespace services {
namespace xml {

// The text of `value`; objects, described values and unknown kinds give ""
// (the write still succeeds). Throws std::bad_alloc and, for text that does
// not convert, oxa::ResultCodeException with the conversion's code.
std::string ValueToText(const oxa::PropertyValue& value);

// Stores `text` into `value` converted to the cell's kind (an empty cell
// becomes an empty UTF-16 string first). kErrInvalidType when the text does not
// fit the kind; a string conversion failure gives its code.
[[nodiscard]] oxa::result_t TextToValue(const char* text, size_t length, oxa::PropertyValue* value);

// Integers as the storage reads them: leading tabs, blanks and '+' skipped,
// an optional '-', then "0x" and hex digits or decimal digits; what follows
// is ignored. False when there is no digit.
bool ParseXmlInteger(const char* text, size_t length, uint64_t* value) noexcept;

}  // namespace xml
}  // namespace services
