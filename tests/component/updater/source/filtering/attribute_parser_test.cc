/*
 * Tests the attribute parser, which turns index attributes such as os, target, app or generic into
 * calls on a builder. The string builder's text shows what each attribute added, and the combined
 * builder shows the typed values. The string parser feeds a whole colon-separated attribute text
 * through the same attribute parser. The fixture's Locator supplies what creation needs, and
 * Parser(lenient) decides whether an unknown name is an error.
 */
#include <gtest/gtest.h>

#include "filtering_test_support.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace attribute_parser_test {
namespace {

using namespace filtering_test;

class AttributeParserTest : public ::testing::Test {
 protected:
  // Each call makes a fresh parser from the fixture's locator and the shared filter factory; a
  // failed creation is reported, but the empty pointer is still returned.
  intrusive_ptr<IAttributeParser> Parser(bool lenient) {
    intrusive_ptr<IAttributeParser> p;
    EXPECT_EQ(CreateAttributeParser(locator_.get(), Factory().get(), lenient, p.Ref()), 0);
    return p;
  }
  intrusive_ptr<IStringBuilder> Builder() {
    intrusive_ptr<IStringBuilder> b;
    EXPECT_EQ(CreateStringBuilderCache(locator_.get(), b.Ref()), 0);
    return b;
  }
  static std::string Result(IStringBuilder* b) {
    u16string_t text;
    EXPECT_EQ(b->GetResult(text), 0);
    return S(text);
  }
  Locator locator_;
};

// What one attribute adds, in the string builder's text form.
TEST_F(AttributeParserTest, ValueSyntaxesTable) {
  struct Case {
    const char* name;
    const char* value;
    oxa::result_t code;
    const char* text;
  };
  // Names match without case and are printed lowercased, and values are lowercased too. Blanks and
  // empty ; or , pieces are dropped, and short names such as gen, genlang and appname map onto
  // their long forms. Target ranges print before single numbers, and an empty build or
  // applicationid becomes 0. instrset splits into arch for user and sysarch for kernel.
  // genericappname and genregion are accepted but add nothing.
  const Case cases[] = {
      {"OS", "Vovuru-4,5", 0, "os=vovuru-4,5"},
      {"os", "!linux;;vovuru - * ", 0, "os=!linux;vovuru-*"},
      {"lang", "!en;;ru", 0, "lang=!en;ru"},
      {"osold", "a-,b", 0, "osold=a-,b"},
      {"platform", "p", 0, "platform=p"},
      {"location", "eu-de", 0, "location=eu-de"},
      {"componentid", "a,;b", 0, "componentid=a;b"},
      {"arch", " arm , x86 ", 0, "arch=arm;x86"},
      {"sysarch", "arm", 0, "sysarch=arm"},
      {"wqt", "w", 0, "wqt=w"},
      {"packageid", "p1;p2", 0, "packageid=p1;p2"},
      {"patch", "x", 0, "patch=x"},
      {"quvappname", "q", 0, "quvappname=q"},
      {"target", "[1,3-5];*", 0, "target=[3-5,1];*"},
      {"target", "7", 0, "target=7"},
      {"target", "", 0, ""},
      {"target", "1-*,7", 0, "target=[1-*,7]"},
      {"build", "", 0, "build=0"},
      {"applicationid", "", 0, "applicationid=0"},
      {"updater", "10.1.*", 0, "updater=10.1.*"},
      {"updater", "1;2.3", 0, "updater=1;2.3"},
      {"app", "!foo|ba?* 10.1-3.*", 0, "app=!foo|ba?* 10.[1-3].*"},
      {"appname", "x", 0, "app=x "},
      {"instrset", "kernel:x86,arm;user:arm64", 0, "arch=arm64:sysarch=x86;arm"},
      {"pzrmode", "!a; b", 0, "pzrmode=!a,b"},
      {"generic", "#x#;;#y#", 0, "generic=#x#;#y#"},
      {"gen", "#x#", 0, "generic=#x#"},
      {"genericOS", "OR(#Vovuru#, #linux#)", 0, "genericos=OR (#vovuru#, #linux#)"},
      {"genlang", "not(#en#)", 0, "genericlang=NOT (#en#)"},
      {"genericappname", "whatever", 0, ""},
      {"genregion", "eu", 0, ""},
      {"target", "1;;2", oxa::kErrUnspecifiedError, ""},
      {"target", "1-2-3", oxa::kErrInvalidArgument, ""},
      {"target", "1, 2", oxa::kErrUnspecifiedError, ""},
      {"target", "2147483648", oxa::kErrUnspecifiedError, ""},
      {"target", "-5", oxa::kErrUnspecifiedError, ""},
      {"app", "foo 1.2 extra", oxa::kErrInvalidArgument, ""},
      {"app", "fo1", oxa::kErrInvalidArgument, ""},
      {"instrset", "kernel", oxa::kErrInvalidArgument, ""},
      {"generic", "not()", oxa::kErrInvalidArgument, ""},
      {"generic", "not(#a# #b#)", oxa::kErrUnexpected, ""},
      {"generic", "[5]", oxa::kErrInvalidArgument, ""},
      {"generic", "2147483648", oxa::kErrUnspecifiedError, ""},
      {"generic", "word", oxa::kErrUnspecifiedError, ""},
      {"unknown", "x", oxa::kErrInvalidArgument, ""},
  };
  auto parser = Parser(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    auto builder = Builder();
    // Each case gets a new builder, so text from an earlier case cannot mix in.
    EXPECT_EQ(parser->Parse(U(c.name), U(c.value), builder.get()), c.code);
    if (c.code == 0) {
      EXPECT_EQ(Result(builder.get()), c.text);
    }
  }
}

TEST_F(AttributeParserTest, UnknownNamesAndMissingBuilder) {
  auto builder = Builder();
  // The lenient parser skips the unknown name and returns 1, the strict one refuses it, and
  // neither writes to the builder.
  EXPECT_EQ(Parser(true)->Parse(U("colour"), U("red"), builder.get()), 1);
  EXPECT_EQ(Parser(false)->Parse(U("colour"), U("red"), builder.get()), oxa::kErrInvalidArgument);
  EXPECT_EQ(Result(builder.get()), "");
  EXPECT_EQ(Parser(true)->Parse(U("os"), U("x"), nullptr), oxa::kErrInvalidArgument);
}

// A generic attribute nested far beyond any real one is refused with an
// error (the index then counts as damaged), not recursed into.
TEST_F(AttributeParserTest, DeeplyNestedGenericValueIsRefused) {
  std::string deep;
  for (int i = 0; i < 300000; ++i) deep += "or(";
  deep += "1";
  deep.append(300000, ')');
  auto builder = Builder();
  EXPECT_EQ(Parser(false)->Parse(U("GenericArch"), U(deep), builder.get()), oxa::kErrOutOfRange);
  // The same call with shallow nesting succeeds, and only its text is in the builder, so the
  // refused call added nothing.
  EXPECT_EQ(Parser(false)->Parse(U("GenericArch"), U("or(or(1))"), builder.get()), 0);
  EXPECT_EQ(Result(builder.get()), "genericarch=OR (OR (1))");
}

TEST_F(AttributeParserTest, TypedValuesReachTheBuilder) {
  intrusive_ptr<ICombinedBuilder> combined;
  ASSERT_EQ(CreateCombinedBuilderCache(locator_.get(), combined.Ref()), 0);
  auto parser = Parser(false);
  ASSERT_EQ(parser->Parse(U("os"), U("Vovuru-4,5"), combined.get()), 0);
  ASSERT_EQ(parser->Parse(U("app"), U("!Foo|ba?* 10.1-3.*"), combined.get()), 0);
  ASSERT_EQ(parser->Parse(U("generic"), U("#x#"), combined.get()), 0);
  ProductSet record;
  EXPECT_EQ(combined->GetResult(record), 1);  // the generic value was dropped
  ASSERT_EQ(record.os.size(), 1u);
  EXPECT_FALSE(record.os[0].negated);
  // The os value is split at - into positions and at , within a position: "Vovuru-4,5" becomes
  // {vovuru} and then {4, 5}.
  EXPECT_EQ(record.os[0].positions,
            (std::vector<std::vector<u16string_t>>{{U("vovuru")}, {U("4"), U("5")}}));
  ASSERT_EQ(record.applications.size(), 1u);
  const ApplicationValue& app = record.applications[0];
  EXPECT_TRUE(app.negated);
  // The leading ! sets negated, the names split at | keep their wildcards, and Foo is lowercased.
  EXPECT_EQ(app.names, (std::vector<u16string_t>{U("foo"), U("ba?*")}));
  ASSERT_EQ(app.version.size(), 3u);
  EXPECT_EQ(app.version[0].numbers, std::vector<int32_t>{10});
  // 10.1-3.* gives one entry per dot: a plain number, the range 1 to 3, and, for the star, a range
  // with both flags set and zero bounds.
  EXPECT_EQ(app.version[1].ranges, (std::vector<Range>{{false, 1, false, 3}}));
  EXPECT_EQ(app.version[2].ranges, (std::vector<Range>{{true, 0, true, 0}}));
  ProductSet again;
  // The first GetResult took the collected values, so a second call returns 0 with an empty
  // record.
  EXPECT_EQ(combined->GetResult(again), 0);
  EXPECT_EQ(again, ProductSet());
}

TEST_F(AttributeParserTest, ExtendedStrings) {
  intrusive_ptr<IStringParser> parser;
  ASSERT_EQ(CreateStringParser(locator_.get(), Parser(false).get(), parser.Ref()), 0);
  struct Case {
    const char* text;
    oxa::result_t code;
    const char* result;
  };
  // Pairs are separated by colons, and blanks around names and values are trimmed. A trailing
  // colon, a missing = or a second = is an error, yet values parsed before the error stay in the
  // builder.
  const Case cases[] = {
      {"os=vovuru: lang=en", 0, "os=vovuru:lang=en"},
      {"", 0, ""},
      {" target = 3 ", 0, "target=3"},
      {"os=vovuru:", oxa::kErrInvalidArgument, "os=vovuru"},
      {"os", oxa::kErrInvalidArgument, ""},
      {"os=a=b", oxa::kErrInvalidArgument, ""},
      {"colour=red", oxa::kErrInvalidArgument, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto builder = Builder();
    EXPECT_EQ(parser->Parse(U(c.text), builder.get()), c.code);
    EXPECT_EQ(Result(builder.get()), c.result);  // values before a failure stay
  }
  auto builder = Builder();
  u16string_t broken = U("os=");
  broken += static_cast<char16_t>(0xD800);
  // A lone high surrogate fails conversion and gives an unspecified error rather than an argument
  // error.
  EXPECT_EQ(parser->Parse(broken, builder.get()), oxa::kErrUnspecifiedError);
  EXPECT_EQ(parser->Parse(U("os=x"), nullptr), oxa::kErrInvalidArgument);
}

TEST_F(AttributeParserTest, CreationNeedsATracer) {
  auto empty = fakes::MakeTestServiceLocator();
  intrusive_ptr<IAttributeParser> p;
  // The bare test locator, unlike the fixture's, lacks what creation needs, so creation fails and
  // p stays empty.
  EXPECT_TRUE(oxa::Failed(CreateAttributeParser(empty.get(), Factory().get(), true, p.Ref())));
  EXPECT_FALSE(p);
}

// The string builder's text reads back to the same values, negations and
// all.
TEST_F(AttributeParserTest, StringFormReadsBackToTheSameValues) {
  intrusive_ptr<IStringParser> parser;
  ASSERT_EQ(CreateStringParser(locator_.get(), Parser(false).get(), parser.Ref()), 0);
  const char* const texts[] = {
      "app=!foo|ba?* 10.[1-3].*:target=[3-5,1];*:build=0:componentid=a;b:os=!vovuru-4,5;linux:"
      "osold=x:lang=!en:platform=p:arch=arm:sysarch=x86:genericos=OR (#a#, NOT (#b#)):"
      "updater=1.2:location=!eu:wqt=w:packageid=k:pzrmode=!a,b:patch=p:quvappname=q",
      "pzrmode=a,b:lang=en-us,gb",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto builder = Builder();
    ASSERT_EQ(parser->Parse(U(text), builder.get()), 0);
    const std::string first = Result(builder.get());
    // Parsing the printed text must print the same text again, so the printed form loses no
    // negation, range or ordering.
    ASSERT_EQ(parser->Parse(U(first), builder.get()), 0);
    EXPECT_EQ(Result(builder.get()), first);
  }
}

}  // namespace
}  // namespace attribute_parser_test
