/*
 * Tests the builders that turn per-kind filter values into a filter tree: an HR root holding
 * nineteen OR sequences, one per kind, flagged 1 to 19 in kind order. Each Add call feeds a value
 * into the current round, and GetResult hands out the finished tree and starts a fresh round. Tree
 * mode and matcher mode differ in how OS and language positions end. A caching builder wraps a
 * counting builder so the tests see when equal value sets reuse a tree without reaching the inner
 * builder. A string builder renders the same kinds of values as text.
 */
#include <gtest/gtest.h>

#include "filtering_test_support.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace filter_builder_test {
namespace {

using namespace filtering_test;

// Each inner vector is one position and its strings are that position's alternatives, converted to
// UTF-16. An empty inner vector gives a position with no alternatives, which the tree prints as OR
// ().
NegatableAlternatives Os(std::vector<std::vector<std::string>> positions, bool negated = false) {
  NegatableAlternatives v;
  v.negated = negated;
  for (const auto& p : positions) {
    std::vector<u16string_t> alts;
    for (const auto& s : p) alts.push_back(U(s));
    v.positions.push_back(alts);
  }
  return v;
}

// Numbers and ranges stay in separate lists. The tree builder prints the numbers first and then
// the ranges, as in OR (7, 9, [1, 3]).
NumberSet Numbers(std::vector<int32_t> numbers, std::vector<Range> ranges = {}) {
  NumberSet s;
  s.numbers = std::move(numbers);
  s.ranges = std::move(ranges);
  return s;
}

// The children of a tree's kind sequences, by kind.
std::vector<std::string> Kinds(IFilter* tree) {
  std::vector<std::string> out;
  intrusive_ptr<IFilterEnum> e;
  // The cast assumes the root is a sequence, as the tree builder's HR root is.
  EXPECT_EQ(static_cast<ISequence*>(tree)->GetEnumerator(e.Ref()), 0);
  intrusive_ptr<IFilter> kind;
  while (e->Next(kind.Ref()) == oxa::kOk) {
    std::string text = Text(kind.get());
    // Drops the four characters before the children and the closing parenthesis: "OR ()" has size
    // 5 and gives substr(4, 0), which is "", while "OR (7, 9)" gives "7, 9".
    out.push_back(text.substr(4, text.size() - 5));  // inside "OR (" ... ")"
  }
  return out;
}

// Each test gets its own Locator. Tree makes a builder over it and a fresh library factory, in
// tree mode (false) or matcher mode (true).
class FilterBuilderTest : public ::testing::Test {
 protected:
  intrusive_ptr<ITreeBuilder> Tree(bool matcherMode) {
    intrusive_ptr<ITreeBuilder> b;
    EXPECT_EQ(CreateTreeFilterBuilder(locator_.get(), Factory().get(), matcherMode, b.Ref()), 0);
    return b;
  }
  // GetResult also ends the builder's round, so two Result calls on one builder give two different
  // trees.
  static intrusive_ptr<IFilter> Result(ITreeBuilder* b) {
    intrusive_ptr<IFilter> f;
    EXPECT_EQ(b->GetResult(f.Ref()), 0);
    return f;
  }
  Locator locator_;
};

TEST_F(FilterBuilderTest, EmptyTreeHasNineteenTaggedKinds) {
  auto tree = Result(Tree(false).get());
  uint32_t type = 0;
  tree->GetType(type);
  EXPECT_EQ(type, uint32_t{kFilterHr});
  intrusive_ptr<IFilterEnum> e;
  ASSERT_EQ(static_cast<ISequence*>(tree.get())->GetEnumerator(e.Ref()), 0);
  intrusive_ptr<IFilter> kind;
  uint8_t flag = 0;
  while (e->Next(kind.Ref()) == oxa::kOk) {
    EXPECT_EQ(Text(kind.get()), "OR ()");
    auto seq = oxa::QueryInterfaceT<ISequence>(kind.get());
    ASSERT_TRUE(seq);
    // Flags count up from 1 in enumeration order, so index n carries flag n+1; the arch kind at
    // index 8 carries flag 9.
    EXPECT_EQ(seq->GetFlag(), ++flag);
  }
  EXPECT_EQ(flag, 19);
}

TEST_F(FilterBuilderTest, ValueShapesInTreeAndMatcherMode) {
  ApplicationValue app;
  app.negated = true;
  app.names = {U("foo"), U("ba?*")};
  // Range fields read as: lower end open, lower value, upper end open, upper value. So {false, 1,
  // false, 3} prints [1, 3] and {true, 0, true, 0} prints *.
  app.version = {Numbers({10}), Numbers({}, {{false, 1, false, 3}}), Numbers({}, {{true, 0, true, 0}})};
  ApplicationValue any;
  // A * among the names lets the names match anything: this application prints AND (OR (), HR ()),
  // and an empty OR filter fits every product in the matcher test.
  any.names = {U("x"), U("*"), U("y")};
  NegatableStrings pzr;
  pzr.negated = true;
  pzr.values = {U("a"), U("b")};
  auto fill = [&](ITreeBuilder* b) {
    EXPECT_EQ(b->AddApplicationFilter(app), 0);
    EXPECT_EQ(b->AddApplicationFilter(any), 0);
    EXPECT_EQ(b->AddTargetFilter(Numbers({7, 9}, {{false, 1, false, 3}})), 0);
    EXPECT_EQ(b->AddOsFilter(Os({{"vovuru"}, {"4", "5"}, {"*"}})), 0);
    EXPECT_EQ(b->AddLanguageFilter(Os({{"e?"}, {}, {"*", "x"}, {"gb"}}, true)), 0);
    EXPECT_EQ(b->AddUpdaterFilter({Numbers({1}), Numbers({2})}), 0);
    EXPECT_EQ(b->AddPzrModeFilter(pzr), 0);
    EXPECT_EQ(b->AddComponentFilter(U("k*")), 0);
    EXPECT_EQ(b->AddFilter(kKindGeneric, Parse("[1,2]").get()), 0);
  };
  auto tree = Tree(false);
  fill(tree.get());
  // The negated application wraps its whole AND in NOT, and both applications sit in kind 0's one
  // OR. A name holding ? or * becomes a pattern (R#...#) and other names stay strings, but the
  // component kind at index 4 keeps k* as a plain string.
  auto kinds = Kinds(Result(tree.get()).get());
  EXPECT_EQ(kinds[0],
            "NOT (AND (OR (#foo#, R#ba?*#), HR (OR (10), OR ([1, 3]), OR (*)))), AND (OR (), HR ())");
  EXPECT_EQ(kinds[1], "OR (7, 9, [1, 3])");
  EXPECT_EQ(kinds[4], "#k*#");
  // In tree mode the trailing * position is dropped. A single alternative unwraps to a plain
  // string, and several alternatives become an OR.
  EXPECT_EQ(kinds[5], "HR (#vovuru#, OR (#4#, #5#))");
  // In the middle, both an empty position and a position holding * print OR ().
  EXPECT_EQ(kinds[7], "NOT (HR (R#e?#, OR (), #gb#))");
  EXPECT_EQ(kinds[10], "[1, 2]");
  EXPECT_EQ(kinds[11], "HR (OR (1), OR (2))");
  EXPECT_EQ(kinds[15], "NOT (OR (#a#, #b#))");

  auto matcher = Tree(true);
  fill(matcher.get());
  kinds = Kinds(Result(matcher.get()).get());
  // Matcher mode keeps the trailing * as OR () and appends an empty string ## after the last
  // position, for both OS and language.
  EXPECT_EQ(kinds[5], "HR (#vovuru#, OR (#4#, #5#), OR (), ##)");
  EXPECT_EQ(kinds[7], "NOT (HR (R#e?#, OR (), #gb#, ##))");
}

TEST_F(FilterBuilderTest, EachResultStartsANewRound) {
  auto b = Tree(false);
  ASSERT_EQ(b->AddArchFilter(U("arm")), 0);
  auto first = Result(b.get());
  const std::string before = Text(first.get());
  ASSERT_EQ(b->AddArchFilter(U("x86")), 0);
  auto second = Result(b.get());
  // A later round must leave a tree that was already handed out unchanged.
  EXPECT_EQ(Text(first.get()), before);
  EXPECT_EQ(Kinds(second.get())[8], "#x86#");
  // The round after a result starts empty: the arch kind prints OR (), which Kinds turns into "".
  EXPECT_EQ(Kinds(Result(b.get()).get())[8], "");
  // AddFilter rejects a null filter and kind 19, which lies past the last of the nineteen kinds (0
  // to 18).
  EXPECT_EQ(b->AddFilter(kKindArch, nullptr), oxa::kErrInvalidArgument);
  EXPECT_EQ(b->AddFilter(19, Parse("1").get()), oxa::kErrInvalidArgument);
}

// Hands every call to the library's factory; counts the sequences made.
class ForwardingFactory : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                          public oxa::object::Ifaces<IFilterFactory> {
 public:
  // Only sequence creations are counted; every other overload forwards the call untouched.
  int sequences = 0;
  oxa::result_t CreateFilterObject(const uint32_t& type, ISequence** out) noexcept override {
    ++sequences;
    return inner_->CreateFilterObject(type, out);
  }
  oxa::result_t CreateFilterObject(const u16string_t& t, IFilterString** out) noexcept override {
    return inner_->CreateFilterObject(t, out);
  }
  oxa::result_t CreateFilterObject(const u16string_t& t, IFilterRegexp** out) noexcept override {
    return inner_->CreateFilterObject(t, out);
  }
  oxa::result_t CreateFilterObject(const u16string_t& t, IFilter** out) noexcept override {
    return inner_->CreateFilterObject(t, out);
  }
  oxa::result_t CreateFilterObject(int32_t v, IFilterNumber** out) noexcept override {
    return inner_->CreateFilterObject(v, out);
  }
  oxa::result_t CreateFilterObject(const Range& r, IFilterRange** out) noexcept override {
    return inner_->CreateFilterObject(r, out);
  }
  oxa::result_t CreateFilterObject(IFilter* f, IFilterNegate** out) noexcept override {
    return inner_->CreateFilterObject(f, out);
  }

 private:
  // Each ForwardingFactory gets its own library factory when the object is created.
  intrusive_ptr<IFilterFactory> inner_ = Factory();
};

// Trees share their memory between results; every sequence must still live
// exactly as long as its own references, in any order of release.
TEST_F(FilterBuilderTest, KindSequencesOutliveTheirTreeAndBuilder) {
  // This is the count of live library objects before the test. Any sequence or tree still alive at
  // the end would keep the count above it.
  const int32_t objectsBefore = oxa::GetObjectModuleCount();
  std::vector<intrusive_ptr<ISequence>> kept;
  std::vector<intrusive_ptr<IFilter>> roots;
  {
    auto b = Tree(false);
    for (int i = 0; i < 150; ++i) {  // several trees' worth of shared memory
      ASSERT_EQ(b->AddArchFilter(U("a" + std::to_string(i))), 0);
      auto tree = Result(b.get());
      intrusive_ptr<IFilterEnum> e;
      ASSERT_EQ(static_cast<ISequence*>(tree.get())->GetEnumerator(e.Ref()), 0);
      intrusive_ptr<IFilter> kind;
      // Nine Next calls leave kind at index 8, the arch sequence holding this round's #a<i>#.
      for (int k = 0; k <= 8; ++k) ASSERT_EQ(e->Next(kind.Ref()), oxa::kOk);
      kept.push_back(oxa::QueryInterfaceT<ISequence>(kind.get()));
      // Only every third root is kept, so roots[j] is the tree of round 3j.
      if (i % 3 == 0) roots.push_back(tree);
    }
  }
  // Releases the even-indexed roots while their arch sequences are still held in kept.
  for (size_t i = 0; i < roots.size(); i += 2) roots[i].reset();
  for (size_t i = 0; i < kept.size(); ++i) {
    // Adding must still work after the builder, and for some sequences their tree, has been
    // released. Flag 9 shows the sequence is still tagged as the arch kind.
    ASSERT_EQ(kept[i]->Add(Parse("7").get()), 0);
    EXPECT_EQ(Text(kept[i].get()), "OR (#a" + std::to_string(i) + "#, 7)");
    EXPECT_EQ(kept[i]->GetFlag(), 9);
  }
  // An odd-indexed root still shares its arch sequence with kept, so the 7 added above shows in
  // it. For example, roots[1] is round 3 and prints #a3#, 7.
  for (size_t i = 1; i < roots.size(); i += 2) {
    EXPECT_EQ(Kinds(roots[i].get())[8], "#a" + std::to_string(i * 3) + "#, 7");
  }
  // Releases kept back to front and then the remaining roots, which is a release order different
  // from the order of creation.
  for (size_t i = kept.size(); i-- > 0;) kept[i].reset();
  roots.clear();
  EXPECT_EQ(oxa::GetObjectModuleCount(), objectsBefore);
}

TEST_F(FilterBuilderTest, AnotherFactoryMakesTheWholeTreeItself) {
  auto factory = oxa::MakeObject<ForwardingFactory>();
  intrusive_ptr<ITreeBuilder> b;
  ASSERT_EQ(CreateTreeFilterBuilder(locator_.get(), factory.get(), false, b.Ref()), 0);
  ASSERT_EQ(b->AddArchFilter(U("arm")), 0);
  auto ours = Tree(false);
  ASSERT_EQ(ours->AddArchFilter(U("arm")), 0);
  auto theirs = Result(b.get());
  // Equal text from both builders means the builder made its nodes through the factory it was
  // given.
  EXPECT_EQ(Text(theirs.get()), Text(Result(ours.get()).get()));
  // Each tree has twenty sequences: the HR root plus its nineteen kind ORs.
  EXPECT_EQ(factory->sequences, 2 * 20);  // this result's tree and the next round's
}

// Counts the calls that reach a tree builder.
class CountingTreeBuilder : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                            public oxa::object::Ifaces<ITreeBuilder> {
 public:
  explicit CountingTreeBuilder(intrusive_ptr<ITreeBuilder> inner) : inner_(std::move(inner)) {}
  // Counts every forwarded call, GetResult included. COUNT writes one forwarding override per
  // single-argument method.
  int calls = 0;
#define COUNT(NAME, T) \
  oxa::result_t NAME(T v) noexcept override { ++calls; return inner_->NAME(v); }
  // AddFilter takes two arguments, so it is written out by hand instead of with COUNT.
  oxa::result_t AddFilter(uint32_t k, IFilter* f) noexcept override { ++calls; return inner_->AddFilter(k, f); }
  COUNT(AddApplicationFilter, const ApplicationValue&)
  COUNT(AddTargetFilter, const NumberSet&)
  COUNT(AddApplicationIdFilter, const NumberSet&)
  COUNT(AddBuildFilter, const NumberSet&)
  COUNT(AddComponentFilter, const u16string_t&)
  COUNT(AddOsFilter, const NegatableAlternatives&)
  COUNT(AddOsOldFilter, const NegatableAlternatives&)
  COUNT(AddLanguageFilter, const NegatableAlternatives&)
  COUNT(AddPlatformFilter, const NegatableAlternatives&)
  COUNT(AddArchFilter, const u16string_t&)
  COUNT(AddSysArchFilter, const u16string_t&)
  COUNT(AddUpdaterFilter, const Version&)
  COUNT(AddLocationFilter, const NegatableAlternatives&)
  COUNT(AddWqtFilter, const u16string_t&)
  COUNT(AddPackageIdFilter, const u16string_t&)
  COUNT(AddPzrModeFilter, const NegatableStrings&)
  COUNT(AddPatchFilter, const u16string_t&)
  COUNT(AddQuvAppNameFilter, const u16string_t&)
  COUNT(GetResult, IFilter**)
#undef COUNT

 private:
  intrusive_ptr<ITreeBuilder> inner_;
};

class FilterBuilderCacheTest : public FilterBuilderTest {
 protected:
  void SetUp() override {
    // The cache sits in front of a counting tree builder, so each test can see which calls reach
    // the inner builder.
    counting_ = oxa::MakeObject<CountingTreeBuilder>(Tree(false));
    ASSERT_EQ(CreateCachedTreeBuilder(locator_.get(), counting_.get(), cache_.Ref()), 0);
  }
  intrusive_ptr<oxa::Object<CountingTreeBuilder>> counting_;
  intrusive_ptr<ITreeBuilder> cache_;
};

TEST_F(FilterBuilderCacheTest, EqualValueSetsShareOneTreeWithoutTheInnerBuilder) {
  auto round = [&](const char* os) {
    EXPECT_EQ(cache_->AddOsFilter(Os({{os}, {"4"}})), 0);
    EXPECT_EQ(cache_->AddTargetFilter(Numbers({5})), 0);
    EXPECT_EQ(cache_->AddFilter(kKindGeneric, Parse("or(#a#, 1)").get()), 0);
    return Result(cache_.get());
  };
  auto first = round("vovuru");
  const int calls = counting_->calls;
  // Three adds plus one GetResult: on a miss, every value of the round and the result request
  // reach the inner builder.
  EXPECT_EQ(calls, 4);
  auto second = round("vovuru");
  // An equal set of values returns the very same tree object, and no call reaches the inner
  // builder.
  EXPECT_EQ(second.get(), first.get());
  EXPECT_EQ(counting_->calls, calls);
  // Changing one OS alternative changes the key, so the inner builder is used again.
  auto other = round("linux");
  EXPECT_NE(other.get(), first.get());
  EXPECT_GT(counting_->calls, calls);
  // No values: the inner builder's empty tree, memoised too.
  auto empty1 = Result(cache_.get());
  auto empty2 = Result(cache_.get());
  EXPECT_EQ(empty1.get(), empty2.get());
  // Nineteen kinds, each printing OR (), which Kinds turns into empty strings.
  EXPECT_EQ(Kinds(empty1.get()), std::vector<std::string>(19));
}

TEST_F(FilterBuilderCacheTest, KindAndNegationTakePartInTheKey) {
  std::vector<IFilter*> seen;
  // keep holds every result alive, so no new tree can reuse a freed tree's address and make the
  // EXPECT_NE checks fail.
  std::vector<intrusive_ptr<IFilter>> keep;
  auto take = [&] {
    keep.push_back(Result(cache_.get()));
    for (IFilter* f : seen) EXPECT_NE(f, keep.back().get());
    seen.push_back(keep.back().get());
  };
  // The same number under target, build and application id must give three different keys.
  ASSERT_EQ(cache_->AddTargetFilter(Numbers({3})), 0);
  take();
  ASSERT_EQ(cache_->AddBuildFilter(Numbers({3})), 0);
  take();
  ASSERT_EQ(cache_->AddApplicationIdFilter(Numbers({3})), 0);
  take();
  // OS and old OS, then a negated OS, then a generic AddFilter under the OS kind and under the
  // language kind: each must give a new tree.
  ASSERT_EQ(cache_->AddOsFilter(Os({{"x"}})), 0);
  take();
  ASSERT_EQ(cache_->AddOsOldFilter(Os({{"x"}})), 0);
  take();
  ASSERT_EQ(cache_->AddOsFilter(Os({{"x"}}, true)), 0);
  take();
  ASSERT_EQ(cache_->AddFilter(kKindOs, Parse("#x#").get()), 0);
  take();
  ASSERT_EQ(cache_->AddFilter(kKindLang, Parse("#x#").get()), 0);
  take();
  ASSERT_EQ(cache_->AddComponentFilter(U("ab")), 0);
  take();
  // Two components a and b must not key like the single component ab, although their characters
  // run together.
  ASSERT_EQ(cache_->AddComponentFilter(U("a")), 0);
  ASSERT_EQ(cache_->AddComponentFilter(U("b")), 0);
  take();
}

// The filters' digests share tags between types: a range open at both ends
// and the pattern of the one character U+4949 digest the same bytes. The
// cache still keeps their trees apart, and equal expressions still meet.
TEST_F(FilterBuilderCacheTest, ExpressionsWithEqualDigestsKeepTheirOwnTrees) {
  std::vector<uint8_t> rangeDigest, patternDigest;
  // "*" parses to a range open at both ends; the second expression parses to a one-character
  // pattern.
  ASSERT_EQ(Parse("*")->GetHash(rangeDigest), 0);
  ASSERT_EQ(Parse("r#\xE4\xA5\x89#")->GetHash(patternDigest), 0);
  ASSERT_EQ(rangeDigest, patternDigest);
  // The OR-wrapped pair repeats the collision one level down, because an OR's digest is its tag
  // followed by its children's digests, as the filters test shows.
  const struct {
    uint32_t kind;
    const char* expression;
    const char* holds;
  } rounds[] = {
      {kKindArch, "*", "*"},
      {kKindArch, "r#\xE4\xA5\x89#", "R#\xE4\xA5\x89#"},
      {kKindSysArch, "*", "*"},
      {kKindArch, "or(*)", "OR (*)"},
      {kKindArch, "or(r#\xE4\xA5\x89#)", "OR (R#\xE4\xA5\x89#)"},
  };
  std::vector<intrusive_ptr<IFilter>> trees;
  for (const auto& r : rounds) {
    SCOPED_TRACE(r.expression);
    ASSERT_EQ(cache_->AddFilter(r.kind, Parse(r.expression).get()), 0);
    trees.push_back(Result(cache_.get()));
    EXPECT_NE(Text(trees.back().get()).find(r.holds), std::string::npos)
        << Text(trees.back().get());
    // The new tree must differ from every earlier one; trees keeps all of them alive.
    for (size_t i = 0; i + 1 < trees.size(); ++i) EXPECT_NE(trees[i].get(), trees.back().get());
  }
  // From here on no call may reach the inner builder: repeating round two must hit the cache and
  // return that round's tree.
  const int calls = counting_->calls;
  ASSERT_EQ(cache_->AddFilter(kKindArch, Parse("r#\xE4\xA5\x89#").get()), 0);
  EXPECT_EQ(Result(cache_.get()).get(), trees[1].get());
  EXPECT_EQ(counting_->calls, calls);
}

TEST_F(FilterBuilderTest, StringAndCombinedResults) {
  intrusive_ptr<IStringBuilder> text;
  ASSERT_EQ(CreateStringBuilderCache(locator_.get(), text.Ref()), 0);
  u16string_t out;
  // Before any value is added, the result is empty text.
  ASSERT_EQ(text->GetResult(out), 0);
  EXPECT_EQ(S(out), "");
  ASSERT_EQ(text->AddTargetFilter(Numbers({5})), 0);
  ASSERT_EQ(text->AddOsFilter(Os({{"vovuru"}, {"4", "5"}})), 0);
  ASSERT_EQ(text->AddComponentFilter(U("a")), 0);
  ASSERT_EQ(text->AddComponentFilter(U("b")), 0);
  ASSERT_EQ(text->AddBuildFilter(Numbers({7}, {{false, 1, true, 0}})), 0);
  ASSERT_EQ(text->AddBuildFilter(Numbers({3})), 0);
  ASSERT_EQ(text->AddBuildFilter(Numbers({}, {{true, 0, true, 0}, {false, 1, false, 2}})), 0);
  ASSERT_EQ(text->AddBuildFilter(Numbers({})), 0);
  ASSERT_EQ(text->GetResult(out), 0);
  // Sections come out as target, build, componentid, os, which is not the call order. Repeated
  // kinds join with ;, OS positions with - and alternatives with ,. Within a set the range comes
  // before the number, a range open above prints 1-*, a fully open one prints *, and an empty set
  // prints [].
  EXPECT_EQ(S(out), "target=5:build=[1-*,7];3;*;[]:componentid=a;b:os=vovuru-4,5");
  intrusive_ptr<IMatcherBuilder> asMatcher;
  // The string builder also answers to IMatcherBuilder, but asking it for a matcher here reports
  // kErrNotInitialized.
  EXPECT_EQ(text->QueryInterface(IMatcherBuilder::kIid, asMatcher.Ref()), 0);
  intrusive_ptr<IMatcher> m;
  EXPECT_EQ(asMatcher->GetResult(m.Ref()), oxa::kErrNotInitialized);
}

}  // namespace
}  // namespace filter_builder_test
