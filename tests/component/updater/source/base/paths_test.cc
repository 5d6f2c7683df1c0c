/*
 * Tests the path helpers: CanonizeFolderPath, which turns a folder path or URL into forward-slash
 * form with one closing slash, resolves "." and "..", and refuses a path that climbs above its
 * start; NormalizeDotSegments, the same dot resolution for file paths; and smaller helpers for
 * folder and file names, joining, trimming, absolute paths, extensions and %variables%. Fixed
 * tables pin exact outputs, and a random test compares CanonizeFolderPath with a Python model
 * built on posixpath.normpath.
 */
#include "varno/base/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fakes/shell_command.h"
#include "temp_dir.h"

namespace VARNO {
namespace {

TEST(CanonizeFolderPath, Table) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  };
  // Surrounding blanks are trimmed unless the text is all blanks. Backslashes become '/' and runs
  // of slashes collapse, but the "//" after a URL scheme and a leading double backslash are kept.
  // A path that resolves to nothing becomes "/".
  const Case cases[] = {
      {" a\\b\\\\c ", "a/b/c/"},
      {"", "/"},
      {"   ", "   /"},  // blanks only are not trimmed
      {"x/./y/../z", "x/z/"},
      {"/", "/"},
      {"/bases", "/bases/"},
      {"/bases/", "/bases/"},
      {"a//b///c//", "a/b/c/"},
      {"./a/.", "a/"},
      {"a/..", "/"},
      {"a/b/..", "a/"},
      {"http://host/a/../b", "http://host/b/"},
      {"HTTP://Host//a", "HTTP://Host/a/"},
      {"ftp://host/x/./y", "ftp://host/x/y/"},
      {"\\\\server\\share\\a", "\\\\server/share/a/"},
      {"\\\\server\\share\\..\\b", "\\\\server/b/"},
      {"..a/b..", "..a/b../"},
      // Closing "/" but still to be canonized.
      {"a/./", "a/"},
      {"./", "/"},
      {"a/b/../", "a/"},
      {"a//", "a/"},
      {"a\\b/", "a/b/"},
      {" /a/", "/a/"},
      {"\t/", "/"},
      {"/.../", "/.../"},
      // A ".." above the start is refused instead of kept.
      {"../x", nullptr},
      {"a/../../b/", nullptr},
      {"/../etc", nullptr},
      {"http://host/../x", nullptr},
      {"\\\\server\\..\\x", nullptr},
  };
  for (const Case& c : cases) {
    NoCaseString path(c.in);
    const bool ok = CanonizeFolderPath(path);
    if (c.out == nullptr) {
      EXPECT_FALSE(ok) << c.in;
      EXPECT_EQ(path.str(), c.in) << "refused path must stay unchanged";
    } else {
      EXPECT_TRUE(ok) << c.in;
      EXPECT_EQ(path.str(), c.out) << c.in;
    }
  }
}

TEST(NormalizeDotSegments, KeepsFinalNameAndPrefix) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only dot segments are resolved: no closing slash is added and runs of slashes stay, so
  // "x//a/../b" keeps its "//".
  const Case cases[] = {
      {"a/./b/../c.txt", "a/c.txt"},
      {"a\\b\\..\\c", "a/c"},
      {"a/..", "a/.."},  // a final ".." without a separator is a name
      {"x//a/../b", "x//b"},
      {"", ""},
  };
  for (const Case& c : cases) {
    NoCaseString path(c.in);
    ASSERT_TRUE(NormalizeDotSegments(path)) << c.in;
    EXPECT_EQ(path.str(), c.out) << c.in;
  }
  // "a/../../x" climbs one level above its start, so it is refused.
  NoCaseString up("a/../../x");
  EXPECT_FALSE(NormalizeDotSegments(up));
}

TEST(PathHelpers, Table) {
  // The folder ends at the last '/'; a root file gives "/", and a backslash is not a separator
  // here, so "a\\c.txt" has no folder.
  EXPECT_EQ(GetFolderFromPath(NoCaseString("a/b/c.txt")).str(), "a/b");
  EXPECT_EQ(GetFolderFromPath(NoCaseString("/c.txt")).str(), "/");
  EXPECT_EQ(GetFolderFromPath(NoCaseString("c.txt")).str(), "");
  EXPECT_EQ(GetFolderFromPath(NoCaseString("a\\c.txt")).str(), "");
  EXPECT_EQ(GetFileNameFromPath(NoCaseString("a/b/c.txt")).str(), "c.txt");
  EXPECT_EQ(GetFileNameFromPath(NoCaseString("c.txt")).str(), "c.txt");
  // An empty part on either side returns the other unchanged, and existing slashes are not merged,
  // so "a/" and "/x" give "a//x".
  EXPECT_EQ(AppendPathComponent(NoCaseString("a"), NoCaseString("x")).str(), "a/x");
  EXPECT_EQ(AppendPathComponent(NoCaseString(""), NoCaseString("x")).str(), "x");
  EXPECT_EQ(AppendPathComponent(NoCaseString("a/"), NoCaseString("/x")).str(), "a//x");
  EXPECT_EQ(AppendPathComponent(NoCaseString("a"), NoCaseString("")).str(), "a");
  // A bare root, with either slash, becomes empty; any other path is returned as it is.
  EXPECT_EQ(RelativePathOrEmpty(NoCaseString("/")).str(), "");
  EXPECT_EQ(RelativePathOrEmpty(NoCaseString("\\")).str(), "");
  EXPECT_EQ(RelativePathOrEmpty(NoCaseString("/bases/")).str(), "/bases/");
  NoCaseString blanks(" \t "), padded("\t a b \t");
  // All-blank text is left as it is, while padded text loses blanks and tabs at both ends.
  TrimBlanks(blanks);
  TrimBlanks(padded);
  EXPECT_EQ(blanks.str(), " \t ");
  EXPECT_EQ(padded.str(), "a b");
  // A leading slash or backslash, or a colon after a first letter, makes a path absolute; empty
  // text does not.
  EXPECT_TRUE(IsAbsolutePath(NoCaseString("/a")));
  EXPECT_TRUE(IsAbsolutePath(NoCaseString("\\a")));
  EXPECT_TRUE(IsAbsolutePath(NoCaseString("c:x")));
  EXPECT_FALSE(IsAbsolutePath(NoCaseString("")));
  EXPECT_FALSE(IsAbsolutePath(NoCaseString("a/b")));
  // Empty text and a trailing separator count as a folder from the text alone; otherwise the file
  // system decides, so "/tmp" passes and a missing path fails.
  EXPECT_TRUE(IsFolderPath(NoCaseString("")));
  EXPECT_TRUE(IsFolderPath(NoCaseString("x\\")));
  EXPECT_TRUE(IsFolderPath(NoCaseString("/tmp")));
  EXPECT_FALSE(IsFolderPath(NoCaseString("/no/such/path/x")));
  NoCaseString name, ext;
  // The split is at the last dot, so "tar" stays in the name, and without a dot the extension is
  // empty.
  SplitNameAndExtension(NoCaseString("dir.d/base.tar.gz"), name, ext);
  EXPECT_EQ(name.str(), "dir.d/base.tar");
  EXPECT_EQ(ext.str(), "gz");
  SplitNameAndExtension(NoCaseString("noext"), name, ext);
  EXPECT_EQ(name.str(), "noext");
  EXPECT_EQ(ext.str(), "");
  NoCaseString p("/a/b");
  ToBackslashes(p);
  EXPECT_EQ(p.str(), "\\a\\b");
  p = NoCaseString("//x");
  // Only one leading slash is removed.
  RemoveLeadingSlash(p);
  EXPECT_EQ(p.str(), "/x");
  EXPECT_TRUE(ContainsVariable(NoCaseString("a%b")));
  EXPECT_FALSE(ContainsVariable(NoCaseString("ab")));
  // Each %name% pair is dropped, and an unclosed % drops everything after it.
  EXPECT_EQ(RemoveVariables(NoCaseString("a%X%b%Y%c")).str(), "abc");
  EXPECT_EQ(RemoveVariables(NoCaseString("a%X%b%rest")).str(), "ab");
  // The scheme matches case-blind, but "https" is not accepted.
  EXPECT_TRUE(IsHttpUrl(NoCaseString("HTTP://x")));
  EXPECT_FALSE(IsHttpUrl(NoCaseString("https://x")));
}

TEST(PathHelpers, MakeAbsolutePath) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  NoCaseString p("rel/x");
  // A relative path is prefixed with the working folder and '/', and an absolute one is left
  // alone.
  MakeAbsolutePath(p);
  EXPECT_EQ(p.str(), std::string(cwd) + "/rel/x");
  p = NoCaseString("/abs");
  MakeAbsolutePath(p);
  EXPECT_EQ(p.str(), "/abs");
}

// Random relative folder paths against Python's posixpath.normpath, the
// same resolution of "." and ".." for paths that stay inside their start.
TEST(CanonizeFolderPath, AgreesWithPythonNormpath) {
  std::mt19937 rng(33);
  // The empty piece yields "//", and "d.e" and "..f" look like dot segments but are not.
  const char* const pieces[] = {"a", "b", "Cc", ".", "..", "", "d.e", "..f"};
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    // About a third of the paths start with "/".
    std::string p = (rng() % 3 == 0) ? "/" : "";
    const int n = 1 + static_cast<int>(rng() % 7);
    for (int k = 0; k < n; ++k) {
      const char* piece = pieces[rng() % 8];
      p += piece;
      // A backslash after an empty piece could open a share prefix.
      p += (*piece && rng() % 4 == 0) ? "\\" : "/";
    }
    paths.push_back(p);
  }
  const testing_support::TempDir dir;
  const std::string in = dir / "in", out = dir / "out";
  FILE* f = std::fopen(in.c_str(), "w");
  for (const std::string& p : paths) std::fprintf(f, "%s\n", p.c_str());
  std::fclose(f);
  // The model: backslashes become "/", normpath resolves the segments, and
  // a path whose ".." climbs above its start is refused ("!").
  const std::string script =
      "import posixpath,sys\n"
      "for line in open(sys.argv[1]):\n"
      "  p=line.rstrip('\\n').replace('\\\\','/')\n"
      "  absolute=p.startswith('/')\n"
      "  depth=0; bad=False\n"
      "  for s in p.split('/'):\n"
      "    if s=='..':\n"
      "      depth-=1\n"
      "      bad=bad or depth<0\n"
      "    elif s not in ('','.'): depth+=1\n"
      "  if bad: print('!'); continue\n"
      "  n=posixpath.normpath(p)\n"
      "  n='' if n in ('.','/') else n.lstrip('/')\n"
      "  print(('/' if absolute else '')+n+('/' if n else ('' if absolute else '/')))\n";
  const std::string script_path = dir / "model.py";
  f = std::fopen(script_path.c_str(), "w");
  std::fputs(script.c_str(), f);
  std::fclose(f);
  ASSERT_EQ(fakes::RunShell("python3 " + script_path + " " + in + " > " + out, false).status, 0);
  FILE* r = std::fopen(out.c_str(), "r");
  ASSERT_NE(r, nullptr);
  char line[1024];
  for (const std::string& p : paths) {
    ASSERT_NE(std::fgets(line, sizeof line, r), nullptr);
    std::string expected(line);
    // pop_back drops the newline kept by fgets; each output line belongs to the path at the same
    // position.
    expected.pop_back();
    NoCaseString path(p.c_str());
    const bool ok = CanonizeFolderPath(path);
    // "!" marks a path the model refuses because a ".." climbs above its start.
    if (expected == "!") {
      EXPECT_FALSE(ok) << p;
    } else {
      EXPECT_TRUE(ok) << p;
      EXPECT_EQ(path.str(), expected) << p;
    }
  }
  std::fclose(r);
}

}  // namespace
}  // namespace VARNO
