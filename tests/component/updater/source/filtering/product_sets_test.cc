/*
 * Checks the product-set layer of the filtering subsystem, where a parser reads a combined product
 * string and feeds one of several builders (matcher, filter tree or text), and checks the
 * subsystem's factory entry points. SetUp creates the subsystem from the locator, and every helper
 * and test creates its parsers and builders from it. MatcherFor turns a product string into a
 * matcher. Entry turns attribute pairs into an index-entry filter, which the matcher then judges.
 * Builders are reused across parses, and the tests rely on GetResult handing over the result and
 * leaving the builder empty for the next round.
 */
#include <gtest/gtest.h>

#include "filtering_test_support.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace product_sets_test {
namespace {

using namespace filtering_test;

class ProductSetsTest : public ::testing::Test {
 protected:
  // ASSERT here ends the test before any helper can dereference a null subsystem_.
  void SetUp() override { ASSERT_EQ(CreateFilteringSubsystem(locator_.get(), subsystem_.Ref()), 0); }

  // The matcher the task layer makes from a combined string.
  intrusive_ptr<IMatcher> MatcherFor(const std::string& combined) {
    intrusive_ptr<IProductSetParser> parser;
    intrusive_ptr<IProductSetMatcherBuilder> builder;
    // These are EXPECT rather than ASSERT because gtest's ASSERT macros only compile in functions
    // returning void; on failure m stays null, and the caller's ASSERT_TRUE catches it.
    EXPECT_EQ(subsystem_->CreateProductSetParser(parser.Ref()), 0);
    EXPECT_EQ(subsystem_->CreateProductSetMatcherBuilder(builder.Ref()), 0);
    EXPECT_EQ(parser->ParseCombinedString(U(combined), builder.get()), 0);
    intrusive_ptr<IMatcher> m;
    EXPECT_EQ(builder->GetResult(m.Ref()), 0);
    return m;
  }

  // An index entry's filter, made the way the index readers make it.
  intrusive_ptr<IFilter> Entry(const std::vector<std::pair<std::string, std::string>>& attributes) {
    // The two objects are created once and shared by every Entry call, so the cases in a loop
    // depend on GetResult starting builder_ afresh each time.
    if (!parser_) {
      EXPECT_EQ(subsystem_->CreateAttributeParser(parser_.Ref()), 0);
      EXPECT_EQ(subsystem_->CreateTreeBuilder(builder_.Ref()), 0);
    }
    // An empty attribute list parses nothing, and the first table case expects the resulting
    // filter to apply to this device.
    for (const auto& a : attributes) EXPECT_EQ(parser_->Parse(U(a.first), U(a.second), builder_.get()), 0);
    intrusive_ptr<IFilter> f;
    EXPECT_EQ(builder_->GetResult(f.Ref()), 0);
    return f;
  }

  Locator locator_;
  intrusive_ptr<IFilteringSubsystem> subsystem_;
  intrusive_ptr<IAttributeParser> parser_;
  intrusive_ptr<ITreeBuilder> builder_;
};

// The product string the SDK builds for this device: architecture "arm"
// twice, no language, application "VYLAUR", system "Vovuru", the target
// number and the three component ids.
const char kSdkProduct[] =
    "Arch=arm:SysArch=arm:Lang=:App=VYLAUR:OS=Vovuru:Target=1234:ComponentID=WUBAUR;QSVCRL;Updater";

TEST_F(ProductSetsTest, SdkProductStringSelectsTheEntriesForThisDevice) {
  auto matcher = MatcherFor(kSdkProduct);
  ASSERT_TRUE(matcher);
  using A = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    A attributes;
    bool applies;
  };
  // From the expectations: values compare without regard to case, ";" separates alternatives, "!"
  // negates, "*" is a wildcard ("Vovuru-*" applies but "Vovuru-4" does not), Target accepts a
  // range such as "1000-2000", and Lang applies although the product gives no language. The
  // Generic keys take expressions built from #...# literals.
  const Case cases[] = {
      {{}, true},
      {{{"OS", "Vovuru"}}, true},
      {{{"OS", "vovuru;linux"}}, true},
      {{{"OS", "!Vovuru"}}, false},
      {{{"OS", "!Linux"}}, true},
      {{{"OS", "Linux"}}, false},
      {{{"OS", "Vovuru-*"}}, true},
      {{{"OS", "Vovuru-4"}}, false},
      {{{"Arch", "arm"}}, true},
      {{{"Arch", "x86,arm64"}}, false},
      {{{"SysArch", "arm"}}, true},
      {{{"SysArch", "x86"}}, false},
      {{{"App", "VYLAUR"}}, true},
      {{{"App", "VYL*"}}, true},
      {{{"App", "!VYLAUR"}}, false},
      {{{"App", "OTHER"}}, false},
      {{{"Target", "1000-2000"}}, true},
      {{{"Target", "1234"}}, true},
      {{{"Target", "5;7"}}, false},
      {{{"ComponentID", "QSVCRL"}}, true},
      {{{"ComponentID", "Other;Updater"}}, true},
      {{{"ComponentID", "Other"}}, false},
      {{{"Lang", "ru"}}, true},
      {{{"GenericOS", "or(#vovuru#, #linux#)"}}, true},
      {{{"GenericOS", "not(#vovuru#)"}}, false},
      {{{"GenericArch", "r#ar*#"}}, true},
      {{{"GenericArch", "#x86#"}}, false},
      {{{"Generic", "#anything#"}}, true},
      {{{"OS", "Vovuru"}, {"Arch", "arm"}, {"ComponentID", "WUBAUR"}}, true},
      {{{"OS", "Vovuru"}, {"Arch", "x86"}}, false},
  };
  for (const auto& c : cases) {
    std::string name;
    // The trace name lists each pair, such as "OS=Vovuru Arch=arm ", so a failing case can be told
    // apart.
    for (const auto& a : c.attributes) name += a.first + "=" + a.second + " ";
    SCOPED_TRACE(name);
    auto entry = Entry(c.attributes);
    EXPECT_EQ(matcher->Match(entry.get()), c.applies ? oxa::kOk : oxa::kErrNotFound);
  }
  u16string_t text;
  ASSERT_EQ(matcher->ToString(text), 0);
  // The matcher's text holds the OS value lowercased, followed by an empty "##" element that the
  // tree builder leaves out.
  EXPECT_NE(S(text).find("HR (#vovuru#, ##)"), std::string::npos);
}

// The splitter cuts on "/" and keeps empty parts, so "a//b/" gives four parts and "" gives one
// empty part.
TEST_F(ProductSetsTest, SplitCombinedString) {
  intrusive_ptr<IProductSetStringSpliter> splitter;
  ASSERT_EQ(CreateProductSetStringSpliter(locator_.get(), splitter.Ref()), 0);
  struct Case {
    std::u16string text;
    std::vector<std::u16string> parts;
  };
  const Case cases[] = {
      {u"", {u""}}, {u"/", {u"", u""}}, {u"a/b", {u"a", u"b"}}, {u"a//b/", {u"a", u"", u"b", u""}}};
  for (const auto& c : cases) {
    std::vector<TextPart> parts;
    ASSERT_EQ(splitter->SplitCombinedString(c.text.data(), static_cast<uint32_t>(c.text.size()), parts), 0);
    std::vector<std::u16string> got;
    for (const auto& p : parts) {
      // Each part must point into the caller's buffer and not into a copy.
      EXPECT_TRUE(p.begin >= c.text.data() && p.end <= c.text.data() + c.text.size());
      got.emplace_back(p.begin, p.end);
    }
    EXPECT_EQ(got, c.parts);
  }
}

TEST_F(ProductSetsTest, TreeBuilderRoundsAndEmptyProductSets) {
  intrusive_ptr<IProductSetParser> parser;
  intrusive_ptr<IProductSetTreeBuilder> tree;
  ASSERT_EQ(subsystem_->CreateProductSetParser(parser.Ref()), 0);
  ASSERT_EQ(subsystem_->CreateProductSetTreeBuilder(tree.Ref()), 0);
  // "/" separates two product sets. The first holds os and genericos, and the second holds arch.
  ASSERT_EQ(parser->ParseCombinedString(U("os=a:genericos=#x#/arch=b"), tree.get()), 0);
  intrusive_ptr<IFilter> result;
  ASSERT_EQ(tree->GetResult(result.Ref()), 0);
  const std::string text = Text(result.get());
  EXPECT_EQ(text.rfind("OR (HR (", 0), 0u);
  EXPECT_NE(text.find("OR (HR (#a#))"), std::string::npos);  // tree mode: no trailing "##"
  EXPECT_EQ(text.find("#x#"), std::string::npos);           // generic values stay out
  ASSERT_EQ(tree->GetResult(result.Ref()), 0);
  // The first GetResult took the tree, so a second call gives only the empty "OR ()".
  EXPECT_EQ(Text(result.get()), "OR ()");
  // An empty part is an empty product set, which matches everything.
  intrusive_ptr<IProductSetMatcherBuilder> mb;
  ASSERT_EQ(subsystem_->CreateProductSetMatcherBuilder(mb.Ref()), 0);
  ASSERT_EQ(parser->ParseCombinedString(U(""), mb.get()), 0);
  intrusive_ptr<IMatcher> m;
  ASSERT_EQ(mb->GetResult(m.Ref()), 0);
  EXPECT_EQ(m->Match(Entry({{"OS", "anything"}, {"Arch", "x"}}).get()), 0);
  // A failing part leaves nothing behind for the next call.
  EXPECT_EQ(parser->ParseCombinedString(U("os=a:target=x"), mb.get()), oxa::kErrUnspecifiedError);
  ASSERT_EQ(parser->ParseCombinedString(U("arch=z"), tree.get()), 0);
  ASSERT_EQ(tree->GetResult(result.Ref()), 0);
  EXPECT_EQ(Text(result.get()).find("#a#"), std::string::npos);
  // A null builder is refused before any parsing.
  EXPECT_EQ(parser->ParseCombinedString(U("a=b"), nullptr), oxa::kErrInvalidArgument);
}

TEST_F(ProductSetsTest, StringBuilderJoinsProductSets) {
  intrusive_ptr<IProductSetParser> parser;
  intrusive_ptr<IProductSetStringBuilder> text;
  ASSERT_EQ(subsystem_->CreateProductSetParser(parser.Ref()), 0);
  ASSERT_EQ(subsystem_->CreateProductSetStringBuilder(text.Ref()), 0);
  ASSERT_EQ(parser->ParseCombinedString(U("OS=Vovuru-4,5:Target=5//lang=!en:gen=#q#"), text.get()), 0);
  u16string_t out;
  ASSERT_EQ(text->GetResult(out), 0);
  // Keys and values come out lowercased, target is written before os, the empty middle part is
  // dropped, and the gen attribute does not appear.
  EXPECT_EQ(S(out), "target=5:os=vovuru-4,5/lang=!en");
  ASSERT_EQ(text->GetResult(out), 0);
  EXPECT_EQ(S(out), "");
  // The text reads back to the same product sets.
  ASSERT_EQ(parser->ParseCombinedString(U(kSdkProduct), text.get()), 0);
  ASSERT_EQ(text->GetResult(out), 0);
  const std::string once = S(out);
  // The builder's own text is parsed again, and it must produce the same text a second time.
  ASSERT_EQ(parser->ParseCombinedString(out, text.get()), 0);
  ASSERT_EQ(text->GetResult(out), 0);
  EXPECT_EQ(S(out), once);
}

TEST_F(ProductSetsTest, SubsystemFacesAndModes) {
  intrusive_ptr<IMatcherBuilder> matcherBuilder;
  ASSERT_EQ(subsystem_->CreateMatcherBuilder(matcherBuilder.Ref()), 0);
  NegatableAlternatives os;
  os.positions = {{U("v")}};
  // One position with one value "v" gives the same "HR (#v#, ##)" shape as the OS filter built
  // from a product string.
  ASSERT_EQ(matcherBuilder->AddOsFilter(os), 0);
  intrusive_ptr<IMatcher> m;
  ASSERT_EQ(matcherBuilder->GetResult(m.Ref()), 0);
  u16string_t text;
  ASSERT_EQ(m->ToString(text), 0);
  EXPECT_NE(S(text).find("HR (#v#, ##)"), std::string::npos);

  intrusive_ptr<IStringParser> strict, lenient;
  ASSERT_EQ(subsystem_->CreateStringParser(strict.Ref()), 0);
  // Passing true makes the parser lenient. The strict one refuses the unknown key "colour", while
  // the lenient one drops it and keeps "os=x".
  ASSERT_EQ(subsystem_->CreateStringParser(true, lenient.Ref()), 0);
  intrusive_ptr<IStringBuilder> sb;
  ASSERT_EQ(subsystem_->CreateStringBuilder(sb.Ref()), 0);
  EXPECT_EQ(strict->Parse(U("colour=red"), sb.get()), oxa::kErrInvalidArgument);
  EXPECT_EQ(lenient->Parse(U("colour=red:os=x"), sb.get()), 0);
  ASSERT_EQ(sb->GetResult(text), 0);
  EXPECT_EQ(S(text), "os=x");

  intrusive_ptr<oxa::IObjectFactory> classObject;
  // An unknown class id yields kErrNotImplemented, and only kFilteringSubsystemClassId yields a
  // factory.
  EXPECT_EQ(GetFilteringClassObject(0x12345678u, classObject.Ref()), oxa::kErrNotImplemented);
  ASSERT_EQ(GetFilteringClassObject(kFilteringSubsystemClassId, classObject.Ref()), 0);
  intrusive_ptr<IFilteringSubsystem> made;
  ASSERT_EQ(classObject->CreateInstance(locator_.get(), IFilteringSubsystem::kIid, made.Ref()), 0);
  intrusive_ptr<IMatcherBuilder> fromMade;
  EXPECT_EQ(made->CreateMatcherBuilder(fromMade.Ref()), 0);
  intrusive_ptr<oxa::IObject> any;
  EXPECT_EQ(classObject->QueryInterface(0, any.Ref()), oxa::kErrNotImplemented);

  intrusive_ptr<IFilteringSubsystem> none;
  auto empty = fakes::MakeTestServiceLocator();
  // Creation still succeeds with a locator that offers no services, and the failure only shows
  // when a parser is requested.
  ASSERT_EQ(CreateFilteringSubsystem(empty.get(), none.Ref()), 0);
  intrusive_ptr<IAttributeParser> p;
  EXPECT_TRUE(oxa::Failed(none->CreateAttributeParser(p.Ref())));  // no tracer
  intrusive_ptr<ISequence> seq;
  // An unknown interface id yields kErrInterfaceNotSupported from the subsystem, whereas the
  // factory answered kErrNotImplemented.
  EXPECT_EQ(subsystem_->QueryInterface(0x12345678u, seq.Ref()), oxa::kErrInterfaceNotSupported);
}

}  // namespace
}  // namespace product_sets_test
