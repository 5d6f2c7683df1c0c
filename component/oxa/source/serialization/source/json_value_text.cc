// Text forms of value cells inside JSON documents.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "oxa/exceptions.h"
#include "oxa/serialization/json_storage.h"
#include "oxa/system/datetime/posix/datetime.h"
#include "oxa/text/convert.h"
#include "oxa/text/utf.h"

namespace services {

using oxa::PropertyValue;
using oxa::types::string_t;
using oxa::types::u16string_t;

namespace {

// Clears the reference flag from a tag, so a cell that points at outside storage switches on the
// same base tag as a cell that holds its value itself.
constexpr uint32_t kTagMask = ~static_cast<uint32_t>(PropertyValue::kReference);
constexpr int64_t kNoDateTime = -1;  // all bits set: no time stamp

// Reads a cell's payload through its reference pointer when it has one, or else through the cell's
// own accessor `own`, so callers handle both cell forms with one expression.
template <class T>
const T& Payload(const PropertyValue& v, const T& (PropertyValue::*own)() const noexcept) {
  return v.IsReference() ? *static_cast<const T*>(v.reference()) : (v.*own)();
}

// Writes v where the cell's value lives: through the pointer of a reference cell, so the
// referenced storage changes, or by replacing a by-value cell whole with a new cell of v.
template <class T>
void Store(PropertyValue* cell, const T& v) {
  if (cell->IsReference()) {
    *static_cast<T*>(cell->reference()) = v;
  } else {
    *cell = PropertyValue(v);
  }
}

// Collects digits least significant first and then appends them in reverse order. 24 bytes hold
// the 20 digits of the largest uint64_t, and the do loop makes 0 give "0" and not empty text.
void AppendUnsigned(uint64_t v, string_t* out) {
  char digits[24];
  uint32_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out->push_back(digits[--n]);
}

void AppendSigned(int64_t v, string_t* out) {
  if (v < 0) {
    out->push_back('-');
    // Subtracting in unsigned arithmetic gives the magnitude modulo 2^64, so INT64_MIN gives
    // 9223372036854775808 without the signed overflow that negating it would cause.
    AppendUnsigned(0 - static_cast<uint64_t>(v), out);
  } else {
    AppendUnsigned(static_cast<uint64_t>(v), out);
  }
}

void AppendPadded(uint32_t v, uint32_t width, string_t* out) {
  char buffer[16];
  // Zero-pads to width, for example v 7 with width 2 gives "07". A wider value is not cut, so 123
  // with width 2 gives "123".
  std::snprintf(buffer, sizeof(buffer), "%0*u", static_cast<int>(width), v);
  out->append(buffer);
}

// Writes two lower-case hex digits per byte with one space between bytes, for example {0x0A, 0xFF}
// gives "0a ff". A size of 0 appends nothing. ParseHex reads this form back.
void AppendHex(const uint8_t* data, uint32_t size, string_t* out) {
  static const char kHex[] = "0123456789abcdef";
  for (uint32_t i = 0; i < size; ++i) {
    if (i != 0) out->push_back(' ');
    out->push_back(kHex[data[i] >> 4]);
    out->push_back(kHex[data[i] & 15]);
  }
}

// Writes "YYYY-MM-DD hh:mm:ss.ffffff". The no-time-stamp value appends nothing, which
// TextToDateTime reads back as kNoDateTime. Any other negative tick count is refused before
// anything is appended.
result_t DateTimeToText(int64_t ticks, string_t* out) {
  if (ticks == kNoDateTime) return oxa::kOk;
  if (ticks < 0) return oxa::kErrInvalidArgument;
  // Splits off the sub-second ticks so that the calendar conversion gets whole seconds, counted
  // from the POSIX epoch by subtracting its tick offset.
  const int64_t fraction = ticks % oxa::datetime::kTicksPerSecond;
  const std::tm tm = oxa::datetime::posix::TicksToCalendar(ticks - fraction - oxa::datetime::kPosixEpochInUtcTicks);
  AppendSigned(int64_t{tm.tm_year} + 1900, out);
  out->push_back('-');
  AppendPadded(static_cast<uint32_t>(tm.tm_mon + 1), 2, out);
  out->push_back('-');
  AppendPadded(static_cast<uint32_t>(tm.tm_mday), 2, out);
  out->push_back(' ');
  AppendPadded(static_cast<uint32_t>(tm.tm_hour), 2, out);
  out->push_back(':');
  AppendPadded(static_cast<uint32_t>(tm.tm_min), 2, out);
  out->push_back(':');
  AppendPadded(static_cast<uint32_t>(tm.tm_sec), 2, out);
  out->push_back('.');
  // The six-digit field counts 10 ticks per unit. TextToDateTime uses the same scale when it turns
  // the field back into ticks.
  AppendPadded(static_cast<uint32_t>(fraction / 10), 6, out);
  return oxa::kOk;
}

// An optional '-' and decimal digits, the whole text; a lone "-" is 0.
// False for an empty text, other bytes or a magnitude beyond 64 bits.
bool ParseInteger(const char* t, uint32_t n, bool* negative, uint64_t* magnitude) {
  // An empty text is refused here, so an empty integer value never reads as 0.
  if (n == 0) return false;
  uint32_t i = 0;
  *negative = t[0] == '-';
  // A leading '-' is skipped and only recorded. The digits that follow form the magnitude.
  if (*negative) i = 1;
  uint64_t m = 0;
  for (; i < n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    const uint64_t d = static_cast<uint64_t>(t[i] - '0');
    // m * 10 + d fits in 64 bits only while m <= (max - d) / 10. For example,
    // "18446744073709551616" fails at its last digit, and "18446744073709551615" passes.
    if (m > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    m = m * 10 + d;
  }
  *magnitude = m;
  return true;
}

// The text as an integer of type T, refused when out of T's range.
template <class T>
bool TextToInteger(const char* t, uint32_t n, T* out) {
  bool negative;
  uint64_t m;
  if (!ParseInteger(t, n, &negative, &m)) return false;
  if (std::numeric_limits<T>::is_signed) {
    const uint64_t max = static_cast<uint64_t>(std::numeric_limits<T>::max());
    // A signed type takes negative magnitudes up to max + 1, its minimum. The value is built as
    // -(m - 1) - 1, so for int8_t "-128" gives -127 - 1 = -128 without ever forming +128 in T.
    if (negative) {
      if (m > max + 1) return false;
      *out = m == 0 ? T(0) : static_cast<T>(-static_cast<T>(m - 1) - 1);
    } else {
      if (m > max) return false;
      *out = static_cast<T>(m);
    }
    return true;
  }
  // An unsigned type accepts "-0" or a lone "-" as 0, and refuses every other negative text.
  if (negative && m != 0) return false;
  if (m > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
  *out = static_cast<T>(m);
  return true;
}

template <class T>
result_t ReadInteger(const char* t, uint32_t n, PropertyValue* cell) {
  T v;
  // Malformed or out-of-range text gives kErrUnexpected and leaves the cell untouched.
  if (!TextToInteger(t, n, &v)) return oxa::kErrUnexpected;
  Store(cell, v);
  return oxa::kOk;
}

bool IsBlank(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups of one or two hex digits separated by blanks (a group of two may
// be followed directly by the next). Calls `put` per byte; false stops.
template <class Put>
result_t ParseHex(const char* t, uint32_t n, Put&& put) {
  uint32_t i = 0;
  for (;;) {
    while (i < n && IsBlank(t[i])) ++i;
    // Trailing blanks or an empty text end the parse with success, so "" gives zero bytes.
    if (i == n) return oxa::kOk;
    const int high = HexDigit(t[i]);
    if (high < 0) return oxa::kErrUnexpected;
    ++i;
    int value = high;
    // A hex digit right after the first joins it as the low nibble. Otherwise the group has one
    // digit, which is allowed only before a blank or the end. So "a 0f1" gives 0x0a, 0x0f and
    // 0x01, while "ag" is refused.
    if (i < n && HexDigit(t[i]) >= 0) {
      value = high * 16 + HexDigit(t[i]);
      ++i;
    } else if (i < n && !IsBlank(t[i])) {
      return oxa::kErrUnexpected;
    }
    const result_t r = put(static_cast<uint8_t>(value));
    // A failure from put, such as a full buffer, ends the parse and is returned unchanged.
    if (oxa::Failed(r)) return r;
  }
}

// A number: an optional '-' and decimal digits starting at t[*i].
bool ParseField(const char* t, uint32_t n, uint32_t* i, int64_t* out) {
  bool negative = false;
  if (*i < n && t[*i] == '-') {
    negative = true;
    ++*i;
  }
  const uint32_t start = *i;
  int64_t v = 0;
  while (*i < n && t[*i] >= '0' && t[*i] <= '9') {
    // Refuses the field once the value passes 100000000000, before v * 10 could overflow.
    // TextToDateTime then applies narrower bounds of its own.
    if (v > 100000000000LL) return false;
    v = v * 10 + (t[*i] - '0');
    ++*i;
  }
  // No digits at all, which covers an empty field or a lone '-', counts as failure.
  if (*i == start) return false;
  *out = negative ? -v : v;
  return true;
}

bool Expect(const char* t, uint32_t n, uint32_t* i, char c) {
  if (*i < n && t[*i] == c) {
    ++*i;
    return true;
  }
  return false;
}

// Reads "Y-M-D h:m:s", with a space or 'T' between date and time, an optional ".digits" and then
// either 'Z' or a signed "hh:mm" offset. An empty text means no time stamp.
result_t TextToDateTime(const char* t, uint32_t n, int64_t* ticks) {
  if (n == 0) {
    *ticks = kNoDateTime;
    return oxa::kOk;
  }
  uint32_t i = 0;
  int64_t year, month, day, hour, minute, second;
  if (!ParseField(t, n, &i, &year) || !Expect(t, n, &i, '-') || !ParseField(t, n, &i, &month) ||
      !Expect(t, n, &i, '-') || !ParseField(t, n, &i, &day)) {
    return oxa::kErrUnexpected;
  }
  if (!(Expect(t, n, &i, ' ') || Expect(t, n, &i, 'T'))) return oxa::kErrUnexpected;
  if (!ParseField(t, n, &i, &hour) || !Expect(t, n, &i, ':') || !ParseField(t, n, &i, &minute) ||
      !Expect(t, n, &i, ':') || !ParseField(t, n, &i, &second)) {
    return oxa::kErrUnexpected;
  }
  int64_t fraction = 0;
  // A '.' must be followed by digits. Without a '.', the fraction stays 0.
  if (Expect(t, n, &i, '.') && !ParseField(t, n, &i, &fraction)) return oxa::kErrUnexpected;
  int64_t offset_minutes = 0;
  // A 'Z' is consumed and leaves the offset at 0. Otherwise a '+' or '-' starts an "hh:mm" offset.
  if (!Expect(t, n, &i, 'Z') && month != 0 && i < n && (t[i] == '+' || t[i] == '-')) {
    const bool negative = t[i] == '-';
    ++i;
    int64_t oh, om;
    if (!ParseField(t, n, &i, &oh) || !Expect(t, n, &i, ':') || !ParseField(t, n, &i, &om)) {
      return oxa::kErrUnexpected;
    }
    // For example, "+02:30" gives 150 and "-01:00" gives -60. The offset is subtracted from the
    // local ticks below to reach UTC.
    offset_minutes = (negative ? -1 : 1) * (oh * 60 + om);
  }
  // Any byte left after the last field is refused, and so is a month of 0.
  if (i != n || month == 0) return oxa::kErrUnexpected;
  const auto fits = [](int64_t v) { return v >= -100000 && v <= 100000; };
  // The bounds keep every field within int for std::tm and keep the tick arithmetic below small. A
  // fraction past 1000000000 is refused.
  if (!fits(year) || !fits(month) || !fits(day) || !fits(hour) || !fits(minute) || !fits(second) ||
      fraction < 0 || fraction > 1000000000 || !fits(offset_minutes)) {
    return oxa::kErrUnexpected;
  }
  // Zero-initialized, so fields that are not set here, such as tm_isdst, are 0.
  std::tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = static_cast<int>(month - 1);
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(hour);
  tm.tm_min = static_cast<int>(minute);
  tm.tm_sec = static_cast<int>(second);
  try {
    const int64_t posix = oxa::datetime::posix::CalendarToTicks(tm);
    // The fraction digits count in the same units as the writer's six-digit field. "123456" splits
    // into 123 and 456, giving 1230000 + 4560 = 1234560 ticks.
    const int64_t ms = fraction / 1000;
    const int64_t us = fraction % 1000;
    // Years near the end of the tick range would overflow on the way.
    int64_t t = 0;
    if (__builtin_add_overflow(posix, oxa::datetime::kPosixEpochInUtcTicks, &t) ||
        __builtin_add_overflow(t, ms * 10000 + us * 10, &t) ||
        __builtin_sub_overflow(t, offset_minutes * 60 * oxa::datetime::kTicksPerSecond, &t)) {
      return oxa::kErrUnexpected;
    }
    *ticks = t;
  } catch (const oxa::Exception&) {
    // Failures that the calendar conversion reports by oxa::Exception become kErrUnexpected, like
    // every other malformed date.
    return oxa::kErrUnexpected;
  }
  return oxa::kOk;
}

// Byte-wise "not greater than" for texts of equal length.
bool NotGreater(const char* t, const char* limit) { return std::memcmp(t, limit, std::strlen(limit)) <= 0; }

// Picks a tag for an empty cell from the text alone. Quoted text gives kString16, true and false
// give kBool, and any '.', 'e' or 'E' gives kDouble. Other text gets an integer tag sized by its
// length and a byte-wise comparison at boundary lengths.
uint32_t InferTag(const char* t, uint32_t n, bool quoted) {
  if (quoted) return PropertyValue::kString16;
  if ((n == 4 && std::memcmp(t, "true", 4) == 0) || (n == 5 && std::memcmp(t, "false", 5) == 0)) {
    return PropertyValue::kBool;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (t[i] == '.' || t[i] == 'E' || t[i] == 'e') return PropertyValue::kDouble;
  }
  if (n > 0 && t[0] == '-') {
    if (n <= 10) return PropertyValue::kInt32;
    // The '-' counts toward n. For example, "-3000000000" has 11 bytes, compares greater than
    // "-2147483647" and becomes kInt64.
    if (n == 11) return NotGreater(t, "-2147483647") ? PropertyValue::kInt32 : PropertyValue::kInt64;
    if (n <= 19) return PropertyValue::kInt64;
    if (n == 20) return NotGreater(t, "-9223372036854775807") ? PropertyValue::kInt64 : PropertyValue::kDouble;
    return PropertyValue::kDouble;
  }
  if (n <= 9) return PropertyValue::kUInt32;
  // For example, "4294967296" has 10 bytes, compares greater than "4294967295" and becomes
  // kUInt64, while "4294967295" stays kUInt32.
  if (n == 10) return NotGreater(t, "4294967295") ? PropertyValue::kUInt32 : PropertyValue::kUInt64;
  if (n <= 19) return PropertyValue::kUInt64;
  if (n == 20) return NotGreater(t, "18446744073709551615") ? PropertyValue::kUInt64 : PropertyValue::kDouble;
  // Longer digit strings exceed every integer tag and fall back to kDouble.
  return PropertyValue::kDouble;
}

// An empty value of the tag, by value.
PropertyValue ZeroOf(uint32_t tag) {
  switch (tag) {
    case PropertyValue::kBool: return PropertyValue(false);
    case PropertyValue::kInt32: return PropertyValue(int32_t{0});
    case PropertyValue::kInt64: return PropertyValue(int64_t{0});
    case PropertyValue::kUInt32: return PropertyValue(uint32_t{0});
    case PropertyValue::kUInt64: return PropertyValue(uint64_t{0});
    case PropertyValue::kDouble: return PropertyValue(0.0);
    // Every tag without its own case, kString16 among them, gets an empty UTF-16 string.
    default: return PropertyValue(u16string_t());
  }
}

// Bytes below 0x80 step by one. Any other byte must start a sequence that DecodeUtf8 accepts, and
// a used count of 0 marks a bad sequence and fails the check.
bool IsUtf8(const char* p, const char* end) {
  while (p != end) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const uint32_t used = oxa::text::DecodeUtf8(p, end).used;
    if (used == 0) return false;
    p += used;
  }
  return true;
}

// Appends the value's text to out and sets quoted for kinds that go out as JSON strings, so quoted
// stays false for bool and numbers. Tags without a text form, including an empty cell, give
// kErrNotInitialized.
result_t ValueToText(const PropertyValue& v, string_t* out, bool* quoted) {
  *quoted = false;
  switch (v.tag() & kTagMask) {
    case PropertyValue::kBool: out->append(v.Get<bool>() ? "true" : "false"); return oxa::kOk;
    case PropertyValue::kInt8: AppendSigned(v.Get<int8_t>(), out); return oxa::kOk;
    case PropertyValue::kInt16: AppendSigned(v.Get<int16_t>(), out); return oxa::kOk;
    case PropertyValue::kInt32: AppendSigned(v.Get<int32_t>(), out); return oxa::kOk;
    case PropertyValue::kInt64: AppendSigned(v.Get<int64_t>(), out); return oxa::kOk;
    case PropertyValue::kUInt8: AppendUnsigned(v.Get<uint8_t>(), out); return oxa::kOk;
    case PropertyValue::kUInt16: AppendUnsigned(v.Get<uint16_t>(), out); return oxa::kOk;
    case PropertyValue::kUInt32: AppendUnsigned(v.Get<uint32_t>(), out); return oxa::kOk;
    case PropertyValue::kUInt64: AppendUnsigned(v.Get<uint64_t>(), out); return oxa::kOk;
    case PropertyValue::kDouble:
      // JSON has no form for infinities and NaN.
      if (!std::isfinite(v.Get<double>())) return oxa::kErrInvalidArgument;
      out->append(FormatDouble(v.Get<double>()));
      return oxa::kOk;
    case PropertyValue::kDateTime:
      *quoted = true;
      // A cell holding kNoDateTime appends nothing and so becomes a quoted empty string.
      return DateTimeToText(v.Get<oxa::PropertyDateTime>().ticks, out);
    case PropertyValue::kString8: {
      *quoted = true;
      const string_t& s = Payload(v, &PropertyValue::string8);
      // Narrow strings are copied byte for byte, so they must already be valid UTF-8. Otherwise
      // nothing is appended.
      if (!IsUtf8(s.data(), s.data() + s.size())) return oxa::kErrInvalidArgument;
      out->append(s);
      return oxa::kOk;
    }
    case PropertyValue::kString16: {
      *quoted = true;
      const u16string_t& s = Payload(v, &PropertyValue::string16);
      // UTF-16 text is converted to UTF-8, and the conversion's result is returned unchanged.
      return oxa::text::AppendUtf16AsUtf8(s.data(), s.data() + s.size(), *out, out->size());
    }
    case PropertyValue::kByteBlock: {
      *quoted = true;
      const oxa::PropertyByteBlock b = v.Get<oxa::PropertyByteBlock>();
      // Null data with a nonzero size is refused. Null data with size 0 gives empty text.
      if (b.data == nullptr && b.size != 0) return oxa::kErrInvalidArgument;
      AppendHex(b.data, b.size, out);
      return oxa::kOk;
    }
    case PropertyValue::kByteVector: {
      *quoted = true;
      const oxa::PropertyByteVector& b = Payload(v, &PropertyValue::byte_vector);
      AppendHex(b.data(), b.size(), out);
      return oxa::kOk;
    }
    default: return oxa::kErrNotInitialized;
  }
}

// Fills the cell from the text and keeps the cell's existing tag, so the same text can read into
// cells of different types. Only an empty cell gets a tag from InferTag, starting as that tag's
// zero value.
result_t TextToValue(const char* t, uint32_t n, bool quoted, PropertyValue* cell) {
  if (cell->tag() == PropertyValue::kEmpty) *cell = ZeroOf(InferTag(t, n, quoted));
  switch (cell->tag() & kTagMask) {
    case PropertyValue::kBool:
      if (n == 4 && std::memcmp(t, "true", 4) == 0) {
        Store(cell, true);
      } else if (n == 5 && std::memcmp(t, "false", 5) == 0) {
        Store(cell, false);
      } else {
        return oxa::kErrUnexpected;
      }
      return oxa::kOk;
    case PropertyValue::kInt8: return ReadInteger<int8_t>(t, n, cell);
    case PropertyValue::kInt16: return ReadInteger<int16_t>(t, n, cell);
    case PropertyValue::kInt32: return ReadInteger<int32_t>(t, n, cell);
    case PropertyValue::kInt64: return ReadInteger<int64_t>(t, n, cell);
    case PropertyValue::kUInt8: return ReadInteger<uint8_t>(t, n, cell);
    case PropertyValue::kUInt16: return ReadInteger<uint16_t>(t, n, cell);
    case PropertyValue::kUInt32: return ReadInteger<uint32_t>(t, n, cell);
    case PropertyValue::kUInt64: return ReadInteger<uint64_t>(t, n, cell);
    case PropertyValue::kDouble: {
      double d;
      // ParseDouble takes a null-terminated string, and t is not terminated at n, so a terminated
      // copy is made first.
      if (!ParseDouble(string_t(t, n).c_str(), &d)) return oxa::kErrUnexpected;
      Store(cell, d);
      return oxa::kOk;
    }
    case PropertyValue::kDateTime: {
      int64_t ticks;
      const result_t r = TextToDateTime(t, n, &ticks);
      if (oxa::Failed(r)) return r;
      Store(cell, oxa::PropertyDateTime{ticks});
      return oxa::kOk;
    }
    case PropertyValue::kString8: {
      const string_t s(t, n);
      // A reference cell writes through to the referenced string, and a by-value cell takes the
      // text with Assign. Narrow strings are stored without a UTF-8 check.
      if (cell->IsReference()) {
        *static_cast<string_t*>(cell->reference()) = s;
      } else {
        cell->Assign(s);
      }
      return oxa::kOk;
    }
    case PropertyValue::kString16: {
      u16string_t s;
      // The string is fully converted before the cell is touched, so a conversion failure leaves
      // the cell unchanged.
      const result_t r = oxa::text::AppendUtf8AsUtf16(t, t + n, s, 0);
      if (oxa::Failed(r)) return r;
      if (cell->IsReference()) {
        *static_cast<u16string_t*>(cell->reference()) = std::move(s);
      } else {
        cell->Assign(s);
      }
      return oxa::kOk;
    }
    case PropertyValue::kByteBlock: {
      // The cell's current block gives both the buffer to fill and its capacity. Afterwards the
      // block is stored with its size cut to the bytes read, for example capacity 4 and "01 02"
      // gives size 2. A further byte gives kErrOutOfSpace, and the bytes written before it stay in
      // the buffer.
      oxa::PropertyByteBlock block = cell->Get<oxa::PropertyByteBlock>();
      uint8_t* const data = const_cast<uint8_t*>(block.data);
      const uint32_t capacity = block.size;
      uint32_t used = 0;
      const result_t r = ParseHex(t, n, [&](uint8_t b) -> result_t {
        if (used == capacity) return oxa::kErrOutOfSpace;
        data[used++] = b;
        return oxa::kOk;
      });
      if (oxa::Failed(r)) return r;
      block.size = used;
      Store(cell, block);
      return oxa::kOk;
    }
    case PropertyValue::kByteVector: {
      oxa::PropertyByteVector bytes;
      // The vector grows as needed, so there is no capacity limit, and the cell changes only after
      // the whole text has parsed.
      const result_t r = ParseHex(t, n, [&](uint8_t b) -> result_t {
        bytes.push_back(b);
        return oxa::kOk;
      });
      if (oxa::Failed(r)) return r;
      if (cell->IsReference()) {
        *static_cast<oxa::PropertyByteVector*>(cell->reference()) = std::move(bytes);
      } else {
        *cell = PropertyValue(bytes);
      }
      return oxa::kOk;
    }
    default: return oxa::kErrNotInitialized;
  }
}

}  // namespace

// Refuses null out-parameters, then turns any exception thrown while formatting into a result
// code.
result_t JsonValueToText(const PropertyValue& value, string_t* text, bool* quoted) {
  if (text == nullptr || quoted == nullptr) return oxa::kErrInvalidArgument;
  try {
    return ValueToText(value, text, quoted);
  } catch (...) {
    return oxa::CurrentExceptionToResultCode();
  }
}

result_t JsonTextToValue(const char* text, uint32_t length, bool quoted, PropertyValue* value) {
  // A null text is accepted only with length 0 and is then read as empty text.
  if (value == nullptr || (text == nullptr && length != 0)) return oxa::kErrInvalidArgument;
  try {
    return TextToValue(text == nullptr ? "" : text, length, quoted, value);
  } catch (...) {
    return oxa::CurrentExceptionToResultCode();
  }
}

}  // namespace services
