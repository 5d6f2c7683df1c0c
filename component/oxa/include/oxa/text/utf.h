// Code point primitives for UTF-8, UTF-16 and the locale multibyte encoding.
//
// The decoders are strict: truncated or overlong UTF-8, encoded surrogates,
// values above U+10FFFF and lone UTF-16 surrogates are invalid. Decoders that
// report invalid input answer 0 units used; the iterators, which cannot
// report, yield U+FFFD instead. All functions are thread-safe; the multibyte
// ones use the calling thread's C library locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace oxa {
namespace text {

constexpr uint32_t kReplacementCharacter = 0xFFFD;
constexpr uint32_t kMaxCodePoint = 0x10FFFF;

inline bool IsSurrogate(uint32_t cp) noexcept { return cp >= 0xD800 && cp <= 0xDFFF; }
inline bool IsScalarValue(uint32_t cp) noexcept { return cp <= kMaxCodePoint && !IsSurrogate(cp); }

// A decoded code point and the number of units it took; used == 0 means the
// input at that point is invalid.
struct DecodedCodePoint {
  uint32_t code_point;
  uint32_t used;
};

// One code point from [first, last): a surrogate pair gives 2 units, any
// other non-surrogate unit 1; a lone surrogate (or an empty range) is invalid.
DecodedCodePoint DecodeUtf16(const char16_t* first, const char16_t* last) noexcept;

// Writes cp as 1 unit (below 0x10000) or a surrogate pair; returns the units
// written, 0 for surrogates and values above 0x10FFFF.
// REQUIRES: out has room for 2 units.
uint32_t EncodeUtf16(uint32_t cp, char16_t* out) noexcept;

// One code point from [first, last) of well-formed UTF-8 (1 to 4 bytes);
// used == 0 for any ill-formed or truncated sequence.
DecodedCodePoint DecodeUtf8(const char* first, const char* last) noexcept;

// Decodes the code point at `first` and advances past it. An ill-formed
// sequence gives U+FFFD and advances past its maximal ill-formed prefix
// (at least one byte), so that the following text decodes normally.
// REQUIRES: first != last.
uint32_t Utf8DecodeCodePoint(const char*& first, const char* last) noexcept;

// UTF-8 of one code point, right-aligned in bytes 1-4; byte 0 holds the index
// of the first used byte within bytes 1-4 (3, 2, 1 or 0 for 1, 2, 3 or 4
// bytes).
// Surrogates and values above 0x10FFFF are encoded as U+FFFD.
struct Utf8Cell {
  unsigned char bytes[5];
  const unsigned char* begin() const noexcept { return bytes + 1 + bytes[0]; }
  const unsigned char* end() const noexcept { return bytes + 5; }
  uint32_t size() const noexcept { return 4u - bytes[0]; }
};
Utf8Cell Utf8EncodeCodePoint(uint32_t cp) noexcept;

// Maximum bytes EncodeWideCharMultibyte writes.
constexpr size_t kMaxMultibyteLength = 16;
// The locale's multibyte form of cp (wcrtomb in a fresh state): 0 gives one
// zero byte; a code point the locale cannot encode gives 0 bytes.
// REQUIRES: out has room for kMaxMultibyteLength bytes.
size_t EncodeWideCharMultibyte(uint32_t cp, char* out) noexcept;

// Reads UTF-8 bytes and yields UTF-16 units (a surrogate pair for code
// points from 0x10000). Ill-formed input yields U+FFFD (see
// Utf8DecodeCodePoint). The end iterator is built over (last, last).
class Utf8ToUtf16Iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char16_t;
  using difference_type = std::ptrdiff_t;
  using pointer = const char16_t*;
  using reference = char16_t;

  Utf8ToUtf16Iterator(const char* position, const char* last) noexcept;

  char16_t operator*() const noexcept { return units_[index_]; }
  Utf8ToUtf16Iterator& operator++() noexcept {
    increment();
    return *this;
  }
  Utf8ToUtf16Iterator operator++(int) noexcept {
    Utf8ToUtf16Iterator old = *this;
    increment();
    return old;
  }
  bool operator==(const Utf8ToUtf16Iterator& other) const noexcept {
    return position_ == other.position_ && index_ == other.index_;
  }
  bool operator!=(const Utf8ToUtf16Iterator& other) const noexcept { return !(*this == other); }

  void increment() noexcept;

 private:
  void decode() noexcept;

  const char* position_;
  const char* next_;
  const char* last_;
  char16_t units_[2] = {0, 0};
  uint32_t count_ = 0;
  uint32_t index_ = 0;
};

// Reads UTF-16 units and yields UTF-8 bytes; a lone surrogate yields the
// bytes of U+FFFD (EF BF BD). The end iterator is built over (last, last).
class Utf16ToUtf8Iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  Utf16ToUtf8Iterator(const char16_t* position, const char16_t* last) noexcept;

  char operator*() const noexcept { return static_cast<char>(cell_.begin()[index_]); }
  Utf16ToUtf8Iterator& operator++() noexcept {
    increment();
    return *this;
  }
  Utf16ToUtf8Iterator operator++(int) noexcept {
    Utf16ToUtf8Iterator old = *this;
    increment();
    return old;
  }
  bool operator==(const Utf16ToUtf8Iterator& other) const noexcept {
    return position_ == other.position_ && index_ == other.index_;
  }
  bool operator!=(const Utf16ToUtf8Iterator& other) const noexcept { return !(*this == other); }

  void increment() noexcept;

 private:
  void encode() noexcept;

  const char16_t* position_;
  const char16_t* next_;
  const char16_t* last_;
  Utf8Cell cell_{};
  uint32_t index_ = 0;
};

}  // namespace text
}  // namespace oxa
