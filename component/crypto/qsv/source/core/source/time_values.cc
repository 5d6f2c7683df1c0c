// UTCTime and GeneralizedTime to the core's 64-bit time (100-ns units since
// 1601-01-01 UTC, proleptic Gregorian) and back.
#include "crypto/qsv_core/der.h"

namespace {

// Offset that makes the first day of year 1601 day 0: for month 1, day 1 of 1601, FromCalendar
// uses y 1600 and m 10, giving 584000 + 400 - 16 + 4 + 306 + 0 = 584694.
constexpr int64_t kDaysFromMarchZeroTo1601 = 584694;
constexpr uint64_t kTicksPerSecond = 10000000;

bool IsLeap(uint32_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

uint32_t DaysInMonth(uint32_t year, uint32_t month) {
  static const uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must already be 1 to 12; QSV_Time_FromCalendar checks it before calling.
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Reads exactly n ASCII digits as a decimal number; any other byte fails.
bool Digits(const uint8_t* p, uint32_t n, uint32_t* out) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    value = value * 10 + (p[i] - '0');
  }
  *out = value;
  return true;
}

// Month, day, hour, minute and second: five two-digit fields from p.
bool ReadDateRest(const uint8_t* p, QSV_Calendar* c) {
  // Reads ten bytes; both callers check the text length first.
  uint32_t v[5];
  for (int i = 0; i < 5; ++i) {
    if (!Digits(p + 2 * i, 2, &v[i])) return false;
  }
  c->month = static_cast<uint8_t>(v[0]);
  c->day = static_cast<uint8_t>(v[1]);
  c->hour = static_cast<uint8_t>(v[2]);
  c->minute = static_cast<uint8_t>(v[3]);
  c->second = static_cast<uint8_t>(v[4]);
  return true;
}

// Reads one DER time element and advances the cursor past it only on success. UTCTime is accepted
// only when allowUtc is set, GeneralizedTime always, with a fraction only when allowFraction is
// set.
int ReadTimeElement(QSV_Span* cursor, uint64_t* out, bool allowUtc, bool allowFraction) {
  if (cursor == nullptr || out == nullptr) return 0;
  QSV_DerElement e;
  if (!QSV_Der_ReadHeader(*cursor, &e)) return 0;
  uint64_t value = 0;
  if (e.tag == QSV_TAG_UTC_TIME && allowUtc) {
    if (!QSV_Time_ParseUtc(e.content, &value)) return 0;
  } else if (e.tag == QSV_TAG_GENERALIZED_TIME) {
    if (!QSV_Time_ParseGeneralized(e.content, allowFraction, &value)) return 0;
  } else {
    return 0;
  }
  *out = value;
  cursor->data += e.element.length;
  cursor->length -= e.element.length;
  return 1;
}

}  // namespace

int QSV_Time_FromCalendar(const QSV_Calendar& c, uint64_t* out) {
  if (out == nullptr) return 0;
  // Years up to 1600 are refused, so the day count below is never negative before its unsigned
  // cast; second 60 is allowed, and fraction is in 100-ns ticks.
  if (c.year <= 1600 || c.month < 1 || c.month > 12) return 0;
  if (c.day < 1 || c.day > DaysInMonth(c.year, c.month)) return 0;
  if (c.hour > 23 || c.minute > 59 || c.second > 60 || c.fraction > 9999999) return 0;
  // Day count from 0000-03-01, with March as the first month of the year.
  int64_t y = c.year - (c.month <= 2 ? 1 : 0);
  int64_t m = c.month <= 2 ? c.month + 9 : c.month - 3;
  // (153 * m + 2) / 5 gives the days before month m counted from March: m 10, January, gives 306.
  int64_t days = 365 * y + y / 4 - y / 100 + y / 400 + (153 * m + 2) / 5 + (c.day - 1);
  days -= kDaysFromMarchZeroTo1601;
  uint64_t seconds = ((static_cast<uint64_t>(days) * 24 + c.hour) * 60 + c.minute) * 60 + c.second;
  *out = seconds * kTicksPerSecond + c.fraction;
  return 1;
}

int QSV_Time_ToCalendar(uint64_t time, QSV_Calendar* out) {
  if (out == nullptr) return 0;
  uint64_t seconds = time / kTicksPerSecond;
  // Adding the offset back returns to the March-based day count; time 0 gives day 584694.
  int64_t days = static_cast<int64_t>(seconds / 86400) + kDaysFromMarchZeroTo1601;
  uint32_t secondOfDay = static_cast<uint32_t>(seconds % 86400);
  // Inverse of the March-based count (400-year eras).
  int64_t era = days / 146097;
  int64_t dayOfEra = days - era * 146097;
  int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  int64_t mp = (5 * dayOfYear + 2) / 153;
  int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  // Years above 65535 cannot fit the 16-bit year field and fail.
  if (year > 0xFFFF) return 0;
  out->year = static_cast<uint16_t>(year);
  out->month = static_cast<uint8_t>(month);
  out->day = static_cast<uint8_t>(day);
  out->hour = static_cast<uint8_t>(secondOfDay / 3600);
  out->minute = static_cast<uint8_t>(secondOfDay / 60 % 60);
  out->second = static_cast<uint8_t>(secondOfDay % 60);
  out->fraction = static_cast<uint32_t>(time % kTicksPerSecond);
  return 1;
}

int QSV_Time_ParseUtc(QSV_Span text, uint64_t* out) {
  // Exactly YYMMDDhhmmssZ; two-digit years below 50 mean 20yy and the rest 19yy, so 49 gives 2049
  // and 50 gives 1950.
  if (text.length != 13 || text.data[12] != 'Z') return 0;
  uint32_t yy = 0;
  QSV_Calendar c;
  if (!Digits(text.data, 2, &yy) || !ReadDateRest(text.data + 2, &c)) return 0;
  c.year = static_cast<uint16_t>(yy < 50 ? 2000 + yy : 1900 + yy);
  return QSV_Time_FromCalendar(c, out);
}

int QSV_Time_ParseGeneralized(QSV_Span text, bool allowFraction, uint64_t* out) {
  // Needs at least YYYYMMDDhhmmssZ; anything longer must be a fraction.
  if (text.length < 15 || text.data[text.length - 1] != 'Z') return 0;
  uint32_t year = 0;
  QSV_Calendar c;
  if (!Digits(text.data, 4, &year) || !ReadDateRest(text.data + 4, &c)) return 0;
  c.year = static_cast<uint16_t>(year);
  if (text.length > 15) {
    // ".d...dZ": at least one digit, no trailing zero.
    if (!allowFraction || text.data[14] != '.' || text.length < 17) return 0;
    const uint8_t* digits = text.data + 15;
    // count is the digits between the dot and Z: a 17-byte text ending in '.5Z' has count 1, and
    // the fraction 5 is scaled to 5000000 ticks. Digits past the seventh are checked but dropped.
    uint32_t count = text.length - 16;
    if (digits[count - 1] == '0') return 0;
    uint32_t fraction = 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (digits[i] < '0' || digits[i] > '9') return 0;
      if (i < 7) fraction = fraction * 10 + (digits[i] - '0');
    }
    for (uint32_t i = count; i < 7; ++i) fraction *= 10;
    c.fraction = fraction;
  }
  return QSV_Time_FromCalendar(c, out);
}

int QSV_Der_Time(QSV_Span* cursor, uint64_t* out) {
  return ReadTimeElement(cursor, out, true, false);
}

int QSV_Der_GeneralizedTime(QSV_Span* cursor, uint64_t* out, bool allowFraction) {
  return ReadTimeElement(cursor, out, false, allowFraction);
}
