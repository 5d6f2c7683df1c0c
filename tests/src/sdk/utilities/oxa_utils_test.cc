/*
 * Checks that RunInThreadPool hands work to a thread other than the caller's. A locator without a
 * thread pool makes it throw a CheckResultFailedException with a negative code.
 */
#include "zemsdk/utils/oxa_utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "fakes/framework_services.h"
#include "oxa/exceptions.h"

namespace zemsdk {
namespace oxa_utils {
namespace {

TEST(RunInThreadPool, RunsOnAPoolThread) {
  fakes::FrameworkLocator locator;
  std::promise<std::thread::id> ran;
  auto done = ran.get_future();
  RunInThreadPool(locator.get(), [&ran] { ran.set_value(std::this_thread::get_id()); });
  // The ten-second wait keeps a lost task from hanging the test.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(done.get(), std::this_thread::get_id());
}

TEST(RunInThreadPool, MissingPoolThrowsCheckResult) {
  auto empty = oxa::MakeObject<fakes::TestServiceLocator>();
  try {
    RunInThreadPool(empty.get(), [] {});
    ADD_FAILURE() << "no exception";
  } catch (const oxa::CheckResultFailedException& e) {
    EXPECT_LT(e.code(), 0);
  }
}

}  // namespace
}  // namespace oxa_utils
}  // namespace zemsdk
