// The updater core's byte string.
//
// VARNO::NoCaseString keeps bytes as given (UTF-8 or the locale multibyte
// encoding); comparisons and searches ignore the case of ASCII letters, so
// that Index.XML and index.xml name the same file. Wide (UTF-32) text is
// accepted and held as UTF-8. Growth beyond kMaxLength bytes throws
// std::length_error. Not synchronised: one thread per string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <cwchar>
#include <iosfwd>
#include <string>
#include <utility>

namespace VARNO {

class NoCaseString {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);
  static constexpr size_t kMaxLength = 2147483647u;

  NoCaseString() = default;
  // A null text is empty.
  NoCaseString(const char* text) : text_(text ? text : "") { CheckLength(text_.size()); }  // NOLINT
  NoCaseString(const char* text, size_t length) : text_(text, length) { CheckLength(length); }
  explicit NoCaseString(std::string text) : text_(std::move(text)) { CheckLength(text_.size()); }
  // Wide text as UTF-8; text that cannot be converted (a value above
  // U+10FFFF) leaves the string empty.
  NoCaseString(const wchar_t* text, size_t length);
  static NoCaseString fromWide(const wchar_t* text);

  // Access.
  char* begin() noexcept { return &text_[0]; }
  const char* begin() const noexcept { return text_.data(); }
  char* end() noexcept { return begin() + text_.size(); }
  const char* end() const noexcept { return begin() + text_.size(); }
  char* data() noexcept { return &text_[0]; }
  const char* data() const noexcept { return text_.data(); }
  const char* c_str() const noexcept { return text_.c_str(); }
  size_t size() const noexcept { return text_.size(); }
  size_t length() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }
  // REQUIRES: pos < size().
  char& operator[](size_t pos) noexcept { return text_[pos]; }
  const char& operator[](size_t pos) const noexcept { return text_[pos]; }
  const std::string& str() const noexcept { return text_; }

  // Comparison without regard to ASCII case: the shorter length compared,
  // then the difference of the lengths decides.
  int compare(const char* text, size_t length) const noexcept;
  int compare(const NoCaseString& other) const noexcept { return compare(other.data(), other.size()); }
  int compare(const char* text) const noexcept;
  // Equal length and equal bytes without regard to case.
  bool equals(const char* text, size_t length) const noexcept;
  bool startsWith(const char* text, size_t length) const noexcept;
  bool startsWith(const char* text) const noexcept;
  bool endsWith(const char* text) const noexcept;

  // Searches without regard to case; npos when absent. The reverse searches
  // look at matches that start at or before `pos`.
  size_t find(const char* text, size_t length, size_t pos) const noexcept;
  size_t find(const char* text, size_t pos = 0) const noexcept;
  size_t find(const NoCaseString& text, size_t pos = 0) const noexcept { return find(text.data(), text.size(), pos); }
  size_t find(char c, size_t pos = 0) const noexcept;
  size_t find(const wchar_t* text, size_t pos = 0) const;
  size_t find(wchar_t c, size_t pos = 0) const noexcept { return find(Narrow(c), pos); }
  size_t rfind(const char* text, size_t length, size_t pos) const noexcept;
  size_t rfind(const char* text, size_t pos = npos) const noexcept;
  size_t rfind(const NoCaseString& text, size_t pos = npos) const noexcept {
    return rfind(text.data(), text.size(), pos);
  }
  size_t rfind(char c, size_t pos = npos) const noexcept;
  size_t rfind(const wchar_t* text, size_t pos = npos) const;
  size_t rfind(wchar_t c, size_t pos = npos) const noexcept { return rfind(Narrow(c), pos); }
  size_t find_first_of(const char* set, size_t pos = 0) const noexcept;
  size_t find_last_of(const char* set, size_t pos = npos) const noexcept;
  size_t find_first_not_of(const char* set, size_t pos = 0) const noexcept;
  size_t find_last_not_of(const char* set, size_t pos = npos) const noexcept;
  size_t find_first_of(const wchar_t* set, size_t pos = 0) const;
  size_t find_last_of(const wchar_t* set, size_t pos = npos) const;
  size_t find_first_not_of(const wchar_t* set, size_t pos = 0) const;
  size_t find_last_not_of(const wchar_t* set, size_t pos = npos) const;

  // Changes. Positions beyond the end throw std::out_of_range.
  NoCaseString& assign(const char* text, size_t length);
  NoCaseString& assign(const char* text) { return assign(text ? text : "", text ? std::char_traits<char>::length(text) : 0); }
  NoCaseString& append(const char* text, size_t length);
  NoCaseString& append(const char* text) { return append(text ? text : "", text ? std::char_traits<char>::length(text) : 0); }
  NoCaseString& append(const NoCaseString& text) { return append(text.data(), text.size()); }
  NoCaseString& append(const std::string& text) { return append(text.data(), text.size()); }
  NoCaseString& append(const wchar_t* text);
  NoCaseString& append(size_t count, char c);
  NoCaseString& operator+=(const NoCaseString& text) { return append(text); }
  NoCaseString& operator+=(const char* text) { return append(text); }
  NoCaseString& operator+=(const wchar_t* text) { return append(text); }
  NoCaseString& operator+=(char c) { return append(1, c); }
  NoCaseString& operator+=(wchar_t c) { return append(1, Narrow(c)); }
  void push_back(char c) { append(1, c); }
  NoCaseString& insert(size_t pos, const char* text, size_t length);
  NoCaseString& insert(size_t pos, const NoCaseString& text) { return insert(pos, text.data(), text.size()); }
  NoCaseString& insert(size_t pos, size_t count, char c);
  NoCaseString& insert(size_t pos, size_t count, wchar_t c) { return insert(pos, count, Narrow(c)); }
  NoCaseString& erase(size_t pos = 0, size_t count = npos);
  NoCaseString& replace(size_t pos, size_t count, const char* text, size_t length);
  NoCaseString& replace(size_t pos, size_t count, const NoCaseString& text) {
    return replace(pos, count, text.data(), text.size());
  }
  // Makes the string n bytes long; new bytes are c narrowed with wctob (the
  // low byte of its answer).
  void resize(size_t n, wchar_t c);
  void resize(size_t n, char c = '\0');
  void clear() noexcept { text_.clear(); }
  void reserve(size_t n);
  // Replaces the first occurrence of `from` (without regard to case); false
  // when there is none.
  bool replaceFirst(const NoCaseString& from, const NoCaseString& to);
  bool eraseFirst(const NoCaseString& text);
  // Removes leading and trailing spaces, tabs, LF and CR.
  NoCaseString& trim();
  NoCaseString substr(size_t pos, size_t count = npos) const;

  // Conversions; false (output unchanged) instead of throwing.
  // Decimal digits with at most one leading '-', within the signed 32-bit
  // range; "-" alone is 0.
  bool toLong(int32_t& out) const noexcept;
  bool toDouble(double& out) const noexcept;
  // Hexadecimal digits from the start up to the first other byte; wraps
  // modulo 2^32 instead of failing.
  void toHex(uint32_t& out) const noexcept;
  // The engine's date text: "DDMMYYYY HHMM" or "DDMMYYYYHHMM"; bytes after
  // the match are ignored.
  bool toDateTime(std::tm& out) const noexcept;
  bool isValidDate() const noexcept;
  // 0-15 for a hexadecimal digit, -1 otherwise.
  static int hexDigitValue(char c) noexcept;

  // The low byte of wctob's answer.
  static char Narrow(wchar_t c) noexcept { return static_cast<char>(std::wctob(static_cast<wint_t>(c))); }

 private:
  static void CheckLength(size_t n);
  size_t findAnyOf(const char* set, size_t set_len, size_t pos, bool in_set) const noexcept;
  size_t findLastAnyOf(const char* set, size_t set_len, size_t pos, bool in_set) const noexcept;

  std::string text_;
};

inline bool operator==(const NoCaseString& a, const NoCaseString& b) noexcept { return a.equals(b.data(), b.size()); }
inline bool operator!=(const NoCaseString& a, const NoCaseString& b) noexcept { return !(a == b); }
inline bool operator<(const NoCaseString& a, const NoCaseString& b) noexcept { return a.compare(b) < 0; }
inline bool operator>(const NoCaseString& a, const NoCaseString& b) noexcept { return b < a; }
inline bool operator==(const NoCaseString& a, const char* b) noexcept { return a.compare(b) == 0; }
inline bool operator!=(const NoCaseString& a, const char* b) noexcept { return !(a == b); }
inline bool operator==(const char* a, const NoCaseString& b) noexcept { return b == a; }
inline bool operator<(const NoCaseString& a, const char* b) noexcept { return a.compare(b) < 0; }
bool operator==(const NoCaseString& a, const wchar_t* b);
inline bool operator!=(const NoCaseString& a, const wchar_t* b) { return !(a == b); }
NoCaseString operator+(const NoCaseString& a, const NoCaseString& b);
NoCaseString operator+(const NoCaseString& a, const char* b);
NoCaseString operator+(const NoCaseString& a, const wchar_t* b);
std::ostream& operator<<(std::ostream& out, const NoCaseString& text);

// Ordering without regard to case, for sets and maps.
struct NoCaseLess {
  bool operator()(const NoCaseString& a, const NoCaseString& b) const noexcept { return a < b; }
};

// Seconds since 1970-01-01 00:00 UTC of an engine date text; 0 when the text
// does not parse, the year lies outside 1400..9999 or the day does not exist.
int64_t DateTextToSeconds(const NoCaseString& text) noexcept;
// A random (version 4) UUID as 36 lowercase characters; throws
// std::system_error when the system's random source fails.
NoCaseString RandomUuidText();
// The region that matches every update source.
NoCaseString AnyRegionText();

}  // namespace VARNO
