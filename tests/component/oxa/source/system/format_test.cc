/*
 * Tests the integer and text formatters driven by FormatSpec: padding, alignment, base and prefix
 * handling for 16-bit and 8-bit targets, UTF-8 to UTF-16 conversion with precision, the
 * U16TextStream chaining operators, and TraceStream, which writes into a buffer obtained from an
 * ITracer and hands it to the tracer on Flush. FakeTracer records each level, allocation size and
 * delivered message so the tests can check how the stream grows and flushes its buffer.
 */
#include "oxa/format/format.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "oxa/format/text_stream.h"
#include "oxa/format/trace_stream.h"

namespace oxa {
namespace {

using detail::FormatSpec;

// Copies the library string into std::u16string so gtest can compare and print it.
std::u16string Units(const types::u16string_t& s) { return std::u16string(s.data(), s.size()); }

// As the cases show, alignment 1 pads on the left, -1 on the right, and 0 puts the fill between
// the sign or prefix and the digits.
FormatSpec MakeLayout(uint32_t width, char16_t fill, int32_t alignment, uint32_t base = 10, bool show_base = false) {
  FormatSpec layout;
  layout.width = width;
  layout.fill = fill;
  layout.alignment = alignment;
  layout.base = base;
  layout.show_base = show_base;
  return layout;
}

// Base 10 keeps the sign, while other bases print a negative value as its 32-bit unsigned pattern,
// so -5 in base 16 gives fffffffb. An octal show-base prefix is a single 0. Base 0 or 1 falls back
// to decimal, and bases above 36 are treated as 36, so 71 becomes 1*36 + 35, written "1z".
TEST(Format, IntegersWithWidthFillAndAlignment) {
  struct Case {
    int32_t value;
    FormatSpec layout;
    const char16_t* expected;
  } cases[] = {
      {255, MakeLayout(8, u'0', 1, 16), u"000000ff"},
      {255, MakeLayout(8, u'0', 0, 16, true), u"0x0000ff"},
      {255, MakeLayout(8, u'.', 1, 16, true), u"....0xff"},
      {255, MakeLayout(8, u'.', -1, 16, true), u"0xff...."},
      {255, MakeLayout(0, u'.', 1, 8, true), u"0377"},
      {-5, MakeLayout(0, u' ', 1), u"-5"},
      {-5, MakeLayout(0, u' ', 1, 16), u"fffffffb"},
      {-5, MakeLayout(4, u'0', 0), u"-005"},
      {-5, MakeLayout(4, u' ', 1), u"  -5"},
      {-2147483647 - 1, MakeLayout(0, u' ', 1), u"-2147483648"},
      {0, MakeLayout(0, u' ', 1), u"0"},
      {12345, MakeLayout(3, u'*', 1), u"12345"},  // wider than the width: no padding
      {35, MakeLayout(0, u' ', 1, 36), u"z"},
      {5, MakeLayout(0, u' ', 1, 2), u"101"},
      {71, MakeLayout(0, u' ', 1, 0), u"71"},     // no base: decimal
      {71, MakeLayout(0, u' ', 1, 1), u"71"},
      {71, MakeLayout(0, u' ', 1, 40), u"1z"},    // larger bases are taken as 36
  };
  for (const Case& c : cases) {
    types::u16string_t out(u"[");
    // The result counts only the units this call appended, not the "[" already in out.
    const uint32_t n = format::AppendUnsigned(out, c.layout, c.value);
    EXPECT_EQ(Units(out), u"[" + std::u16string(c.expected)) << c.value;
    EXPECT_EQ(n, std::char_traits<char16_t>::length(c.expected));
  }
  types::string_t narrow;
  // The 8-bit target takes the same layout: left alignment puts the fill after the prefixed
  // digits.
  format::AppendUnsigned(narrow, MakeLayout(6, u'_', -1, 16, true), 0xAB);
  EXPECT_EQ(std::string(narrow.c_str()), "0xab__");
}

TEST(Format, UnsignedPrefixesAndTexts) {
  types::u16string_t out;
  // The last two arguments are a caller prefix and its length; with nullptr the show-base prefix
  // "0x" is used.
  detail::FormatUnsigned(out, MakeLayout(0, u' ', 1, 16, true), 0xFFFFFFFFu, 16, nullptr, 0);
  EXPECT_EQ(Units(out), u"0xffffffff");
  out.clear();
  // A prefix of the caller's own replaces the show-base prefix.
  detail::FormatUnsigned(out, MakeLayout(6, u'0', 0, 16, true), 0x1Fu, 16, u"#", 1);
  // Internal alignment with fill '0' pads between the caller's prefix and the digits: "#" plus
  // three zeros plus "1f" makes width 6.
  EXPECT_EQ(Units(out), u"#0001f");

  types::u16string_t text;
  // AppendPadded pads arbitrary text; here it pads on the right to width 6.
  format::AppendPadded<char16_t>(text, MakeLayout(6, u'*', -1), u"ab", 2, nullptr, 0);
  EXPECT_EQ(Units(text), u"ab****");

  // A fill that is not one byte in the locale gives no padding in 8-bit text.
  locale_t c = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  locale_t old = uselocale(c);
  types::string_t narrow;
  format::AppendPadded<char>(narrow, MakeLayout(5, u'\u20AC', 1), "ab", 2, nullptr, 0);
  EXPECT_EQ(std::string(narrow.c_str()), "ab");
  narrow.clear();
  format::AppendPadded<char>(narrow, MakeLayout(5, u'-', 1), "ab", 2, nullptr, 0);
  // An ASCII fill converts to one byte, so left padding works as usual.
  EXPECT_EQ(std::string(narrow.c_str()), "---ab");
  uselocale(old);
  freelocale(c);

  // ConcatDecimal covers the full uint64_t range, and a null prefix gives just the digits.
  EXPECT_EQ(Units(format::ConcatDecimal(u"n=", 18446744073709551615ull)), u"n=18446744073709551615");
  EXPECT_EQ(Units(format::ConcatDecimal(nullptr, 0)), u"0");

  std::ostringstream os;
  // WriteUnsigned returns the count of characters it wrote to the ostream; internal alignment puts
  // the spaces after "0x".
  EXPECT_EQ(format::WriteUnsigned(os, MakeLayout(10, u' ', 0, 16, true), 0xBEEF, 16), 10u);
  EXPECT_EQ(os.str(), "0x    beef");
}

// FormatNarrowString decodes UTF-8 through the thread's locale, so a UTF-8 locale is installed for
// these cases and the old one restored afterwards.
TEST(Format, NarrowTexts) {
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  locale_t old = uselocale(utf8);
  struct Case {
    const char* text;
    int32_t precision;
    FormatSpec layout;
    std::u16string expected;
  } cases[] = {
      {"abc", -1, MakeLayout(5, u' ', 1), u"  abc"},
      {"abc", 2, MakeLayout(4, u'.', -1), u"ab.."},
      {"abc", 10, MakeLayout(0, u' ', 1), u"abc"},  // stops at the terminator
      {nullptr, -1, MakeLayout(2, u'x', 1), u"xx"},
      {"gr\xC3\xBC\xC3\x9F", -1, MakeLayout(5, u'.', 1), u".gr\u00FC\u00DF"},
      {"\xF0\x9F\x98\x80", -1, MakeLayout(3, u'.', 1), u".\xD83D\xDE00"},
      {"a\xFF" "b", -1, MakeLayout(0, u' ', 1), u"a\xFFFD" u"b"},
      {"\xC3\xBC", 1, MakeLayout(0, u' ', 1), u"\xFFFD"},  // the cut character
  };
  // Precision limits how many input bytes are read, -1 meaning no limit, while width counts UTF-16
  // units of output, so a four-byte sequence, which becomes two units, gets one fill at width 3. A
  // null text is padded as if empty, and an invalid or cut sequence becomes U+FFFD.
  for (const Case& c : cases) {
    FormatSpec layout = c.layout;
    layout.precision = c.precision;
    types::u16string_t out;
    // n is the number of UTF-16 units appended.
    const uint32_t n = detail::FormatNarrowString(out, layout, c.text);
    EXPECT_EQ(Units(out), c.expected) << (c.text ? c.text : "(null)");
    EXPECT_EQ(n, c.expected.size());
  }
  uselocale(old);
  freelocale(utf8);
}

TEST(Format, TextStream) {
  types::u16string_t message(u"x");
  // The stream appends to message itself, so streaming message last appends the text built so far
  // and doubles it; Unsigned(7, 3) pads the 7 to width 3.
  U16TextStream(message) << u"code " << format::Hex(0x8000004Bu, 8, true) << u' ' << format::Dec(-12)
                         << u" " << format::Unsigned(7, 3) << u"/" << message;
  EXPECT_EQ(Units(message), u"xcode 0x8000004b -12   7/xcode 0x8000004b -12   7/");
}

// A tracer whose buffers live on the C heap; it can refuse to grow them.
class FakeTracer final : public ITracer {
 public:
  // Reference counting does nothing; each test owns the tracer on its stack.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  [[nodiscard]] result_t QueryInterface(iid_t, void** out) override {
    *out = nullptr;
    return kErrInterfaceNotSupported;
  }
  // Every call records its level. A null buffer pointer only asks about the level; otherwise
  // *buffer is grown with realloc and the size recorded, or, with refuse_growth set, an existing
  // buffer is freed and the call fails.
  [[nodiscard]] result_t AllocMessage(uint32_t level, char** buffer, uint32_t size) override {
    levels.push_back(level);
    if (!buffer) return kErrTraceLevelOk;
    if (refuse_growth && *buffer) {
      std::free(*buffer);
      *buffer = nullptr;
      return kErrOutOfMemory;
    }
    char* p = static_cast<char*>(std::realloc(*buffer, size));
    if (!p) return kErrOutOfMemory;
    *buffer = p;
    sizes.push_back(size);
    return kOk;
  }
  // Takes ownership of text and frees it; the result 7 lets the tests see that Flush passes the
  // tracer's result back.
  [[nodiscard]] result_t WriteMessage(char* text, int32_t length) override {
    messages.emplace_back(text, static_cast<size_t>(length));
    std::free(text);
    return 7;
  }

  bool refuse_growth = false;
  std::vector<uint32_t> levels, sizes;
  std::vector<std::string> messages;
};

TEST(TraceStream, WritesIntegersAndTextsByTheStreamFlags) {
  FakeTracer tracer;
  // The record starts without a buffer; the direct AllocMessage call gives it 512 bytes before the
  // stream is attached.
  detail::TraceMessage record{nullptr, &tracer};
  ASSERT_EQ(tracer.AllocMessage(300, &record.buffer, 512), kOk);
  detail::TraceStream s(&record);
  // A null C string is written as "(null)".
  s << "a" << static_cast<const char*>(nullptr) << ' ' << -5 << ' ' << 42u << ' ';
  s.hex();
  // In hex mode a negative value prints as its unsigned pattern at its own width: 32 bits for int,
  // 64 bits for int64_t.
  s << -5 << ' ' << int64_t{-1} << ' ';
  s.setf(detail::TraceStream::kShowBase, detail::TraceStream::kShowBase);
  s << 255 << ' ';
  s.oct();
  s << 8 << ' ';
  s.dec();
  s.width(6);
  s.fill('0');
  // Internal adjustment with fill '0' puts the zeros between the sign and the digits, giving
  // -00042 at width 6.
  s.setf(detail::TraceStream::kInternal, detail::TraceStream::kAdjustField);
  s << -42 << '|';
  s.width(5);
  s.fill('.');
  s.setf(detail::TraceStream::kLeft, detail::TraceStream::kAdjustField);
  s << "ab" << '|';
  s.width(5);
  // With the adjust field cleared, padding goes on the left; the width applies only to the next
  // item, as the unpadded "|" and numbers after it show.
  s.setf(0, detail::TraceStream::kAdjustField);
  s << "ab" << "|" << int64_t{-9223372036854775807 - 1} << ' ' << uint64_t{18446744073709551615u};
  FormatSpec layout = MakeLayout(8, u'0', 0);
  // AppendFormatted takes its own layout and prefix; internal alignment to width 8 gives 0x0000ff.
  s.AppendFormatted(layout, "ff", 2, "0x", 2);
  EXPECT_EQ(s.Flush(), 7);
  // Flush hands the buffer to WriteMessage, returns its result and clears record.buffer.
  EXPECT_EQ(record.buffer, nullptr);
  ASSERT_EQ(tracer.messages.size(), 1u);
  EXPECT_EQ(tracer.messages[0],
            "a(null) -5 42 fffffffb ffffffffffffffff 0xff 010 -00042|ab...|...ab|"
            "-9223372036854775808 184467440737095516150x0000ff");
  EXPECT_EQ(tracer.sizes.size(), 1u);  // everything fit in 512 bytes
}

TEST(TraceStream, GrowsThroughTheTracerAndDropsTextWhenItCannot) {
  FakeTracer tracer;
  detail::TraceMessage record{nullptr, &tracer};
  ASSERT_EQ(tracer.AllocMessage(300, &record.buffer, 512), kOk);
  detail::TraceStream s(&record);
  const std::string chunk(300, 'x');
  s << chunk.c_str();
  s << chunk.c_str();  // 600 > 512: max(1024, 600)
  // Growth goes through AllocMessage at level 1000, and the stream then writes into the
  // reallocated block, so record.buffer follows it.
  EXPECT_EQ(tracer.levels.back(), 1000u);
  EXPECT_EQ(tracer.sizes.back(), 1024u);
  EXPECT_EQ(s.capacity(), 1024u);
  EXPECT_EQ(record.buffer, s.data());
  s << std::string(2000, 'y').c_str();  // max(2048, 2600)
  EXPECT_EQ(tracer.sizes.back(), 2600u);
  EXPECT_EQ(s.Flush(), 7);
  EXPECT_EQ(tracer.messages.back(), chunk + chunk + std::string(2000, 'y'));

  // A tracer that cannot grow the buffer: the text so far is lost.
  ASSERT_EQ(tracer.AllocMessage(300, &record.buffer, 512), kOk);
  detail::TraceStream t(&record);
  t << "kept? ";
  tracer.refuse_growth = true;
  // This write needs the buffer to grow; when that fails the stream drops what it holds and
  // record.buffer ends up null.
  t << std::string(600, 'z').c_str();
  EXPECT_EQ(t.length(), 0u);
  EXPECT_EQ(record.buffer, nullptr);
  tracer.refuse_growth = false;
  t << "after";  // asks the tracer again for a new buffer
  EXPECT_EQ(t.Flush(), 7);
  EXPECT_EQ(tracer.messages.back(), "after");

  // No tracer at all: writes are dropped, Flush hands nothing over.
  detail::TraceMessage none{nullptr, nullptr};
  detail::TraceStream u(&none);
  u << "lost";
  // With no tracer, Flush returns kOk and nothing is delivered.
  EXPECT_EQ(u.Flush(), kOk);
  EXPECT_EQ(tracer.messages.size(), 2u);
}

}  // namespace
}  // namespace oxa
