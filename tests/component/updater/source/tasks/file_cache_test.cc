// Core files kept in the framework's memory cache.
#include "updater/tasks/file_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "fakes/temp_dir.h"
#include "oxa/system/class_ids.h"
#include "tasks_test_locator.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace file_cache_test {
namespace {

using namespace updater;

TEST(FileCache, CoreFileResults) {
  // kOk and kFalse give 0. Access denied gives 2, out of space gives 4, and file or path not found
  // give 3. The other errors shown give 18.
  const std::pair<oxa::result_t, VARNO::UpdateResult> table[] = {{oxa::kOk, 0},
                                                                 {oxa::kFalse, 0},
                                                                 {oxa::kErrAccessDenied, 2},
                                                                 {oxa::kErrOutOfSpace, 4},
                                                                 {oxa::kErrFileNotFound, 3},
                                                                 {oxa::kErrPathNotFound, 3},
                                                                 {oxa::kErrUnexpected, 18},
                                                                 {oxa::kErrInvalidArgument, 18}};
  for (const auto& row : table)
    EXPECT_EQ(row.second, CoreFileResult(row.first)) << std::hex << row.first;
}

// AddManager registers the memory cache manager class. Path joins a name into the temp dir. OnDisk
// returns the file's raw bytes, or an empty string if it cannot be opened.
class FileCacheHolderTest : public ::testing::Test {
 protected:
  void AddManager() {
    ASSERT_EQ(oxa::kOk,
              locator_.locator()->RegisterModuleClass(oxa::system::kClsidMemoryCacheManager,
                                                      {oxa::IMemoryCacheManager::kIid}));
  }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string OnDisk(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  tasks_test::TaskLocator locator_;
  fakes::TempDir dir_;
};

// GetFileSource returns null both when the manager is not registered and when the holder is built
// with false.
TEST_F(FileCacheHolderTest, NoCacheWithoutTheManagerOrTheFlag) {
  FileCacheHolder without(locator_.get(), true);
  EXPECT_EQ(nullptr, without.GetFileSource(Path("a").c_str()));
  AddManager();
  FileCacheHolder unused(locator_.get(), false);
  EXPECT_EQ(nullptr, unused.GetFileSource(Path("a").c_str()));
}

// Paths differing only in letter case share one source. Clear forgets them, so a later request for
// the same path gets a new source.
TEST_F(FileCacheHolderTest, OneSharedSourcePerPathWhateverTheCase) {
  AddManager();
  FileCacheHolder holder(locator_.get(), true);
  auto first = holder.GetFileSource((dir_.path() + "/Base.avc").c_str());
  auto again = holder.GetFileSource((dir_.path() + "/BASE.AVC").c_str());
  auto other = holder.GetFileSource((dir_.path() + "/a.avc").c_str());
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  holder.Clear();
  EXPECT_NE(first, holder.GetFileSource((dir_.path() + "/Base.avc").c_str()));
}

TEST_F(FileCacheHolderTest, WriteFlushReadAndRemove) {
  AddManager();
  FileCacheHolder holder(locator_.get(), true);
  auto file = holder.GetFileSource(Path("data.bin").c_str());
  ASSERT_NE(nullptr, file);
  EXPECT_FALSE(file->exists());
  const std::vector<uint8_t> bytes = {'h', 'e', 'l', 'l', 'o', 0, 'x'};
  ASSERT_EQ(0, file->write(bytes));
  EXPECT_TRUE(file->exists());
  EXPECT_EQ(bytes.size(), file->size());
  std::vector<uint8_t> back;
  ASSERT_EQ(0, file->read(back));
  EXPECT_EQ(bytes, back);
  // Written bytes, including the zero byte, reach the disk only at FlushAll.
  holder.FlushAll();
  EXPECT_EQ(std::string("hello\0x", 7), OnDisk("data.bin"));

  // A reader opened after the write starts at the beginning. It returns 7 bytes into the 16-byte
  // buffer.
  auto io = file->openForReading();
  uint8_t buffer[16];
  uint32_t read = 0;
  ASSERT_EQ(oxa::kOk, io->Read(buffer, sizeof(buffer), &read));
  EXPECT_EQ(7u, read);
  EXPECT_EQ(0, memcmp(buffer, bytes.data(), 7));

  ASSERT_EQ(0, file->flush());
  ASSERT_EQ(0, file->remove());
  // After remove, stat of the path fails, so the file is gone from disk.
  struct stat st {};
  EXPECT_NE(0, stat(Path("data.bin").c_str(), &st));
}

TEST_F(FileCacheHolderTest, FailuresInCoreCodes) {
  AddManager();
  FileCacheHolder holder(locator_.get(), true);
  // A path under missing folders still gets a source. Reading it returns 0 and empties the buffer,
  // and writing answers 3, the code CoreFileResult gives for file or path not found.
  auto file = holder.GetFileSource(Path("no/such/folder/f").c_str());
  ASSERT_NE(nullptr, file);
  std::vector<uint8_t> back{1};
  EXPECT_EQ(0, file->read(back));  // a missing file reads as empty
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(3, file->write({1, 2, 3}));
}

}  // namespace
}  // namespace file_cache_test
