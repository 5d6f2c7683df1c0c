/*
 * Tests the filter expression language: Parse turns text into an IFilter tree, Text prints it
 * back, GetHash digests it and a matcher compares two trees. The tables fix the printed form and
 * the error code of each malformed input. The depth tests check that parsing refuses deep nesting
 * and that each walk over a deeper factory-made tree answers kErrOutOfRange. A seeded random
 * generator checks that printing and parsing again keeps both the text and the digest.
 */
#include <gtest/gtest.h>

#include <random>

#include "filtering_internal.h"
#include "filtering_test_support.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace expression_test {
namespace {

using namespace filtering_test;

TEST(FilterExpression, ParsesTheLanguageAndReportsMalformedInput) {
  struct Case {
    const char* expression;
    oxa::result_t code;
    const char* text;  // when the code is 0
  };
  // Adjacent arguments need no comma, blanks inside a number are dropped, and a leading + or zeros
  // vanish. Keywords must be lowercase, and a range needs exactly two bounds. Trailing text after
  // a top-level expression is ignored, but the same inside not() gives kErrUnexpected.
  const Case cases[] = {
      {"or(#a#,#b#)", 0, "OR (#a#, #b#)"},
      {"or(#a##b#)", 0, "OR (#a#, #b#)"},
      {"r#ab*#", 0, "R#ab*#"},
      {"#a,b (c)#", 0, "#a,b (c)#"},
      {"not(#a#)", 0, "NOT (#a#)"},
      {"or()", 0, "OR ()"},
      {"and ( )", 0, "AND ()"},
      {"hr(#vovuru#, 4, [1, 5])", 0, "HR (#vovuru#, 4, [1, 5])"},
      {"[*,10]", 0, "[*, 10]"},
      {"[ 1 , 5 ]", 0, "[1, 5]"},
      {"*", 0, "*"},
      {"42", 0, "42"},
      {"-7", 0, "-7"},
      {"+0012", 0, "12"},
      {"1 2", 0, "12"},
      {"-2147483648", 0, "-2147483648"},
      {"#a# #b#", 0, "#a#"},
      {"##", 0, "##"},
      {"and(or(1,[2,*]),not(r#x?#))", 0, "AND (OR (1, [2, *]), NOT (R#x?#))"},
      {"not()", oxa::kErrInvalidArgument, nullptr},
      {"not(#a# #b#)", oxa::kErrUnexpected, nullptr},
      {"and(#a#", oxa::kErrInvalidArgument, nullptr},
      {"or", oxa::kErrInvalidArgument, nullptr},
      {"or #a#", oxa::kErrInvalidArgument, nullptr},
      {")", oxa::kErrInvalidArgument, nullptr},
      {"", oxa::kErrInvalidArgument, nullptr},
      {"   ", oxa::kErrInvalidArgument, nullptr},
      {"[5]", oxa::kErrInvalidArgument, nullptr},
      {"[1,2,3]", oxa::kErrInvalidArgument, nullptr},
      {"[a,5]", oxa::kErrUnspecifiedError, nullptr},
      {"2147483648", oxa::kErrUnspecifiedError, nullptr},
      {"-2147483649", oxa::kErrUnspecifiedError, nullptr},
      {"#abc", oxa::kErrUnspecifiedError, nullptr},
      {"R#ab*#", oxa::kErrUnspecifiedError, nullptr},
      {"OR(#a#)", oxa::kErrUnspecifiedError, nullptr},
      {"abc", oxa::kErrUnspecifiedError, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    // code starts at 1, so a Parse that never writes it cannot pass a case that expects 0.
    oxa::result_t code = 1;
    auto f = Parse(c.expression, &code);
    EXPECT_EQ(code, c.code);
    if (c.code == 0) {
      ASSERT_TRUE(f);
      EXPECT_EQ(Text(f.get()), c.text);
    } else {
      EXPECT_FALSE(f);
    }
  }
}

std::string Nested(const std::string& open, int levels, const std::string& inner,
                   const std::string& close) {
  std::string text;
  // Reserving the final size avoids repeated growth for the 300000-level inputs.
  text.reserve((open.size() + close.size()) * static_cast<size_t>(levels) + inner.size());
  for (int i = 0; i < levels; ++i) text += open;
  text += inner;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

// Nesting is bounded before it is recursed: an index may carry any depth.
TEST(FilterExpression, NestingBeyondTheBoundIsRefused) {
  using updater::filtering::kMaxExpressionDepth;
  struct Case {
    std::string expression;
    oxa::result_t code;
  };
  // One level below kMaxExpressionDepth parses, and the bound itself is refused. Every very deep
  // form must give kErrOutOfRange and no tree: nested or, nested not, and with a first argument,
  // and the r, chain with no brackets.
  const Case cases[] = {
      {Nested("or(", kMaxExpressionDepth - 1, "1", ")"), oxa::kOk},
      {Nested("or(", kMaxExpressionDepth, "1", ")"), oxa::kErrOutOfRange},
      {Nested("or(", 300000, "1", ")"), oxa::kErrOutOfRange},
      {Nested("not(", 300000, "#a#", ")"), oxa::kErrOutOfRange},
      {Nested("and(1,", 300000, "2", ")"), oxa::kErrOutOfRange},
      {Nested("r,", 300000, "#a#", ""), oxa::kErrOutOfRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression.substr(0, 12) + " (" + std::to_string(c.expression.size()) +
                 " bytes)");
    oxa::result_t code = 1;
    auto f = Parse(c.expression, &code);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(static_cast<bool>(f), c.code == oxa::kOk);
  }
}

// Trees made through the factory may be deeper than any parsed one: every
// walk over them (text, digest, matching) answers an error, never a crash.
TEST(FilterExpression, WalksOverTreesBeyondTheBoundAnswerAnError) {
  using updater::filtering::kMaxFilterDepth;
  auto factory = Factory();
  // Wraps the parsed 1 in levels single-child OR sequences made through the factory, so the tree
  // can be deeper than anything Parse accepts.
  const auto chain = [&](int levels) {
    intrusive_ptr<IFilter> tree = Parse("1");
    for (int i = 0; i < levels; ++i) {
      intrusive_ptr<ISequence> seq;
      EXPECT_EQ(factory->CreateFilterObject(kFilterOr, seq.Ref()), 0);
      EXPECT_EQ(seq->Add(tree.get()), 0);
      tree = seq;
    }
    return tree;
  };
  Locator locator;
  auto product = Parse("1");
  intrusive_ptr<IMatcher> matcher;
  ASSERT_EQ(CreateMatcher(locator.get(), product.get(), matcher.Ref()), 0);

  // Half the walk bound stays within it, so text, digest and matching all succeed.
  auto shallow = chain(kMaxFilterDepth / 2);
  u16string_t text;
  std::vector<uint8_t> digest;
  EXPECT_EQ(shallow->ToString(text), 0);
  EXPECT_EQ(shallow->GetHash(digest), 0);
  EXPECT_EQ(matcher->Match(shallow.get()), 0);

  // Twice the bound fails every walk, both when the deep tree is the filter matched and when it is
  // the product the matcher was created with.
  auto deep = chain(kMaxFilterDepth * 2);
  EXPECT_EQ(deep->ToString(text), oxa::kErrOutOfRange);
  EXPECT_EQ(deep->GetHash(digest), oxa::kErrOutOfRange);
  EXPECT_EQ(matcher->Match(deep.get()), oxa::kErrOutOfRange);
  intrusive_ptr<IMatcher> deepProduct;
  ASSERT_EQ(CreateMatcher(locator.get(), deep.get(), deepProduct.Ref()), 0);
  EXPECT_EQ(deepProduct->Match(product.get()), oxa::kErrOutOfRange);
  // The walks leave the thread's count as they found it.
  EXPECT_EQ(shallow->ToString(text), 0);
  EXPECT_EQ(matcher->Match(shallow.get()), 0);
}

TEST(FilterExpression, TokenizerKinds) {
  using updater::filtering::TokenList;
  // The kinds come out as 1 for r and or, 2 and 3 for the round brackets, 4 for the #c# literal, 5
  // for x, 6 for bracket contents and the star, and 7 for the r# pattern; commas and the stray ]
  // give no token.
  const TokenList list(U"r#a b# or(x,[1,2]) #c# * ]");
  std::vector<std::pair<int32_t, std::u32string>> got;
  for (const auto& t : list.tokens()) got.emplace_back(t.kind, t.text);
  const std::vector<std::pair<int32_t, std::u32string>> want = {
      {1, U"r"}, {7, U"a b"}, {1, U"or"}, {2, U"("}, {5, U"x"}, {6, U"1,2"}, {3, U")"}, {4, U"c"}, {6, U"*"}};
  EXPECT_EQ(got, want);
}

// Random trees over every filter kind the parser makes; printing and
// parsing again gives the same text and the same digest.
class ExpressionGenerator {
 public:
  explicit ExpressionGenerator(uint32_t seed) : rng_(seed) {}
  std::string Next(int depth = 0) {
    // Past depth 3 only the four leaf kinds can be picked, which limits a tree to five levels.
    const int pick = static_cast<int>(rng_() % (depth > 3 ? 4 : 8));
    switch (pick) {
      case 0: return "#" + Word() + "#";
      case 1: return "r#" + Pattern() + "#";
      case 2: return std::to_string(Number());
      case 3: return Range();
      case 4: return "not(" + Next(depth + 1) + ")";
      default: {
        static const char* const ops[] = {"or", "and", "hr"};
        std::string out = std::string(ops[rng_() % 3]) + "(";
        // From zero to three arguments, so empty or(), and() and hr() are generated too.
        const int n = static_cast<int>(rng_() % 4);
        for (int i = 0; i < n; ++i) out += (i ? "," : "") + Next(depth + 1);
        return out + ")";
      }
    }
  }

 private:
  std::string Word() {
    static const char chars[] = "abz09 ,()[]-!\xd0\xb6";
    std::string s;
    for (int n = static_cast<int>(rng_() % 5); n > 0; --n) {
      const size_t i = rng_() % (sizeof chars - 3);
      s += chars[i] == '\xd0' ? std::string("\xd0\xb6") : std::string(1, chars[i]);
    }
    return s;
  }
  std::string Pattern() {
    static const char chars[] = "ab*?";
    std::string s;
    for (int n = static_cast<int>(rng_() % 5); n > 0; --n) s += chars[rng_() % 4];
    return s;
  }
  int32_t Number() {
    switch (rng_() % 4) {
      // The int32 limits are included to check that they print and parse back exactly.
      case 0: return INT32_MIN;
      case 1: return INT32_MAX;
      default: return static_cast<int32_t>(rng_() % 2001) - 1000;
    }
  }
  std::string Bound() { return rng_() % 4 == 0 ? "*" : std::to_string(Number()); }
  // One range in five is the bare star, and each bound is a star one time in four.
  std::string Range() { return rng_() % 5 == 0 ? "*" : "[" + Bound() + "," + Bound() + "]"; }
  std::mt19937 rng_;
};

// The printed form uses upper-case keywords; the attribute parser folds
// them, and so does this helper for the keywords alone.
std::string Keywords(const std::string& printed) {
  std::string out;
  bool literal = false;
  for (size_t i = 0; i < printed.size(); ++i) {
    const char c = printed[i];
    if (c == '#') literal = !literal;
    // Only ASCII capitals outside #...# literals are lowered, so the printed R#ab*# becomes
    // r#ab*#, which Parse requires, while literal text keeps its case.
    out += (!literal && c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return out;
}

TEST(FilterExpression, ParsingThePrintedFormGivesTheSameFilter) {
  // A fixed seed makes the 2000 expressions the same on every run.
  ExpressionGenerator gen(4711);
  for (int i = 0; i < 2000; ++i) {
    const std::string expression = gen.Next();
    SCOPED_TRACE(expression);
    oxa::result_t code = 1;
    auto first = Parse(expression, &code);
    ASSERT_EQ(code, 0);
    const std::string printed = Text(first.get());
    // Parsing the printed form directly would fail on upper-case keywords such as OR, which Parse
    // refuses.
    auto second = Parse(Keywords(printed), &code);
    ASSERT_EQ(code, 0) << printed;
    EXPECT_EQ(Text(second.get()), printed);
    std::vector<uint8_t> a, b;
    ASSERT_EQ(first->GetHash(a), 0);
    ASSERT_EQ(second->GetHash(b), 0);
    // Equal digests show that the reparsed tree matches the first one, not just its text.
    EXPECT_EQ(a, b);
  }
}

}  // namespace
}  // namespace expression_test
