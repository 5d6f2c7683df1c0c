/*
 * Checks the architecture lookups, the millisecond clock, error-message text and the Mutex wrapper
 * against fixed expectations. The lookups map a small integer code to an ABI name, an update name
 * and an engine code. Each test stands alone and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "zemsdk/utils/arch.h"
#include "zemsdk/utils/errors.h"
#include "zemsdk/utils/mutex.h"

namespace zemsdk {
namespace utils {
namespace {

TEST(Arch, Table) {
  // One row per architecture code from 0 to 6. A null update name or an engine of -1 marks a
  // lookup that the row expects to throw.
  struct Case {
    int code;
    const char* update;  // nullptr: throws
    const char* abi;
    int engine;  // -1: throws
  } cases[] = {
      {0, "arm", "armeabi", 0},   {1, "arm", "armeabi-v7a", 0}, {2, "i386", "x86", 2},
      {3, nullptr, "mips", -1},   {4, nullptr, "power", -1},    {5, "a64", "arm64", 1},
      {6, "x64", "x86_64", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetAbiName(c.code), c.abi);
    if (c.update) {
      EXPECT_EQ(GetUpdateArchName(c.code), c.update);
    } else {
      EXPECT_THROW(GetUpdateArchName(c.code), std::runtime_error);
    }
    if (c.engine >= 0) {
      EXPECT_EQ(GetArchitectureCode(c.code), c.engine);
    } else {
      try {
        GetArchitectureCode(c.code);
        ADD_FAILURE();
      } catch (const std::runtime_error& e) {
        // The thrown text names the ABI, so code 3 gives "Unsupported architecture: mips".
        EXPECT_EQ(std::string(e.what()), std::string("Unsupported architecture: ") + c.abi);
      }
    }
  }
  try {
    // Code 7 lies past the table, which gives a different message from a known but unsupported
    // code.
    GetArchitectureCode(7);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unknown abi");
  }
  EXPECT_EQ(GetCurrentArchitecture(), 1);
  // A text that is not exactly a table name still parses, here to code 1.
  EXPECT_EQ(ParseArchitecture("armeabi-v7.x"), 1);
  EXPECT_EQ(ParseArchitecture("x86_64"), 6);
  EXPECT_THROW(ParseArchitecture("sparc"), std::runtime_error);
}

// Milliseconds since the epoch, not seconds or microseconds.
TEST(Arch, TimeMillisecondsFollowsTheSystemClock) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const long long now = GetTimeMilliseconds();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST(Errors, Texts) {
  EXPECT_EQ(FormatResultCodeMessage("f.cc", 12, "Call()", oxa::kErrInvalidArgument, true),
            "Code 0x80000046 (Invalid argument) returned from: Call() at f.cc:(12) \n");
  EXPECT_EQ(FormatResultCodeMessage(nullptr, 3, "x", oxa::MakeResult(0x80020001u), true),
            "Code 0x80020001 (Unknown result code) returned from: x at line:(3) \n");
  EXPECT_EQ(FormatResultCodeMessage(nullptr, 3, "x", oxa::kErrFileNotFound, true),
            "Code 0x80010102 (File not found) returned from: x at line:(3) \n");
  // The errno message reads errno at call time, so ENOENT set here shows as "errno: 2 (No such
  // file or directory)". The -1 result prints in its 32-bit form, 0xffffffff.
  errno = ENOENT;
  EXPECT_EQ(FormatErrnoMessage(nullptr, 7, "clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now)", -1, true),
            "Code 0xffffffff with errno: 2 (No such file or directory) returned from: "
            "clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) at line:(7) \n");
  EXPECT_THROW(FormatErrnoMessage(nullptr, 1, "x", 1, false), std::runtime_error);
}

TEST(Mutex, RecursiveAndTryLock) {
  Mutex recursive(PTHREAD_MUTEX_RECURSIVE);
  {
    MutexLock a(recursive);
    MutexLock b(recursive);
    // On a recursive mutex the owning thread can lock a third time. The Unlock balances only the
    // TryLock, and the two guards release the rest at scope end.
    EXPECT_TRUE(recursive.TryLock());
    recursive.Unlock();
  }
  Mutex checking(PTHREAD_MUTEX_ERRORCHECK);
  EXPECT_EQ(checking.Lock(), 0);
  // An error-checking mutex returns EDEADLK instead of blocking when its owner locks again, and
  // the single Unlock then frees it.
  EXPECT_EQ(checking.Lock(), EDEADLK);
  EXPECT_EQ(checking.Unlock(), 0);
}

}  // namespace
}  // namespace utils
}  // namespace zemsdk
