// The GUI's service client against the service's real served objects:
// connecting (attempts and their timing, a refused token), every app-state
// command round trip, the journal requests' argument types, the SDK manager
// proxy's requests and local answers, notifications to the GUI's observers,
// a restarted service (twice), and a service that stays away.
#include "vyl_vovuru/service_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client_scenarios.h"
#include "service_under_test.h"
#include "vyl_vovuru/client_sdk_manager.h"

namespace service_client_test {
namespace {

using namespace client_testing;
using namespace std::chrono_literals;
using service::AppTaskInfo;
using service::ISdkManager;
using Clock = std::chrono::steady_clock;
using vyl_vovuru::IAppStateManager;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

ISdkManager::InitResult Init(int32_t code, const std::string& journalMessage) {
  ISdkManager::InitResult result;
  result.sdk.code = code;
  result.journal.message = journalMessage;
  return result;
}

// ---- connecting ----

struct RefusedCase {
  const char* name;
  bool serviceRuns;
  int expectedTokenRequests;
};

// Each attempt asks for its token before it connects, so that the token
// follows the connect at once: also when there is no socket to connect to.
TEST(ServiceClientConnect, NoServiceFailsAfterTenAttemptsInAboutTwoSeconds) {
  const RefusedCase cases[] = {
      {"no socket", false, 10},
      {"token request fails", true, 10},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceUnderTest service;
    if (c.serviceRuns) service.Start();
    fakes::FrameworkLocator gui;
    ExpectConnectGivesUpInTime(gui.get(),
                               service.ClientSettings([](int) { return std::string(); }));
    EXPECT_EQ(c.expectedTokenRequests, service.tokenRequests->load());
  }
}

TEST(ServiceClientConnect, RefusedTokenThenAcceptedConnectsAfterOnePause) {
  ServiceUnderTest service;
  service.Start();
  fakes::FrameworkLocator gui;
  ExpectRefusedTokenCostsOneAttempt(gui.get(), service.ClientSettings([&](int request) {
    return request == 0 ? std::string("0123456789abcdef") : service.IssueToken();
  }),
                                    *service.tokenRequests);
}

// The in-process service for the shared scenarios: each start has its own
// start-up result, and the test raises what the recording manager says.
class InProcessBackend final : public ServiceBackend {
 public:
  explicit InProcessBackend(ServiceUnderTest& service) : service_(service) {}
  std::string Start() override {
    ++starts_;
    const ISdkManager::InitResult init = Init(100 + starts_, "again");
    service_.Start(&init);
    return "init " + std::to_string(100 + starts_) + " again";
  }
  void Stop() override { service_.Stop(); }
  void Freeze() override { service_.Freeze(); }
  testing::AssertionResult RegisteredAgain() override {
    fakes::FakeSdkManager& manager = service_.Manager();
    if (!manager.WaitForObserverCount(1))
      return testing::AssertionFailure() << "no status observer";
    if (!manager.WaitFor("SetJournalObserver set"))
      return testing::AssertionFailure() << "no journal observer";
    return testing::AssertionSuccess();
  }
  std::string RaiseStatus(ISdkManager&) override {
    service_.Manager().Notify([](ISdkManager::IStatusObserver* o) { o->OnUpdateProgress(9); });
    return "updateProgress 9";
  }
  std::string RaiseJournal(IAppStateManager&) override {
    ISdkManager::IJournalEventsObserver* forward = service_.Manager().JournalObserver();
    if (forward == nullptr) return "(no journal observer)";
    forward->OnRowsCount(uint64_t(starts_));
    return "rows " + std::to_string(starts_);
  }

 private:
  ServiceUnderTest& service_;
  int starts_ = 0;
};

// ---- connected ----

class ServiceClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_ = Init(7, "journal ok");
    service_.Start(&init_, [](fakes::FakeSdkManager& m) {
      m.taskPending = true;
      m.state = ISdkManager::SdkState::Scanning;
      m.lastScanReport.filesScanned = 12;
      m.lastScanReport.deletedFiles = {"/home/a"};
      m.lastScanReport.success = false;
    });
    settings_ = service_.ClientSettings();
    settings_.retryPause = 50ms;
    settings_.maxRetryPause = 200ms;
    Connect();
  }
  void Connect() {
    client_ = vyl_vovuru::CreateServiceClient(gui_.get(), settings_);
    ASSERT_TRUE(client_->Connect());
    sdk_ = client_->GetSdkManager();
    app_ = client_->GetAppStateManager();
    ASSERT_NE(nullptr, sdk_);
  }
  void TearDown() override {
    if (sdk_ && observing_) sdk_->RemoveStatusObserver(&status_);
    if (sdk_ && journalSet_) sdk_->SetJournalObserver(nullptr);
    sdk_.reset();
    client_.reset();
    service_.Stop();
  }
  void Observe() {
    sdk_->AddStatusObserver(&status_);
    observing_ = true;
  }
  void ObserveJournal() {
    sdk_->SetJournalObserver(&journal_);
    journalSet_ = true;
  }

  ISdkManager::InitResult init_;
  ServiceUnderTest service_;
  fakes::FrameworkLocator gui_;  // the GUI's locator: notifications run on its pool
  vyl_vovuru::ConnectionSettings settings_;
  std::unique_ptr<vyl_vovuru::IServiceClient> client_;
  std::shared_ptr<ISdkManager> sdk_;
  IAppStateManager* app_ = nullptr;
  RecordingStatusObserver status_;
  RecordingJournalObserver journal_;
  bool observing_ = false;
  bool journalSet_ = false;
};

// A fresh store's flags: bases never updated count as too old.
TEST_F(ServiceClientTest, EveryAppStateCommandRoundTrips) {
  ExpectEveryAppStateCommandRoundTrips(*app_, "0010");
  EXPECT_TRUE(service_.Manager().WaitFor("LockFile"));
}

TEST_F(ServiceClientTest, JournalRequestsSendTheirArgumentTypes) {
  auto& manager = service_.Manager();
  // Values beyond 32 bits: an int32 element would read as 0 on the service.
  app_->FetchJournalEvents(5, int64_t{1} << 40);
  EXPECT_TRUE(manager.WaitFor("FetchJournalEvents 5 1099511627776"));
  app_->RequestJournalRowsCount();
  EXPECT_TRUE(manager.WaitFor("RequestJournalRowsCount"));
  app_->RequestLastJournalEvent({2, 4});
  EXPECT_TRUE(manager.WaitFor("RequestLastJournalEvent 2 4"));
  app_->RequestLastJournalEvent({});
  EXPECT_TRUE(manager.WaitFor("RequestLastJournalEvent"));
}

TEST_F(ServiceClientTest, ProxyRequestsAndLocalAnswers) {
  auto& manager = service_.Manager();
  // Starts are posted: the outcome comes as notifications.
  EXPECT_FALSE(sdk_->StartScan(AppTaskInfo::User, {"/ignored"}, nullptr));
  EXPECT_FALSE(sdk_->StartUpdate(AppTaskInfo::Schedule, nullptr));
  sdk_->StopScan();
  sdk_->StopUpdate();
  EXPECT_TRUE(sdk_->IsTaskPending(AppTaskInfo::Update));
  EXPECT_TRUE(manager.WaitFor("StopScan"));
  EXPECT_TRUE(manager.WaitFor("StartUpdate 2 null"));
  EXPECT_TRUE(manager.WaitFor("StopUpdate"));
  EXPECT_TRUE(manager.WaitFor("IsTaskPending 1"));
  // Posts run on the service's pool in any order: waited for like the others.
  // The service scans its own root, never the path the GUI named.
  EXPECT_TRUE(manager.WaitFor("StartScan 1 [/] null"));

  EXPECT_EQ(ISdkManager::SdkState::Scanning, sdk_->GetState());
  const ISdkManager::ScanReport report = sdk_->GetLastScanReport();
  EXPECT_EQ(12, report.filesScanned);
  EXPECT_EQ(std::vector<std::string>{"/home/a"}, report.deletedFiles);
  EXPECT_FALSE(report.success);

  std::string text = "before";
  EXPECT_EQ(-1, sdk_->GetVerificationResult(5, text));
  EXPECT_EQ("TDB", text);
  EXPECT_EQ(-1, sdk_->VerifyFileSignature("/bin/true"));
  EXPECT_EQ(gui_.get(), sdk_->GetServiceLocator());
  try {
    sdk_->Init();
    ADD_FAILURE() << "Init went through";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("not supported", e.what());
  }
  for (const std::string& line : manager.Calls()) {
    EXPECT_EQ(std::string::npos, line.find("Verif")) << line;
    EXPECT_NE("Init", line);
  }
}

TEST_F(ServiceClientTest, StatusNotificationsReachEveryObserver) {
  auto& manager = service_.Manager();
  Observe();
  ASSERT_TRUE(manager.WaitForObserverCount(1));
  RecordingStatusObserver second;
  ExpectStartUpResultOnRegistration(*sdk_, status_, second, "init 7 journal ok");

  using O = ISdkManager::IStatusObserver;
  struct Case {
    std::function<void(O*)> raise;
    std::string line;
  };
  ISdkManager::ScanReport scan;
  scan.filesScanned = 40;
  scan.threatsFound = 1;
  scan.deletedFiles = {"/x/eicar.com"};
  ISdkManager::ThreatInfo threat;
  threat.fileName = "/x/eicar.com";
  threat.detect.virusName = "EICAR-Test-File";
  ISdkManager::UpdateReport update;
  update.result = -5;
  update.basesDate = int64_t{1} << 36;
  const std::vector<Case> cases = {
      {[](O* o) { o->OnScanStarted(AppTaskInfo::User); }, "scanStarted 1"},
      {[](O* o) { o->OnScanProgress(30); }, "scanProgress 30"},
      {[&](O* o) { o->OnThreatProcessed(threat); }, "threat /x/eicar.com EICAR-Test-File"},
      {[&](O* o) { o->OnScanFinished(scan); }, "scanFinished 40 1 /x/eicar.com"},
      {[](O* o) { o->OnUpdateStarted(AppTaskInfo::Schedule, 1, "https://u.example"); },
       "updateStarted 2 1 https://u.example"},
      {[](O* o) { o->OnUpdateProgress(65); }, "updateProgress 65"},
      {[&](O* o) { o->OnUpdateFinished(update); },
       "updateFinished -5 " + std::to_string(int64_t{1} << 36)},
      {[](O* o) { o->OnTaskDelayed("scan", 3, 12); }, "delayed scan 3 12"},
  };
  for (const Case& c : cases) {
    manager.Notify(c.raise);
    EXPECT_TRUE(status_.log.WaitFor(c.line)) << c.line;
    EXPECT_TRUE(second.log.WaitFor(c.line)) << c.line;
  }

  // Removing both ends the registration; adding again makes a new one.
  sdk_->RemoveStatusObserver(&second);
  sdk_->RemoveStatusObserver(&status_);
  observing_ = false;
  EXPECT_TRUE(manager.WaitForObserverCount(0));
  EXPECT_TRUE(manager.WaitFor("RemoveStatusObserver"));
  Observe();
  EXPECT_TRUE(manager.WaitForObserverCount(1));
  // Told at once; the replay may come before the observer is in the set.
  EXPECT_TRUE(status_.log.WaitCount("init 7 journal ok", 2));
}

TEST_F(ServiceClientTest, JournalAnswersReachTheJournalObserver) {
  auto& manager = service_.Manager();
  ObserveJournal();
  ASSERT_TRUE(manager.WaitFor("SetJournalObserver set"));
  ISdkManager::IJournalEventsObserver* forward = manager.JournalObserver();
  ASSERT_NE(nullptr, forward);
  zemsdk::journal::Event threat;
  threat.type = app::journal::event_type::Enum{8};  // ThreatDetected
  threat.start = uint64_t{1} << 50;
  zemsdk::journal::Event scan;
  scan.type = app::journal::event_type::Enum{2};  // OnDemandScan
  forward->OnRowsCount(uint64_t{1} << 33);
  EXPECT_TRUE(journal_.log.WaitFor("rows " + std::to_string(uint64_t{1} << 33)));
  forward->OnNewEvent(threat);
  EXPECT_TRUE(journal_.log.WaitFor("new 8 " + std::to_string(uint64_t{1} << 50)));
  forward->OnEventsFetched({threat, scan}, 20);
  EXPECT_TRUE(journal_.log.WaitFor("fetched 20 8 2"));
  forward->OnLastEvent(scan);
  EXPECT_TRUE(journal_.log.WaitFor("last 2"));

  // Clearing sends an empty list.
  sdk_->SetJournalObserver(nullptr);
  journalSet_ = false;
  EXPECT_TRUE(manager.WaitFor("SetJournalObserver null"));
}

TEST_F(ServiceClientTest, RestartedServiceGetsRegistrationsAgain) {
  Observe();
  ObserveJournal();
  ASSERT_TRUE(service_.Manager().WaitForObserverCount(1));
  ASSERT_TRUE(status_.log.WaitFor("init 7 journal ok"));
  InProcessBackend backend(service_);
  ExpectRestartsResume(backend, *sdk_, *app_, status_, journal_);
}

TEST_F(ServiceClientTest, ServiceAwayWakesWaitingCallsAndIsFoundAgain) {
  Observe();
  ObserveJournal();
  ASSERT_TRUE(service_.Manager().WaitForObserverCount(1));
  InProcessBackend backend(service_);
  ExpectServiceAwayWakesCallsAndIsFoundAgain(backend, *sdk_, *app_, status_);
}

// Whoever shows whether the service can be asked is told when the
// connection goes and when it is back, once each, also when the first
// attempts after the loss find no service.
TEST_F(ServiceClientTest, LossAndReturnOfTheConnectionAreReported) {
  auto reports = std::make_shared<Recorder>();
  sdk_.reset();
  client_.reset();
  settings_.attempts = 2;
  settings_.attemptPause = 10ms;
  settings_.onConnectionChanged = [reports](bool connected) {
    reports->Add(connected ? "up" : "lost");
  };
  Connect();
  ASSERT_TRUE(reports->WaitFor("up"));
  service_.Stop();
  ASSERT_TRUE(reports->WaitFor("lost"));
  // A series or two finds nothing: no further report.
  EXPECT_THROW(static_cast<void>(app_->IsWizardCompleted()), std::exception);
  service_.Start(&init_, nullptr);
  ASSERT_TRUE(reports->WaitCount("up", 2));
  EXPECT_EQ(reports->Lines(), (std::vector<std::string>{"up", "lost", "up"}));
  app_->SetScheduledScanBatteryLevel(31);
  EXPECT_EQ(31, app_->GetScheduledScanBatteryLevel());
}

// A restarted service that refuses the first bind on a connection it keeps
// open: the client drops that connection and connects again, instead of
// waiting for a loss that never comes.
TEST_F(ServiceClientTest, AConnectionWhoseBindFailedIsReplaced) {
  Observe();
  ASSERT_TRUE(service_.Manager().WaitForObserverCount(1));
  service_.Stop();
  service_.Start(&init_, nullptr, /*refusedBinds=*/1);
  EXPECT_TRUE(service_.Manager().WaitForObserverCount(1));
  EXPECT_TRUE(status_.log.WaitCount("init 7 journal ok", 2));
  app_->SetScheduledScanBatteryLevel(37);
  EXPECT_EQ(37, app_->GetScheduledScanBatteryLevel());
}

TEST_F(ServiceClientTest, DestroyingTheClientEndsItsConnection) {
  Observe();
  auto& manager = service_.Manager();
  ASSERT_TRUE(manager.WaitForObserverCount(1));
  sdk_->RemoveStatusObserver(&status_);  // before the proxy may go
  observing_ = false;
  ASSERT_TRUE(manager.WaitForObserverCount(0));
  Observe();
  ASSERT_TRUE(manager.WaitForObserverCount(1));
  sdk_->RemoveStatusObserver(&status_);
  observing_ = false;
  sdk_.reset();
  client_.reset();
  // The service sees the connection go; no new one replaces it.
  EXPECT_TRUE(manager.WaitForObserverCount(0));
  EXPECT_EQ(1, service_.tokenRequests->load());
}

// Destroyed in the pause between series: it does not wait for the pause.
TEST_F(ServiceClientTest, DestroyingTheClientWhileTheServiceIsAway) {
  settings_.retryPause = 60s;
  settings_.maxRetryPause = 60s;
  settings_.attempts = 2;
  settings_.attemptPause = 10ms;
  sdk_.reset();
  client_.reset();
  Connect();
  service_.Stop();
  EXPECT_THROW(
      {
        for (int k = 0; k < 1000; ++k) {
          static_cast<void>(app_->IsWizardCompleted());
          std::this_thread::sleep_for(10ms);
        }
      },
      std::exception);
  sdk_.reset();
  const auto start = Clock::now();
  client_.reset();
  EXPECT_LT(SecondsSince(start), 5.0);
}

}  // namespace
}  // namespace service_client_test
