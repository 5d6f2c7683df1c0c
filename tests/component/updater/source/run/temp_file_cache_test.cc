// Cached copies in the run's temporary folder.
#include "varno/run/temp_file_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "fakes/temp_dir.h"
#include "run_test_support.h"

namespace {

using VARNO::FileInfo;
using VARNO::NoCaseString;

class TempFileCacheTest : public ::testing::Test {
 protected:
  // Every copy lives under work/temporaryFolder/ in the test's own folder; Temp builds paths
  // there.
  TempFileCacheTest() { cb_.config.workFolder = NoCaseString((dir_ / "work").c_str()); }
  std::string Temp(const std::string& rest) const {
    return dir_ / ("work/temporaryFolder/" + rest);
  }
  fakes::TempDir dir_;
  run_test::Callbacks cb_;
  VARNO::Log log_;
};

TEST_F(TempFileCacheTest, ContentReadsBackEqualAndTheCopyIsPrivate) {
  FileInfo file("data.bin", "bases/av/", VARNO::base, false);
  auto cache = cb_.getFileCache(file, log_);
  EXPECT_FALSE(cache->exists());
  // Removing a copy that is not there succeeds: the download does it first.
  EXPECT_EQ(cache->remove(), VARNO::kUpdOk);
  std::vector<uint8_t> bytes(100000);
  // A fill that changes from byte to byte, so a dropped or moved chunk would not read back equal.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  ASSERT_EQ(cache->write(bytes), VARNO::kUpdOk);
  // The copy's place is the temporary folder, then the file's folder, then its name.
  EXPECT_EQ(cache->path(), NoCaseString(Temp("bases/av/data.bin").c_str()));
  struct stat info {};
  ASSERT_EQ(::stat(Temp("bases/av/data.bin").c_str(), &info), 0);
  // Only the owner may read or write the copy.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Read back through the cache, a stream over it, and an outside reader (cmp).
  std::vector<uint8_t> back;
  EXPECT_EQ(cache->read(back), VARNO::kUpdOk);
  EXPECT_EQ(back, bytes);
  EXPECT_EQ(cache->size(), bytes.size());
  auto io = cache->openForReading();
  ASSERT_TRUE(io);
  std::vector<uint8_t> streamed;
  ASSERT_EQ(VARNO::ReadWholeIo(*io, streamed), oxa::kOk);
  EXPECT_EQ(streamed, bytes);
  const std::string reference = dir_ / "reference.bin";
  std::ofstream(reference, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // cmp -s exits with 0 only when both files hold the same bytes.
  EXPECT_EQ(std::system(("cmp -s " + reference + " " + Temp("bases/av/data.bin")).c_str()), 0);
  EXPECT_EQ(cache->finish(), VARNO::kUpdOk);
  EXPECT_EQ(cache->remove(), VARNO::kUpdOk);
  EXPECT_FALSE(cache->exists());
  // After removal no stream can be opened.
  EXPECT_FALSE(cache->openForReading());
}

TEST_F(TempFileCacheTest, NeverWritesThroughALink) {
  const std::string outside = dir_ / "outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  // The work and temporary folders are made by hand so a link can be put inside them before the
  // cache runs.
  ASSERT_EQ(::mkdir((dir_ / "work").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Temp("").c_str(), 0700), 0);
  // A linked folder beneath the run's folder.
  ASSERT_EQ(::symlink(outside.c_str(), Temp("bases").c_str()), 0);
  FileInfo viaFolder("x.bin", "bases/", VARNO::base, false);
  // A linked folder on the way to the copy makes the write fail with kUpdNoPermission.
  EXPECT_EQ(cb_.getFileCache(viaFolder, log_)->write({1, 2, 3}), VARNO::kUpdNoPermission);
  // A link in the copy's own place is replaced, its target left alone.
  ASSERT_EQ(::mkdir(Temp("plain").c_str(), 0700), 0);
  const std::string target = dir_ / "target.bin";
  std::ofstream(target) << "keep";
  ASSERT_EQ(::symlink(target.c_str(), Temp("plain/y.bin").c_str()), 0);
  FileInfo viaFile("y.bin", "plain/", VARNO::base, false);
  EXPECT_EQ(cb_.getFileCache(viaFile, log_)->write({4, 5}), VARNO::kUpdOk);
  std::ifstream in(target);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  struct stat info {};
  // lstat looks at the entry itself, so a regular file here shows the link was replaced rather
  // than followed.
  ASSERT_EQ(::lstat(Temp("plain/y.bin").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  DIR* d = opendir(outside.c_str());
  ASSERT_NE(d, nullptr);
  int entries = 0;
  while (readdir(d) != nullptr) ++entries;
  closedir(d);
  // The linked folder outside the temporary folder received nothing.
  EXPECT_EQ(entries, 2);  // "." and ".." only
}

TEST_F(TempFileCacheTest, TheRunsEndEmptiesTheCacheAlsoAfterAFailure) {
  FileInfo file("a.bin", "bases/", VARNO::base, false);
  try {
    // The scope's end removes the temporary folder, here on the way out through the exception.
    VARNO::TemporaryFolderScope scope(cb_, log_);
    ASSERT_EQ(cb_.getFileCache(file, log_)->write({1}), VARNO::kUpdOk);
    throw std::runtime_error("the run failed");
  } catch (const std::runtime_error&) {
  }
  struct stat info {};
  // stat failing shows the temporary folder is gone, while the work folder is kept.
  EXPECT_NE(::stat(Temp("").c_str(), &info), 0);
  EXPECT_EQ(::stat((dir_ / "work").c_str(), &info), 0);  // only the temporary folder goes
}

}  // namespace
