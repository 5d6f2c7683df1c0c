// The scan program as the service will be at start: it records its crashes in
// the data folder's crash-marker file and turns the previous runs' crashes
// into a verdict. Runs the real program, which really dies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fakes/exec_wrapper.h"
#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"
#include "test_paths.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ScanToolCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(
        fakes::RunShell(fakes::ExecWrapperPrefix() + SCAN_TOOL + " --make-test-bases '" + bases_ + "'").status, 0);
    ASSERT_EQ(mkdir(data_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(files_.c_str(), 0700), 0);
  }

  void PutFile(const std::string& name, const std::string& text) {
    std::ofstream(files_ + "/" + name) << text;
  }

  // One run over the files with a one-second limit, leaving no core file.
  fakes::CommandResult Run() {
    return fakes::RunShell("ulimit -c 0; exec " + fakes::ExecWrapperPrefix() + SCAN_TOOL + " -q -l 1 -d '" + data_ +
                           "' -t '" + dir_.path() + "' '" + bases_ + "' '" + files_ + "'");
  }

  fakes::TempDir dir_;
  const std::string bases_ = dir_ / "bases";
  const std::string data_ = dir_ / "data";
  const std::string files_ = dir_ / "files";
  const std::string marker_ = data_ + "/.crash_protection";
};

TEST_F(ScanToolCrashTest, ThreeTimeoutsThenARefreshVerdict) {
  PutFile("burn", "VYL-TEST-BURN");
  std::string lines;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const fakes::CommandResult r = Run();
    EXPECT_EQ(r.signal, SIGABRT) << r.output;
    EXPECT_NE(r.output.find("previous run: 0 (normal start)\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Timeout expired"), std::string::npos) << r.output;
    lines += "Scan\n";
    EXPECT_EQ(ReadFile(marker_), lines);
  }
  std::filesystem::remove(files_ + "/burn");
  const fakes::CommandResult r = Run();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("previous run: 1 (repeated crashes while scanning)\n"), std::string::npos)
      << r.output;
  EXPECT_FALSE(std::filesystem::exists(marker_));
}

// An engine that faults while scanning: one scan crash is not yet a reason to
// act, and it is kept to add up with the next ones.
TEST_F(ScanToolCrashTest, OneCrashThenAStartKeepsTheMarker) {
  PutFile("crash", "VYL-TEST-CRASH");
  fakes::CommandResult r = Run();
  EXPECT_NE(r.signal, 0) << r.output;
  EXPECT_EQ(ReadFile(marker_), "Scan\n");
  std::filesystem::remove(files_ + "/crash");
  r = Run();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("previous run: 0 (normal start)\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("ScanCompleted files=0"), std::string::npos) << r.output;
  EXPECT_EQ(ReadFile(marker_), "Scan\n");
}

}  // namespace
