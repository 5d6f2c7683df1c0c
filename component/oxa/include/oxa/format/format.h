// Number and text formatting with width, fill and alignment.
//
// Items are formatted by a FormatSpec into framework strings (UTF-16 or
// 8-bit) or a standard output stream. Digits use the lower-case alphabet
// "0123456789abcdefghijklmnopqrstuvwxyz"; bases 2 to 36 are used as given
// (a larger base is taken as 36, a base below 2 as 10). The show-base prefix
// ("0x" for base 16, "0" for base 8) is added only when the caller gives no
// prefix of its own.
//
// Padding rule: with n = prefix length + text length below the width,
// width - n fill units are written before the prefix (alignment > 0, right),
// between prefix and text (alignment 0, internal) or after the text
// (alignment < 0, left). Each function returns the units written.
//
// Functions throw only what the target's growth throws (std::bad_alloc,
// std::length_error). Thread-safe for distinct targets; narrow/wide
// conversions use the calling thread's C library locale.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "oxa/types/string.h"

namespace oxa {
namespace detail {

struct FormatSpec {
  // Minimum number of output units.
  uint32_t width = 0;
  // Numeric base for integers.
  uint32_t base = 10;
  // Text items: the most bytes taken from the text; -1 takes all of it.
  int32_t precision = -1;
  // > 0 right-aligned, 0 internal, < 0 left-aligned.
  int32_t alignment = 1;
  char16_t fill = u' ';
  bool show_base = false;
};

// An unsigned 32-bit value in `base`; the layout's show base applies when
// prefix_length is 0.
uint32_t FormatUnsigned(types::u16string_t& out, const FormatSpec& layout, uint32_t value, uint32_t base,
                        const char16_t* prefix, uint32_t prefix_length);

// An 8-bit text in the locale's multibyte encoding: at most `precision`
// bytes, stopping at a zero byte; each character becomes its UTF-16 units
// and a byte that does not convert becomes U+FFFD. A null text is empty.
uint32_t FormatNarrowString(types::u16string_t& out, const FormatSpec& layout, const char* text);

}  // namespace detail

namespace format {

using detail::FormatSpec;

// The padding rule over `count` units of text and a prefix. For 8-bit
// strings the fill unit is converted with wcrtomb and padding is written only
// when it converts to exactly one byte.
template <class C>
uint32_t AppendPadded(types::basic_string_t<C>& out, const FormatSpec& layout, const C* text, uint32_t count,
                      const C* prefix, uint32_t prefix_length);

// A 32-bit integer in layout.base: signed with a "-" prefix in base 10,
// otherwise its unsigned bit pattern.
template <class C>
uint32_t AppendUnsigned(types::basic_string_t<C>& out, const FormatSpec& layout, int32_t value);

// `text` followed by the decimal digits of `value`. A null text is empty.
types::u16string_t ConcatDecimal(const char16_t* text, uint64_t value);

// An unsigned integer into a standard stream by the same rules (fill
// narrowed as for 8-bit strings). Returns the bytes written.
uint32_t WriteUnsigned(std::ostream& out, const FormatSpec& layout, uint64_t value, uint32_t base);

// Where the padding rule puts its fill units around prefix and text.
struct Padding {
  uint32_t before;   // ahead of the prefix (right-aligned)
  uint32_t between;  // between prefix and text (internal)
  uint32_t after;    // after the text (left-aligned)
  uint32_t total() const noexcept { return before + between + after; }
};
// The padding of `length` units of prefix and text under `width` and
// `alignment` (> 0 right, 0 internal, < 0 left).
inline Padding PlacePadding(uint64_t length, uint32_t width, int32_t alignment) noexcept {
  const uint32_t pad = length < width ? static_cast<uint32_t>(width - length) : 0;
  return {alignment > 0 ? pad : 0, alignment == 0 ? pad : 0, alignment < 0 ? pad : 0};
}

constexpr uint32_t kMaxDigits = 64;

// The base actually used for `base`.
inline uint32_t EffectiveBase(uint32_t base) noexcept { return base < 2 ? 10 : base > 36 ? 36 : base; }

// Digits of `value` in `base` (see EffectiveBase) written backwards ending
// at `buffer_end`; returns the first digit. 0 is the single digit "0".
// REQUIRES: room for kMaxDigits units before buffer_end.
template <class C>
C* FormatDigits(uint64_t value, uint32_t base, C* buffer_end) noexcept {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  base = EffectiveBase(base);
  C* p = buffer_end;
  do {
    *--p = static_cast<C>(kAlphabet[value % base]);
    value /= base;
  } while (value != 0);
  return p;
}

// Fill unit as one byte of the locale encoding; false when it is not one.
bool NarrowFill(char16_t fill, char* byte);

}  // namespace format
}  // namespace oxa
