/*
 * Converts text between UTF-16 and UTF-8, UTF-32 and the current C locale's multibyte encoding,
 * writing the result into a target from a given offset. Each conversion makes two passes. The
 * first decodes the whole input to validate it and count output units, the target is then resized
 * once to offset plus that count, and the second pass encodes into the new space without further
 * checks. An invalid unit fails the call with kErrInvalidArgument before the target is touched. On
 * success, units before offset are kept and any beyond the new size are dropped. The throwing
 * helpers turn that error into std::bad_cast and any other into std::bad_alloc.
 */
#include "oxa/text/convert.h"

#include <cstring>
#include <cwchar>
#include <exception>
#include <new>
#include <typeinfo>

#include "oxa/text/utf.h"

namespace oxa {
namespace text {
namespace {

// Sets the target's size to offset + count (new units zero), keeping the
// units before offset. The target is unchanged when this fails.
template <class Target>
[[nodiscard]] result_t GrowTarget(Target& target, uint32_t offset, uint64_t count) noexcept {
  const uint64_t size = uint64_t{offset} + count;
  // Sizes at or above 0xFFFFFFFF are refused before any allocation. For example, offset 0xFFFFFFF0
  // with 0x0F new units sums to 0xFFFFFFFF and fails, so an oversized sum never reaches the
  // narrowing cast.
  if (size >= 0xFFFFFFFFu) return kErrOutOfMemory;
  try {
    target.resize(static_cast<uint32_t>(size), typename Target::value_type());
  } catch (...) {  // std::bad_alloc or std::length_error
    return kErrOutOfMemory;
  }
  return kOk;
}

// One step of mbrtowc in a fresh state. Returns the bytes taken (a zero byte
// takes 1) and the code point, or 0 for invalid input.
size_t DecodeMultibyte(const char* p, const char* last, uint32_t* cp) noexcept {
  wchar_t wc = 0;
  // A fresh state for each character means the shift state of a stateful encoding is not carried
  // from one character to the next.
  std::mbstate_t state{};
  const size_t available = static_cast<size_t>(last - p);
  const size_t r = std::mbrtowc(&wc, p, available, &state);
  // mbrtowc returns 0 when it decodes a null wide character. A zero byte is then taken as one
  // byte, while a nonzero byte that decodes to null counts as invalid.
  if (r == 0) {
    if (*p != 0) return 0;
    *cp = 0;
    return 1;
  }
  // -1 marks an invalid sequence and -2 an incomplete one cut off by last; both fail the
  // conversion.
  if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2) || r > available) return 0;
  const uint32_t value = static_cast<uint32_t>(wc);
  if (!IsScalarValue(value)) return 0;
  *cp = value;
  return r;
}

template <class Decode>
[[nodiscard]] result_t ToUtf16(Decode decode, u16string_t& target, uint32_t offset) noexcept {
  // Pass 1: validate and count.
  uint64_t count = 0;  // 64-bit: a 32-bit size_t could wrap before the limit check
  uint32_t cp = 0;
  // A code point of 0x10000 or above needs a surrogate pair. For example, "a" followed by U+1F600
  // counts 1 + 2 = 3 units.
  for (auto state = decode.start(); decode.next(state, &cp);) count += cp >= 0x10000 ? 2 : 1;
  // The loop also ends on bad input, so valid() tells an error apart from the end of the range.
  if (!decode.valid()) return kErrInvalidArgument;
  const result_t r = GrowTarget(target, offset, count);
  if (r < 0) return r;
  // Pass 2: convert; it cannot fail after pass 1.
  char16_t* out = target.data() + offset;
  // EncodeUtf16 returns how many units it wrote, which moves out past them.
  for (auto state = decode.start(); decode.next(state, &cp);) out += EncodeUtf16(cp, out);
  return kOk;
}

// A source of code points for ToUtf16: `decode` (p, last, &cp) returns the
// units it took at p, 0 for invalid input.
template <class Unit, size_t (*decode)(const Unit*, const Unit*, uint32_t*)>
struct Source {
  const Unit* first;
  const Unit* last;
  bool ok = true;
  const Unit* start() const { return first; }
  bool next(const Unit*& p, uint32_t* cp) {
    if (p == last) return false;
    const size_t n = decode(p, last, cp);
    // ok records the failure and also stops the caller's loop; start() does not reset it.
    if (n == 0) return ok = false;
    p += n;
    return true;
  }
  bool valid() const { return ok; }
};

size_t DecodeUtf8Unit(const char* p, const char* last, uint32_t* cp) noexcept {
  const DecodedCodePoint d = DecodeUtf8(p, last);
  *cp = d.code_point;
  return d.used;
}

template <class Unit>
size_t DecodeUtf32Unit(const Unit* p, const Unit*, uint32_t* cp) noexcept {
  *cp = static_cast<uint32_t>(*p);
  // Each unit is one code point; a value that IsScalarValue rejects makes the unit invalid.
  return IsScalarValue(*cp) ? 1 : 0;
}

using MultibyteSource = Source<char, DecodeMultibyte>;
using Utf8Source = Source<char, DecodeUtf8Unit>;
template <class Unit>
using Utf32Source = Source<Unit, DecodeUtf32Unit<Unit>>;

// The byte count of a code point's UTF-8 form: for example, U+00E9 takes 2 bytes and U+20AC takes
// 3.
size_t Utf8Length(uint32_t cp) noexcept { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

bool CountUtf8(const char16_t* first, const char16_t* last, uint64_t* bytes) noexcept {
  uint64_t n = 0;
  while (first != last) {
    const DecodedCodePoint d = DecodeUtf16(first, last);
    // A used count of 0 marks an unpaired surrogate, which fails the whole count.
    if (d.used == 0) return false;
    n += Utf8Length(d.code_point);
    first += d.used;
  }
  *bytes = n;
  return true;
}

// Assumes CountUtf8 already accepted the range and that out has room for the count it gave.
void WriteUtf8(const char16_t* first, const char16_t* last, unsigned char* out) noexcept {
  while (first != last) {
    const DecodedCodePoint d = DecodeUtf16(first, last);
    const Utf8Cell cell = Utf8EncodeCodePoint(d.code_point);
    for (const unsigned char* b = cell.begin(); b != cell.end(); ++b) *out++ = *b;
    first += d.used;
  }
}

template <class Target>
[[nodiscard]] result_t Utf16ToUtf8(const char16_t* first, const char16_t* last, Target& target,
                                   uint32_t offset) noexcept {
  uint64_t bytes = 0;
  if (!CountUtf8(first, last, &bytes)) return kErrInvalidArgument;
  const result_t r = GrowTarget(target, offset, bytes);
  if (r < 0) return r;
  // The target's units are written as raw bytes, which lets one body serve both the char string
  // and the unsigned char vector.
  WriteUtf8(first, last, reinterpret_cast<unsigned char*>(target.data()) + offset);
  return kOk;
}

[[noreturn]] void Throw(result_t r) {
  if (r == kErrInvalidArgument) throw std::bad_cast();
  throw std::bad_alloc();
}

}  // namespace

result_t AppendMultibyteAsUtf16(const char* first, const char* last, u16string_t& target, uint32_t offset) {
  return ToUtf16(MultibyteSource{first, last}, target, offset);
}

result_t AppendCStringAsUtf16(const char* text, u16string_t& target, uint32_t offset) {
  // A null text gives an empty range, so the call only resizes the target to offset.
  const char* last = text ? text + std::strlen(text) : text;
  return AppendMultibyteAsUtf16(text, last, target, offset);
}

result_t AppendUtf8AsUtf16(const char* first, const char* last, u16string_t& target, uint32_t offset) {
  return ToUtf16(Utf8Source{first, last}, target, offset);
}

result_t AppendUtf32AsUtf16(const char32_t* first, const char32_t* last, u16string_t& target, uint32_t offset) {
  return ToUtf16(Utf32Source<char32_t>{first, last}, target, offset);
}

result_t AppendUtf32AsUtf16(const wchar_t* first, const wchar_t* last, u16string_t& target, uint32_t offset) {
  return ToUtf16(Utf32Source<wchar_t>{first, last}, target, offset);
}

result_t AppendUtf16AsUtf8(const char16_t* first, const char16_t* last, string_t& target, uint32_t offset) {
  return Utf16ToUtf8(first, last, target, offset);
}

result_t AppendUtf16AsUtf8(const char16_t* first, const char16_t* last, types::vector_t<unsigned char>& target,
                           uint32_t offset) {
  return Utf16ToUtf8(first, last, target, offset);
}

namespace detail {

bool CountMultibyte(const char16_t* first, const char16_t* last, uint64_t* bytes) noexcept {
  // Scratch space, used only to measure each character's encoded length.
  char buffer[kMaxMultibyteLength];
  uint64_t n = 0;
  while (first != last) {
    const DecodedCodePoint d = DecodeUtf16(first, last);
    if (d.used == 0) return false;
    const size_t m = EncodeWideCharMultibyte(d.code_point, buffer);
    // A code point the locale cannot encode fails the count.
    if (m == 0) return false;
    n += m;
    first += d.used;
  }
  *bytes = n;
  return true;
}

void WriteMultibyte(const char16_t* first, const char16_t* last, char* out) noexcept {
  while (first != last) {
    const DecodedCodePoint d = DecodeUtf16(first, last);
    out += EncodeWideCharMultibyte(d.code_point, out);
    first += d.used;
  }
}

}  // namespace detail

result_t AppendUtf16AsMultibyte(const char16_t* first, const char16_t* last, string_t& target, uint32_t offset) {
  uint64_t bytes = 0;
  if (!detail::CountMultibyte(first, last, &bytes)) return kErrInvalidArgument;
  const result_t r = GrowTarget(target, offset, bytes);
  if (r < 0) return r;
  detail::WriteMultibyte(first, last, target.data() + offset);
  return kOk;
}

// Decodes through the current locale's multibyte conversion, by way of AppendCStringAsUtf16, not
// through the UTF-8 decoder.
u16string_t Utf8ToUtf16(const char* text) {
  u16string_t out;
  const result_t r = AppendCStringAsUtf16(text, out, 0);
  if (r < 0) Throw(r);
  return out;
}

// Also decodes with the locale; a zero byte inside the range becomes a zero unit instead of ending
// the text.
u16string_t Utf8RangeToUtf16(const char* text, size_t length) {
  u16string_t out;
  const result_t r = AppendMultibyteAsUtf16(text, text + length, out, 0);
  if (r < 0) Throw(r);
  return out;
}

std::string ToStdString(const char* first, const char* last) { return std::string(first, last); }

}  // namespace text

namespace filesystem {

result_t ToNativePath(const types::u16string_t& path, types::string_t& target) {
  // A system call would stop at a zero unit and act on a shorter path.
  if (path.find(u'\0') != types::u16string_t::npos) return kErrInvalidArgument;
  // The path always becomes UTF-8, whatever the locale.
  return text::AppendUtf16AsUtf8(path.begin(), path.end(), target, 0);
}

}  // namespace filesystem
}  // namespace oxa
