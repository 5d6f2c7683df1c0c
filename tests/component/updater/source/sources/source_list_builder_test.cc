// The run's source list from configured sources and site-list files written
// into a temporary folder by the test.
#include "varno/sources/source_list_builder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "../base/temp_dir.h"

namespace VARNO {
namespace {

// Answers the builder's environment lookups: "Lists" expands to the test's folder and "Mirror" to
// a fixed host, and other names are unknown. Each test sets the two file infos before building.
class Callbacks final : public ISourceListCallbacks {
 public:
  bool environmentVariable(const NoCaseString& name, NoCaseString& value) override {
    if (name == "Lists") {
      value = NoCaseString(folder);
      return true;
    }
    if (name == "Mirror") {
      value = "mirror.example";
      return true;
    }
    return false;
  }
  SiteListFileInfo firstSiteListFile() override { return first; }
  SiteListFileInfo secondSiteListFile() override { return second; }

  std::string folder;
  SiteListFileInfo first;
  SiteListFileInfo second;
};

// Records each shuffle-TTL notification in order. The value -100 stands for NotifyNoShuffleTtl so
// it cannot be mistaken for a TTL read from a file.
class Provider final : public IUpdateSourceInfoProvider {
 public:
  IRandomSequence& GetOrderShuffleSequence() override { return NullRandomSequence(); }
  void NotifyShuffleTtl(int32_t ttl) override { notes.push_back(ttl); }
  void NotifyNoShuffleTtl() override { notes.push_back(-100); }
  SiteLists GetDefaultSiteLists() override { return MakeDefaultSiteList(NullRandomSequence()); }
  std::vector<int32_t> notes;
};

class SourceListBuild : public ::testing::Test {
 protected:
  void Write(const char* name, const std::string& text) {
    // Binary mode writes the text byte for byte, and the temporary stream closes the file before
    // the builder reads it.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::vector<std::string> Urls(const SourceList& list) {
    std::vector<std::string> out;
    for (const Source& s : list.sources()) out.push_back(s.url.str());
    return out;
  }

  testing_support::TempDir dir_;
  Callbacks callbacks_;
  Provider provider_;
  Log log_;
  // With region "ru", sites tagged ru are ordered first in the built list.
  SourceListContext context_{callbacks_, provider_, "ru", log_};
  // Configured sources travel in the configuration, as the run hands them over.
  UpdaterConfiguration configuration_{1, "inst", "1.0"};
  // Refers into configuration_, which is declared above and so constructed first. Reordering these
  // members would bind the reference to an unconstructed object.
  SourceList& configured_ = configuration_.sources;
  SourceList out_;
  updater::anti_blocking::Settings antiBlocking_;
};

TEST_F(SourceListBuild, SecureMakerSourceWithoutFilesGivesTheSecureDefault) {
  // With no site-list files set, the maker source expands to the built-in secure default only, and
  // nothing is notified to the provider.
  ASSERT_TRUE(configured_.add(kSourceMakerSecure, "", true, "diffs/", false));
  ASSERT_TRUE(BuildSourceList(context_, configured_, out_, antiBlocking_));
  EXPECT_EQ(Urls(out_), std::vector<std::string>({kDefaultSecureServerUrl}));
  EXPECT_EQ(out_.sources()[0].type, kSourceMakerSecure);
  EXPECT_FALSE(out_.sources()[0].useProxy);  // the proxy rule names http:// and ftp:// only
  EXPECT_FALSE(antiBlocking_.urgent_present);
  EXPECT_TRUE(provider_.notes.empty());
}

TEST_F(SourceListBuild, LocalTrustedOnlyAsTheFirstSource) {
  ASSERT_TRUE(configured_.add(9, "http://%Mirror%/upd", true, "diffs/", false));
  ASSERT_TRUE(configured_.add(kSourceLocalTrusted, "/srv/bases/", false, "diffs/", false));
  // A local trusted source placed after another source makes the whole build fail and leaves the
  // output empty.
  EXPECT_FALSE(BuildSourceList(context_, configured_, out_, antiBlocking_));
  EXPECT_TRUE(out_.empty());

  SourceList first;
  // As the first source it is kept, with difference mode 0 and no proxy although a proxy was asked
  // for. The management source loses its URL, and type 9 becomes a user URL with %Mirror% expanded
  // and a slash appended.
  ASSERT_TRUE(first.add(kSourceLocalTrusted, "/srv/bases/", true, "d", true));
  ASSERT_TRUE(first.add(kSourceManagement, "ignored", true, "diffs/", false));
  ASSERT_TRUE(first.add(9, "http://%Mirror%/upd", true, "diffs/", true));
  ASSERT_TRUE(BuildSourceList(context_, first, out_, antiBlocking_));
  ASSERT_EQ(out_.size(), 3u);
  EXPECT_EQ(out_.sources()[0].differenceMode, 0u);
  EXPECT_FALSE(out_.sources()[0].useProxy);
  EXPECT_TRUE(out_.sources()[0].makerEquivalent);
  EXPECT_EQ(out_.sources()[1].url, "");
  EXPECT_EQ(out_.sources()[1].type, kSourceManagement);
  EXPECT_EQ(out_.sources()[2].url.str(), "http://mirror.example/upd/");
  EXPECT_EQ(out_.sources()[2].type, kSourceUserUrl);
  EXPECT_TRUE(out_.sources()[2].useProxy);
  // Building does not move the cursor of the input list.
  EXPECT_EQ(first.cursor(), 0u);
}

TEST_F(SourceListBuild, MakerSourceReadsBothFilesAndKeepsAntiBlockingRecords) {
  callbacks_.folder = dir_.path();
  // Both files resolve through %Lists% to the temporary folder.
  callbacks_.first = {"%Lists%", "%Lists%", "plain.xml"};
  callbacks_.second = {"", "%Lists%", "sites.xml"};
  Write("plain.xml",
        "<UpdaterSettingsSection><sites_list>"
        "<site2 url='http://a.example/' region='ru'/><site2 url='http://b.example/' region='de'/>"
        "</sites_list></UpdaterSettingsSection>");
  Write("sites.xml",
        "<UpdaterSettingsSection><insecure_sites_list>"
        "<site url='http://B.example' region='ru'/><site url='http://c.example/' region='*'/>"
        "</insecure_sites_list>"
        "<insecure_urgent_sites_list><site url='http://u1.example/'/><site url='http://u2.example/' region='ru'/>"
        "</insecure_urgent_sites_list><urgent_sites_settings delay_before_use='60'/>"
        "<UpdateShufflePeriod TTL='900'/>"
        "<dga_settings domains_to_use='2'><tld>com</tld><dictionary>x,y</dictionary></dga_settings>"
        "</UpdaterSettingsSection>");
  // One maker source expands into every site read from both files, plus the default. Each copy
  // inherits its type, the difference folder with a slash added, mode 1 and the proxy.
  ASSERT_TRUE(configured_.add(kSourceMaker, "", true, "dd", false));
  ASSERT_TRUE(BuildSourceList(context_, configured_, out_, antiBlocking_));
  // First file: a (ru), then b; second file: B again (dropped), c; then the default.
  EXPECT_EQ(Urls(out_), std::vector<std::string>({"http://a.example/", "http://b.example/", "http://c.example/",
                                                  kDefaultInsecureServerUrl}));
  for (const Source& s : out_.sources()) {
    EXPECT_EQ(s.type, kSourceMaker);
    EXPECT_EQ(s.differenceFolder, "dd/");
    EXPECT_EQ(s.differenceMode, 1u);
    EXPECT_TRUE(s.useProxy);
  }
  // The TTL of 900 from the second file is notified exactly once.
  EXPECT_EQ(provider_.notes, std::vector<int32_t>({900}));
  ASSERT_TRUE(antiBlocking_.urgent_present);
  // Urgent sites and the DGA recipe go into antiBlocking_ rather than into the source list. The
  // urgent list is ordered by region like the main one, which is why u2, tagged ru, comes first.
  EXPECT_EQ(antiBlocking_.delay_before_use, 60u);
  ASSERT_EQ(antiBlocking_.urgent_sources.size(), 2u);
  EXPECT_EQ(antiBlocking_.urgent_sources[0].url, "http://u2.example/");  // the region's first
  EXPECT_EQ(antiBlocking_.urgent_sources[0].origin, kOriginUrgent);
  EXPECT_EQ(antiBlocking_.urgent_sources[0].type, kSourceMakerSpecial);
  ASSERT_TRUE(antiBlocking_.dga.has_value());
  EXPECT_EQ(antiBlocking_.dga->domains_to_use, 2u);
  EXPECT_FALSE(antiBlocking_.dga->https);
  EXPECT_EQ(antiBlocking_.dga->templateSource.type, kSourceMaker);
  EXPECT_EQ(antiBlocking_.dga->templateSource.differenceFolder, "dd/");
}

TEST_F(SourceListBuild, MissingSecondFileFallsBackAndInvalidRecipesAreDropped) {
  callbacks_.folder = dir_.path();
  callbacks_.second = {"", "%Lists%", "absent.xml"};
  // The second file is absent and the first is left at its default, so only the secure default
  // results and the provider is told that no TTL applies.
  ASSERT_TRUE(configured_.add(kSourceMakerSecure, "", false, "diffs/", false));
  ASSERT_TRUE(BuildSourceList(context_, configured_, out_, antiBlocking_));
  EXPECT_EQ(Urls(out_), std::vector<std::string>({kDefaultSecureServerUrl}));
  EXPECT_EQ(provider_.notes, std::vector<int32_t>({-100}));

  Write("bad_dga.xml",
        "<UpdaterSettingsSection><secure_sites_list><site url='https://s.example/'/></secure_sites_list>"
        "<dga_settings domain_ttl='0'><tld>com</tld><dictionary>x</dictionary></dga_settings>"
        "</UpdaterSettingsSection>");
  callbacks_.second.fileName = "bad_dga.xml";
  // Building again into the same out_ replaces its contents. The file's site is used, but a recipe
  // with domain_ttl 0 fails validity and is dropped without failing the build.
  ASSERT_TRUE(BuildSourceList(context_, configured_, out_, antiBlocking_));
  EXPECT_EQ(Urls(out_), std::vector<std::string>({"https://s.example/", kDefaultSecureServerUrl}));
  EXPECT_FALSE(antiBlocking_.dga.has_value());
}

}  // namespace
}  // namespace VARNO
