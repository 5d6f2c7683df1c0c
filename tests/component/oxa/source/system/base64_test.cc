/*
 * Checks the Base64 decoder against known pairs, a set of malformed inputs, and a large text
 * produced by Python. Every case decodes through Decode, which pre-fills the output with junk.
 * That makes each expectation prove the decoder replaces the output on success and empties it on
 * failure instead of appending.
 */
#include "oxa/text/base64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fakes/shell_command.h"

namespace {

std::string Decode(const std::string& text, oxa::result_t* result) {
  // Four junk bytes would surface in the result if the decoder appended to, or left untouched, its
  // output.
  oxa::types::byte_vector_t bytes{reinterpret_cast<const unsigned char*>("junk"),
                                  reinterpret_cast<const unsigned char*>("junk") + 4};
  *result = oxa::text::Base64Decode(oxa::types::string_t(text.c_str()), bytes);
  return std::string(bytes.begin(), bytes.end());
}

TEST(Base64DecodeTest, Rfc4648Vectors) {
  const struct {
    const char* text;
    const char* bytes;
  } cases[] = {
      {"", ""},          {"Zg==", "f"},         {"Zm8=", "fo"},         {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"},
  };
  for (const auto& c : cases) {
    oxa::result_t r = -1;
    EXPECT_EQ(c.bytes, Decode(c.text, &r)) << c.text;
    EXPECT_EQ(oxa::kOk, r) << c.text;
  }
  oxa::result_t r = -1;
  // Uses only the two non-alphanumeric alphabet characters and the zero digit, with no padding.
  const std::string six = Decode("+/+/AAAA", &r);  // 8 characters without padding
  EXPECT_EQ(oxa::kOk, r);
  EXPECT_EQ(std::string("\xfb\xff\xbf\0\0\0", 6), six);
}

TEST(Base64DecodeTest, InvalidTextFailsInsteadOfShortening) {
  // Each input mixes in whitespace, foreign characters, misplaced or extra padding, or an unpadded
  // tail. Each must fail whole with kErrInvalidArgument and empty output, not decode a prefix.
  for (const char* text : {"Zg", "Zm9", "Zm9v\n", "Zm9vYmFy\nZm9v", "Zm9v!AAA", "Z===", "====", "=Zm9",
                           "Zg==Zg==", "Zm 9v", "Zm9vYg=A", "Zm-_"}) {
    oxa::result_t r = 0;
    EXPECT_EQ("", Decode(text, &r)) << text;
    EXPECT_EQ(oxa::kErrInvalidArgument, r) << text;
  }
}

TEST(Base64DecodeTest, LargeTextAgreesWithPython) {
  // 256 × 401 = 102656 bytes leaves a remainder of 2 modulo 3, so the text ends with one '=' and
  // is 4 × 34219 = 136876 characters long.
  const fakes::CommandResult py = fakes::RunShell(
      "python3 -c 'import base64, sys; sys.stdout.write(base64.b64encode(bytes(range(256)) * "
      "401).decode())'",
      false);
  ASSERT_EQ(0, py.status);
  const std::string& text = py.output;
  oxa::result_t r = -1;
  const std::string bytes = Decode(text, &r);
  ASSERT_EQ(oxa::kOk, r);
  ASSERT_EQ(256u * 401u, bytes.size());
  // Byte i must equal i mod 256, since the input repeats the 0–255 run 401 times.
  for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(static_cast<char>(i & 0xFF), bytes[i]) << i;
}

}  // namespace
