// Text conversion against glibc's iconv on random text, and the
// replacement rules for malformed input.
#include <gtest/gtest.h>
#include <iconv.h>

#include <random>
#include <string>
#include <vector>

#include "fakes/engine_allocator.h"
#include "zemsdk/engine/runtime/file_system.h"

namespace zemsdk {
namespace engine {
namespace {

// Each test gets a converter bound to its own heap_, so TearDown fails the test if any conversion
// leaves an allocation unfreed.
class CharsetTest : public ::testing::Test {
 protected:
  void SetUp() override { InitCharsetConverter(&converter_, heap_.get()); }
  void TearDown() override { EXPECT_EQ(heap_.live(), 0); }

  // Converts with enough room; the result code lands in `result`.
  std::string Convert(uint32_t from, uint32_t to, const std::string& in, ZemResult* result) {
    // Sizing pass: with no output buffer the call only stores the byte count it needs in needed,
    // and its result code is overwritten by the real call below.
    size_t needed = 0;
    *result = converter_.table->convert(&converter_, from, to, 0, in.data(), in.size(), nullptr,
                                        &needed);
    // When needed is 0 the string is empty, yet &out[0] still points at its terminator, so the
    // second call gets a valid pointer.
    std::string out(needed, '\0');
    size_t length = needed;
    *result = converter_.table->convert(&converter_, from, to, 0, in.data(), in.size(), &out[0],
                                        &length);
    // On any failure the output is dropped, so a caller comparing strings sees an empty result
    // rather than a partial one.
    out.resize(*result == 0 ? length : 0);
    return out;
  }
  // Shortcut for inputs that must convert cleanly: a non-zero code fails the test, but the empty
  // output is still returned.
  std::string Convert(uint32_t from, uint32_t to, const std::string& in) {
    ZemResult result;
    std::string out = Convert(from, to, in, &result);
    EXPECT_EQ(result, 0);
    return out;
  }

  // Counts live allocations; TearDown expects the count back at zero.
  fakes::EngineAllocator heap_;
  // Set up by InitCharsetConverter in SetUp; every call goes through its table with the converter
  // itself as the first argument.
  CharsetConverter converter_;
};

// Reference converter: glibc's iconv, with names in iconv_open's (to, from) order. Four bytes of
// room per input byte plus 16 covers each direction used here, e.g. one UTF-8 byte becoming one
// two-byte unit, or one two-byte unit becoming three UTF-8 bytes. The string is then cut to what
// iconv wrote, its size minus the room left.
std::string Iconv(const char* to, const char* from, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string out(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  char* dst = &out[0];
  size_t room = out.size();
  EXPECT_NE(iconv(cd, &src, &left, &dst, &room), static_cast<size_t>(-1));
  iconv_close(cd);
  out.resize(out.size() - room);
  return out;
}

// Lays each unit out in the host's byte order, so the bytes match iconv's UTF-16LE only on a
// little-endian host.
std::string Utf16(std::initializer_list<uint16_t> units) {
  std::string s;
  for (uint16_t u : units) s.append(reinterpret_cast<const char*>(&u), 2);
  return s;
}

// Random valid text: ASCII, two-, three- and four-byte characters.
std::string RandomUtf8(std::mt19937& rng, size_t count) {
  std::string s;
  // Each character first picks one of four byte lengths with equal odds, then a code point drawn
  // uniformly within that length's range; code points start at 1, so no NUL byte appears.
  std::uniform_int_distribution<int> kind(0, 3);
  for (size_t i = 0; i < count; ++i) {
    uint32_t c;
    switch (kind(rng)) {
      case 0: c = std::uniform_int_distribution<uint32_t>(1, 0x7F)(rng); break;
      case 1: c = std::uniform_int_distribution<uint32_t>(0x80, 0x7FF)(rng); break;
      case 2:
        // Surrogate values D800 to DFFF are drawn again, since they are not characters and iconv
        // refuses them in UTF-8.
        do c = std::uniform_int_distribution<uint32_t>(0x800, 0xFFFF)(rng);
        while (c >= 0xD800 && c <= 0xDFFF);
        break;
      default: c = std::uniform_int_distribution<uint32_t>(0x10000, 0x10FFFF)(rng); break;
    }
    // Standard UTF-8 layout: c = 0xE9 gives 0xC0 | (0xE9 >> 6) = 0xC3 and 0x80 | (0xE9 & 0x3F) =
    // 0xA9, the bytes C3 A9.
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (c >> 18));
      s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return s;
}

TEST_F(CharsetTest, RandomTextEqualsIconvBothWays) {
  // A fixed seed makes every run draw the same 200 strings; round % 60 sets the character count,
  // so lengths 0 to 59 appear, the empty string included.
  std::mt19937 rng(20261212);
  for (int round = 0; round < 200; ++round) {
    const std::string utf8 = RandomUtf8(rng, round % 60);
    const std::string utf16 = Iconv("UTF-16LE", "UTF-8", utf8);
    // Both UTF-8 source encodings must agree with iconv on valid text, and decoding iconv's UTF-16
    // must give back the exact input bytes.
    ASSERT_EQ(Convert(kEncodingUtf8, kEncodingUtf16, utf8), utf16) << round;
    ASSERT_EQ(Convert(kEncodingUtf8Raw, kEncodingUtf16, utf8), utf16) << round;
    ASSERT_EQ(Convert(kEncodingUtf16, kEncodingUtf8, utf16), utf8) << round;
  }
}

TEST_F(CharsetTest, MalformedInputFollowsTheReplacementRules) {
  struct Case {
    uint32_t from;
    std::string in;
    std::string utf16;
  };
  // Encoding 1 writes a single 0x3F for bytes it cannot decode, while 5 and 6 map each such byte b
  // to the unit 0xE400 + b, as the 0xFF and 0x80 rows show.
  const Case cases[] = {
      {1, "\xC3\xA9", Utf16({0x00E9})},
      {1, "\xFF", Utf16({0x3F})},
      {5, "\xFF", Utf16({0xE4FF})},
      {6, "\x80", Utf16({0xE480})},
      {1, "\x80" "A", Utf16({0x3F, 0x41})},
      // Cut short by the end: one question mark ends the decoding.
      {1, "A\xE2\x82", Utf16({0x41, 0x3F})},
      // A lead byte takes the next bytes whatever they are.
      {1, "\xC3" "AB", Utf16({0xC1, 0x42})},
      {5, "\xC3" "AB", Utf16({0xE4C3, 0x41, 0x42})},
      {5, "A\xE2\x82", Utf16({0x41, 0xE4E2, 0xE482})},
      {5, "\xF0\x9F\x98\x80", Utf16({0xD83D, 0xDE00})},
      {5, "\xF4\x90\x80\x80", Utf16({0xE4F4, 0xE490, 0xE480, 0xE480})},
      {1, "\xF4\x90\x80\x80", Utf16({0x3F})},
  };
  // In the lead-byte rows, C3 followed by 'A' (0x41) is read under encoding 1 as (0x03 << 6) |
  // (0x41 & 0x3F) = 0xC1. Encoding 5 rejects that pair and keeps 'A' and 'B' as units of their
  // own. The four bytes above 0x10FFFF likewise become one 0x3F under encoding 1 or four 0xE4xx
  // units under encoding 5.
  for (const Case& c : cases) {
    EXPECT_EQ(Convert(c.from, kEncodingUtf16, c.in), c.utf16) << c.from << " " << c.in;
  }
  // A lone surrogate goes out as its own three bytes; a pair as one sequence.
  EXPECT_EQ(Convert(kEncodingUtf16, kEncodingUtf8, Utf16({0xD800, 0x41})), "\xED\xA0\x80" "A");
  EXPECT_EQ(Convert(kEncodingUtf16, kEncodingUtf8, Utf16({0xD83D, 0xDE00})), "\xF0\x9F\x98\x80");
}

TEST_F(CharsetTest, LengthsAndArguments) {
  size_t length = 0;
  const char text[] = "h\xC3\xA9";
  // The needed length is stored with kZemBufferTooSmall when the room is short.
  EXPECT_EQ(static_cast<uint32_t>(
                converter_.table->convert(&converter_, 1, 2, 0, text, 3, nullptr, &length)),
            0x80000044u);
  // The three bytes 'h', C3 A9 decode to two characters of one 16-bit unit each, so the sizing
  // pass reports 4 bytes.
  EXPECT_EQ(length, 4u);
  char out[8];
  // With room for only 3 of the 4 bytes, the call fails again with the same code.
  length = 3;
  EXPECT_EQ(static_cast<uint32_t>(
                converter_.table->convert(&converter_, 1, 2, 0, text, 3, out, &length)),
            0x80000044u);
  // A surrogate pair counts 6 bytes in the needed length but writes 4.
  const std::string pair = Utf16({0xD83D, 0xDE00});
  length = 0;
  EXPECT_LT(converter_.table->convert(&converter_, 2, 1, 0, pair.data(), 4, nullptr, &length), 0);
  EXPECT_EQ(length, 6u);
  // Once the room matches the 6-byte figure the call succeeds, and length is replaced with the 4
  // bytes actually written.
  length = 6;
  EXPECT_EQ(converter_.table->convert(&converter_, 2, 1, 0, pair.data(), 4, out, &length), 0);
  EXPECT_EQ(length, 4u);
  // Same encoding: a copy.
  length = 3;
  EXPECT_EQ(converter_.table->convert(&converter_, 1, 1, 0, text, 3, out, &length), 0);
  EXPECT_EQ(std::string(out, 3), std::string(text, 3));
  // Converting from 6 to 5 succeeds on the same three bytes when given 8 bytes of room.
  length = 8;
  EXPECT_EQ(converter_.table->convert(&converter_, 6, 5, 0, text, 3, out, &length), 0);
  // Each row changes one thing in an otherwise working call: a refused encoding pair, a non-zero
  // flags value, a null source or a null length pointer. Every row must give 0x80000046.
  const struct {
    uint32_t from, to, flags;
    const void* source;
    size_t* length;
  } bad[] = {
      {3, 1, 0, text, &length}, {1, 4, 0, text, &length}, {1, 2, 1, text, &length},
      {1, 2, 0, nullptr, &length}, {1, 2, 0, text, nullptr}, {1, 5, 0, text, &length},
      {2, 6, 0, text, &length},
  };
  for (const auto& b : bad) {
    // Length is reset for each row, so a value stored by an earlier call cannot shrink the room.
    length = 8;
    EXPECT_EQ(static_cast<uint32_t>(converter_.table->convert(&converter_, b.from, b.to, b.flags,
                                                               b.source, 3, out, b.length)),
              0x80000046u)
        << b.from << "->" << b.to;
  }
  EXPECT_EQ(converter_.table->version(&converter_), 3u);
}

TEST_F(CharsetTest, OutOfMemoryIsReported) {
  // Even with 64 bytes of room for a 3-byte input, the failing heap_ must make the call return
  // 0x80000041, so the test requires the converter to take heap memory of its own while
  // converting.
  heap_.FailAfter(0);
  size_t length = 64;
  char out[64];
  EXPECT_EQ(static_cast<uint32_t>(
                converter_.table->convert(&converter_, 1, 2, 0, "abc", 3, out, &length)),
            0x80000041u);
  // Reset before TearDown runs its live() check.
  heap_.FailAfter(-1);
}

}  // namespace
}  // namespace engine
}  // namespace zemsdk
