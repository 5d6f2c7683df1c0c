/*
 * Tests the matcher, which holds a product filter and answers whether a given filter fits it. It
 * returns 0 for a fit, kErrNotFound for no fit and kErrUnspecifiedError for shapes it does not
 * compare. The fixture parses both expressions, builds a matcher over the product through its
 * locator and returns the code. A table covers strings, patterns, numbers, ranges and the OR, NOT,
 * HR and AND sequences. Other tests cover a null filter, text output, a locator without the
 * tracer, and use from several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "filtering_test_support.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace matcher_test {
namespace {

using namespace filtering_test;

class MatcherTest : public ::testing::Test {
 protected:
  oxa::result_t Match(const std::string& product, const std::string& filter) {
    auto p = Parse(product);
    auto f = Parse(filter);
    EXPECT_TRUE(p && f) << product << " / " << filter;
    intrusive_ptr<IMatcher> m;
    EXPECT_EQ(CreateMatcher(locator_.get(), p.get(), m.Ref()), 0);
    return m->Match(f.get());
  }
  Locator locator_;
};

TEST_F(MatcherTest, ComparisonTable) {
  constexpr oxa::result_t kNo = oxa::kErrNotFound;
  constexpr oxa::result_t kBad = oxa::kErrUnspecifiedError;
  struct Case {
    const char* product;
    const char* filter;
    oxa::result_t code;
  };
  // Strings compare exactly, case included. A product string matches a number only with the same
  // digits, so #012# misses 12. Ranges fit when they overlap, ends included. An OR product fits if
  // any alternative fits, and an empty OR filter fits anything. An HR filter fits when it is a
  // leading part of the product's HR, and an empty HR product takes any filter.
  const Case cases[] = {
      {"#vovuru#", "#vovuru#", 0},
      {"#vovuru#", "#Vovuru#", kNo},
      {"#arm64#", "r#arm*#", 0},
      {"#arm64#", "r#x*#", kNo},
      {"5", "[1,10]", 0},
      {"5", "[6,*]", kNo},
      {"5", "*", 0},
      {"5", "5", 0},
      {"5", "6", kNo},
      {"#12#", "12", 0},
      {"#012#", "12", kNo},
      {"[1,5]", "[5,9]", 0},
      {"[1,5]", "[6,9]", kNo},
      {"[*,5]", "[*,0]", 0},
      {"or(#a#,#b#)", "#b#", 0},
      {"or(#a#,#b#)", "#c#", kNo},
      {"or(#a#,#b#)", "or()", 0},
      {"or(#a#,#b#)", "or(#c#,#b#)", 0},
      {"or(#a#,#b#)", "or(#c#,#d#)", kNo},
      {"#a#", "not(#a#)", kNo},
      {"#a#", "not(#b#)", 0},
      {"hr(#vovuru#,#4#)", "hr(#vovuru#)", 0},
      {"hr(#vovuru#,#4#)", "hr(#vovuru#,#5#)", kNo},
      {"hr(#vovuru#,#4#)", "#vovuru#", 0},
      {"hr(#vovuru#,#4#)", "#4#", kNo},
      {"hr()", "#x#", 0},
      {"or(hr(#a#),hr(#b#))", "hr(#b#, #c#)", 0},
      {"and(#a#,#b#)", "and(#a#,#b#)", 0},
      {"and(#a#,#b#)", "and(#a#)", kNo},
      {"and()", "and()", 0},
      {"#a#", "and(#a#)", 0},
      {"#a#", "and()", 0},
      {"#a#", "and(#a#,#b#)", kBad},
      {"#a#", "[1,2]", kBad},
      {"r#a#", "r#a#", kBad},
  };
  // The kBad rows are a string product against an AND of two or against a range, and a pattern
  // used as the product.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.product) + " / " + c.filter);
    EXPECT_EQ(Match(c.product, c.filter), c.code);
  }
}

TEST_F(MatcherTest, MissingFilterAndText) {
  auto p = Parse("or(#a#, 5)");
  intrusive_ptr<IMatcher> m;
  ASSERT_EQ(CreateMatcher(locator_.get(), p.get(), m.Ref()), 0);
  EXPECT_EQ(m->Match(nullptr), oxa::kErrInvalidArgument);
  u16string_t text;
  ASSERT_EQ(m->ToString(text), 0);
  EXPECT_EQ(S(text), "OR (#a#, 5)");
  auto empty = fakes::MakeTestServiceLocator();
  intrusive_ptr<IMatcher> none;
  // A locator lacking the recording tracer makes CreateMatcher fail.
  EXPECT_TRUE(oxa::Failed(CreateMatcher(empty.get(), p.get(), none.Ref())));
}

// Several threads match shared filters through one matcher and through
// matchers sharing the product filter; every answer is the one a single
// thread gets (run under ThreadSanitizer in CI).
TEST_F(MatcherTest, ConcurrentMatchesOnSharedFilters) {
  auto product = Parse("or(hr(#vovuru#, or(#4#, #5#)), hr(#linux#))");
  const char* const filters[] = {"hr(#vovuru#, #5#)", "hr(#linux#, #2#)", "or(#x#, hr(#vovuru#))",
                                 "not(hr(#vovuru#))", "hr(#bsd#)", "or(or(#y#), #vovuru#)"};
  std::vector<intrusive_ptr<IFilter>> shared;
  std::vector<oxa::result_t> expected;
  intrusive_ptr<IMatcher> one, two;
  ASSERT_EQ(CreateMatcher(locator_.get(), product.get(), one.Ref()), 0);
  ASSERT_EQ(CreateMatcher(locator_.get(), product.get(), two.Ref()), 0);
  for (const char* f : filters) {
    shared.push_back(Parse(f));
    // The expected answers are taken on one thread before any other thread starts.
    expected.push_back(one->Match(shared.back().get()));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads use one and even threads use two, so a shared matcher and two matchers over
      // one product filter are both exercised.
      IMatcher* m = t % 2 ? one.get() : two.get();
      for (int i = 0; i < 500; ++i) {
        // Offsetting by t makes the threads start on different filters.
        const size_t k = static_cast<size_t>(i + t) % shared.size();
        if (m->Match(shared[k].get()) != expected[k]) ++wrong;
        std::vector<uint8_t> digest;
        // Reading digests runs at the same time as matching on the same filters.
        if (shared[k]->GetHash(digest) != 0) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Also pins the single-threaded answers themselves, so an answer that is wrong on every thread
  // still fails.
  EXPECT_EQ(expected, (std::vector<oxa::result_t>{0, 0, 0, oxa::kErrNotFound, oxa::kErrNotFound, 0}));
}

}  // namespace
}  // namespace matcher_test
