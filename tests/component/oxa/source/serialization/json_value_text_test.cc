/*
 * Checks the conversion between single JSON cell text and PropertyValue in both directions,
 * through services::JsonValueToText and services::JsonTextToValue. Writing yields the text plus a
 * flag that says whether the cell must be quoted. Reading either fills a cell that already has a
 * type (or a Reference to caller storage) or picks a type for an untyped cell from the text and
 * the quoted flag. The tests cover the text form of each tag, type inference, integer range
 * checks, date forms and limits, hex bytes and UTF-8 strings, and exact double round trips.
 */
#include <gtest/gtest.h>

#include <string>

#include "oxa/serialization/json_storage.h"

namespace {

using oxa::PropertyValue;
using oxa::types::string_t;

// Output of a write: the text as a std::string, so EXPECT_EQ can compare it to a literal, and the
// quoted flag.
struct Text {
  std::string text;
  bool quoted;
};

// Expects kOk from the write, so a failing value fails the test here and still returns whatever
// text was produced.
Text ToText(const PropertyValue& v) {
  string_t s;
  bool quoted = false;
  EXPECT_EQ(oxa::kOk, services::JsonValueToText(v, &s, &quoted));
  return Text{std::string(s.data(), s.size()), quoted};
}

// The text is passed as a pointer and a 32-bit length, not NUL-terminated, so an empty string is a
// real zero-length input.
[[nodiscard]] oxa::result_t FromText(const std::string& text, bool quoted, PropertyValue* v) {
  return services::JsonTextToValue(text.data(), static_cast<uint32_t>(text.size()), quoted, v);
}

TEST(JsonValueText, WritesEachTagInItsForm) {
  // Non-empty block whose bytes cover zero, a high byte and 0x7F, giving "00 ab 7f": two
  // lower-case hex digits per byte, joined by single spaces.
  const uint8_t bytes[] = {0x00, 0xAB, 0x7F};
  // A byte vector must give the same text as a block with the same bytes.
  oxa::PropertyByteVector vec;
  vec.push_back(1);
  vec.push_back(0xFE);
  struct Case {
    PropertyValue value;
    const char* text;
    bool quoted;
  } cases[] = {
      {PropertyValue(true), "true", false},
      {PropertyValue(int8_t{-128}), "-128", false},
      {PropertyValue(int32_t{-5}), "-5", false},
      {PropertyValue(int64_t{INT64_MIN}), "-9223372036854775808", false},
      {PropertyValue(uint32_t{0xFFFFFFFFu}), "4294967295", false},
      {PropertyValue(uint64_t{UINT64_MAX}), "18446744073709551615", false},
      {PropertyValue(0.1), "1.0000000000000001e-01", false},
      {PropertyValue(oxa::PropertyDateTime{-1}), "", true},
      {PropertyValue(oxa::PropertyDateTime{132224078450000010}), "2020-01-02 03:04:05.000001", true},
      {PropertyValue(string_t("a\"b")), "a\"b", true},
      {PropertyValue(oxa::types::u16string_t(u"\u00e9")), "\xC3\xA9", true},
      {PropertyValue(oxa::PropertyByteBlock{bytes, 3}), "00 ab 7f", true},
      {PropertyValue(oxa::PropertyByteBlock{nullptr, 0}), "", true},
      {PropertyValue(vec), "01 fe", true},
  };
  // SCOPED_TRACE labels each failure with the expected text, so a failing row can be found in the
  // table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Text t = ToText(c.value);
    EXPECT_EQ(c.text, t.text);
    EXPECT_EQ(c.quoted, t.quoted);
  }
  // A Reference cell holding a pointer to an int32 is written from the pointee, just like an
  // inline int32.
  int32_t target = -7;
  const Text by_reference = ToText(PropertyValue::Reference(PropertyValue::kInt32, &target));
  EXPECT_EQ("-7", by_reference.text);

  string_t s;
  bool quoted;
  // A null value and an object cell with no object both fail with kErrNotInitialized.
  EXPECT_EQ(oxa::kErrNotInitialized, services::JsonValueToText(PropertyValue::Null(), &s, &quoted));
  EXPECT_EQ(oxa::kErrNotInitialized, services::JsonValueToText(PropertyValue(static_cast<oxa::IObject*>(nullptr)), &s, &quoted));
  // A lone high surrogate followed by the terminator cannot be turned into UTF-8, so the write
  // fails with kErrInvalidArgument.
  const char16_t lone[] = {0xD800, 0};
  EXPECT_EQ(oxa::kErrInvalidArgument,
            services::JsonValueToText(PropertyValue(oxa::types::u16string_t(lone)), &s, &quoted));
}

// Without a quote, integers take the first type in this order that the table accepts: int32 for
// negatives down to -2147483647, int64 below that down to -9223372036854775807, uint32 up to
// 4294967295 and uint64 up to 18446744073709551615. Values beyond these bounds become double, and
// any quoted text stays a string.
TEST(JsonValueText, InfersTheTypeOfAnUntypedCell) {
  struct Case {
    const char* text;
    bool quoted;
    uint32_t tag;
  } cases[] = {
      {"5", true, PropertyValue::kString16},       {"true", false, PropertyValue::kBool},
      {"1.5", false, PropertyValue::kDouble},      {"1e3", false, PropertyValue::kDouble},
      {"-5", false, PropertyValue::kInt32},        {"-2147483647", false, PropertyValue::kInt32},
      {"-2147483648", false, PropertyValue::kInt64}, {"-9223372036854775807", false, PropertyValue::kInt64},
      {"-9223372036854775808", false, PropertyValue::kDouble}, {"123456789", false, PropertyValue::kUInt32},
      {"4294967295", false, PropertyValue::kUInt32}, {"4294967296", false, PropertyValue::kUInt64},
      {"18446744073709551615", false, PropertyValue::kUInt64},
      {"18446744073709551616", false, PropertyValue::kDouble},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    PropertyValue v;
    EXPECT_EQ(oxa::kOk, FromText(c.text, c.quoted, &v));
    EXPECT_EQ(c.tag, v.tag());
  }
  // Checks the value as well as the tag: "-5" is held as int32 -5.
  PropertyValue v;
  ASSERT_EQ(oxa::kOk, FromText("-5", false, &v));
  EXPECT_EQ(-5, v.Get<int32_t>());
  PropertyValue word;
  EXPECT_EQ(oxa::kErrUnexpected, FromText("abc", false, &word));  // typed uint32, then refused
}

// Each row reads into a Reference of the given tag. Text that does not fit the width, or has a
// sign that width cannot take, is refused rather than wrapped.
TEST(JsonValueText, IntegersAreRangeCheckedAgainstTheCellType) {
  struct Case {
    uint32_t tag;
    const char* text;
    oxa::result_t expected;
  } cases[] = {
      {PropertyValue::kUInt8, "255", oxa::kOk},          {PropertyValue::kUInt8, "300", oxa::kErrUnexpected},
      {PropertyValue::kInt8, "-128", oxa::kOk},          {PropertyValue::kInt8, "128", oxa::kErrUnexpected},
      {PropertyValue::kUInt32, "4294967295", oxa::kOk},  {PropertyValue::kUInt32, "4294967296", oxa::kErrUnexpected},
      {PropertyValue::kUInt32, "-1", oxa::kErrUnexpected}, {PropertyValue::kInt32, "-2147483648", oxa::kOk},
      {PropertyValue::kInt32, "2147483648", oxa::kErrUnexpected},
      {PropertyValue::kUInt64, "18446744073709551615", oxa::kOk},
      {PropertyValue::kUInt64, "18446744073709551616", oxa::kErrUnexpected},
      {PropertyValue::kInt64, "-9223372036854775808", oxa::kOk},
      {PropertyValue::kInt32, "", oxa::kErrUnexpected},  {PropertyValue::kInt32, "-", oxa::kOk},
      {PropertyValue::kInt32, "1x", oxa::kErrUnexpected}, {PropertyValue::kInt32, "+1", oxa::kErrUnexpected},
      {PropertyValue::kBool, "True", oxa::kErrUnexpected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A uint64 is wide enough for every tag in the table, and the fill pattern shows whether a
    // refused read wrote anything.
    uint64_t storage = 0xABABABABABABABABull;
    PropertyValue ref = PropertyValue::Reference(static_cast<PropertyValue::Tag>(c.tag), &storage);
    EXPECT_EQ(c.expected, FromText(c.text, false, &ref));
    if (c.expected != oxa::kOk) {
      EXPECT_EQ(0xABABABABABABABABull, storage);  // untouched
    }
  }
  // Checks that a uint8 reference writes exactly one byte, and that 255 fits it.
  uint8_t small = 0;
  PropertyValue ref = PropertyValue::Reference(PropertyValue::kUInt8, &small);
  ASSERT_EQ(oxa::kOk, FromText("255", false, &ref));
  EXPECT_EQ(255, small);
}

// Dates written with a 'T' and 'Z', with a space, or with a zone offset all parse to the same
// instant. For the offset, 05:34:05 at +02:30 is 03:04:05 UTC.
TEST(JsonValueText, DatesReadBackInEveryForm) {
  PropertyValue a(oxa::PropertyDateTime{0}), b(oxa::PropertyDateTime{0}), c(oxa::PropertyDateTime{0});
  ASSERT_EQ(oxa::kOk, FromText("2020-01-02T03:04:05Z", true, &a));
  ASSERT_EQ(oxa::kOk, FromText("2020-01-02 03:04:05", true, &b));
  ASSERT_EQ(oxa::kOk, FromText("2020-01-02 05:34:05+02:30", true, &c));
  EXPECT_EQ(a.Get<oxa::PropertyDateTime>(), b.Get<oxa::PropertyDateTime>());
  EXPECT_EQ(a.Get<oxa::PropertyDateTime>(), c.Get<oxa::PropertyDateTime>());
  // Base tick count for 2020-01-02 03:04:05; the later fractions are measured against it.
  const int64_t base = a.Get<oxa::PropertyDateTime>().ticks;
  // A fraction N is N/1000 ms and N%1000 us: ".5" is 5 us.
  ASSERT_EQ(oxa::kOk, FromText("2020-01-02 03:04:05.5", true, &a));
  EXPECT_EQ(base + 50, a.Get<oxa::PropertyDateTime>().ticks);
  // ".123456" is 123 ms plus 456 us, that is 1230000 + 4560 = 1234560 ticks, and it is written
  // back with all six digits.
  ASSERT_EQ(oxa::kOk, FromText("2020-01-02 03:04:05.123456", true, &a));
  EXPECT_EQ(base + 1234560, a.Get<oxa::PropertyDateTime>().ticks);
  EXPECT_EQ("2020-01-02 03:04:05.123456", ToText(a).text);
  // Empty quoted text reads as ticks -1, the value that a write turns into empty text.
  ASSERT_EQ(oxa::kOk, FromText("", true, &a));
  EXPECT_EQ(-1, a.Get<oxa::PropertyDateTime>().ticks);
  // Years whose ticks since 1601 do not fit 64 bits, with and without a
  // fraction and a zone offset that push past the limit.
  for (const char* bad : {"2020-01-02", "2020-00-02 03:04:05", "2020-01-02 03:04:05x", "2020/01/02 03:04:05",
                          "30830-01-01 00:00:00", "30828-09-14 02:48:05.477581", "30828-09-14 02:48:05-01:00",
                          "99999-12-31 23:59:59"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(oxa::kErrUnexpected, FromText(bad, true, &a));
  }
}

// A byte block is read into its fixed buffer: its capacity limits the input, and its size is set
// to the count actually read.
TEST(JsonValueText, BytesAndStrings) {
  uint8_t buffer[4] = {};
  PropertyValue block(oxa::PropertyByteBlock{buffer, 4});
  // Tokens may be separated by any whitespace, and the one-digit token "1" is read as 0x01, giving
  // 3 bytes.
  ASSERT_EQ(oxa::kOk, FromText("1 ab\t 0c", true, &block));
  EXPECT_EQ(3u, block.Get<oxa::PropertyByteBlock>().size);
  EXPECT_EQ(0x01, buffer[0]);
  EXPECT_EQ(0xAB, buffer[1]);
  EXPECT_EQ(0x0C, buffer[2]);
  // The same buffer used with capacity 2 cannot take 3 bytes, so the read fails with
  // kErrOutOfSpace rather than cutting the data short.
  PropertyValue full(oxa::PropertyByteBlock{buffer, 2});
  EXPECT_EQ(oxa::kErrOutOfSpace, FromText("01 02 03", true, &full));
  oxa::PropertyByteVector vec;
  PropertyValue vref = PropertyValue::Reference(PropertyValue::kByteVector, &vec);
  // A byte vector grows to fit, and also accepts hex pairs with no separators.
  ASSERT_EQ(oxa::kOk, FromText("0102ff", true, &vref));
  EXPECT_EQ(3u, vec.size());
  // 'g' is not a hex digit, so the read fails.
  EXPECT_EQ(oxa::kErrUnexpected, FromText("0g", true, &vref));

  oxa::types::u16string_t wide;
  PropertyValue wref = PropertyValue::Reference(PropertyValue::kString16, &wide);
  // UTF-8 text is decoded into a UTF-16 target: C3 A9 becomes U+00E9.
  ASSERT_EQ(oxa::kOk, FromText("\xC3\xA9", true, &wref));
  EXPECT_EQ(u"\u00e9", std::u16string(wide.data(), wide.size()));
  // A cut-off UTF-8 sequence is refused with kErrInvalidArgument, the same code the write uses for
  // a lone surrogate.
  EXPECT_EQ(oxa::kErrInvalidArgument, FromText("\xC3", true, &wref));
  // An object cell with no object cannot be read into, which mirrors the write side.
  PropertyValue object(static_cast<oxa::IObject*>(nullptr));
  EXPECT_EQ(oxa::kErrNotInitialized, FromText("x", true, &object));
}

// The written text has enough digits to rebuild every double exactly, including a subnormal value
// and a value with more digits than a double can hold.
TEST(JsonValueText, DoubleRoundTrips) {
  for (double d : {0.1, -1e300, 5e-324, 123456789.123456789}) {
    PropertyValue v(0.0);
    ASSERT_EQ(oxa::kOk, FromText(ToText(PropertyValue(d)).text, false, &v));
    EXPECT_EQ(d, v.Get<double>());
  }
}

}  // namespace
