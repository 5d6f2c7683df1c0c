/*
 * Tests the adapter that wraps an XML storage so that values are written as child elements instead
 * of attributes, with index names for items, an empty marker and cached child counts. A fixture
 * opens a writable XML storage over a UTF-16 string, gets the adapter factory from the fake
 * framework locator and wraps the storage. Tests then drive IStorage calls on the adapter and
 * check both the counts it reports and the committed XML text. In one test CountingStorage sits
 * between the adapter and the XML storage to count index-based child scans, which shows when
 * answers come from the adapter's cache.
 */
#include "oxa/serialization/values_free_storage_adapter.h"

#include <gtest/gtest.h>

#include <string>

#include "fakes/framework_services.h"
#include "xml_test_support.h"

namespace oxa {
// Named, so that its helpers stay apart from the other test files built with it.
namespace values_free_storage_adapter_test {
namespace {

using namespace oxa_test;

// Forwards to an inner storage and counts the child scans made on it.
class CountingStorage : public ObjectRootEx<NoServiceStrategy>, public object::Ifaces<IStorage> {
 public:
  // Holds a reference on inner for its whole life; every call below is passed through unchanged.
  explicit CountingStorage(IStorage* inner) : inner_(inner) {}
  // Incremented only by OpenNodeByIndex, the call taken as a child scan.
  uint32_t opened_by_index = 0;

  [[nodiscard]] result_t CreateNode(const char* n, IStorage** o) noexcept override {
    return inner_->CreateNode(n, o);
  }
  [[nodiscard]] result_t DeleteNode(const char* n) noexcept override {
    return inner_->DeleteNode(n);
  }
  [[nodiscard]] result_t OpenNode(const char* n, IStorage** o) noexcept override {
    return inner_->OpenNode(n, o);
  }
  [[nodiscard]] result_t GetName(char* b, uint32_t* s) noexcept override {
    return inner_->GetName(b, s);
  }
  [[nodiscard]] result_t GetNodeCount(uint32_t* c) noexcept override {
    return inner_->GetNodeCount(c);
  }
  [[nodiscard]] result_t GetNodeName(uint32_t i, char* b, uint32_t* s) noexcept override {
    return inner_->GetNodeName(i, b, s);
  }
  [[nodiscard]] result_t OpenNodeByIndex(uint32_t i, IStorage** o) noexcept override {
    ++opened_by_index;
    return inner_->OpenNodeByIndex(i, o);
  }
  [[nodiscard]] result_t GetValueCount(uint32_t* c) noexcept override {
    return inner_->GetValueCount(c);
  }
  [[nodiscard]] result_t GetValueName(uint32_t i, char* b, uint32_t* s) noexcept override {
    return inner_->GetValueName(i, b, s);
  }
  [[nodiscard]] result_t WriteValue(const char* n, const PropertyValue* v,
                                    IValueConverter* c) noexcept override {
    return inner_->WriteValue(n, v, c);
  }
  [[nodiscard]] result_t ReadValue(const char* n, PropertyValue* v,
                                   IValueConverter* c) noexcept override {
    return inner_->ReadValue(n, v, c);
  }
  [[nodiscard]] result_t ReadValueByIndex(uint32_t i, PropertyValue* v,
                                          IValueConverter* c) noexcept override {
    return inner_->ReadValueByIndex(i, v, c);
  }
  [[nodiscard]] result_t Commit() noexcept override { return inner_->Commit(); }

 protected:
  // Protected, so the object ends through its reference count and cannot be deleted directly.
  ~CountingStorage() = default;

 private:
  intrusive_ptr<IStorage> inner_;
};

class ValuesFreeAdapterTest : public testing::Test {
 protected:
  void SetUp() override {
    // false opens the string writable; text_ is declared before xml_, so it outlives the storage
    // that writes into it.
    ASSERT_EQ(XmlFactory()->OpenString(&text_, false, xml_.Ref()), kOk);
    factory_ = MakeSerializationObject<IValuesFreeStorageAdapterFactory>(
        serialization::kClsidValuesFreeStorageAdapterFactory, locator_.get());
    ASSERT_TRUE(factory_);
    // adapter_ wraps xml_, so both views reach the same document.
    adapter_ = Adapt(xml_.get());
  }
  void TearDown() override {
    adapter_.reset();
    factory_.reset();
  }

  intrusive_ptr<IStorage> Adapt(IStorage* storage) {
    intrusive_ptr<IStorage> adapter;
    EXPECT_EQ(factory_->CreateAdapter(storage, adapter.Ref()), kOk);
    return adapter;
  }
  std::string Xml() {
    // Commit first, so text_ holds the current document before it is converted to UTF-8.
    EXPECT_EQ(xml_->Commit(), kOk);
    return Utf8(text_);
  }
  uint32_t Nodes(IStorage* s) {
    // Starts at 99, so a call that returns kOk without setting the count does not pass as zero.
    uint32_t n = 99;
    EXPECT_EQ(s->GetNodeCount(&n), kOk);
    return n;
  }
  uint32_t Values(IStorage* s) {
    uint32_t n = 99;
    EXPECT_EQ(s->GetValueCount(&n), kOk);
    return n;
  }

  fakes::FrameworkLocator locator_;
  types::u16string_t text_;
  intrusive_ptr<IStorage> xml_;
  intrusive_ptr<IValuesFreeStorageAdapterFactory> factory_;
  intrusive_ptr<IStorage> adapter_;
};

TEST_F(ValuesFreeAdapterTest, ValuesBecomeChildElements) {
  intrusive_ptr<IStorage> node;
  ASSERT_EQ(adapter_->CreateNode("person", node.Ref()), kOk);
  ASSERT_EQ(WriteText(node.get(), "name", "x"), kOk);
  // -1 is written as 4294967295 in the XML below, yet it reads back into an int32 cell as -1.
  const PropertyValue age(int32_t{-1});
  ASSERT_EQ(node->WriteValue("age", &age, nullptr), kOk);
  // On the node both texts count as values and there are no child nodes, although each is a child
  // element in the XML; the root sees one node and no values.
  EXPECT_EQ(Values(node.get()), 2u);
  EXPECT_EQ(Nodes(node.get()), 0u);
  EXPECT_EQ(Nodes(adapter_.get()), 1u);
  EXPECT_EQ(Values(adapter_.get()), 0u);
  EXPECT_EQ(ValueName(node.get(), 1), "age");
  PropertyValue back(int32_t{0});
  ASSERT_EQ(node->ReadValue("age", &back, nullptr), kOk);
  EXPECT_EQ(back.Get<int32_t>(), -1);
  EXPECT_EQ(ReadText(node.get(), "missing"), "<" + std::to_string(0x80010103u) + ">");  // U's own code
  EXPECT_EQ(Xml(),
            "<root>\n    <person>\n        <name>x</name>\n        <age>4294967295</age>\n    </person>\n</root>\n");
}

TEST_F(ValuesFreeAdapterTest, IndexNamesForItems) {
  intrusive_ptr<IStorage> first, second, opened;
  // The same name twice makes two children; they are told apart by position, not by name.
  ASSERT_EQ(adapter_->CreateNode("0000", first.Ref()), kOk);
  ASSERT_EQ(adapter_->CreateNode("0000", second.Ref()), kOk);
  ASSERT_EQ(WriteText(first.get(), "n", "1"), kOk);
  ASSERT_EQ(WriteText(second.get(), "n", "2"), kOk);
  // An element whose name begins with "item" is an item too.
  intrusive_ptr<IStorage> items;
  ASSERT_EQ(adapter_->CreateNode("items", items.Ref()), kOk);
  // Item children are named by their index among items, so the two 0000 nodes and items read back
  // as 0000, 0001 and 0002.
  EXPECT_EQ(ChildName(adapter_.get(), 0), "0000");
  EXPECT_EQ(ChildName(adapter_.get(), 1), "0001");
  EXPECT_EQ(ChildName(adapter_.get(), 2), "0002");
  // 0001 opens the second item, the one whose n is 2.
  ASSERT_EQ(adapter_->OpenNode("0001", opened.Ref()), kOk);
  EXPECT_EQ(ReadText(opened.get(), "n"), "2");
  EXPECT_EQ(NodeName(opened.get()), "0001");
  ASSERT_EQ(adapter_->OpenNodeByIndex(0, opened.Ref()), kOk);
  EXPECT_EQ(ReadText(opened.get(), "n"), "1");
  EXPECT_EQ(adapter_->OpenNode("0007", opened.Ref()), kErrPathNotFound);
  EXPECT_EQ(adapter_->OpenNodeByIndex(5, opened.Ref()), kErrFileNotFound);

  // Vector items of values.
  for (const char* v : {"a", "b", "c"}) ASSERT_EQ(WriteText(first.get(), "0000", v), kOk);
  EXPECT_EQ(ReadText(first.get(), "0000"), "c");  // the same name replaces
  // A new index adds a second value item; both follow n in value order.
  ASSERT_EQ(WriteText(first.get(), "0001", "d"), kOk);
  EXPECT_EQ(Values(first.get()), 3u);  // n and two items
  EXPECT_EQ(ValueName(first.get(), 1), "0000");
  EXPECT_EQ(ValueName(first.get(), 2), "0001");
  EXPECT_EQ(ReadText(first.get(), "0001"), "d");
  // Value items are written as item elements, so the last text, c, is found under that tag.
  EXPECT_NE(Xml().find("<item>c</item>"), std::string::npos);
}

TEST_F(ValuesFreeAdapterTest, EmptyMarkerKeepsEmptyNodesApart) {
  intrusive_ptr<IStorage> marked, plain;
  ASSERT_EQ(adapter_->CreateNode("marked", marked.Ref()), kOk);
  // A created node with nothing in it gets empty="1", so it still reads as a node and not as a
  // value.
  EXPECT_NE(Xml().find("<marked empty=\"1\" />"), std::string::npos);
  EXPECT_EQ(Nodes(adapter_.get()), 1u);
  EXPECT_EQ(Values(adapter_.get()), 0u);

  // With kValuesFreeNoEmptyMarker set, the next empty node is written without the marker.
  ASSERT_EQ(QueryInterfaceT<IXmlValuesFreeStorageAdapterSettings>(adapter_.get())->SetFlags(kValuesFreeNoEmptyMarker),
            kOk);
  ASSERT_EQ(adapter_->CreateNode("plain", plain.Ref()), kOk);
  EXPECT_NE(Xml().find("<plain />"), std::string::npos);
  // The root now sees marked as a node and plain as a value.
  EXPECT_EQ(Nodes(adapter_.get()), 1u);
  EXPECT_EQ(Values(adapter_.get()), 1u);  // an empty element reads as a value

  // A value written into marked drops its marker, as the committed text shows.
  ASSERT_EQ(WriteText(marked.get(), "v", "1"), kOk);
  const std::string xml = Xml();
  EXPECT_NE(xml.find("<marked>"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("empty="), std::string::npos) << xml;
}

TEST_F(ValuesFreeAdapterTest, UniqueIdStaysAnAttribute) {
  intrusive_ptr<IStorage> node;
  ASSERT_EQ(adapter_->CreateNode("rec", node.Ref()), kOk);
  // unique_id is kept as an attribute while field becomes a child element; both count as values,
  // and unique_id is listed first.
  ASSERT_EQ(WriteText(node.get(), "unique_id", "Type1"), kOk);
  ASSERT_EQ(WriteText(node.get(), "field", "v"), kOk);
  EXPECT_EQ(Values(node.get()), 2u);
  EXPECT_EQ(ValueName(node.get(), 0), "unique_id");
  EXPECT_EQ(ValueName(node.get(), 1), "field");
  PropertyValue cell;
  ASSERT_EQ(node->ReadValueByIndex(0, &cell, nullptr), kOk);
  EXPECT_EQ(Utf8(cell.string16()), "Type1");
  ASSERT_EQ(node->ReadValueByIndex(1, &cell, nullptr), kOk);
  EXPECT_EQ(Utf8(cell.string16()), "v");
  // Index 2 is past the two values.
  EXPECT_EQ(node->ReadValueByIndex(2, &cell, nullptr), kErrFileNotFound);
  EXPECT_NE(Xml().find("<rec unique_id=\"Type1\">"), std::string::npos);
}

TEST_F(ValuesFreeAdapterTest, OwnNamesAreCopiedWithTruncation) {
  intrusive_ptr<IStorage> node;
  ASSERT_EQ(adapter_->CreateNode("0001", node.Ref()), kOk);
  // The buffer holds 3 bytes, so the four-character name is cut to two characters plus the
  // terminator and size reports the 2 copied; with a null buffer size becomes 5, the length with
  // the terminator. The plain XML storage instead answers kErrBufferTooSmall.
  char buffer[3] = {'x', 'x', 'x'};
  uint32_t size = 3;
  EXPECT_EQ(node->GetName(buffer, &size), kOk);
  EXPECT_STREQ(buffer, "00");
  EXPECT_EQ(size, 2u);
  size = 0;
  EXPECT_EQ(node->GetName(nullptr, &size), kOk);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(NodeName(adapter_.get()), "root");  // no name of its own: U's
}

TEST_F(ValuesFreeAdapterTest, ManyChildrenAreCountedFromTheCache) {
  // The adapter wraps the counting storage, which forwards to the same xml_ document.
  auto counting = MakeObject<CountingStorage>(xml_.get());
  intrusive_ptr<IStorage> adapter = Adapt(counting.get());
  for (int i = 0; i < 40; ++i) {
    intrusive_ptr<IStorage> node;
    ASSERT_EQ(adapter->CreateNode(("n" + std::to_string(i)).c_str(), node.Ref()), kOk);
  }
  // Value item 0000 written three times stays one value, holding 2.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(WriteText(adapter.get(), "0000", std::to_string(i)), kOk);
  EXPECT_EQ(Nodes(adapter.get()), 40u);
  // Scans made by the first count, which fills the cache.
  const uint32_t scans = counting->opened_by_index;
  EXPECT_EQ(Nodes(adapter.get()), 40u);
  EXPECT_EQ(ChildName(adapter.get(), 39), "n39");
  intrusive_ptr<IStorage> opened;
  ASSERT_EQ(adapter->OpenNode("n17", opened.Ref()), kOk);
  EXPECT_EQ(counting->opened_by_index, scans);  // answered from the cache
  // Names and indexes past the 40 children fail without a new scan.
  EXPECT_EQ(adapter->OpenNode("n40", opened.Ref()), kErrPathNotFound);
  EXPECT_EQ(adapter->OpenNodeByIndex(40, opened.Ref()), kErrPathNotFound);

  ASSERT_EQ(adapter->CreateNode("n40", opened.Ref()), kOk);  // empties the cache
  EXPECT_EQ(Nodes(adapter.get()), 41u);
  // The count after the change rescans through OpenNodeByIndex.
  EXPECT_GT(counting->opened_by_index, scans);
  // The 0000 item counts as a value, not a node, which gives 41 nodes and 1 value.
  EXPECT_EQ(Values(adapter.get()), 1u);
  EXPECT_EQ(ReadText(adapter.get(), "0000"), "2");
  EXPECT_EQ(ValueName(adapter.get(), 0), "0000");
}

// A loaded node that carries the empty marker over many childless elements:
// they are nodes until a write removes the marker, and the cached counts
// must follow.
TEST_F(ValuesFreeAdapterTest, RemovingTheMarkerReclassifiesCachedChildren) {
  // 40 childless elements under a node marked empty.
  std::string text = "<r><n empty=\"1\">";
  for (int i = 0; i < 40; ++i) text += "<c" + std::to_string(i) + "/>";
  text += "</n></r>";
  const std::u16string wide = U16(text);
  types::u16string_t source(wide.data(), static_cast<uint32_t>(wide.size()));  // outlives the storage
  intrusive_ptr<IStorage> xml;
  ASSERT_EQ(XmlFactory()->OpenString(&source, false, xml.Ref()), kOk);
  intrusive_ptr<IStorage> node;
  ASSERT_EQ(Adapt(xml.get())->OpenNode("n", node.Ref()), kOk);
  // While the marker stands, the childless elements count as nodes.
  EXPECT_EQ(Nodes(node.get()), 40u);
  EXPECT_EQ(Values(node.get()), 0u);
  // Writing x removes the marker; the 40 elements are then values, and x is the 41st, at index 40.
  ASSERT_EQ(WriteText(node.get(), "x", "1"), kOk);
  EXPECT_EQ(Nodes(node.get()), 0u);
  EXPECT_EQ(Values(node.get()), 41u);
  EXPECT_EQ(ValueName(node.get(), 40), "x");
}

TEST_F(ValuesFreeAdapterTest, DeleteByNameAndByIndex) {
  intrusive_ptr<IStorage> node;
  ASSERT_EQ(adapter_->CreateNode("0000", node.Ref()), kOk);
  ASSERT_EQ(adapter_->CreateNode("0000", node.Ref()), kOk);
  // Marks the second 0000 item, which becomes the first once the first is deleted.
  ASSERT_EQ(WriteText(node.get(), "mark", "second"), kOk);
  ASSERT_EQ(adapter_->CreateNode("other", node.Ref()), kOk);
  // There is no item at index 5, so the name is not found.
  EXPECT_EQ(adapter_->DeleteNode("0005"), kErrPathNotFound);
  EXPECT_EQ(adapter_->DeleteNode("0001"), kErrUnspecifiedError);  // not the first "item"
  EXPECT_EQ(adapter_->DeleteNode("0000"), kOk);
  // Left are the former second item, now 0000, and other.
  EXPECT_EQ(Nodes(adapter_.get()), 2u);
  ASSERT_EQ(adapter_->OpenNode("0000", node.Ref()), kOk);
  EXPECT_EQ(ReadText(node.get(), "mark"), "second");
  EXPECT_EQ(adapter_->DeleteNode("other"), kOk);
  EXPECT_EQ(adapter_->DeleteNode("other"), kErrPathNotFound);
  // An empty cell deletes a value.
  ASSERT_EQ(WriteText(adapter_.get(), "gone", "x"), kOk);
  // A default PropertyValue is an empty cell; writing it removes gone.
  const PropertyValue none;
  ASSERT_EQ(adapter_->WriteValue("gone", &none, nullptr), kOk);
  EXPECT_EQ(Values(adapter_.get()), 0u);
}

TEST_F(ValuesFreeAdapterTest, PositionsAndFileRoundTrip) {
  XmlTempDir dir;
  // File-backed storage in a temporary directory, written in one scope and then reloaded
  // read-only.
  const std::string path = dir / "values.xml";
  const std::u16string wide = U16(path);
  {
    intrusive_ptr<IStorage> xml;
    ASSERT_EQ(XmlFactory()->OpenFile(wide.c_str(), false, xml.Ref()), kOk);
    intrusive_ptr<IStorage> adapter = Adapt(xml.get()), node, item;
    ASSERT_EQ(adapter->CreateNode("settings", node.Ref()), kOk);
    ASSERT_EQ(WriteText(node.get(), "unique_id", "S"), kOk);
    // path holds markup characters that must be escaped in the file and read back unchanged.
    ASSERT_EQ(WriteText(node.get(), "path", "/a&b<c>"), kOk);
    ASSERT_EQ(node->CreateNode("0000", item.Ref()), kOk);
    ASSERT_EQ(WriteText(item.get(), "0000", "x"), kOk);
    // A commit through the adapter writes the wrapped file.
    ASSERT_EQ(adapter->Commit(), kOk);
  }
  EXPECT_TRUE(WellFormed(path)) << ReadFile(path);
  intrusive_ptr<IStorage> xml;
  // true opens the file read-only.
  ASSERT_EQ(XmlFactory()->OpenFile(wide.c_str(), true, xml.Ref()), kOk);
  intrusive_ptr<IStorage> adapter = Adapt(xml.get()), node, item;
  ASSERT_EQ(adapter->OpenNode("settings", node.Ref()), kOk);
  EXPECT_EQ(ReadText(node.get(), "path"), "/a&b<c>");
  ASSERT_EQ(node->OpenNode("0000", item.Ref()), kOk);
  EXPECT_EQ(ReadText(item.get(), "0000"), "x");
  // Positions are asked of the node returned by the adapter.
  auto positions = QueryInterfaceT<IXmlStorageNode>(node.get());
  int32_t line = 0, column = 0;
  ASSERT_EQ(positions->GetPosition(&line, &column), kOk);
  EXPECT_EQ(line, 2);
  ASSERT_EQ(positions->GetValuePosition("path", &line, &column), kOk);
  EXPECT_EQ(line, 3);
  EXPECT_EQ(column, 9);
  ASSERT_EQ(positions->GetValuePosition("unique_id", &line, &column), kOk);
  EXPECT_EQ(line, 2);
  EXPECT_EQ(positions->GetValuePosition("nothing", &line, &column), kErrPathNotFound);
}

}  // namespace
}  // namespace values_free_storage_adapter_test
}  // namespace oxa
