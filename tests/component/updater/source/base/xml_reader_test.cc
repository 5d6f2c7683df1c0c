/*
 * Exercises the pull-style XML reader. A Reader walks a buffer one node at a time: readElement
 * opens a start tag, readAttributes decodes its attributes and hasContent tells whether children
 * follow. endElement, skipNode and skipElement then move past what was opened. Faults are either
 * thrown as XmlException, whose text these tests compare, or returned as codes; skipElement throws
 * a plain runtime_error. DecodeEntities is tested on its own for character and named references.
 */
#include "varno/base/xml_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace LAX {
namespace {

// The text of the XmlException a call throws; "" when it throws none.
std::string XmlError(const std::function<void()>& call) {
  // Only XmlException is caught, so a std::runtime_error from skipElement escapes and fails the
  // test instead of being turned into a text.
  try {
    call();
  } catch (const XmlException& e) {
    return e.what();
  }
  return "";
}

TEST(XmlException, Texts) {
  const std::pair<int, const char*> rows[] = {
      {0, "XML:OK"}, {-1, "XML:invalid syntax"}, {-2, "XML:invalid entity"}, {-3, "XML:element expected"},
      {-4, "XML:invalid tag name"}, {-5, "XML:ending tag not found"}, {-6, "XML:invalid ending tag"},
      {-8, "XML:unknown error"}, {7, "XML:unknown error"}};
  // -7 has no row; -8 and 7 show that any code outside the known ones reads "XML:unknown error".
  for (const auto& row : rows) EXPECT_STREQ(XmlException(row.first).what(), row.second);
}

TEST(XmlReader, EmptyBuffer) {
  Reader reader("", 0);
  Element e;
  // kReadRequired turns an empty buffer into a thrown "element expected", while flags 0 report the
  // same state as the return value 1.
  EXPECT_EQ(XmlError([&] { reader.readElement(e, kReadRequired); }), "XML:element expected");
  EXPECT_EQ(reader.readElement(e, 0), 1);
}

TEST(XmlReader, ReadsElementsAttributesAndEndTags) {
  const std::string doc =
      "<?xml version=\"1.0\"?>\n<!-- c -- x --><Update Version = '2' a=\"x&amp;y&#65;&#x41;&#x1F600;&bogus;\">"
      "<File Name=\"a\"/><!--z--><?pi x?>text<![CDATA[<raw>]]><File Name='b'></File></Update>";
  Reader reader(doc.data(), doc.size());
  Element root;
  ASSERT_EQ(reader.readElement(root, kReadRequired | kReadNamed, "Update"), 0);
  EXPECT_EQ(std::string(root.name, root.nameLength), "Update");
  EXPECT_TRUE(reader.hasContent(root));
  Attributes attrs;
  ASSERT_EQ(reader.readAttributes(root, attrs), 0);
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[0].first.str(), "Version");
  EXPECT_EQ(attrs[0].second.str(), "2");
  EXPECT_EQ(attrs[1].second.str(), "x&yAA&bogus;");
  Element file;
  ASSERT_EQ(reader.readElement(file, kReadRequired), 0);
  // A self-closing File has no content, yet endElement is still called to step past it.
  EXPECT_FALSE(reader.hasContent(file));
  EXPECT_EQ(reader.endElement(file), 0);
  // With kReadStopAtText the reader returns the kind of the non-element node it stops at instead
  // of passing over it; skipNode then moves past that node.
  EXPECT_EQ(reader.readElement(file, kReadStopAtText), kNodeText);
  ASSERT_EQ(reader.skipNode(kNodeText), 0);
  EXPECT_EQ(reader.readElement(file, kReadStopAtText), kNodeCData);
  ASSERT_EQ(reader.skipNode(kNodeCData), 0);
  // No endElement follows this read, yet the next read meets the root's end tag, so kReadWhole
  // consumed the second File together with its end tag.
  ASSERT_EQ(reader.readElement(file, kReadWhole), 0);
  EXPECT_EQ(reader.readElement(file, 0), 1);  // the end tag: no further element
  EXPECT_EQ(reader.endElement(root), 0);
  EXPECT_EQ(reader.peek(), kNodeEnd);
}

TEST(XmlReader, MalformedInputGivesExactTexts) {
  struct Case {
    const char* doc;
    const char* error;
  };
  // Blanks are allowed before an end tag's > but not after </. The root's end tag must match its
  // start tag with case, and nothing after the root's end is read, which is why "<a></a >x</1>"
  // passes.
  const Case cases[] = {
      {"<a b='x>y'></a>", "XML:invalid syntax"},       // ">" inside a value ends the tag early
      {"<a b='1'c='2'></a>", "XML:invalid syntax"},    // no blank between attributes
      {"<a b></a>", "XML:invalid syntax"},
      {"<a b=1></a>", "XML:invalid syntax"},
      {"<a b='1' %></a>", "XML:invalid syntax"},
      {"<a><b></b></A>", "XML:ending tag not found"},  // end tags compare with case
      {"<a><b></B></a>", ""},  // inner end tags are only counted
      {"<A>x</a>", "XML:ending tag not found"},
      {"<a>", "XML:element expected"},
      {"<a", "XML:ending tag not found"},
      {"<a><!-- never closed", "XML:invalid syntax"},
      {"<a><![CDATA[x]]</a>", "XML:invalid syntax"},
      {"<a><?pi", "XML:invalid syntax"},
      {"<a>< b/></a>", "XML:ending tag not found"},
      {"<a></a >x</1>", ""},
      {"<a></ a>", "XML:invalid syntax"},
      {"<a></a x>", "XML:invalid syntax"},
      {"text", "XML:element expected"},
  };
  for (const Case& c : cases) {
    const std::string doc = c.doc;
    // Every case runs the same read, attribute and end sequence. A non-zero endElement code is
    // thrown as XmlException, so returned faults and thrown faults compare the same way.
    const std::string error = XmlError([&] {
      Reader reader(doc.data(), doc.size());
      Element e;
      reader.readElement(e, kReadRequired);
      Attributes attrs;
      reader.readAttributes(e, attrs);
      const int r = reader.endElement(e);
      if (r != 0) throw XmlException(r);
    });
    EXPECT_EQ(error, c.error) << c.doc;
  }
}

// One list read element after element holds exactly the last element's
// attributes (nothing left from a longer one), references decoded where a
// tag has them; a refused tag leaves what was read before the fault.
TEST(XmlReader, AttributeListReadAgainHoldsOnlyTheLastElement) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::string doc =
      "<r><a x=\"1\" yy=\"a value longer than the short string room\" z=\"3\"/>"
      "<b q=\"&amp;&lt;\" n=\"plain\"/><c/><d w=\"v\"/><e k=\"1\" bad/></r>";
  Reader reader(doc.data(), doc.size());
  Element root;
  reader.readElement(root, kReadRequired);
  Attributes attrs;
  const auto held = [&] {
    Pairs out;
    for (const auto& a : attrs) out.emplace_back(a.first.str(), a.second.str());
    return out;
  };
  const Pairs expected[] = {
      {{"x", "1"}, {"yy", "a value longer than the short string room"}, {"z", "3"}},
      {{"q", "&<"}, {"n", "plain"}},
      {},
      {{"w", "v"}},
  };
  for (const Pairs& want : expected) {
    Element e;
    // Flags 0 read each child in turn, and the same attrs list is passed every time, so anything
    // left over from an earlier element would show.
    ASSERT_EQ(reader.readElement(e, 0), 0);
    reader.readAttributes(e, attrs);
    EXPECT_EQ(held(), want);
    ASSERT_EQ(reader.endElement(e), 0);
  }
  Element e;
  ASSERT_EQ(reader.readElement(e, 0), 0);
  EXPECT_EQ(XmlError([&] { reader.readAttributes(e, attrs); }), "XML:invalid syntax");
  EXPECT_EQ(held(), (Pairs{{"k", "1"}}));
}

TEST(XmlReader, NamedReadComparesTheWholeName) {
  for (const char* doc : {"<Upd/>", "<Updates/>", "<update/>"}) {
    const std::string text = doc;
    Reader reader(text.data(), text.size());
    Element e;
    // A shorter name, a longer one with the same prefix and one that differs only in case are all
    // refused, so the match is whole and case-sensitive.
    EXPECT_EQ(XmlError([&] { reader.readElement(e, kReadNamed, "Update"); }), "XML:invalid tag name") << doc;
  }
}

TEST(XmlReader, SkipElementPassesOverManyChildrenAndLimitsDepth) {
  std::string doc = "<r>";
  for (int i = 0; i < 100; ++i) doc += "<c i='" + std::to_string(i) + "'><d>t</d></c>";
  doc += "</r><after/>";
  Reader reader(doc.data(), doc.size());
  Element root;
  ASSERT_EQ(reader.readElement(root, kReadRequired), 0);
  // Each child is two levels deep, so a limit of 4 lets all hundred be skipped; the reader stops
  // before </r>, which endElement then consumes.
  reader.skipElement(root, 4);
  EXPECT_EQ(reader.endElement(root), 0);
  Element after;
  ASSERT_EQ(reader.readElement(after, kReadRequired), 0);
  EXPECT_EQ(std::string(after.name, after.nameLength), "after");

  const std::string deep = "<a><b><c><d/></c></b></a>";
  Reader r2(deep.data(), deep.size());
  ASSERT_EQ(r2.readElement(root, kReadRequired), 0);
  try {
    // b, c and d nest deeper than the limit of 2 allows, which throws a runtime_error rather than
    // an XmlException.
    r2.skipElement(root, 2);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Parse error: too deep index file XML structure");
  }
  const std::string open = "<a><b>";
  Reader r3(open.data(), open.size());
  ASSERT_EQ(r3.readElement(root, kReadRequired), 0);
  try {
    r3.skipElement(root, 5);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "skipEntity failed");  // the end of the document inside b
  }
}

TEST(DecodeEntities, References) {
  struct Case {
    const char* in;
    const char* out;
    bool ok;
  };
  // The flag and the text vary apart. &#X41;, &#6a;, &#; and &hello; stay as written and return
  // false, while &#0;, &nbsp; and &a; also stay as written but return true. Values above 0xFFFF
  // decode to nothing.
  const Case cases[] = {
      {"&#65;&#x41;&#X41;", "AA&#X41;", false},  // only a lowercase x opens a hexadecimal reference
      {"&#x4a;&#x4A;", "JJ", true},
      {"&#x10000;", "", true},
      {"&#xFFFF;", "\xEF\xBF\xBF", true},
      {"&#233;", "\xC3\xA9", true},
      {"&#0;", "&#0;", true},
      {"&#6a;", "&#6a;", false},
      {"&#;", "&#;", false},
      {"&#99999999999999999999;", "", true},
      {"&lt;&gt;&amp;&apos;&quot;", "<>&'\"", true},
      {"&nbsp;", "&nbsp;", true},
      {"&hello;", "&hello;", false},
      {"&a;&;", "&a;&;", true},
      {"a & b", "a & b", true},
      {"x&amp", "x&amp", true},
  };
  for (const Case& c : cases) {
    // out starts non-empty to show that each call replaces its contents rather than appending to
    // them.
    VARNO::NoCaseString out("stale");
    EXPECT_EQ(DecodeEntities(c.in, std::strlen(c.in), out), c.ok) << c.in;
    EXPECT_EQ(out.str(), c.out) << c.in;
  }
}

}  // namespace
}  // namespace LAX
