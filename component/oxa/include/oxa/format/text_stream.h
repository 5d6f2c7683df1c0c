// A small writer that appends text and formatted integers to a UTF-16
// framework string:
//
//   oxa::U16TextStream(message) << u"code " << oxa::format::Hex(code, 8);
//
// The stream holds a reference to its target, which must outlive it. Writes
// throw what the target's growth throws. Not synchronised.
#pragma once

#include <cstdint>

#include "oxa/format/format.h"
#include "oxa/types/string.h"

namespace oxa {

class U16TextStream {
 public:
  explicit U16TextStream(types::u16string_t& target) noexcept : target_(target) {}
  types::u16string_t& target() const noexcept { return target_; }

 private:
  types::u16string_t& target_;
};

namespace format {

// An integer item: a value and how to format it.
struct Integer {
  uint32_t bits;
  bool is_signed;
  FormatSpec layout;
};

// Decimal, "-" for negative values.
inline Integer Dec(int32_t value, uint32_t width = 0) {
  FormatSpec layout;
  layout.width = width;
  return {static_cast<uint32_t>(value), true, layout};
}
inline Integer Unsigned(uint32_t value, uint32_t width = 0) {
  FormatSpec layout;
  layout.width = width;
  return {value, false, layout};
}
// Lower-case hexadecimal, zero-filled to `width` digits.
inline Integer Hex(uint32_t value, uint32_t width = 0, bool show_base = false) {
  FormatSpec layout;
  layout.base = 16;
  layout.width = width + (show_base ? 2 : 0);
  layout.fill = u'0';
  layout.alignment = 0;
  layout.show_base = show_base;
  return {value, false, layout};
}

}  // namespace format

// A null text writes nothing.
const U16TextStream& operator<<(const U16TextStream& stream, const char16_t* text);
const U16TextStream& operator<<(const U16TextStream& stream, const types::u16string_t& text);
const U16TextStream& operator<<(const U16TextStream& stream, char16_t unit);
const U16TextStream& operator<<(const U16TextStream& stream, const format::Integer& item);

}  // namespace oxa
