/*
 * Checks the text conversions between UTF-8, UTF-16, UTF-32, wide characters and the thread
 * locale's multibyte encoding. Strict Append functions convert into a target starting at an
 * offset. On bad input they return kErrInvalidArgument and leave the target unchanged, and on
 * allocation failure they return kErrOutOfMemory. The iterators replace ill-formed input with
 * U+FFFD instead. Random cases come from a python3 reference script as lines of hex fields, which
 * the FromHex helpers turn back into code units. ThreadLocale selects C.UTF-8 or C for the calling
 * thread, so the multibyte paths can be compared with the locale-independent UTF-8 paths.
 */
#include "oxa/text/convert.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "varno/base/nocase_string.h"
#include "fakes/counting_allocator.h"
#include "oxa/text/utf.h"
#include "text_reference.h"

namespace oxa {
namespace text {
namespace {

using testing::FromHex;

// Sets the calling thread's locale for the scope.
class ThreadLocale {
 public:
  // Only LC_CTYPE is set, which is the category that governs multibyte conversion, and it is
  // installed for this thread alone.
  explicit ThreadLocale(const char* name) : locale_(newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))) {
    EXPECT_NE(locale_, static_cast<locale_t>(0)) << name;
    old_ = uselocale(locale_);
  }
  // The old locale is restored before the new one is freed, because a locale must not be freed
  // while it is still in use.
  ~ThreadLocale() {
    uselocale(old_);
    freelocale(locale_);
  }

 private:
  locale_t locale_;
  locale_t old_;
};

std::u16string Units(const u16string_t& s) { return std::u16string(s.data(), s.size()); }
std::string Bytes(const string_t& s) { return std::string(s.data(), s.size()); }

// Reads big-endian pairs of bytes, so "D83D" becomes the single unit 0xD83D; an odd trailing byte
// is dropped.
std::u16string FromHex16(const std::string& hex) {
  const std::string b = FromHex(hex);
  std::u16string out;
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    out.push_back(static_cast<char16_t>((static_cast<unsigned char>(b[i]) << 8) | static_cast<unsigned char>(b[i + 1])));
  }
  return out;
}

// Reads big-endian groups of four bytes, so "0001F600" becomes U+1F600; a trailing group shorter
// than four bytes is dropped.
std::u32string FromHex32(const std::string& hex) {
  const std::string b = FromHex(hex);
  std::u32string out;
  for (size_t i = 0; i + 3 < b.size(); i += 4) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(b[i + k]);
    out.push_back(static_cast<char32_t>(v));
  }
  return out;
}

TEST(TextConvert, Utf8EdgeCases) {
  struct Case {
    const char* bytes;
    size_t length;
    result_t result;
    std::u16string units;
  } cases[] = {
      {"\xF0\x9F\x98\x80", 4, kOk, u"\xD83D\xDE00"},
      {"a\0b", 3, kOk, std::u16string(u"a\0b", 3)},
      {"\xC3\xA9\xE2\x82\xAC", 5, kOk, u"\u00E9\u20AC"},
      {"\xED\x9F\xBF\xEE\x80\x80", 6, kOk, u"\uD7FF\uE000"},
      {"\xF4\x8F\xBF\xBF", 4, kOk, u"\xDBFF\xDFFF"},
      {"\xC3", 1, kErrInvalidArgument, u""},              // truncated at the end
      {"\xE2\x82", 2, kErrInvalidArgument, u""},          // truncated
      {"\xC0\xAF", 2, kErrInvalidArgument, u""},          // overlong '/'
      {"\xE0\x80\xAF", 3, kErrInvalidArgument, u""},      // overlong
      {"\xF0\x80\x80\xAF", 4, kErrInvalidArgument, u""},  // overlong
      {"\xED\xA0\x80", 3, kErrInvalidArgument, u""},      // encoded surrogate
      {"\xF4\x90\x80\x80", 4, kErrInvalidArgument, u""},  // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", 5, kErrInvalidArgument, u""},
      {"\x80", 1, kErrInvalidArgument, u""},    // stray continuation
      {"\xC3\x41", 2, kErrInvalidArgument, u""},  // missing continuation
  };
  for (const Case& c : cases) {
    // The target starts as "keep" and the offset is 4, so converted units are appended after it,
    // and a failure must leave exactly "keep".
    u16string_t out(u"keep");
    const result_t r = AppendUtf8AsUtf16(c.bytes, c.bytes + c.length, out, 4);
    EXPECT_EQ(r, c.result) << ::testing::PrintToString(std::string(c.bytes, c.length));
    EXPECT_EQ(Units(out), u"keep" + c.units);
  }
}

TEST(TextConvert, IteratorsReplaceIllFormedInput) {
  struct Case {
    std::string bytes;
    std::u16string units;
  } cases[] = {
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"a\xC3", u"a\xFFFD"},                   // truncated at the end
      {"\xF0\x9F\x98", u"\xFFFD"},             // one replacement for the truncated sequence
      {"\xE0\x80\x41", u"\xFFFD\xFFFD" u"A"},  // E0 80 is not a prefix of any sequence
      {"\xC3\x41", u"\xFFFD" u"A"},            // the A is not swallowed
      {"\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},
      {"\xFF" "b", u"\xFFFD" u"b"},
  };
  for (const Case& c : cases) {
    const char* first = c.bytes.data();
    const char* last = first + c.bytes.size();
    // An iterator whose start equals its end acts as the end sentinel.
    std::u16string got(Utf8ToUtf16Iterator(first, last), Utf8ToUtf16Iterator(last, last));
    EXPECT_EQ(got, c.units) << ::testing::PrintToString(c.bytes);
  }
  // The input is a valid pair, then "a" with a lone high surrogate, then "b" with a lone low
  // surrogate.
  const std::u16string in = u"\xD83D\xDE00" u"a\xD800" u"b\xDC00";
  std::string out(Utf16ToUtf8Iterator(in.data(), in.data() + in.size()),
                  Utf16ToUtf8Iterator(in.data() + in.size(), in.data() + in.size()));
  // Each lone surrogate becomes EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(out, "\xF0\x9F\x98\x80" "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  const std::u16string tail = u"x\xD83D";  // a high surrogate at the end
  EXPECT_EQ(std::string(Utf16ToUtf8Iterator(tail.data(), tail.data() + 2), Utf16ToUtf8Iterator(tail.data() + 2, tail.data() + 2)),
            "x\xEF\xBF\xBD");
}

TEST(TextConvert, CodePointPrimitives) {
  const Utf8Cell one = Utf8EncodeCodePoint('A');
  // The cell is right-aligned at bytes[4], and bytes[0] holds the count of unused slots: 3 for the
  // one-byte 'A' and 0 for the four-byte U+1F600.
  EXPECT_EQ(one.bytes[0], 3);
  EXPECT_EQ(one.bytes[4], 'A');
  const Utf8Cell four = Utf8EncodeCodePoint(0x1F600);
  EXPECT_EQ(four.bytes[0], 0);
  EXPECT_EQ(std::string(four.begin(), four.end()), "\xF0\x9F\x98\x80");
  const Utf8Cell surrogate = Utf8EncodeCodePoint(0xD800);
  // A surrogate code point is encoded as U+FFFD rather than refused.
  EXPECT_EQ(std::string(surrogate.begin(), surrogate.end()), "\xEF\xBF\xBD");

  char16_t units[2];
  // The return value is the number of units written, and 0 means the code point has no UTF-16
  // form.
  EXPECT_EQ(EncodeUtf16(0x10FFFF, units), 2u);
  EXPECT_EQ(EncodeUtf16(0x110000, units), 0u);
  EXPECT_EQ(EncodeUtf16(0xDC00, units), 0u);
  const char16_t lone[] = {0xD800, 'a'};
  // A high surrogate followed by a unit that is not a low surrogate consumes nothing.
  EXPECT_EQ(DecodeUtf16(lone, lone + 2).used, 0u);
  const char16_t pair[] = {0xD83D, 0xDE00};
  EXPECT_EQ(DecodeUtf16(pair, pair + 1).used, 0u);  // the pair is cut by the range
  EXPECT_EQ(DecodeUtf16(pair, pair + 2).code_point, 0x1F600u);

  ThreadLocale utf8("C.UTF-8");
  char mb[kMaxMultibyteLength];
  // In C.UTF-8, code point 0 encodes to a single NUL byte, counted as length 1.
  EXPECT_EQ(EncodeWideCharMultibyte(0, mb), 1u);
  EXPECT_EQ(mb[0], 0);
  EXPECT_EQ(EncodeWideCharMultibyte(0x20AC, mb), 3u);
  EXPECT_EQ(std::string(mb, 3), "\xE2\x82\xAC");
  ThreadLocale c("C");
  // The C locale has no multibyte form for the euro sign, so 0 bytes are produced.
  EXPECT_EQ(EncodeWideCharMultibyte(0x20AC, mb), 0u);
}

// Random texts, including non-BMP characters, against python3's codecs.
TEST(TextConvert, RandomTextAgreesWithPython) {
  std::vector<std::string> lines;
  // Each line holds the same text as three hex fields: UTF-8, UTF-16 and UTF-32.
  ASSERT_TRUE(testing::RunTextReference("utf 20261212 3000", &lines));
  ASSERT_EQ(lines.size(), 3000u);
  ThreadLocale locale("C.UTF-8");
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string h8, h16, h32;
    in >> h8 >> h16 >> h32;
    const std::string utf8 = FromHex(h8);
    const std::u16string utf16 = FromHex16(h16);
    const std::u32string utf32 = FromHex32(h32);
    SCOPED_TRACE(line);

    u16string_t a, b, c;
    // Offset 0 replaces the whole target, so each conversion is compared alone.
    ASSERT_EQ(AppendUtf8AsUtf16(utf8.data(), utf8.data() + utf8.size(), a, 0), kOk);
    EXPECT_EQ(Units(a), utf16);
    ASSERT_EQ(AppendUtf32AsUtf16(utf32.data(), utf32.data() + utf32.size(), b, 0), kOk);
    EXPECT_EQ(Units(b), utf16);
    // The multibyte path depends on the C.UTF-8 locale set above to match the UTF-8 result.
    ASSERT_EQ(AppendMultibyteAsUtf16(utf8.data(), utf8.data() + utf8.size(), c, 0), kOk);
    EXPECT_EQ(Units(c), utf16);

    string_t back, mb;
    types::vector_t<unsigned char> vec;
    ASSERT_EQ(AppendUtf16AsUtf8(utf16.data(), utf16.data() + utf16.size(), back, 0), kOk);
    EXPECT_EQ(Bytes(back), utf8);
    // The same conversion, this time written into a byte vector instead of a string.
    ASSERT_EQ(AppendUtf16AsUtf8(utf16.data(), utf16.data() + utf16.size(), vec, 0), kOk);
    EXPECT_EQ(std::string(vec.begin(), vec.end()), utf8);
    ASSERT_EQ(AppendUtf16AsMultibyte(utf16.data(), utf16.data() + utf16.size(), mb, 0), kOk);
    EXPECT_EQ(Bytes(mb), utf8);

    // For valid input the replacing iterator must give exactly what the strict conversion gives.
    const std::u16string iterated(Utf8ToUtf16Iterator(utf8.data(), utf8.data() + utf8.size()),
                                  Utf8ToUtf16Iterator(utf8.data() + utf8.size(), utf8.data() + utf8.size()));
    EXPECT_EQ(iterated, utf16);
  }
}

// Mutated byte strings: accepted exactly when python's strict decoder
// accepts them, by the framework decoder and by the locale's.
TEST(TextConvert, RandomBytesAreRefusedExactlyWhenPythonRefusesThem) {
  std::vector<std::string> lines;
  ASSERT_TRUE(testing::RunTextReference("bytes 7 5000", &lines));
  ThreadLocale locale("C.UTF-8");
  int valid = 0;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string hb, h16;
    // Each line holds the mutated bytes in hex, a flag for whether python accepted them, and the
    // expected UTF-16 in hex.
    int ok = 0;
    in >> hb >> ok >> h16;
    const std::string bytes = FromHex(hb);
    SCOPED_TRACE(line);
    u16string_t a(u"x"), m(u"x");
    // Offset 1 keeps the leading "x", so a refused input must leave the target exactly "x".
    const result_t ra = AppendUtf8AsUtf16(bytes.data(), bytes.data() + bytes.size(), a, 1);
    const result_t rm = AppendMultibyteAsUtf16(bytes.data(), bytes.data() + bytes.size(), m, 1);
    if (ok) {
      ++valid;
      EXPECT_EQ(ra, kOk);
      EXPECT_EQ(rm, kOk);
      EXPECT_EQ(Units(a), u"x" + FromHex16(h16));
      EXPECT_EQ(Units(m), u"x" + FromHex16(h16));
    } else {
      EXPECT_EQ(ra, kErrInvalidArgument);
      EXPECT_EQ(rm, kErrInvalidArgument);
      EXPECT_EQ(Units(a), u"x");
      EXPECT_EQ(Units(m), u"x");
    }
  }
  // This makes sure the random sample is not almost all invalid, which would leave the accepted
  // branch barely exercised.
  EXPECT_GT(valid, 100);
}

TEST(TextConvert, LoneSurrogatesAndBadCodePointsAreRefused) {
  ThreadLocale locale("C.UTF-8");
  const std::u16string bad[] = {u"a\xD800", u"\xDC00" u"b", u"\xD800\xD800", u"\xDBFF" u"x"};
  for (const std::u16string& s : bad) {
    string_t out("kept");
    EXPECT_EQ(AppendUtf16AsUtf8(s.data(), s.data() + s.size(), out, 0), kErrInvalidArgument);
    EXPECT_EQ(AppendUtf16AsMultibyte(s.data(), s.data() + s.size(), out, 0), kErrInvalidArgument);
    // Both refused appends left the target untouched.
    EXPECT_EQ(Bytes(out), "kept");
    EXPECT_EQ(filesystem::ToNativePath(u16string_t(s.data(), static_cast<uint32_t>(s.size())), out),
              kErrInvalidArgument);
    // The string-returning form reports bad input by throwing std::bad_cast instead of returning a
    // code.
    EXPECT_THROW(ToStdString(s.data(), s.data() + s.size()), std::bad_cast);
  }
  const char32_t above[] = {U'a', 0x110000};
  const char32_t surrogate[] = {0xDFFF};
  u16string_t out;
  EXPECT_EQ(AppendUtf32AsUtf16(above, above + 2, out, 0), kErrInvalidArgument);
  EXPECT_EQ(AppendUtf32AsUtf16(surrogate, surrogate + 1, out, 0), kErrInvalidArgument);
  const wchar_t wide[] = {L'a', static_cast<wchar_t>(0x10FFFF)};
  // On this platform wchar_t holds 32-bit code points, so U+10FFFF is accepted and becomes the
  // pair DBFF DFFF.
  EXPECT_EQ(AppendUtf32AsUtf16(wide, wide + 2, out, 0), kOk);
  EXPECT_EQ(Units(out), u"a\xDBFF\xDFFF");
}

TEST(TextConvert, OffsetsAndFailuresKeepTheTarget) {
  fakes::CountingAllocator heap;
  {
    abi_v1_allocator a(&heap);
    u16string_t target(u"abcdef", a);
    const char* xy = "XY";
    EXPECT_EQ(AppendUtf8AsUtf16(xy, xy + 2, target, 2), kOk);
    EXPECT_EQ(Units(target), u"abXY");  // size is offset + converted length
    const char* z = "Z";
    EXPECT_EQ(AppendUtf8AsUtf16(z, z + 1, target, 6), kOk);
    // Offset 6 lies past the current size of 4, so positions 4 and 5 are filled with zeros and Z
    // lands at 6, giving a size of 7.
    EXPECT_EQ(Units(target), std::u16string(u"abXY\0\0Z", 7));

    const std::string long_text(40, 'q');
    // FailNext(1) makes the allocator's next allocation fail; the target must keep its size of 7
    // afterwards.
    heap.FailNext(1);
    EXPECT_EQ(AppendUtf8AsUtf16(long_text.data(), long_text.data() + long_text.size(), target, 0), kErrOutOfMemory);
    EXPECT_EQ(target.size(), 7u);
    string_t narrow("abc", a);
    const std::u16string wide(40, u'q');
    heap.FailNext(1);
    EXPECT_EQ(AppendUtf16AsUtf8(wide.data(), wide.data() + wide.size(), narrow, 3), kErrOutOfMemory);
    EXPECT_EQ(Bytes(narrow), "abc");
    // The same call succeeds once allocation works again, which shows the failed call left nothing
    // behind.
    EXPECT_EQ(AppendUtf16AsUtf8(wide.data(), wide.data() + wide.size(), narrow, 3), kOk);
    EXPECT_EQ(Bytes(narrow), "abc" + std::string(40, 'q'));
  }
  // Once the strings are out of scope, every block taken from the counting allocator has been
  // returned.
  EXPECT_EQ(heap.Live(), 0);
}

TEST(TextConvert, LocaleFormsAndThrowingForms) {
  {
    ThreadLocale locale("C.UTF-8");
    EXPECT_EQ(Units(Utf8ToUtf16("gr\xC3\xBC\xC3\x9F")), u"gr\u00FC\u00DF");
    // A null C string converts to an empty string instead of failing.
    EXPECT_EQ(Units(Utf8ToUtf16(nullptr)), u"");
    EXPECT_EQ(Units(Utf8RangeToUtf16("a\0b", 3)), std::u16string(u"a\0b", 3));
    EXPECT_THROW(Utf8ToUtf16("\xC3"), std::bad_cast);
    u16string_t out;
    EXPECT_EQ(AppendCStringAsUtf16("\xF0\x9F\x98\x80", out, 0), kOk);
    EXPECT_EQ(Units(out), u"\xD83D\xDE00");
    // With offset 0, a null input leaves the target empty.
    EXPECT_EQ(AppendCStringAsUtf16(nullptr, out, 0), kOk);
    EXPECT_TRUE(out.empty());
  }
  ThreadLocale locale("C");
  u16string_t out;
  EXPECT_EQ(AppendCStringAsUtf16("ascii", out, 0), kOk);
  // In the C locale the C-string path refuses non-ASCII bytes, because it decodes through the
  // locale.
  EXPECT_EQ(AppendCStringAsUtf16("\xC3\xBC", out, 0), kErrInvalidArgument);
  string_t mb;
  const std::u16string umlaut = u"\u00FC";
  EXPECT_EQ(AppendUtf16AsMultibyte(umlaut.data(), umlaut.data() + 1, mb, 0), kErrInvalidArgument);
  EXPECT_EQ(AppendUtf16AsUtf8(umlaut.data(), umlaut.data() + 1, mb, 0), kOk);  // independent of the locale
  EXPECT_EQ(Bytes(mb), "\xC3\xBC");
}

// Converts the updater's NoCaseString to UTF-16 and back; embedded NULs survive the round trip.
TEST(TextConvert, UpdaterStrings) {
  ThreadLocale locale("C.UTF-8");
  const VARNO::NoCaseString name("Index/\xE2\x82\xAC.xml");
  EXPECT_EQ(Units(ToU16String(name)), u"Index/\u20AC.xml");
  const VARNO::NoCaseString back = ToStdString(ToU16String(name));
  EXPECT_EQ(back.str(), name.str());
  EXPECT_EQ(ToStdString(u16string_t(std::u16string_view(u"a\0b", 3))).str(), std::string("a\0b", 3));
  EXPECT_THROW(ToU16String(VARNO::NoCaseString("\xE2\x82")), std::bad_cast);
  // ToFrameworkString and the iterator form of ToStdString copy these bytes through unchanged,
  // even though they are not valid UTF-8.
  const VARNO::NoCaseString raw("\xFF\xFE", 2);
  EXPECT_EQ(Bytes(ToFrameworkString(raw)), "\xFF\xFE");
  EXPECT_EQ(ToStdString(raw.begin(), raw.end()), "\xFF\xFE");
}

}  // namespace
}  // namespace text
}  // namespace oxa
