// The SDK manager with the real CPU wake lock against the fake MCE on the
// private system bus: a keep-alive is open exactly while a task runs. And an
// update through the SDK's own updater from a signed bases set that nginx
// serves on loopback, after which a scan finds what only the new bases know.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include "engine_bases.h"
#include "fakes/servers_env.h"
#include "fakes/shell_command.h"
#include "line_stream.h"
#include "platform_control.h"
#include "sdk_manager_test_support.h"

namespace service {
namespace {

using std::chrono::seconds;
using svctest::SdkManagerTestBase;

const char kSecondMarker[] = "VYL-SECOND-MARKER-5e2b91";

struct Servers : fakes::ServerSet {
  int port = 0;
};

// The newer bases (the same engine with a second signature) as a signed set.
void StartAll(Servers& s) {
  const std::string root = s.root();
  const std::string v2 = scantest::MakeScanBases(
      root + "/v2", "sig VYL-Second-Marker " + fixtures::Hex(kSecondMarker) + "\n");
  std::filesystem::create_directories(root + "/www");
  (void)fakes::ShellOutput("python3 '" VYL_UPDATE_TREE_GENERATOR "' --bases-set '" + root +
                           "/tree' '" + v2 + "' && cp -r '" + root + "/tree/server/.' '" + root +
                           "/www/'");
  s.port = fakes::FreePort();
  s.StartNginx({s.port}, " server {\n  listen 127.0.0.1:" + std::to_string(s.port) +
                             ";\n  root " + root + "/www;\n }\n");
  s.WaitUntilListening();
}

fakes::ServersEnvironment<Servers>* const g_servers =
    fakes::AddServersEnvironment<Servers>(StartAll);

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

TEST_F(ServiceSdkManager, UpdateThroughTheSdkUpdaterThenTheScanKnowsTheNewSignature) {
  // The SDK's own updater, whose bases applier reloads the process's bases
  // facade: the SDK must load that one, not a facade of the test's.
  sdkEnvironment_.updaterFacadeMaker = nullptr;
  sdkEnvironment_.basesFacade = nullptr;
  const std::string url = "http://127.0.0.1:" + std::to_string(g_servers->servers()->port) + "/";
  Provision(true, true, [&](settings::ChangeSet& c) {
    settings::SetInt(c, settings::kUpdateSource, 1);
    settings::SetString(c, settings::kUpdateCustomSource, url);
  });
  online_ = true;
  const std::string marked = scanRoot_ + "/second.txt";
  fixtures::WriteFile(marked, std::string("x ") + kSecondMarker + " y", 0600);
  StartReady();

  ASSERT_TRUE(manager_->StartScan(AppTaskInfo::User, {scanRoot_}, nullptr));
  ASSERT_TRUE(observer_.WaitFor("scan finished"));
  EXPECT_EQ(observer_.Report().threatsFound, 0);
  ASSERT_TRUE(std::filesystem::exists(marked));

  ASSERT_TRUE(manager_->StartUpdate(AppTaskInfo::User, nullptr));
  ASSERT_TRUE(observer_.WaitFor("update finished"));
  const std::vector<std::string> lines = observer_.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "update started 1 1 '" + url + "'"),
            lines.end());
  EXPECT_EQ(lines.back(), "update finished 1 0");
  EXPECT_EQ(settings::GetBool(*OpenSettingsStore(), settings::kLastUpdateWasCorrupted, true),
            false);

  ASSERT_TRUE(manager_->StartScan(AppTaskInfo::User, {scanRoot_}, nullptr));
  ASSERT_TRUE(observer_.WaitFor("scan finished", 2));
  EXPECT_EQ(observer_.Report().threatsFound, 1);
  EXPECT_FALSE(std::filesystem::exists(marked));
  EXPECT_EQ(manager_->GetState(), ISdkManager::SdkState::Idle);
}

}  // namespace
}  // namespace service
