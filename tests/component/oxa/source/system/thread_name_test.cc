#include "oxa/posix/thread_name.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

namespace {

std::string KernelName() {
  char name[16] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  return name;
}

// A rename to the name the function gave last is no system call: a name set
// behind its back shows that it was left alone. Any other name is set.
TEST(SetThisThreadName, RenamesOnlyToAnotherNameThanItGaveLast) {
  std::thread([] {
    using oxa::posix::SetThisThreadName;
    ASSERT_EQ(SetThisThreadName("ST-41"), 0);
    EXPECT_EQ(KernelName(), "ST-41");
    prctl(PR_SET_NAME, "behind", 0, 0, 0);
    EXPECT_EQ(SetThisThreadName("ST-41"), 0);
    EXPECT_EQ(KernelName(), "behind") << "the same name again is skipped";
    ASSERT_EQ(SetThisThreadName("41"), 0);
    EXPECT_EQ(KernelName(), "41");
    ASSERT_EQ(SetThisThreadName("ST-41"), 0);
    EXPECT_EQ(KernelName(), "ST-41");

    // Too long: refused, the name and the record stay as they were.
    EXPECT_EQ(SetThisThreadName("a-name-of-16-chr"), ERANGE);
    EXPECT_EQ(KernelName(), "ST-41");
    prctl(PR_SET_NAME, "behind", 0, 0, 0);
    EXPECT_EQ(SetThisThreadName("ST-41"), 0);
    EXPECT_EQ(KernelName(), "behind");
    EXPECT_EQ(SetThisThreadName("exactly-15-chrs"), 0);
    EXPECT_EQ(KernelName(), "exactly-15-chrs");
    EXPECT_EQ(SetThisThreadName(nullptr), EINVAL);

    // A new thread has no record of its own, even with its creator's name.
    std::thread([] {
      prctl(PR_SET_NAME, "behind", 0, 0, 0);
      ASSERT_EQ(SetThisThreadName("exactly-15-chrs"), 0);
      EXPECT_EQ(KernelName(), "exactly-15-chrs");
    }).join();
  }).join();
}

}  // namespace
