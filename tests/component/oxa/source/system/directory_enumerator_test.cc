/*
 * Walks real folder trees with DirectoryEnumerator and checks them against find. Walk calls Start,
 * then Advance while the result is kOk, filing dot entries under their level and other entries by
 * full path, and keeps the code that ended the walk. AsFindList and FindList bring both sides into
 * one sorted form, and Compare turns every difference into a line of text, empty when they agree.
 */
#include "oxa/system/file/directory_enumerator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"

namespace {

struct Seen {
  std::vector<std::string> entries;       // paths of non-dot entries, in walk order
  std::map<std::string, int> dot_levels;  // level path -> dot entries shown there
  oxa::result_t end = oxa::kOk;
};

Seen Walk(const std::string& root) {
  Seen seen;
  oxa::filesystem::DirectoryEnumerator walk;
  oxa::result_t r = walk.Start(oxa::types::string_t(root.c_str()));
  while (r == oxa::kOk) {
    const std::string name = walk.CurrentName();
    if (name == "." || name == "..") {
      // Deepest() is the innermost open level, so dot entries are filed under the folder being
      // listed.
      ++seen.dot_levels[walk.Deepest().path.c_str()];
    } else {
      seen.entries.push_back(walk.CurrentPath().c_str());
    }
    r = walk.Advance();
  }
  seen.end = r;
  return seen;
}

// What `find ROOT -mindepth 1` lists, rebuilt from a walk: its entries and
// the folders it descended into (each shows its own dot entries).
std::vector<std::string> AsFindList(const Seen& seen, const std::string& root) {
  // Folders the walk descends into are not listed as entries of their parent, so they are added
  // back from the levels that showed dot entries, all but the root, to match find's output.
  std::vector<std::string> all = seen.entries;
  for (const auto& level : seen.dot_levels) {
    if (level.first != root) all.push_back(level.first);
  }
  std::sort(all.begin(), all.end());
  return all;
}

std::vector<std::string> FindList(const std::string& root) {
  std::vector<std::string> out;
  const std::string text =
      fakes::RunShell("find '" + root + "' -mindepth 1 2>/dev/null", false).output;
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Mismatches between the walk and find, and dot-entry counts other than 2.
std::string Compare(const std::string& root) {
  const Seen seen = Walk(root);
  std::string report;
  // kFalse is the normal end; any other code means the walk failed part way.
  if (seen.end != oxa::kFalse) report += "walk ended with " + std::to_string(seen.end) + "\n";
  const std::vector<std::string> walked = AsFindList(seen, root);
  const std::vector<std::string> found = FindList(root);
  if (walked != found) {
    std::vector<std::string> extra, missing;
    std::set_difference(walked.begin(), walked.end(), found.begin(), found.end(), std::back_inserter(extra));
    std::set_difference(found.begin(), found.end(), walked.begin(), walked.end(), std::back_inserter(missing));
    // Paths are cut to 120 bytes and the whole report to 2000, since the deep chain makes paths
    // thousands of bytes long.
    for (const auto& e : extra) report += "only walked: " + e.substr(0, 120) + "\n";
    for (const auto& m : missing) report += "only found: " + m.substr(0, 120) + "\n";
  }
  for (const auto& level : seen.dot_levels) {
    // Each level the walk entered must show exactly two dot entries.
    if (level.second != 2) report += "dot entries " + std::to_string(level.second) + " in " + level.first + "\n";
  }
  // An empty walk would match an empty find, so it is reported on its own.
  if (walked.empty()) report += "nothing walked\n";
  return report.substr(0, 2000);
}

// Builds the shared tree: nested folders and files, an empty folder, links to a folder outside, to
// a file, to nothing and to their own folder, a fifo, a chain deeper than PATH_MAX with a file at
// the bottom, and a folder locked after its contents were written.
void MakeTree(const fakes::TempDir& dir, const std::string& root) {
  ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
  for (const char* d : {"a", "a/b", "a/b/c", "empty", "locked", "locked/inner", "x"}) {
    ASSERT_EQ(0, ::mkdir((root + "/" + d).c_str(), 0755)) << d;
  }
  for (const char* f : {"top", "a/f1", "a/b/f2", "a/b/c/f3", "locked/secret", "locked/inner/deeper", "x/y"}) {
    ASSERT_TRUE(fakes::TempDir::WriteFileAt(root, f, "data")) << f;
  }
  ASSERT_EQ(0, ::mkdir((dir / "outside").c_str(), 0755));
  ASSERT_TRUE(fakes::TempDir::WriteFileAt(dir / "outside", "hidden"));
  ASSERT_EQ(0, ::symlink((dir / "outside").c_str(), (root + "/a/to_outside").c_str()));
  ASSERT_EQ(0, ::symlink("../top", (root + "/a/to_file").c_str()));
  ASSERT_EQ(0, ::symlink("missing", (root + "/dangling").c_str()));
  // A link to its own folder would loop forever if it were followed.
  ASSERT_EQ(0, ::symlink(".", (root + "/a/b/loop").c_str()));
  ASSERT_EQ(0, ::mkfifo((root + "/fifo").c_str(), 0600));
  const std::string deep = fakes::TempDir::MakeDeepChain(root + "/x", 6000, 180, 'q');
  ASSERT_TRUE(fakes::TempDir::WriteFileAt(deep, "bottom"));
  ASSERT_EQ(0, ::chmod((root + "/locked").c_str(), 0311));  // passable, not readable
}

TEST(DirectoryEnumeratorTest, EmptyFolderShowsOnlyDotEntries) {
  fakes::TempDir dir;
  const Seen seen = Walk(dir.path());
  EXPECT_TRUE(seen.entries.empty());
  ASSERT_EQ(1u, seen.dot_levels.size());
  // Even an empty folder shows its two dot entries before the walk ends with kFalse.
  EXPECT_EQ(2, seen.dot_levels.begin()->second);
  EXPECT_EQ(oxa::kFalse, seen.end);
}

TEST(DirectoryEnumeratorTest, DescendedFoldersAreNotEntriesOfTheirParent) {
  fakes::TempDir dir;
  ASSERT_EQ(0, ::mkdir((dir / "a").c_str(), 0700));
  ASSERT_EQ(0, ::mkdir((dir / "a/d").c_str(), 0700));
  ASSERT_TRUE(fakes::TempDir::WriteFileAt(dir / "a", "f"));
  ASSERT_TRUE(fakes::TempDir::WriteFileAt(dir / "a/d", "g"));
  // The root keeps its trailing slash as the key of its level, while entries below it are compared
  // with the singly joined paths.
  Seen seen = Walk(dir / "a/");
  std::vector<std::string> entries = seen.entries;
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ((std::vector<std::string>{dir / "a/d/g", dir / "a/f"}), entries);
  EXPECT_EQ(2, seen.dot_levels[dir / "a/d"]);
  EXPECT_EQ(2, seen.dot_levels[dir / "a/"]);
}

TEST(DirectoryEnumeratorTest, EmptyRootWalksTheCurrentDirectory) {
  fakes::TempDir dir;
  ASSERT_EQ(0, ::mkdir((dir / "d").c_str(), 0700));
  ASSERT_TRUE(fakes::TempDir::WriteFileAt(dir / "d", "g"));
  ASSERT_TRUE(fakes::TempDir::WriteFileAt(dir.path(), "f"));
  char old_cwd[4096];
  ASSERT_NE(nullptr, ::getcwd(old_cwd, sizeof old_cwd));
  ASSERT_EQ(0, ::chdir(dir.path().c_str()));
  const Seen seen = Walk("");
  ASSERT_EQ(0, ::chdir(old_cwd));
  std::vector<std::string> entries = seen.entries;
  std::sort(entries.begin(), entries.end());
  // With an empty root, entries are relative to the current folder, with no leading ./.
  EXPECT_EQ((std::vector<std::string>{"d/g", "f"}), entries);
}

TEST(DirectoryEnumeratorTest, RootFailures) {
  fakes::TempDir dir;
  ASSERT_TRUE(fakes::TempDir::WriteFileAt(dir.path(), "file"));
  oxa::filesystem::DirectoryEnumerator walk;
  // A missing root and a root that is a file get different codes, and a failed Start leaves no
  // level open.
  EXPECT_EQ(oxa::kErrFileNotFound, walk.Start(oxa::types::string_t((dir / "missing").c_str())));
  EXPECT_EQ(oxa::kErrPathNotFound, walk.Start(oxa::types::string_t((dir / "file").c_str())));
  EXPECT_EQ(0u, walk.Depth());
}

// The walk lists exactly what find lists, with symbolic links (never
// followed), a chain deeper than PATH_MAX and a folder that can be passed
// but not read, which is shown as an entry and not entered.
TEST(DirectoryEnumeratorTest, AgreesWithFind) {
  fakes::TempDir dir;
  const std::string root = dir / "tree";
  MakeTree(dir, root);
  EXPECT_EQ("", Compare(root));
  // The same tree must agree when the root has a trailing slash.
  EXPECT_EQ("", Compare(root + "/"));
}

TEST(DirectoryEnumeratorTest, AgreesWithFindAsAnUnprivilegedUser) {
  // Only root can switch to another user; anyone else skips.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  fakes::TempDir dir;
  // Lets the unprivileged user reach the tree inside the temporary folder.
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
  const std::string root = dir / "tree";
  MakeTree(dir, root);
  ASSERT_EQ(0, ::chmod((root + "/a/b").c_str(), 0300));  // enterable, not listable
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  // The walk runs in a forked child that drops its rights. Failures recorded there would not reach
  // the parent, so the child writes its report into a pipe and leaves with _exit.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    std::string report;
    // The group goes first, since after setuid the process could no longer change it; find, run by
    // Compare, then meets the same permissions as the walk.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      report = "setuid failed";
    } else {
      report = Compare(root);
      // Unreadable folders are skipped silently: the walk still ends well.
      if (Walk(root).entries.empty()) report += "nothing seen\n";
    }
    if (::write(fds[1], report.data(), report.size()) < 0) _exit(2);
    _exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // An empty report means the child's walk agreed with find.
  EXPECT_EQ("", report);
}

}  // namespace
