// main of the test executables whose cases need the platform: outside
// scripts/isolated-run it runs itself again inside it (private buses, the
// platform fakes, private fixed folders). Listing the cases needs none of it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "test_paths.h"

namespace {

// The runner's mounts need root; elsewhere the cases are skipped, not failed.
class NeedsRoot : public testing::Environment {
 public:
  void SetUp() override { GTEST_SKIP() << "scripts/isolated-run needs root"; }
};

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strstr(argv[i], "list_tests") != nullptr;
  if (getenv("VYL_ISOLATED_RUN") == nullptr && geteuid() != 0) {
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new NeedsRoot);
    return RUN_ALL_TESTS();
  }
  if (getenv("VYL_ISOLATED_RUN") == nullptr && !listing) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
      std::perror("readlink /proc/self/exe");
      return 125;
    }
    self[n] = '\0';
    std::vector<std::string> words = {VYL_ISOLATED_RUN_SCRIPT, "--fakes", VYL_PLATFORM_FAKES, "--",
                                      self};
    for (int i = 1; i < argc; ++i) words.push_back(argv[i]);
    std::vector<char*> args;
    for (std::string& word : words) args.push_back(&word[0]);
    args.push_back(nullptr);
    execv(args[0], args.data());
    std::perror(VYL_ISOLATED_RUN_SCRIPT);
    return 125;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
