/*
 * Tests of the engine context, the bases reader and the bases facade, run against scan bases built
 * in a temporary folder. The ZemSdkContext tests load real bases and check three things: the
 * private temporary folder that each load links as "tmp" in the bases folder, the cache folder
 * setting, and the error results. The BasesReader tests use a fake context that counts its
 * destructions, to show that a context handed out by AcquireContext outlives reloads until
 * ReleaseContext gives it back. The facade test checks that a later LoadBases keeps the first
 * reader and folder, and that ReloadBases needs an earlier load.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bases_storage/bases_facade.h"
#include "engine_bases.h"
#include "fakes/temp_dir.h"
#include "zemsdk/qsv_roots_folder.h"
#include "zemsdk/utils/files.h"

namespace {

using bases_storage::CreateZemSdkContext;

// Returns the link's target, or an empty string when ReadSymlink fails, so a missing link compares
// unequal to any real folder.
std::string LinkTarget(const std::string& link) {
  std::string target;
  return zemsdk::utils::ReadSymlink(link, target) ? target : std::string();
}

// Uses lstat, so a symbolic link to a folder is not reported as a folder.
bool IsFolder(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Members are initialised in declaration order, so dir exists before bases and temp are built from
// its path; temp is the parent under which loads make their "vyl_bases_" folders.
struct Folders {
  fakes::TempDir dir;
  std::string bases = scantest::MakeScanBases(dir.path() + "/b");
  std::string temp = dir.path() + "/t";
  Folders() { mkdir(temp.c_str(), 0700); }
};

TEST(ZemSdkContext, LoadMakesAPrivateTemporaryFolderAndReloadNeverRemovesOneInUse) {
  Folders f;
  auto first = CreateZemSdkContext(f.bases);
  ASSERT_EQ(first->Load(f.bases, scantest::kDbName, f.temp), 0);
  EXPECT_EQ(first->GetRecordsCount(), 1u);
  EXPECT_EQ(first->GetDbInfo()->year, 2020);
  const std::string firstFolder = LinkTarget(f.bases + "/tmp");
  EXPECT_EQ(firstFolder, first->GetTempFolder());
  const std::string name = std::filesystem::path(firstFolder).filename();
  ASSERT_EQ(name.size(), 30u) << name;  // "vyl_bases_" and 20 characters
  EXPECT_EQ(name.rfind("vyl_bases_", 0), 0u);
  struct stat st;
  ASSERT_EQ(stat(firstFolder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A second load of the same folder (a reload) while the first engine lives.
  auto second = CreateZemSdkContext(f.bases);
  // The second context gets a folder of its own and the link now names it; the first folder must
  // survive until its context is destroyed by the reset below.
  ASSERT_EQ(second->Load(f.bases, scantest::kDbName, f.temp), 0);
  const std::string secondFolder = LinkTarget(f.bases + "/tmp");
  EXPECT_NE(secondFolder, firstFolder);
  EXPECT_TRUE(IsFolder(firstFolder)) << "removed while its engine is in use";
  first.reset();
  EXPECT_FALSE(IsFolder(firstFolder));
  EXPECT_TRUE(IsFolder(secondFolder));
  // A link planted in place of "tmp" is only unlinked, its target left alone.
  fakes::TempDir outside;
  const std::string keep = outside.path() + "/keep";
  ASSERT_EQ(mkdir(keep.c_str(), 0700), 0);
  ASSERT_EQ(unlink((f.bases + "/tmp").c_str()), 0);
  ASSERT_EQ(symlink(keep.c_str(), (f.bases + "/tmp").c_str()), 0);
  ASSERT_EQ(second->Load(f.bases, scantest::kDbName, f.temp), 0);
  EXPECT_TRUE(IsFolder(keep));
  EXPECT_FALSE(IsFolder(secondFolder)) << "the context's own earlier folder goes at its next load";
}

TEST(ZemSdkContext, CacheFolderIsRemovedOrCreatedByTheSetting) {
  Folders f;
  const std::string cache = f.bases + "/cache";
  ASSERT_EQ(mkdir(cache.c_str(), 0700), 0);
  // The cache folder holds a file and, below, two links, so its removal at a load without cache
  // use must cope with contents.
  fixtures::WriteFile(cache + "/old", "x", 0600);
  // Links inside the removed folder go as links; what they point at stays.
  fakes::TempDir outside;
  fixtures::WriteFile(outside.path() + "/keep", "k", 0600);
  ASSERT_EQ(symlink(outside.path().c_str(), (cache + "/to_folder").c_str()), 0);
  ASSERT_EQ(symlink((outside.path() + "/keep").c_str(), (cache + "/to_file").c_str()), 0);
  auto context = CreateZemSdkContext(f.bases);
  ASSERT_EQ(context->Load(f.bases, scantest::kDbName, f.temp), 0);
  EXPECT_FALSE(IsFolder(cache));
  struct stat st;
  EXPECT_EQ(stat((outside.path() + "/keep").c_str(), &st), 0);
  // With cache use switched on, the next Load creates the cache folder again.
  context->SetUseCache(true);
  ASSERT_EQ(context->Load(f.bases, scantest::kDbName, f.temp), 0);
  EXPECT_TRUE(IsFolder(cache));
}

TEST(ZemSdkContext, FailuresGiveMinusThreeOrTheFixedErrors) {
  Folders f;
  auto context = CreateZemSdkContext(f.bases);
  // A missing manifest gives -3 and leaves no records loaded.
  EXPECT_EQ(context->Load(f.bases, "missing.mft", f.temp), -3);
  EXPECT_EQ(context->GetRecordsCount(), 0u);
  // A real folder where the "tmp" link should be makes the load's symlink fail with errno 17
  // (EEXIST), which is thrown rather than returned.
  ASSERT_EQ(unlink((f.bases + "/tmp").c_str()), 0);
  ASSERT_EQ(mkdir((f.bases + "/tmp").c_str(), 0700), 0);
  try {
    static_cast<void>(context->Load(f.bases, scantest::kDbName, f.temp));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to symlink for '" + f.temp + "/vyl_bases_", 0),
              0u)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("' with errno=17"), std::string::npos) << e.what();
  }
  ASSERT_EQ(rmdir((f.bases + "/tmp").c_str()), 0);
  // Once "tmp" is gone, a temporary parent folder that does not exist also throws.
  EXPECT_THROW(static_cast<void>(context->Load(f.bases, scantest::kDbName, f.dir.path() + "/none")),
               std::runtime_error);
}

// An engine context that only counts what happens to it.
struct FakeEngineContext : bases_storage::IZemSdkContext {
  // Counter owned by the test; the destructor increments it, so the test can see when the reader
  // drops a context.
  int* destroyed;
  int32_t result;
  FakeEngineContext(int* d, int32_t r) : destroyed(d), result(r) {}
  ~FakeEngineContext() override { ++*destroyed; }
  int32_t Load(const std::string&, const std::string&, const std::string&) override {
    return result;
  }
  void Unload() override {}
  uint32_t GetRecordsCount() override { return 7; }
  void SetUseCache(bool) override {}
  const ZemDbInfo* GetDbInfo() override { return nullptr; }
  zemsdk::IBasesContext* GetBasesContext() override { return nullptr; }
  std::string GetTempFolder() override { return ""; }
};

TEST(BasesReader, ReloadsQueueUntilTheCurrentContextIsGivenBack) {
  int destroyed = 0;
  auto reader = bases_storage::CreateBasesReader(
      [&](const std::string&) { return std::make_unique<FakeEngineContext>(&destroyed, 0); });
  EXPECT_EQ(reader->AcquireContext(), nullptr);
  EXPECT_EQ(reader->GetRecordsCount(), 0u);
  ASSERT_EQ(reader->Load("/b", "db", "/t"), 0);
  bases_storage::IAvBasesContext* first = reader->AcquireContext();
  ASSERT_NE(first, nullptr);
  // Both reloads succeed while the first context is still held, and neither destroys anything yet.
  ASSERT_EQ(reader->Reload("/b", "/t"), 0);
  ASSERT_EQ(reader->Reload("/b", "/t"), 0);
  EXPECT_EQ(destroyed, 0);
  bases_storage::IAvBasesContext* second = reader->AcquireContext();
  EXPECT_NE(second, first);
  reader->ReleaseContext(first);  // first goes, second is installed
  EXPECT_EQ(destroyed, 1);
  bases_storage::IAvBasesContext* third = reader->AcquireContext();
  EXPECT_NE(third, second);
  reader->ReleaseContext(third);  // second is still in use
  EXPECT_EQ(destroyed, 1);
  reader->ReleaseContext(second);
  EXPECT_EQ(destroyed, 2);
  // After both earlier contexts are given back and destroyed, the newest one is the one handed
  // out.
  EXPECT_EQ(reader->AcquireContext(), third);
  reader->ReleaseContext(third);
  EXPECT_EQ(reader->GetRecordsCount(), 7u);
}

TEST(BasesReader, ResultsOfFailedPreparations) {
  int destroyed = 0;
  auto failing = bases_storage::CreateBasesReader(
      [&](const std::string&) { return std::make_unique<FakeEngineContext>(&destroyed, -3); });
  // A context Load result of -3 becomes 768 at the reader, and no context is handed out.
  EXPECT_EQ(failing->Load("/b", "db", "/t"), 768);
  EXPECT_EQ(failing->AcquireContext(), nullptr);
  auto throwing = bases_storage::CreateBasesReader(
      [](const std::string&) -> std::unique_ptr<bases_storage::IZemSdkContext> {
        throw std::runtime_error("ThreadSpecificPtr: invalid key");
      });
  // An exception thrown while making the context becomes result 20.
  EXPECT_EQ(throwing->Load("/b", "db", "/t"), 20);
}

TEST(BasesFacade, LoadsOnceReloadsAfterAndNamesTheLoadingThread) {
  Folders f;
  auto facade = bases_storage::CreateBasesFacade();
  // Reloading before any load gives -55, and no reader exists yet.
  EXPECT_EQ(facade->ReloadBases(f.temp), -55);
  EXPECT_EQ(facade->GetBasesReader(), nullptr);
  EXPECT_EQ(facade->LoadBases(f.bases, "missing.mft", f.temp), 768);
  EXPECT_EQ(facade->GetBasesReader(), nullptr);
  ASSERT_EQ(facade->LoadBases(f.bases, scantest::kDbName, f.temp), 0);
  EXPECT_EQ(zemsdk::GetQsvRootsFolder(), f.bases);
  bases_storage::IBasesReader* reader = facade->GetBasesReader();
  ASSERT_NE(reader, nullptr);
  // A second LoadBases with another folder still returns 0 but keeps the first reader and bases
  // folder.
  EXPECT_EQ(facade->LoadBases(f.dir.path() + "/other", scantest::kDbName, f.temp), 0);
  EXPECT_EQ(facade->GetBasesReader(), reader);
  EXPECT_EQ(facade->GetBasesFolder(), f.bases);
  EXPECT_EQ(facade->ReloadBases(f.temp), 0);
  EXPECT_EQ(reader->GetRecordsCount(), 1u);
  // Linux thread names are at most 16 bytes including the terminator; the loading thread is
  // expected to carry its thread id.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  EXPECT_EQ(std::string(name), std::to_string(gettid()));
}

}  // namespace
