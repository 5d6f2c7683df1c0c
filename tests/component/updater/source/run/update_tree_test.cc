// The generated update tree is usable by the later stages: squeezed copies
// unpack to the plain files and the difference turns the installed file into
// the served one.
#include <gtest/gtest.h>

#include "run_test_support.h"
#include "test_paths.h"
#include "varno/formats/binary_diff.h"
#include "varno/formats/squeeze.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes LoadTreeFile(const std::string& rest) {
  return run_test::ReadFileBytes(std::string(UPDATER_RUN_TREE) + "/" + rest);
}

TEST(UpdateTreeTest, SqueezedCopiesAndTheDifferenceMatchThePlainFiles) {
  for (const char* name : {"same.dat", "changed.dat", "resized.dat", "new.dat", "shared1.dat"}) {
    const Bytes plain = LoadTreeFile(std::string("server/bases/") + name);
    ASSERT_FALSE(plain.empty()) << name;
    Bytes unpacked;
    ASSERT_TRUE(VARNO::UnsqueezeImage(LoadTreeFile(std::string("server/bases/") + name + ".sqz"), unpacked,
                                      VARNO::NullYieldCpuContext()))
        << name;
    ASSERT_GE(unpacked.size(), plain.size());
    EXPECT_EQ(Bytes(unpacked.end() - static_cast<std::ptrdiff_t>(plain.size()), unpacked.end()),
              plain)
        << name;
  }
  Bytes patched;
  ASSERT_TRUE(VARNO::ApplyBinaryDifference(LoadTreeFile("installed/changed.dat"),
                                           LoadTreeFile("server/bases/changed.dat.dif"), patched,
                                           VARNO::NullYieldCpuContext()));
  EXPECT_EQ(patched, LoadTreeFile("server/bases/changed.dat"));
}

}  // namespace
