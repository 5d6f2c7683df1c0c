// Domain generation: the engine and period rules, dictionary splitting and
// the validity test. The generated names themselves are compared with an
// independent Python model (tests/tools/dga_ref.py).
#include "varno/sources/dga.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <random>
#include <set>

#include "oxa/exceptions.h"

namespace {

using updater::dga::GenerateDomains;
using updater::dga::ParseDictionary;

// Times passed to GenerateDomains are in nanoseconds; this converts whole seconds, and int64_t
// keeps products such as 1700438400 * kNano from overflowing.
constexpr int64_t kNano = 1000000000;

// Base recipe every test starts from: 50 candidates, 2 words per name, a period of 604800 seconds
// (seven days), three TLDs and a six-word dictionary. Callers change single fields from here.
VARNO::DgaParameters Params(uint32_t total = 50, uint32_t words = 2) {
  VARNO::DgaParameters p;
  p.seed = 77;
  p.total_domains_number = total;
  p.second_level_domain_words = words;
  p.domain_ttl = 604800;
  p.tlds = {"com", "net", "org"};
  p.sld_dictionary = "alpha,beta,gamma,delta,epsilon,zeta";
  return p;
}

// Wraps a constant so the lambdas below hand GenerateDomains a fixed selection value instead of a
// random one.
uint32_t Fixed(uint32_t v) { return v; }

TEST(Dga, StandardEngineMatchesItsPublishedValue) {
  // discard(9999) followed by one call yields the 10000th output from seed 5489; this checks only
  // the library engine, independent of the domain code.
  std::mt19937 engine(5489);
  engine.discard(9999);
  EXPECT_EQ(engine(), 4123659995u);
}

TEST(Dga, DictionarySplitting) {
  const std::string text = ",one,,two,";
  // Empty entries from leading, doubled and trailing commas are skipped, and each word comes back
  // as a start offset and a length into the text rather than as a copy.
  auto words = ParseDictionary(text);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(text.substr(words[0].start, words[0].length), "one");
  EXPECT_EQ(text.substr(words[1].start, words[1].length), "two");
  // Text with no word at all, whether only commas or empty, must throw the check exception with
  // this exact message; reaching ADD_FAILURE means nothing was thrown.
  for (const char* bad : {",,,", ""}) {
    try {
      ParseDictionary(bad);
      ADD_FAILURE() << "no throw for '" << bad << "'";
    } catch (const oxa::CheckFailedException& e) {
      EXPECT_TRUE(e.message() == oxa::exception_string_t(u"Invalid SLD dictionary"));
    }
  }
}

TEST(Dga, SamePeriodGivesSameCandidatesAndSelectionOnlyPicks) {
  auto p = Params();
  // 1970-01-01 was a Thursday: weekly periods start on Thursdays 00:00 UTC.
  const int64_t monday = int64_t(1700438400) * kNano;  // 2023-11-20 00:00 UTC, a Monday
  const int64_t thursday_before = int64_t(1700092800) * kNano;
  const int64_t next_thursday = thursday_before + int64_t(604800) * kNano;
  // Limit 1000 is above total_domains_number, so the full candidate list of 50 comes back.
  auto all = GenerateDomains(monday, "update.vyl.example", 1000, p);
  ASSERT_EQ(all.size(), 50u);
  // Within one weekly period, the Thursday start and the last nanosecond before the next Thursday
  // give the same candidates. One nanosecond later a new period begins, and a different host name
  // also changes the names.
  EXPECT_EQ(GenerateDomains(thursday_before, "update.vyl.example", 1000, p), all);
  EXPECT_EQ(GenerateDomains(next_thursday - 1, "update.vyl.example", 50, p), all);
  EXPECT_NE(GenerateDomains(next_thursday, "update.vyl.example", 50, p), all);
  EXPECT_NE(GenerateDomains(monday, "other.example", 50, p), all);

  std::set<std::string> pool(all.begin(), all.end());
  // A limit below the total selects 5 names from the 50 candidates. Two different fixed selection
  // values pick different subsets, yet every picked name must be in the pool.
  auto a = GenerateDomains(monday, "update.vyl.example", 5, p, [] { return Fixed(1); });
  auto b = GenerateDomains(monday, "update.vyl.example", 5, p, [] { return Fixed(2); });
  ASSERT_EQ(a.size(), 5u);
  EXPECT_NE(a, b);
  for (const auto& n : a) EXPECT_TRUE(pool.count(n)) << n;
  // Limit zero yields an empty list, not an error.
  EXPECT_TRUE(GenerateDomains(monday, "update.vyl.example", 0, p).empty());
}

TEST(Dga, NameShapeAndSingleChoiceDraws) {
  // A single dictionary word and a single TLD leave every draw one choice, so all 6 words are "w"
  // and every name is "wwwwww.xyz". Only 3 names come back although the limit is 10.
  auto p = Params(3, 6);
  p.sld_dictionary = "w";
  p.tlds = {"xyz"};
  auto names = GenerateDomains(0, "h", 10, p);
  EXPECT_EQ(names, std::vector<std::string>(3, "wwwwww.xyz"));
}

TEST(Dga, RefusedParameters) {
  auto p = Params();
  p.second_level_domain_words = 7;
  EXPECT_THROW(GenerateDomains(0, "h", 1, p), std::bad_alloc);
  p = Params();
  p.tlds.clear();
  // No TLDs and a total one above kMaxDgaTotalDomains are refused as invalid_argument. A
  // dictionary of only a comma fails in dictionary splitting with its check exception.
  EXPECT_THROW(GenerateDomains(0, "h", 1, p), std::invalid_argument);
  p = Params(VARNO::kMaxDgaTotalDomains + 1);
  EXPECT_THROW(GenerateDomains(0, "h", 1, p), std::invalid_argument);
  p = Params();
  p.sld_dictionary = ",";
  EXPECT_THROW(GenerateDomains(0, "h", 1, p), oxa::CheckFailedException);
}

TEST(Dga, Validity) {
  struct Case {
    const char* what;
    void (*change)(VARNO::DgaParameters&);
    bool valid;
  };
  // Each case starts from Params() and applies one change. Together they show the accepted ranges:
  // 1 to 6 words, a nonzero period, 1 to kMaxDgaTotalDomains candidates, and dictionary words of
  // letters, digits and dash. A dot or a blank makes the recipe invalid.
  const Case cases[] = {
      {"defaults with data", [](VARNO::DgaParameters&) {}, true},
      {"no words", [](VARNO::DgaParameters& p) { p.second_level_domain_words = 0; }, false},
      {"six words", [](VARNO::DgaParameters& p) { p.second_level_domain_words = 6; }, true},
      {"seven words", [](VARNO::DgaParameters& p) { p.second_level_domain_words = 7; }, false},
      {"no period", [](VARNO::DgaParameters& p) { p.domain_ttl = 0; }, false},
      {"no candidates", [](VARNO::DgaParameters& p) { p.total_domains_number = 0; }, false},
      {"too many candidates", [](VARNO::DgaParameters& p) { p.total_domains_number = VARNO::kMaxDgaTotalDomains + 1; }, false},
      {"no tlds", [](VARNO::DgaParameters& p) { p.tlds.clear(); }, false},
      {"empty dictionary", [](VARNO::DgaParameters& p) { p.sld_dictionary.clear(); }, false},
      {"dash and digits", [](VARNO::DgaParameters& p) { p.sld_dictionary = "a-1,B2"; }, true},
      {"dot", [](VARNO::DgaParameters& p) { p.sld_dictionary = "a.b"; }, false},
      {"blank", [](VARNO::DgaParameters& p) { p.sld_dictionary = "a b"; }, false},
  };
  for (const Case& c : cases) {
    auto p = Params();
    c.change(p);
    EXPECT_EQ(p.isValid(), c.valid) << c.what;
  }
}

}  // namespace
