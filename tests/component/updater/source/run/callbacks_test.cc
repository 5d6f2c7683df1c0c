// The product callbacks' defaults and the folders they name.
#include "varno/run/callbacks.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "run_test_support.h"
#include "varno/run/temp_file_cache.h"

namespace {

using VARNO::FileInfo;
using VARNO::NoCaseString;

// Only what is pure is overridden, so every other answer is the base class's.
class Minimal : public VARNO::CallbackInterface {
 public:
  Minimal() : config(7, "", "1.2.3.4") {}
  const VARNO::UpdaterConfiguration& configuration() override { return config; }
  bool rollbackFinished(uint8_t) override { return true; }
  bool readRollbackFiles(VARNO::FileList&, uint8_t) override { return false; }
  FileInfo primaryIndex(uint8_t) override {
    return FileInfo("index.xml", "bases/", VARNO::index, true);
  }
  FileInfo secondSiteListFile() override { return FileInfo("b", "/", VARNO::base, false); }
  FileInfo firstSiteListFile() override { return FileInfo("a", "/", VARNO::base, false); }
  bool SaveRollbackInfo(const VARNO::FileList&, bool, uint8_t, const NoCaseString&) override {
    return true;
  }
  int32_t applyComponent(const NoCaseString&, const VARNO::FileList&, bool, bool) override {
    return 0;
  }
  // Records passKind and text and returns 5, so a test can see that the base checkFilesToDownload
  // forwards to this method.
  VARNO::UpdateResult checkFilesToDownloadEx(VARNO::FileList&, const VARNO::FileList&,
                                             ILocalIndexSignatureChecker&, bool&, uint8_t passKind,
                                             const NoCaseString& text) override {
    forwarded = "kind " + std::to_string(passKind) + " text '" + text.str() + "'";
    return 5;
  }
  VARNO::UpdaterConfiguration config;
  std::string forwarded;
};

// Rejects every signature. It exists only because the checker is a required argument.
class NoChecker : public VARNO::CallbackInterface::ILocalIndexSignatureChecker {
 public:
  bool checkSignature(const FileInfo&) override { return false; }
};

// Removing both variables from the process keeps the environment from supplying folders, so the
// folder defaults below keep the literal "%...%" text.
TEST(CallbacksTest, DefaultsAnswerWhatTheCoreReliesOn) {
  ::unsetenv("DataFolder");
  ::unsetenv("BaseFolder");
  Minimal cb;
  FileInfo file("a.dat", "bases/", VARNO::base, false);
  VARNO::FileList list;
  NoChecker checker;
  bool done = false;
  // The default of checkFilesToDownload forwards with an empty text.
  EXPECT_EQ(cb.checkFilesToDownload(list, list, checker, done, 1), 5);
  EXPECT_EQ(cb.forwarded, "kind 1 text ''");
  // A file check result is accepted only when it is 0. Positive and negative codes alike are
  // refused.
  for (int32_t value : {0, 1, 2, 3, -1}) {
    EXPECT_EQ(cb.acceptFileCheckResult(file, value, nullptr), value == 0) << value;
  }
  EXPECT_FALSE(cb.checkComponentFile(file, 0));
  EXPECT_FALSE(cb.rejectDuplicateFiles("C1", 0));
  EXPECT_TRUE(cb.CheckComponents(list, 0));
  EXPECT_TRUE(cb.SaveRecoveryInfo(list, true, 0, ""));
  EXPECT_FALSE(cb.recoveryCheckpoint(0));
  EXPECT_FALSE(cb.readRecoveryFiles(list, 0));
  EXPECT_FALSE(cb.acceptMissingIndex(file));
  EXPECT_TRUE(cb.checkFileCustomActions(file));
  EXPECT_TRUE(cb.acceptIndex("", file, file));
  EXPECT_TRUE(cb.isInternetAvailable());
  EXPECT_TRUE(cb.checkRunCondition());
  NoCaseString value;
  // The base class resolves neither lookup, even for a name the folders below depend on.
  EXPECT_FALSE(cb.getEnvironmentString("BaseFolder", value));
  EXPECT_FALSE(cb.environmentVariable("BaseFolder", value));
  EXPECT_EQ(cb.credit(), nullptr);
  // The identity's main part is the configuration's identity string, and its other two parts are
  // empty.
  const auto identity = cb.clientIdentity();
  EXPECT_EQ(identity.identity, cb.config.updaterIdentityString());
  EXPECT_TRUE(identity.second.empty() && identity.third.empty());
  // Without a "DataFolder" value the literal variable stays.
  EXPECT_EQ(cb.productFolder(0), "%DataFolder%/");
  EXPECT_EQ(cb.baseFolder(), "%BaseFolder%/");
}

// The work folder is expanded, then "." and ".." are resolved and a slash is added:
// "%Work%/run/../area" becomes "/var/w/run/../area" and then "/var/w/area/". Double slashes
// collapse, so "/retr//out" gives "/retr/out/". productFolder kind 0 comes from DataFolder, and
// kind 1 comes from the retranslation folder.
TEST(CallbacksTest, FoldersOfTheWorkingArea) {
  run_test::Callbacks cb;
  cb.config.workFolder = "%Work%/run/../area";
  cb.config.retranslationFolder = "/retr//out";
  cb.variables["Work"] = "/var/w";
  cb.variables["DataFolder"] = "/data/./d";
  EXPECT_EQ(cb.workFolder(), "/var/w/area/");
  EXPECT_EQ(cb.temporaryFolder(), "/var/w/area/temporaryFolder/");
  EXPECT_EQ(cb.productFolder(0), "/data/d/");
  EXPECT_EQ(cb.productFolder(1), "/retr/out/");
  struct Case {
    uint8_t kind;
    const char* rollback;
    const char* rollbackTemp;
    const char* recovery;
    const char* recoveryTemp;
  };
  // Kind 0 uses the "update" subfolder and kind 1 uses "retranslation". The temporary variants sit
  // under temporaryFolder, with "Temporary" added to the last name.
  const Case cases[] = {
      {0, "/var/w/area/update/rollback/", "/var/w/area/temporaryFolder/update/rollbackTemporary/",
       "/var/w/area/update/recovery/", "/var/w/area/temporaryFolder/update/recoveryTemporary/"},
      {1, "/var/w/area/retranslation/rollback/",
       "/var/w/area/temporaryFolder/retranslation/rollbackTemporary/",
       "/var/w/area/retranslation/recovery/",
       "/var/w/area/temporaryFolder/retranslation/recoveryTemporary/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cb.rollbackFolder(c.kind), c.rollback);
    EXPECT_EQ(cb.rollbackTemporaryFolder(c.kind), c.rollbackTemp);
    EXPECT_EQ(cb.recoveryFolder(c.kind), c.recovery);
    EXPECT_EQ(cb.recoveryTemporaryFolder(c.kind), c.recoveryTemp);
  }
  // Copies are kept as the configuration says.
  EXPECT_EQ(cb.rollbackFolderIfKept(0), "/var/w/area/update/rollback/");
  EXPECT_EQ(cb.recoveryFolderIfKept(0), "");
  // With the default configuration, rollback is kept and recovery is not. Swapping both flags
  // reverses which call returns a folder, and "" means the copy is not kept.
  cb.config.keepRollback = 0;
  cb.config.keepRecovery = 1;
  EXPECT_EQ(cb.rollbackFolderIfKept(1), "");
  EXPECT_EQ(cb.recoveryFolderIfKept(1), "/var/w/area/retranslation/recovery/");
  // Folders are computed once per object.
  cb.config.workFolder = "/elsewhere";
  cb.variables["DataFolder"] = "/other";
  // Changes to workFolder and DataFolder after the first call are ignored, because the earlier
  // results are kept.
  EXPECT_EQ(cb.workFolder(), "/var/w/area/");
  EXPECT_EQ(cb.productFolder(0), "/data/d/");
}

// "../../up" would climb above its starting point, so the work folder is empty, and the temporary
// folder built from it is empty too.
TEST(CallbacksTest, AFolderThatWouldClimbAboveItsStartIsEmpty) {
  run_test::Callbacks cb;
  cb.config.workFolder = "../../up";
  EXPECT_EQ(cb.workFolder(), "");
  EXPECT_EQ(cb.temporaryFolder(), "");
}

// For kind 0, a relative localPath goes under DataFolder and an absolute one is used as it is.
// Kind 1 ignores localPath and uses the retranslation folder plus relativeUrlPath. The temporary
// folder is the work folder, then "temporaryFolder/", then relativeUrlPath.
TEST(CallbacksTest, FileFolders) {
  run_test::Callbacks cb;
  cb.config.workFolder = "/w";
  cb.config.retranslationFolder = "/retr";
  cb.variables["DataFolder"] = "/data";
  FileInfo file("f.dat", "bases/av/", VARNO::base, false);
  file.localPath = "sub/dir/";
  EXPECT_EQ(VARNO::GetFileLocalFolder(cb, file, 0), "/data/sub/dir/");
  EXPECT_EQ(VARNO::GetFileLocalFolder(cb, file, 1), "/retr/bases/av/");
  file.localPath = "/abs/place/";
  EXPECT_EQ(VARNO::GetFileLocalFolder(cb, file, 0), "/abs/place/");
  EXPECT_EQ(VARNO::GetFileTemporaryFolder(cb, file), "/w/temporaryFolder/bases/av/");

  // A local trusted folder as first source: files are used where they lie.
  VARNO::SourceList sources;
  // When the first source is a local trusted one, its path plus relativeUrlPath is used. When the
  // first source is remote, the work area's temporary folder is used instead.
  sources.insertAtCursor(
      {VARNO::Source("/mirror/updates", VARNO::kSourceLocalTrusted, false, "", false),
       VARNO::Source("http://h/", VARNO::kSourceUserUrl, false, "", false)});
  EXPECT_EQ(VARNO::GetFileTemporaryFolder(cb, file, &sources), "/mirror/updates/bases/av/");
  VARNO::SourceList remote;
  remote.insertAtCursor({VARNO::Source("http://h/", VARNO::kSourceUserUrl, false, "", false)});
  EXPECT_EQ(VARNO::GetFileTemporaryFolder(cb, file, &remote), "/w/temporaryFolder/bases/av/");

  // A relative URL path that climbs gives no folder rather than one outside.
  FileInfo climbing("f.dat", "bases/", VARNO::base, false);
  // Both paths climb, so the temporary folder and the local folders for both kinds come out empty.
  climbing.relativeUrlPath = "../../etc/";
  climbing.localPath = "../../etc/";
  EXPECT_EQ(VARNO::GetFileTemporaryFolder(cb, climbing), "");
  EXPECT_EQ(VARNO::GetFileLocalFolder(cb, climbing, 0), "");
  EXPECT_EQ(VARNO::GetFileLocalFolder(cb, climbing, 1), "");
}

// The cache object is tied to the record. The same record gets the same object back. The same name
// under a different relative path gets a different object, whose path is temporary folder +
// relative path + name.
TEST(CallbacksTest, OneCachedCopyPerRecordBeneathItsRelativePath) {
  run_test::Callbacks cb;
  cb.config.workFolder = "/w";
  VARNO::Log log;
  FileInfo a("same.dat", "bases/a/", VARNO::base, false);
  FileInfo b("same.dat", "bases/b/", VARNO::base, false);
  auto first = cb.getFileCache(a, log);
  EXPECT_EQ(cb.getFileCache(a, log), first);
  auto other = cb.getFileCache(b, log);
  EXPECT_NE(other, first);
  EXPECT_EQ(first->path(), "/w/temporaryFolder/bases/a/same.dat");
  EXPECT_EQ(other->path(), "/w/temporaryFolder/bases/b/same.dat");
  // The record keeps its copy; a copy of the record shares it.
  FileInfo copy(a);
  // The copy gets the same cache object as a, so copying a record shares its cached copy rather
  // than creating a new one.
  EXPECT_EQ(cb.getFileCache(copy, log), first);
}

}  // namespace
