// Text conversions between UTF-16 framework strings and UTF-8, UTF-32 and the
// C library's locale multibyte encoding.
//
// Every conversion validates the whole source before it touches the target:
// the code-returning forms answer kErrInvalidArgument for invalid input (ill-formed or
// truncated UTF-8, overlong forms, encoded or lone surrogates, values above
// U+10FFFF, text the locale cannot represent) and kErrOutOfMemory when the target
// cannot grow, leaving the target as it was; the throwing forms raise
// std::bad_cast and std::bad_alloc instead.
//
// The Append* forms write the converted text at `offset` and set the target's
// size to offset + converted length (units before offset are kept; a target
// shorter than offset is padded with zeros).
//
// Multibyte conversions use the calling thread's C library locale; the
// framework does not set one. Thread-safe as far as the targets are not
// shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <typeinfo>

#include "oxa/result_codes.h"
#include "oxa/types/string.h"
#include "oxa/types/vector.h"

namespace VARNO {
class NoCaseString;
}

namespace oxa {
namespace text {

using types::string_t;
using types::u16string_t;

// Locale multibyte into UTF-16. A zero byte becomes a U+0000 unit.
[[nodiscard]] result_t AppendMultibyteAsUtf16(const char* first, const char* last, u16string_t& target,
                                              uint32_t offset);
// The same for a zero-terminated text (null is empty).
[[nodiscard]] result_t AppendCStringAsUtf16(const char* text, u16string_t& target, uint32_t offset);
// UTF-8, decoded by the framework (independent of the locale).
[[nodiscard]] result_t AppendUtf8AsUtf16(const char* first, const char* last, u16string_t& target,
                                         uint32_t offset);
// 32-bit code points.
[[nodiscard]] result_t AppendUtf32AsUtf16(const char32_t* first, const char32_t* last, u16string_t& target,
                                          uint32_t offset);
[[nodiscard]] result_t AppendUtf32AsUtf16(const wchar_t* first, const wchar_t* last, u16string_t& target,
                                          uint32_t offset);

// UTF-16 into UTF-8.
[[nodiscard]] result_t AppendUtf16AsUtf8(const char16_t* first, const char16_t* last, string_t& target,
                                         uint32_t offset);
[[nodiscard]] result_t AppendUtf16AsUtf8(const char16_t* first, const char16_t* last,
                                         types::vector_t<unsigned char>& target, uint32_t offset);
// UTF-16 into the locale multibyte encoding, code point by code point.
[[nodiscard]] result_t AppendUtf16AsMultibyte(const char16_t* first, const char16_t* last, string_t& target,
                                              uint32_t offset);

// Throwing forms over the locale multibyte encoding. A null text is empty.
u16string_t Utf8ToUtf16(const char* text);
u16string_t Utf8RangeToUtf16(const char* text, size_t length);

// Bytes copied unchanged into a standard string; std::bad_alloc on failure.
std::string ToStdString(const char* first, const char* last);

// Strings of the updater core (VARNO::NoCaseString or any type with the same
// begin/end/data/resize(n, wchar_t) operations).

// Locale multibyte into UTF-16; throws std::bad_cast or std::bad_alloc.
template <class NoCase>
u16string_t ToU16String(const NoCase& text) {
  u16string_t out;
  const result_t r = AppendMultibyteAsUtf16(text.begin(), text.end(), out, 0);
  if (r == kErrInvalidArgument) throw std::bad_cast();
  if (r < 0) oxa::detail::ThrowBadAlloc();
  return out;
}

// Bytes copied unchanged; std::bad_alloc when growing fails.
template <class NoCase>
string_t ToFrameworkString(const NoCase& text) {
  const size_t n = static_cast<size_t>(text.end() - text.begin());
  if (n >= string_t::kLimit) oxa::detail::ThrowBadAlloc();
  return string_t(text.begin(), static_cast<uint32_t>(n));
}

namespace detail {
// Bytes of the locale multibyte form of [first, last); false when a code
// point cannot be converted.
bool CountMultibyte(const char16_t* first, const char16_t* last, uint64_t* bytes) noexcept;
// REQUIRES: CountMultibyte succeeded for the same range and out has room.
void WriteMultibyte(const char16_t* first, const char16_t* last, char* out) noexcept;
}  // namespace detail

// UTF-16 into the updater string (locale multibyte); throws std::bad_cast or
// std::bad_alloc.
template <class NoCase = VARNO::NoCaseString>
NoCase ToStdString(const char16_t* first, const char16_t* last) {
  uint64_t bytes = 0;
  if (!detail::CountMultibyte(first, last, &bytes)) throw std::bad_cast();
  if (static_cast<uint64_t>(static_cast<size_t>(bytes)) != bytes) oxa::detail::ThrowBadAlloc();
  NoCase out;
  out.resize(static_cast<size_t>(bytes), L'\0');
  if (bytes) detail::WriteMultibyte(first, last, out.data());
  return out;
}
template <class NoCase = VARNO::NoCaseString>
NoCase ToStdString(const u16string_t& text) {
  return ToStdString<NoCase>(text.begin(), text.end());
}

}  // namespace text

namespace filesystem {
// A framework path as the native file name (UTF-8); replaces the target's
// contents. kErrInvalidArgument for a path that is not valid UTF-16 or holds a zero
// unit (the system would act on the shorter path before it); the target is
// then unchanged.
[[nodiscard]] result_t ToNativePath(const types::u16string_t& path, types::string_t& target);
}  // namespace filesystem

}  // namespace oxa
