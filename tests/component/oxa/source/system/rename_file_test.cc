/*
 * Checks how the file helpers treat UTF-16 paths, using a real temporary directory.
 * CheckFileExists reports whether a name is present: a dangling symlink counts, while a path
 * through a regular file or a missing folder does not. It refuses paths that cannot be converted
 * or that hold a zero unit. RenameFile and its link-based fallback move a file only onto a free
 * name and leave both files alone otherwise. Files are created through fakes::TempDir and read
 * back with plain streams, so the checks do not depend on the code under test.
 */
#include "oxa/system/file/rename_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "oxa/system/file/file_exists.h"
#include "fakes/temp_dir.h"

namespace {

// Widens byte by byte, so bytes above 0x7F become Latin-1 code points rather than decoded UTF-8;
// this suits the ASCII paths these tests build.
oxa::types::u16string_t Wide(const std::string& s) {
  oxa::types::u16string_t w;
  // The cast through unsigned char keeps a byte above 0x7F from sign-extending into a value above
  // 0xFF.
  for (char c : s) w.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return w;
}

// Reads the whole file through its stream buffer, so the contents come back exactly, with no line
// handling.
std::string Read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(CheckFileExistsTest, Cases) {
  fakes::TempDir dir;
  ASSERT_TRUE(fakes::TempDir::WriteFileAt(dir.path(), "file"));
  // The link names an entry that is never created, so only the link itself exists; expecting kOk
  // for it means a link counts as present even when its target is missing.
  ASSERT_EQ(0, ::symlink("missing", (dir / "dangling").c_str()));
  EXPECT_EQ(oxa::kOk, oxa::filesystem::CheckFileExists(Wide(dir / "file")));
  EXPECT_EQ(oxa::kOk, oxa::filesystem::CheckFileExists(Wide(dir / "dangling")));
  EXPECT_EQ(oxa::kFalse, oxa::filesystem::CheckFileExists(Wide(dir / "missing")));
  // A missing parent folder and a regular file used as a folder both give kFalse, not an error
  // code.
  EXPECT_EQ(oxa::kFalse, oxa::filesystem::CheckFileExists(Wide(dir / "missing/file")));
  EXPECT_EQ(oxa::kFalse, oxa::filesystem::CheckFileExists(Wide(dir / "file/below")));
  oxa::types::u16string_t broken = Wide(dir / "x");
  // A high surrogate with no low surrogate after it has no UTF-8 form, so the conversion fails
  // before any lookup.
  broken.push_back(char16_t{0xD800});  // a lone surrogate does not convert
  EXPECT_EQ(oxa::kErrInvalidArgument, oxa::filesystem::CheckFileExists(broken));
  // A zero unit would cut the native path short: "file\0/../missing" is
  // not "file".
  oxa::types::u16string_t cut = Wide(dir / "file");
  cut.push_back(u'\0');
  cut.append(u"/../missing");
  EXPECT_EQ(oxa::kErrInvalidArgument, oxa::filesystem::CheckFileExists(cut));
  // A path beyond PATH_MAX.
  const std::string deep = fakes::TempDir::MakeDeepChain(dir.path(), 5000);
  ASSERT_TRUE(fakes::TempDir::WriteFileAt(deep, "leaf"));
  // Both answers are real ones, kOk and kFalse, so a path too long for one lookup still gets
  // looked up.
  EXPECT_EQ(oxa::kOk, oxa::filesystem::CheckFileExists(Wide(deep + "/leaf")));
  EXPECT_EQ(oxa::kFalse, oxa::filesystem::CheckFileExists(Wide(deep + "/none")));
}

TEST(RenameFileTest, RenamesOnlyOntoAFreeName) {
  fakes::TempDir dir;
  ASSERT_TRUE(fakes::TempDir::WriteFileAt(dir.path(), "a", "A"));
  ASSERT_TRUE(fakes::TempDir::WriteFileAt(dir.path(), "b", "B"));
  // The refused rename must not touch either file, which the two reads check.
  EXPECT_EQ(oxa::kErrAlreadyExists, oxa::filesystem::RenameFile(Wide(dir / "a"), Wide(dir / "b")));
  EXPECT_EQ("A", Read(dir / "a"));
  EXPECT_EQ("B", Read(dir / "b"));
  // A missing source gives kErrPathNotFound, a different code from the missing target folder
  // below.
  EXPECT_EQ(oxa::kErrPathNotFound, oxa::filesystem::RenameFile(Wide(dir / "none"), Wide(dir / "c")));
  EXPECT_EQ(oxa::kOk, oxa::filesystem::RenameFile(Wide(dir / "a"), Wide(dir / "c")));
  EXPECT_EQ("A", Read(dir / "c"));
  // The source name is gone afterwards, so the file was moved, not copied.
  EXPECT_NE(0, ::access((dir / "a").c_str(), F_OK));
  // A dangling link in the way is a target that exists.
  ASSERT_EQ(0, ::symlink("missing", (dir / "link").c_str()));
  EXPECT_EQ(oxa::kErrAlreadyExists, oxa::filesystem::RenameFile(Wide(dir / "c"), Wide(dir / "link")));
  // A zero unit in either path is refused before anything is renamed.
  oxa::types::u16string_t cut = Wide(dir / "c");
  cut.push_back(u'\0');
  cut.append(u"x");
  // A zero unit in the target gives kErrInvalidArgument, but the same unit in the source gives
  // kErrPathNotFound, the code a missing source gets; the read afterwards shows c was left in
  // place.
  EXPECT_EQ(oxa::kErrInvalidArgument, oxa::filesystem::RenameFile(Wide(dir / "c"), cut));
  EXPECT_EQ(oxa::kErrPathNotFound, oxa::filesystem::RenameFile(cut, Wide(dir / "e")));
  EXPECT_EQ("A", Read(dir / "c"));
  // Target folder missing: the rename's own error.
  EXPECT_EQ(oxa::kErrFileNotFound, oxa::filesystem::RenameFile(Wide(dir / "c"), Wide(dir / "no/d")));
}

TEST(RenameFileTest, LinkFallbackNeverReplaces) {
  fakes::TempDir dir;
  ASSERT_TRUE(fakes::TempDir::WriteFileAt(dir.path(), "a", "A"));
  ASSERT_TRUE(fakes::TempDir::WriteFileAt(dir.path(), "b", "B"));
  // The fallback takes native narrow paths and refuses an existing target, leaving its contents as
  // they were.
  EXPECT_EQ(oxa::kErrAlreadyExists, oxa::filesystem::detail::RenameByLink((dir / "a").c_str(), (dir / "b").c_str()));
  EXPECT_EQ("B", Read(dir / "b"));
  EXPECT_EQ(oxa::kOk, oxa::filesystem::detail::RenameByLink((dir / "a").c_str(), (dir / "c").c_str()));
  EXPECT_EQ("A", Read(dir / "c"));
  // After a successful link the source name is removed, so the result matches a plain move.
  EXPECT_NE(0, ::access((dir / "a").c_str(), F_OK));
}

}  // namespace
