/*
 * Checks SyncedIStream and SyncedOStream. Opening a missing file for input throws
 * ios_base::failure carrying ENOENT and creates no file. Opening for output empties an existing
 * file at once, and the destructor writes out data that was never flushed. New files get mode
 * 0600. Each test works inside its own TempDir.
 */
#include "synced_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "prefs_test_util.h"

namespace hux {
namespace {

using prefs_test::Exists;
using prefs_test::FileMode;
using prefs_test::ReadFile;
using prefs_test::TempDir;
using prefs_test::WriteFile;

TEST(SyncedStreamTest, InputOnMissingFileThrowsAndCreatesNothing) {
  TempDir dir;
  const std::string path = dir.File("missing");
  try {
    SyncedIStream in(path);
    FAIL() << "no exception";
  } catch (const std::ios_base::failure& e) {
    EXPECT_EQ(std::string("failed opening file: ") + std::strerror(ENOENT), e.what());
    EXPECT_EQ(ENOENT, e.code().value());
  }
  EXPECT_FALSE(Exists(path));
}

TEST(SyncedStreamTest, OutputTruncatesAtOnceAndKeepsExactlyWhatWasWritten) {
  TempDir dir;
  const std::string path = dir.File("data");
  WriteFile(path, std::string(5000, 'x'));
  {
    SyncedOStream out(path);
    EXPECT_EQ("", ReadFile(path));
    out << "first line\n";
    out.flush();
    out << "unflushed tail";  // reaches the file through the destructor
  }
  EXPECT_EQ("first line\nunflushed tail", ReadFile(path));

  SyncedIStream in(path);
  std::string word;
  in >> word;
  EXPECT_EQ("first", word);
}

TEST(SyncedStreamTest, NewFilesAreOwnerOnly) {
  TempDir dir;
  // A umask of 0 lets the test see the mode the stream itself requests; the old mask is restored
  // right after.
  const mode_t old = ::umask(0);
  { SyncedOStream out(dir.File("fresh")); }
  ::umask(old);
  EXPECT_EQ(0600u, FileMode(dir.File("fresh")));
}

}  // namespace
}  // namespace hux
