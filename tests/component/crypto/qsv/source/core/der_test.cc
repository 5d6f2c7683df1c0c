/*
 * Tests the DER reader, the span readers and the time parsers against hand-built encodings.
 * ReadAll runs one reader over an input and accepts it only if the reader succeeds and consumes
 * every byte; it also checks that any refusal leaves the cursor untouched. The case table pairs
 * non-minimal or malformed encodings with the nearest valid ones, so each rule is shown both
 * refused and accepted. Times are counted in ticks of 100 nanoseconds from the generalized-time
 * epoch, and a Python script doing the same arithmetic serves as the oracle over several hundred
 * instants.
 */
#include "crypto/qsv_core/der.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/shell_command.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Views the vector's bytes without copying, so the span stays valid only while the vector lives
// and is not resized.
QSV_Span SpanOf(const Bytes& b) { return QSV_Span{b.data(), static_cast<uint32_t>(b.size())}; }

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out;
  for (uint8_t x : a) out.push_back(x);
  for (uint8_t x : b) out.push_back(x);
  return out;
}

// Reads one element with the reader named by `kind` and requires it to use the whole input.
enum class Reader { Header, Uint, Int, Bool, BitString, Time, GenTimeFraction };

// Each reader gets a cursor over the whole input. A bit string is also passed through
// QSV_Der_BitStringCheck, so that breaking the padding rules counts as a refusal.
bool ReadAll(Reader kind, const Bytes& input) {
  QSV_Span cursor = SpanOf(input);
  const QSV_Span before = cursor;
  int ok = 0;
  uint64_t u = 0;
  int64_t s = 0;
  bool flag = false;
  QSV_Span content;
  switch (kind) {
    case Reader::Header:
      ok = QSV_Der_AnyElement(&cursor, &content);
      break;
    case Reader::Uint:
      ok = QSV_Der_Uint64(&cursor, &u, QSV_TAG_INTEGER);
      break;
    case Reader::Int:
      ok = QSV_Der_Int64(&cursor, &s, QSV_TAG_INTEGER);
      break;
    case Reader::Bool:
      ok = QSV_Der_Boolean(&cursor, &flag);
      break;
    case Reader::BitString:
      ok = QSV_Der_Expect(&cursor, &content, QSV_TAG_BIT_STRING);
      if (ok && !QSV_Der_BitStringCheck(content)) return false;
      break;
    case Reader::Time:
      ok = QSV_Der_Time(&cursor, &u);
      break;
    case Reader::GenTimeFraction:
      ok = QSV_Der_GeneralizedTime(&cursor, &u, true);
      break;
  }
  if (!ok) {
    // A refused element leaves the cursor where it was.
    EXPECT_EQ(cursor.data, before.data);
    EXPECT_EQ(cursor.length, before.length);
    return false;
  }
  return cursor.length == 0;  // trailing bytes after the element: not one DER element
}

// Builds a tag, a one-octet short-form length and the characters. This is only correct for strings
// under 128 bytes, which covers every time text here.
Bytes Text(uint8_t tag, const std::string& s) {
  Bytes b{tag, static_cast<uint8_t>(s.size())};
  for (char c : s) b.push_back(static_cast<uint8_t>(c));
  return b;
}

// Worked examples: 0x81 0x7F uses the long form for 127, which fits the short form, so it is
// refused, while 0x81 0x80 is the shortest way to write 128. INTEGER 00 7F has a redundant leading
// zero, but 00 80 needs the zero to keep 128 positive. BIT STRING 05 A0 leaves five unused bits,
// and A0 is 1010 0000, whose low five bits are zero. Tag 0x1F 0x1E is refused because 30 fits the
// one-octet form.
TEST(QsvDer, NonDerEncodingsAreRefused) {
  // 128 content bytes, the smallest length that needs the long form.
  Bytes long128(128, 0xAB);
  struct Case {
    const char* what;
    Reader reader;
    Bytes input;
    bool accepted;
  } cases[] = {
      {"long form for a short length", Reader::Header, {0x04, 0x81, 0x7F}, false},
      {"long form with a leading zero octet", Reader::Header,
       Concat({0x04, 0x82, 0x00, 0x80}, long128), false},
      {"long form 0x81 0x80 is the minimal form of 128", Reader::Header,
       Concat({0x04, 0x81, 0x80}, long128), true},
      {"indefinite length", Reader::Header, {0x30, 0x80, 0x00, 0x00}, false},
      {"five length octets", Reader::Header, {0x04, 0x85, 0, 0, 0, 0, 1, 0}, false},
      {"length beyond the input", Reader::Header, {0x04, 0x03, 0x01, 0x02}, false},
      {"trailing byte after the element", Reader::Header, {0x05, 0x00, 0x00}, false},
      {"tag number 30 in the long form", Reader::Header, {0x1F, 0x1E, 0x00}, false},
      {"long-form tag with a leading zero digit", Reader::Header, {0x9F, 0x80, 0x2A, 0x00}, false},
      {"long-form tag 31", Reader::Header, {0x9F, 0x1F, 0x00}, true},
      {"tag number beyond 29 bits",
       Reader::Header,
       {0x9F, 0x82, 0x80, 0x80, 0x80, 0x00, 0x00},
       false},
      {"empty input", Reader::Header, {}, false},
      {"INTEGER 00 7F", Reader::Uint, {0x02, 0x02, 0x00, 0x7F}, false},
      {"INTEGER 00 80 is 128", Reader::Uint, {0x02, 0x02, 0x00, 0x80}, true},
      {"INTEGER empty", Reader::Uint, {0x02, 0x00}, false},
      {"unsigned INTEGER negative", Reader::Uint, {0x02, 0x01, 0x80}, false},
      {"unsigned INTEGER of 65 bits",
       Reader::Uint,
       {0x02, 0x09, 0x01, 0, 0, 0, 0, 0, 0, 0, 0},
       false},
      {"unsigned INTEGER 2^64-1",
       Reader::Uint,
       {0x02, 0x09, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       true},
      {"signed INTEGER FF 80 not minimal", Reader::Int, {0x02, 0x02, 0xFF, 0x80}, false},
      {"signed INTEGER FF 7F", Reader::Int, {0x02, 0x02, 0xFF, 0x7F}, true},
      {"signed INTEGER of 9 octets",
       Reader::Int,
       {0x02, 0x09, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0},
       false},
      {"BOOLEAN 01", Reader::Bool, {0x01, 0x01, 0x01}, false},
      {"BOOLEAN of two octets", Reader::Bool, {0x01, 0x02, 0xFF, 0xFF}, false},
      {"BOOLEAN FF", Reader::Bool, {0x01, 0x01, 0xFF}, true},
      {"BOOLEAN 00", Reader::Bool, {0x01, 0x01, 0x00}, true},
      {"BIT STRING padding count 8", Reader::BitString, {0x03, 0x02, 0x08, 0x00}, false},
      {"BIT STRING non-zero padding bits", Reader::BitString, {0x03, 0x02, 0x01, 0x01}, false},
      {"BIT STRING empty with padding", Reader::BitString, {0x03, 0x01, 0x03}, false},
      {"BIT STRING 05 A0", Reader::BitString, {0x03, 0x02, 0x05, 0xA0}, true},
      {"UTCTime without Z", Reader::Time, Text(23, "4912312359590"), false},
      {"UTCTime with offset", Reader::Time, Text(23, "491231235959+0000"), false},
      {"UTCTime without seconds", Reader::Time, Text(23, "4912312359Z"), false},
      {"GeneralizedTime with a fraction outside a time stamp", Reader::Time,
       Text(24, "20200101000000.5Z"), false},
      {"GeneralizedTime with a trailing zero", Reader::GenTimeFraction,
       Text(24, "20200101000000.50Z"), false},
      {"GeneralizedTime dot without digit", Reader::GenTimeFraction, Text(24, "20200101000000.Z"),
       false},
      {"GeneralizedTime comma fraction", Reader::GenTimeFraction, Text(24, "20200101000000,5Z"),
       false},
      {"GeneralizedTime 29 Feb 1900", Reader::Time, Text(24, "19000229000000Z"), false},
      {"GeneralizedTime 29 Feb 2000", Reader::Time, Text(24, "20000229000000Z"), true},
      {"GeneralizedTime year 1600", Reader::Time, Text(24, "16001231235959Z"), false},
      {"GeneralizedTime 31 April", Reader::Time, Text(24, "20210431000000Z"), false},
      {"GeneralizedTime hour 24", Reader::Time, Text(24, "20210101240000Z"), false},
      {"GeneralizedTime second 61", Reader::Time, Text(24, "20210101235961Z"), false},
      {"GeneralizedTime second 60", Reader::Time, Text(24, "20161231235960Z"), true},
      {"OCTET STRING is not a time", Reader::Time, Text(4, "20161231235960Z"), false},
  };
  // Any failure prints the case's description.
  for (const Case& c : cases) EXPECT_EQ(ReadAll(c.reader, c.input), c.accepted) << c.what;
}

TEST(QsvDer, HeaderTagsAndIntegers) {
  Bytes seq{0x30, 0x03, 0x02, 0x01, 0x05};
  QSV_DerElement e;
  // 0x30 0x03 gives a SEQUENCE header of two octets over three content octets.
  ASSERT_TRUE(QSV_Der_ReadHeader(SpanOf(seq), &e));
  EXPECT_EQ(e.tag, uint32_t{QSV_TAG_SEQUENCE});
  EXPECT_EQ(e.headerLength, 2u);
  EXPECT_EQ(e.content.length, 3u);
  // A3 00 is [3] constructed, 83 00 is [3] primitive, and BF 87 68 00 is a constructed context tag
  // in the long form, where 0x87 0x68 gives 7 * 128 + 0x68 = 1000.
  Bytes ctx{0xA3, 0x00, 0x83, 0x00, 0xBF, 0x87, 0x68, 0x00};
  QSV_Span cursor = SpanOf(ctx);
  EXPECT_TRUE(QSV_Der_PeekTag(cursor, QSV_TAG_CONTEXT_CONSTRUCTED + 3));
  EXPECT_TRUE(QSV_Der_Expect(&cursor, nullptr, QSV_TAG_CONTEXT_CONSTRUCTED + 3));
  // The first element was consumed and the next one is primitive, so a constructed [3] does not
  // match and the cursor stays on that element.
  EXPECT_FALSE(QSV_Der_Expect(&cursor, nullptr, QSV_TAG_CONTEXT_CONSTRUCTED + 3));
  EXPECT_TRUE(QSV_Der_Expect(&cursor, nullptr, QSV_TAG_CONTEXT_PRIMITIVE + 3));
  EXPECT_TRUE(QSV_Der_Expect(&cursor, nullptr, QSV_TAG_CONTEXT_CONSTRUCTED + 1000));
  // All four elements have been read, so there is nothing left to peek.
  EXPECT_FALSE(QSV_Der_PeekTag(cursor, QSV_TAG_SEQUENCE));

  uint64_t u = 0;
  Bytes i128{0x02, 0x02, 0x00, 0x80};
  cursor = SpanOf(i128);
  ASSERT_TRUE(QSV_Der_Uint64(&cursor, &u, QSV_TAG_INTEGER));
  EXPECT_EQ(u, 128u);
  int64_t s = 0;
  // 0xFF7F read as a 16-bit two's complement value is -129.
  Bytes minus129{0x02, 0x02, 0xFF, 0x7F};
  cursor = SpanOf(minus129);
  ASSERT_TRUE(QSV_Der_Int64(&cursor, &s, QSV_TAG_INTEGER));
  EXPECT_EQ(s, -129);

  // Certificate version: [0] EXPLICIT INTEGER with default 0.
  Bytes version{0xA0, 0x03, 0x02, 0x01, 0x02};
  cursor = SpanOf(version);
  ASSERT_TRUE(QSV_Der_OptionalExplicitUint64(&cursor, &u, 0, QSV_TAG_CONTEXT_CONSTRUCTED));
  EXPECT_EQ(u, 2u);
  // With the [0] wrapper absent, the default 0 is stored and the INTEGER is left unread, so all
  // three bytes remain.
  Bytes noVersion{0x02, 0x01, 0x07};
  cursor = SpanOf(noVersion);
  ASSERT_TRUE(QSV_Der_OptionalExplicitUint64(&cursor, &u, 0, QSV_TAG_CONTEXT_CONSTRUCTED));
  EXPECT_EQ(u, 0u);
  EXPECT_EQ(cursor.length, 3u);

  // Key usage numbering: bit 0 is the top bit of the first octet after the count.
  Bytes ku{0x05, 0xA0};
  // 0xA0 is 1010 0000, so bits 0 and 2 are set. Bit 9 lies beyond the single content octet and
  // reads as 0.
  EXPECT_EQ(QSV_Der_BitStringBit(SpanOf(ku), 0), 1);
  EXPECT_EQ(QSV_Der_BitStringBit(SpanOf(ku), 1), 0);
  EXPECT_EQ(QSV_Der_BitStringBit(SpanOf(ku), 2), 1);
  EXPECT_EQ(QSV_Der_BitStringBit(SpanOf(ku), 9), 0);
}

TEST(QsvDer, SpanReaders) {
  // A two-byte big-endian length of 2, then 'AB', then eight bytes for the fixed-width readers.
  Bytes b{0x00, 0x02, 0x41, 0x42, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  QSV_Span cursor = SpanOf(b);
  QSV_Span sub;
  ASSERT_TRUE(QSV_Span_LengthPrefixed(&cursor, 2, &sub));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sub.data), sub.length), "AB");
  QSV_Span copy = cursor;
  // Both 64-bit reads run on copies, so the cursor still points at 01 for the 24-bit read.
  uint64_t be = 0, le = 0;
  ASSERT_TRUE(QSV_Span_ReadBe64(&copy, &be));
  copy = cursor;
  ASSERT_TRUE(QSV_Span_ReadLe64(&copy, &le));
  EXPECT_EQ(be, 0x0102030405060708u);
  EXPECT_EQ(le, 0x0807060504030201u);
  uint32_t be24 = 0;
  ASSERT_TRUE(QSV_Span_ReadBe24(&cursor, &be24));
  EXPECT_EQ(be24, 0x010203u);
  // The prefix claims 5 bytes but only one follows, so the read fails and the cursor keeps all
  // three bytes.
  Bytes tooShort{0x00, 0x05, 0x01};
  cursor = SpanOf(tooShort);
  EXPECT_FALSE(QSV_Span_LengthPrefixed(&cursor, 2, &sub));
  EXPECT_EQ(cursor.length, 3u);
  // True because of the leading 0x00 byte.
  EXPECT_TRUE(QSV_Span_HasZeroByte(SpanOf(tooShort)));
}

TEST(QsvTime, FractionsAndTwoDigitYears) {
  auto gen = [](const std::string& s, bool fraction, uint64_t* out) {
    return QSV_Time_ParseGeneralized(
        {reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size())}, fraction,
        out);
  };
  auto utc = [](const std::string& s, uint64_t* out) {
    return QSV_Time_ParseUtc(
        {reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size())}, out);
  };
  uint64_t whole = 0, half = 0, long_ = 0, y49 = 0, y2049 = 0, y50 = 0, y1950 = 0;
  ASSERT_TRUE(gen("20200101000000Z", false, &whole));
  ASSERT_TRUE(gen("20200101000000.5Z", true, &half));
  ASSERT_TRUE(gen("20200101000000.123456789Z", true, &long_));
  // A tick is 100 ns, so half a second is 5,000,000 ticks.
  EXPECT_EQ(half - whole, 5000000u);
  // Fraction digits past the seventh are dropped, so .123456789 becomes 1234567 ticks.
  EXPECT_EQ(long_ - whole, 1234567u);
  ASSERT_TRUE(utc("490101000000Z", &y49));
  ASSERT_TRUE(gen("20490101000000Z", false, &y2049));
  ASSERT_TRUE(utc("500101000000Z", &y50));
  ASSERT_TRUE(gen("19500101000000Z", false, &y1950));
  // UTCTime year 49 maps to 2049 and year 50 maps to 1950, the two sides of the century split.
  EXPECT_EQ(y49, y2049);
  EXPECT_EQ(y50, y1950);
  QSV_Calendar c;
  ASSERT_TRUE(QSV_Time_ToCalendar(long_, &c));
  EXPECT_EQ(c.year, 2020);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.fraction, 1234567u);
  uint64_t epoch = 1;
  ASSERT_TRUE(gen("16010101000000Z", false, &epoch));
  // The epoch itself is tick 0.
  EXPECT_EQ(epoch, 0u);
}

// Python's calendar arithmetic is the oracle: (unix + 11644473600) * 10^7.
TEST(QsvTime, MatchesPythonOverRandomInstants) {
  // Prints one line per instant: the time text and its expected tick count. Instants in years 1950
  // to 2049 are printed a second time as UTCTime. Two second-60 cases expect the tick count of the
  // next minute's first second.
  const char* script = R"PY(
import random, datetime
r = random.Random(20261212)
epoch = datetime.datetime(1970, 1, 1)
def ticks(dt, extra=0):
    unix = int((dt - epoch).total_seconds()) + extra
    return (unix + 11644473600) * 10**7
cases = [datetime.datetime(1950, 1, 1), datetime.datetime(9999, 12, 31, 23, 59, 59),
         datetime.datetime(2000, 2, 29, 12, 0, 0), datetime.datetime(2024, 2, 29, 23, 59, 59),
         datetime.datetime(1996, 2, 29), datetime.datetime(2049, 12, 31, 23, 59, 59)]
lo = int((datetime.datetime(1950, 1, 1) - epoch).total_seconds())
hi = int((datetime.datetime(9999, 12, 31, 23, 59, 59) - epoch).total_seconds())
cases += [epoch + datetime.timedelta(seconds=r.randint(lo, hi)) for _ in range(400)]
for dt in cases:
    print(dt.strftime('%Y%m%d%H%M%S') + 'Z', ticks(dt))
    if 1950 <= dt.year <= 2049:
        print(dt.strftime('%y%m%d%H%M%S') + 'Z', ticks(dt))
# Second 60 counts as the first second of the next minute.
for dt in [datetime.datetime(2016, 12, 31, 23, 59, 59), datetime.datetime(1972, 6, 30, 23, 59, 59)]:
    print(dt.strftime('%Y%m%d%H%M') + '60Z', ticks(dt, 1))
)PY";
  // Requires python3 at that path; a non-zero exit status fails the test.
  auto result =
      fakes::RunShell("/usr/bin/python3 - <<'PYEOF'\n" + std::string(script) + "\nPYEOF", false);
  ASSERT_EQ(result.status, 0);
  std::istringstream lines(result.output);
  std::string text;
  uint64_t expected = 0;
  int count = 0;
  while (lines >> text >> expected) {
    uint64_t got = 0;
    QSV_Span span{reinterpret_cast<const uint8_t*>(text.data()),
                  static_cast<uint32_t>(text.size())};
    // 13 characters is the UTCTime shape YYMMDDHHMMSSZ; every other line here is 15-character
    // GeneralizedTime.
    int ok = text.size() == 13 ? QSV_Time_ParseUtc(span, &got)
                               : QSV_Time_ParseGeneralized(span, false, &got);
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(got, expected) << text;
    // The round trip through QSV_Time_ToCalendar is checked only for GeneralizedTime without
    // second 60. That second comes back as the next minute and would not print the same text.
    if (text.size() == 15 && text.substr(12, 2) != "60") {
      QSV_Calendar c;
      ASSERT_TRUE(QSV_Time_ToCalendar(got, &c));
      char back[32];
      std::snprintf(back, sizeof back, "%04u%02u%02u%02u%02u%02uZ", c.year, c.month, c.day, c.hour,
                    c.minute, c.second);
      EXPECT_EQ(text, back);
    }
    ++count;
  }
  // The script prints more than 400 lines, so a smaller count means its output was cut short or
  // could not be read.
  EXPECT_GT(count, 400);
}

}  // namespace
