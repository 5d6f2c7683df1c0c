/*
 * Tests the updater's local file layer on a real temporary folder. It covers existence, size and
 * removal, and writes that replace a file with mode 0600 without following links. It also covers
 * listing, recursive removal, cleanup of leftover temporary files, shortening of added names,
 * folder creation and copying. The fixture gives each test a fresh folder and helpers that take
 * names relative to it; Exists uses lstat, so a link counts as present whatever it points to.
 * Names lists the tree through ListFolder itself, and many tests end by counting it to show no
 * temporary file was left.
 */
#include "varno/base/local_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fakes/shell_command.h"
#include "temp_dir.h"

namespace VARNO {
namespace {

class LocalFileTest : public ::testing::Test {
 protected:
  // tmp_ is declared before dir_, so it is built first and its path is ready here.
  LocalFileTest() : dir_(tmp_.path()) {}

  // P("") gives the folder itself with a trailing slash.
  NoCaseString P(const std::string& name) const { return NoCaseString((dir_ + "/" + name).c_str()); }
  void Put(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }
  std::string Get(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Exists(const std::string& name) const {
    struct stat st {};
    return lstat((dir_ + "/" + name).c_str(), &st) == 0;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    std::vector<NoCaseString> paths;
    ListFolder(NoCaseString(dir_.c_str()), paths, log_, true);
    // Strips the folder and its slash so names read relative, such as "sub/f".
    for (const auto& p : paths) out.push_back(p.str().substr(dir_.size() + 1));
    return out;
  }

  testing_support::TempDir tmp_;
  const std::string dir_;
  // mutable so the const helpers can pass it to ListFolder.
  mutable Log log_;
};

TEST_F(LocalFileTest, ExistenceSizeAndRemoval) {
  Put("a.bin", "12345");
  const LocalFile file(P("a.bin"), log_);
  EXPECT_TRUE(file.exists());
  EXPECT_FALSE(file.isFolder());
  EXPECT_EQ(file.size(), 5u);
  // A missing file reports size 0 rather than an error, and a path ending in '/' counts as a
  // folder even though it does not exist.
  EXPECT_EQ(LocalFile(P("missing"), log_).size(), 0u);
  EXPECT_TRUE(LocalFile(P("x/"), log_).isFolder());
  EXPECT_EQ(file.remove(), kUpdOk);
  EXPECT_FALSE(file.exists());
  EXPECT_EQ(file.remove(), kUpdOk);  // a missing path is a success
  ASSERT_EQ(mkdir((dir_ + "/d").c_str(), 0700), 0);
  Put("d/inner", "x");
  // A folder with contents is not removed; the errno is mapped through ErrnoToResult.
  EXPECT_EQ(LocalFile(P("d"), log_).remove(), ErrnoToResult(ENOTEMPTY));
  mode_t mode = 0;
  EXPECT_TRUE(LocalFile(P("d"), log_).getMode(mode));
  EXPECT_TRUE(S_ISDIR(mode));
}

TEST_F(LocalFileTest, WriteReplacesAtomicallyAndPrivately) {
  Put("t.txt", "old content");
  const LocalFile file(P("t.txt"), log_);
  const std::vector<uint8_t> data{'n', 'e', 'w'};
  // The replaced file ends with mode 0600 whatever the old file had, and the listing afterwards
  // shows no temporary file from the write.
  ASSERT_EQ(file.write(data, true), kUpdOk);
  EXPECT_EQ(Get("t.txt"), "new");
  std::vector<uint8_t> back;
  ASSERT_EQ(file.readAll(back), kUpdOk);
  EXPECT_EQ(back, data);
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/t.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{"t.txt"});  // no temporary file left
  // A link in the target's place is replaced, not followed.
  Put("victim", "keep");
  ASSERT_EQ(symlink((dir_ + "/victim").c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(LocalFile(P("link"), log_).write(data, false), kUpdOk);
  EXPECT_EQ(Get("victim"), "keep");
  EXPECT_EQ(Get("link"), "new");
  // Writing into a missing folder fails without leaving anything behind.
  EXPECT_EQ(LocalFile(P("nofolder/x"), log_).write(data, false), kUpdNoSuchFile);
  std::vector<uint8_t> empty;
  // An empty buffer still creates a file, which reads back as no bytes.
  ASSERT_EQ(LocalFile(P("empty"), log_).write(empty, false), kUpdOk);
  ASSERT_EQ(LocalFile(P("empty"), log_).readAll(back), kUpdOk);
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(LocalFile(P("missing"), log_).readAll(back), kUpdNoSuchFile);
}

TEST_F(LocalFileTest, OpenForWritingNeverFollowsALink) {
  Put("victim", "keep");
  ASSERT_EQ(symlink((dir_ + "/victim").c_str(), (dir_ + "/link").c_str()), 0);
  StdioFile stream;
  // Opening for writing through a link must fail and leave the target's content as it was.
  EXPECT_NE(LocalFile(P("link"), log_).open("wb", stream), kUpdOk);
  EXPECT_EQ(Get("victim"), "keep");
  ASSERT_EQ(LocalFile(P("link"), log_).open("rb", stream), kUpdOk);  // reading may follow
  stream.close();
  const LocalFile out(P("out.log"), log_);
  // Both calls go through the same stream and the file ends as "abcd"; the file they create gets
  // mode 0600.
  ASSERT_EQ(WriteBufferToFile(out, stream, "ab", 2, true, log_), kUpdOk);
  ASSERT_EQ(WriteBufferToFile(out, stream, "cd", 2, true, log_), kUpdOk);
  // A null buffer is rejected as a failure.
  EXPECT_EQ(WriteBufferToFile(out, stream, nullptr, 2, true, log_), kUpdFileOperationFailure);
  EXPECT_TRUE(stream.sync());
  EXPECT_EQ(stream.close(), 0);
  // Closing an already closed stream also returns 0.
  EXPECT_EQ(stream.close(), 0);
  EXPECT_EQ(Get("out.log"), "abcd");
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/out.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LocalFileTest, RenameLinkAndLockedRemoval) {
  Put("a", "A");
  Put("b", "B");
  // rename replaces an existing target.
  EXPECT_EQ(LocalFile(P("a"), log_).rename(P("b")), kUpdOk);
  EXPECT_EQ(Get("b"), "A");
  EXPECT_FALSE(Exists("a"));
  EXPECT_EQ(LocalFile(P("b"), log_).hardLink(P("c"), true), kUpdOk);
  EXPECT_EQ(Get("c"), "A");
  EXPECT_EQ(LocalFile(P("b"), log_).hardLink(P("folder/"), false), 1);
  // An undeletable entry (a folder that is not empty) gets renamed.
  ASSERT_EQ(mkdir((dir_ + "/busy").c_str(), 0700), 0);
  Put("busy/x", "x");
  EXPECT_EQ(RemoveFileOrRenameLocked(LocalFile(P("busy"), log_)), kUpdOk);
  EXPECT_FALSE(Exists("busy"));
  std::vector<std::string> names = Names();
  bool locked = false;
  for (const auto& n : names) {
    // The renamed entry is a folder named "busy.", 36 characters and ".locked", listed with a
    // trailing slash: 4 + 1 + 36 + 7 + 1 = 49 characters, with ".locked/" as the last 8.
    if (n.size() == 4 + 1 + 36 + 7 + 1 && n.rfind("busy.", 0) == 0 && n.find(".locked/") == n.size() - 8) {
      locked = true;
    }
  }
  EXPECT_TRUE(locked) << ::testing::PrintToString(names);
  ASSERT_EQ(mkdir((dir_ + "/old.locked").c_str(), 0700), 0);
  Put("old.locked/y", "y");
  // An entry whose name already ends in ".locked" is left in place with its contents, and the call
  // still reports success.
  EXPECT_EQ(RemoveFileOrRenameLocked(LocalFile(P("old.locked"), log_)), kUpdOk);
  EXPECT_TRUE(Exists("old.locked/y"));
}

TEST_F(LocalFileTest, ListingDoesNotFollowLinks) {
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
  Put("sub/f", "1");
  Put("top", "2");
  const testing_support::TempDir outside;
  std::ofstream(outside / "secret") << "s";
  ASSERT_EQ(symlink(outside.path().c_str(), (dir_ + "/sub/linked").c_str()), 0);
  ASSERT_EQ(symlink(dir_.c_str(), (dir_ + "/sub/loop").c_str()), 0);
  std::vector<NoCaseString> paths;
  ASSERT_TRUE(ListFolder(NoCaseString(dir_.c_str()), paths, log_, true));
  std::set<std::string> got;
  for (const auto& p : paths) got.insert(p.str().substr(dir_.size() + 1));
  // Both links appear as entries but are not entered, so neither the outside file nor the loop
  // back into the folder is listed.
  EXPECT_EQ(got, (std::set<std::string>{"sub/", "sub/f", "sub/linked", "sub/loop", "top"}));
  // A sub-folder comes before the files inside it.
  size_t folder_at = 0, file_at = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].endsWith("sub/")) folder_at = i;
    if (paths[i].endsWith("sub/f")) file_at = i;
  }
  EXPECT_LT(folder_at, file_at);
  paths.clear();
  ASSERT_TRUE(ListFolder(NoCaseString(dir_.c_str()), paths, log_, false));
  // With the last flag false, the same folder gives four entries.
  EXPECT_EQ(paths.size(), 4u);
  paths.clear();
  // A missing folder lists as success with nothing added.
  EXPECT_TRUE(ListFolder(P("missing"), paths, log_, true));
  EXPECT_TRUE(paths.empty());

  // Removing the tree removes the links, never what they point to.
  ASSERT_TRUE(RemoveFolderRecursively(P("sub"), log_));
  EXPECT_FALSE(Exists("sub"));
  EXPECT_EQ(access((outside / "secret").c_str(), F_OK), 0);
  EXPECT_TRUE(RemoveFolderRecursively(P("sub"), log_));  // missing: success
  // Nor when the folder named is itself a link, with or without a trailing "/".
  ASSERT_EQ(symlink(outside.path().c_str(), (dir_ + "/top-link").c_str()), 0);
  EXPECT_FALSE(RemoveFolderRecursively(P("top-link/"), log_));
  EXPECT_FALSE(RemoveFolderTreeOrRenameLocked(P("top-link/"), log_));
  paths.clear();
  // Listing through such a link also succeeds and adds nothing.
  EXPECT_TRUE(ListFolder(P("top-link/"), paths, log_, true));
  EXPECT_TRUE(paths.empty());
  EXPECT_EQ(access((outside / "secret").c_str(), F_OK), 0);
}

// What an interrupted write leaves goes; anything else of a like name stays,
// and no link is followed or removed.
TEST_F(LocalFileTest, LeftoverTemporaryFilesAreRemovedAndNothingElse) {
  ASSERT_TRUE(CreateFolderRecursively(P("sub/deeper")));
  const testing_support::TempDir outside;
  std::ofstream(outside / "x.bin.tmp.AbC123") << "outside";
  struct Case {
    const char* name;
    bool removed;
  };
  // Going by the cases, a leftover is a regular file named by a stem, ".tmp." and exactly six
  // letters or digits, or by a state name, a dot and six letters or digits. A shorter or longer
  // tail, a '-', upper-case TMP, an empty stem or a name outside the state list stays.
  const Case files[] = {
      {"zembase.mft.tmp.AbC123", true},
      {"sub/index.xml.tmp.0zZ9aQ", true},
      {"sub/deeper/a.tmp.qqqqqq", true},
      {"rollback.dat.x1Y2z3", true},
      {"uaspubkeys.dat.Q9w8E7", true},
      {"recovery.dat.000000", true},
      {"zembase.mft.tmp.AbC12", false},
      {"zembase.mft.tmp.AbC1234", false},
      {"zembase.mft.tmp.AbC-12", false},
      {"zembase.mft.TMP.AbC123", false},
      {".tmp.AbC123", false},
      {"zembase.mft", false},
      {"rollback.dat.x1Y2z", false},
      {"rollback.dat", false},
      {"rollback.dat.bak", false},
      {"other.dat.x1Y2z3", false},
      {"sub/recovery.dat.x1Y2z3", true},
  };
  for (const Case& c : files) Put(c.name, "content");
  // A link and a folder of a leftover's name, and a link to a folder that
  // holds one: none of them is a leftover of ours.
  ASSERT_EQ(symlink((outside / "x.bin.tmp.AbC123").c_str(), (dir_ + "/link.tmp.AbC123").c_str()),
            0);
  ASSERT_EQ(
      symlink((outside / "x.bin.tmp.AbC123").c_str(), (dir_ + "/rollback.dat.LnK123").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ + "/folder.tmp.AbC123").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir_ + "/recovery.dat.DiR123").c_str(), 0700), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (dir_ + "/sub/outside").c_str()), 0);

  const std::vector<NoCaseString> state{NoCaseString("rollback.dat"), NoCaseString("recovery.dat"),
                                        NoCaseString("uaspubkeys.dat")};
  // Without recursion only the four top-level leftovers go: zembase.mft.tmp.AbC123,
  // rollback.dat.x1Y2z3, uaspubkeys.dat.Q9w8E7 and recovery.dat.000000.
  EXPECT_EQ(RemoveLeftoverTemporaryFiles(P(""), state, false, log_), 4u);
  EXPECT_FALSE(Exists("zembase.mft.tmp.AbC123"));
  EXPECT_TRUE(Exists("sub/index.xml.tmp.0zZ9aQ"));  // not beneath without recursion
  // The recursive pass finds the three under sub (the index.xml, deeper/a and recovery.dat
  // leftovers); files removed by the first pass are not counted again.
  EXPECT_EQ(RemoveLeftoverTemporaryFiles(P(""), state, true, log_), 3u);
  for (const Case& c : files) EXPECT_EQ(Exists(c.name), !c.removed) << c.name;
  for (const char* kept : {"link.tmp.AbC123", "rollback.dat.LnK123", "folder.tmp.AbC123",
                           "recovery.dat.DiR123", "sub/outside"}) {
    EXPECT_TRUE(Exists(kept)) << kept;
  }
  EXPECT_EQ(access((outside / "x.bin.tmp.AbC123").c_str(), F_OK), 0);
  // Missing folders and a folder named through a link are left alone.
  EXPECT_EQ(RemoveLeftoverTemporaryFiles(P("missing"), state, true, log_), 0u);
  ASSERT_EQ(symlink(outside.path().c_str(), (dir_ + "/top-link").c_str()), 0);
  // A folder named through a link is not entered, so the outside file survives.
  EXPECT_EQ(RemoveLeftoverTemporaryFiles(P("top-link/"), state, true, log_), 0u);
  EXPECT_EQ(access((outside / "x.bin.tmp.AbC123").c_str(), F_OK), 0);
}

// A file of the longest name a file system takes is written and copied
// over through a temporary file beside it, and one that cannot be removed
// is renamed as locked: the name added beside it is cut to fit, never
// inside a character.
TEST_F(LocalFileTest, NamesAddedBesideTheLongestNameFit) {
  const std::string longest(NAME_MAX, 'n');
  // A name of maximal length leaves no room for an added suffix, so the write and the copy succeed
  // only because the temporary name beside the target is shortened.
  EXPECT_EQ(LocalFile(P(longest), log_).write("new", 3, true), kUpdOk);
  EXPECT_EQ(Get(longest), "new");
  Put("source", "copied");
  EXPECT_EQ(LocalFile(P("source"), log_).copyTo(P(longest), true), kUpdOk);
  EXPECT_EQ(Get(longest), "copied");
  const std::string busy(NAME_MAX, 'f');
  ASSERT_EQ(mkdir((dir_ + "/" + busy).c_str(), 0700), 0);
  Put(busy + "/x", "x");
  EXPECT_EQ(RemoveFileOrRenameLocked(LocalFile(P(busy), log_)), kUpdOk);
  EXPECT_FALSE(Exists(busy));
  // The four names are the long file, source, the renamed busy folder and the x inside it.
  EXPECT_EQ(Names().size(), 4u) << ::testing::PrintToString(Names());  // no temporary file left

  std::string euros;  // three bytes a character
  while (euros.size() + 3 <= NAME_MAX) euros += "\u20ac";
  for (const std::string tail : {".tmp.XXXXXX", ".0123456789abcdef.locked", "."}) {
    SCOPED_TRACE(tail);
    const std::string beside =
        NameBeside(NoCaseString(("/a/" + euros).c_str()), NoCaseString(tail.c_str())).str();
    ASSERT_EQ(beside.rfind("/a/", 0), 0u);
    const std::string name = beside.substr(3);
    EXPECT_LE(name.size(), static_cast<size_t>(NAME_MAX));
    // At least 70 characters of stem must survive; the stem must also be a whole number of
    // three-byte characters and a prefix of the original, so no euro sign is split.
    ASSERT_GE(name.size(), tail.size() + 3 * 70);
    EXPECT_EQ(name.substr(name.size() - tail.size()), tail);
    const std::string stem = name.substr(0, name.size() - tail.size());
    EXPECT_EQ(stem.size() % 3, 0u);
    EXPECT_EQ(euros.compare(0, stem.size(), stem), 0);
  }
  // Short names just get the tail appended, with or without a folder in front.
  EXPECT_EQ(NameBeside(NoCaseString("/a/b.dat"), NoCaseString(".tmp.XXXXXX")).str(),
            "/a/b.dat.tmp.XXXXXX");
  EXPECT_EQ(NameBeside(NoCaseString("b.dat"), NoCaseString(".x")).str(), "b.dat.x");
}

TEST_F(LocalFileTest, RemoveTreeOrRenameLocked) {
  // A nested tree is removed completely, files at every level included.
  ASSERT_TRUE(CreateFolderRecursively(P("t/a/b")));
  Put("t/a/b/f", "x");
  Put("t/g", "y");
  EXPECT_TRUE(RemoveFolderTreeOrRenameLocked(P("t/"), log_));
  EXPECT_FALSE(Exists("t"));
}

TEST_F(LocalFileTest, CreateFolderRecursively) {
  ASSERT_EQ(mkdir((dir_ + "/one").c_str(), 0700), 0);
  ASSERT_TRUE(CreateFolderRecursively(P("one/two/three")));
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/one/two/three").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Creating an existing path again succeeds, as does a path ending in '/'; MakeFolder on an
  // existing folder reports kErrAlreadyExists instead.
  EXPECT_TRUE(CreateFolderRecursively(P("one/two/three")));
  EXPECT_TRUE(CreateFolderRecursively(P("x/y/")));
  EXPECT_EQ(MakeFolder(P("one")), oxa::kErrAlreadyExists);
  Put("file", "f");
  // A path through a regular file fails, and so does an empty path.
  EXPECT_FALSE(CreateFolderRecursively(P("file/sub")));
  EXPECT_FALSE(CreateFolderRecursively(NoCaseString("")));
}

TEST_F(LocalFileTest, CopyIntoFolderAndErrors) {
  Put("src.bin", "payload");
  ASSERT_EQ(chmod((dir_ + "/src.bin").c_str(), 04755), 0);
  ASSERT_EQ(mkdir((dir_ + "/dst").c_str(), 0700), 0);
  const LocalFile src(P("src.bin"), log_);
  // A target ending in '/' is a folder, so the copy keeps the source's name inside it.
  ASSERT_EQ(src.copyTo(P("dst/"), true), kUpdOk);
  EXPECT_EQ(Get("dst/src.bin"), "payload");
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/dst/src.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);  // owner bits only, no set-id bits
  ASSERT_EQ(src.copyTo(P("dst"), false), kUpdOk);  // an existing folder without "/"
  EXPECT_EQ(LocalFile(P("none"), log_).copyTo(P("dst/"), false), kUpdNoSuchFile);
  // A folder as the source is a file operation failure.
  EXPECT_EQ(LocalFile(P("dst/"), log_).copyTo(P("x"), false), kUpdFileOperationFailure);
  EXPECT_EQ(src.copyTo(P("no/such/folder/x"), false), kUpdNoSuchFile);
  EXPECT_TRUE(LocalFile(P("dst/src.bin"), log_).setModeAndOwner(0640, getuid(), getgid()));
}

TEST_F(LocalFileTest, LargeCopyIsCmpEqual) {
  const std::string src = dir_ + "/big", dst = dir_ + "/big.copy";
  // Copies 100 MiB of random data, which cmp then compares byte for byte.
  ASSERT_EQ(fakes::RunShell("head -c 104857600 /dev/urandom > " + src, false).status, 0);
  ASSERT_EQ(LocalFile(NoCaseString(src.c_str()), log_).copyTo(NoCaseString(dst.c_str()), false), kUpdOk);
  EXPECT_EQ(fakes::RunShell("cmp -s " + src + " " + dst, false).status, 0);
}

TEST_F(LocalFileTest, SourceShrinkingMidwayFails) {
  Put("target", "previous");
  std::string content(256 * 1024, 'z');
  Put("shrinks", content);
  const std::string src = dir_ + "/shrinks";
  // The progress callback truncates the source once 32 KiB are copied, so the copy finds fewer
  // bytes than it began with and must report kErrInvalidSize.
  const oxa::result_t r = detail::CopyFileContent(NoCaseString(src.c_str()), P("target"), false, [&](uint64_t done) {
    if (done == 32 * 1024) {
      ASSERT_EQ(truncate(src.c_str(), 40000), 0);
    }
  });
  EXPECT_EQ(r, oxa::kErrInvalidSize);
  EXPECT_EQ(Get("target"), "previous");  // the old content stays
  EXPECT_EQ(Names().size(), 2u);         // no temporary file left
}

TEST_F(LocalFileTest, WriteFailingMidwayIsReported) {
  std::string content(200 * 1024, 'q');
  Put("src", content);
  Put("target", "previous");
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // With SIGXFSZ ignored, passing the size limit makes the write fail with an error instead of
  // ending the process.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 100 * 1024;
  // Files this process writes are limited to 100 KiB, half the 200 KiB source, so the copy fails
  // partway.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const UpdateResult r = LocalFile(P("src"), log_).copyTo(P("target"), false);
  // The limit and the handler are restored before any check, so the reads that follow run
  // normally.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(r, kUpdFileOperationFailure);
  EXPECT_EQ(Get("target"), "previous");
  EXPECT_EQ(Names().size(), 2u);
}

TEST_F(LocalFileTest, TextFileStream) {
  TextFileStream out(log_);
  ASSERT_TRUE(out.open(P("lines.txt"), "w"));
  EXPECT_TRUE(out.isFresh());
  // An empty line writes nothing, so the stream still counts as fresh.
  out.writeLine(NoCaseString(""));
  EXPECT_TRUE(out.isFresh());
  out.writeLine(NoCaseString("first"));
  // A line that already ends in a newline gets no second one, as the file content shows.
  out.writeLine(NoCaseString("second\n"));
  EXPECT_FALSE(out.isFresh());
  out.close();
  EXPECT_EQ(Get("lines.txt"), "first\nsecond\n");
  TextFileStream in(log_);
  ASSERT_TRUE(in.open(P("lines.txt"), "r"));
  NoCaseString line;
  // readLine returns false while it delivers a line, without its newline, and true at the end of
  // the file, after which failed() reports true.
  EXPECT_FALSE(in.readLine(line));
  EXPECT_EQ(line.str(), "first");
  EXPECT_FALSE(in.isFresh());
  EXPECT_FALSE(in.readLine(line));
  EXPECT_EQ(line.str(), "second");
  EXPECT_TRUE(in.readLine(line));
  EXPECT_TRUE(in.failed());
  EXPECT_FALSE(TextFileStream(log_).open(P("missing/x"), "r"));
}

}  // namespace
}  // namespace VARNO
