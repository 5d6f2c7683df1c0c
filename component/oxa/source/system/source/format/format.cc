/*
 * Formats integers and strings into char and char16_t strings, and unsigned integers into a
 * std::ostream, honouring width, fill, alignment and base prefixes. FormatDigits writes digits
 * right to left into a stack buffer and returns the first digit. Padded then asks PlacePadding to
 * split the padding into before, between and after parts around the prefix and the digits. A
 * narrow target needs its fill unit to fit in one byte (NarrowFill); when it does not, the width
 * is dropped. FormatNarrowString decodes locale-encoded bytes into UTF-16 and counts the units
 * before it writes them, so the padding can be placed.
 */
#include "oxa/format/format.h"

#include <cstring>
#include <cwchar>
#include <ostream>
#include <type_traits>

#include "oxa/text/utf.h"

namespace oxa {
namespace format {
namespace {

// Base prefix and minus-sign literals for each unit type, so the templates can emit them in either
// width.
template <class C>
struct Prefixes;
template <>
struct Prefixes<char> {
  static constexpr const char* kHex = "0x";
  static constexpr const char* kOct = "0";
  static constexpr const char* kMinus = "-";
};
template <>
struct Prefixes<char16_t> {
  static constexpr const char16_t* kHex = u"0x";
  static constexpr const char16_t* kOct = u"0";
  static constexpr const char16_t* kMinus = u"-";
};

// The show-base prefix for a base, or none.
template <class C>
const C* ShowBasePrefix(const FormatSpec& layout, uint32_t base, uint32_t* length) {
  *length = 0;
  // Only a stream that asks for show-base gets a prefix; base 10 and any base other than 8 or 16
  // never get one.
  if (!layout.show_base) return nullptr;
  if (base == 16) {
    *length = 2;
    return Prefixes<C>::kHex;
  }
  if (base == 8) {
    *length = 1;
    return Prefixes<C>::kOct;
  }
  return nullptr;
}

// Fill units: the layout's unit, or (8-bit targets) its one-byte form.
bool FillUnit(const FormatSpec& layout, char16_t* unit) {
  *unit = layout.fill;
  // A char16_t target can take any fill unit.
  return true;
}
// A char target can use the fill only if it narrows to exactly one byte; when it does not, Padded
// passes width 0 and no padding is written.
bool FillUnit(const FormatSpec& layout, char* unit) { return NarrowFill(layout.fill, unit); }

template <class C>
uint32_t Padded(types::basic_string_t<C>& out, const FormatSpec& layout, const C* text, uint32_t count, const C* prefix,
                uint32_t prefix_length) {
  // Widened to 64 bits so that prefix plus digits cannot wrap before PlacePadding sees it.
  const uint64_t n = uint64_t{prefix_length} + count;
  C fill{};
  const bool fills = FillUnit(layout, &fill);
  // An unusable fill unit turns the width off, so the item is written bare.
  const Padding pad = PlacePadding(n, fills ? layout.width : 0, layout.alignment);
  // Goes through the unsigned unit type so that a char byte of 0x80 or above becomes 128..255 and
  // not a sign-extended value; e.g. char 0xE9 gives 233.
  const uint32_t unit = static_cast<uint16_t>(static_cast<std::make_unsigned_t<C>>(fill));
  const uint32_t total = static_cast<uint32_t>(n + pad.total());
  // The holder is declared before any append and lives until the function returns.
  typename types::basic_string_t<C>::holder_type holder;  // text may lie in `out`
  // The whole item is reserved at once before the five appends, which always run in this order:
  // pad, prefix, pad, text, pad.
  out.reserve_extra(&holder, total);
  out.append_fill(pad.before, unit);
  out.append(prefix, prefix_length);
  out.append_fill(pad.between, unit);
  out.append(text, count);
  out.append_fill(pad.after, unit);
  return total;
}

}  // namespace

// ASCII code units map straight to a byte. Any other unit is encoded in the locale multibyte
// encoding and accepted only when that takes a single byte.
bool NarrowFill(char16_t fill, char* byte) {
  if (fill < 0x80) {
    *byte = static_cast<char>(fill);
    return true;
  }
  char buffer[text::kMaxMultibyteLength];
  if (text::EncodeWideCharMultibyte(fill, buffer) != 1) return false;
  *byte = buffer[0];
  return true;
}

template <class C>
uint32_t AppendPadded(types::basic_string_t<C>& out, const FormatSpec& layout, const C* text, uint32_t count,
                      const C* prefix, uint32_t prefix_length) {
  // Public entry point over the internal Padded, instantiated below for char and char16_t.
  return Padded(out, layout, text, count, prefix, prefix_length);
}

template <class C>
uint32_t AppendUnsigned(types::basic_string_t<C>& out, const FormatSpec& layout, int32_t value) {
  // Only in base 10 is a negative value printed with a sign; in bases 8 and 16 the int32 bit
  // pattern is printed as unsigned, so -1 in base 16 shows the digits of 0xFFFFFFFF.
  C digits[kMaxDigits];
  C* const end = digits + kMaxDigits;
  const uint32_t base = EffectiveBase(layout.base);
  if (base == 10 && value < 0) {
    // The negation is done in 64 bits so that INT32_MIN's magnitude, 2147483648, fits.
    const C* first = FormatDigits(static_cast<uint64_t>(-static_cast<int64_t>(value)), base, end);
    // The minus sign travels as the prefix, so any "between" padding lands after the sign and a
    // negative decimal never gets a base prefix.
    return Padded(out, layout, first, static_cast<uint32_t>(end - first), Prefixes<C>::kMinus, 1u);
  }
  const C* first = FormatDigits(static_cast<uint32_t>(value), base, end);
  uint32_t prefix_length = 0;
  const C* prefix = ShowBasePrefix<C>(layout, base, &prefix_length);
  return Padded(out, layout, first, static_cast<uint32_t>(end - first), prefix, prefix_length);
}

// Explicit instantiations for the two unit types used by the callers.
template uint32_t AppendPadded<char>(types::basic_string_t<char>&, const FormatSpec&, const char*, uint32_t,
                                     const char*, uint32_t);
template uint32_t AppendPadded<char16_t>(types::basic_string_t<char16_t>&, const FormatSpec&, const char16_t*,
                                         uint32_t, const char16_t*, uint32_t);
template uint32_t AppendUnsigned<char>(types::basic_string_t<char>&, const FormatSpec&, int32_t);
template uint32_t AppendUnsigned<char16_t>(types::basic_string_t<char16_t>&, const FormatSpec&, int32_t);

// Copies the text and appends the decimal digits of the value, with no padding or prefix; e.g.
// u"item " and 42 give u"item 42".
types::u16string_t ConcatDecimal(const char16_t* text, uint64_t value) {
  char16_t digits[kMaxDigits];
  char16_t* const end = digits + kMaxDigits;
  const char16_t* first = FormatDigits(value, 10, end);
  types::u16string_t out(text);
  out.append(first, static_cast<uint32_t>(end - first));
  return out;
}

// Same layout as Padded, but it streams straight to an ostream with put and write. The returned
// count is the computed size and not what the stream accepted.
uint32_t WriteUnsigned(std::ostream& out, const FormatSpec& layout, uint64_t value, uint32_t base) {
  char digits[kMaxDigits];
  char* const end = digits + kMaxDigits;
  base = EffectiveBase(base);
  const char* first = FormatDigits(value, base, end);
  const uint32_t count = static_cast<uint32_t>(end - first);
  uint32_t prefix_length = 0;
  const char* prefix = ShowBasePrefix<char>(layout, base, &prefix_length);
  const uint32_t n = prefix_length + count;
  // The default is replaced whenever NarrowFill succeeds. When it fails, the width is 0 and this
  // fill is never written.
  char fill = ' ';
  const Padding pad = PlacePadding(n, NarrowFill(layout.fill, &fill) ? layout.width : 0, layout.alignment);
  auto pad_out = [&](uint32_t units) {
    for (uint32_t i = 0; i < units; ++i) out.put(fill);
  };
  pad_out(pad.before);
  // A missing prefix is written as an empty string of length 0.
  out.write(prefix ? prefix : "", prefix_length);
  pad_out(pad.between);
  out.write(first, count);
  pad_out(pad.after);
  return n + pad.total();
}

}  // namespace format

namespace detail {

// A prefix given by the caller (prefix_length nonzero) is used as it is. Otherwise the show-base
// prefix for the effective base is chosen.
uint32_t FormatUnsigned(types::u16string_t& out, const FormatSpec& layout, uint32_t value, uint32_t base,
                        const char16_t* prefix, uint32_t prefix_length) {
  char16_t digits[format::kMaxDigits];
  char16_t* const end = digits + format::kMaxDigits;
  base = format::EffectiveBase(base);
  const char16_t* first = format::FormatDigits(value, base, end);
  if (prefix_length == 0) prefix = format::ShowBasePrefix<char16_t>(layout, base, &prefix_length);
  return format::AppendPadded(out, layout, first, static_cast<uint32_t>(end - first), prefix, prefix_length);
}

namespace {

// One character of [p, last) in the locale encoding: its code point (U+FFFD
// for a byte that does not convert) and the bytes it took.
uint32_t NextNarrow(const char* p, const char* last, uint32_t* cp) {
  wchar_t wc = 0;
  std::mbstate_t state{};
  // A fresh conversion state is used on every call, so each character is decoded on its own.
  // Result 0 (a null), -1 (invalid) and -2 (incomplete at the end of the range) all become U+FFFD
  // and consume one byte, as does a non-scalar value such as a surrogate.
  const size_t r = std::mbrtowc(&wc, p, static_cast<size_t>(last - p), &state);
  if (r == 0 || r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2) ||
      !text::IsScalarValue(static_cast<uint32_t>(wc))) {
    *cp = text::kReplacementCharacter;
    return 1;
  }
  *cp = static_cast<uint32_t>(wc);
  return static_cast<uint32_t>(r);
}

}  // namespace

uint32_t FormatNarrowString(types::u16string_t& out, const FormatSpec& layout, const char* text) {
  size_t length = 0;
  if (text) {
    // Precision limits bytes, not characters, and a negative precision means the whole string. A
    // cut through a multibyte character shows up as -2 in NextNarrow and becomes U+FFFD.
    length = layout.precision < 0 ? std::strlen(text) : strnlen(text, static_cast<size_t>(layout.precision));
  }
  // With a null text the length is 0, so both loops below run zero times.
  const char* const last = text + length;
  // Units first, for the padding.
  uint64_t units = 0;
  uint32_t cp = 0;
  for (const char* p = text; p != last; p += NextNarrow(p, last, &cp)) {
    NextNarrow(p, last, &cp);
    // First pass: code points at or above U+10000 need a surrogate pair, so they count 2 units.
    units += cp >= 0x10000 ? 2 : 1;
  }
  // Rejects a result that would pass the string limit before anything is reserved or appended.
  if (units >= types::u16string_t::kLimit) types::detail::ThrowLengthError("oxa::basic_string_t::reserve_extra()");
  const uint32_t count = static_cast<uint32_t>(units);
  // The char16_t fill needs no narrowing here, so the width always applies.
  const format::Padding pad = format::PlacePadding(count, layout.width, layout.alignment);
  out.reserve_extra(nullptr, count + pad.total());
  // With no prefix, the before and between padding are adjacent and are written together.
  out.append_fill(pad.before + pad.between, layout.fill);  // no prefix
  for (const char* p = text; p != last;) {
    p += NextNarrow(p, last, &cp);
    char16_t pair[2];
    // Second pass: EncodeUtf16 returns 1 or 2, the number of units it wrote into pair.
    out.append(pair, text::EncodeUtf16(cp, pair));
  }
  out.append_fill(pad.after, layout.fill);
  return count + pad.total();
}

}  // namespace detail
}  // namespace oxa
