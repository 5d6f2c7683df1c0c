/*
 * Implements NoCaseString, a byte string over std::string whose comparisons and searches fold only
 * ASCII A–Z, along with UTF-8 construction from wide text, integer, hex and date parsing, and
 * random UUID text. The growth operations shown (assign, append, insert, replace, resize, reserve)
 * check the result against kMaxLength before changing text_. Wide-string overloads convert to
 * UTF-8 through WideToUtf8 once and then reuse the byte overloads. DateTextToSeconds builds on
 * toDateTime and turns the broken-down fields into seconds since the epoch with its own calendar
 * arithmetic, with no time-zone step.
 */
#include "varno/base/nocase_string.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include "varno/base/text_ops.h"

namespace VARNO {
namespace {

// ASCII-only folding: what strncasecmp does in the C and UTF-8 locales, and
// independent of the process locale.
inline unsigned char Fold(char c) noexcept {
  // Casting to unsigned char first keeps bytes above 0x7F non-negative and unchanged, so UTF-8
  // lead and continuation bytes never fold; only 'A'..'Z' move up by 32 onto 'a'..'z'.
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + 32) : u;
}

// Compares exactly n bytes with no terminator check, so embedded zero bytes compare like any other
// byte; n of 0 is a match.
inline bool SameBytes(const char* a, const char* b, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

// On a conversion failure the partial text is dropped and an empty string is returned, so the
// caller gets an empty NoCaseString rather than an error.
std::string Utf8OfWide(const wchar_t* text, size_t length) {
  std::string out;
  if (WideToUtf8(text, length, out) < 0) out.clear();
  return out;
}

}  // namespace

// Shared limit check; the growth methods call it with npos once their own overflow-free test has
// already failed.
void NoCaseString::CheckLength(size_t n) {
  if (n > kMaxLength) throw std::length_error("NoCaseString too long");
}

// The limit is checked on the UTF-8 byte count, which can be up to four times the number of wide
// characters.
NoCaseString::NoCaseString(const wchar_t* text, size_t length) : text_(Utf8OfWide(text, length)) {
  CheckLength(text_.size());
}

NoCaseString NoCaseString::fromWide(const wchar_t* text) {
  // A null pointer becomes an empty string instead of reaching wcslen.
  return NoCaseString(text, text ? std::wcslen(text) : 0);
}

// Returns the difference of the first pair of folded bytes that differ, e.g. "abc" against "ABD"
// gives 'c' - 'd' = -1; when one string is a prefix of the other, the shorter sorts first with -1
// or 1.
int NoCaseString::compare(const char* text, size_t length) const noexcept {
  const size_t n = size() < length ? size() : length;
  for (size_t i = 0; i < n; ++i) {
    const int d = static_cast<int>(Fold(text_[i])) - static_cast<int>(Fold(text[i]));
    if (d != 0) return d;
  }
  if (size() == length) return 0;
  return size() < length ? -1 : 1;
}

int NoCaseString::compare(const char* text) const noexcept {
  // A null pointer compares as the empty string.
  return compare(text ? text : "", text ? std::strlen(text) : 0);
}

bool NoCaseString::equals(const char* text, size_t length) const noexcept {
  // Checking the lengths first keeps SameBytes from reading past either buffer.
  return size() == length && SameBytes(data(), text, length);
}

bool NoCaseString::startsWith(const char* text, size_t length) const noexcept {
  return size() >= length && SameBytes(data(), text, length);
}

bool NoCaseString::startsWith(const char* text) const noexcept { return startsWith(text, std::strlen(text)); }

bool NoCaseString::endsWith(const char* text) const noexcept {
  const size_t n = std::strlen(text);
  // Compares the last n bytes; an n equal to size() compares the whole string and an empty suffix
  // always matches.
  return size() >= n && SameBytes(data() + size() - n, text, n);
}

size_t NoCaseString::find(const char* text, size_t length, size_t pos) const noexcept {
  // Rejects start positions past the end and needles longer than what remains, written as length >
  // size() - pos so no sum can overflow; an empty needle returns pos itself, even when pos ==
  // size().
  if (pos > size() || length > size() - pos) return npos;
  for (size_t i = pos; i + length <= size(); ++i) {
    if (SameBytes(data() + i, text, length)) return i;
  }
  return npos;
}

size_t NoCaseString::find(const char* text, size_t pos) const noexcept { return find(text, std::strlen(text), pos); }

// A single byte reuses the substring search with length 1, so it is folded as well.
size_t NoCaseString::find(char c, size_t pos) const noexcept { return find(&c, 1, pos); }

size_t NoCaseString::find(const wchar_t* text, size_t pos) const {
  // The wide needle is converted first; a failed conversion leaves it empty, and the search then
  // returns pos, or npos when pos is past the end.
  const NoCaseString t = fromWide(text);
  return find(t.data(), t.size(), pos);
}

size_t NoCaseString::rfind(const char* text, size_t length, size_t pos) const noexcept {
  if (length > size()) return npos;
  // Starts at the last position where the needle fits, or at pos if that is earlier, and walks
  // back; the i == 0 test ends the loop before the unsigned index would wrap. Example: size 10,
  // length 3 and pos npos start at 7.
  size_t i = size() - length;
  if (pos < i) i = pos;
  for (;;) {
    if (SameBytes(data() + i, text, length)) return i;
    if (i == 0) return npos;
    --i;
  }
}

size_t NoCaseString::rfind(const char* text, size_t pos) const noexcept { return rfind(text, std::strlen(text), pos); }

size_t NoCaseString::rfind(char c, size_t pos) const noexcept { return rfind(&c, 1, pos); }

size_t NoCaseString::rfind(const wchar_t* text, size_t pos) const {
  const NoCaseString t = fromWide(text);
  return rfind(t.data(), t.size(), pos);
}

// With in_set true this finds the first byte at or after pos that folds equal to some byte of set,
// with in_set false the first that matches none; an empty set with in_set false returns pos when
// pos < size().
size_t NoCaseString::findAnyOf(const char* set, size_t set_len, size_t pos, bool in_set) const noexcept {
  for (size_t i = pos; i < size(); ++i) {
    bool found = false;
    for (size_t k = 0; k < set_len && !found; ++k) found = Fold(set[k]) == Fold(text_[i]);
    if (found == in_set) return i;
  }
  return npos;
}

size_t NoCaseString::findLastAnyOf(const char* set, size_t set_len, size_t pos, bool in_set) const noexcept {
  if (empty()) return npos;
  // A pos at or past the end, npos included, starts the backward scan at the last byte.
  size_t i = pos < size() ? pos : size() - 1;
  for (;;) {
    bool found = false;
    for (size_t k = 0; k < set_len && !found; ++k) found = Fold(set[k]) == Fold(text_[i]);
    if (found == in_set) return i;
    if (i == 0) return npos;
    --i;
  }
}

size_t NoCaseString::find_first_of(const char* set, size_t pos) const noexcept {
  return findAnyOf(set, std::strlen(set), pos, true);
}
size_t NoCaseString::find_last_of(const char* set, size_t pos) const noexcept {
  return findLastAnyOf(set, std::strlen(set), pos, true);
}
size_t NoCaseString::find_first_not_of(const char* set, size_t pos) const noexcept {
  return findAnyOf(set, std::strlen(set), pos, false);
}
size_t NoCaseString::find_last_not_of(const char* set, size_t pos) const noexcept {
  return findLastAnyOf(set, std::strlen(set), pos, false);
}
size_t NoCaseString::find_first_of(const wchar_t* set, size_t pos) const {
  // The wide set is converted once and each byte of the result is matched on its own, so a
  // multi-byte character acts as several separate bytes.
  return find_first_of(fromWide(set).c_str(), pos);
}
size_t NoCaseString::find_last_of(const wchar_t* set, size_t pos) const {
  return find_last_of(fromWide(set).c_str(), pos);
}
size_t NoCaseString::find_first_not_of(const wchar_t* set, size_t pos) const {
  return find_first_not_of(fromWide(set).c_str(), pos);
}
size_t NoCaseString::find_last_not_of(const wchar_t* set, size_t pos) const {
  return find_last_not_of(fromWide(set).c_str(), pos);
}

NoCaseString& NoCaseString::assign(const char* text, size_t length) {
  CheckLength(length);
  text_.assign(text, length);
  return *this;
}

NoCaseString& NoCaseString::append(const char* text, size_t length) {
  // Relies on size() not exceeding kMaxLength, so kMaxLength - size() cannot underflow and the
  // test avoids the overflow size() + length could hit; the throw comes before text_ changes.
  if (length > kMaxLength - size()) CheckLength(npos);
  text_.append(text, length);
  return *this;
}

NoCaseString& NoCaseString::append(const wchar_t* text) { return append(fromWide(text)); }

NoCaseString& NoCaseString::append(size_t count, char c) {
  if (count > kMaxLength - size()) CheckLength(npos);
  text_.append(count, c);
  return *this;
}

NoCaseString& NoCaseString::insert(size_t pos, const char* text, size_t length) {
  if (length > kMaxLength - size()) CheckLength(npos);
  text_.insert(pos, text, length);
  return *this;
}

NoCaseString& NoCaseString::insert(size_t pos, size_t count, char c) {
  if (count > kMaxLength - size()) CheckLength(npos);
  text_.insert(pos, count, c);
  return *this;
}

NoCaseString& NoCaseString::erase(size_t pos, size_t count) {
  text_.erase(pos, count);
  return *this;
}

NoCaseString& NoCaseString::replace(size_t pos, size_t count, const char* text, size_t length) {
  // A pos past the end throws out_of_range; count is clipped to what follows pos, so only the net
  // growth length - cut is checked. Example: size 10, pos 8, count 5 cuts 2 bytes, and 6 new bytes
  // grow the string by 4.
  if (pos > size()) throw std::out_of_range("NoCaseString::replace");
  const size_t cut = count < size() - pos ? count : size() - pos;
  if (length > cut && length - cut > kMaxLength - size()) CheckLength(npos);
  text_.replace(pos, cut, text, length);
  return *this;
}

void NoCaseString::resize(size_t n, wchar_t c) { resize(n, Narrow(c)); }

void NoCaseString::resize(size_t n, char c) {
  CheckLength(n);
  text_.resize(n, c);
}

void NoCaseString::reserve(size_t n) {
  CheckLength(n);
  text_.reserve(n);
}

bool NoCaseString::replaceFirst(const NoCaseString& from, const NoCaseString& to) {
  // Folding never changes byte counts, so the match spans exactly from.size() bytes; an empty from
  // matches at 0 and inserts to at the front.
  const size_t at = find(from);
  if (at == npos) return false;
  replace(at, from.size(), to);
  return true;
}

// Erasing is a replacement with an empty string.
bool NoCaseString::eraseFirst(const NoCaseString& text) { return replaceFirst(text, NoCaseString()); }

NoCaseString& NoCaseString::trim() {
  static const char kBlanks[] = " \t\n\r";
  // The blank characters are not letters, so the plain std::string search gives the same result as
  // a folded one; text made only of blanks is cleared.
  const size_t first = text_.find_first_not_of(kBlanks);
  if (first == std::string::npos) {
    text_.clear();
    return *this;
  }
  const size_t last = text_.find_last_not_of(kBlanks);
  text_ = text_.substr(first, last - first + 1);
  return *this;
}

NoCaseString NoCaseString::substr(size_t pos, size_t count) const { return NoCaseString(text_.substr(pos, count)); }

bool NoCaseString::toLong(int32_t& out) const noexcept {
  if (empty()) return false;
  for (size_t i = 0; i < size(); ++i) {
    const char c = text_[i];
    // Accepts only decimal digits with an optional leading minus, with no plus sign, spaces or
    // other bytes.
    if (!(c >= '0' && c <= '9') && !(c == '-' && i == 0)) return false;
  }
  // A lone "-" is accepted and reads as 0.
  if (size() == 1 && text_[0] == '-') {
    out = 0;
    return true;
  }
  // Digits beyond 11 cannot fit; checking first keeps strtoll in range.
  const size_t digits = size() - (text_[0] == '-' ? 1 : 0);
  if (digits > 19) return false;
  // errno is cleared so that an ERANGE seen afterwards comes from this call; the int32_t bounds
  // then reject values that fit long long but not the output.
  errno = 0;
  const long long v = std::strtoll(c_str(), nullptr, 10);
  if (errno == ERANGE || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  out = static_cast<int32_t>(v);
  return true;
}

bool NoCaseString::toDouble(double& out) const noexcept {
  // Goes through toLong, so only text toLong accepts converts, and the double receives that
  // integer value.
  int32_t v = 0;
  if (!toLong(v)) return false;
  out = v;
  return true;
}

int NoCaseString::hexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads hex digits from the start and stops silently at the first other byte; empty text gives 0.
// Unsigned arithmetic wraps, so only the low 32 bits of a longer number remain.
void NoCaseString::toHex(uint32_t& out) const noexcept {
  uint32_t v = 0;
  for (char c : text_) {
    const int d = hexDigitValue(c);
    if (d < 0) break;
    v = v * 16u + static_cast<uint32_t>(d);
  }
  out = v;
}

bool NoCaseString::toDateTime(std::tm& out) const noexcept {
  if (empty()) return false;
  std::tm t{};
  // First tries two-digit day, month, four-digit year, a space, then hours and minutes; on failure
  // the same fields are retried with no space. t is reset because the failed attempt may have
  // filled some fields.
  if (strptime(c_str(), "%d%m%Y %H%M", &t) == nullptr) {
    t = std::tm{};
    if (strptime(c_str(), "%d%m%Y%H%M", &t) == nullptr) return false;
  }
  out = t;
  return true;
}

bool NoCaseString::isValidDate() const noexcept {
  // Validity means only that toDateTime accepts the text; the parsed fields are discarded.
  std::tm scratch{};
  return toDateTime(scratch);
}

bool operator==(const NoCaseString& a, const wchar_t* b) { return a == NoCaseString::fromWide(b); }

NoCaseString operator+(const NoCaseString& a, const NoCaseString& b) {
  NoCaseString out(a);
  out.append(b);
  return out;
}

NoCaseString operator+(const NoCaseString& a, const char* b) {
  NoCaseString out(a);
  out.append(b);
  return out;
}

NoCaseString operator+(const NoCaseString& a, const wchar_t* b) {
  NoCaseString out(a);
  out.append(b);
  return out;
}

std::ostream& operator<<(std::ostream& out, const NoCaseString& text) {
  // Writes size() raw bytes unformatted, so embedded zero bytes are written too and stream width
  // is not applied.
  return out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

namespace {

// Gregorian rule: divisible by 4 except centuries, unless divisible by 400.
bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to a Gregorian date (proleptic), for any year >= 1.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Moves January and February to the end of the previous year so the leap day falls last; era
  // counts 400-year cycles of 146097 days, with floor division for negative years. doy counts from
  // March, so month 1 maps to index 10 and (153*10+2)/5 = 306.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

int64_t DateTextToSeconds(const NoCaseString& text) noexcept {
  std::tm t{};
  // Any parse or range failure returns 0.
  if (!text.toDateTime(t)) return 0;
  const int64_t year = static_cast<int64_t>(t.tm_year) + 1900;
  const int64_t month = static_cast<int64_t>(t.tm_mon) + 1;
  const int64_t day = t.tm_mday;
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1400 || year > 9999 || month < 1 || month > 12 || day < 1) return 0;
  // The day is checked against the real month length, with February gaining a day in leap years.
  const int64_t month_days = kDays[month - 1] + ((month == 2 && IsLeap(year)) ? 1 : 0);
  if (day > month_days) return 0;
  // tm_sec stays 0 here, because t starts zeroed and neither format reads seconds; the fields are
  // used as given, with no time-zone shift.
  return DaysFromCivil(year, month, day) * 86400 + static_cast<int64_t>(t.tm_hour) * 3600 +
         static_cast<int64_t>(t.tm_min) * 60 + t.tm_sec;
}

NoCaseString RandomUuidText() {
  unsigned char b[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop keeps filling from got; EINTR is
  // retried and any other error throws std::system_error.
  while (got < sizeof b) {
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "random device");
    }
    got += static_cast<size_t>(n);
  }
  // Sets the high nibble of byte 6 to 4 and the top two bits of byte 8 to binary 10, the layout of
  // a random (version 4) UUID.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex groups, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return NoCaseString(std::move(out));
}

NoCaseString AnyRegionText() { return NoCaseString("*"); }

}  // namespace VARNO
