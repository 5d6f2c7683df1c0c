// Site-list documents and files, read from fixtures that
// tests/fixtures/updater_sources/make_site_lists.py writes (squeezed bundles
// made by the independent squeeze model).
#include "varno/sources/site_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "../base/temp_dir.h"
#include "fakes/shell_command.h"
#include "test_paths.h"
#include "varno/base/local_file.h"

namespace VARNO {
namespace {

// Fixture suite sharing one temporary folder of generated site-list files. The members are static
// so the generator script runs once for all tests.
class SiteListFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<testing_support::TempDir>();
    // Runs the fixture script with the folder as its argument. A nonzero exit fails setup, and
    // every later read would then find no files.
    const std::string command = std::string("python3 ") + SITE_LIST_FIXTURES + " " + dir_->path();
    ASSERT_EQ(fakes::RunShell(command, false).status, 0);
  }
  static void TearDownTestSuite() { dir_.reset(); }
  // Joins a fixture name onto the shared folder.
  static NoCaseString Path(const char* name) { return NoCaseString(*dir_ / name); }

  // Returns the file's bytes. A failed read is reported against the file name and hands the parser
  // an empty vector.
  static std::vector<uint8_t> Bytes(const char* name) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(ReadSiteListBytes(Path(name), out, log_)) << name;
    return out;
  }

  // Holds every output the parser writes to. Starting values are set before parsing so a test can
  // tell which ones a document changed.
  struct Parsed {
    bool ok = false;
    std::string error;
    std::vector<SiteInfo> sites;
    SiteListUpdatePeriods periods{120, 20};
    int32_t ttl = kNoShuffleTtl;
    UrgentSitesSettings urgent;
    std::optional<DgaSettings> dga;
    NoCaseString redirect;
  };

  // Uses a fresh parser per call. The kind selects which lists of the document are read, and
  // error() holds the reason text when parse returns false.
  static Parsed Parse(const char* name, uint32_t kind) {
    Parsed p;
    SiteListParser parser(p.sites, p.periods, p.ttl, kind, p.urgent, p.dga, p.redirect, log_);
    p.ok = parser.parse(Bytes(name));
    p.error = parser.error();
    return p;
  }

  static std::vector<std::string> Urls(const std::vector<SiteInfo>& sites) {
    std::vector<std::string> out;
    for (const SiteInfo& s : sites) out.push_back(s.url.str());
    return out;
  }

  static std::unique_ptr<testing_support::TempDir> dir_;
  static Log log_;
};

std::unique_ptr<testing_support::TempDir> SiteListFiles::dir_;
Log SiteListFiles::log_;

// all_kinds.xml has elements for every kind, and each parse of it must pick out only the elements
// of the requested kind.
TEST_F(SiteListFiles, EveryKindReadsItsOwnElements) {
  Parsed secure = Parse("all_kinds.xml", kSiteListSecure);
  ASSERT_TRUE(secure.ok) << secure.error;
  EXPECT_EQ(Urls(secure.sites),
            std::vector<std::string>({"https://sec1.example/", "https://sec2.example/", "https://sec3.example/",
                                      "https://sec4.example/", "https://sec5.example/"}));
  EXPECT_EQ(secure.sites[0].weight, 7);
  EXPECT_EQ(secure.sites[0].regions, std::vector<NoCaseString>({"de"}));
  EXPECT_EQ(secure.sites[0].differenceFolder, "d/");
  EXPECT_EQ(secure.sites[1].differenceFolder, "diffs/");
  // Weights that are zero, fractional or not numbers fall back to 1.0, while -1 wraps through
  // unsigned 32 bits to 4294967295.
  EXPECT_EQ(secure.sites[1].weight, 1.0);  // zero
  EXPECT_EQ(secure.sites[2].weight, 1.0);  // a fraction does not parse
  EXPECT_EQ(secure.sites[3].weight, 1.0);  // not a number
  EXPECT_EQ(secure.sites[4].weight, 4294967295.0);  // -1 taken as unsigned 32 bits
  EXPECT_EQ(secure.periods.successPeriod, 300);
  EXPECT_EQ(secure.periods.failurePeriod, 20);
  EXPECT_EQ(secure.ttl, 3600);
  EXPECT_EQ(Urls(secure.urgent.sites), std::vector<std::string>({"https://urgent1.example/", "https://urgent2.example/"}));
  EXPECT_EQ(secure.urgent.delay_before_use, 600u);
  ASSERT_TRUE(secure.dga.has_value());
  EXPECT_TRUE(secure.dga->https);
  EXPECT_EQ(secure.dga->domains_to_use, 4u);
  EXPECT_EQ(secure.dga->parameters.seed, 42u);
  EXPECT_EQ(secure.dga->parameters.total_domains_number, 20u);
  EXPECT_EQ(secure.dga->parameters.domain_ttl, 86400u);
  EXPECT_EQ(secure.dga->parameters.second_level_domain_words, 2u);
  // The second TLD is compared as the exact sanitized bytes shown, so byte repair reaches the DGA
  // fields too.
  EXPECT_EQ(secure.dga->parameters.tlds, std::vector<std::string>({"com", "n\xEF\xBF\xBD" "et"}));
  EXPECT_EQ(secure.dga->parameters.sld_dictionary, "alpha,beta,gamma");
  EXPECT_EQ(secure.dga->templateSource.differenceFolder, "diffs/");
  EXPECT_TRUE(secure.dga->parameters.isValid());

  Parsed plain = Parse("all_kinds.xml", kSiteListPlain);
  ASSERT_TRUE(plain.ok) << plain.error;
  EXPECT_EQ(Urls(plain.sites), std::vector<std::string>({"http://plain1.example/"}));
  EXPECT_EQ(plain.sites[0].regions, std::vector<NoCaseString>({"ru", "by"}));
  EXPECT_TRUE(plain.urgent.sites.empty());
  // The DGA block is read for the plain kind too, but with https off.
  EXPECT_FALSE(plain.dga->https);

  Parsed insecure = Parse("all_kinds.xml", kSiteListInsecure);
  ASSERT_TRUE(insecure.ok) << insecure.error;
  EXPECT_EQ(Urls(insecure.sites), std::vector<std::string>({"http://in1.example/", "http://in2.example/"}));
  EXPECT_EQ(Urls(insecure.urgent.sites), std::vector<std::string>({"http://iurgent.example/"}));

  Parsed any = Parse("all_kinds.xml", kSiteListAny);
  ASSERT_TRUE(any.ok) << any.error;
  // The 8 sites are the 5 secure, 1 plain and 2 insecure ones; the 3 urgent sites are the 2 secure
  // and 1 insecure ones.
  EXPECT_EQ(any.sites.size(), 8u);  // both site elements in both lists
  EXPECT_EQ(any.urgent.sites.size(), 3u);
  EXPECT_FALSE(any.dga->https);
}

TEST_F(SiteListFiles, RefusedDocumentsSayWhy) {
  struct Case {
    const char* file;
    const char* error;
  };
  // Each refused document, parsed as secure, must fail with exactly its message, matched as a
  // whole string.
  const Case cases[] = {
      {"ttl_minus2.xml", "TTL too negative"},
      {"ttl_bad.xml", "Can't handle TTL value"},
      {"ttl_overflow.xml", "Can't handle TTL value"},
      {"delay_bad.xml", "Can't handle delay_before_use value"},
      {"no_url.xml", "No site URL specified while parsing site information"},
      {"wrong_root.xml", "Root tag missing"},
      {"dga_no_tld.xml", "Missing Top Level Domain list"},
      {"dga_no_dictionary.xml", "Missing Second Level Domain dictionary"},
      {"dga_bad_seed.xml", "Can't handle seed value"},
      {"dga_too_many.xml", "total_domains_number too large"},
      {"dga_use_too_many.xml", "domains_to_use too large"},
      {"too_many_sites.xml", "Too many sites"},
      // Only network addresses: a local path would be served by the
      // local-file transport as if it were the maker's server.
      {"local_site.xml", "Site URL is not a network address"},
      {"file_site.xml", "Site URL is not a network address"},
      {"local_urgent_site.xml", "Site URL is not a network address"},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.file, kSiteListSecure);
    EXPECT_FALSE(p.ok) << c.file;
    EXPECT_EQ(p.error, c.error) << c.file;
  }
  // broken.xml fails with no message checked. A TTL of -1 is accepted and kept, while -2 in
  // ttl_minus2.xml is refused.
  Parsed broken = Parse("broken.xml", kSiteListSecure);
  EXPECT_FALSE(broken.ok);
  Parsed minus1 = Parse("ttl_minus1.xml", kSiteListSecure);
  EXPECT_TRUE(minus1.ok);
  EXPECT_EQ(minus1.ttl, -1);
}

TEST_F(SiteListFiles, FileBytesAndSqueezedBundles) {
  std::vector<uint8_t> bytes;
  // An empty file, a missing file and a malformed squeezed bundle all make the byte read fail,
  // while sites.xms unpacks to a document that parses.
  EXPECT_FALSE(ReadSiteListBytes(Path("empty.xml"), bytes, log_));
  EXPECT_FALSE(ReadSiteListBytes(Path("missing.xml"), bytes, log_));
  EXPECT_FALSE(ReadSiteListBytes(Path("two.xms"), bytes, log_));
  Parsed packed = Parse("sites.xms", kSiteListSecure);
  ASSERT_TRUE(packed.ok) << packed.error;
  EXPECT_EQ(Urls(packed.sites), std::vector<std::string>({"https://packed/"}));
  // The extension comes from the last path part only, so the dot in "a.b/" does not count.
  EXPECT_EQ(FileExtension("a.b/c.xms"), "xms");
  EXPECT_EQ(FileExtension("a.b/c"), "");
  // PrependFolder keeps everything up to and including the last slash of the first path, then
  // appends the name. With no slash, the name stands alone.
  EXPECT_EQ(PrependFolder("/x", "y.xml"), "/y.xml");
  EXPECT_EQ(PrependFolder("d/e/x", "y.xml"), "d/e/y.xml");
  EXPECT_EQ(PrependFolder("x", "y.xml"), "y.xml");
  // Well-formed multi-byte text comes back unchanged; the malformed input must come back as
  // exactly the byte string given.
  EXPECT_EQ(SanitizeUtf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(SanitizeUtf8("\xE2\x82x\xC0\xAF\xED\xA0\x80"),
            "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(SiteListFiles, RedirectChains) {
  struct Case {
    const char* file;
    uint32_t kind;
    bool ok;
    std::vector<std::string> urls;
  };
  // Each case starts from one existing site "keep", periods (1, 2) and TTL 5. A successful chain
  // appends the sites it reached and sets successPeriod to 120. A missing redirect target still
  // succeeds with the first document's site, while a redirect back to a visited file fails. The
  // same file can succeed as secure yet fail with kSiteListAny.
  const Case cases[] = {
      {"redirect_start.xml", kSiteListSecure, true, {"https://second/"}},
      {"redirect_to_broken.xml", kSiteListSecure, true, {"https://kept/"}},
      {"redirect_to_broken.xml", kSiteListAny, false, {}},
      {"redirect_missing.xml", kSiteListSecure, true, {"https://kept/"}},
      {"redirect_self.xml", kSiteListSecure, false, {}},
      // Other spellings of a visited file are the same cycle.
      {"redirect_dot.xml", kSiteListSecure, false, {}},
      {"redirect_dot_a.xml", kSiteListSecure, false, {}},
      {"chain_4.xml", kSiteListSecure, true, {"https://c19/"}},
      {"chain_0.xml", kSiteListSecure, false, {}},
      {"redirect_up.xml", kSiteListSecure, true, {"https://here/"}},
      {"broken.xml", kSiteListSecure, false, {}},
  };
  for (const Case& c : cases) {
    std::vector<SiteInfo> sites = {SiteInfo("", "keep", "", 1)};
    SiteListUpdatePeriods periods(1, 2);
    int32_t ttl = 5;
    UrgentSitesSettings urgent;
    std::optional<DgaSettings> dga;
    // A failed read must leave no partial results: the expected list is always "keep" followed by
    // the case's URLs, and a failure leaves periods and TTL as they were.
    EXPECT_EQ(ReadSiteListFile(sites, periods, ttl, Path(c.file), c.kind, urgent, dga, log_), c.ok) << c.file;
    std::vector<std::string> expected = {"keep"};
    expected.insert(expected.end(), c.urls.begin(), c.urls.end());
    EXPECT_EQ(Urls(sites), expected) << c.file;
    EXPECT_EQ(periods.successPeriod, c.ok ? 120 : 1) << c.file;
    if (!c.ok) {
      EXPECT_EQ(ttl, 5) << c.file;
    }
  }
  std::vector<SiteInfo> sites;
  SiteListUpdatePeriods periods(1, 2);
  int32_t ttl = -1;
  UrgentSitesSettings urgent;
  std::optional<DgaSettings> dga;
  // The starting TTL of -1 is overwritten along the chain and ends at 77 from the last document.
  ASSERT_TRUE(ReadSiteListFile(sites, periods, ttl, Path("redirect_start.xml"), kSiteListSecure, urgent, dga, log_));
  EXPECT_EQ(ttl, 77);  // the last document's
  SiteListUpdatePeriods onlyPeriods(0, 0);
  int32_t onlyTtl = -1;
  // ReadSiteList takes only the periods and the TTL from a document.
  EXPECT_TRUE(ReadSiteList(Path("all_kinds.xml"), onlyPeriods, onlyTtl, log_));
  EXPECT_EQ(onlyPeriods.successPeriod, 300);
  EXPECT_EQ(onlyTtl, 3600);
}

TEST_F(SiteListFiles, LoadFallsBackToDefaults) {
  // Defaults are drawn from the null sequence, so their weights are fixed.
  const SiteLists defaults = MakeDefaultSiteList(NullRandomSequence());
  std::vector<SiteInfo> sites = {SiteInfo("", "old", "", 1)};
  int32_t ttl = -1;
  UrgentSitesSettings urgent;
  urgent.sites.push_back(SiteInfo("", "urgent-old", "", 1));
  std::optional<DgaSettings> dga;
  // With the first flag clear, a broken file returns false and leaves the sites as they were.
  EXPECT_FALSE(LoadSiteList(sites, ttl, Path("broken.xml"), kSiteListSecure, defaults, false, true, urgent, dga, log_));
  EXPECT_EQ(Urls(sites), std::vector<std::string>({"old"}));
  // With the first flag set, the broken file counts as success and appends the insecure default
  // with a wildcard region, even though the kind asked for is secure. Urgent sites stay untouched.
  EXPECT_TRUE(LoadSiteList(sites, ttl, Path("broken.xml"), kSiteListSecure, defaults, true, false, urgent, dga, log_));
  EXPECT_EQ(Urls(sites), std::vector<std::string>({"old", kDefaultInsecureServerUrl}));
  EXPECT_EQ(sites[1].regions, std::vector<NoCaseString>({"*"}));
  EXPECT_EQ(Urls(urgent.sites), std::vector<std::string>({"urgent-old"}));
  // The good file appends its 5 secure sites to the 2 already there, making 7, while the urgent
  // list is replaced by the document's 2 urgent sites.
  EXPECT_TRUE(LoadSiteList(sites, ttl, Path("all_kinds.xml"), kSiteListSecure, defaults, false, false, urgent, dga, log_));
  EXPECT_EQ(sites.size(), 7u);
  EXPECT_EQ(urgent.sites.size(), 2u);
  EXPECT_EQ(ttl, 3600);
}

}  // namespace
}  // namespace VARNO
