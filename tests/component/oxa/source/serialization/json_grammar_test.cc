/*
 * Component tests for the JSON grammar layer. Text is parsed into an IJsonValue tree by
 * ParseDocument, either from a byte range or from an IIO stream, and written back by WriteDocument
 * into a narrow or UTF-16 string target under a JsonFormat. Small helpers hold the parsed root in
 * a Tree, write it with a chosen format and copy a scalar's text out. The tests pin the exact
 * output bytes, the result code for each grammar rule, the depth limit, stream refills across
 * buffer edges, list entry naming and the double formatter.
 */
#include "oxa/serialization/json_grammar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oxa/memory_io/memory_io.h"

namespace {

using services::IJsonValue;
using services::JsonFormat;
using services::JsonNameRange;
using oxa::types::string_t;

// Owns a parsed tree.
struct Tree {
  // Stays null until a parse succeeds; the failing cases below check that it is still null.
  IJsonValue* root = nullptr;
  // Frees the tree when the test scope ends, so an ASSERT that returns early still releases it.
  ~Tree() { services::DestroyValue(&root); }
};

[[nodiscard]] oxa::result_t Parse(const std::string& text, Tree* tree) {
  // The length is narrowed to uint32_t; every text in these tests is far below that range.
  return services::ParseDocument(text.data(), static_cast<uint32_t>(text.size()), &tree->root);
}

std::string Write(IJsonValue* value, const JsonFormat& format = services::kJsonDefaultFormat) {
  string_t text;
  services::JsonOutput<string_t> out(&text);
  // This is a non-fatal check, so a failed write still returns whatever text reached the target.
  EXPECT_EQ(oxa::kOk, services::WriteDocument(value, out, format));
  return std::string(text.data(), text.size());
}

JsonNameRange Name(const char* s) { return JsonNameRange{s, s + std::strlen(s)}; }

std::string Text(IJsonValue* v) {
  EXPECT_NE(nullptr, v);
  EXPECT_NE(nullptr, v->AsScalar());
  // Works only on scalars; the bytes are copied out into a std::string for comparison.
  return std::string(v->AsScalar()->text.data(), v->AsScalar()->text.size());
}

TEST(JsonWriter, LayoutsAreByteExact) {
  Tree t;
  ASSERT_EQ(oxa::kOk, Parse(R"({"a": [1, "x"], "b": {"c": null}})", &t));
  // In the default layout a nested container is indented by a column set by its key: under "a" the
  // items sit at eight spaces and the closing bracket at six, and a hash value moves to its own
  // line after "b": .
  EXPECT_EQ(
      "{\n"
      "  \"a\": [\n"
      "        1,\n"
      "        \"x\"\n"
      "      ],\n"
      "  \"b\": \n"
      "      {\n"
      "        \"c\": null\n"
      "      }\n"
      "}",
      Write(t.root));
  EXPECT_EQ(R"({"a":[1,"x"],"b":{"c":null}})", Write(t.root, services::kJsonCompactFormat));
  // With -1 in both leading fields the output matches the compact one, and true in the third field
  // swaps ':' for '=>'.
  EXPECT_EQ(R"({"a"=>[1,"x"],"b"=>{"c"=>null}})", Write(t.root, JsonFormat{-1, -1, true}));
  // 0 in the second field keeps everything on one line, with a space inside each bracket and after
  // each separator.
  EXPECT_EQ("{ \"a\": [ 1, \"x\" ], \"b\": { \"c\": null } }", Write(t.root, JsonFormat{-1, 0, false}));

  Tree empty_hash, empty_list;
  ASSERT_EQ(oxa::kOk, Parse("{}", &empty_hash));
  ASSERT_EQ(oxa::kOk, Parse(" [ ] ", &empty_list));
  // An empty container in the default layout still gets two line breaks; only the compact form
  // gives "{}".
  EXPECT_EQ("{\n\n}", Write(empty_hash.root));
  EXPECT_EQ("[\n\n]", Write(empty_list.root));
  EXPECT_EQ("{}", Write(empty_hash.root, services::kJsonCompactFormat));
}

TEST(JsonWriter, EscapesControlsQuotesAndSlashes) {
  Tree t;
  ASSERT_EQ(oxa::kOk, Parse("[\"a\\/b\", \"\\u001f\\b\\f\\n\\r\\t\\\"\\\\\", \"\\u00e9\"]", &t));
  EXPECT_EQ("[\"a\\/b\",\"\\u001F\\b\\f\\n\\r\\t\\\"\\\\\",\"\xC3\xA9\"]", Write(t.root, services::kJsonCompactFormat));
}

TEST(JsonWriter, Utf16TargetTakesOnlyAscii) {
  Tree ascii, accented;
  ASSERT_EQ(oxa::kOk, Parse(R"({"k":"v"})", &ascii));
  ASSERT_EQ(oxa::kOk, Parse("{\"k\":\"\xC3\xA9\"}", &accented));
  oxa::types::u16string_t wide;
  services::JsonOutput<oxa::types::u16string_t> out(&wide);
  EXPECT_EQ(oxa::kOk, services::WriteDocument(ascii.root, out, services::kJsonCompactFormat));
  EXPECT_EQ(u"{\"k\":\"v\"}", std::u16string(wide.data(), wide.size()));
  oxa::types::u16string_t wide2;
  services::JsonOutput<oxa::types::u16string_t> out2(&wide2);
  // The same writer refuses a non-ASCII scalar for the UTF-16 target, and the code it returns is
  // kErrOutOfMemory.
  EXPECT_EQ(oxa::kErrOutOfMemory, services::WriteDocument(accented.root, out2, services::kJsonCompactFormat));
}

TEST(JsonWriter, UnquotedEmptyScalarIsRefused) {
  Tree t;
  ASSERT_EQ(oxa::kOk, Parse("[x]", &t));
  IJsonValue** slot = nullptr;
  // List entries are named by position in four digits, so "0000" is the first element; the
  // scalar's text is then cleared in place.
  ASSERT_EQ(oxa::kOk, t.root->FindChild(Name("0000"), &slot));
  (*slot)->AsScalar()->text.clear();
  string_t text;
  services::JsonOutput<string_t> out(&text);
  // With nothing left to write for an unquoted scalar, the writer answers kErrInvalidState instead
  // of emitting an empty token.
  EXPECT_EQ(oxa::kErrInvalidState, services::WriteDocument(t.root, out, services::kJsonDefaultFormat));
}

// compact is nullptr for the cases that must fail.
struct ParseCase {
  const char* text;
  oxa::result_t expected;
  const char* compact;  // the tree written back compactly, when parsed
};

TEST(JsonParser, AcceptsAndRefusesByTheGrammar) {
  const ParseCase cases[] = {
      {"[]", oxa::kOk, "[]"},
      {"[1,2,]", oxa::kOk, "[1,2]"},
      {"{\"a\":1,}", oxa::kOk, "{\"a\":1}"},
      {"[,1]", oxa::kErrMediaError, nullptr},
      {"[1,,2]", oxa::kErrMediaError, nullptr},
      {"[1 2]", oxa::kErrMediaError, nullptr},
      {"{\"a\"=1}", oxa::kErrNotFound, nullptr},  // missing ':' in a byte range
      {"{\"a\":=1}", oxa::kErrMediaError, nullptr},
      {"{a:1}", oxa::kErrMediaError, nullptr},
      {"[tru, null, nulls, -1.5e3, 0x1F]", oxa::kOk, "[tru,null,nulls,-1.5e3,0x1F]"},
      {"[\"\\u00e9\"]", oxa::kOk, "[\"\xC3\xA9\"]"},
      // A surrogate pair is one code point; a lone surrogate is written back as its escape.
      {"[\"\\ud83d\\ude00\"]", oxa::kOk, "[\"\xF0\x9F\x98\x80\"]"},
      {"[\"\\ud83d!\"]", oxa::kOk, "[\"\\uD83D!\"]"},
      {"[\"\\u00e\"]", oxa::kErrUnexpected, nullptr},
      {"[\"\\u00\"]", oxa::kErrUnexpected, nullptr},
      {"[\"\\u00zz\"]", oxa::kErrUnexpected, nullptr},
      {"[\"\\x\"]", oxa::kErrMediaError, nullptr},
      {"[\"a\tb\"]", oxa::kErrMediaError, nullptr},
      {"[\"\\u0000\"]", oxa::kOk, "[\"\\u0000\"]"},
      {"[\n1\r\n,\t2]", oxa::kOk, "[1,2]"},
      {"{\"k\":1,\"k\":2}", oxa::kOk, "{\"k\":1,\"k\":2}"},
      {"[\"abc", oxa::kErrMediaError, nullptr},
      {"[1", oxa::kErrInvalidState, nullptr},
      {"", oxa::kErrInvalidState, nullptr},
      {"{} x", oxa::kErrInvalidArgument, nullptr},
      {"42", oxa::kErrUnexpected, nullptr},
      {"null", oxa::kErrUnexpected, nullptr},
      {"\"s\"", oxa::kErrUnexpected, nullptr},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    Tree t;
    EXPECT_EQ(c.expected, Parse(c.text, &t));
    if (c.expected == oxa::kOk) {
      EXPECT_EQ(c.compact, Write(t.root, services::kJsonCompactFormat));
    } else {
      // Any failure leaves the output root unset.
      EXPECT_EQ(nullptr, t.root);
    }
  }
}

TEST(JsonParser, DuplicateKeysKeepOrderAndFindTheFirst) {
  Tree t;
  ASSERT_EQ(oxa::kOk, Parse(R"({"k":"first","k":"second"})", &t));
  IJsonValue** slot = nullptr;
  ASSERT_EQ(oxa::kOk, t.root->FindChild(Name("k"), &slot));
  // Lookup by name stops at the first match, while both pairs stay in the tree in their original
  // order.
  EXPECT_EQ("first", Text(*slot));
  uint32_t n = 0;
  ASSERT_EQ(oxa::kOk, t.root->CountChildren(&n, services::kJsonValueKind));
  EXPECT_EQ(2u, n);
}

std::string Nested(uint32_t levels, const char* inner) {
  // Nested(2, "1") gives "[[1]]".
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(JsonParser, DepthLimit) {
  Tree at_limit, inside, beyond;
  // 1500 empty lists parse, but a scalar inside the 1500th list or a 1501st list is refused, so
  // the scalar counts as one more level.
  EXPECT_EQ(oxa::kOk, Parse(Nested(1500, ""), &at_limit));
  EXPECT_EQ(oxa::kErrMediaError, Parse(Nested(1500, "1"), &inside));
  EXPECT_EQ(oxa::kErrMediaError, Parse(Nested(1501, ""), &beyond));
  // Hashes count like lists.
  std::string hashes;
  // 1499 wrappers plus the inner {} make 1500 hashes, the same count that is accepted for lists.
  for (int i = 0; i < 1499; ++i) hashes += "{\"k\":";
  hashes += "{}";
  for (int i = 0; i < 1499; ++i) hashes += "}";
  Tree h;
  EXPECT_EQ(oxa::kOk, Parse(hashes, &h));

  const std::string megabyte(1u << 20, '[');
  Tree m;
  // A megabyte of '[' fails on depth, not on end of input: both parsers give kErrMediaError, not
  // the kErrInvalidState that an unclosed "[1" gives.
  EXPECT_EQ(oxa::kErrMediaError, Parse(megabyte, &m));
  oxa::intrusive_ptr<oxa::IIO> stream = oxa::memory_io::CreateReadOnlyMemoryIO(megabyte.data(), megabyte.size());
  IJsonValue* root = nullptr;
  EXPECT_EQ(oxa::kErrMediaError, services::ParseDocument(stream.get(), &root));
  EXPECT_EQ(nullptr, root);
}

TEST(JsonParser, StreamAcrossBufferBoundaries) {
  // Escapes and a key/colon pair straddle the 512-byte refills.
  std::string text = "{\"" + std::string(509, 'k') + "\":\"";
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    text += "\\\"\\u00e9";
    expected += "\"\xC3\xA9";
  }
  // The stream parser stops after the document, so these trailing words do not fail it, unlike the
  // byte-range parser.
  text += "\"} trailing text";
  oxa::intrusive_ptr<oxa::IIO> stream = oxa::memory_io::CreateReadOnlyMemoryIO(text.data(), text.size());
  Tree t;
  ASSERT_EQ(oxa::kOk, services::ParseDocument(stream.get(), &t.root));
  IJsonValue** slot = nullptr;
  ASSERT_EQ(oxa::kOk, t.root->FindChild(Name(std::string(509, 'k').c_str()), &slot));
  EXPECT_EQ(expected, Text(*slot));

  // The stream reader reports a missing ':' as unexpected, and text after
  // the document is not examined there.
  const std::string no_colon = "{\"a\" 1}";
  oxa::intrusive_ptr<oxa::IIO> s2 = oxa::memory_io::CreateReadOnlyMemoryIO(no_colon.data(), no_colon.size());
  IJsonValue* root = nullptr;
  EXPECT_EQ(oxa::kErrUnexpected, services::ParseDocument(s2.get(), &root));
  // A failed stream parse also leaves the root unset.
  EXPECT_EQ(nullptr, root);
}

TEST(JsonList, IndexNamesAndEntries) {
  Tree t;
  ASSERT_EQ(oxa::kOk, Parse(R"(["a", null, "c"])", &t));
  IJsonValue* list = t.root;
  IJsonValue** slot = nullptr;
  // A list takes only digit names. Letters and the empty name are refused, an occupied index
  // answers kErrAlreadyDone, and an index whose entry is empty returns that entry's slot, which is
  // how the parsed null is held.
  EXPECT_EQ(oxa::kErrInvalidArgument, list->AddChild(Name("x"), &slot));
  EXPECT_EQ(oxa::kErrInvalidArgument, list->AddChild(Name(""), &slot));
  EXPECT_EQ(oxa::kErrAlreadyDone, list->AddChild(Name("0"), &slot));
  ASSERT_EQ(oxa::kOk, list->AddChild(Name("1"), &slot));  // the empty entry itself
  EXPECT_EQ(nullptr, *slot);

  // Removing entry 1 shifts "c" down and leaves two entries, so index 2 no longer exists.
  ASSERT_EQ(oxa::kOk, list->RemoveChild(Name("0001")));
  EXPECT_EQ(oxa::kErrNotFound, list->RemoveChild(Name("0002")));
  ASSERT_EQ(oxa::kOk, list->FindChild(Name("0001"), &slot));
  EXPECT_EQ("c", Text(*slot));
  // Index 2 is now one past the end, so AddChild appends an entry and the caller fills its slot
  // with a quoted scalar.
  ASSERT_EQ(oxa::kOk, list->AddChild(Name("0002"), &slot));
  *slot = services::JsonScalar::Create("z", 1, true);
  ASSERT_EQ(oxa::kOk, list->AddChild(Name("5"), &slot));  // pads with empty entries
  EXPECT_EQ(R"(["a","c","z",null,null,null])", Write(list, services::kJsonCompactFormat));

  // Enumeration by kind names entries by their absolute position.
  string_t buffer;
  JsonNameRange name{};
  // Empty entries count as node kind and scalars as value kind. The nodes are entries 3, 4 and 5,
  // so node index 1 is absolute position 4.
  ASSERT_EQ(oxa::kOk, list->GetChildAt(1, services::kJsonNodeKind, &buffer, &name, &slot));
  EXPECT_EQ("0004", std::string(name.begin, name.end));
  // The values are entries 0, 1 and 2, so value index 2 keeps position 2.
  ASSERT_EQ(oxa::kOk, list->GetChildAt(2, services::kJsonValueKind, &buffer, &name, &slot));
  EXPECT_EQ("0002", std::string(name.begin, name.end));
  ASSERT_EQ(oxa::kOk, list->GetChildAt(0, services::kJsonValueKind, &buffer, &name, &slot));
  EXPECT_EQ("0000", std::string(name.begin, name.end));
  // Only three values exist, and a miss also clears the slot.
  EXPECT_EQ(oxa::kErrNotFound, list->GetChildAt(3, services::kJsonValueKind, &buffer, &name, &slot));
  EXPECT_EQ(nullptr, slot);
  uint32_t n = 0;
  ASSERT_EQ(oxa::kOk, list->CountChildren(&n, services::kJsonNodeKind));
  EXPECT_EQ(3u, n);
}

TEST(JsonList, LongListsEnumerateWithFiveDigitNames) {
  std::string text = "[";
  // 10001 entries with a trailing comma, which the grammar accepts.
  for (int i = 0; i < 10001; ++i) text += "1,";
  text += "]";
  Tree t;
  ASSERT_EQ(oxa::kOk, Parse(text, &t));
  string_t buffer;
  JsonNameRange name{};
  IJsonValue** slot = nullptr;
  // Kind 0 is used for every call; the loop leaves name holding the last entry's name.
  for (uint32_t i = 0; i < 10001; ++i) ASSERT_EQ(oxa::kOk, t.root->GetChildAt(i, 0, &buffer, &name, &slot));
  // Position 10000 takes five digits, so the names grow past the four-digit padding when needed.
  EXPECT_EQ("10000", std::string(name.begin, name.end));
  ASSERT_EQ(oxa::kOk, t.root->GetChildAt(9999, 0, &buffer, &name, &slot));
  // Position 9999 still fits in four digits.
  EXPECT_EQ("9999", std::string(name.begin, name.end));
}

TEST(JsonScalar, HasNoChildren) {
  services::JsonScalar* s = services::JsonScalar::Create();
  EXPECT_TRUE(s->quoted);
  // The sentinels show that FindChild clears the slot and CountChildren zeroes the count when it
  // refuses.
  IJsonValue** slot = reinterpret_cast<IJsonValue**>(1);
  uint32_t n = 7;
  EXPECT_EQ(oxa::kErrNotSupported, s->AddChild(Name("a"), &slot));
  EXPECT_EQ(oxa::kErrNotSupported, s->FindChild(Name("a"), &slot));
  EXPECT_EQ(nullptr, slot);
  EXPECT_EQ(oxa::kErrNotSupported, s->CountChildren(&n, 0));
  EXPECT_EQ(0u, n);
  // An empty entry counts as a node value and a scalar does not, matching the kinds used in list
  // enumeration.
  EXPECT_EQ(1u, services::IsNodeValue(nullptr));
  EXPECT_EQ(0u, services::IsNodeValue(s));
  s->Destroy();
}

TEST(JsonNumbers, FormatAndParseDouble) {
  // FormatDouble writes one leading digit, sixteen decimals and a signed two-digit exponent, so
  // 0.1 shows its nearest double.
  EXPECT_EQ("1.5000000000000000e+00", std::string(services::FormatDouble(1.5).data()));
  EXPECT_EQ("1.0000000000000001e-01", std::string(services::FormatDouble(0.1).data()));
  double v = 0;
  ASSERT_TRUE(services::ParseDouble("1.0000000000000001e-01", &v));
  // Seventeen significant digits read back to the exact same double.
  EXPECT_EQ(0.1, v);
  EXPECT_TRUE(services::ParseDouble("2.5xyz", &v));  // trailing text is not checked
  EXPECT_EQ(2.5, v);
  EXPECT_FALSE(services::ParseDouble("abc", &v));
}

}  // namespace
