// The walk program against find(1) on the reference tree, run as an
// unprivileged user so that unreadable folders are unreadable.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/exec_wrapper.h"
#include "fakes/shell_command.h"
#include "fakes/test_tree.h"
#include "test_paths.h"

namespace fs_multi_explorer {
namespace {

using fakes::ShellQuote;
using fakes::SortedRecords;
using fakes::UnprivilegedPrefix;

struct WalkOutput {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  std::vector<std::string> errors;
  std::string summary;
};

// The walk program, copied where the unprivileged user can run it (the build
// folder may lie below a private one).
std::string* g_program = nullptr;

fakes::CommandResult RunWalk(const std::string& args) {
  return fakes::RunShell(UnprivilegedPrefix() + "timeout 120 " + fakes::ExecWrapperPrefix() + *g_program + " " + args, false);
}

WalkOutput Walk(const std::string& args) {
  const fakes::CommandResult run = RunWalk(args);
  EXPECT_EQ(run.status, 0);
  WalkOutput result;
  for (const std::string& record : SortedRecords(run.output)) {
    const std::string body = record.substr(record.find(' ') + 1);
    switch (record[0]) {
      case 'F': result.files.push_back(body); break;
      case 'D': result.dirs.push_back(body); break;
      case 'E': result.errors.push_back(record); break;
      case 'S': result.summary = record; break;
      default: ADD_FAILURE() << "bad record " << record;
    }
  }
  return result;
}

std::vector<std::string> Find(const std::string& root, const std::string& expression) {
  return fakes::FindRecords(root, expression, UnprivilegedPrefix());
}

std::string Summary(size_t files, size_t dirs) {
  return "S files=" + std::to_string(files) + " dirs=" + std::to_string(dirs) + " finished=1";
}

class WalkAgainstFind : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // TMPDIR may lie below a folder the unprivileged user cannot enter.
    for (const std::string& base : {std::string(), std::string("/tmp")}) {
      delete tree_;
      delete program_dir_;
      tree_ = new fakes::WalkableTempDir(base);
      program_dir_ = new fakes::WalkableTempDir(base);
      if (Reachable(tree_->path())) break;
    }
    fakes::BuildReferenceTree(tree_->path());
    g_program = new std::string(*program_dir_ / "fs_walk");
    std::filesystem::copy_file(FS_WALK_PROGRAM, *g_program);
    std::filesystem::permissions(*g_program, std::filesystem::perms(0755));
  }
  static void TearDownTestSuite() {
    delete tree_;
    delete program_dir_;
    delete g_program;
    tree_ = program_dir_ = nullptr;
    g_program = nullptr;
  }
  static bool Reachable(const std::string& path) {
    return fakes::RunShell(UnprivilegedPrefix() + "test -r " + ShellQuote(path) + " -a -x " + ShellQuote(path))
               .status == 0;
  }
  void SetUp() override {
    if (!Reachable(tree_->path()) || !Reachable(*g_program)) {
      GTEST_SKIP() << "the unprivileged user cannot reach " << tree_->path() << " or " << *g_program;
    }
  }
  static fakes::WalkableTempDir* tree_;
  static fakes::WalkableTempDir* program_dir_;
};
fakes::WalkableTempDir* WalkAgainstFind::tree_ = nullptr;
fakes::WalkableTempDir* WalkAgainstFind::program_dir_ = nullptr;

// What the walk hands on: regular files, symbolic links (never followed) and
// sockets as files; readable folders and sockets as folders; nothing of FIFOs
// or unreadable folders.
TEST_F(WalkAgainstFind, EveryObjectOnceWithOneOrManyConsumers) {
  const std::string root = tree_->path();
  const auto files = Find(root, "\\( -type f -o -type l -o -type s \\)");
  const auto dirs = Find(root, "\\( -type d -readable -o -type s \\)");
  ASSERT_GT(files.size(), 480u);
  // The unreadable folders really are unreadable for the walking user.
  for (const auto& path : files) ASSERT_EQ(path.find("/closed/"), std::string::npos) << path;
  // A folder it may read but not search is listed all the same.
  ASSERT_EQ(std::count(files.begin(), files.end(), root + "/list_only/listed"), 1);

  struct Case {
    const char* args;
  } cases[] = {{"--consumers 1"}, {"--consumers 8"}, {"--producers 4 --consumers 8"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const WalkOutput walk = Walk(std::string(c.args) + " --list --open " + ShellQuote(root));
    EXPECT_EQ(walk.files, files);
    EXPECT_EQ(walk.dirs, dirs);
    EXPECT_TRUE(walk.errors.empty());
    EXPECT_EQ(walk.summary, Summary(files.size(), dirs.size()));
  }
  for (const char* producers : {"1", "3"}) {
    const std::string out = RunWalk(std::string("--count --producers ") + producers + " " + ShellQuote(root)).output;
    EXPECT_EQ(out, Summary(files.size(), dirs.size()) + "\n") << producers << " producers";
  }
}

TEST_F(WalkAgainstFind, ExcludedFoldersArePrunedAndExcludedFilesDropped) {
  const std::string root = tree_->path();
  const std::string pattern = ".*/bulk[0-3]|.*/\\.hidden.*|.*/f1[0-9]";
  const std::string prune = "-regextype posix-extended -regex " + ShellQuote(pattern) + " -prune -o";
  const auto files = Find(root, prune + " \\( -type f -o -type l -o -type s \\)");
  const auto dirs = Find(root, prune + " \\( -type d -readable -o -type s \\)");
  const WalkOutput walk =
      Walk("--consumers 4 --list --exclude " + ShellQuote(pattern) + " " + ShellQuote(root));
  EXPECT_EQ(walk.files, files);
  EXPECT_EQ(walk.dirs, dirs);
  EXPECT_EQ(walk.summary, Summary(files.size(), dirs.size()));
}

}  // namespace
}  // namespace fs_multi_explorer
