// The `sdk` tool from a shell: what it prints, and identifiers that survive
// a restart of the process.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "fakes/exec_wrapper.h"
#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"
#include "fixtures/sdk/engine/host/bases_folder.h"
#include "sdk_test_support.h"

namespace {

// The tool as a shell command starts it (under a cross build's emulator).
std::string Tool() { return fakes::ExecWrapperPrefix() + SDK_TOOL; }

std::string Field(const std::string& output, const std::string& name) {
  std::smatch m;
  const std::regex field(name + "=([^ \n]*)");
  return std::regex_search(output, m, field) ? m[1].str() : "<none>";
}

TEST(SdkTool, InitTwiceKeepsTheIdentifiersAndScanDeletesTheMarker) {
  fakes::TempDir dir;
  const std::string data = dir / "data";
  std::filesystem::create_directories(data);
  sdktest::MakeBasesArchive(dir / "scratch", data + "/bases.aac");
  fixtures::WriteFile(dir / "machine-id", "0123456789abcdef0123456789abcdef\n", 0600);
  // Both runs use this same command; the machine id file is the only thing changed between them.
  const std::string init = Tool() + " init -m " + dir / "machine-id" + " " + data;

  const fakes::CommandResult first = fakes::RunShell(init);
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_NE(first.output.find("Sdk.OnInitCompleted status=0 message=\n"), std::string::npos)
      << first.output;
  EXPECT_NE(first.output.find("InitJournal result=0x00000000\n"), std::string::npos);
  // printf %s drops the file's trailing newline, so hdwrId must equal the 32 hex digits of the MD5
  // of the bare id text.
  EXPECT_EQ(Field(first.output, "hdwrId"),
            fakes::ShellOutput("printf %s 0123456789abcdef0123456789abcdef | md5sum | cut -c1-32 | "
                               "tr -d '\\n'"));
  // ModeOf gives 0xFFFF when stat fails, so this also checks that the journal file exists.
  EXPECT_EQ(sdktest::ModeOf(data + "/journal.db-crypto"), 0600u);

  // Another process reads the same identifiers back from the state file.
  fixtures::WriteFile(dir / "machine-id", "ffffffffffffffffffffffffffffffff\n", 0600);
  // The machine id now differs, so equal identifiers show they were read back from state and not
  // derived again from the id.
  const fakes::CommandResult second = fakes::RunShell(init);
  ASSERT_EQ(second.status, 0) << second.output;
  for (const char* name : {"instId", "hdwrId", "target"}) {
    EXPECT_EQ(Field(second.output, name), Field(first.output, name)) << name;
  }

  std::filesystem::create_directories(dir / "scan");
  fixtures::WriteFile(dir / "scan/eicar.com", fixtures::EicarTestString(), 0600);
  fixtures::WriteFile(dir / "scan/clean.txt", "clean", 0600);
  const fakes::CommandResult scan =
      fakes::RunShell(Tool() + " scan " + data + " " + dir / "scan");
  ASSERT_EQ(scan.status, 0) << scan.output;
  EXPECT_NE(scan.output.find("AntivirusFacade.OnInitCompleted status=0 message=\n"),
            std::string::npos)
      << scan.output;
  // The Detected line for the EICAR file must carry result=1, its full path and the virus name, in
  // that order, on a single line.
  EXPECT_TRUE(std::regex_search(
      scan.output, std::regex("\nDetected result=1 [^\n]* path=" + dir / "scan/eicar.com" +
                              " [^\n]*virus=EICAR-Test-File")))
      << scan.output;
  // Two files scanned, one detected and deleted; the two checks after it confirm on disk which
  // file went.
  EXPECT_NE(scan.output.find("ScanCompleted files=2 detected=1 deleted=1"), std::string::npos)
      << scan.output;
  EXPECT_FALSE(std::filesystem::exists(dir / "scan/eicar.com"));
  EXPECT_TRUE(std::filesystem::exists(dir / "scan/clean.txt"));
}

TEST(SdkTool, ReportsAFailedStartAndStaysUsable) {
  fakes::TempDir dir;
  const std::string data = dir / "data";
  std::filesystem::create_directories(data);
  // The data folder has no bases archive and no -m is given; the tool exits with 1 and prints
  // status -13.
  const fakes::CommandResult missing = fakes::RunShell(Tool() + " init " + data);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("Sdk.OnInitCompleted status=-13 message=Fatal: Bases archive is "
                                "not exists or inaccessible\n"),
            std::string::npos)
      << missing.output;
  // An unknown subcommand exits with 2, apart from an init failure's 1.
  EXPECT_EQ(fakes::RunShell(Tool() + " frobnicate " + data).status, 2);
}

}  // namespace
