// The SDK manager with the real CPU wake lock against the fake MCE on the
// private system bus: a keep-alive is open exactly while a task runs. And an
// update through the SDK's own updater from a signed bases set that nginx
// serves on loopback, after which a scan finds what only the new bases know.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>

#include "engine_bases.h"
#include "fakes/servers_env.h"
#include "fakes/shell_command.h"
#include "line_stream.h"
#include "platform_control.h"
#include "sdk_manager_test_support.h"
#include "service/core/update_source.h"

namespace service {
namespace {

using std::chrono::seconds;
using svctest::SdkManagerTestBase;

const char kSecondMarker[] = "VYL-SECOND-MARKER-5e2b91";

struct Servers : fakes::ServerSet {
  int port = 0;
  int https = 0;
  std::string caFile;
  std::string requests;  // every request: "<scheme>:<port> <request line's target>"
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
  // The same set in folders whose names need escapes on the wire.
  (void)fakes::ShellOutput(
      "cd '" + root + "/www' && mkdir -p '\xc3\xbc' 'a b' && cp -r index '\xc3\xbc/' && " +
      "cp -r index 'a b/' && for f in *; do [ -f \"$f\" ] && cp \"$f\" '\xc3\xbc/' && " +
      "cp \"$f\" 'a b/'; done; true");
  // A server certificate from a CA of the test's own, which the SDK is told
  // to trust.
  const std::string pki = root + "/pki";
  std::filesystem::create_directories(pki);
  s.caFile = pki + "/ca.pem";
  (void)fakes::ShellOutput(
      "cd '" + pki +
      "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout ca.key -out ca.pem -days 2 -subj /CN=vyl-test-ca 2>/dev/null && "
      "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key "
      "-out srv.csr -subj /CN=updates.test 2>/dev/null && "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:updates.test\\n' > ext.cnf && "
      "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem "
      "-days 2 -extfile ext.cnf 2>/dev/null");
  s.requests = root + "/requests.log";
  s.port = fakes::FreePort();
  s.https = fakes::FreePort();
  s.StartNginx({s.port, s.https},
               " log_format targets '$scheme:$server_port $request_uri';\n"
               " server {\n  listen 127.0.0.1:" +
                   std::to_string(s.port) + ";\n  listen 127.0.0.1:" + std::to_string(s.https) +
                   " ssl;\n  ssl_certificate " + pki + "/srv.pem;\n  ssl_certificate_key " + pki +
                   "/srv.key;\n  access_log " + s.requests + " targets;\n  root " + root +
                   "/www;\n }\n");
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

// Every address the settings page accepts is the address the update asks:
// typed as a user would (non-ASCII, escapes, https), put through the one
// normalisation that the page's check and the service's dispatcher share,
// stored, and fetched by the SDK's own updater from nginx on loopback, over
// TLS with a certificate the SDK trusts through its roots file. Each request
// of a run goes to exactly the stored scheme, port and folder.
TEST_F(ServiceSdkManager, EveryAcceptedAddressIsRequestedExactly) {
  sdkEnvironment_.updaterFacadeMaker = nullptr;
  sdkEnvironment_.basesFacade = nullptr;
  const Servers& s = *g_servers->servers();
  sdkEnvironment_.tlsRootsFile = s.caFile;
  const std::string http = "127.0.0.1:" + std::to_string(s.port);
  const std::string https = "127.0.0.1:" + std::to_string(s.https);
  struct Case {
    std::string typed;
    std::string stored;     // "" when refused: nothing stored, nothing asked
    std::string requested;  // what every request line starts with
  };
  const Case cases[] = {
      {"http://" + http + "/\u00fc/", "http://" + http + "/%C3%BC/",
       "http:" + std::to_string(s.port) + " /%C3%BC/"},
      {" http://" + http + "/%C3%BC\u00a0", "http://" + http + "/%C3%BC/",
       "http:" + std::to_string(s.port) + " /%C3%BC/"},
      {"HTTP://" + http + "/a%20b", "http://" + http + "/a%20b/",
       "http:" + std::to_string(s.port) + " /a%20b/"},
      {"https://" + https + "/", "https://" + https + "/",
       "https:" + std::to_string(s.https) + " /"},
      {"https://" + https + "/\u00fc", "https://" + https + "/%C3%BC/",
       "https:" + std::to_string(s.https) + " /%C3%BC/"},
      {"http://" + http + "/a\u00a0b/", "", ""},
      {"http://" + http + "/a\u3000b/", "", ""},
  };
  Provision(true, true);
  online_ = true;
  StartReady();
  int finished = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const NormalisedUpdateSource checked = NormaliseUpdateSource(c.typed);
    ASSERT_EQ(checked.address, c.stored);
    if (c.stored.empty()) {
      EXPECT_EQ(checked.problem, UpdateSourceProblem::kSpace);
      continue;
    }
    settings::ChangeSet changes;
    settings::SetInt(changes, settings::kUpdateSource, 1);
    settings::SetString(changes, settings::kUpdateCustomSource, checked.address);
    changes.Commit(OpenSettingsStore());
    std::filesystem::resize_file(s.requests, 0);  // nginx appends (O_APPEND): the run's lines only
    ASSERT_TRUE(manager_->StartUpdate(AppTaskInfo::User, nullptr));
    ASSERT_TRUE(observer_.WaitFor("update finished", ++finished));
    const std::vector<std::string> lines = observer_.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "update started 1 1 '" + c.stored + "'"),
              lines.end());
    // Installed, or up to date after the first row installed the same set.
    const std::string end = lines.back();
    EXPECT_TRUE(end == "update finished 1 0" || end == "update finished 1 1") << end;
    std::istringstream requests(fakes::ShellOutput("cat '" + s.requests + "'"));
    int count = 0;
    for (std::string line; std::getline(requests, line);) {
      ++count;
      EXPECT_EQ(line.rfind(c.requested, 0), 0u) << line;
    }
    EXPECT_GT(count, 0);
  }
}

}  // namespace
}  // namespace service
