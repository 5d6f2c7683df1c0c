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
#include "fixtures/sdk/engine/host/bases_folder.h"
#include "test_paths.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ScanToolTest : public ::testing::Test {
 protected:
  // The bases with the engine's misbehaviour markers on, made for tests.
  virtual const char* BasesOption() const { return "--make-marker-bases"; }

  void SetUp() override {
    ASSERT_EQ(
        fakes::RunShell(fakes::ExecWrapperPrefix() + SCAN_TOOL + " " + BasesOption() + " '" + bases_ + "'").status,
        0);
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

using ScanToolCrashTest = ScanToolTest;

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

// The bases the main job scans with: no marker misbehaves, and the EICAR test
// file is found only as its definition says (the string at the start, then
// white space only, 128 bytes in all at most).
class MainJobBasesTest : public ScanToolTest {
 protected:
  const char* BasesOption() const override { return "--make-test-bases"; }
};

TEST_F(MainJobBasesTest, MarkersAreInertAndEicarFollowsItsDefinition) {
  const std::string eicar = fixtures::EicarTestString();
  ASSERT_EQ(eicar.size(), 68u);
  const struct {
    const char* name;
    std::string content;
    bool detected;
  } files[] = {
      {"crash", "VYL-TEST-CRASH", false},
      {"burn", "VYL-TEST-BURN", false},
      {"sleep", "VYL-TEST-SLEEP", false},
      {"result", "VYL-TEST-RESULT:80000040", false},
      {"plain", eicar, true},
      {"newline", eicar + "\r\n", true},
      {"padded-to-128", eicar + " \t\x1a" + std::string(57, '\n'), true},
      {"padded-to-129", eicar + std::string(61, ' '), false},
      {"after-padding", std::string(1000, ' ') + eicar, false},
      {"other-bytes-after", eicar + " x", false},
      {"prefix-only", eicar.substr(0, 67), false},
  };
  for (const auto& f : files) PutFile(f.name, f.content);
  const fakes::CommandResult r = Run();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.signal, 0) << r.output;
  EXPECT_NE(r.output.find("ScanCompleted files=11 detected=3"), std::string::npos) << r.output;
  for (const auto& f : files) {
    const std::string line = "path=" + files_ + "/" + f.name + " ";
    size_t at = r.output.find(line);
    bool detected = false;
    for (; at != std::string::npos; at = r.output.find(line, at + 1)) {
      const size_t start = r.output.rfind('\n', at) + 1;
      if (r.output.compare(start, 8, "Detected") == 0) detected = true;
    }
    EXPECT_EQ(detected, f.detected) << f.name << "\n" << r.output;
  }
}

}  // namespace
