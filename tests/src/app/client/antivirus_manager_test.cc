// The anti-virus manager over a recording SDK manager: which commands reach
// the service in which state, which notifications become which signals, and
// that notifications from other threads reach GUI-thread receivers queued.
#include "vyl_vovuru/antivirus_manager.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaMethod>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_sdk_manager.h"
#include "qml_types.h"
#include "qt_test_support.h"

namespace {

using SdkState = service::ISdkManager::SdkState;
using Observer = service::ISdkManager::IStatusObserver;
using service::AppTaskInfo;

class AntivirusManagerTest : public qt_test::QtWarningsTest {
 protected:
  static void SetUpTestSuite() { RegisterQmlTypes(); }

  void SetUp() override {
    QtWarningsTest::SetUp();
    sdk_ = std::make_shared<fakes::FakeSdkManager>();
  }
  void TearDown() override {
    delete manager_;
    QtWarningsTest::TearDown();
  }

  AntivirusManager* Create(SdkState state = SdkState::Idle) {
    sdk_->state = state;
    manager_ = AntivirusManager::CreateInstance(sdk_, nullptr);
    return manager_;
  }

  // One spy per signal of the manager.
  std::vector<std::unique_ptr<QSignalSpy>> SpyAll() {
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    const QMetaObject* meta = manager_->metaObject();
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
      if (meta->method(i).methodType() == QMetaMethod::Signal) {
        spies.push_back(std::make_unique<QSignalSpy>(manager_, meta->method(i)));
      }
    }
    return spies;
  }

  std::vector<std::string> CommandsSent() {
    std::vector<std::string> sent;
    for (const std::string& call : sdk_->Calls()) {
      if (call.rfind("Start", 0) == 0 || call.rfind("Stop", 0) == 0) sent.push_back(call);
    }
    return sent;
  }

  std::shared_ptr<fakes::FakeSdkManager> sdk_;
  AntivirusManager* manager_ = nullptr;
};

TEST_F(AntivirusManagerTest, RegistersItsObserversAndReadsTheStateOnceAndLeavesCleanly) {
  Create(SdkState::Updating);
  EXPECT_EQ(AntivirusManager::Instance(), manager_);
  EXPECT_EQ(SdkState::Updating, manager_->GetCachedState());
  EXPECT_EQ(1u, sdk_->StatusObserverCount());
  EXPECT_EQ(static_cast<service::ISdkManager::IJournalEventsObserver*>(manager_), sdk_->JournalObserver());
  // The meta-object answers for the manager and its two observer faces.
  for (const char* name : {"AntivirusManager", "service::ISdkManager::IStatusObserver",
                           "service::ISdkManager::IJournalEventsObserver"}) {
    EXPECT_NE(nullptr, manager_->qt_metacast(name)) << name;
  }

  delete manager_;
  manager_ = nullptr;
  EXPECT_EQ(0u, sdk_->StatusObserverCount());
  EXPECT_EQ(nullptr, sdk_->JournalObserver());
  EXPECT_EQ(nullptr, AntivirusManager::Instance());
}

// Each command acts only in its state: the starts and StopUpdate ask the
// service, StopScan trusts the cached state.
TEST_F(AntivirusManagerTest, CommandsActOnlyInTheMatchingState) {
  struct Case {
    const char* name;
    SdkState cached;   // the service's answer at creation
    SdkState service;  // its answer when the command runs
    std::function<void(AntivirusManager&)> command;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"user scan when idle", SdkState::Idle, SdkState::Idle, [](AntivirusManager& m) { m.StartScan(); },
       {"StartScan 1 [/] null"}},
      {"scheduled scan when idle", SdkState::Idle, SdkState::Idle,
       [](AntivirusManager& m) { m.StartScan(AppTaskInfo::Schedule); }, {"StartScan 2 [/] null"}},
      {"scan during an update", SdkState::Idle, SdkState::Updating, [](AntivirusManager& m) { m.StartScan(); }, {}},
      {"scan while initialising", SdkState::Init, SdkState::Init, [](AntivirusManager& m) { m.StartScan(); }, {}},
      {"stop of a scan", SdkState::Scanning, SdkState::Scanning, [](AntivirusManager& m) { m.StopScan(); },
       {"StopScan"}},
      // A scheduled scan began, no notification yet: the cache says idle.
      {"stop with a stale cache", SdkState::Idle, SdkState::Scanning, [](AntivirusManager& m) { m.StopScan(); },
       {}},
      {"user update when idle", SdkState::Idle, SdkState::Idle, [](AntivirusManager& m) { m.StartUpdate(); },
       {"StartUpdate 1 null"}},
      {"OS update when idle", SdkState::Idle, SdkState::Idle,
       [](AntivirusManager& m) { m.StartUpdate(AppTaskInfo::OS); }, {"StartUpdate 0 null"}},
      {"update during a scan", SdkState::Scanning, SdkState::Scanning,
       [](AntivirusManager& m) { m.StartUpdate(); }, {}},
      // StopUpdate asks the service, whatever the cache says.
      {"stop of an update", SdkState::Idle, SdkState::Updating, [](AntivirusManager& m) { m.StopUpdate(); },
       {"StopUpdate"}},
      {"stop of no update", SdkState::Updating, SdkState::Idle, [](AntivirusManager& m) { m.StopUpdate(); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk_ = std::make_shared<fakes::FakeSdkManager>();
    Create(c.cached);
    sdk_->state = c.service;
    QSignalSpy changed(manager_, &AntivirusManager::StateChanged);
    c.command(*manager_);
    EXPECT_EQ(c.sent, CommandsSent());
    // A command that sent something reads the state again.
    EXPECT_EQ(c.sent.empty() ? c.cached : c.service, manager_->GetCachedState());
    EXPECT_EQ(c.sent.empty() || c.cached == c.service ? 0 : 1, changed.count());
    delete manager_;
    manager_ = nullptr;
  }
}

// A command's own read of the state, asked on the GUI thread before the
// service took the posted command, can come back after the read of the
// notification that tells the change: its older answer never replaces the
// newer one (a started scan shown idle to its end, a stopped one as running).
TEST_F(AntivirusManagerTest, AnEarlierReadOfTheStateAnsweredLastIsNotKept) {
  struct Case {
    const char* name;
    SdkState before, after;
    std::function<void(AntivirusManager&)> command;
    int readsBefore;  // the command's reads before the one after its post
    std::function<void(Observer*)> told;
  };
  const service::ISdkManager::ScanReport report;
  const std::vector<Case> cases = {
      {"start", SdkState::Idle, SdkState::Scanning, [](AntivirusManager& m) { m.StartScan(); }, 1,
       [](Observer* o) { o->OnScanStarted(AppTaskInfo::User); }},
      {"stop", SdkState::Scanning, SdkState::Idle, [](AntivirusManager& m) { m.StopScan(); }, 0,
       [&](Observer* o) { o->OnScanFinished(report); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk_ = std::make_shared<fakes::FakeSdkManager>();
    Create(c.before);
    const std::thread::id gui = std::this_thread::get_id();
    int reads = 0;
    sdk_->onGetState = [&] {
      if (std::this_thread::get_id() != gui || reads++ != c.readsBefore) return;
      // The service takes the command; its notification is read and stored
      // before this read's answer is.
      sdk_->state = c.after;
      std::thread([&] { sdk_->Notify(c.told); }).join();
      EXPECT_EQ(c.after, manager_->GetCachedState());
    };
    c.command(*manager_);
    EXPECT_EQ(c.readsBefore + 1, reads);
    EXPECT_EQ(c.after, manager_->GetCachedState());
    delete manager_;
    manager_ = nullptr;
  }
}

TEST_F(AntivirusManagerTest, NotificationsBecomeSignals) {
  Create();
  QSignalSpy inited(manager_, &AntivirusManager::SdkInited);
  QSignalSpy changed(manager_, &AntivirusManager::StateChanged);
  QSignalSpy scanProgress(manager_, &AntivirusManager::ScanProgressChanged);
  QSignalSpy scanFinished(manager_, &AntivirusManager::ScanFinished);
  QSignalSpy updateProgress(manager_, &AntivirusManager::UpdateProgressChanged);
  QSignalSpy updateFinished(manager_, &AntivirusManager::UpdateFinished);

  service::ISdkManager::InitResult init;
  sdk_->Notify([&](Observer* o) { o->OnInitResult(&init); });
  EXPECT_EQ(1, inited.count());
  sdk_->state = SdkState::Scanning;
  sdk_->Notify([](Observer* o) { o->OnScanStarted(AppTaskInfo::Schedule); });
  ASSERT_EQ(1, changed.count());
  EXPECT_EQ(SdkState::Scanning, changed.at(0).at(0).value<SdkState>());
  sdk_->Notify([](Observer* o) { o->OnScanProgress(37); });
  ASSERT_EQ(1, scanProgress.count());
  EXPECT_EQ(37u, scanProgress.at(0).at(0).value<uint32_t>());
  service::ISdkManager::ScanReport report;
  report.filesScanned = 1234;
  sdk_->state = SdkState::Idle;
  sdk_->Notify([&](Observer* o) { o->OnScanFinished(report); });
  EXPECT_EQ(SdkState::Idle, manager_->GetCachedState());
  ASSERT_EQ(1, scanFinished.count());
  EXPECT_EQ(1234, scanFinished.at(0).at(0).value<service::ISdkManager::ScanReport>().filesScanned);
  sdk_->state = SdkState::Updating;
  sdk_->Notify([](Observer* o) { o->OnUpdateStarted(AppTaskInfo::User, 1, "http://mirror"); });
  EXPECT_EQ(SdkState::Updating, manager_->GetCachedState());
  sdk_->Notify([](Observer* o) { o->OnUpdateProgress(64); });
  ASSERT_EQ(1, updateProgress.count());
  EXPECT_EQ(64u, updateProgress.at(0).at(0).value<uint32_t>());
  service::ISdkManager::UpdateReport update;
  update.result = service::ISdkManager::UpdateResult(3);
  sdk_->state = SdkState::Idle;
  sdk_->Notify([&](Observer* o) { o->OnUpdateFinished(update); });
  ASSERT_EQ(1, updateFinished.count());
  EXPECT_EQ(3, static_cast<int>(updateFinished.at(0).at(0).value<service::ISdkManager::UpdateReport>().result));
  EXPECT_EQ(4, changed.count());  // scanning, idle, updating, idle
}

TEST_F(AntivirusManagerTest, ADelayedTaskNamedUpdateIsTheUpdateAnyOtherTheScan) {
  Create();
  QSignalSpy delayed(manager_, &AntivirusManager::ScanDelayed);
  for (const char* name : {"Update", "Scan", "ScheduledScan", "update", ""}) {
    sdk_->Notify([&](Observer* o) { o->OnTaskDelayed(name, 6, 20); });
  }
  ASSERT_EQ(5, delayed.count());
  const std::vector<AppTaskInfo::TaskType> tasks = {AppTaskInfo::Update, AppTaskInfo::Scan, AppTaskInfo::Scan,
                                                     AppTaskInfo::Scan, AppTaskInfo::Scan};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(tasks[i], delayed.at(i).at(0).value<AppTaskInfo::TaskType>()) << i;
    EXPECT_EQ(6, delayed.at(i).at(1).toInt());
    EXPECT_EQ(20, delayed.at(i).at(2).toInt());
  }
}

TEST_F(AntivirusManagerTest, ThreatsRemindersAndUnchangedStatesGiveNoSignal) {
  Create(SdkState::Scanning);
  const auto spies = SpyAll();
  ASSERT_EQ(11u, spies.size());
  service::ISdkManager::ThreatInfo threat;
  threat.fileName = "/sample/eicar.com";
  sdk_->Notify([&](Observer* o) { o->OnThreatProcessed(threat); });
  sdk_->Notify([&](Observer* o) { o->OnThreatDetected(threat); });
  sdk_->Notify([](Observer* o) { o->OnStayOfflineReminder(); });
  // The service still answers scanning.
  sdk_->Notify([](Observer* o) { o->OnScanStarted(AppTaskInfo::User); });
  sdk_->Notify([](Observer* o) { o->OnUpdateStarted(AppTaskInfo::User, 0, ""); });
  manager_->SetState(SdkState::Scanning);
  for (const auto& spy : spies) EXPECT_EQ(0, spy->count()) << spy->signal().toStdString();
}

TEST_F(AntivirusManagerTest, JournalNotificationsBecomeSignals) {
  Create();
  QSignalSpy added(manager_, &AntivirusManager::EventJournalNew);
  QSignalSpy fetched(manager_, &AntivirusManager::EventJournalEventsFetched);
  QSignalSpy rows(manager_, &AntivirusManager::EventJournalRowsCount);
  QSignalSpy last(manager_, &AntivirusManager::EventJournalLastEvent);
  service::ISdkManager::IJournalEventsObserver* journal = sdk_->JournalObserver();
  ASSERT_NE(nullptr, journal);
  zemsdk::journal::Event event;
  event.type = app::journal::event_type::Enum{8};  // a threat found
  journal->OnNewEvent(event);
  journal->OnEventsFetched({event, event}, 40);
  journal->OnRowsCount(uint64_t{1} << 33);
  journal->OnLastEvent(event);
  ASSERT_EQ(1, added.count());
  EXPECT_EQ(8u, added.at(0).at(0).value<zemsdk::journal::Event>().type);
  ASSERT_EQ(1, fetched.count());
  EXPECT_EQ(2u, fetched.at(0).at(0).value<std::vector<zemsdk::journal::Event>>().size());
  EXPECT_EQ(40u, fetched.at(0).at(1).value<uint64_t>());
  ASSERT_EQ(1, rows.count());
  EXPECT_EQ(uint64_t{1} << 33, rows.at(0).at(0).value<uint64_t>());
  EXPECT_EQ(1, last.count());
}

// Notifications run on the client's pool threads, two at once: the GUI
// thread's receivers (here through the models' ports) get every one as a
// queued call on their own thread.
TEST_F(AntivirusManagerTest, NotificationsFromWorkerThreadsReachGuiReceiversQueued) {
  Create();
  gui::JournalEvents journalEvents;
  gui::SdkManagerPorts ports = vyl_vovuru::MakeSdkManagerPorts(manager_, &journalEvents);
  QObject receiver;
  QThread* const gui = QThread::currentThread();
  int progress = 0;
  int states = 0;
  int rows = 0;
  int journalStarts = 0;
  bool offThread = false;
  const auto check = [&] { offThread = offThread || QThread::currentThread() != gui; };
  QObject::connect(ports.notifications.get(), &gui::SdkNotifications::ScanProgressChanged, &receiver,
                   [&](uint32_t) { check(), ++progress; });
  QObject::connect(ports.notifications.get(), &gui::SdkNotifications::StateChanged, &receiver,
                   [&](int32_t) { check(), ++states; });
  QObject::connect(&journalEvents, &gui::JournalEvents::EventJournalRowsCount, &receiver,
                   [&](uint64_t) { check(), ++rows; });
  QObject::connect(&journalEvents, &gui::JournalEvents::JournalStarted, &receiver,
                   [&] { check(), ++journalStarts; });

  constexpr int kEach = 200;
  sdk_->state = SdkState::Scanning;
  std::thread first([&] {
    // The start-up result: the service's journal is open and holds its start.
    sdk_->Notify([](Observer* o) { o->OnInitResult(nullptr); });
    sdk_->Notify([](Observer* o) { o->OnScanStarted(AppTaskInfo::User); });
    for (int i = 0; i < kEach; ++i) sdk_->Notify([i](Observer* o) { o->OnScanProgress(i % 100); });
  });
  std::thread second([&] {
    for (int i = 0; i < kEach; ++i) sdk_->JournalObserver()->OnRowsCount(i);
  });
  first.join();
  second.join();
  // Nothing ran yet: the calls wait in the GUI thread's queue.
  EXPECT_EQ(0, progress + states + rows + journalStarts);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return progress == kEach && rows == kEach && states == 1 && journalStarts == 1; },
      10000));
  EXPECT_FALSE(offThread);
  EXPECT_EQ(static_cast<int32_t>(SdkState::Scanning), ports.commands->GetCachedState());
}

}  // namespace
