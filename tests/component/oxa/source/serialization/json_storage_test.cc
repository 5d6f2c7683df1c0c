/*
 * Component tests for the storage layer built on the JSON tree. A factory or a helper opens an
 * IStorage on an IIO stream or on a narrow or UTF-16 text target, and nodes and values are
 * created, read and counted through it. Commit writes the whole document back. Node handles share
 * the loaded document, so they outlive the root handle but refuse work once their entry is removed
 * or overwritten. A randomized run checks that every committed text loads with Python's json
 * module.
 */
#include "oxa/serialization/json_storage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <string>

#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"
#include "oxa/memory_io/memory_io.h"

namespace {

using oxa::IStorage;
using oxa::PropertyValue;
using oxa::intrusive_ptr;
using oxa::types::string_t;
using oxa::types::u16string_t;

intrusive_ptr<oxa::IJsonStorageFactory2> Factory() {
  return intrusive_ptr<oxa::IJsonStorageFactory2>(oxa::MakeObject<services::JsonStorageFactory>());
}

// A document on a narrow text target.
struct Doc {
  // Starts from an empty document; nothing reaches text until Committed calls Commit.
  explicit Doc(const oxa::JsonStorageSettings* settings = nullptr) {
    EXPECT_EQ(oxa::kOk, services::CreateJsonStorageOnText(&text, settings, false, root.Ref()));
  }
  // Commit serializes the whole document into text again, so the returned string is the full file.
  std::string Committed() {
    EXPECT_EQ(oxa::kOk, root->Commit());
    return std::string(text.data(), text.size());
  }
  string_t text;
  intrusive_ptr<IStorage> root;
};

intrusive_ptr<IStorage> Load(const std::string& text, string_t* target = nullptr) {
  intrusive_ptr<IStorage> s;
  EXPECT_EQ(oxa::kOk, services::LoadJsonStorageFromText(text.data(), static_cast<uint32_t>(text.size()), target,
                                                        nullptr, s.Ref()));
  return s;
}

// Two-call protocol: a null buffer reports the size including the terminator, and the filling call
// reports the length without it. For "abc" that is 4, then 3, and the resize drops the extra byte.
std::string Name(IStorage* s) {
  uint32_t size = 0;
  EXPECT_EQ(oxa::kOk, s->GetName(nullptr, &size));
  std::string name(size, '\0');
  EXPECT_EQ(oxa::kOk, s->GetName(&name[0], &size));
  name.resize(size);
  return name;
}

TEST(JsonStorage, NewStorageCommitsAnEmptyHash) {
  std::vector<uint8_t> bytes;
  intrusive_ptr<oxa::IIO> io = oxa::memory_io::CreateMemoryIO(bytes);
  intrusive_ptr<IStorage> s;
  ASSERT_EQ(oxa::kOk, Factory()->CreateStorage(io.get(), nullptr, false, s.Ref()));
  ASSERT_EQ(oxa::kOk, s->Commit());
  // Without settings, a new storage commits an empty hash in the default layout, with its two line
  // breaks.
  EXPECT_EQ("{\n\n}", std::string(bytes.begin(), bytes.end()));

  // Auto-save writes on the last release, even when nothing was put in.
  std::vector<uint8_t> saved;
  intrusive_ptr<oxa::IIO> io2 = oxa::memory_io::CreateMemoryIO(saved);
  intrusive_ptr<IStorage> s2;
  // true turns on auto-save, so dropping the only reference writes the document into saved.
  ASSERT_EQ(oxa::kOk, Factory()->CreateStorage(io2.get(), nullptr, true, s2.Ref()));
  s2 = nullptr;
  EXPECT_EQ("{\n\n}", std::string(saved.begin(), saved.end()));

  // The sentinel shows that a null stream is refused before the output pointer is touched.
  IStorage* out = reinterpret_cast<IStorage*>(1);
  EXPECT_EQ(oxa::kErrInvalidArgument, Factory()->CreateStorage(nullptr, nullptr, false, &out));
  EXPECT_EQ(reinterpret_cast<IStorage*>(1), out);
}

TEST(JsonStorage, FirstChildChoosesListOrHash) {
  // The first two fields at -1 give compact output.
  const oxa::JsonStorageSettings compact{-1, -1, false, false};
  Doc d(&compact);
  intrusive_ptr<IStorage> list, hash, empty, child;
  ASSERT_EQ(oxa::kOk, d.root->CreateNode("list", list.Ref()));
  // A four-digit first name turns the empty node into a list; after that only digit names are
  // accepted.
  ASSERT_EQ(oxa::kOk, list->CreateNode("0000", child.Ref()));
  EXPECT_EQ(oxa::kErrInvalidArgument, list->CreateNode("name", child.Ref()));
  // Index 2 is past the end, so entry 1 is padded and entry 2 created; the handle keeps the name
  // as given, not "0002".
  ASSERT_EQ(oxa::kOk, list->CreateNode("2", child.Ref()));  // digits of any length
  EXPECT_EQ("2", Name(child.get()));
  ASSERT_EQ(oxa::kOk, d.root->CreateNode("hash", hash.Ref()));
  ASSERT_EQ(oxa::kOk, hash->CreateNode("123", child.Ref()));  // three digits: a hash
  ASSERT_EQ(oxa::kOk, hash->CreateNode("", child.Ref()));     // a hash takes the empty key
  ASSERT_EQ(oxa::kOk, d.root->CreateNode("e", empty.Ref()));
  // A node with no children yet refuses the empty name, which only a hash takes.
  EXPECT_EQ(oxa::kErrInvalidArgument, empty->CreateNode("", child.Ref()));
  // Nodes that never got children are written as null.
  EXPECT_EQ(R"({"list":[null,null,null],"hash":{"123":null,"":null},"e":null})", d.Committed());
}

TEST(JsonStorage, DuplicateKeysAndKindRules) {
  const oxa::JsonStorageSettings compact{-1, -1, false, false};
  Doc d(&compact);
  intrusive_ptr<IStorage> a1, a2, opened;
  ASSERT_EQ(oxa::kOk, d.root->CreateNode("a", a1.Ref()));
  // The temporary lives until the end of the statement, so its address stays valid for the call.
  ASSERT_EQ(oxa::kOk, a1->WriteValue("n", &static_cast<const PropertyValue&>(PropertyValue(int32_t{1})), nullptr));
  // A second node with the same name is added beside the first, not merged with it.
  ASSERT_EQ(oxa::kOk, d.root->CreateNode("a", a2.Ref()));
  ASSERT_EQ(oxa::kOk, d.root->OpenNode("a", opened.Ref()));
  uint32_t count = 0;
  ASSERT_EQ(oxa::kOk, opened->GetValueCount(&count));
  EXPECT_EQ(1u, count);  // the first pair
  ASSERT_EQ(oxa::kOk, d.root->GetNodeCount(&count));
  EXPECT_EQ(2u, count);

  const PropertyValue five(int32_t{5});
  EXPECT_EQ(oxa::kErrInvalidType, d.root->WriteValue("a", &five, nullptr));  // a node's name
  ASSERT_EQ(oxa::kOk, d.root->WriteValue("v", &five, nullptr));
  // DeleteNode works only on nodes, and OpenNode on a value clears the handle it was given.
  EXPECT_EQ(oxa::kErrInvalidType, d.root->DeleteNode("v"));
  EXPECT_EQ(oxa::kErrNotFound, d.root->OpenNode("v", opened.Ref()));
  EXPECT_EQ(nullptr, opened.get());
  const PropertyValue empty;
  // Writing an empty value removes the entry, so the read misses and "v" is absent from the
  // committed text.
  ASSERT_EQ(oxa::kOk, d.root->WriteValue("v", &empty, nullptr));
  PropertyValue read;
  EXPECT_EQ(oxa::kErrNotFound, d.root->ReadValue("v", &read, nullptr));
  EXPECT_EQ(oxa::kErrNotFound, d.root->DeleteNode("missing"));
  // The second "a" had no children, so it is written as null.
  EXPECT_EQ(R"({"a":{"n":1},"a":null})", d.Committed());
}

TEST(JsonStorage, CountsAndNamesByKind) {
  // A null counts as a node along with the hash and the list, while the number and the string are
  // values.
  intrusive_ptr<IStorage> s = Load(R"({"x":1,"n":null,"y":"s","h":{},"l":[]})");
  uint32_t nodes = 0, values = 0;
  ASSERT_EQ(oxa::kOk, s->GetNodeCount(&nodes));
  ASSERT_EQ(oxa::kOk, s->GetValueCount(&values));
  // The nodes in document order are n, h and l, so node index 2 is "l" and node index 1 is "h".
  EXPECT_EQ(3u, nodes);
  EXPECT_EQ(2u, values);
  char buffer[8];
  uint32_t size = sizeof(buffer);
  ASSERT_EQ(oxa::kOk, s->GetNodeName(2, buffer, &size));
  EXPECT_EQ("l", std::string(buffer, size));
  size = sizeof(buffer);
  ASSERT_EQ(oxa::kOk, s->GetValueName(1, buffer, &size));
  EXPECT_EQ("y", std::string(buffer, size));
  EXPECT_EQ(oxa::kErrNotFound, s->GetValueName(2, buffer, &size));
  intrusive_ptr<IStorage> h;
  ASSERT_EQ(oxa::kOk, s->OpenNodeByIndex(1, h.Ref()));
  EXPECT_EQ("h", Name(h.get()));
  PropertyValue v;
  ASSERT_EQ(oxa::kOk, s->ReadValueByIndex(1, &v, nullptr));
  // A string value is read back tagged as a UTF-16 string.
  EXPECT_EQ(PropertyValue::kString16, v.tag());
  EXPECT_EQ(oxa::kErrNotFound, s->ReadValueByIndex(2, &v, nullptr));
}

TEST(JsonStorage, NameBufferProtocol) {
  Doc d;
  intrusive_ptr<IStorage> abc;
  ASSERT_EQ(oxa::kOk, d.root->CreateNode("abc", abc.Ref()));
  uint32_t size = 0;
  ASSERT_EQ(oxa::kOk, abc->GetName(nullptr, &size));
  // The null call reports 4 bytes, room for the terminator. The filling call writes the
  // terminator, so the buffer compares as a C string, and returns 3.
  EXPECT_EQ(4u, size);
  char buffer[4] = {'x', 'x', 'x', 'x'};
  ASSERT_EQ(oxa::kOk, abc->GetName(buffer, &size));
  EXPECT_EQ(3u, size);
  EXPECT_STREQ("abc", buffer);
  size = 3;
  // With room for only 3 bytes, the name and its terminator do not fit, so the call fails and
  // reports the 4 it needs.
  EXPECT_EQ(oxa::kErrBufferTooSmall, abc->GetName(buffer, &size));
  EXPECT_EQ(4u, size);
}

TEST(JsonStorage, NodesKeepTheDocumentAndRefuseRemovedEntries) {
  intrusive_ptr<IStorage> inner, deep, sibling;
  {
    // The root handle lives only in this block.
    intrusive_ptr<IStorage> s = Load(R"({"a":{"b":{"c":1}},"s":{}})");
    ASSERT_EQ(oxa::kOk, s->OpenNode("a", inner.Ref()));
    ASSERT_EQ(oxa::kOk, inner->OpenNode("b", deep.Ref()));
    ASSERT_EQ(oxa::kOk, s->OpenNode("s", sibling.Ref()));
  }
  // The root went out of scope; the nodes still hold the document.
  PropertyValue v;
  ASSERT_EQ(oxa::kOk, deep->ReadValue("c", &v, nullptr));
  // The number 1 is read here as uint32_t.
  EXPECT_EQ(1u, v.Get<uint32_t>());

  intrusive_ptr<IStorage> root;
  {
    intrusive_ptr<IStorage> a_again;
    // Reach the root's "a" through a fresh node and delete it there.
    ASSERT_EQ(oxa::kOk, inner->OpenNode("b", a_again.Ref()));
  }
  // Deleting "b" through its parent removes the entry deep refers to, so every tree operation on
  // deep now returns kErrInvalidState.
  ASSERT_EQ(oxa::kOk, inner->DeleteNode("b"));
  EXPECT_EQ(oxa::kErrInvalidState, deep->ReadValue("c", &v, nullptr));
  intrusive_ptr<IStorage> child;
  EXPECT_EQ(oxa::kErrInvalidState, deep->CreateNode("x", child.Ref()));
  uint32_t n = 0;
  EXPECT_EQ(oxa::kErrInvalidState, deep->GetNodeCount(&n));
  EXPECT_EQ("b", Name(deep.get()));  // its own name needs no tree

  // Overwriting an empty node entry with a value detaches its node too.
  intrusive_ptr<IStorage> empty_node;
  ASSERT_EQ(oxa::kOk, inner->CreateNode("e", empty_node.Ref()));
  const PropertyValue one(int32_t{1});
  // "e" has no children, so a value may replace it, which leaves empty_node without an entry.
  ASSERT_EQ(oxa::kOk, inner->WriteValue("e", &one, nullptr));
  EXPECT_EQ(oxa::kErrInvalidState, empty_node->WriteValue("x", &one, nullptr));
  // Untouched nodes keep working.
  ASSERT_EQ(oxa::kOk, sibling->WriteValue("x", &one, nullptr));
}

TEST(JsonStorage, SkipUniqueId) {
  // true in the third field drops "unique_id" writes: the write succeeds, but nothing is stored or
  // committed.
  const oxa::JsonStorageSettings settings{-1, -1, true, false};
  Doc d(&settings);
  const PropertyValue id(uint32_t{7});
  ASSERT_EQ(oxa::kOk, d.root->WriteValue("unique_id", &id, nullptr));
  PropertyValue v;
  EXPECT_EQ(oxa::kErrNotFound, d.root->ReadValue("unique_id", &v, nullptr));
  EXPECT_EQ("{}", d.Committed());
}

TEST(JsonStorage, LoadRules) {
  auto load = [](const std::string& text, bool read_only, intrusive_ptr<IStorage>* s) {
    intrusive_ptr<oxa::IIO> io = oxa::memory_io::CreateReadOnlyMemoryIO(text.data(), text.size());
    return Factory()->LoadStorage(io.get(), read_only, nullptr, false, s->Ref());
  };
  intrusive_ptr<IStorage> s;
  // The storage accepts a list at the top level; bare scalars are refused below.
  EXPECT_EQ(oxa::kOk, load("[1,2]", false, &s));
  // Text after the document is not examined when loading from a stream.
  EXPECT_EQ(oxa::kOk, load("{\"a\":1} trailing", true, &s));
  EXPECT_EQ(oxa::kErrInvalidState, s->Commit());  // read-only: no target
  s = nullptr;
  EXPECT_EQ(oxa::kErrUnexpected, load("42", false, &s));
  EXPECT_EQ(oxa::kErrUnexpected, load("null", false, &s));
  EXPECT_EQ(oxa::kErrMediaError, load("[1,,2]", false, &s));
  // The pointer was cleared before the failing loads, and none of them set it.
  EXPECT_EQ(nullptr, s.get());
}

TEST(JsonStorage, CommitFromAChildRewritesTheStream) {
  std::vector<uint8_t> bytes;
  // The trailing spaces make the stream longer than the new text. The exact match below shows that
  // Commit replaces the whole contents instead of writing over the front.
  const std::string original = R"({"a":{"b":1}}          )";
  bytes.assign(original.begin(), original.end());
  intrusive_ptr<oxa::IIO> io = oxa::memory_io::CreateMemoryIO(bytes);
  // true in the fourth field writes '=>' between keys and values.
  const oxa::JsonStorageSettings compact{-1, -1, false, true};
  intrusive_ptr<IStorage> s, a;
  ASSERT_EQ(oxa::kOk, Factory()->LoadStorage(io.get(), false, &compact, false, s.Ref()));
  ASSERT_EQ(oxa::kOk, s->OpenNode("a", a.Ref()));
  const PropertyValue two(int32_t{2});
  ASSERT_EQ(oxa::kOk, a->WriteValue("b", &two, nullptr));
  // Commit on a child node writes the whole document, not just the child.
  ASSERT_EQ(oxa::kOk, a->Commit());
  EXPECT_EQ(R"({"a"=>{"b"=>2}})", std::string(bytes.begin(), bytes.end()));
}

TEST(JsonStorage, Utf16TargetTakesAsciiOnly) {
  u16string_t wide;
  intrusive_ptr<IStorage> s;
  ASSERT_EQ(oxa::kOk, services::CreateJsonStorageOnText(&wide, nullptr, false, s.Ref()));
  const PropertyValue ascii(string_t("v"));
  ASSERT_EQ(oxa::kOk, s->WriteValue("k", &ascii, nullptr));
  ASSERT_EQ(oxa::kOk, s->Commit());
  // Default settings give the indented layout.
  EXPECT_EQ(u"{\n  \"k\": \"v\"\n}", std::u16string(wide.data(), wide.size()));
  const PropertyValue accented(string_t("\xC3\xA9"));
  // The write itself is accepted. The non-ASCII text is refused only when Commit encodes for the
  // UTF-16 target, with kErrOutOfMemory.
  ASSERT_EQ(oxa::kOk, s->WriteValue("k", &accented, nullptr));
  EXPECT_EQ(oxa::kErrOutOfMemory, s->Commit());
}

// A converter that keeps values as "<n>" texts.
class AngleConverter : public oxa::IValueConverter {
 public:
  [[nodiscard]] oxa::result_t ToText(const PropertyValue& value, char* buffer,
                                     uint32_t* size) override {
    // Twenty dots pad the text, so 42 needs 24 bytes and a buffer sized for the number alone is
    // too small.
    const std::string text = "<" + std::to_string(value.Get<int32_t>()) + ">" + std::string(20, '.');
    // When the buffer is too small, it reports the size needed and writes nothing.
    if (*size < text.size()) {
      *size = static_cast<uint32_t>(text.size());
      return oxa::kErrBufferTooSmall;
    }
    std::memcpy(buffer, text.data(), text.size());
    *size = static_cast<uint32_t>(text.size());
    return oxa::kOk;
  }
  [[nodiscard]] oxa::result_t FromText(const char* text, uint32_t length,
                                       PropertyValue* value) override {
    // Needs '<' and at least one more byte; std::stoi then reads the digits and stops at '>', so
    // "<42>...." gives 42.
    if (length < 2 || text[0] != '<') return oxa::kErrUnexpected;
    *value = PropertyValue(static_cast<int32_t>(std::stoi(std::string(text + 1, length - 1))));
    return oxa::kOk;
  }
};

TEST(JsonStorage, ConverterOwnsTheText) {
  const oxa::JsonStorageSettings compact{-1, -1, false, false};
  Doc d(&compact);
  AngleConverter converter;
  const PropertyValue v(int32_t{42});
  ASSERT_EQ(oxa::kOk, d.root->WriteValue("k", &v, &converter));
  // The converter's text is stored as a quoted string.
  EXPECT_EQ(R"({"k":"<42>...................."})", d.Committed());
  PropertyValue back;
  ASSERT_EQ(oxa::kOk, d.root->ReadValue("k", &back, &converter));
  EXPECT_EQ(42, back.Get<int32_t>());
}

// Values JSON cannot carry are refused at the write, and nothing is stored.
TEST(JsonStorage, ValuesWithoutJsonFormAreRefused) {
  const oxa::JsonStorageSettings compact{-1, -1, false, false};
  Doc d(&compact);
  const PropertyValue refused[] = {
      PropertyValue(std::numeric_limits<double>::infinity()),
      PropertyValue(-std::numeric_limits<double>::infinity()),
      PropertyValue(std::numeric_limits<double>::quiet_NaN()),
      PropertyValue(string_t("a\xFF")),          // not UTF-8
      PropertyValue(string_t("\xC3")),           // cut sequence
      PropertyValue(string_t("\xED\xA0\x80")),   // a surrogate has no UTF-8 form
      PropertyValue(string_t("\xC0\xAF")),       // overlong
  };
  // Each refusal must leave no entry behind, so the read still misses after every attempt.
  for (const PropertyValue& v : refused) {
    EXPECT_EQ(oxa::kErrInvalidArgument, d.root->WriteValue("k", &v, nullptr));
    PropertyValue back;
    EXPECT_EQ(oxa::kErrNotFound, d.root->ReadValue("k", &back, nullptr));
  }
  // Well-formed two- and four-byte sequences are accepted and committed as raw bytes.
  const PropertyValue utf8(string_t("\xC3\xA9\xF0\x9F\x98\x80"));
  ASSERT_EQ(oxa::kOk, d.root->WriteValue("k", &utf8, nullptr));
  const PropertyValue finite(-0.5);
  ASSERT_EQ(oxa::kOk, d.root->WriteValue("d", &finite, nullptr));
  // -0.5 is written in the same sixteen-decimal scientific form that FormatDouble produces.
  EXPECT_EQ("{\"k\":\"\xC3\xA9\xF0\x9F\x98\x80\",\"d\":-5.0000000000000000e-01}", d.Committed());
}

// A surrogate read from an escape goes back out as the escape.
TEST(JsonStorage, LoneSurrogatesAreWrittenAsEscapes) {
  string_t target;
  const oxa::JsonStorageSettings compact{-1, -1, false, false};
  intrusive_ptr<IStorage> s;
  const std::string text = R"({"a":"\ud800","b":"x\udfffy","c":"\ud83d\ude00","d":"\ude00\ud83d"})";
  ASSERT_EQ(oxa::kOk, services::LoadJsonStorageFromText(text.data(), static_cast<uint32_t>(text.size()), &target,
                                                        &compact, s.Ref()));
  // Writing an unrelated value changes the document before Commit; the loaded strings are left as
  // read.
  const PropertyValue touch(int32_t{1});
  ASSERT_EQ(oxa::kOk, s->WriteValue("e", &touch, nullptr));
  ASSERT_EQ(oxa::kOk, s->Commit());
  // Lone surrogates and the reversed pair go out as uppercase escapes, while the valid pair
  // becomes four UTF-8 bytes.
  EXPECT_EQ(R"({"a":"\uD800","b":"x\uDFFFy","c":")" "\xF0\x9F\x98\x80" R"(","d":"\uDE00\uD83D","e":1})",
            std::string(target.data(), target.size()));
}

// Draws one of six value shapes, several of which the storage must refuse.
PropertyValue RandomCell(std::mt19937& random) {
  switch (random() % 6) {
    case 0: {
      // Two 32-bit draws make 64 random bits for a double.
      uint64_t bits = (uint64_t{random()} << 32) | random();
      // Setting all eleven exponent bits yields an infinity or a NaN in about a quarter of this
      // case's draws.
      if (random() % 4 == 0) bits |= uint64_t{0x7FF} << 52;  // infinities and NaNs
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return PropertyValue(d);
    }
    case 1: return PropertyValue(static_cast<int64_t>((uint64_t{random()} << 32) | random()));
    case 2: return PropertyValue(random() % 2 == 0);
    case 3: {
      string_t bytes;
      // Up to seven arbitrary bytes, which are often not valid UTF-8.
      const uint32_t n = random() % 8;
      for (uint32_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(random() % 256));
      return PropertyValue(bytes);
    }
    case 4: {
      // Pieces that need escaping, multi-byte sequences of each length, and an empty piece; % 12
      // matches the twelve entries.
      static const char* const kUtf8[] = {"a", "\"", "\\", "/", "\n", "\x01", "\x7F", "\xC3\xA9", "\xE2\x82\xAC",
                                          "\xF0\x9F\x98\x80", "\xEF\xBF\xBF", ""};
      std::string text;
      // Up to five pieces, so the string may be empty.
      for (uint32_t i = random() % 6; i > 0; --i) text += kUtf8[random() % 12];
      return PropertyValue(string_t(text.data(), static_cast<uint32_t>(text.size())));
    }
    default: {
      u16string_t units;
      for (uint32_t i = random() % 4; i > 0; --i) {
        // Both surrogate halves, U+FFFF and a zero unit, so a draw can give a valid pair, a lone
        // half or a reversed pair; % 7 matches the seven entries.
        static const char16_t kUnits[] = {u'a', 0xE9, 0xD83D, 0xDE00, 0xDC00, 0xFFFF, 0};
        units.push_back(kUnits[random() % 7]);
      }
      return PropertyValue(units);
    }
  }
}

// Whatever the storage accepts, the committed text is JSON to Python.
TEST(JsonStorage, EveryCommittedDocumentIsJson) {
  fakes::TempDir dir;
  // The fixed seed makes every run draw the same values.
  std::mt19937 random(20261213);
  // Each run starts from lone surrogates, a valid pair, a number list and an empty hash.
  const std::string seed = R"({"s":"\ud800 \udfff \ud83d\ude00 \ud83d", "n":[1,-2.5e3,true], "h":{}})";
  int refused = 0;
  for (int doc = 0; doc < 150; ++doc) {
    string_t target;
    // The three formats rotate across documents, so each layout is checked.
    const oxa::JsonStorageSettings formats[] = {{4, 2, false, false}, {-1, -1, false, false}, {-1, 0, false, false}};
    intrusive_ptr<IStorage> root;
    ASSERT_EQ(oxa::kOk, services::LoadJsonStorageFromText(seed.data(), static_cast<uint32_t>(seed.size()), &target,
                                                          &formats[doc % 3], root.Ref()));
    intrusive_ptr<IStorage> node = root;
    for (int v = 0; v < 12; ++v) {
      // About one value in five first opens a new child and continues there, so nesting builds up.
      if (random() % 5 == 0) {
        intrusive_ptr<IStorage> child;
        const std::string name = random() % 2 == 0 ? "n" + std::to_string(v) : "\xC3\xA9" + std::to_string(v);
        ASSERT_EQ(oxa::kOk, node->CreateNode(name.c_str(), child.Ref()));
        node = child;
      }
      // A third of the names carry a tab, a quote and a euro sign, which must be escaped in keys.
      const std::string name = "k" + std::to_string(v) + (random() % 3 == 0 ? "\t\"\xE2\x82\xAC" : "");
      const PropertyValue cell = RandomCell(random);
      const oxa::result_t r = node->WriteValue(name.c_str(), &cell, nullptr);
      if (r != oxa::kOk) {
        ++refused;
        // Refusals of UTF-16 strings are not held to a particular code; the tag is masked to its
        // low byte before the comparison.
        if ((cell.tag() & 0xFF) != PropertyValue::kString16) {
          EXPECT_EQ(oxa::kErrInvalidArgument, r);
        }
        PropertyValue back;
        // A refused write must leave nothing under that name.
        EXPECT_EQ(oxa::kErrNotFound, node->ReadValue(name.c_str(), &back, nullptr));
      }
    }
    ASSERT_EQ(oxa::kOk, root->Commit());
    // Each committed text is saved as bytes, so the check below sees exactly what was written.
    std::ofstream(dir / ("doc" + std::to_string(doc) + ".json"), std::ios::binary)
        << std::string(target.data(), target.size());
  }
  // The random values must hit at least one refusal, or the refusal path went untested.
  EXPECT_GT(refused, 0);
  // Python's json module loads every saved file; an exception gives a nonzero exit status and
  // fails the test.
  const std::string check =
      "python3 -c 'import glob, json, sys\n"
      "for f in glob.glob(sys.argv[1] + \"/*.json\"):\n"
      "    json.loads(open(f, \"rb\").read())' '" +
      dir.path() + "'";
  EXPECT_EQ(0, fakes::RunShell(check, false).status);
}

}  // namespace
