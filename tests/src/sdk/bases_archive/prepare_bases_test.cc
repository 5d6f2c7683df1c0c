// The bases preparer over a test locator holding a fake project configuration.
#include "zemsdk/bases_archive/prepare_bases.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "bases_test_support.h"
#include "fakes/fake_project_config.h"
#include "fakes/temp_dir.h"
#include "fakes/test_service_locator.h"
#include "oxa/exceptions.h"

namespace zemsdk {
namespace {

// The archive holds arm and x86 engines, a data member and a local member; each test registers its
// own project configuration before building a preparer.
class PrepareBasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bases_test::ArchivePlan plan;
    plan.members = {{"Bases/arm/engine.mox", "arm engine"},
                    {"Bases/x86/engine.mox", "x86 engine"},
                    {"Data/d.dat", "data"},
                    {"Local/l.xml", "<l/>"}};
    archive_ = dir_ / "bases.aac";
    bases_test::MakeArchive(archive_, plan);
    locator_ = oxa::MakeObject<fakes::TestServiceLocator>();
  }
  // Clearing the locator drops the services registered during the test.
  void TearDown() override { locator_->Clear(); }

  void SetVersion(const std::string& version) {
    // The preparer parses this configuration's version text.
    ASSERT_EQ(locator_->RegisterService(1, oxa::MakeObject<fakes::FakeProjectConfig>(version).get()),
              0);
  }

  // The locator's reference count, read without changing it.
  uint32_t References() {
    // Takes it as given that Release returns the count left after it, which equals the count
    // before the AddRef.
    locator_->AddRef();
    return locator_->Release();
  }

  // The text of what the preparer throws; "" when it succeeds.
  std::string Failure(const std::string& archive, const std::string& folder) {
    try {
      // Construction does the whole preparation, so success or the thrown text is all there is to
      // return.
      BasesPreparer preparer(locator_.get(), archive, folder, 0);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  fakes::TempDir dir_;
  std::string archive_;
  oxa::intrusive_ptr<oxa::Object<fakes::TestServiceLocator>> locator_;
};

TEST_F(PrepareBasesTest, PreparesTheBasesOfThisArchitectureAndNamesTheFolders) {
  SetVersion("5.6.0.12");
  // Neither "app" nor "data" exists yet.
  const std::string folder = dir_ / "app/data/unpack";  // parents created as needed
  const uint32_t before = References();
  {
    BasesPreparer preparer(locator_.get(), archive_, folder, 0);
    // A living preparer holds one reference to the locator, which it gives back when destroyed.
    EXPECT_EQ(References(), before + 1);
    EXPECT_EQ(preparer.GetFolder(BasesComponentType::Root), folder);
    EXPECT_EQ(preparer.GetFolder(BasesComponentType::Bases), folder + "/b");
    EXPECT_EQ(preparer.GetFolder(BasesComponentType::Data), folder + "/d");
    EXPECT_EQ(preparer.GetFolder(BasesComponentType::Local), folder + "/l");
    try {
      // 4 lies past the four component types, Root, Bases, Data and Local.
      static_cast<void>(preparer.GetFolder(static_cast<BasesComponentType>(4)));
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "unexpected component type");
    }
  }
  EXPECT_EQ(References(), before);
  // This build is for arm.
  EXPECT_EQ(bases_test::ReadFile(folder + "/b/engine.mox"), "arm engine");
  EXPECT_EQ(bases_test::ReadFile(folder + "/l/l.xml"), "<l/>");
  EXPECT_EQ(bases_test::CheckBifDat(folder).status, 0);
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "app").c_str(), &st), 0);
  // Parent folders the preparer creates get mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PrepareBasesTest, FailuresCarryTheirTexts) {
  // An empty version text still lets a preparation succeed, as the last case shows.
  SetVersion("");
  const std::string empty = dir_ / "empty.aac";
  bases_test::MakeArchive(empty, {});
  const std::string odd = dir_ / "odd.aac";
  bases_test::ArchivePlan odd_plan;
  odd_plan.members = {{"Bases/mips/a.dat", "mips"}};
  bases_test::MakeArchive(odd, odd_plan);
  const std::string file = dir_ / "file";
  bases_test::WriteFile(file, "not a folder");

  const struct {
    std::string archive, folder, what;
  } cases[] = {
      {dir_ / "missing.aac", dir_ / "u1", "Fatal: Bases archive is not exists or inaccessible"},
      {dir_.path(), dir_ / "u2", "Fatal: Bases archive is not exists or inaccessible"},
      {empty, dir_ / "u3", "Err code: 2 msg: EMP"},
      {odd, dir_ / "u4", "Err code: 1 msg: Bases/mips/a.dat"},
      {archive_, file + "/sub", "Failed to create destination folder: " + file + "/sub"},
      {archive_, file, "Failed to create destination folder: " + file},
      {archive_, dir_ / "u5", ""},
  };
  const uint32_t before = References();
  for (const auto& c : cases) {
    EXPECT_EQ(Failure(c.archive, c.folder), c.what) << c.archive << " " << c.folder;
    // A failed construction must also give back its locator reference.
    EXPECT_EQ(References(), before);
  }
}

TEST_F(PrepareBasesTest, VersionTextMustParse) {
  // Text like "5.x" that does not parse as a version makes the preparer throw "Bad ver".
  SetVersion("5.x");
  EXPECT_EQ(Failure(archive_, dir_ / "u"), "Bad ver");
}

TEST_F(PrepareBasesTest, MissingProjectConfigurationThrowsTheCheckFailure) {
  const uint32_t before = References();
  // With no configuration registered, the failure carries its file, line and code.
  try {
    BasesPreparer preparer(locator_.get(), archive_, dir_ / "u", 0);
    ADD_FAILURE() << "no exception";
  } catch (const oxa::CheckResultFailedException& e) {
    EXPECT_STREQ(e.file(), "src/sdk/bases_archive/impl/prepare_bases");
    EXPECT_EQ(e.line(), 59);
    EXPECT_EQ(static_cast<uint32_t>(e.code()), 0x80000001u);
  }
  EXPECT_EQ(References(), before);
}

}  // namespace
}  // namespace zemsdk
