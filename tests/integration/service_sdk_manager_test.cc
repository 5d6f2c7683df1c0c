// The SDK manager with the real CPU wake lock against the fake MCE on the
// private system bus: a keep-alive is open exactly while a task runs.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

#include "line_stream.h"
#include "platform_control.h"
#include "sdk_manager_test_support.h"

namespace service {
namespace {

using std::chrono::seconds;
using svctest::SdkManagerTestBase;

class ServiceSdkManager : public SdkManagerTestBase {
 protected:
  void SetUp() override {
    fakes::Control("Reset");
    fakes::Control("SetKeepalivePeriod", "60");
    SdkManagerTestBase::SetUp();
  }
  wake_lock::IWakeLock& WakeLock() override { return wakeLock_; }
  wake_lock::DBusWakeLockImpl wakeLock_;
};

// Skips period renewals; "" when nothing came in time.
std::string NextStartOrStop(fakes::CallMonitor& calls, std::chrono::milliseconds limit) {
  for (;;) {
    const std::string line = calls.Next(limit);
    if (line.empty() || line.find("req_cpu_keepalive_period") == std::string::npos) return line;
  }
}

TEST_F(ServiceSdkManager, KeepAliveExactlyWhileTheUpdateAndTheScanRun) {
  Provision(true, true);
  online_ = true;
  fakes::CallMonitor calls("type=method_call,interface=com.nokia.mce.request");
  StartReady();
  EXPECT_EQ(NextStartOrStop(calls, std::chrono::milliseconds(500)), "");  // idle: none

  {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->gateOpen = false;
  }
  ASSERT_TRUE(manager_->StartUpdate(AppTaskInfo::User, nullptr));
  EXPECT_EQ(NextStartOrStop(calls, seconds(10)),
            "req_cpu_keepalive_start    string \"quorvnta_staying_alive_1\"");
  // The scan asked now waits for the update; the keep-alive stays open.
  EXPECT_FALSE(manager_->StartScan(AppTaskInfo::User, {scanRoot_}, nullptr));
  EXPECT_EQ(NextStartOrStop(calls, std::chrono::milliseconds(500)), "");
  {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->gateOpen = true;
    script_->changed.notify_all();
  }
  ASSERT_TRUE(observer_.WaitFor("scan finished"));
  // One keep-alive or two (the scan may take it before the update's ends);
  // either way the last call is the stop once both tasks are over.
  std::string last, line;
  while (!(line = NextStartOrStop(calls, seconds(3))).empty()) last = line;
  EXPECT_EQ(last.rfind("req_cpu_keepalive_stop", 0), 0u) << last;
  EXPECT_EQ(manager_->GetState(), ISdkManager::SdkState::Idle);
}

}  // namespace
}  // namespace service
