// The runtime formatter against glibc's snprintf on the conversions both
// define, plus the formatter's own rules (pointers, null strings, wide
// strings, invalid directives, truncation at the buffer's size).
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fakes/engine_allocator.h"
#include "zemsdk/engine/loader/formatter.h"

// The cases use flag and argument combinations on purpose (ignored flags,
// null strings, this formatter's own "%#p").
#pragma GCC diagnostic ignored "-Wformat"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-overflow"
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
#pragma GCC diagnostic ignored "-Wformat-extra-args"

namespace zemsdk {
namespace engine {
namespace {

// Formats with both and compares text and length, and the cut at every
// buffer size up to the length + 1.
#define EXPECT_SAME(...)                                                        \
  do {                                                                          \
    char expected[512];                                                         \
    char actual[512];                                                           \
    const int n = snprintf(expected, sizeof(expected), __VA_ARGS__);            \
    ASSERT_EQ(FormatToBufferF(actual, sizeof(actual), __VA_ARGS__), n) << #__VA_ARGS__; \
    EXPECT_STREQ(actual, expected) << #__VA_ARGS__;                             \
    for (int size = 0; size <= n + 1; ++size) {                                 \
      char cut[512];                                                            \
      memset(cut, '#', sizeof(cut));                                            \
      ASSERT_EQ(FormatToBufferF(cut, static_cast<size_t>(size), __VA_ARGS__), n); \
      if (size > 0) {                                                           \
        EXPECT_EQ(std::string(cut, strlen(cut)),                                \
                  std::string(expected, static_cast<size_t>(size - 1 < n ? size - 1 : n))); \
      }                                                                         \
      EXPECT_EQ(cut[size], '#') << "wrote past the buffer of " << size;         \
    }                                                                           \
  } while (0)

// Each value runs through every integer conversion; INT_MIN is the one negative value whose
// magnitude has no positive int, and INT_MAX gives the longest positive digit string.
TEST(FormatterVsGlibc, SignedAndUnsignedIntegers) {
  const int ints[] = {0, 1, -1, 7, -7, 42, 255, -255, 65535, INT_MAX, INT_MIN};
  for (int v : ints) {
    // The unsigned conversions get the same bits cast to unsigned, so both formatters see
    // identical arguments and -1 prints as the all-ones value.
    EXPECT_SAME("%d|%i|%u|%o|%x|%X", v, v, static_cast<unsigned>(v), static_cast<unsigned>(v),
                static_cast<unsigned>(v), static_cast<unsigned>(v));
    // '-' overrides '0' and '+' overrides ' ', so "%- 6d" of 7 gives " 7    ", and "%+05d" of -7
    // gives "-0007".
    EXPECT_SAME("[%5d][%-5d][%05d][%+d][% d][%+05d][%- 6d]", v, v, v, v, v, v, v);
    // Precision is a minimum digit count and switches off the '0' flag, so "%08.3d" of 7 pads with
    // spaces; "%.0d" of 0 prints no digits, while "%+.0d" still prints the sign.
    EXPECT_SAME("[%.3d][%5.3d][%-8.4d][%08.3d][%.0d][%+.0d]", v, v, v, v, v, v);
    // '#' adds "0x" only to nonzero hex and forces a leading zero for octal; with 255, "%#010x"
    // counts the prefix in the width and gives "0x000000ff", and "%#.0x" of 0 prints nothing.
    EXPECT_SAME("[%#x][%#X][%#o][%#10x][%#-10o][%#010x][%#.5x][%#.0x]",
                static_cast<unsigned>(v), static_cast<unsigned>(v), static_cast<unsigned>(v),
                static_cast<unsigned>(v), static_cast<unsigned>(v), static_cast<unsigned>(v),
                static_cast<unsigned>(v), static_cast<unsigned>(v));
    // Star width and precision are taken from the argument list before the value they apply to; a
    // width of -6 means left alignment in 6 columns.
    EXPECT_SAME("[%*d][%-*d][%.*d][%*.*u]", 6, v, -6, v, 4, v, 7, 3, static_cast<unsigned>(v));
    // A negative star width left-aligns, and a negative star precision counts as no precision, so
    // "%.*d" with -1 prints like "%d".
    EXPECT_SAME("[%*d][%.*d]", -4, v, -1, v);
    // hh and h narrow the value before printing, so 255 under %hhd and 65535 under %hd both come
    // out as -1.
    EXPECT_SAME("[%hhd][%hhu][%hd][%hu][%hhx][%hX]", v, v, v, v, v, v);
  }
}

TEST(FormatterVsGlibc, LongAndSizedIntegers) {
  const long long wide[] = {0, -1, LLONG_MAX, LLONG_MIN, 0x123456789ALL, -1234567890123LL};
  for (long long v : wide) {
    // u keeps v's bits, so %llu of -1 prints the full 64-bit maximum.
    const auto u = static_cast<unsigned long long>(v);
    // "%.25lld" pads with zeros between the sign and the digits, past LLONG_MIN's 19 digits.
    EXPECT_SAME("%lld|%llu|%llx|%llo|%#llX|%20lld|%-22lli|%.25lld", v, u, u, u, u, v, v, v);
    EXPECT_SAME("%jd|%ju", static_cast<intmax_t>(v), static_cast<uintmax_t>(u));
    // Both formatters receive the same casts, so the comparison holds whatever the width of long
    // is.
    EXPECT_SAME("%ld|%lu|%lx", static_cast<long>(v), static_cast<unsigned long>(u),
                static_cast<unsigned long>(u));
    EXPECT_SAME("%zu|%zx|%td", static_cast<size_t>(u), static_cast<size_t>(u),
                static_cast<ptrdiff_t>(v));
  }
}

TEST(FormatterVsGlibc, StringsCharactersAndLiterals) {
  EXPECT_SAME("plain text with no directives");
  // "%%" writes one '%' and takes no argument; the empty string adds nothing.
  EXPECT_SAME("100%% sure, %s and %s", "yes", "");
  // Precision caps the bytes taken from the string, and width pads what is left, so "%10.2s" gives
  // eight spaces and "ab".
  EXPECT_SAME("[%10s][%-10s][%.3s][%10.2s][%-6.1s][%.0s]", "abcdef", "abcdef", "abcdef", "abcdef",
              "abcdef", "abcdef");
  // Star width and precision work for strings as they do for integers.
  EXPECT_SAME("[%*s][%-*s][%.*s]", 8, "ab", 8, "ab", 1, "ab");
  EXPECT_SAME("[%c%c%c]", 'a', 'Z', '0');
  // Literal text, strings and a zero-padded hex number mixed in one format.
  EXPECT_SAME("%s=%d, %s=0x%08X", "code", -5, "hex", 0xBEEFu);
}

#undef EXPECT_SAME

TEST(FormatterOwnRules, CasesOfItsOwn) {
  struct Case {
    std::string text;
    int result;
  };
  char b[128];
  // The lambda's argument is evaluated first, so b already holds the formatted text when it is
  // copied into the Case.
  auto f = [&](int result) { return Case{b, result}; };
  const void* p = reinterpret_cast<const void*>(uintptr_t{0x1234});
  // %p prints uppercase hex with no prefix, padded to at least 8 digits even where pointers are
  // wider.
  EXPECT_EQ(f(FormatToBufferF(b, sizeof(b), "%p", p)).text, "00001234");
  // The '#' flag adds a "0x" prefix to nonzero pointers.
  EXPECT_EQ(f(FormatToBufferF(b, sizeof(b), "%#p", p)).text, "0x00001234");
  // A null pointer gets no prefix even with '#', only the eight zeros.
  EXPECT_EQ(f(FormatToBufferF(b, sizeof(b), "%#p", nullptr)).text, "00000000");
  // Width pads with spaces and '-' moves the padding right; in "%012.3p" both the '0' flag and the
  // precision leave the output as it would be without them.
  EXPECT_EQ(f(FormatToBufferF(b, sizeof(b), "[%12p][%-10p][%012.3p]", p, p, p)).text,
            "[    00001234][00001234  ][    00001234]");
  // A value wider than 32 bits keeps all 16 digits, uppercase.
  if (sizeof(void*) == 8) {
    const void* high = reinterpret_cast<const void*>(uintptr_t(0x7FABCDEF12345678ull));
    EXPECT_EQ(f(FormatToBufferF(b, sizeof(b), "%p", high)).text, "7FABCDEF12345678");
  }
  // A null char* prints "(null)", but only whole: precision 3 prints nothing rather than "(nu",
  // precision 6 prints all of it and width 8 pads it.
  EXPECT_EQ(f(FormatToBufferF(b, sizeof(b), "%s|%.3s|%.6s|%8s", static_cast<char*>(nullptr),
                              static_cast<char*>(nullptr), static_cast<char*>(nullptr),
                              static_cast<char*>(nullptr)))
                .text,
            "(null)||(null)|  (null)");
  // %c ignores width, precision and flags; "%05s" pads with zeros.
  EXPECT_EQ(f(FormatToBufferF(b, sizeof(b), "[%5c][%-3c]", 'x', 'y')).text, "[x][y]");
  EXPECT_EQ(f(FormatToBufferF(b, sizeof(b), "[%05s]", "ab")).text, "[000ab]");
  // %#o adds no "0" to zero, even with precision 0.
  EXPECT_EQ(f(FormatToBufferF(b, sizeof(b), "[%#.0o][%#o][%#.3o]", 0u, 8u, 8u)).text,
            "[][010][010]");
}

TEST(FormatterOwnRules, WideStringsAndCharacters) {
  char b[64];
  // 'H' is one UTF-8 byte and U+20AC is three, so the count is 4.
  const uint32_t euro32[] = {0x48, 0x20AC, 0};
  ASSERT_EQ(FormatToBufferF(b, sizeof(b), "%ls", euro32), 4);
  EXPECT_STREQ(b, "H\xE2\x82\xAC");
  // %S, %lls and %ls all read 32-bit units. Width counts characters, not bytes: "%4ls" pads the
  // two characters with two spaces although they take four bytes. Total: 4+1+4+1+1+1+6 = 18.
  EXPECT_EQ(FormatToBufferF(b, sizeof(b), "%S|%lls|%.1ls|%4ls", euro32, euro32, euro32, euro32), 18);
  EXPECT_STREQ(b, "H\xE2\x82\xAC|H\xE2\x82\xAC|H|  H\xE2\x82\xAC");
  // 16-bit units: the pair 0xD83D 0xDE00 joins into one four-byte sequence, while the lone 0xDC00
  // is written as its own three-byte sequence, giving 1+4+3 = 8.
  const uint16_t pair16[] = {0x41, 0xD83D, 0xDE00, 0xDC00, 0};
  ASSERT_EQ(FormatToBufferF(b, sizeof(b), "%ws", pair16), 8);
  EXPECT_STREQ(b, "A\xF0\x9F\x98\x80\xED\xB0\x80");
  // A code point above U+10FFFF becomes '?' in a string and the rest of the string follows.
  const uint32_t tooBig[] = {0x110000, 0x41, 0};
  EXPECT_EQ(FormatToBufferF(b, sizeof(b), "%ls", tooBig), 2);
  EXPECT_STREQ(b, "?A");
  // Each of %lc, %wc and %C takes one unit: 3+2+1 bytes plus '|', and the out-of-range %lc after
  // the bar writes nothing, for 7.
  EXPECT_EQ(FormatToBufferF(b, sizeof(b), "%lc%wc%C|%lc", 0x20ACu, 0xE9u, 0x41u, 0x110000u), 7);
  EXPECT_STREQ(b, "\xE2\x82\xAC\xC3\xA9" "A|");
  // Long wide strings go out in chunks; the text is whole.
  std::u32string longText(130, U'\u00E9');
  std::string expected;
  for (int i = 0; i < 130; ++i) expected += "\xC3\xA9";
  char big[400];
  ASSERT_EQ(FormatToBufferF(big, sizeof(big), "%ls", longText.c_str()), 260);
  EXPECT_EQ(std::string(big), expected);
}

TEST(FormatterOwnRules, InvalidDirectivesAreWrittenAndFail) {
  char b[64];
  struct Case {
    const char* format;
    const char* text;
  };
  // Unknown and floating-point conversions, flags with no conversion, a flag after the width,
  // "lh", "I3", a second precision, a non-ASCII byte and a lone trailing '%' are all refused.
  const Case cases[] = {
      {"%q", "%q"}, {"a%f b", "a%f b"}, {"%5.2f", "%5.2f"}, {"%-#", "%-#"},
      {"%5-d", "%5-d"}, {"%lhd", "%lhd"}, {"%I3d", "%I3d"}, {"%.5.3d", "%.5.3d"},
      {"%\xC3\xA9", "%\xC3\xA9"}, {"end%", "end%"},
  };
  for (const Case& c : cases) {
    // Each fails with -1, yet the directive's text is copied out verbatim; the extra arguments are
    // left unread.
    EXPECT_EQ(FormatToBufferF(b, sizeof(b), c.format, 1, 2, 3), -1) << c.format;
    EXPECT_STREQ(b, c.text) << c.format;
  }
  // The I32 and I64 modifiers are understood.
  EXPECT_EQ(FormatToBufferF(b, sizeof(b), "%I32d %I64d", 5, -6LL), 4);
  EXPECT_STREQ(b, "5 -6");
  // Parsing resumes at the offending character: "%%" after an invalid one.
  EXPECT_EQ(FormatToBufferF(b, sizeof(b), "%-%d", 9), -1);
  EXPECT_STREQ(b, "%-9");
}

TEST(FormatterOwnRules, BufferRulesOfVsnprintf) {
  char b[8] = "xxxxxxx";
  // Size 4 holds "six" and the terminator; the result is the full length 6, as with vsnprintf.
  EXPECT_EQ(FormatToBufferF(b, 4, "%s", "sixsix"), 6);
  EXPECT_STREQ(b, "six");
  // A null buffer of size 0 only measures.
  EXPECT_EQ(FormatToBufferF(nullptr, 0, "%d", 12345), 5);
  // A null buffer with a nonzero size is refused.
  EXPECT_EQ(FormatToBufferF(nullptr, 4, "%d", 1), -1);
  EXPECT_EQ(FormatToBufferF(b, sizeof(b), nullptr), -1);
  // Size 1 leaves room only for the terminator, but the full length 3 is returned.
  EXPECT_EQ(FormatToBufferF(b, 1, "abc"), 3);
  EXPECT_STREQ(b, "");
  // A huge width is counted, not written piece by piece past the buffer.
  EXPECT_EQ(FormatToBufferF(b, sizeof(b), "%1500000000d|", 1), 1500000001);
  EXPECT_STREQ(b, "       ");
}

// A nonzero return tells the formatter the sink failed.
int FailingSink(void*, const char*, size_t) { return 1; }
// Appends each piece to the std::string behind the context; 0 means go on.
int Collect(void* context, const char* bytes, size_t length) {
  static_cast<std::string*>(context)->append(bytes, length);
  return 0;
}
// Turns the variadic call into the va_list FormatToSink takes.
int SinkF(FormatSink sink, void* context, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int r = FormatToSink(sink, context, format, args);
  va_end(args);
  return r;
}

TEST(FormatterOwnRules, SinkFailuresAndPaddingPieces) {
  // A failing sink makes the whole call return -1.
  EXPECT_EQ(SinkF(FailingSink, nullptr, "text %d", 1), -1);
  std::string out;
  // Through a sink success returns 0 rather than the length; 45 columns give 44 spaces before "1"
  // and 44 after "x", however many calls the padding takes.
  EXPECT_EQ(SinkF(Collect, &out, "%45d|%-45s|", 1, "x"), 0);
  EXPECT_EQ(out, std::string(44, ' ') + "1|x" + std::string(44, ' ') + "|");
}

TEST(GrowableText, GrowsFromTheInlineBufferThroughTheAllocator) {
  fakes::EngineAllocator heap;
  {
    char inlineBuffer[8];
    // The text starts in the 8-byte inline buffer and moves to the allocator only when it outgrows
    // it.
    GrowableText text(heap.get(), inlineBuffer, sizeof(inlineBuffer));
    // "short" and its terminator fit in 8 bytes, so nothing is taken from the heap.
    EXPECT_EQ(SinkF(GrowableText::Sink, &text, "%s", "short"), 0);
    EXPECT_EQ(text.text(), inlineBuffer);
    EXPECT_EQ(heap.live(), 0);
    // Appending makes 27 characters plus terminator, more than 8 bytes, so one heap block holds
    // the text.
    EXPECT_EQ(SinkF(GrowableText::Sink, &text, " and %s %d", "a longer tail", 250), 0);
    EXPECT_STREQ(text.text(), "short and a longer tail 250");
    EXPECT_EQ(text.length(), 27u);
    EXPECT_EQ(heap.live(), 1);
    // From here every allocation fails, so the 200-column piece cannot fit.
    heap.FailAfter(0);
    // Once memory was short every later piece fails too: no holes.
    EXPECT_EQ(SinkF(GrowableText::Sink, &text, "%200d", 1), -1);
    // The text and length before the failed call stay as they were.
    EXPECT_STREQ(text.text(), "short and a longer tail 250");
    // Allocations succeed again.
    heap.FailAfter(-1);
  }
  // Leaving the scope destroys the text, which returns its heap block.
  EXPECT_EQ(heap.live(), 0);
}

}  // namespace
}  // namespace engine
}  // namespace zemsdk
