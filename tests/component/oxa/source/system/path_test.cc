/*
 * Tests the path helpers: NormalizePath against a fixed table and against python3's
 * posixpath.normpath on generated paths, AppendPathComponent on wide and narrow strings including
 * appending a string to itself, and the search range of FindLastSeparator. Normalized converts a
 * std::string to the library's string type, normalizes it in place and converts back, so
 * expectations can be plain literals.
 */
#include "oxa/system/file/path.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"

namespace {

std::string Normalized(const std::string& in) {
  oxa::types::string_t s(in.c_str());
  oxa::filesystem::NormalizePath(s);
  return s.c_str();
}

TEST(NormalizePathTest, Table) {
  // Each entry is input and expected result; among other rules the cases show that ".." stops at
  // the root ("/.." gives "/"), that empty input stays empty, and that trailing slashes go except
  // for the root.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a/./b", "a/b"},      {"a/b/../c", "a/c"},   {"/../a", "/a"},     {"//a//b//", "/a/b"},
      {"a/../..", ".."},     {"a/..", "."},         {"../a", "../a"},    {"./a", "./a"},
      {".", "."},            {"", ""},              {"/", "/"},          {"///", "/"},
      {"/..", "/"},          {"a/", "a"},           {"./", "."},         {".//a/", "./a"},
      {"../../x/../y", "../../y"},
      // A leading "." never cancels a "..": these name the parent.
      {"./..", ".."},        {"./../a", "../a"},    {"./a/../..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, Normalized(c.in)) << "input '" << c.in << "'";
}

// Agreement with python3's posixpath.normpath on random paths, except for
// the two rules that differ on purpose: a leading "//" becomes "/", and a
// leading "./" of a relative path stays unless ".." remain in front.
TEST(NormalizePathTest, AgreesWithPosixpathOnRandomPaths) {
  // A fixed seed makes a failure come back with the same 3000 inputs.
  std::mt19937 rng(20261212);
  // The empty piece together with separators makes runs of slashes; "..." and ".x" only look like
  // dot components and must be kept as names.
  const char* pieces[] = {"", ".", "..", "a", "b", "cc", "...", ".x"};
  std::vector<std::string> inputs;
  for (int i = 0; i < 3000; ++i) {
    std::string p;
    const int lead = rng() % 4;  // none, "/", "//", "///"
    p.append(lead, '/');
    const int n = 1 + rng() % 7;
    for (int k = 0; k < n; ++k) {
      // Between pieces, one draw in three gives a double slash, otherwise a single one.
      if (k) p.append(1 + rng() % 3 == 1 ? 2 : 1, '/');
      p += pieces[rng() % (sizeof pieces / sizeof *pieces)];
    }
    if (rng() % 5 == 0) p += '/';
    // posixpath turns an empty path into "." while NormalizePath keeps it empty, as the table
    // shows, so "a" replaces it.
    if (p.empty()) p = "a";
    inputs.push_back(p);
  }
  fakes::TempDir dir;
  const std::string in_file = dir / "in.txt";
  FILE* f = std::fopen(in_file.c_str(), "w");
  ASSERT_NE(nullptr, f);
  for (const auto& p : inputs) std::fprintf(f, "%s\n", p.c_str());
  std::fclose(f);
  // Python reads one path per line, strips the newline and prints the normalized form, so output
  // line i answers input i.
  const std::string command =
      "python3 -c 'import sys, posixpath\nfor l in sys.stdin: print(posixpath.normpath(l[:-1]))' < " + in_file;
  const fakes::CommandResult py = fakes::RunShell(command, false);
  ASSERT_EQ(0, py.status);
  std::vector<std::string> expected;
  std::istringstream lines(py.output);
  for (std::string s; std::getline(lines, s);) expected.push_back(s);
  // The counts must match before outputs are paired with inputs by index.
  ASSERT_EQ(inputs.size(), expected.size());

  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& in = inputs[i];
    std::string want = expected[i];
    // posixpath keeps exactly two leading slashes; NormalizePath reduces them to one.
    if (want.compare(0, 2, "//") == 0) want.erase(0, 1);
    const bool leading_dot = in == "." || in.compare(0, 2, "./") == 0;
    // Puts back the kept "./" unless the result is "." or starts with "..": "./a//b" gives "a/b"
    // from python but "./a/b" here, while "./.." stays "..".
    if (leading_dot && want != "." && want != ".." && want.compare(0, 3, "../") != 0) want = "./" + want;
    ASSERT_EQ(want, Normalized(in)) << "input '" << in << "'";
  }
}

TEST(AppendPathComponentTest, Table) {
  const struct {
    const char16_t* path;
    const char16_t* component;
    const char16_t* out;
  } cases[] = {
      {u"a", u"b", u"a/b"}, {u"a/", u"b", u"a/b"}, {u"", u"b", u"b"}, {u"a", u"", u"a"}, {u"a", u"/b", u"a//b"},
  };
  // Each case runs on u16string_t and again on string_t built from the same ASCII characters; a
  // component starting with '/' keeps it, giving "a//b".
  for (const auto& c : cases) {
    oxa::types::u16string_t path(c.path);
    oxa::filesystem::AppendPathComponent(path, oxa::types::u16string_t(c.component));
    EXPECT_TRUE(path == c.out);
    oxa::types::string_t narrow(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)).c_str());
    const std::string comp(c.component, c.component + std::char_traits<char16_t>::length(c.component));
    oxa::filesystem::AppendPathComponent(narrow, oxa::types::string_t(comp.c_str()));
    EXPECT_EQ(std::string(c.out, c.out + std::char_traits<char16_t>::length(c.out)), narrow.c_str());
  }
  oxa::types::string_t self("ab");
  // The source is the destination, so it must be read before it is changed; the longer value below
  // also has to grow while it is appended to itself.
  oxa::filesystem::AppendPathComponent(self, self);
  EXPECT_STREQ("ab/ab", self.c_str());
  oxa::types::string_t grown("0123456789abcdef");  // a heap block that must grow
  oxa::filesystem::AppendPathComponent(grown, grown);
  EXPECT_STREQ("0123456789abcdef/0123456789abcdef", grown.c_str());
  oxa::types::string_t viewed("dir");
  oxa::filesystem::AppendPathComponent(viewed, std::string_view("name"));
  EXPECT_STREQ("dir/name", viewed.c_str());
}

TEST(FindLastSeparatorTest, Bounds) {
  const char text[] = "a/b/c";
  // The search covers [first, last): the whole text finds the '/' at index 3, a range ending at
  // index 3 finds index 1, and "a" alone has none.
  EXPECT_EQ(text + 3, oxa::filesystem::FindLastSeparator(text, text + 5));
  EXPECT_EQ(text + 1, oxa::filesystem::FindLastSeparator(text, text + 3));
  EXPECT_EQ(nullptr, oxa::filesystem::FindLastSeparator(text, text + 1));
}

}  // namespace
