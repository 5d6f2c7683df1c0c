// Scenarios of the GUI's service client that hold whichever service answers
// it: the served objects in this process over a recording SDK manager
// (service_client_test.cc) or the real "vyl -d" in the isolated runner
// (tests/integration/app_client_test.cc). A backend says how its service
// restarts and how to make it speak; the scenario is the same.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "recording_observers.h"
#include "service/core/sdk_manager.h"
#include "vyl_vovuru/service_client.h"

namespace client_testing {

// A token client whose answers a test scripts; counts its requests.
class ScriptedTokenClient final : public zemsdk::IDBusClient {
 public:
  using Script = std::function<std::string(int request)>;
  ScriptedTokenClient(Script script, std::shared_ptr<std::atomic<int>> requests)
      : script_(std::move(script)), requests_(std::move(requests)) {}
  std::string GetToken() override {
    const std::string token = script_((*requests_)++);
    if (token.empty()) throw std::runtime_error("vyl d-bus service request failed");
    return token;
  }

 private:
  Script script_;
  std::shared_ptr<std::atomic<int>> requests_;
};

// One GUI's client with its recording observers; the registrations it made
// are removed before the client goes.
class ClientSession {
 public:
  ClientSession(oxa::IServiceLocator* gui, vyl_vovuru::ConnectionSettings settings)
      : client_(vyl_vovuru::CreateServiceClient(gui, std::move(settings))) {}
  ~ClientSession() { End(); }
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  testing::AssertionResult Connect() {
    if (!client_->Connect()) return testing::AssertionFailure() << "not connected";
    sdk = client_->GetSdkManager();
    app = client_->GetAppStateManager();
    if (sdk == nullptr) return testing::AssertionFailure() << "no SDK manager proxy";
    return testing::AssertionSuccess();
  }
  void Observe() {
    sdk->AddStatusObserver(&status);
    observing_ = true;
  }
  void ObserveJournal() {
    sdk->SetJournalObserver(&journal);
    journalSet_ = true;
  }
  // The client goes, and with it its connection.
  void End() {
    if (sdk && observing_) sdk->RemoveStatusObserver(&status);
    if (sdk && journalSet_) sdk->SetJournalObserver(nullptr);
    observing_ = journalSet_ = false;
    sdk.reset();
    app = nullptr;
    client_.reset();
  }

  // Asks for the last journal event of `types` until it is of `expected`
  // type: the service journals a task's end on the journal's own thread,
  // after the observers were told of it.
  bool LastJournalEventBecomes(const std::vector<int32_t>& types, int32_t expected,
                               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const std::string wanted = "last " + std::to_string(expected);
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const size_t before = journal.log.Mark();
      app->RequestLastJournalEvent(types);
      if (journal.log.WaitSince(before, "last ", std::chrono::seconds(10)) == wanted) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  RecordingStatusObserver status;
  RecordingJournalObserver journal;
  std::shared_ptr<service::ISdkManager> sdk;
  vyl_vovuru::IAppStateManager* app = nullptr;

 private:
  std::unique_ptr<vyl_vovuru::IServiceClient> client_;
  bool observing_ = false;
  bool journalSet_ = false;
};

class ServiceBackend {
 public:
  virtual ~ServiceBackend() = default;
  // Starts the service again after Stop; the line the status observers get
  // for its start-up result. The client is left to find it.
  virtual std::string Start() = 0;
  // Ends the service and every connection to it: as its exit would when it
  // runs, as its death would when frozen.
  virtual void Stop() = 0;
  // The running service hangs: it reads no more requests.
  virtual void Freeze() = 0;
  std::string Restart() {
    Stop();
    return Start();
  }
  // Whether the restarted service holds the client's status and journal
  // registrations, where the backend can see them (the replies the
  // scenarios wait for prove them anyway).
  virtual testing::AssertionResult RegisteredAgain() = 0;
  // Makes the service tell the status observers something; the start of
  // the line they get.
  virtual std::string RaiseStatus(service::ISdkManager& sdk) = 0;
  // Makes the service answer the journal observer; the start of the line.
  virtual std::string RaiseJournal(vyl_vovuru::IAppStateManager& app) = 0;
  // How long one awaited thing may take.
  virtual Recorder::Limit Limit() const { return Recorder::Limit(20); }
};

// No service to be had: Connect gives up after ten attempts 200 ms apart.
inline void ExpectConnectGivesUpInTime(oxa::IServiceLocator* gui,
                                       vyl_vovuru::ConnectionSettings settings) {
  auto client = vyl_vovuru::CreateServiceClient(gui, std::move(settings));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->Connect());
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Ten attempts, each followed by 200 ms.
  EXPECT_GE(took, 2.0);
  EXPECT_LT(took, 4.0);
  EXPECT_EQ(nullptr, client->GetSdkManager());
}

// A token the service refuses costs one attempt: the client is connected
// after one pause, with a second token asked for. REQUIRES: `settings` asks
// `requests`' token client, whose first answer the service refuses.
inline void ExpectRefusedTokenCostsOneAttempt(oxa::IServiceLocator* gui,
                                              vyl_vovuru::ConnectionSettings settings,
                                              const std::atomic<int>& requests) {
  auto client = vyl_vovuru::CreateServiceClient(gui, std::move(settings));
  EXPECT_EQ(nullptr, client->GetSdkManager());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->Connect());
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 0.2);
  // Well below a whole series of ten pauses; the count of token requests
  // below is what proves one refused attempt (a sanitizer build against the
  // real service takes over a second for two).
  EXPECT_LT(took, 2.0);
  EXPECT_EQ(2, requests.load());
  EXPECT_NE(nullptr, client->GetSdkManager());
}

// Every app-state command: the value written comes back through the
// service's settings store. `statusFlags` are the answers of 34-37, flags
// the service sets itself; 42 answers 1, the service's UI lock being its
// own. REQUIRES: a fresh settings store.
inline void ExpectEveryAppStateCommandRoundTrips(vyl_vovuru::IAppStateManager& app,
                                                 const std::string& statusFlags) {
  struct Case {
    const char* name;
    std::function<void(vyl_vovuru::IAppStateManager&)> write;
    std::function<std::string(vyl_vovuru::IAppStateManager&)> read;
    std::string expected;
  };
  using A = vyl_vovuru::IAppStateManager;
  const auto S = service::settings::ScheduleAction::ScanAction;
  const auto U = service::settings::ScheduleAction::UpdateAction;
  const std::vector<Case> cases = {
      {"0/1 update source", [](A& a) { a.SetUpdateSource("custom", "https://m.example/u"); },
       [](A& a) {
         std::string s, c;
         a.GetUpdateSource(s, c);
         return s + "|" + c;
       },
       "custom|http://custom/"},  // the service's normalisation of the typed text
      {"2/3 source radio", [](A& a) { a.SetUpdateSourceRadioUiIndex(2); },
       [](A& a) { return std::to_string(a.GetUpdateSourceRadioUiIndex()); }, "2"},
      {"4/5 scan ui index", [](A& a) { a.SetSelectedScheduledScanUiIndex(3); },
       [](A& a) { return std::to_string(a.GetSelectedScheduledScanUiIndex()); }, "3"},
      {"6/7 update ui index", [](A& a) { a.SetSelectedScheduledUpdateUiIndex(1); },
       [](A& a) { return std::to_string(a.GetSelectedScheduledUpdateUiIndex()); }, "1"},
      {"8/9 day of week",
       [=](A& a) {
         a.SetScheduleDayOfWeek(S, 4);
         a.SetScheduleDayOfWeek(U, 6);
       },
       [=](A& a) {
         return std::to_string(a.GetScheduleDayOfWeek(S)) + "," +
                std::to_string(a.GetScheduleDayOfWeek(U));
       },
       "4,6"},
      {"10/11 day of month",
       [=](A& a) {
         a.SetScheduleDayOfMonth(S, 28);
         a.SetScheduleDayOfMonth(U, 3);
       },
       [=](A& a) {
         return std::to_string(a.GetScheduleDayOfMonth(S)) + "," +
                std::to_string(a.GetScheduleDayOfMonth(U));
       },
       "28,3"},
      // Times of day are shifted to UTC and back: what is written is read.
      {"12/13 time",
       [=](A& a) {
         a.SetScheduleTime(S, 13 * 256 + 45);
         a.SetScheduleTime(U, 2 * 256 + 5);
       },
       [=](A& a) {
         return std::to_string(a.GetScheduleTime(S)) + "," + std::to_string(a.GetScheduleTime(U));
       },
       std::to_string(13 * 256 + 45) + "," + std::to_string(2 * 256 + 5)},
      {"14/15 battery level", [](A& a) { a.SetScheduledScanBatteryLevel(35); },
       [](A& a) { return std::to_string(a.GetScheduledScanBatteryLevel()); }, "35"},
      {"16/17 when charging", [](A& a) { a.SetScheduledScanWhenCharging(true); },
       [](A& a) { return std::to_string(a.GetScheduledScanWhenCharging()); }, "1"},
      {"18/19/20 password", [](A& a) { a.SetPassword("5e884898da2804"); },
       [](A& a) { return a.GetPasswordHash() + "," + std::to_string(a.IsPasswordSet()); },
       "5e884898da2804,1"},
      {"21/22 admin rights", [](A& a) { a.SetAdminRightsGranted(true); },
       [](A& a) { return std::to_string(a.GetAdminRightsGranted()); }, "1"},
      // 64-bit values beyond 32 bits prove the int64 elements.
      {"23/24 lock-out start", [](A& a) { a.SetBruteForceProtectionStartDate(1ull << 41); },
       [](A& a) { return std::to_string(a.GetBruteForceProtectionStartDate()); },
       std::to_string(1ull << 41)},
      {"25/26 lock-out monotonic", [](A& a) { a.SetBruteForceMonotonic(5ll << 33); },
       [](A& a) { return std::to_string(a.GetBruteForceMonotonic()); }, std::to_string(5ll << 33)},
      {"27/28 failed attempts", [](A& a) { a.SetPasswordValidationFailedAttempts(4); },
       [](A& a) { return std::to_string(a.GetPasswordValidationFailedAttempts()); }, "4"},
      {"29 reset lock-out", [](A& a) { a.ResetBruteForceProtection(); },
       [](A& a) {
         return std::to_string(a.GetPasswordValidationFailedAttempts()) + "," +
                std::to_string(a.GetBruteForceProtectionStartDate()) + "," +
                std::to_string(a.GetBruteForceMonotonic());
       },
       "0,0,0"},
      {"30/31 eula", [](A& a) { a.SetEulaAccepted(); },
       [](A& a) { return std::to_string(a.IsEulaAccepted()); }, "1"},
      {"32/33 wizard", [](A& a) { a.SetWizardCompleted(); },
       [](A& a) { return std::to_string(a.IsWizardCompleted()); }, "1"},
      {"34-37 status flags", [](A&) {},
       [](A& a) {
         return std::to_string(a.IsFirstScanCompleted()) + std::to_string(a.AreBasesCorrupted()) +
                std::to_string(a.AreBasesTooOld()) + std::to_string(a.IsLastScanDelayed());
       },
       statusFlags},
      {"38 uninstall", [](A& a) { a.Uninstall(); }, [](A&) { return std::string("done"); }, "done"},
      {"42 lock file", [](A&) {}, [](A& a) { return std::to_string(a.LockFile()); }, "1"},
  };
  // Before anything was written, the getters give the store's defaults.
  EXPECT_EQ(-1, app.GetScheduledScanBatteryLevel());
  EXPECT_FALSE(app.IsPasswordSet());
  EXPECT_EQ("", app.GetPasswordHash());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write(app);
    EXPECT_EQ(c.expected, c.read(app));
  }
}

// The service replays its start-up result to the client's first status
// observer; a second one stays local and is told the stored result at once.
// REQUIRES: `first` was just added through `sdk`. `second` stays added.
inline void ExpectStartUpResultOnRegistration(service::ISdkManager& sdk,
                                              RecordingStatusObserver& first,
                                              RecordingStatusObserver& second,
                                              const std::string& initLine,
                                              Recorder::Limit limit = Recorder::Limit(20)) {
  EXPECT_TRUE(first.log.WaitFor(initLine, limit)) << initLine;
  sdk.AddStatusObserver(&second);
  EXPECT_EQ(std::vector<std::string>{initLine}, second.log.Lines());
}

// The service restarts twice: each time the client connects again, the new
// service gets the registrations in force and replays its start-up result,
// the settings outlived it, and notifications and journal answers flow.
// REQUIRES: `status` and `journal` registered through `sdk`, the start-up
// result seen.
inline void ExpectRestartsResume(ServiceBackend& backend, service::ISdkManager& sdk,
                                 vyl_vovuru::IAppStateManager& app, RecordingStatusObserver& status,
                                 RecordingJournalObserver& journal) {
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE(restart);
    const size_t statusMark = status.log.Mark();
    const size_t journalMark = journal.log.Mark();
    const std::string init = backend.Restart();
    EXPECT_EQ(init, status.log.WaitSince(statusMark, init, backend.Limit()));
    EXPECT_TRUE(backend.RegisteredAgain());
    if (restart > 1) {
      EXPECT_EQ(40 + restart - 1, app.GetScheduledScanBatteryLevel());
    }
    app.SetScheduledScanBatteryLevel(40 + restart);
    EXPECT_EQ(40 + restart, app.GetScheduledScanBatteryLevel());
    const size_t raised = status.log.Mark();
    const std::string line = backend.RaiseStatus(sdk);
    EXPECT_NE("", status.log.WaitSince(raised, line, backend.Limit())) << line;
    const std::string answer = backend.RaiseJournal(app);
    EXPECT_NE("", journal.log.WaitSince(journalMark, answer, backend.Limit())) << answer;
  }
}

// A service that hangs and then goes away for longer than one series: the
// call waiting on it ends with an error, later commands fail, the proxy
// answers on its own, and once the service is back the client is connected
// again with its registrations. REQUIRES: `status` and the journal observer
// registered through `sdk`.
inline void ExpectServiceAwayWakesCallsAndIsFoundAgain(ServiceBackend& backend,
                                                       service::ISdkManager& sdk,
                                                       vyl_vovuru::IAppStateManager& app,
                                                       RecordingStatusObserver& status) {
  backend.Freeze();
  auto waiting = std::async(std::launch::async, [&app] {
    try {
      return std::to_string(app.GetScheduledScanBatteryLevel());
    } catch (const std::exception&) {
      return std::string("exception");
    }
  });
  // No answer from a hung service.
  EXPECT_EQ(std::future_status::timeout, waiting.wait_for(std::chrono::milliseconds(100)));
  backend.Stop();
  ASSERT_EQ(std::future_status::ready, waiting.wait_for(backend.Limit()));
  EXPECT_EQ("exception", waiting.get());
  EXPECT_THROW(app.IsEulaAccepted(), std::exception);
  // The proxy's own answers without a service.
  EXPECT_EQ(service::ISdkManager::SdkState::Init, sdk.GetState());
  EXPECT_FALSE(sdk.IsTaskPending(service::AppTaskInfo::Scan));
  EXPECT_FALSE(sdk.GetLastScanReport().success);
  app.FetchJournalEvents(0, 10);  // dropped without a word

  const size_t mark = status.log.Mark();
  const std::string init = backend.Start();
  EXPECT_EQ(init, status.log.WaitSince(mark, init, backend.Limit()));
  EXPECT_TRUE(backend.RegisteredAgain());
  app.SetEulaAccepted();
  EXPECT_TRUE(app.IsEulaAccepted());
}

}  // namespace client_testing
