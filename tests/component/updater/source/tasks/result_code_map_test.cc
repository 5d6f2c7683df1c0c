// The core's pass results as the framework codes the tasks answer.
#include "updater/tasks/result_code_map.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

// Every row, as the table of core results reads (index = core code).
constexpr std::array<uint32_t, 55> kExpected = {
    0x00000000, 0x8000004B, 0x80000045, 0x80010103, 0x80000062, 0x8000004B, 0xA0420002, 0x8000004B,
    0x8000004B, 0xA0420008, 0x00000001, 0x20420002, 0x20420001, 0x8000004B, 0x8000004B, 0x8000004B,
    0x8000004B, 0x8000005A, 0x8000004B, 0x80000051, 0x8000004B, 0xA0420003, 0x8000005E, 0x8000004B,
    0x8000004B, 0x8000004B, 0x8000004B, 0x8000004B, 0xA0420004, 0xA0420004, 0x80000221, 0x80000045,
    0xA0420009, 0xA0420005, 0x8000004B, 0x00000000, 0x00000001, 0x00000000, 0xA0420004, 0xA0420001,
    0x80000045, 0xA0420006, 0xA0420005, 0xA0420007, 0xA0420007, 0xA0420007, 0xA0420007, 0xA0420007,
    0xA0420007, 0xA0420007, 0xA0420007, 0xA0420007, 0x8000004B, 0x80000069, 0xA042000A,
};

TEST(ResultCodeMap, EveryRowOfTheTable) {
  for (uint32_t code = 0; code < kExpected.size(); ++code)
    EXPECT_EQ(static_cast<oxa::result_t>(kExpected[code]), updater::MapCoreResult(code))
        << "core code " << code;
}

TEST(ResultCodeMap, CodesOutsideTheTableAreUnspecified) {
  for (uint32_t code : {55u, 100u, 0x7FFFFFFFu, 0xFFFFFFFFu})
    EXPECT_EQ(oxa::kErrUnspecifiedError, updater::MapCoreResult(code)) << code;
}

TEST(ResultCodeMap, SuccessesAndFailuresBySign) {
  // Only the successes of the table are non-negative.
  for (uint32_t code : {0u, 10u, 11u, 12u, 35u, 36u, 37u})
    EXPECT_TRUE(oxa::Succeeded(updater::MapCoreResult(code)));
  for (uint32_t code : {1u, 19u, 28u, 53u, 54u})
    EXPECT_TRUE(oxa::Failed(updater::MapCoreResult(code)));
}

}  // namespace
