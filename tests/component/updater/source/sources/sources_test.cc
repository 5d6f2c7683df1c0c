// Source records, the run's source list and the ordering of mirror sites
// under scripted random sequences.
#include "varno/sources/sources.h"

#include <gtest/gtest.h>

#include "scripted_sequence.h"

namespace VARNO {
namespace {

// Collects URLs in order for comparison.
std::vector<NoCaseString> Urls(const std::vector<SiteInfo>& sites) {
  std::vector<NoCaseString> out;
  for (const SiteInfo& s : sites) out.push_back(s.url);
  return out;
}

// Builds a site with the "diffs/" folder and parses its regions, which the ordering functions
// match against.
SiteInfo Site(const char* region, const char* url, double weight) {
  SiteInfo s(region, url, "diffs/", weight);
  s.parseRegions();
  return s;
}

TEST(Sources, TextsAndEquality) {
  EXPECT_EQ(SourceTypeText(3), "Quorvanta Laboratory Secure");
  // An unknown type gets a text naming the number, while an unknown origin gives an empty text.
  EXPECT_EQ(SourceTypeText(9), "undefined source type 9");
  EXPECT_EQ(SourceOriginText(2), "dga");
  EXPECT_EQ(SourceOriginText(7), "");

  // Each run of backslashes becomes one slash and a trailing slash is added. A user URL with the
  // last flag false gets mode 2, and a maker source gets mode 1.
  Source s("http://a.example/", kSourceUserUrl, true, "d\\\\x", false);
  EXPECT_EQ(s.differenceFolder.str(), "d/x/");
  EXPECT_EQ(s.differenceMode, 2u);
  EXPECT_EQ(s.toString(), "user defined URL http://a.example/, proxy enabled, difference path 'd/x/'");
  Source m("", kSourceMaker, false, "diffs", false);
  EXPECT_EQ(m.differenceMode, 1u);
  EXPECT_EQ(m.toString(), "Quorvanta Laboratory , proxy disabled, difference path 'diffs/'");
  Source local("/srv/upd/", kSourceLocalTrusted, false, "diffs/", false);
  // Local trusted sources print no proxy part.
  EXPECT_EQ(local.toString(), "local trusted /srv/upd/, difference path 'diffs/'");

  Source t = s;
  t.url = "HTTP://A.EXAMPLE/";
  t.differenceMode = 0;
  t.makerEquivalent = true;
  t.origin = 1;
  // Equality ignores URL case as well as mode, makerEquivalent and origin, but useProxy counts.
  EXPECT_EQ(s, t);  // mode, flag and origin do not count
  t.useProxy = false;
  EXPECT_NE(s, t);

  // The urgent source keeps the difference folder of s but takes the given URL with a slash
  // appended, the special maker type and the urgent origin. A generated source's scheme comes from
  // the flag, https when true.
  Source u = MakeUrgentSource(s, "https://u.example");
  EXPECT_EQ(u.url.str(), "https://u.example/");
  EXPECT_EQ(u.type, kSourceMakerSpecial);
  EXPECT_EQ(u.origin, kOriginUrgent);
  EXPECT_EQ(u.differenceFolder, s.differenceFolder);
  Source g = MakeGeneratedSource(s, false, "abc.net");
  EXPECT_EQ(g.url.str(), "http://abc.net/");
  EXPECT_EQ(g.origin, kOriginGenerated);
  EXPECT_EQ(MakeGeneratedSource(s, true, "abc.net").url.str(), "https://abc.net/");
}

TEST(Sources, ListAddsOnceAndAppliesProxyOnlyWhereItCan) {
  SourceList list;
  EXPECT_TRUE(list.add(kSourceUserUrl, "http://Mirror.example/upd", true, "diffs/", false));
  // A second add that differs only in case and trailing slash is refused as a duplicate.
  EXPECT_FALSE(list.add(kSourceUserUrl, "HTTP://mirror.example/UPD/", true, "diffs", false));
  EXPECT_TRUE(list.add(kSourceUserUrl, "/local/folder", true, "diffs/", true));
  EXPECT_FALSE(list.sources()[1].useProxy);  // a local folder never goes through the proxy
  // This six-argument add yields difference mode 0, and its empty difference folder becomes "/".
  EXPECT_TRUE(list.add(kSourceMakerSecure, "", true, 0, "", false));
  EXPECT_TRUE(list.sources()[2].useProxy);
  EXPECT_EQ(list.sources()[2].differenceMode, 0u);
  // A URL whose ".." parts climb above the host is refused and not added.
  EXPECT_FALSE(list.add(kSourceUserUrl, "http://h.example/../../x", true, "", false));
  EXPECT_EQ(list.size(), 3u);
  // Each source goes on its own line after the prefix, with no newline after the last.
  EXPECT_EQ(list.toString("> "),
            "> user defined URL http://Mirror.example/upd/, proxy enabled, difference path 'diffs/'\n"
            "> user defined URL /local/folder/, difference path 'diffs/'\n"
            "> Quorvanta Laboratory Secure , proxy enabled, difference path '/'");
}

TEST(Sources, CursorWalkAndInsertion) {
  SourceList list;
  ASSERT_TRUE(list.add(kSourceUserUrl, "http://a/", false, "", false));
  ASSERT_TRUE(list.add(kSourceUserUrl, "/b/", false, "", true));
  // The user URL is not maker-like, but the local folder added with the last flag true is.
  EXPECT_FALSE(list.currentIsMakerServer());
  EXPECT_FALSE(list.currentIsMakerLike());
  ASSERT_TRUE(list.next());
  EXPECT_TRUE(list.currentIsMakerLike());
  // Walking past the last source leaves no current source, and the maker checks then answer false.
  EXPECT_FALSE(list.next());  // past the last
  EXPECT_EQ(list.current(), nullptr);
  EXPECT_FALSE(list.currentIsMakerLike());

  Source extra("http://x/", kSourceMakerSpecial, true, "", false);
  // Inserting at the past-the-end cursor appends the source and makes it current.
  list.insertAtCursor({extra});
  ASSERT_NE(list.current(), nullptr);
  EXPECT_EQ(list.current()->url, "http://x/");
  EXPECT_TRUE(list.currentIsMakerServer());
  list.disableProxyForCurrent();
  EXPECT_FALSE(list.current()->useProxy);
  EXPECT_FALSE(list.next());
  // A second next moves the cursor beyond the end, where insertAtCursor does nothing and the size
  // stays 3.
  EXPECT_FALSE(list.next());  // beyond the end: a later insertion does nothing
  list.insertAtCursor({extra});
  EXPECT_EQ(list.size(), 3u);
  list.reset();
  // After reset, the inserted source goes before the old first one and becomes current.
  list.insertAtCursor({extra});  // before the current source
  EXPECT_EQ(list.size(), 4u);
  EXPECT_EQ(list.current()->url, "http://x/");
}

TEST(Sites, RegionsAndText) {
  SiteInfo s("ru, by", "http://m.example/", "diffs/", 3);
  // Regions are split at commas with blanks trimmed, while region keeps the original text.
  s.parseRegions();
  ASSERT_EQ(s.regions.size(), 2u);
  EXPECT_EQ(s.regions[1], "by");
  EXPECT_EQ(s.toString(), "region ru, by, url 'http://m.example/', weight 3, difference folder 'diffs/', parsed regions ru,by");
  SiteInfo plain("", "http://n/", "d/", 0.5);
  EXPECT_EQ(plain.toString(), "http://n/', weight 0.5, difference folder 'd/'");
}

TEST(Sites, WeightedOrderFollowsTheSequence) {
  std::vector<SiteInfo> sites = {Site("*", "a", 1), Site("*", "b", 2), Site("*", "c", 1)};
  struct Case {
    const char* what;
    std::vector<uint32_t> values;
    std::vector<const char*> order;
  };
  // max 100: threshold = value * sum / 100.
  const Case cases[] = {
      {"lowest picks first", {0, 0, 0}, {"a", "b", "c"}},
      {"25 of 4 is exactly a's total", {25, 0, 0}, {"a", "b", "c"}},
      {"26 falls into b", {26, 50, 0}, {"b", "a", "c"}},
      {"top picks last", {100, 100, 0}, {"c", "b", "a"}},
      {"beyond max falls back to the last", {1000, 0, 0}, {"c", "a", "b"}},
  };
  // With weights 1, 2 and 1 the sum is 4. A value of 26 gives threshold 1.04, past a's cumulative
  // 1, so b goes first; the next draw over a and c has sum 2, and 50 gives 1, which is a. A value
  // of 1000 gives 40, beyond every total, so the last site c is taken.
  for (const Case& c : cases) {
    ScriptedSequence seq(c.values, 100);
    auto urls = Urls(OrderSitesByWeight(seq, sites));
    ASSERT_EQ(urls.size(), 3u) << c.what;
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(urls[i], c.order[i]) << c.what;
    // Each draw calls next and then max, including the last draw over a single remaining site.
    EXPECT_EQ(seq.calls(), std::vector<char>({'n', 'm', 'n', 'm', 'n', 'm'})) << c.what;
  }
}

TEST(Sites, NullSequenceReversesAndWeighsDefaults) {
  // The null sequence gives 0 for both next and max, so each default weight is the base 25000 and
  // each weighted draw takes the last site, which reverses the list.
  SiteLists d = MakeDefaultSiteList(NullRandomSequence());
  ASSERT_EQ(d.secure.size(), 1u);
  EXPECT_EQ(d.secure[0].weight, 25000);
  EXPECT_EQ(d.insecure[0].url, kDefaultInsecureServerUrl);
  std::vector<SiteInfo> sites = {Site("*", "a", 25000), Site("*", "b", 25000), Site("*", "c", 25000)};
  EXPECT_EQ(Urls(OrderSitesByWeight(NullRandomSequence(), sites)), std::vector<NoCaseString>({"c", "b", "a"}));
}

// The provider of tasks that have none: one static object over the null
// sequence, deaf to shuffle periods, with the maker's default lists.
TEST(Sites, NullSourceInfoProvider) {
  IUpdateSourceInfoProvider& p = GetNullUpdateSourceInfoProvider();
  // Every call returns the same object.
  EXPECT_EQ(&p, &GetNullUpdateSourceInfoProvider());
  EXPECT_EQ(&p.GetOrderShuffleSequence(), &NullRandomSequence());
  EXPECT_EQ(p.GetOrderShuffleSequence().next(), 0u);
  EXPECT_EQ(p.GetOrderShuffleSequence().max(), 0u);
  // Two rounds show that the defaults are rebuilt the same way each time and that notifications
  // change nothing.
  for (int round = 0; round < 2; ++round) {
    const SiteLists lists = p.GetDefaultSiteLists();
    ASSERT_EQ(lists.secure.size(), 1u);
    ASSERT_EQ(lists.insecure.size(), 1u);
    EXPECT_EQ(lists.secure[0].url.str(), kDefaultSecureServerUrl);
    EXPECT_EQ(lists.insecure[0].url.str(), kDefaultInsecureServerUrl);
    for (const SiteInfo* s : {&lists.secure[0], &lists.insecure[0]}) {
      EXPECT_EQ(s->region.str(), "*");
      EXPECT_EQ(s->differenceFolder.str(), "diffs/");
      EXPECT_EQ(s->weight, 25000);
    }
    p.NotifyShuffleTtl(3600);
    p.NotifyNoShuffleTtl();
  }
}

TEST(Sites, DefaultListsDrawInsecureFirst) {
  // The insecure default draws first. 4999 gives 29999 while 5000 gives 25000, so the drawn value
  // wraps before it is added to 25000.
  ScriptedSequence seq({4999, 5000}, 0);
  SiteLists d = MakeDefaultSiteList(seq);
  EXPECT_EQ(d.insecure[0].weight, 29999);
  EXPECT_EQ(d.secure[0].weight, 25000);
  EXPECT_EQ(d.secure[0].region, "*");
  EXPECT_EQ(d.secure[0].differenceFolder, "diffs/");

  ScriptedSequence seq2({1, 2, 3}, 0);
  // With no insecure URLs, the insecure list gets the built-in default. Draws go insecure first,
  // then secure in order, so 1, 2 and 3 give 25001, 25002 and 25003.
  SiteLists u = MakeSiteListFromUrls(seq2, {"https://s1/", "https://s2/"}, {});
  EXPECT_EQ(u.insecure[0].url, kDefaultInsecureServerUrl);
  EXPECT_EQ(u.insecure[0].weight, 25001);
  EXPECT_EQ(u.secure[1].weight, 25003);

  ScriptedSequence seq3({7, 8}, 0);
  Source src("http://m/", kSourceUserUrl, false, "dd", false);
  // The source becomes the insecure site with its difference folder, and a secure entry takes the
  // next draw, 8.
  SiteLists s = MakeSiteListFromSources(seq3, {src});
  EXPECT_EQ(s.insecure[0].differenceFolder, "dd/");
  EXPECT_EQ(s.insecure[0].weight, 25007);
  EXPECT_EQ(s.secure[0].weight, 25008);

  std::vector<SiteInfo> out;
  // Appends one default site, with its regions parsed to the wildcard.
  AppendDefaultSites(out, s, true);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].regions, std::vector<NoCaseString>({"*"}));
  std::vector<NoCaseString> urls;
  ScriptedSequence pick({5}, 0);
  SiteLists two = MakeSiteListFromUrls(NullRandomSequence(), {"https://s1/", "https://s2/"}, {});
  // With the flag false, the pick comes from the secure list, and the scripted 5 selects the
  // second of the two URLs.
  AddRandomDefaultSite(pick, urls, two, false);
  EXPECT_EQ(urls, std::vector<NoCaseString>({"https://s2/"}));
  AddRandomDefaultSite(pick, urls, SiteLists(), false);  // empty defaults: nothing
  EXPECT_EQ(urls.size(), 1u);
}

TEST(Sites, RegionPreference) {
  const std::vector<SiteInfo> sites = {Site("ru,by", "ru1", 1), Site("*", "any1", 1), Site("de", "de1", 1),
                                       Site("RU", "ru2", 1), Site("* de", "any2", 1)};
  std::vector<NoCaseString> urls = {"stale"};
  // Null sequence: each weighted draw reverses its input.
  OrderSitesForRegion(NullRandomSequence(), sites, "ru", urls);
  // "RU" counts as ru, so both ru sites come first; the rest, wildcard sites included, follow in
  // one weighted draw.
  EXPECT_EQ(urls, std::vector<NoCaseString>({"ru2", "ru1", "any2", "de1", "any1"}));
  // No site for "fr": the wildcard sites come first, the rest keeps out every "*" site.
  OrderSitesForRegion(NullRandomSequence(), sites, "fr", urls);
  EXPECT_EQ(urls, std::vector<NoCaseString>({"any2", "any1", "ru2", "de1", "ru1"}));
  // Neither region nor wildcard: all sites in one weighted order.
  const std::vector<SiteInfo> plain = {Site("de", "d1", 1), Site("ru", "r1", 1)};
  OrderSitesForRegion(NullRandomSequence(), plain, "fr", urls);
  // One null-sequence draw orders these, hence the reversal.
  EXPECT_EQ(urls, std::vector<NoCaseString>({"r1", "d1"}));
}

}  // namespace
}  // namespace VARNO
