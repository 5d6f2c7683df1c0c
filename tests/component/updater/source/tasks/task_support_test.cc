// The core's random sequence, log and exception translation.
#include "updater/tasks/task_support.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "oxa/exceptions.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace task_support_test {
namespace {

using namespace updater;

TEST(RandomSequence, IsTheStandardTwisterShiftedByOne) {
  // Covers the default seed, zero, the largest seed and an arbitrary one. Each value must equal
  // std::mt19937 output shifted right one bit, which keeps 31 bits.
  for (uint32_t seed : {5489u, 0u, 1u, 0xFFFFFFFFu, 0x12345678u}) {
    std::mt19937 oracle(seed);
    auto sequence = MakeRandomSequence(seed);
    for (int i = 0; i < 2000; ++i)
      ASSERT_EQ(oracle() >> 1, sequence->next()) << "seed " << seed << " value " << i;
  }
}

TEST(RandomSequence, TenThousandthValueOfTheStandardSeed) {
  auto sequence = MakeRandomSequence(5489u);
  uint32_t value = 0;
  for (int i = 0; i < 10000; ++i) value = sequence->next();
  // std::mt19937's 10000th value of the default seed is 4123659995.
  EXPECT_EQ(4123659995u >> 1, value);
  EXPECT_EQ(0x7FFFFFFFu, sequence->max());
}

// Two sequences with the same seed agree for 1500 values, and each value stays at or below
// 0x7FFFFFFF.
TEST(RandomSequence, SameSeedSameValuesAllInRange) {
  auto a = MakeRandomSequence(77);
  auto b = MakeRandomSequence(77);
  for (int i = 0; i < 1500; ++i) {
    const uint32_t v = a->next();
    EXPECT_EQ(v, b->next());
    EXPECT_LE(v, 0x7FFFFFFFu);
  }
}

// Counts yieldCpu calls so the test can see one yield per write.
class CountingYield : public VARNO::IYieldCpuContext {
 public:
  void yieldCpu() override { ++count; }
  int count = 0;
};

TEST(UpdaterLog, EveryMessageYieldsOnceAndWritesNothing) {
  CountingYield yield;
  // With a null first argument nothing is written, yet each write yields once, whether empty or a
  // format string with no argument.
  UpdaterLog log(nullptr, yield);
  log.write("downloading %s");
  log.write("");
  EXPECT_EQ(2, yield.count);
}

TEST(ManageTaskException, TranslatesTheExceptionInFlight) {
  // Runs the thrower and calls ManageTaskException inside the catch, where the exception is still
  // in flight. If nothing is thrown, the result is kOk.
  const auto code = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return ManageTaskException(nullptr, "UpdateTaskImpl::Update");
    }
    return oxa::kOk;
  };
  EXPECT_EQ(oxa::kErrNotSupported,
            code([] { throw oxa::SystemException(__FILE__, __LINE__, oxa::kErrNotSupported); }));
  EXPECT_EQ(oxa::kErrAccessDenied, code([] {
              throw oxa::CheckResultFailedException(__FILE__, __LINE__, oxa::kErrAccessDenied);
            }));
  // Both oxa exception types give back their own code, bad_alloc maps to kErrOutOfMemory, and any
  // other exception, even a thrown int, maps to kErrUnspecifiedError.
  EXPECT_EQ(oxa::kErrOutOfMemory, code([] { throw std::bad_alloc(); }));
  EXPECT_EQ(oxa::kErrUnspecifiedError, code([] { throw std::runtime_error("x"); }));
  EXPECT_EQ(oxa::kErrUnspecifiedError, code([] { throw 5; }));
  try {
    throw std::bad_alloc();
  } catch (...) {
    // The form without arguments reads the in-flight exception in the same way.
    EXPECT_EQ(oxa::kErrOutOfMemory, ManageTaskException());
  }
}

}  // namespace
}  // namespace task_support_test
