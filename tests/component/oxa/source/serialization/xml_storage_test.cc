/*
 * Tests the XML storage: how names map to element and attribute names, how nodes, values and
 * element text are written, read and deleted, and how each value kind is stored as text. Load
 * opens read-only storages over text, and StringDocument opens a writable one over a UTF-16
 * string. Loading is checked against malformed input, error kinds and positions, and the limits on
 * depth and attributes, which are measured on the raw text before TinyXML parses it; one test
 * compares that measure with the tree TinyXML builds. Commits are checked for files, streams, kept
 * file modes, refused documents that would not read back, and a process killed while committing.
 */
#include "oxa/serialization/xml_storage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "oxa/memory_io/memory_io.h"
#include "test_paths.h"
#include "xml_test_support.h"

namespace oxa {
// Named, so that its helpers stay apart from the other test files built with it.
namespace xml_storage_test {
namespace {

using namespace oxa_test;

// Returns a read-only storage; a failed load is reported through EXPECT together with the text,
// and the result is then null.
intrusive_ptr<IStorage> Load(const std::string& text) {
  intrusive_ptr<IStorage> storage;
  EXPECT_EQ(XmlFactory()->LoadText(text.c_str(), storage.Ref()), kOk) << text;
  return storage;
}

// A writable storage over a string target.
struct StringDocument {
  // Copies text into target as UTF-16 and opens it writable; target is declared before root, so it
  // outlives the storage that writes into it.
  explicit StringDocument(const std::string& text = std::string()) {
    const std::u16string wide = U16(text);
    target.assign(wide.data(), static_cast<uint32_t>(wide.size()));
    EXPECT_EQ(XmlFactory()->OpenString(&target, false, root.Ref()), kOk);
  }
  std::string Committed() {
    // Commit writes the document into target before target is converted to UTF-8.
    EXPECT_EQ(root->Commit(), kOk);
    return Utf8(target);
  }
  types::u16string_t target;
  intrusive_ptr<IStorage> root;
};

TEST(XmlTagName, MappingAndRefusedBytes) {
  const struct {
    const char* name;
    const char* tag;
  } cases[] = {{"abc", "abc"},           {"0001", "item_0001"}, {"_x", "item__x"},
               {"a:b.c-d_1", "a:b.c-d_1"}, {"\xc3\xa9t\xc3\xa9", "item_\xc3\xa9t\xc3\xa9"}, {"", ""}};
  // A name starting with a digit, an underscore or a byte above 0x7F gets the item_ prefix; a
  // letter-led name with colon, dot, hyphen and underscore passes unchanged, and the empty name
  // and null both give the empty tag.
  for (const auto& c : cases) EXPECT_EQ(std::string(MakeXmlTagName(c.name).c_str()), c.tag) << c.name;
  EXPECT_EQ(std::string(MakeXmlTagName(nullptr).c_str()), "");
  // Beyond ASCII only characters that XML names may hold, in valid UTF-8.
  for (const char* bad : {"a b", "a<", "a\"", "a/b", "a&", "a\xc3\x97" "b", "a\xff", "a\xc3", "\xef\xbf\xbe"}) {
    // Blanks, markup characters and byte sequences outside the allowed set throw rather than being
    // escaped.
    EXPECT_THROW(MakeXmlTagName(bad), InvalidArgumentException) << bad;
  }
}

TEST(XmlStorage, NodesAreElementsWithMappedNames) {
  StringDocument doc;
  intrusive_ptr<IStorage> a, b, item, opened;
  ASSERT_EQ(doc.root->CreateNode("entry", a.Ref()), kOk);
  ASSERT_EQ(doc.root->CreateNode("entry", b.Ref()), kOk);
  // Stored as item_0001, as ChildName and NodeName show below.
  ASSERT_EQ(doc.root->CreateNode("0001", item.Ref()), kOk);
  // b is the second entry; its value becomes the attribute tag.
  ASSERT_EQ(WriteText(b.get(), "tag", "second"), kOk);
  uint32_t count = 0;
  ASSERT_EQ(doc.root->GetNodeCount(&count), kOk);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(ChildName(doc.root.get(), 2), "item_0001");
  EXPECT_EQ(ChildName(doc.root.get(), 0), "entry");
  ASSERT_EQ(doc.root->OpenNode("0001", opened.Ref()), kOk);
  EXPECT_EQ(NodeName(opened.get()), "item_0001");
  ASSERT_EQ(doc.root->OpenNode("entry", opened.Ref()), kOk);  // the first
  // The first entry has no tag, so ReadText shows the failure code in angle brackets.
  EXPECT_EQ(ReadText(opened.get(), "tag"), "<" + std::to_string(0x80010102u) + ">");
  ASSERT_EQ(doc.root->OpenNodeByIndex(1, opened.Ref()), kOk);
  EXPECT_EQ(ReadText(opened.get(), "tag"), "second");

  EXPECT_EQ(doc.root->OpenNode("missing", opened.Ref()), kErrPathNotFound);
  // Index 3 is one past the three children.
  EXPECT_EQ(doc.root->OpenNodeByIndex(3, opened.Ref()), kErrPathNotFound);
  EXPECT_EQ(doc.root->GetNodeName(7, nullptr, &count), kErrPathNotFound);
  // A name that MakeXmlTagName refuses maps to kErrInvalidArgument; the empty name gives a
  // different code.
  EXPECT_EQ(doc.root->CreateNode("bad name", opened.Ref()), kErrInvalidArgument);
  EXPECT_EQ(doc.root->CreateNode("", opened.Ref()), kErrExceptionHasNoResultCode);
  // DeleteNode removes the first of equal names, so the entry left in the committed text is the
  // one holding tag="second".
  EXPECT_EQ(doc.root->DeleteNode("entry"), kOk);
  EXPECT_EQ(doc.root->DeleteNode("nothing"), kErrPathNotFound);
  EXPECT_EQ(doc.Committed(), "<root>\n    <entry tag=\"second\" />\n    <item_0001 />\n</root>\n");
}

// Nodes whose element was deleted answer "no element"; other nodes over
// the same element do not keep stale child positions.
TEST(XmlStorage, NodesOfDeletedElementsAreDetached) {
  StringDocument doc;
  intrusive_ptr<IStorage> parent, child, grandchild, again, other;
  ASSERT_EQ(doc.root->CreateNode("p", parent.Ref()), kOk);
  ASSERT_EQ(parent->CreateNode("c", child.Ref()), kOk);
  ASSERT_EQ(child->CreateNode("g", grandchild.Ref()), kOk);
  ASSERT_EQ(parent->CreateNode("d", other.Ref()), kOk);
  ASSERT_EQ(doc.root->OpenNode("p", again.Ref()), kOk);
  EXPECT_EQ(ChildName(again.get(), 1), "d");  // caches the second child

  // Deleting c moves d to index 0; again must not answer index 1 from its old position.
  ASSERT_EQ(parent->DeleteNode("c"), kOk);
  EXPECT_EQ(ChildName(again.get(), 1), "<error>");
  EXPECT_EQ(ChildName(again.get(), 0), "d");
  uint32_t count = 0;
  // child and grandchild have lost their elements; their calls fail with the codes shown instead
  // of acting on the deleted elements.
  EXPECT_EQ(child->GetNodeCount(&count), kErrPathNotFound);
  EXPECT_EQ(grandchild->GetValueCount(&count), kErrUnexpected);
  EXPECT_EQ(WriteText(grandchild.get(), "v", "x"), kErrExceptionHasNoResultCode);
  EXPECT_EQ(ReadText(child.get(), "v"), "<" + std::to_string(0x80010102u) + ">");
  intrusive_ptr<IStorage> none;
  EXPECT_EQ(child->CreateNode("n", none.Ref()), kErrExceptionHasNoResultCode);
  // Only d remains under p.
  EXPECT_EQ(doc.Committed(), "<root>\n    <p>\n        <d />\n    </p>\n</root>\n");
}

TEST(XmlStorage, NameBufferProtocol) {
  intrusive_ptr<IStorage> root = Load("<abc x=\"1\"/>");
  uint32_t size = 0;
  // With no buffer, size is set to the length plus the terminator: 4 for abc.
  EXPECT_EQ(root->GetName(nullptr, &size), kOk);
  EXPECT_EQ(size, 4u);
  char buffer[8] = "zzzzzzz";
  // With room, the name is copied and size becomes its length, 3.
  EXPECT_EQ(root->GetName(buffer, &size), kOk);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(size, 3u);
  size = 3;
  // A size of 3 leaves no room for the terminator, so the answer is kErrBufferTooSmall and size
  // stays 3.
  EXPECT_EQ(root->GetName(buffer, &size), kErrBufferTooSmall);
  EXPECT_EQ(size, 3u);
  size = 0;
  EXPECT_EQ(root->GetName(buffer, &size), kOk);
  // The only attribute, x, needs 2 bytes with its terminator.
  EXPECT_EQ(root->GetValueName(0, nullptr, &size), kOk);
  EXPECT_EQ(size, 2u);
  // There is one attribute, so index 1 is not found.
  EXPECT_EQ(root->GetValueName(1, nullptr, &size), kErrFileNotFound);
}

// Each kind written and read back, with the text it is stored as.
TEST(XmlStorage, ValueTextsByKind) {
  StringDocument doc;
  IStorage* root = doc.root.get();
  // The same two bytes as a block and as a vector must both print as 0AFF.
  const uint8_t bytes[] = {0x0A, 0xFF};
  PropertyByteVector vector;
  vector.resize(2);
  vector[0] = 0x0A;
  vector[1] = 0xFF;
  const std::u16string wide = U16("gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80");
  // Signed kinds narrower than 64 bits print as the unsigned 32-bit form of their value, so -1
  // prints as 4294967295 and -2 as 4294967294; int64 -1 prints as the unsigned 64-bit maximum, the
  // date as its number, doubles in scientific notation with 16 digits after the point, bytes as
  // upper-case hex, and a null object as the empty text.
  const struct {
    const char* name;
    PropertyValue value;
    const char* text;
  } cases[] = {
      {"b", PropertyValue(true), "1"},
      {"i8", PropertyValue(int8_t{-1}), "4294967295"},
      {"i16", PropertyValue(int16_t{-2}), "4294967294"},
      {"i32", PropertyValue(int32_t{-1}), "4294967295"},
      {"i64", PropertyValue(int64_t{-1}), "18446744073709551615"},
      {"u8", PropertyValue(uint8_t{200}), "200"},
      {"u16", PropertyValue(uint16_t{65535}), "65535"},
      {"u32", PropertyValue(uint32_t{4000000000u}), "4000000000"},
      {"u64", PropertyValue(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {"t", PropertyValue(PropertyDateTime{132000000000000000}), "132000000000000000"},
      {"d", PropertyValue(1.5), "1.5000000000000000e+00"},
      {"s", PropertyValue(types::u16string_t(wide.data(), static_cast<uint32_t>(wide.size()))),
       "gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80"},
      {"block", PropertyValue(PropertyByteBlock{bytes, 2}), "0AFF"},
      {"vec", PropertyValue(vector), "0AFF"},
      {"obj", PropertyValue(static_cast<IObject*>(nullptr)), ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(root->WriteValue(c.name, &c.value, nullptr), kOk) << c.name;
    EXPECT_EQ(ReadText(root, c.name), c.text) << c.name;
    // A null object has no text form to read back.
    if (c.value.tag() == PropertyValue::kObject) continue;
    // back starts as a copy of the case, so ReadValue parses into the same kind.
    PropertyValue back = c.value;  // same kind, read back from the text
    if (c.value.tag() == PropertyValue::kByteBlock) continue;
    ASSERT_EQ(root->ReadValue(c.name, &back, nullptr), kOk) << c.name;
    EXPECT_EQ(Utf8(types::u16string_t()), "");
    PropertyValue again;
    // Writing the parsed value again must give the same text, so text to value to text is stable.
    ASSERT_EQ(root->WriteValue("again", &back, nullptr), kOk);
    EXPECT_EQ(ReadText(root, "again"), c.text) << c.name;
  }
  PropertyValue i32(int32_t{0});
  ASSERT_EQ(root->ReadValue("i32", &i32, nullptr), kOk);
  EXPECT_EQ(i32.Get<int32_t>(), -1);
  int64_t i64 = 0;
  // A reference cell parses into the int64 it points to.
  PropertyValue ref = PropertyValue::Reference(PropertyValue::kInt64, &i64);
  ASSERT_EQ(root->ReadValue("i64", &ref, nullptr), kOk);
  EXPECT_EQ(i64, -1);
}

TEST(XmlStorage, TextToValueRules) {
  // Attribute texts for the parsing rules below, on a read-only root.
  intrusive_ptr<IStorage> root =
      Load("<r dec=\" \t++-42xyz\" hex=\"0x1F\" neg=\"-0X10\" none=\"abc\" odd=\"0aF\" low=\"0aff\" "
           "empty=\"\" big=\"0AFF00\"/>");
  // The dec text, with leading blanks, the signs ++- and trailing letters, reads as -42; 0x1F
  // reads as 31 and -0X10 as -16, so the hex prefix takes either case and a sign.
  const struct {
    const char* name;
    int64_t value;
  } ints[] = {{"dec", -42}, {"hex", 31}, {"neg", -16}};
  for (const auto& c : ints) {
    PropertyValue cell(int64_t{0});
    ASSERT_EQ(root->ReadValue(c.name, &cell, nullptr), kOk) << c.name;
    EXPECT_EQ(cell.Get<int64_t>(), c.value) << c.name;
  }
  PropertyValue number(int32_t{7});
  // Text without digits does not convert, while a missing value is not found.
  EXPECT_EQ(root->ReadValue("none", &number, nullptr), kErrInvalidType);
  EXPECT_EQ(root->ReadValue("missing", &number, nullptr), kErrFileNotFound);

  PropertyValue bytes{PropertyByteVector()};
  // Lower-case hex is accepted: 0aff gives 0x0A and 0xFF.
  ASSERT_EQ(root->ReadValue("low", &bytes, nullptr), kOk);
  ASSERT_EQ(bytes.byte_vector().size(), 2u);
  EXPECT_EQ(bytes.byte_vector()[0], 0x0A);
  EXPECT_EQ(bytes.byte_vector()[1], 0xFF);
  // An odd number of hex digits is refused.
  EXPECT_EQ(root->ReadValue("odd", &bytes, nullptr), kErrInvalidType);
  // An empty text gives an empty vector.
  ASSERT_EQ(root->ReadValue("empty", &bytes, nullptr), kOk);
  EXPECT_EQ(bytes.byte_vector().size(), 0u);

  uint8_t block[2] = {};
  // A byte block range is filled in place, and its length bounds the text.
  PropertyValue range(PropertyByteBlock{block, 2});
  ASSERT_EQ(root->ReadValue("low", &range, nullptr), kOk);
  EXPECT_EQ(block[1], 0xFF);
  EXPECT_EQ(root->ReadValue("big", &range, nullptr), kErrInvalidType);  // longer than the range

  PropertyValue any;  // an empty cell reads as a UTF-16 string
  ASSERT_EQ(root->ReadValue("hex", &any, nullptr), kOk);
  EXPECT_EQ(any.tag(), PropertyValue::kString16);
  // The empty name reads the element text; no text is the empty text.
  EXPECT_EQ(ReadText(root.get(), ""), "");
}

// Answers ToText with a scripted pair of results; FromText records what it
// got and answers `from_text_result`.
class ScriptedConverter : public IValueConverter {
 public:
  // answers_ holds the codes for the first and second ToText calls; any later call repeats the
  // second.
  ScriptedConverter(std::string text, result_t first, result_t second)
      : text_(std::move(text)), answers_{first, second} {}
  [[nodiscard]] result_t ToText(const PropertyValue&, char* buffer, uint32_t* size) override {
    const result_t answer = answers_[calls_ < 2 ? calls_ : 1];
    // Records the buffer size offered on each call, for comparison with the expected sizes.
    sizes_.push_back(*size);
    ++calls_;
    // kErrBufferTooSmall reports the size needed and kOk copies the text without a terminator; any
    // other code leaves buffer and size untouched.
    if (answer == kErrBufferTooSmall) {
      *size = static_cast<uint32_t>(text_.size());
    } else if (answer == kOk) {
      std::memcpy(buffer, text_.data(), text_.size());
      *size = static_cast<uint32_t>(text_.size());
    }
    return answer;
  }
  [[nodiscard]] result_t FromText(const char* text, uint32_t length, PropertyValue*) override {
    // Keeps exactly length bytes, so the comparison does not depend on a terminator.
    received_.assign(text, length);
    return from_text_result;
  }
  std::vector<uint32_t> sizes_;
  std::string received_;
  result_t from_text_result = kOk;

 private:
  std::string text_;
  result_t answers_[2];
  int calls_ = 0;
};

TEST(XmlStorage, ValuesThroughAConverter) {
  const std::string long_text(300, 'z');
  // The storage first offers 255 bytes and, after kErrBufferTooSmall, offers once the size the
  // converter asked for, 300; any answer but kOk, first or second, gives kErrUnspecifiedError and
  // stores nothing.
  const struct {
    std::string text;
    result_t first, second;
    result_t expected;
    std::vector<uint32_t> sizes;  // the buffer sizes offered
  } kCases[] = {
      {"abc", kOk, kOk, kOk, {255}},
      {long_text, kErrBufferTooSmall, kOk, kOk, {255, 300}},
      {"abc", kErrInvalidArgument, kOk, kErrUnspecifiedError, {255}},
      {long_text, kErrBufferTooSmall, kErrBufferTooSmall, kErrUnspecifiedError, {255, 300}},
      {long_text, kErrBufferTooSmall, kErrInvalidType, kErrUnspecifiedError, {255, 300}},
  };
  for (const auto& c : kCases) {
    // A fresh document for each case, so a failed write cannot find a value left by an earlier
    // case.
    StringDocument doc("<r/>");
    ScriptedConverter converter(c.text, c.first, c.second);
    const PropertyValue cell(int32_t{1});
    EXPECT_EQ(doc.root->WriteValue("v", &cell, &converter), c.expected) << c.text.size();
    EXPECT_EQ(converter.sizes_, c.sizes);
    result_t r = kOk;
    const std::string stored = ReadText(doc.root.get(), "v", &r);
    // A failed write leaves no value, so reading it back is not found.
    EXPECT_EQ(r, c.expected == kOk ? kOk : kErrFileNotFound);
    if (c.expected == kOk) {
      EXPECT_EQ(stored, c.text);
    }
  }

  // Reading hands the converter the text and its length and answers its code.
  StringDocument doc("<r v='12 3'>body</r>");
  // ToText is not used here; only FromText answers.
  ScriptedConverter converter("", kOk, kOk);
  converter.from_text_result = kErrInvalidType;
  PropertyValue cell;
  // ReadValue passes back the converter's own code.
  EXPECT_EQ(doc.root->ReadValue("v", &cell, &converter), kErrInvalidType);
  EXPECT_EQ(converter.received_, "12 3");
  converter.from_text_result = kOk;
  // The empty name hands over the element text.
  EXPECT_EQ(doc.root->ReadValue("", &cell, &converter), kOk);
  EXPECT_EQ(converter.received_, "body");
  // Index 0 is the only attribute, v.
  EXPECT_EQ(doc.root->ReadValueByIndex(0, &cell, &converter), kOk);
  EXPECT_EQ(converter.received_, "12 3");
}

TEST(XmlStorage, ElementTextAndCdataFlag) {
  StringDocument doc;
  intrusive_ptr<IStorage> node;
  ASSERT_EQ(doc.root->CreateNode("n", node.Ref()), kOk);
  // Under the default flags, element text with a leading blank is written as CDATA.
  ASSERT_EQ(WriteText(node.get(), "", " padded"), kOk);
  ASSERT_EQ(WriteText(node.get(), "", " padded again"), kOk);  // replaces the text
  EXPECT_EQ(ReadText(node.get(), ""), " padded again");
  std::string text = doc.Committed();
  EXPECT_NE(text.find("<![CDATA[ padded again]]>"), std::string::npos) << text;

  // Flags 0 turn CDATA off for this node.
  ASSERT_EQ(QueryInterfaceT<IXmlStorageSettings>(node.get())->SetFlags(0), kOk);
  ASSERT_EQ(WriteText(node.get(), "", " plain"), kOk);
  text = doc.Committed();
  EXPECT_NE(text.find("<n> plain</n>"), std::string::npos) << text;
  // The flag is copied into new nodes.
  intrusive_ptr<IStorage> child;
  // The new child takes the parent's current flags, 0.
  ASSERT_EQ(node->CreateNode("c", child.Ref()), kOk);
  int32_t flags = -1;
  ASSERT_EQ(QueryInterfaceT<IXmlStorageSettings>(child.get())->GetFlags(&flags), kOk);
  EXPECT_EQ(flags, 0);
}

TEST(XmlStorage, TextsWithoutAnXmlFormAreRefused) {
  StringDocument doc;
  for (const char* bad : {"a\x01z", "esc\x1b", "\xef\xbf\xbf"}) {
    // Each text is refused both as an attribute value and as element text.
    EXPECT_EQ(WriteText(doc.root.get(), "v", bad), kErrInvalidArgument) << bad;
    EXPECT_EQ(WriteText(doc.root.get(), "", bad), kErrInvalidArgument) << bad;
  }
  // Tab, line feed and carriage return are kept and read back as written.
  ASSERT_EQ(WriteText(doc.root.get(), "v", "tab\tline\ncr\r end"), kOk);
  EXPECT_EQ(ReadText(doc.root.get(), "v"), "tab\tline\ncr\r end");
  intrusive_ptr<IStorage> storage;
  types::byte_vector_t bytes;
  auto stream = memory_io::CreateMemoryIO(&bytes);
  // An empty root name cannot make a storage.
  EXPECT_EQ(XmlFactory2()->CreateStorage(stream.get(), types::string_t(""), storage.Ref()),
            kErrExceptionHasNoResultCode);
}

TEST(XmlStorage, EmptyCellRemovesTheMappedAttribute) {
  StringDocument doc;
  // The value 0001 lives under the mapped attribute name item_0001.
  ASSERT_EQ(WriteText(doc.root.get(), "0001", "x"), kOk);
  EXPECT_EQ(ValueName(doc.root.get(), 0), "item_0001");
  const PropertyValue none;
  // An empty cell removes the value by its mapped name; for a name never written the call still
  // returns kOk.
  ASSERT_EQ(doc.root->WriteValue("0001", &none, nullptr), kOk);
  ASSERT_EQ(doc.root->WriteValue("never", &none, nullptr), kOk);
  uint32_t count = 9;
  ASSERT_EQ(doc.root->GetValueCount(&count), kOk);
  EXPECT_EQ(count, 0u);
}

TEST(XmlStorage, ReadOnlyRefusesChangesAndCommitsNothing) {
  // Load gives a read-only storage: changes fail on it and on nodes opened from it, while Commit
  // has nothing to write and succeeds.
  intrusive_ptr<IStorage> root = Load("<r><c/></r>");
  intrusive_ptr<IStorage> node;
  EXPECT_EQ(root->CreateNode("x", node.Ref()), kErrUnspecifiedError);
  EXPECT_EQ(root->DeleteNode("c"), kErrUnspecifiedError);
  ASSERT_EQ(root->OpenNode("c", node.Ref()), kOk);
  intrusive_ptr<IStorage> grandchild;
  EXPECT_EQ(node->CreateNode("x", grandchild.Ref()), kErrUnspecifiedError);
  EXPECT_EQ(root->Commit(), kOk);
}

TEST(XmlStorage, PositionsOfElementsAndAttributes) {
  intrusive_ptr<IStorage> root = Load("<r>\n  <c a=\"1\"   b=\"2\"/>\n</r>");
  intrusive_ptr<IStorage> c;
  ASSERT_EQ(root->OpenNode("c", c.Ref()), kOk);
  auto node = QueryInterfaceT<IXmlStorageNode>(c.get());
  int32_t line = 0, column = 0;
  ASSERT_EQ(node->GetPosition(&line, &column), kOk);
  EXPECT_EQ(line, 2);
  EXPECT_EQ(column, 3);
  ASSERT_EQ(node->GetValuePosition("b", &line, &column), kOk);
  EXPECT_EQ(line, 2);
  EXPECT_EQ(column, 14);
  // An unknown attribute is kErrNotFound here.
  EXPECT_EQ(node->GetValuePosition("z", &line, &column), kErrNotFound);

  StringDocument doc;
  intrusive_ptr<IStorage> made;
  ASSERT_EQ(doc.root->CreateNode("m", made.Ref()), kOk);
  ASSERT_EQ(QueryInterfaceT<IXmlStorageNode>(made.get())->GetPosition(&line, &column), kOk);
  // A created element has no source position and reports 0, 0.
  EXPECT_EQ(line, 0);
  EXPECT_EQ(column, 0);
}

TEST(XmlStorage, MalformedTextReportsPositionAndKind) {
  intrusive_ptr<IStorage> storage;
  // Text that is not XML, and a document holding only a comment and no element, both fail to load.
  EXPECT_EQ(XmlFactory()->LoadText("not xml", storage.Ref()), kErrMediaError);
  EXPECT_EQ(XmlFactory()->LoadText("<!-- only a comment -->", storage.Ref()), kErrMediaError);

  // Kinds are the parser's error numbers; a column of 0 means the column is not compared.
  const struct {
    std::string text;
    int32_t kind, line, column;
  } cases[] = {
      {"<a>\n  <b></c>\n</a>", 8, 2, 6},
      {"<a>\n<b x=1 y></b></a>", 6, 2, 9},
      {"<a x=\"1/>", 3, 1, 4},
      {"<a><![CDATA[x", 5, 1, 1},
      {"<a>\n  <b/><b>&#xZZ;</b></a>", 5, 2, 7},
      {"", 11, 0, 0},
  };
  for (const auto& c : cases) {
    std::string copy = c.text;
    // copy gives the read-only stream its own bytes for the iteration.
    auto stream = memory_io::CreateReadOnlyMemoryIO(copy.data(), copy.size());
    XmlLoadError error;
    const result_t r = XmlFactory2()->LoadStorageWithErrorInfo(stream.get(), true, storage.Ref(), &error);
    if (c.text.empty()) {
      EXPECT_NE(r, kOk);  // an empty stream is refused before parsing
      continue;
    }
    EXPECT_EQ(r, kErrMediaError) << c.text;
    EXPECT_EQ(error.kind, c.kind) << c.text << " " << Utf8(error.message);
    EXPECT_EQ(error.line, c.line) << c.text;
    if (c.column != 0) {
      EXPECT_EQ(error.column, c.column) << c.text;
    }
    EXPECT_FALSE(error.message.empty());
  }
}

TEST(XmlStorage, DeepNestingIsRefusedBeforeParsing) {
  // Each level is 9 characters; the '>' in the quoted attribute and the tags inside the comment
  // and the CDATA section must not count as markup.
  auto nest = [](uint32_t depth) {
    std::string text;
    for (uint32_t i = 0; i < depth; ++i) text += "<a x='>'>";
    text += "<leaf/><!-- <b> --><![CDATA[<c>]]>";
    for (uint32_t i = 0; i < depth; ++i) text += "</a>";
    return text;
  };
  intrusive_ptr<IStorage> storage;
  // kXmlMaxDepth - 1 levels plus leaf makes exactly kXmlMaxDepth elements, which loads.
  std::string ok = nest(kXmlMaxDepth - 1);
  auto stream = memory_io::CreateReadOnlyMemoryIO(ok.data(), ok.size());
  EXPECT_EQ(XmlFactory2()->LoadStorage(stream.get(), true, storage.Ref()), kOk);

  // One level past the limit, and far past it, must fail at the same spot.
  for (uint32_t depth : {kXmlMaxDepth + 1, 200000u}) {
    std::string deep = nest(depth);
    stream = memory_io::CreateReadOnlyMemoryIO(deep.data(), deep.size());
    XmlLoadError error;
    EXPECT_EQ(XmlFactory2()->LoadStorageWithErrorInfo(stream.get(), true, storage.Ref(), &error), kErrMediaError);
    EXPECT_EQ(error.kind, 12);
    EXPECT_EQ(Utf8(error.message), "Nesting level too deep.");
    EXPECT_EQ(error.line, 1);
    // Level k begins at column 9(k-1)+1, so 9 * kXmlMaxDepth + 1 is where the first level beyond
    // the limit begins; the check stops there whatever the full depth.
    EXPECT_EQ(error.column, static_cast<int32_t>(9 * kXmlMaxDepth + 1));
  }
}

// Markup that the parser reads only up to its first '>' (unknown tags,
// DOCTYPE, processing instructions) must not hide the elements behind it,
// and quoted values of a declaration must not hide end tags.
TEST(XmlStorage, DepthCheckReadsMarkupAsTheParserDoes) {
  auto levels = [](const char* tag, uint32_t n) {
    std::string text;
    for (uint32_t i = 0; i < n; ++i) text += tag;
    return text;
  };
  // One level past the limit, placed inside markup in each refused case.
  const std::string deep = levels("<a>", kXmlMaxDepth + 1);
  const struct {
    std::string text;
  } kRefused[] = {
      {"<r><!DOCTYPE \"> " + deep + "\"></r>"},
      {"<r><!x '> " + deep + "'></r>"},
      {"<r><?pi \"> " + deep + "\"?></r>"},
      {"<r><1 \"> " + deep + "\"></r>"},
      {"<r><?xml x\"> " + deep + "\"?></r>"},
      {"<r>" + levels("<a>", 200) + "<?xml version=\"" + levels("</a>", 200) + "\"?>" + levels("<a>", 100) + "</r>"},
  };
  // Both loaders must refuse each case: LoadText and a stream load with error info.
  for (const auto& c : kRefused) {
    intrusive_ptr<IStorage> storage;
    EXPECT_EQ(XmlFactory()->LoadText(c.text.c_str(), storage.Ref()), kErrMediaError) << c.text.substr(0, 40);
    auto stream = memory_io::CreateReadOnlyMemoryIO(c.text.data(), c.text.size());
    XmlLoadError error;
    EXPECT_EQ(XmlFactory2()->LoadStorageWithErrorInfo(stream.get(), true, storage.Ref(), &error), kErrMediaError);
    EXPECT_EQ(error.kind, kXmlErrorNestingTooDeep) << c.text.substr(0, 40);
  }

  // Where the parser's own reading hides or shows markup, the check follows
  // it: an entity runs to the next ';' across a quote, a lead byte of a
  // UTF-8 document takes the quote after it, a byte-order mark is a blank
  // only in UTF-8 documents, the encoding comes from the first declaration.
  const std::string many = levels("<a>", 100000);
  // Each case ends in opening tags that count only because of the way the parser reads what comes
  // before them.
  const std::string kHidden[] = {
      "<r a=\"\"b=\"&#x\"x;\">" + many,
      "<r>&#x<b>x;" + deep,
      "<?xml version=\"1.0\"?><r a=\"\xC3\"  \"  >" + many,
      "\xEF\xBB\xBF<r a='\xE2'' '>" + deep,
      "<?xml version='1.0' encoding='UT&#x46;-8'?><r a='\xC3'  '>" + deep,
      "<r><?xml \xEF\xBB\xBFversion=\"> " + deep + "\"?></r>",
      "<?xml version='1.0' encoding='latin1'?><r a='\xC3'>" + deep,
  };
  for (const std::string& text : kHidden) {
    XmlLoadError error;
    auto stream = memory_io::CreateReadOnlyMemoryIO(text.data(), text.size());
    intrusive_ptr<IStorage> storage;
    EXPECT_EQ(XmlFactory2()->LoadStorageWithErrorInfo(stream.get(), true, storage.Ref(), &error), kErrMediaError)
        << text.substr(0, 60);
    EXPECT_EQ(error.kind, kXmlErrorNestingTooDeep) << text.substr(0, 60);
    EXPECT_EQ(Utf8(error.message), "Nesting level too deep.");
  }

  // Ordinary prologs and unknown tags still load.
  Load("<?xml version=\"1.0\" encoding='UTF-8'?><!DOCTYPE r><r><?pi x?><a x='>'/></r>");
}

// Counts the elements on the deepest path through node; non-element nodes, such as the document,
// add nothing.
int ElementDepth(const TiXmlNode* node) {
  int deepest = 0;
  for (const TiXmlNode* c = node->FirstChild(); c != nullptr; c = c->NextSibling()) {
    deepest = std::max(deepest, ElementDepth(c));
  }
  return deepest + (node->ToElement() != nullptr ? 1 : 0);
}

// The largest attribute count of any one element in the subtree.
int MostAttributes(const TiXmlNode* node) {
  int most = 0;
  if (const TiXmlElement* e = node->ToElement()) {
    for (const TiXmlAttribute* a = e->FirstAttribute(); a != nullptr; a = a->Next()) ++most;
  }
  for (const TiXmlNode* c = node->FirstChild(); c != nullptr; c = c->NextSibling()) {
    most = std::max(most, MostAttributes(c));
  }
  return most;
}

// Differential check against the parser itself: the check reaches exactly
// the depth and attribute counts of the tree the parser builds, whatever
// the text (the parser reads from a buffer with zeros behind the text).
TEST(XmlStorage, CheckWalksTheTextAsTheParserDoes) {
  static const char* const kPieces[] = {
      "<a>", "<a>", "<a>", "</a>", "<a/>", "<b x='", "<!DOCTYPE ", "<?pi ", "<?xml ", "<?XML ", "version=",
      "encoding =", "'UTF-8'", "\"latin1\"", "\"", "'", ">", "/>", " ", "<!--", "-->", "<![CDATA[", "]]>", "<1",
      "</", "x", "y=''", "x=\"\"", "=", "\xEF\xBB\xBF", "\n", "&#x", "&#", ";", "9", "&amp;", "&", "\xC3",
      "\xE2\x82", "\xF0", "</a ", "</ab>", "\t"};
  // A fixed seed keeps the 30000 rounds of 1 to 40 random pieces the same on every run.
  std::mt19937 random(20261212);
  for (int round = 0; round < 30000; ++round) {
    std::string text;
    const int pieces = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < pieces; ++i) text += kPieces[random() % (sizeof(kPieces) / sizeof(kPieces[0]))];
    // With both limits at UINT32_MAX nothing is refused, so kind is 0 and only the measures are
    // compared.
    const XmlTextCheck check = CheckXmlText(text.c_str(), text.size(), UINT32_MAX, UINT32_MAX);
    ASSERT_EQ(check.kind, 0);
    std::vector<char> padded(text.begin(), text.end());
    padded.resize(text.size() + 8, '\0');
    TiXmlDocument document;
    document.Parse(padded.data(), nullptr, TIXML_DEFAULT_ENCODING);
    // The depth and attribute counts must equal those of the tree TinyXML built from the same
    // bytes.
    ASSERT_EQ(check.deepest, static_cast<uint32_t>(ElementDepth(&document))) << text;
    ASSERT_EQ(check.most_attributes, static_cast<uint32_t>(MostAttributes(&document))) << text;
  }
}

// A lead byte at the very end made the parser step over the terminating
// zero into whatever followed the text.
TEST(XmlStorage, ParserNeverReadsPastTheText) {
  // Each tail ends the text on a lead byte, or on one inside a quoted value.
  for (const char* tail : {"\xC3", "\xE2", "\xF0", "\xE2\x82", "<a b='\xF0"}) {
    const std::string text = std::string("<?xml version=\"1.0\"?><r>") + tail;
    // Exactly the text's bytes on the heap: a read past them is a fault.
    std::unique_ptr<char[]> exact(new char[text.size() + 1]);
    std::memcpy(exact.get(), text.c_str(), text.size() + 1);
    intrusive_ptr<IStorage> storage;
    // LoadText must stop at the terminator, where the heap block ends.
    EXPECT_EQ(XmlFactory()->LoadText(exact.get(), storage.Ref()), kErrMediaError);
    std::vector<int32_t> kinds;
    // The stream length leaves out the byte after; the same kind whichever byte follows shows that
    // the byte is never read.
    for (char after : {'\0', '>', 'x'}) {
      std::vector<char> bytes(text.begin(), text.end());
      bytes.push_back(after);
      auto stream = memory_io::CreateReadOnlyMemoryIO(bytes.data(), text.size());
      XmlLoadError error;
      EXPECT_EQ(XmlFactory2()->LoadStorageWithErrorInfo(stream.get(), true, storage.Ref(), &error), kErrMediaError);
      kinds.push_back(error.kind);
    }
    // All three kinds must match the first.
    EXPECT_EQ(kinds, std::vector<int32_t>(3, kinds[0])) << tail;
  }
  // A zero byte inside a loaded stream ends the text, also where a lead
  // byte before it would let the parser step over it.
  std::string text = "\xEF\xBB\xBF<r k=\"\xC3";
  // The zero byte ends the text before the opening tags, so the failure must not be about depth.
  text.push_back('\0');
  for (int i = 0; i < 100000; ++i) text += "<a>";
  auto stream = memory_io::CreateReadOnlyMemoryIO(text.data(), text.size());
  intrusive_ptr<IStorage> storage;
  XmlLoadError error;
  EXPECT_EQ(XmlFactory2()->LoadStorageWithErrorInfo(stream.get(), true, storage.Ref(), &error), kErrMediaError);
  EXPECT_NE(error.kind, kXmlErrorNestingTooDeep);
}

// The parser's duplicate search is linear per attribute: elements are
// bounded, and the storage never writes an element it could not load.
TEST(XmlStorage, AttributesPerElementAreBounded) {
  auto element = [](uint32_t n) {
    std::string text = "<r>\n<e";
    for (uint32_t i = 0; i < n; ++i) text += " a" + std::to_string(i) + "=\"\"";
    return text + "/></r>";
  };
  // Exactly kXmlMaxAttributes attributes load.
  Load(element(kXmlMaxAttributes));
  for (uint32_t n : {kXmlMaxAttributes + 1, 80000u}) {
    const std::string text = element(n);
    auto stream = memory_io::CreateReadOnlyMemoryIO(text.data(), text.size());
    intrusive_ptr<IStorage> storage;
    XmlLoadError error;
    EXPECT_EQ(XmlFactory2()->LoadStorageWithErrorInfo(stream.get(), true, storage.Ref(), &error), kErrMediaError);
    EXPECT_EQ(error.kind, kXmlErrorReadingAttributes);
    EXPECT_EQ(Utf8(error.message), "Too many attributes.");
    EXPECT_EQ(error.line, 2);
    EXPECT_EQ(error.column, static_cast<int32_t>(text.find(" a" + std::to_string(kXmlMaxAttributes) + "=")) - 2);
  }

  StringDocument doc;
  for (uint32_t i = 0; i < kXmlMaxAttributes; ++i) {
    ASSERT_EQ(WriteText(doc.root.get(), ("a" + std::to_string(i)).c_str(), "v"), kOk);
  }
  // At the limit a new attribute is refused while replacing one is allowed, so the committed text
  // still loads.
  EXPECT_EQ(WriteText(doc.root.get(), "one_more", "v"), kErrInsufficientResources);
  EXPECT_EQ(WriteText(doc.root.get(), "a7", "replaced"), kOk);
  const std::string committed = doc.Committed();
  intrusive_ptr<IStorage> again = Load(committed);
  ASSERT_TRUE(again);
  EXPECT_EQ(ReadText(again.get(), "a7"), "replaced");
}

// Element text comes back exactly as written: runs of blanks, blanks at
// the edges without CDATA, white space only, and the text of an element
// that also has child elements (wherever it stands among them).
TEST(XmlStorage, ElementTextRoundTripsAsWritten) {
  // Texts with leading, trailing or repeated blanks, and texts of blanks only, each tried with and
  // without CDATA.
  const char* const kTexts[] = {"a  b", "  lead", "trail  ", "   ", "x\n\n  y\t\tz", " \t\n ", "\n", "a \r\n b"};
  for (int32_t flags : {0, kXmlStorageCdataFlag}) {
    for (const char* text : kTexts) {
      StringDocument doc;
      ASSERT_EQ(QueryInterfaceT<IXmlStorageSettings>(doc.root.get())->SetFlags(flags), kOk);
      intrusive_ptr<IStorage> plain, mixed, child;
      ASSERT_EQ(doc.root->CreateNode("plain", plain.Ref()), kOk);
      ASSERT_EQ(WriteText(plain.get(), "", text), kOk);
      ASSERT_EQ(doc.root->CreateNode("mixed", mixed.Ref()), kOk);
      ASSERT_EQ(mixed->CreateNode("first", child.Ref()), kOk);
      ASSERT_EQ(WriteText(child.get(), "", "inner  text"), kOk);
      // mixed gets its text between two child elements.
      ASSERT_EQ(WriteText(mixed.get(), "", text), kOk);
      ASSERT_EQ(mixed->CreateNode("second", child.Ref()), kOk);
      // The text reads back unchanged before the commit and, below, after a reload.
      EXPECT_EQ(ReadText(mixed.get(), ""), text);
      const std::string committed = doc.Committed();
      intrusive_ptr<IStorage> again = Load(committed);
      ASSERT_TRUE(again);
      intrusive_ptr<IStorage> node;
      ASSERT_EQ(again->OpenNode("plain", node.Ref()), kOk);
      EXPECT_EQ(ReadText(node.get(), ""), text) << committed;
      ASSERT_EQ(again->OpenNode("mixed", node.Ref()), kOk);
      EXPECT_EQ(ReadText(node.get(), ""), text) << committed;
      uint32_t count = 0;
      ASSERT_EQ(node->GetNodeCount(&count), kOk);
      // The text must not turn into a child or hide one: mixed still has two.
      EXPECT_EQ(count, 2u);
      ASSERT_EQ(node->OpenNode("first", child.Ref()), kOk);
      EXPECT_EQ(ReadText(child.get(), ""), "inner  text") << committed;
    }
  }
  // Text that a loaded element holds beside its child elements.
  intrusive_ptr<IStorage> loaded = Load("<r><a/>x  y<b/>z</r>");
  // Only the first run, between a and b, is read; the z after b is not added.
  EXPECT_EQ(ReadText(loaded.get(), ""), "x  y");
}

// A UTF-8 document loaded with text that is not UTF-8 is not committed:
// printed, that text would not read back (a lead byte takes the quote or
// the '<' after it), and the target keeps what it held.
TEST(XmlStorage, CommitKeepsTargetsOfDocumentsThatWouldNotReadBack) {
  // Found by fuzzing: a lead byte takes a quote at load, the quote is
  // printed as "&quot;", and the lead byte then takes the closing quote.
  // Also: a declaration value, printed without escapes, that is not UTF-8,
  // or that holds a quote.
  const std::string bad[] = {
      ReadFile(std::string(VYL_SOURCE_DIR) + "/fuzz/oxa_serialization/corpus/xml_storage/not_utf8_in_utf8_document"),
      ReadFile(std::string(VYL_SOURCE_DIR) + "/fuzz/oxa_serialization/corpus/xml_storage/not_utf8_in_declaration"),
      "<?xml version='1.0' encoding='\"x'?><r a='\xE9'/>",
  };
  // Each document loads writable and accepts a write, but Commit refuses it and the stream bytes
  // stay as they were loaded.
  for (const std::string& text : bad) {
    types::byte_vector_t bytes;
    bytes.resize(static_cast<uint32_t>(text.size()));
    std::memcpy(bytes.data(), text.data(), text.size());
    auto stream = memory_io::CreateMemoryIO(&bytes);
    intrusive_ptr<IStorage> storage;
    ASSERT_EQ(XmlFactory()->OpenStream(stream.get(), false, storage.Ref()), kOk) << text;
    ASSERT_EQ(WriteText(storage.get(), "v", "1"), kOk);
    EXPECT_EQ(storage->Commit(), kErrInvalidArgument);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
  }
  // Byte by byte documents (a legacy encoding, or no declaration) print as read.
  for (const std::string text : {"<?xml version='1.0' encoding='ISO-8859-1'?><r a='\xF1x'>\xE9</r>",
                                 "<r a='\xF1x'>\xE9</r>"}) {
    // These documents commit, and the result loads again.
    types::byte_vector_t bytes;
    bytes.resize(static_cast<uint32_t>(text.size()));
    std::memcpy(bytes.data(), text.data(), text.size());
    auto stream = memory_io::CreateMemoryIO(&bytes);
    intrusive_ptr<IStorage> storage;
    ASSERT_EQ(XmlFactory()->OpenStream(stream.get(), false, storage.Ref()), kOk);
    ASSERT_EQ(WriteText(storage.get(), "v", "1"), kOk);
    ASSERT_EQ(storage->Commit(), kOk);
    storage.reset();
    const std::string committed(bytes.begin(), bytes.end());
    intrusive_ptr<IStorage> again = Load(committed);
    ASSERT_TRUE(again) << committed;
  }
}

TEST(XmlStorage, FileOpenCommitAndReadOnlyReopen) {
  XmlTempDir dir;
  const std::string path = dir / "state.xml";
  const std::u16string wide = U16(path);
  intrusive_ptr<IStorage> storage;
  // A file that does not exist cannot be opened read-only; opened writable, it starts a new
  // document whose root element is root.
  EXPECT_EQ(XmlFactory()->OpenFile(wide.c_str(), true, storage.Ref()), kErrUnspecifiedError);
  ASSERT_EQ(XmlFactory()->OpenFile(wide.c_str(), false, storage.Ref()), kOk);
  EXPECT_EQ(NodeName(storage.get()), "root");
  intrusive_ptr<IStorage> node;
  ASSERT_EQ(storage->CreateNode("0001", node.Ref()), kOk);
  // Quotes, ampersand, angle brackets and line breaks in the attribute must be escaped and come
  // back unchanged.
  ASSERT_EQ(WriteText(node.get(), "name", "a & b <c> \"d\" 'e'\t\r\n\xc3\xa9"), kOk);
  ASSERT_EQ(WriteText(node.get(), "", "text & more"), kOk);
  ASSERT_EQ(storage->Commit(), kOk);
  EXPECT_TRUE(WellFormed(path)) << ReadFile(path);
  // In the file, 0001 is mapped to item_0001.
  EXPECT_NE(ReadFile(path).find("<item_0001 name="), std::string::npos);
  node.reset();
  storage.reset();

  ASSERT_EQ(XmlFactory()->OpenFile(wide.c_str(), true, storage.Ref()), kOk);
  ASSERT_EQ(storage->OpenNode("0001", node.Ref()), kOk);
  EXPECT_EQ(ReadText(node.get(), "name"), "a & b <c> \"d\" 'e'\t\r\n\xc3\xa9");
  EXPECT_EQ(ReadText(node.get(), ""), "text & more");

  // An empty file opens as a new document too; dropping the last reference
  // of a changed writable storage commits it.
  const std::string empty = dir / "empty.xml";
  WriteFile(empty, "");
  const std::u16string empty_wide = U16(empty);
  ASSERT_EQ(XmlFactory()->OpenFile(empty_wide.c_str(), false, storage.Ref()), kOk);
  ASSERT_EQ(storage->CreateNode("kept", node.Ref()), kOk);
  // Only node holds the document now; the write after this still reaches it, and dropping node
  // writes the file.
  storage.reset();
  ASSERT_EQ(WriteText(node.get(), "v", "1"), kOk);  // the node keeps the document
  node.reset();
  EXPECT_EQ(ReadFile(empty), "<root>\n    <kept v=\"1\" />\n</root>\n");
  EXPECT_TRUE(WellFormed(empty));
}

TEST(XmlStorage, StreamTargets) {
  types::byte_vector_t bytes;
  auto stream = memory_io::CreateMemoryIO(&bytes);
  intrusive_ptr<IStorage> storage;
  // CreateStorage names the root element config, and the commit writes the document to the stream.
  ASSERT_EQ(XmlFactory2()->CreateStorage(stream.get(), types::string_t("config"), storage.Ref()), kOk);
  ASSERT_EQ(WriteText(storage.get(), "k", "v"), kOk);
  ASSERT_EQ(storage->Commit(), kOk);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "<config k=\"v\" />\n");

  ASSERT_EQ(stream->Seek(0, 0, nullptr), kOk);  // a stream is read from its position
  ASSERT_EQ(XmlFactory()->OpenStream(stream.get(), false, storage.Ref()), kOk);
  EXPECT_EQ(ReadText(storage.get(), "k"), "v");
  // The second commit replaces the stream's bytes instead of appending, as the exact text below
  // shows.
  ASSERT_EQ(WriteText(storage.get(), "k", "w"), kOk);
  ASSERT_EQ(storage->Commit(), kOk);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "<config k=\"w\" />\n");

  types::byte_vector_t none;
  auto empty = memory_io::CreateMemoryIO(&none);
  // An empty stream fails read-only and opens writable as a new document with root element root.
  EXPECT_EQ(XmlFactory()->OpenStream(empty.get(), true, storage.Ref()), kErrUnspecifiedError);
  ASSERT_EQ(XmlFactory()->OpenStream(empty.get(), false, storage.Ref()), kOk);
  EXPECT_EQ(NodeName(storage.get()), "root");
  EXPECT_EQ(XmlFactory()->LoadText("<r/>", storage.Ref()), kOk);
  EXPECT_EQ(storage->Commit(), kOk);  // read-only: nothing to write
}

// A commit loop killed at a random moment leaves the old or the new
// document, never an empty or cut one.
// A stream of a given size whose reads fail with a given code, or (code 0)
// read nothing at all.
class FailingReadIO : public ObjectRootEx<NoServiceStrategy>, public object::Ifaces<IIO> {
 public:
  // size is what GetSize reports; every Read returns read_result with nothing read.
  void Set(uint64_t size, result_t read_result) {
    size_ = size;
    read_result_ = read_result;
  }
  [[nodiscard]] result_t Read(uint8_t*, uint32_t, uint32_t* read) noexcept override {
    *read = 0;
    return read_result_;
  }
  [[nodiscard]] result_t Write(const uint8_t*, uint32_t, uint32_t* written) noexcept override {
    *written = 0;
    return kErrNotImplemented;
  }
  [[nodiscard]] result_t Seek(int32_t, int64_t, uint64_t*) noexcept override { return kOk; }
  [[nodiscard]] result_t GetPosition(uint64_t* position) noexcept override {
    *position = 0;
    return kOk;
  }
  [[nodiscard]] result_t GetSize(uint64_t* size) noexcept override {
    *size = size_;
    return kOk;
  }
  [[nodiscard]] result_t SetSize(uint64_t) noexcept override { return kErrNotImplemented; }
  [[nodiscard]] result_t Flush() noexcept override { return kOk; }

 protected:
  ~FailingReadIO() = default;

 private:
  uint64_t size_ = 0;
  result_t read_result_ = kOk;
};

TEST(XmlStorage, StreamReadFailuresAreReported) {
  // A failing read is reported with the code in hex, together with its name when the code is
  // known.
  const struct {
    uint64_t size;
    result_t read_result;
    result_t expected;
    const char* message;  // null: the report is left alone
  } kCases[] = {
      {10, kErrInvalidArgument, kErrInvalidArgument, "Can't read from IO object. Error code: 0x80000046 (Invalid argument)"},
      {10, static_cast<result_t>(0x8000ABCDu), static_cast<result_t>(0x8000ABCDu),
       "Can't read from IO object. Error code: 0x8000abcd"},
      // Fewer bytes than the size, and an empty stream: failed checks.
      {10, kOk, kErrExceptionHasNoResultCode, nullptr},
      {0, kOk, kErrExceptionHasNoResultCode, nullptr},
      // 4 GiB and more: refused before a buffer is allocated.
      {0x100000000ull, kOk, kErrExceptionHasNoResultCode, nullptr},
  };
  for (const auto& c : kCases) {
    auto stream = MakeObject<FailingReadIO>();
    stream->Set(c.size, c.read_result);
    intrusive_ptr<IStorage> storage;
    XmlLoadError error;
    const result_t r = XmlFactory2()->LoadStorageWithErrorInfo(stream.get(), true, storage.Ref(), &error);
    EXPECT_EQ(r, c.expected);
    if (c.message != nullptr) {
      EXPECT_EQ(Utf8(error.message), c.message);
    } else {
      EXPECT_TRUE(error.message.empty());
    }
    // No storage is returned on any failure.
    EXPECT_FALSE(storage);
  }
}

TEST(XmlStorage, KilledCommitNeverLeavesACutFile) {
  XmlTempDir dir;
  const std::string path = dir / "state.xml";
  const std::u16string wide = U16(path);
  for (int round = 0; round < 5; ++round) {
    int ready[2];
    // The child writes one byte into the pipe after its first commit, so the file exists before
    // the kill.
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      intrusive_ptr<IStorage> storage;
      // _exit ends the child without running the parent's exit handlers or destructors; codes 1 to
      // 3 would make WIFSIGNALED false.
      if (XmlFactory()->OpenFile(wide.c_str(), false, storage.Ref()) != kOk) _exit(1);
      // Each pass adds an entry of 2000 letters and commits, so every commit writes a larger
      // document.
      for (int i = 0;; ++i) {
        intrusive_ptr<IStorage> node;
        if (storage->CreateNode("entry", node.Ref()) != kOk) _exit(2);
        static_cast<void>(WriteText(node.get(), "payload", std::string(2000, 'a' + i % 26)));
        if (storage->Commit() != kOk) _exit(3);
        if (i == 0) static_cast<void>(!write(ready[1], "x", 1));
      }
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);  // one commit done
    close(ready[0]);
    // Waits 1, 4, 7, 10 and 13 ms over the rounds, so the kill lands at different moments of the
    // commit loop.
    usleep(static_cast<useconds_t>(1000 * (round * 3 + 1)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    // Whichever commit was cut, the file must hold a whole document that loads.
    const std::string text = ReadFile(path);
    ASSERT_FALSE(text.empty());
    intrusive_ptr<IStorage> storage;
    EXPECT_EQ(XmlFactory()->LoadText(text.c_str(), storage.Ref()), kOk);
    EXPECT_TRUE(WellFormed(path));
  }
}

TEST(XmlStorage, CommittedFileKeepsItsMode) {
  XmlTempDir dir;
  const std::string path = dir / "keep.xml";
  WriteFile(path, "<r/>");
  // Mode 0640 must survive the commit; the mask 07777 also compares the setuid, setgid and sticky
  // bits.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  const std::u16string wide = U16(path);
  intrusive_ptr<IStorage> storage;
  ASSERT_EQ(XmlFactory()->OpenFile(wide.c_str(), false, storage.Ref()), kOk);
  ASSERT_EQ(WriteText(storage.get(), "a", "1"), kOk);
  ASSERT_EQ(storage->Commit(), kOk);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The loaded root name r is kept.
  EXPECT_EQ(ReadFile(path), "<r a=\"1\" />\n");
}

}  // namespace
}  // namespace xml_storage_test
}  // namespace oxa
