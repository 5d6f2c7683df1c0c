// The device identifiers: UUID form, hardware id against md5sum, target
// number against an independent Python computation.
#include "device_identity.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <vector>

#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"

namespace zemsdk {
namespace {

const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The targets of `ids`, one line each, computed by Python in one run.
std::string PythonTargets(const std::vector<std::string>& ids) {
  std::string args;
  for (const auto& id : ids) args += " " + id;
  return fakes::ShellOutput(
      "python3 -c 'import sys\nfor h in sys.argv[1:]:\n n=len(h)//4\n x=0\n"
      " for i in range(4): x^=int(h[i*n:(i+1)*n],16)\n print(x*262143//4294967295)'" +
      args);
}

TEST(DeviceIdentity, UuidsAreVersionFourAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string uuid = MakeUuidV4();
    EXPECT_TRUE(std::regex_match(uuid, kUuidV4)) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(DeviceIdentity, HardwareIdIsTheMd5OfTheMachineIdsFirstLine) {
  fakes::TempDir dir;
  const std::string path = dir / "machine-id";
  ASSERT_TRUE(fakes::TempDir::WriteFileAt(dir.path(), "machine-id",
                                          "3f1e9c0a5b7d4e2f8a6c1b0d9e8f7a6b\nsecond line\n"));
  const std::string line = ReadFirstLine(path);
  EXPECT_EQ(line, "3f1e9c0a5b7d4e2f8a6c1b0d9e8f7a6b");
  const std::string md5 =
      fakes::ShellOutput("head -n1 '" + path + "' | tr -d '\\n' | md5sum | cut -c1-32");
  EXPECT_EQ(MakeHardwareId(line) + "\n", md5);
  EXPECT_EQ(ReadFirstLine(dir / "missing"), "");

  // No machine id: the digest of a fresh UUID, so two differ.
  const std::string a = MakeHardwareId(""), b = MakeHardwareId("");
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
  EXPECT_NE(a, b);
}

TEST(DeviceIdentity, TargetMatchesPythonAndItsBounds) {
  const struct {
    std::string id;
    std::string target;
  } fixed[] = {
      {std::string(32, '0'), "0"},
      {"ffffffff000000000000000000000000", "262143"},
      {"0f0f0f0ff0f0f0f00000000000000000", "262143"},
      {"00000001000000000000000000000000", "0"},
      {"FFFFFFFF000000000000000000000000", "262143"},
      {"0000000f", "0"},  // parts of two digits
      {"ffffffffff", "0"},  // two digits left over, ignored; the parts cancel
  };
  std::vector<std::string> ids;
  std::string ours;
  for (const auto& c : fixed) {
    EXPECT_EQ(MakeTarget(c.id), c.target) << c.id;
    ids.push_back(c.id);
  }
  for (int i = 0; i < 64; ++i) ids.push_back(MakeHardwareId(""));
  for (const auto& id : ids) ours += MakeTarget(id) + "\n";
  EXPECT_EQ(ours, PythonTargets(ids));
}

TEST(DeviceIdentity, TargetRejectsWhatIsNoHexNumber) {
  EXPECT_THROW(MakeTarget("zz000000000000000000000000000000"), std::invalid_argument);
  EXPECT_THROW(MakeTarget("-1000000000000000000000000000000"), std::invalid_argument);
  EXPECT_THROW(MakeTarget(""), std::invalid_argument);
  EXPECT_THROW(MakeTarget("abc"), std::invalid_argument);
  EXPECT_THROW(MakeTarget(std::string(4 * 17, 'f')), std::out_of_range);
  // Parts that fit but whose product does not.
  EXPECT_THROW(MakeTarget(std::string(15, '7') + std::string(45, '0')), std::out_of_range);
}

}  // namespace
}  // namespace zemsdk
