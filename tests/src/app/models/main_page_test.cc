/*
 * Tests a main page controller and its model against a fake application state and a fake
 * anti-virus manager. The fixture builds the controller only on first use, so a test first sets
 * the fake service state. It then drives the page by emitting the manager's notifications,
 * invoking the status timer slot, or toggling service availability. The checks cover queuing one
 * action while the service is busy, the state names and top issue, the progress models, and how
 * live reports and journal records become the last scan and update results, verdict, status and
 * counts text. An English catalogue is installed for each test, so translated strings can be
 * compared as literals.
 */
#include "main_page.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTranslator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/journal/extended_info.h"
#include "fake_app_state.h"
#include "fake_sdk_manager.h"
#include "qml_object.h"
#include "qml_types.h"
#include "qt_test_support.h"
#include "test_paths.h"
#include "translation_ids.h"

namespace {

namespace journal = app::journal;
using Strings = std::vector<std::string>;

// Service state numbers as the fake reports them. The state-name cases below expect 3 to read
// "Idle", 4 "Scaning" and 5 "Updating".
constexpr int kIdle = 3, kScanning = 4, kUpdating = 5;

// A journal event as the service pages it.
zemsdk::journal::Event JournalEvent(int type, bool success, journal::ByteVector info) {
  // Only the type, the success flag and the serialized extended info are set; every other field
  // keeps its default. The type is cast from a plain int so tests can use the journal's numbers:
  // the start-up requests show 2 and 3 asked for scans, and 4 and 5 for updates.
  zemsdk::journal::Event event;
  event.type = static_cast<journal::event_type::Enum>(type);
  event.isSuccess = success;
  event.extendedInfo = std::move(info);
  return event;
}

// Shared by every test: it owns the fakes the controller reads and a controller built on demand.
// SetUp and TearDown chain to qt_test::QtWarningsTest.
class MainPageTest : public qt_test::QtWarningsTest {
 protected:
  void SetUp() override {
    QtWarningsTest::SetUp();
    // Runs before any controller exists, since the controller is built only by the first call to
    // controller().
    status::CreateIssueRegistry();
    // With the English catalogue installed, qtTrId returns English text. That lets tests compare
    // literals such as "Update interrupted" or the kept-threat headlines.
    catalogue_ =
        InstallTranslationCatalogue(QLocale(QLocale::English), QStringLiteral(APP_CATALOGUE_DIR));
    // An assertion in SetUp stops the test before its body when no catalogue could be installed.
    ASSERT_NE(catalogue_, nullptr);
  }
  void TearDown() override {
    // The controller goes first, while the translator and the fakes it reads still exist and
    // before the base class tears down.
    controller_.reset();
    // Removed from the application before being deleted, so no deleted translator stays installed.
    QCoreApplication::removeTranslator(catalogue_);
    delete catalogue_;
    QtWarningsTest::TearDown();
  }
  // The notification the anti-virus manager emits after the service moved.
  void ServiceMovesTo(int state) {
    // The state is set before the notification, so a controller that reads the state from the
    // commands fake during the signal sees the new value. The tick tests rely on that state alone,
    // with no signal.
    sdk_.commands->state = state;
    Q_EMIT sdk_.notifications->StateChanged(state);
  }
  // Invokes the timer slot by name through the meta-object system, so it runs at once as if the
  // timer had fired. The assertion fails if no invokable of that name exists.
  void Tick() { ASSERT_TRUE(QMetaObject::invokeMethod(&controller(), "OnStatusUpdateTimerTick")); }
  MainPageController& controller() {
    // Built on first use so a test can set the fake state beforehand. The start-up state name and
    // the journal requests depend on the state at construction. Resetting controller_ and calling
    // this again gives a fresh start-up.
    if (!controller_) controller_ = std::make_unique<MainPageController>();
    return *controller_;
  }
  // The model belongs to the controller. A reference or pointer to it is only valid until
  // controller_ is reset.
  MainPageModel& model() { return *controller().model(); }

  fakes::FakeAppState app_;
  fakes::FakeSdkManager sdk_;
  // Declared after the fakes, so it would be destroyed before them; TearDown resets it explicitly
  // anyway.
  std::unique_ptr<MainPageController> controller_;
  QTranslator* catalogue_ = nullptr;
};

TEST_F(MainPageTest, ScanAskedDuringUpdateRunsWhenTheServiceIsIdle) {
  sdk_.commands->state = kUpdating;
  // Counts both edges: the queued flag set by the request and cleared when the action runs, hence
  // the count of 2 below.
  QSignalSpy queued(&model(), &MainPageModel::IsActionQueuedChanged);
  controller().StartScan(2);
  EXPECT_TRUE(model().isActionQueued());
  // calls records every command tried on the fake, and sent only the ones it accepted. Here
  // nothing is tried at all.
  EXPECT_TRUE(sdk_.commands->calls.empty()) << "nothing is sent while queued";

  ServiceMovesTo(kIdle);
  EXPECT_EQ(sdk_.commands->sent, Strings{"StartScan 2"}) << "the queued initiator is kept";
  EXPECT_FALSE(model().isActionQueued());
  EXPECT_EQ(queued.count(), 2);
  EXPECT_EQ(model().state(), "Idle");
  // Going through scanning and back to idle must not resend: the queue was emptied when it ran.
  ServiceMovesTo(kScanning);
  EXPECT_EQ(model().state(), "Scaning");
  ServiceMovesTo(kIdle);
  EXPECT_EQ(sdk_.commands->sent.size(), 1u) << "the queue ran once";
}

TEST_F(MainPageTest, QueuedUpdateStartsAtTheNextTickWithoutANotification) {
  sdk_.commands->state = kScanning;
  controller().StartUpdate();
  EXPECT_TRUE(model().isActionQueued());
  // The tick polls the service state too, so the queued update starts even though no StateChanged
  // was emitted.
  sdk_.commands->state = kIdle;  // no notification reached the GUI
  Tick();
  EXPECT_EQ(sdk_.commands->sent, Strings{"StartUpdate 1"});
  EXPECT_FALSE(model().isActionQueued());
}

TEST_F(MainPageTest, TheQueueHoldsOneActionAndSameKindIsNeverQueued) {
  sdk_.commands->state = kUpdating;
  controller().StartScan(1);
  ScanModel* before = model().scanModel();
  // A second scan is not queued behind the first. It goes straight to the busy service and is
  // refused, yet it still replaces the scan progress model with a fresh one at 0.
  controller().StartScan(2);  // a second request while one is queued
  EXPECT_NE(model().scanModel(), before) << "the progress model of the request is reset";
  EXPECT_EQ(model().scanModel()->progress(), 0u);
  // An update while updating is of the same kind as the running task. It too is sent directly
  // rather than queued, which is why both requests appear in calls.
  controller().StartUpdate(1);  // an update during an update
  EXPECT_TRUE(model().isActionQueued());
  EXPECT_EQ(sdk_.commands->calls, (Strings{"StartScan 2", "StartUpdate 1"}));
  EXPECT_TRUE(sdk_.commands->sent.empty()) << "the busy service refuses both";

  // Only the request that actually entered the queue runs, with its initiator 1.
  ServiceMovesTo(kIdle);
  EXPECT_EQ(sdk_.commands->sent, Strings{"StartScan 1"}) << "the first request stayed queued";
}

TEST_F(MainPageTest, StateNamesFollowTheSdkStateAndTheStatusIssues) {
  struct Case {
    int state;
    bool issue;
    const char* name;
  };
  const Case cases[] = {{1, false, "Initialization"}, {2, false, "InitializationError"},
                        {3, false, "Idle"},           {3, true, "Idle_Warning"},
                        {4, false, "Scaning"},        {5, false, "Updating"},
                        {9, false, "Updating"}};  // unknown: unchanged
  // Each case sets the issue before the notification. Case 9 is unknown and keeps the name left by
  // case 5, "Updating". The issue only turns "Idle" into "Idle_Warning".
  for (const Case& c : cases) {
    app_.issues->basesTooOld = c.issue;
    ServiceMovesTo(c.state);
    EXPECT_EQ(model().state(), c.name) << c.state;
  }
  app_.issues->basesTooOld = true;
  ServiceMovesTo(kIdle);
  app_.issues->basesTooOld = false;
  // The state stays idle with no notification; only the tick re-reads the issues and drops the
  // warning.
  Tick();
  EXPECT_EQ(model().state(), "Idle") << "the issue cleared by the next tick";
}

// Another issue on top while the state stays "Idle_Warning": the top issue
// is redrawn at the next tick.
TEST_F(MainPageTest, TopIssueFollowsTheIssuesWhileTheStateStaysAWarning) {
  app_.issues->basesTooOld = true;
  ServiceMovesTo(kIdle);
  ASSERT_EQ(model().state(), "Idle_Warning");
  EXPECT_EQ(model().topIssue(), qtTrId("bases_too_old_issue"));
  QSignalSpy topIssue(&model(), &MainPageModel::TopIssueChanged);
  QSignalSpy state(&model(), &MainPageModel::StateChanged);
  // A second issue on top of the first. The expected top issue shows first_scan_required
  // outranking bases_too_old. The spies show the tick emits TopIssueChanged once and leaves
  // StateChanged alone.
  app_.issues->firstScanCompleted = false;
  Tick();
  EXPECT_EQ(model().state(), "Idle_Warning");
  EXPECT_EQ(topIssue.count(), 1);
  EXPECT_EQ(state.count(), 0);
  EXPECT_EQ(model().topIssue(), qtTrId("first_scan_required_issue"));
  app_.issues->basesTooOld = false;
  app_.issues->firstScanCompleted = true;
  Tick();
  EXPECT_EQ(model().state(), "Idle");
  // With no issue left, the top issue is empty, which is the second TopIssueChanged.
  EXPECT_EQ(model().topIssue(), "");
  EXPECT_EQ(topIssue.count(), 2);
}

// The empty answers of an absent service (first scan never completed, ...)
// do not change what the page shows; once the service is back they do.
TEST_F(MainPageTest, WhileTheServiceIsAwayTheTickChangesNothing) {
  ServiceMovesTo(kIdle);
  ASSERT_EQ(model().state(), "Idle");
  app_.availability->SetAvailable(false);
  app_.issues->firstScanCompleted = false;
  // Cleared so the check below proves the tick sent nothing to the issues fake while the service
  // was unavailable.
  app_.issues->commands.clear();
  Tick();
  // firstScanCompleted is false, which would warn, yet the state is unchanged while the service is
  // away.
  EXPECT_EQ(model().state(), "Idle");
  EXPECT_TRUE(app_.issues->commands.empty());
  app_.availability->SetAvailable(true);
  Tick();
  // Once the service is available, the same tick applies the issue.
  EXPECT_EQ(model().state(), "Idle_Warning");
}

// The task that ran ended with the service: its progress is not shown again
// once the service is back.
TEST_F(MainPageTest, AServiceLostMidTaskLeavesNoProgressBehind) {
  // Built before any notification so its connections exist; a signal emitted earlier would reach
  // no page.
  controller();
  ServiceMovesTo(kScanning);
  Q_EMIT sdk_.notifications->ScanProgressChanged(12);
  Q_EMIT sdk_.notifications->UpdateProgressChanged(30);
  ASSERT_EQ(model().scanModel()->progress(), 12u);
  QSignalSpy changed(app_.availability.get(), &gui::ServiceAvailability::availableChanged);
  app_.availability->SetAvailable(false);
  // wait spins the event loop until availableChanged is emitted, for up to 5 s. The checks below
  // expect that change to have cleared the progress left by the lost task.
  ASSERT_TRUE(changed.wait(5000));
  ASSERT_NE(model().scanModel(), nullptr);
  // Both progress values, 12 and 30, are back at 0, while the scan model object itself remains.
  EXPECT_EQ(model().scanModel()->progress(), 0u);
  EXPECT_EQ(model().updateModel()->progress(), 0u);
  app_.availability->SetAvailable(true);
  ASSERT_TRUE(changed.wait(5000));
  // When the service returns, the lost task's progress is not restored.
  EXPECT_EQ(model().scanModel()->progress(), 0u);
}

TEST_F(MainPageTest, ProgressCreatesTheModelOnce) {
  controller();
  // The first progress value creates the scan model. Later values reuse the same object.
  Q_EMIT sdk_.notifications->ScanProgressChanged(40);
  ScanModel* scan = model().scanModel();
  ASSERT_NE(scan, nullptr);
  Q_EMIT sdk_.notifications->ScanProgressChanged(250);
  EXPECT_EQ(model().scanModel(), scan);
  // 250 is shown as 100, so the progress is capped at 100.
  EXPECT_EQ(scan->progress(), 100u);
  Q_EMIT sdk_.notifications->UpdateProgressChanged(7);
  ASSERT_NE(model().updateModel(), nullptr);
  EXPECT_EQ(model().updateModel()->progress(), 7u);
}

TEST_F(MainPageTest, FinishedScanBecomesTheLastResult) {
  controller();
  // The wall clock in journal time. The check below expects start() back as the clock's wall value
  // in milliseconds.
  const uint64_t started = app_.clock->wall * 10000ull + 116444736000000000ull;
  app_.clock->Advance(90'000);
  service::ISdkManager::ScanReport report;
  report.initiator = 2;
  report.startTime = static_cast<int64_t>(started);
  report.filesScanned = 1200;
  report.threatsFound = 1;
  report.deletedFiles = {"/home/user/eicar.com"};
  QSignalSpy status(&model(), &MainPageModel::StatusChanged);
  // A finished scan emits StatusChanged once and becomes the extended info. The report's initiator
  // 2 shows as Journal::ScheduledScan.
  Q_EMIT sdk_.notifications->ScanFinished(report);
  EXPECT_EQ(status.count(), 1);
  QtEvent* event = model().extendedInfo();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->type(), Journal::ScheduledScan);
  EXPECT_EQ(event->initiator(), 2);
  EXPECT_EQ(event->start().toMSecsSinceEpoch(), static_cast<qint64>(app_.clock->wall));
  auto* scan = qobject_cast<QtScanExtendedInfo*>(event->extendedInfo().value<QObject*>());
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(scan->filesScanned, 1200u);
  EXPECT_EQ(scan->deletedFiles, QStringList{"/home/user/eicar.com"});
  // The clock advanced 90 000 ms, that is 90 s, shown as 0:01:30.
  EXPECT_EQ(scan->scanTimeTotal, "0:01:30");
  EXPECT_FALSE(model().status().isEmpty());
  EXPECT_FALSE(model().actionInfo().isEmpty());

  // A report cut to fit one message: what its lists left out counts too.
  report.deletedFiles = {"/home/user/a", "/home/user/b"};
  // Counts add the listed paths to those left out of the lists. Deleted is 2 + 1000 = 1002 and
  // kept is 1 + 4 = 5; their sum, 1007, matches threatsFound.
  report.deletedFilesLeftOut = 1000;
  report.keptFiles = {"/media/sdcard/k"};
  report.keptFilesLeftOut = 4;
  report.threatsFound = 1007;
  Q_EMIT sdk_.notifications->ScanFinished(report);
  event = model().extendedInfo();
  ASSERT_NE(event, nullptr);
  scan = qobject_cast<QtScanExtendedInfo*>(event->extendedInfo().value<QObject*>());
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(scan->deletedFiles, (QStringList{"/home/user/a", "/home/user/b"}));
  EXPECT_EQ(scan->deletedFilesLeftOut, 1000);
  EXPECT_EQ(scan->keptFilesLeftOut, 4);
  EXPECT_EQ(model().lastScanResult()->deletedFilesCount(), 1002);
  EXPECT_EQ(model().lastScanResult()->threatsKept(), 5);
}

TEST_F(MainPageTest, DelayedScanIsAFailedResultAndDelayedUpdateIsIgnored) {
  controller();
  // A first argument of 1 leaves both results unset, so that delay is ignored. With 0, the delay
  // becomes a failed scheduled-scan result that carries failure type 4 and battery level 30
  // unchanged.
  Q_EMIT sdk_.notifications->ScanDelayed(1, 4, 30);
  EXPECT_EQ(model().extendedInfo(), nullptr);
  EXPECT_EQ(model().lastUpdateResult(), nullptr);
  Q_EMIT sdk_.notifications->ScanDelayed(0, 4, 30);
  QtEvent* event = model().extendedInfo();
  ASSERT_NE(event, nullptr);
  EXPECT_FALSE(event->success());
  EXPECT_EQ(event->type(), Journal::ScheduledScan);
  auto* scan = qobject_cast<QtScanExtendedInfo*>(event->extendedInfo().value<QObject*>());
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(scan->failureType, 4);
  EXPECT_EQ(scan->batteryLevel, 30);
}

TEST_F(MainPageTest, FinishedUpdatesRecordTheirOutcome) {
  // 2026-12-12 00:00 UTC as a journal time stamp.
  constexpr uint64_t kBasesDate = 116444736000000000ull + 1'796'947'200'000ull * 10000ull;
  controller();
  struct Case {
    int32_t result;
    bool success;
    int failureType;
  };
  // An installed index has no failure (-1 for QML).
  for (const Case c :
       {Case{0, true, -1}, Case{1, true, -1}, Case{-3, false, 0}, Case{-6, false, 1}}) {
    service::ISdkManager::UpdateReport report;
    report.initiator = 1;
    report.result = c.result;
    report.basesDate = static_cast<int64_t>(kBasesDate);
    Q_EMIT sdk_.notifications->UpdateFinished(report);
    UpdateResultModel* result = model().lastUpdateResult();
    ASSERT_NE(result, nullptr);
    QtEvent* event = result->GetEvent();
    EXPECT_EQ(event->success(), c.success) << c.result;
    EXPECT_EQ(event->type(), Journal::OnDemandUpdate);
    EXPECT_EQ(result->status(), c.success ? ActionResultModel::Success : ActionResultModel::Failed);
    auto* update = qobject_cast<QtUpdateExtendedInfo*>(event->extendedInfo().value<QObject*>());
    ASSERT_NE(update, nullptr) << c.result;
    EXPECT_EQ(update->failureType, c.failureType) << c.result;
    // A failed update names the bases it left in place too.
    EXPECT_EQ(update->indexTimestamp, JournalTimeToDateTime(kBasesDate)) << c.result;
    EXPECT_EQ(model().basesDate(), JournalTimeToDateTime(kBasesDate).toLocalTime()) << c.result;
    EXPECT_FALSE(model().updateStatus().isEmpty());
  }
}

// An update the service's end cut short reads as interrupted, not failed; a
// failure and a success read as before.
TEST_F(MainPageTest, AnInterruptedUpdateIsToldApartFromAFailedOne) {
  // The fake is idle, so each controller built below asks the journal at start-up and takes its
  // answer as the last update result.
  ServiceMovesTo(kIdle);
  const struct {
    const char* what;
    bool success;
    int failure;
    int status;
    QString text;
  } cases[] = {
      {"interrupted", false, journal::update_event::failure_type::kInterrupted,
       ActionResultModel::Stopped, QStringLiteral("Update interrupted")},
      {"failed", false, 0, ActionResultModel::Failed, GetString(22)},
      {"bases damaged", false, 1, ActionResultModel::Failed, GetString(22)},
      {"installed", true, 0, ActionResultModel::Success, GetString(21) + '\n' + GetString(25)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    journal::ByteVector info;
    if (c.success) {
      // A success carries an index record with default fields. A failure carries a result record
      // with its failure type and a result of -3.
      info = journal::SerializeUpdateIndexExtendedInfo(journal::UpdateIndexEvent());
    } else {
      journal::UpdateResultEvent record;
      record.sourceType = static_cast<journal::update_event::source_type::Enum>(1);
      record.sourceUrl = "http://127.0.0.1:38787/slow/";
      record.failureType = static_cast<journal::update_event::failure_type::Enum>(c.failure);
      record.updateResult = static_cast<uint32_t>(-3);
      info = journal::SerializeUpdateResultExtendedInfo(record);
    }
    // A fresh controller for each case, so no earlier live or journal result can outrank the type
    // 5 record.
    controller_.reset();
    controller();
    Q_EMIT sdk_.notifications->EventJournalLastEvent(JournalEvent(5, c.success, info));
    ASSERT_NE(model().lastUpdateResult(), nullptr);
    EXPECT_EQ(model().lastUpdateResult()->status(), c.status);
    EXPECT_EQ(model().updateStatus().toStdString(), c.text.toStdString());
  }
}

// The installed bases' date stays on the page whatever the last update did,
// also across a failure whose record does not name the bases.
TEST_F(MainPageTest, TheBasesDateOutlivesAFailedUpdate) {
  constexpr uint64_t kBasesDate = 116444736000000000ull + 1'796'947'200'000ull * 10000ull;
  app_.issues->basesTooOld = false;
  controller();
  journal::UpdateIndexEvent index;
  index.indexTimestamp = kBasesDate;
  // A type 4 journal event with the index time stamp sets the shown bases date.
  Q_EMIT sdk_.notifications->EventJournalLastEvent(
      JournalEvent(4, true, journal::SerializeUpdateIndexExtendedInfo(index)));
  const QDateTime shown = JournalTimeToDateTime(kBasesDate).toLocalTime();
  ASSERT_EQ(model().basesDate(), shown);

  service::ISdkManager::UpdateReport failed;
  failed.initiator = 1;
  failed.result = -5;  // no bases date known (the facade could not be asked)
  Q_EMIT sdk_.notifications->UpdateFinished(failed);
  EXPECT_EQ(model().lastUpdateResult()->status(), ActionResultModel::Failed);
  // A failure with no bases date leaves the shown date unchanged.
  EXPECT_EQ(model().basesDate(), shown);

  // After a restart the journal's failure names the bases.
  controller_.reset();
  journal::UpdateResultEvent failure;
  failure.updateResult = static_cast<uint32_t>(-5);
  failure.indexTimestamp = kBasesDate;
  // Rebuilt after the failure record is prepared. The journal's failure names the same index time
  // stamp, so the same local date is shown.
  controller();
  Q_EMIT sdk_.notifications->EventJournalLastEvent(
      JournalEvent(5, false, journal::SerializeUpdateResultExtendedInfo(failure)));
  ASSERT_NE(model().lastUpdateResult(), nullptr);
  EXPECT_EQ(model().basesDate(), shown);
}

// A scan the user stopped part way shows as stopped with the files it
// checked, never as a clean finished one; from the journal too.
TEST_F(MainPageTest, AStoppedScanShowsAsStopped) {
  sdk_.commands->state = kScanning;
  // The stop is sent only because the fake reports a running scan.
  controller().StopScan();
  EXPECT_EQ(sdk_.commands->calls, Strings{"StopScan"});
  service::ISdkManager::ScanReport report;
  report.initiator = 1;
  report.filesScanned = 8482;
  report.totalFiles = 20002;
  report.success = false;  // the service's word for a stopped scan
  ServiceMovesTo(kIdle);
  // success false after a stop requested during the scan reads as Stopped. The info line shows
  // 8482 formatted with ResultLocale.
  Q_EMIT sdk_.notifications->ScanFinished(report);
  ScanResultModel* result = model().lastScanResult();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->status(), ActionResultModel::Stopped);
  EXPECT_EQ(model().status(), GetString(13));
  EXPECT_TRUE(model().actionInfo().contains(GetString(17).arg(ResultLocale().toString(8482u))))
      << model().actionInfo().toStdString();
  EXPECT_FALSE(model().extendedInfo()->success());

  // The next scan runs to its end: no stop carried over.
  controller().StartScan();
  // A later scan ends with Success, so the earlier stop is not carried into it.
  report.success = true;
  report.filesScanned = 20002;
  ServiceMovesTo(kIdle);
  Q_EMIT sdk_.notifications->ScanFinished(report);
  EXPECT_EQ(model().lastScanResult()->status(), ActionResultModel::Success);

  // A stop asked while nothing runs marks nothing.
  controller().StopScan();
  Q_EMIT sdk_.notifications->ScanFinished(report);
  EXPECT_EQ(model().lastScanResult()->status(), ActionResultModel::Success);

  // As the service journals a stopped scan.
  controller_.reset();
  sdk_.commands->state = kIdle;
  journal::ScanReportEvent stopped;
  stopped.filesScanned = 8482;
  stopped.failureType = journal::scan_event::failure_type::kStopped;
  controller();
  Q_EMIT sdk_.notifications->EventJournalLastEvent(
      JournalEvent(2, false, journal::SerializeScanReportExtendedInfo(stopped)));
  ASSERT_NE(model().lastScanResult(), nullptr);
  EXPECT_EQ(model().lastScanResult()->status(), ActionResultModel::Stopped);
}

TEST_F(MainPageTest, StartUpAsksTheJournalAndLiveResultsWin) {
  controller();
  using Types = std::vector<uint32_t>;
  // Construction asks for the last journal events twice: scans as types 2 and 3, updates as types
  // 4 and 5.
  EXPECT_EQ(sdk_.commands->lastEventRequests, (std::vector<Types>{{2, 3}, {4, 5}}));

  service::ISdkManager::ScanReport live;
  live.initiator = 1;
  live.filesScanned = 7;
  Q_EMIT sdk_.notifications->ScanFinished(live);
  journal::ScanReportEvent old;
  old.filesScanned = 99;
  zemsdk::journal::Event fromJournal;
  fromJournal.type = static_cast<journal::event_type::Enum>(3);
  fromJournal.extendedInfo = journal::SerializeScanReportExtendedInfo(old);
  // A journal answer that arrives after a live scan result is dropped: 7 files stay, not 99.
  Q_EMIT sdk_.notifications->EventJournalLastEvent(fromJournal);
  EXPECT_EQ(model().lastScanResult()->filesScanned(), 7) << "the live result stays";

  fromJournal.type = static_cast<journal::event_type::Enum>(5);
  fromJournal.isSuccess = true;
  fromJournal.extendedInfo = journal::SerializeUpdateIndexExtendedInfo({});
  // No live update result exists yet, so the journal's success is taken.
  Q_EMIT sdk_.notifications->EventJournalLastEvent(fromJournal);
  ASSERT_NE(model().lastUpdateResult(), nullptr) << "no live update result yet";
  EXPECT_EQ(model().lastUpdateResult()->status(), ActionResultModel::Success);

  // SdkInited asks both again, bringing the requests to four.
  Q_EMIT sdk_.notifications->SdkInited();
  EXPECT_EQ(sdk_.commands->lastEventRequests.size(), 4u);
}

// The service came back after a lost connection (restarted, or killed in a
// scan): the page asks for the last results again and shows the journal's,
// unless a live result came in between.
TEST_F(MainPageTest, AfterAReconnectTheLastResultsAreReadAgain) {
  controller();
  journal::ScanReportEvent whole;
  whole.filesScanned = 3;
  Q_EMIT sdk_.notifications->EventJournalLastEvent(
      JournalEvent(2, true, journal::SerializeScanReportExtendedInfo(whole)));
  ASSERT_NE(model().lastScanResult(), nullptr);
  EXPECT_EQ(model().lastScanResult()->status(), ActionResultModel::Success);
  // A successful whole scan from the journal yields the clear verdict, string 8.
  EXPECT_EQ(model().verdict(), GetString(8));

  // Drops and restores availability, waiting for each change. The checks below expect each return
  // to ask the journal for scans and updates again.
  const auto reconnect = [&] {
    QSignalSpy changed(app_.availability.get(), &gui::ServiceAvailability::availableChanged);
    for (bool available : {false, true}) {
      app_.availability->SetAvailable(available);
      EXPECT_TRUE(changed.wait(5000));
    }
  };
  const struct {
    journal::scan_event::failure_type::Enum failure;
    const char* what;
    uint32_t files;
  } cuts[] = {{journal::scan_event::failure_type::kStopped, "stopped (SIGTERM)", 8},
              {journal::scan_event::failure_type::kInterrupted, "interrupted (kill -9)", 9}};
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.what);
    const size_t asked = sdk_.commands->lastEventRequests.size();
    reconnect();
    EXPECT_EQ(sdk_.commands->lastEventRequests.size(), asked + 2)
        << "scans and updates asked again";
    journal::ScanReportEvent record;
    record.filesScanned = cut.files;
    record.failureType = cut.failure;
    Q_EMIT sdk_.notifications->EventJournalLastEvent(
        JournalEvent(2, false, journal::SerializeScanReportExtendedInfo(record)));
    // Both the stopped and the interrupted record show Stopped; only the verdict tells them apart,
    // and both warn.
    EXPECT_EQ(model().lastScanResult()->status(), ActionResultModel::Stopped);
    EXPECT_EQ(model().lastScanResult()->filesScanned(), static_cast<int>(cut.files));
    const bool interrupted = cut.failure == journal::scan_event::failure_type::kInterrupted;
    EXPECT_EQ(model().verdict(), qtTrId(interrupted ? "main_page_state_scan_interrupted"
                                                    : "main_page_state_scan_stopped"));
    EXPECT_TRUE(model().verdictWarns());
  }

  // A live result after the request wins over the journal's answer to it.
  reconnect();
  service::ISdkManager::ScanReport live;
  live.filesScanned = 11;
  // A live result after the renewed request outranks the journal's later answer: 11 files, not 3.
  Q_EMIT sdk_.notifications->ScanFinished(live);
  Q_EMIT sdk_.notifications->EventJournalLastEvent(
      JournalEvent(2, true, journal::SerializeScanReportExtendedInfo(whole)));
  EXPECT_EQ(model().lastScanResult()->filesScanned(), 11);
}

// "No problems found" only after a whole scan that left no detected file;
// a running task keeps what was shown before it.
TEST_F(MainPageTest, TheVerdictTellsAStoppedScanOrAKeptThreat) {
  ServiceMovesTo(kIdle);
  // The journal holds no scan (the first one was skipped): nothing was
  // checked, so nothing reads as found clean.
  Q_EMIT sdk_.notifications->EventJournalLastEvent(zemsdk::journal::Event());
  EXPECT_EQ(model().verdict(), qtTrId("main_page_state_no_scan_yet"));
  EXPECT_NE(model().verdict(), GetString(8));
  EXPECT_TRUE(model().verdictWarns());
  struct Case {
    const char* what;
    bool success;
    uint32_t threats;
    int deleted;
    journal::scan_event::failure_type::Enum failure;
    bool issue;
    const char* verdict;  // a catalogue key; "" for "No problems found"
    std::vector<std::string> kept = {};
  };
  const journal::scan_event::failure_type::Enum none{};
  const Case cases[] = {
      {"whole, clean", true, 0, 0, none, false, ""},
      {"whole, every threat deleted", true, 2, 2, none, false, ""},
      {"a threat not deleted",
       false,
       2,
       1,
       none,
       false,
       "main_page_state_threat_kept",
       {"/read-only/f"}},
      {"a threat not deleted, in a record of an older version", false, 2, 1, none, false,
       "main_page_state_threat_kept"},
      // Only a link removed: the infected file it points to was kept.
      {"a link removed, its target kept",
       false,
       1,
       0,
       none,
       false,
       "main_page_state_threat_kept",
       {"/outside/x"}},
      // A link and its target both found: one threat, deleted once.
      {"a link and its target, both gone", true, 2, 1, none, false, ""},
      {"stopped", false, 0, 0, journal::scan_event::failure_type::kStopped, false,
       "main_page_state_scan_stopped"},
      {"interrupted", false, 1, 1, journal::scan_event::failure_type::kInterrupted, false,
       "main_page_state_scan_interrupted"},
      {"stopped beside an issue", false, 0, 0, journal::scan_event::failure_type::kStopped, true,
       "main_page_state_scan_stopped"},
      {"whole, with an issue", true, 0, 0, none, true, "main_page_state_warning"},
  };
  // Threats minus deletions does not decide the verdict. The link-and-target case has 2 threats
  // and 1 deletion yet reads clear. The case with no kept list reads kept because its success flag
  // is false.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    journal::ScanReportEvent record;
    record.filesScanned = 5;
    record.threatsFound = c.threats;
    for (int i = 0; i < c.deleted; ++i) record.deletedFiles.push_back("/f" + std::to_string(i));
    record.keptFiles = c.kept;
    record.failureType = c.failure;
    app_.issues->basesTooOld = c.issue;
    controller_.reset();
    // Each case rebuilds the controller after setting the issue, so start-up reads both the record
    // and the issue.
    controller();  // idle at start-up: asks the journal
    Q_EMIT sdk_.notifications->EventJournalLastEvent(
        JournalEvent(2, c.success, journal::SerializeScanReportExtendedInfo(record)));
    // An empty key marks the clear verdict, string 8. For a warning key, the check below also
    // rules out the clear text.
    const bool clear = *c.verdict == '\0';
    EXPECT_EQ(model().verdict(), clear ? GetString(8) : qtTrId(c.verdict));
    EXPECT_EQ(model().verdictWarns(), !clear);
    EXPECT_NE(model().verdict(), clear ? QString() : GetString(8));
  }

  // From the warning, a scan runs: the warning stays until its result.
  QSignalSpy changed(&model(), &MainPageModel::VerdictChanged);
  ServiceMovesTo(kScanning);
  EXPECT_EQ(model().state(), "Scaning");
  EXPECT_EQ(model().verdict(), qtTrId("main_page_state_warning"));
  EXPECT_TRUE(model().verdictWarns());
  // A running scan emits no VerdictChanged; the warning stays until a result arrives.
  EXPECT_EQ(changed.count(), 0);
  app_.issues->basesTooOld = false;
  service::ISdkManager::ScanReport report;
  report.filesScanned = 5;
  ServiceMovesTo(kIdle);
  Q_EMIT sdk_.notifications->ScanFinished(report);
  // A report with success left at its default, shown as clear once the issue is gone.
  EXPECT_EQ(model().verdict(), GetString(8));
  EXPECT_FALSE(model().verdictWarns());

  // The headline's words agree with the number of threats kept.
  const std::pair<std::vector<std::string>, const char*> kept[] = {
      {{"/read-only/f"}, "A threat was found and not deleted"},
      {{"/read-only/f", "/read-only/g"}, "Threats were found and not deleted"},
      {{"/a", "/b", "/c", "/d", "/e"}, "Threats were found and not deleted"},
  };
  for (const auto& k : kept) {
    journal::ScanReportEvent record;
    record.filesScanned = 5;
    record.threatsFound = static_cast<uint32_t>(k.first.size());
    record.keptFiles = k.first;
    controller_.reset();
    controller();
    Q_EMIT sdk_.notifications->EventJournalLastEvent(
        JournalEvent(2, false, journal::SerializeScanReportExtendedInfo(record)));
    // One kept path gives the singular headline; two or five give the plural.
    EXPECT_EQ(model().verdict(), QString::fromLatin1(k.second)) << k.first.size();
  }
}

// The same scan read from the journal and from the service's report gives
// one count of deletions, the threats kept and one word for that outcome;
// a scan the service's end cut short reads as interrupted, with the counts of
// its last recorded progress, or as unknown.
TEST_F(MainPageTest, TheLastScanIsToldWithTheServicesCounts) {
  ServiceMovesTo(kIdle);
  const journal::scan_event::failure_type::Enum none{};
  const auto interrupted = journal::scan_event::failure_type::kInterrupted;
  struct Case {
    const char* what;
    bool success;
    uint32_t threats;
    std::vector<std::string> deleted, kept;
    journal::scan_event::failure_type::Enum failure;
    bool countsKnown;
    const char* status;  // a catalogue key, or "" for the status of a whole clean scan
    QString details;     // the counts line(s) after the date
  };
  const Case cases[] = {
      {"file deleted", true, 1, {"/s/a"}, {}, none, true, "", "Files checked: 6, deleted: 1"},
      {"link removed, target deleted",
       true,
       2,
       {"/s/a"},
       {},
       none,
       true,
       "",
       "Files checked: 6, deleted: 1"},
      {"link removed, target kept",
       false,
       1,
       {},
       {"/o/x"},
       none,
       true,
       "main_page_status_scan_threats_kept",
       "Files checked: 6\nThreats kept on the device: 1"},
      {"link and target in the scan, and a link to a kept file",
       false,
       4,
       {"/s/a", "/s/b"},
       {"/o/x"},
       none,
       true,
       "main_page_status_scan_threats_kept",
       "Files checked: 6, deleted: 2\nThreats kept on the device: 1"},
      {"interrupted after progress",
       false,
       3,
       {},
       {},
       interrupted,
       true,
       "main_page_status_scan_interrupted",
       "Files checked before the interruption: at least 6"},
      {"interrupted before any progress",
       false,
       0,
       {},
       {},
       interrupted,
       false,
       "main_page_status_scan_interrupted",
       "Files checked: unknown"},
      // What it deleted: the journal's rows, at least that many.
      {"interrupted after deleting",
       false,
       9,
       {"/s/a", "/s/b", "/s/c"},
       {"/o/x"},
       interrupted,
       true,
       "main_page_status_scan_interrupted",
       "Files checked before the interruption: at least 6, deleted: at least 3\n"
       "Threats kept on the device: at least 1"},
      // Rows stored by a version that counted below them: every file deleted
      // or kept was checked.
      {"interrupted after deleting more than its count",
       false,
       9,
       {"/s/a", "/s/b", "/s/c", "/s/d", "/s/e"},
       {"/o/x", "/o/y"},
       interrupted,
       true,
       "main_page_status_scan_interrupted",
       "Files checked before the interruption: at least 7, deleted: at least 5\n"
       "Threats kept on the device: at least 2"},
      {"interrupted after deleting, before any progress",
       false,
       2,
       {"/s/a", "/s/b"},
       {},
       interrupted,
       false,
       "main_page_status_scan_interrupted",
       "Files checked: unknown, deleted: at least 2"},
  };
  // Interrupted counts are lower bounds. Files checked is the larger of the count and the rows: 3
  // deleted + 1 kept = 4 is below 6, so 6, but 5 + 2 = 7 is above 6, so 7. Without countsKnown,
  // files read as unknown.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    journal::ScanReportEvent record;
    record.filesScanned = 6;
    record.threatsFound = c.threats;
    record.deletedFiles = c.deleted;
    record.keptFiles = c.kept;
    record.failureType = c.failure;
    record.countsKnown = c.countsKnown;
    controller_.reset();
    controller();
    Q_EMIT sdk_.notifications->EventJournalLastEvent(
        JournalEvent(2, c.success, journal::SerializeScanReportExtendedInfo(record)));
    // For an empty key, the status is strings 10 and 16 joined by a newline.
    const QString status =
        *c.status == '\0' ? GetString(10) + '\n' + GetString(16) : qtTrId(c.status);
    EXPECT_EQ(model().status(), status);
    const QString info = model().actionInfo();
    // The text after the first newline, which drops the date line.
    EXPECT_EQ(info.mid(info.indexOf('\n') + 1), c.details);
    EXPECT_EQ(model().lastScanResult()->deletedFilesCount(), static_cast<int>(c.deleted.size()));
    EXPECT_EQ(model().lastScanResult()->threatsKept(), static_cast<int>(c.kept.size()));

    // The same scan told live by the service's report.
    if (c.failure != none) continue;
    service::ISdkManager::ScanReport report;
    report.filesScanned = 6;
    report.threatsFound = static_cast<int32_t>(c.threats);
    report.deletedFiles = c.deleted;
    report.keptFiles = c.kept;
    report.success = c.success;
    Q_EMIT sdk_.notifications->ScanFinished(report);
    EXPECT_EQ(model().status(), status);
    const QString live = model().actionInfo();
    EXPECT_EQ(live.mid(live.indexOf('\n') + 1), c.details);
  }
}

TEST_F(MainPageTest, NotIdleAtStartUpAsksNothing) {
  sdk_.commands->state = kScanning;
  // The name comes from the fake state at construction. A page that is not idle there sends no
  // journal requests.
  EXPECT_EQ(model().state(), "Scaning");
  EXPECT_TRUE(sdk_.commands->lastEventRequests.empty());
}

TEST_F(MainPageTest, QmlCreatesTheControllerButNotTheModel) {
  // Types are registered before the engine resolves the imports. The controller is creatable from
  // QML; the model is refused with the shown error text.
  RegisterQmlTypes();
  QQmlEngine engine;
  QString errors;
  auto created = fakes::CreateQmlObject(
      engine, "import QtQuick 2.0\nimport models.MainPageController 1.0\nMainPageController {}",
      &errors);
  ASSERT_NE(created, nullptr) << errors.toStdString();
  auto refused = fakes::CreateQmlObject(
      engine, "import QtQuick 2.0\nimport models.MainPageModel 1.0\nMainPageModel {}", &errors);
  EXPECT_EQ(refused, nullptr);
  EXPECT_TRUE(errors.contains("Models should not be created from views. Sorry."))
      << errors.toStdString();
}

}  // namespace
