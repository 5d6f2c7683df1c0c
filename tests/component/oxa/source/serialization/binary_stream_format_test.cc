/*
 * Checks the binary stream primitives against fixed byte images and round trips: base-128 varints
 * written most significant group first, headers, narrow, wide and stream-mode strings, and byte
 * vectors. Most cases write through a ByteVectorSink with the Written helper, then read the bytes
 * back with a BinaryReader and check the result code, the bytes, the matching size function and
 * how much input was consumed. The error tests also require that a failed read leaves the reader
 * at the position it started from. One test runs openssl to cross-check the varint form, and the
 * last one cuts a valid run of values at every offset.
 */
#include "oxa/serialization/binary_stream_format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fakes/shell_command.h"

namespace oxa {
namespace binary {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the library's byte vector into a std::vector so gtest can compare it with the literal
// tables and print both sides on a mismatch.
Bytes ToBytes(const types::byte_vector_t& v) { return Bytes(v.begin(), v.end()); }

// Runs fn against a sink over a fresh byte vector. A result other than kOk is a non-fatal failure,
// and the bytes written so far are returned anyway.
template <class Fn>
Bytes Written(Fn&& fn) {
  types::byte_vector_t out;
  ByteVectorSink sink(&out);
  EXPECT_EQ(kOk, fn(sink));
  return ToBytes(out);
}

// Each byte carries 7 bits, and every byte but the last has 0x80 set. For example, 300 = 2*128 +
// 44 gives the groups 2 and 0x2C, written 0x82 0x2C. 0x4000 = 1*128*128 needs three groups, 0x81
// 0x80 0x00. The 64-bit maximum needs ten groups, and the leading group holds the single top bit,
// 0x81.
TEST(BinaryStreamFormat, VarintsMostSignificantGroupFirst) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x81, 0x00}},
      {300, {0x82, 0x2C}},
      {0x1234, {0xA4, 0x34}},
      {0x3FFF, {0xFF, 0x7F}},
      {0x4000, {0x81, 0x80, 0x00}},
      {0xFFFFFFFF, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
      {0xFFFFFFFFFFFFFFFFull, {0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.bytes, Written([&](BinarySink& s) { return WriteVarUInt(s, c.value); }));
    // The size function must agree with what the writer produces, so callers can size a buffer
    // before writing.
    EXPECT_EQ(c.bytes.size(), VarUIntSize(c.value));
    BinaryReader r(c.bytes.data(), c.bytes.size());
    uint64_t v = 0;
    ASSERT_EQ(kOk, r.ReadVarUInt64(&v));
    EXPECT_EQ(c.value, v);
    // Nothing may be left over: the reader consumed exactly the encoding.
    EXPECT_EQ(0u, r.left());
  }
  // The 32-bit pattern of 1.0f, as 32-bit float members are written.
  EXPECT_EQ((Bytes{0x83, 0xFC, 0x80, 0x80, 0x00}),
            Written([](BinarySink& s) { return WriteVarUInt(s, 0x3F800000u); }));
}

// ASN.1 object identifier arcs use the same base-128 form (most significant
// group first, high bit on every byte but the last): openssl encodes random
// arcs and our encoder must agree byte for byte.
TEST(BinaryStreamFormat, VarintsAgreeWithOpenSslOidArcs) {
  // A fixed seed makes the random arcs the same on every run.
  std::mt19937_64 rng(7);
  std::vector<uint64_t> arcs = {840, 113549, 0, 127, 128, 0x3FFF, 0x4000, 0xFFFFFFFFu};
  // The shift is 24 to 63, leaving values of 1 to 40 bits, so the arcs cover short and long
  // encodings.
  for (int i = 0; i < 40; ++i) arcs.push_back(rng() >> (rng() % 40 + 24));
  // Under DER the first two arcs, 1 and 2, share one byte, 40*1 + 2 = 0x2A. Only the arcs after
  // them go through EncodeVarUInt.
  std::string oid = "1.2";
  Bytes expected = {0x2A};
  for (uint64_t a : arcs) {
    oid += "." + std::to_string(a);
    uint8_t buf[kMaxVarUIntBytes];
    // EncodeVarUInt fills buf and returns the number of bytes used. buf has room for the longest
    // encoding.
    expected.insert(expected.end(), buf, buf + EncodeVarUInt(a, buf));
  }
  // mkstemp creates the file and replaces the X's. The descriptor is closed at once so openssl can
  // write the file by name, and the file is removed after reading.
  char path[] = "/tmp/oid_der_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string command =
      "openssl asn1parse -genstr OID:" + oid + " -noout -out " + path + " >/dev/null 2>&1";
  ASSERT_EQ(0, fakes::RunShell(command, false).status) << command;
  FILE* f = std::fopen(path, "rb");
  ASSERT_NE(nullptr, f);
  Bytes der;
  for (int c; (c = std::fgetc(f)) != EOF;) der.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  std::remove(path);
  // A DER object needs at least a tag, a length and some content.
  ASSERT_GT(der.size(), 3u);
  ASSERT_EQ(0x06, der[0]);
  // In DER, a length byte below 0x80 is the length itself, so the header is two bytes. Otherwise
  // its low 7 bits count the length bytes that follow, so 0x81 gives a three-byte header.
  size_t header = 2;
  if (der[1] & 0x80) header += der[1] & 0x7F;
  EXPECT_EQ(expected, Bytes(der.begin() + static_cast<long>(header), der.end()));
}

// The result code depends on the cause: an over-long varint gives kErrUnspecifiedError, input that
// ends inside a value gives kErrInvalidSize, and no input at all gives kErrOutOfSpace.
TEST(BinaryStreamFormat, ReadErrors) {
  struct Case {
    const char* what;
    Bytes in;
    int form;  // 0 varint32, 1 varint64, 2 u16, 3 u32, 4 byte
    result_t code;
  } cases[] = {
      {"six-byte varint32", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 0, kErrUnspecifiedError},
      {"unfinished varint32", {0x81}, 0, kErrInvalidSize},
      {"empty varint32", {}, 0, kErrOutOfSpace},
      {"five-byte varint32 drops high bits", {0x9F, 0xFF, 0xFF, 0xFF, 0x7F}, 0, kOk},
      {"eleven-byte varint64", Bytes(10, 0x80), 1, kErrUnspecifiedError},
      {"unfinished varint64", {0x80, 0x80}, 1, kErrInvalidSize},
      {"empty u16", {}, 2, kErrOutOfSpace},
      {"half u16", {0x01}, 2, kErrInvalidSize},
      {"empty u32", {}, 3, kErrOutOfSpace},
      {"three-byte u32", {1, 2, 3}, 3, kErrInvalidSize},
      {"empty byte", {}, 4, kErrOutOfSpace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BinaryReader r(c.in.data(), c.in.size());
    uint32_t v32 = 0;
    uint64_t v64 = 0;
    uint16_t v16 = 0;
    uint8_t v8 = 0;
    // Dispatches on form to the reader under test. Each form writes into its own output variable.
    result_t got = c.form == 0   ? r.ReadVarUInt32(&v32)
                   : c.form == 1 ? r.ReadVarUInt64(&v64)
                   : c.form == 2 ? r.ReadU16(&v16)
                   : c.form == 3 ? r.ReadU32(&v32)
                                 : r.ReadByte(&v8);
    EXPECT_EQ(c.code, got);
    // A failed read must not advance the reader, so later reads start from the same byte.
    if (Failed(got)) {
      EXPECT_EQ(0u, r.position());
    }
  }
  // Five groups of a varint32 hold 33 value bits here (0x1F, then four 0x7F). The bit above 32 is
  // dropped, so the result is all ones.
  const Bytes five = {0x9F, 0xFF, 0xFF, 0xFF, 0x7F};
  BinaryReader r(five.data(), five.size());
  uint32_t v = 0;
  ASSERT_EQ(kOk, r.ReadVarUInt32(&v));
  EXPECT_EQ(0xFFFFFFFFu, v);
}

// The first two bytes are the same for both plain formats, and the low 16 bits of the format
// follow least significant byte first: 0x10001224 writes 0x24 0x12. The high half does not appear.
TEST(BinaryStreamFormat, Headers) {
  EXPECT_EQ((Bytes{1, 0, 0, 0}), Written([](BinarySink& s) { return WriteHeader(s, 0); }));
  EXPECT_EQ((Bytes{1, 0, 0x24, 0x12}), Written([](BinarySink& s) { return WriteHeader(s, 0x10001224); }));
  // kFormatNoHeader writes nothing. Stream formats write a 12-byte header whose last word differs
  // between the two stream cases.
  EXPECT_EQ(Bytes{}, Written([](BinarySink& s) { return WriteHeader(s, kFormatNoHeader); }));
  EXPECT_EQ((Bytes{0x73, 0x74, 0x72, 0x6D, 2, 0, 0, 0, 3, 0, 0, 0}),
            Written([](BinarySink& s) { return WriteHeader(s, kFormatStream); }));
  EXPECT_EQ((Bytes{0x73, 0x74, 0x72, 0x6D, 2, 0, 0, 0, 1, 0, 0, 0}),
            Written([](BinarySink& s) { return WriteHeader(s, kFormatStream | kFormatNoHeader | 2); }));

  // From the cases: the first little-endian u16 comes back as the version. The second is checked
  // against the format's low 16 bits, so 5 and 0x10005 match the stored 5, 4 fails, and 0 is
  // accepted too. No-header and stream formats read nothing and report version 1.
  const Bytes stored = {7, 0, 5, 0};
  struct Case {
    uint32_t format;
    result_t code;
    uint16_t version;
    size_t consumed;
  } cases[] = {
      {0, kOk, 7, 4},
      {5, kOk, 7, 4},
      {0x10005, kOk, 7, 4},
      {4, kErrInvalidSignature, 7, 4},
      {kFormatNoHeader | 4, kOk, 1, 0},
      {kFormatStream | 4, kOk, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    BinaryReader r(stored.data(), stored.size());
    uint16_t version = 0;
    EXPECT_EQ(c.code, r.ReadHeader(c.format, &version));
    EXPECT_EQ(c.version, version);
    EXPECT_EQ(c.consumed, r.position());
  }
  // A header cut to three bytes is a short read, not a signature mismatch.
  BinaryReader shortened(stored.data(), 3);
  uint16_t version = 0;
  EXPECT_EQ(kErrInvalidSize, shortened.ReadHeader(0, &version));
}

// Narrow prefixes count characters, and stream mode adds one for the trailing zero. Wide
// non-stream strings write each unit as a varint: 0x20AC = 65*128 + 44 gives 0xC1 0x2C. Wide
// stream prefixes are twice the unit count plus the terminator, so "ab" gives 2*(2+1) = 6. The
// surrogate pair of U+1F600 is two units, written as two three-byte sequences. Empty strings in
// either mode are a lone 0x00.
TEST(BinaryStreamFormat, Strings) {
  struct Case {
    std::u16string text;
    bool stream;
    bool wide;
    Bytes bytes;
  } cases[] = {
      {u"", false, false, {0x00}},
      {u"", true, false, {0x00}},
      {u"abc", false, false, {0x03, 'a', 'b', 'c'}},
      {u"abc", true, false, {0x04, 'a', 'b', 'c', 0x00}},
      {u"", false, true, {0x00}},
      {u"", true, true, {0x00}},
      {u"ab", true, true, {0x06, 'a', 'b', 0x00}},
      {u"\u20AC", false, true, {0x01, 0xC1, 0x2C}},
      {u"a\u00E9\uFFFF", false, true, {0x03, 'a', 0x81, 0x69, 0x83, 0xFF, 0x7F}},
      // Stream mode keeps the length rule and writes UTF-8, unit by unit.
      {u"\u00E9\u20AC", true, true, {0x06, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0x00}},
      {u"\U0001F600", true, true, {0x06, 0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes.size() << (c.stream ? " stream" : "") << (c.wide ? " wide" : ""));
    // Each unit is truncated to char. The narrow cases use only ASCII, so the copy is exact.
    std::string narrow(c.text.begin(), c.text.end());
    const Bytes out = Written([&](BinarySink& s) {
      return c.wide ? WriteWideString(s, c.text.data(), static_cast<uint32_t>(c.text.size()), c.stream)
                    : WriteNarrowString(s, narrow.data(), static_cast<uint32_t>(narrow.size()), c.stream);
    });
    EXPECT_EQ(c.bytes, out);
    if (c.wide) {
      // WideStringSize must predict the full byte count, including the prefix and any terminator.
      EXPECT_EQ(out.size(), WideStringSize(c.text.data(), static_cast<uint32_t>(c.text.size()), c.stream));
    }
    BinaryReader r(out.data(), out.size());
    if (c.wide) {
      // The target starts as "old", so the read has to replace its content rather than append to
      // it, including when the string is empty.
      types::basic_string_t<char16_t> back(u"old");
      ASSERT_EQ(kOk, r.ReadWideString(&back, c.stream));
      EXPECT_TRUE(back.view() == c.text);
    } else {
      types::basic_string_t<char> back("old");
      ASSERT_EQ(kOk, r.ReadNarrowString(&back, c.stream));
      EXPECT_EQ(narrow, std::string(back.view()));
    }
    EXPECT_EQ(0u, r.left());
  }
}

// Covers every unit from 1 to 0xFFFF, lone surrogates included. The result must equal the input in
// both modes, and the size function must match.
TEST(BinaryStreamFormat, WideStringsOfEveryUnitRoundTrip) {
  std::u16string all;
  for (uint32_t u = 1; u <= 0xFFFF; ++u) all.push_back(static_cast<char16_t>(u));
  for (bool stream : {false, true}) {
    const Bytes out = Written([&](BinarySink& s) {
      return WriteWideString(s, all.data(), static_cast<uint32_t>(all.size()), stream);
    });
    EXPECT_EQ(out.size(), WideStringSize(all.data(), static_cast<uint32_t>(all.size()), stream));
    BinaryReader r(out.data(), out.size());
    types::basic_string_t<char16_t> back;
    ASSERT_EQ(kOk, r.ReadWideString(&back, stream));
    EXPECT_TRUE(back.view() == all);
  }
}

// On failure the target keeps "old" and the reader stays at zero. In stream mode, undecodable
// bytes still succeed, each bad sequence read as one '?'. A prefix of 4 = 2*(1+1) allows one unit,
// so "abc" reads as "a". The "negative" narrow prefix has groups 8,0,0,0,0, which is 8<<28 =
// 0x80000000. The four-byte wide unit carries more than 16 bits.
TEST(BinaryStreamFormat, BadStrings) {
  struct Case {
    const char* what;
    Bytes in;
    bool wide;
    bool stream;
    result_t code;
    std::u16string text;  // on success
  } cases[] = {
      {"narrow length beyond data", {0x05, 'a', 'b'}, false, false, kErrUnspecifiedError, u""},
      {"narrow negative length", {0x88, 0x80, 0x80, 0x80, 0x00, 'a'}, false, false, kErrUnspecifiedError, u""},
      {"narrow stream length counts the terminator", {0x03, 'a', 'b'}, false, true, kErrUnspecifiedError, u""},
      {"wide count beyond data", {0x04, 'a', 'b'}, true, false, kErrUnspecifiedError, u""},
      {"wide unit of four bytes", {0x01, 0x81, 0x81, 0x81, 0x01}, true, false, kErrUnspecifiedError, u""},
      {"wide unit cut", {0x02, 'a', 0x81}, true, false, kErrUnspecifiedError, u""},
      {"stream count beyond data", {0x0A, 'a', 0}, true, true, kErrUnspecifiedError, u""},
      {"stream without terminator", {0x04, 'a', 'b'}, true, true, kErrOutOfSpace, u""},
      {"stream bad lead byte", {0x08, 0xFF, 0x80, 0x80, 'a', 'b', 0}, true, true, kOk, u"?ab"},
      {"stream lone continuation", {0x06, 0x80, 'z', 0}, true, true, kOk, u"?z"},
      {"stream more units than counted", {0x04, 'a', 'b', 'c', 0}, true, true, kOk, u"a"},
      {"stream cut sequence", {0x06, 0xE2, 0x82, 0}, true, true, kOk, u"?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BinaryReader r(c.in.data(), c.in.size());
    if (c.wide) {
      types::basic_string_t<char16_t> text(u"old");
      EXPECT_EQ(c.code, r.ReadWideString(&text, c.stream));
      // On success the text must equal the expected text; on failure it must still be "old".
      EXPECT_TRUE(text.view() == (Succeeded(c.code) ? c.text : std::u16string(u"old")));
    } else {
      types::basic_string_t<char> text("old");
      EXPECT_EQ(c.code, r.ReadNarrowString(&text, c.stream));
      EXPECT_EQ(Succeeded(c.code) ? std::string(c.text.begin(), c.text.end()) : "old", std::string(text.view()));
    }
    if (Failed(c.code)) {
      EXPECT_EQ(0u, r.position());
    }
  }
}

// The first prefix takes three bytes. The second claims five bytes with only one left, so it
// fails, and v keeps the three bytes from the first read.
TEST(BinaryStreamFormat, ByteVectors) {
  const Bytes in = {0x03, 9, 8, 7, 0x05, 1};
  BinaryReader r(in.data(), in.size());
  types::byte_vector_t v;
  ASSERT_EQ(kOk, r.ReadByteVector(&v));
  EXPECT_EQ((Bytes{9, 8, 7}), ToBytes(v));
  EXPECT_EQ(kErrUnspecifiedError, r.ReadByteVector(&v));
  EXPECT_EQ(3u, v.size());
}

// Every prefix of a valid run of values fails cleanly or reads a prefix.
TEST(BinaryStreamFormat, CutAtEveryOffset) {
  // The wide text includes non-ASCII units and a surrogate pair. It is written in both wide modes.
  const std::u16string wide = u"h\u00E9llo \u20AC\U0001F600";
  const Bytes full = Written([&](BinarySink& s) {
    // 0xFFFFFFFFFF has 40 bits, so it takes a six-byte varint.
    result_t r = WriteVarUInt(s, 0xFFFFFFFFFFull);
    if (Succeeded(r)) r = WriteU16(s, 0xBEEF);
    if (Succeeded(r)) r = WriteU32(s, 0xDEADBEEF);
    if (Succeeded(r)) r = WriteNarrowString(s, "narrow", 6, true);
    if (Succeeded(r)) r = WriteWideString(s, wide.data(), static_cast<uint32_t>(wide.size()), false);
    if (Succeeded(r)) r = WriteWideString(s, wide.data(), static_cast<uint32_t>(wide.size()), true);
    return r;
  });
  // The cut runs from the empty input up to and including the whole run. Only the full length must
  // read every value back.
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    Bytes part(full.begin(), full.begin() + static_cast<long>(cut));
    BinaryReader r(part.data(), part.size());
    uint64_t v = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    types::basic_string_t<char> n;
    types::basic_string_t<char16_t> w1, w2;
    // The reads are chained, so the first failure stops the chain and its code is the one checked.
    result_t got = r.ReadVarUInt64(&v);
    if (Succeeded(got)) got = r.ReadU16(&u16);
    if (Succeeded(got)) got = r.ReadU32(&u32);
    if (Succeeded(got)) got = r.ReadNarrowString(&n, true);
    if (Succeeded(got)) got = r.ReadWideString(&w1, false);
    if (Succeeded(got)) got = r.ReadWideString(&w2, true);
    if (cut == full.size()) {
      ASSERT_EQ(kOk, got);
      EXPECT_TRUE(w1.view() == wide);
      EXPECT_TRUE(w2.view() == wide);
    } else {
      // A cut input may only end in one of these three codes. Success or any other code on a
      // shortened input fails the test.
      EXPECT_TRUE(got == kErrOutOfSpace || got == kErrInvalidSize || got == kErrUnspecifiedError)
          << cut << ": " << std::hex << got;
    }
  }
}

}  // namespace
}  // namespace binary
}  // namespace oxa
