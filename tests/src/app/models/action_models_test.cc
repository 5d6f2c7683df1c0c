/*
 * Tests the GUI's journal-backed action models: live scan and update progress, the status and
 * detail lines built from a finished scan's or update's journal event, and whether QML may create
 * or only read them. Every event is built by MakeActionEvent from one fixed start time, with its
 * extended info serialized by the journal's own serializers and wrapped by MakeQtEvent, so each
 * model is checked on the bytes the journal produces. The fixture installs the English catalogue
 * and sets a UTC-5 time zone, which fixes every expected date and time. Expected texts come from
 * GetString ids rather than literal strings.
 */
#include "action_models.h"

#include <gtest/gtest.h>
#include <time.h>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTranslator>
#include <memory>
#include <string>

#include "app/journal/extended_info.h"
#include "qml_types.h"
#include "fake_app_state.h"
#include "qml_object.h"
#include "qt_test_support.h"
#include "status_issues.h"
#include "test_paths.h"
#include "translation_ids.h"

namespace {

// 20:00 UTC here is 01:00 on the 14th in the fixture's zone, the "14.12.2026 01:00" that the
// detail lines expect.
const QDateTime kStart(QDate(2026, 12, 13), QTime(20, 0), Qt::UTC);
// Passed to the constructors as the current time; the bare-event case shows it is also kept as the
// model's time when the event has no scan details.
const QDateTime kNow(QDate(2026, 12, 14), QTime(9, 30), Qt::UTC);
const QChar kGroup(0x00A0);  // the Russian digit group separator

zemsdk::journal::Event MakeActionEvent(int type, bool success, zemsdk::journal::ByteVector info) {
  zemsdk::journal::Event event;
  event.type = static_cast<app::journal::event_type::Enum>(type);
  // The start is in 100-nanosecond ticks: milliseconds since 1970 times 10000, plus the fake's
  // offset of the 1970 epoch, so the models must turn it back into kStart.
  event.start = fakes::kTicksTo1970 + static_cast<uint64_t>(kStart.toMSecsSinceEpoch()) * 10000u;
  event.initiator = 1;
  event.isSuccess = success;
  event.extendedInfo = std::move(info);
  return event;
}

// Deleted names are generated, so `deleted` sets the list's length and must not exceed what the
// case means to delete; threats minus deleted gives the kept threats.
std::unique_ptr<QtEvent> ScanEvent(bool success, uint32_t files, uint32_t threats, int deleted) {
  app::journal::ScanReportEvent scan;
  scan.filesScanned = files;
  scan.threatsFound = threats;
  for (int i = 0; i < deleted; ++i) scan.deletedFiles.push_back("/home/user/f" + std::to_string(i));
  return MakeQtEvent(MakeActionEvent(2, success,
                                     app::journal::SerializeScanReportExtendedInfo(scan)));
}

// A finished update: the index it installed, or the failure.
std::unique_ptr<QtEvent> UpdateEvent(bool success) {
  if (success) {
    return MakeQtEvent(MakeActionEvent(4, true,
                                       app::journal::SerializeUpdateIndexExtendedInfo({})));
  }
  return MakeQtEvent(MakeActionEvent(4, false,
                                     app::journal::SerializeUpdateResultExtendedInfo({})));
}

// The catalogue installed and the local time zone five hours east of UTC.
class ActionModelsTest : public qt_test::QtWarningsTest {
 protected:
  void SetUp() override {
    QtWarningsTest::SetUp();
    catalogue_ = InstallTranslationCatalogue(QLocale(QLocale::English), QStringLiteral(APP_CATALOGUE_DIR));
    ASSERT_NE(catalogue_, nullptr);
    // The previous TZ, and whether it existed at all, are saved so TearDown can restore it or
    // unset it rather than leave an empty value.
    oldTz_ = qgetenv("TZ");
    hadTz_ = qEnvironmentVariableIsSet("TZ");
    // In POSIX TZ syntax "UTC-5" is five hours east of UTC; tzset makes the C library read it
    // before any model formats a time.
    qputenv("TZ", "UTC-5");
    tzset();
  }
  void TearDown() override {
    if (hadTz_) {
      qputenv("TZ", oldTz_);
    } else {
      qunsetenv("TZ");
    }
    tzset();
    // The translator is removed from the application before it is deleted, so no later lookup
    // reaches a freed catalogue.
    QCoreApplication::removeTranslator(catalogue_);
    delete catalogue_;
    QtWarningsTest::TearDown();
  }

  fakes::FakeAppState app_;
  QTranslator* catalogue_ = nullptr;
  QByteArray oldTz_;
  bool hadTz_ = false;
};

TEST_F(ActionModelsTest, ProgressNotifiesOnChangeAndStopsAtHundred) {
  ScanModel scan;
  UpdateModel update;
  QSignalSpy scanChanged(&scan, &ScanModel::ProgressChanged);
  QSignalSpy updateChanged(&update, &UpdateModel::ProgressChanged);
  struct Step {
    uint32_t sent;
    uint32_t shown;
    int notifications;
  };
  // Progress is clamped to 100 and notifies only when the shown value changes: 42 twice gives one
  // signal, 250 after 100 shows 100 with no signal, 7 signals, and the 32-bit maximum clamps to
  // 100 and signals again.
  const Step steps[] = {{0, 0, 0}, {42, 42, 1}, {42, 42, 1}, {100, 100, 2}, {250, 100, 2}, {7, 7, 3},
                        {4294967295u, 100, 4}};
  for (const Step& step : steps) {
    scan.SetProgress(step.sent);
    update.SetProgress(step.sent);
    EXPECT_EQ(scan.progress(), step.shown) << step.sent;
    EXPECT_EQ(update.progress(), step.shown) << step.sent;
    EXPECT_EQ(scanChanged.count(), step.notifications) << step.sent;
    EXPECT_EQ(updateChanged.count(), step.notifications) << step.sent;
  }
}

TEST_F(ActionModelsTest, ScanStatusLines) {
  struct Case {
    const char* name;
    std::unique_ptr<QtEvent> event;
    int status;  // given to the constructor
    QString text;
  };
  // An update event carries no scan report, so its line follows the status given to the
  // constructor, while a scan event's own success and counts choose the line.
  Case cases[] = {
      {"clean", ScanEvent(true, 10, 0, 0), 0, GetString(10) + '\n' + GetString(15)},
      {"threats kept", ScanEvent(true, 10, 2, 0), 0, GetString(10) + '\n' + GetString(16)},
      {"threats deleted", ScanEvent(true, 10, 2, 2), 0, GetString(10) + '\n' + GetString(16)},
      {"failed scan", ScanEvent(false, 10, 0, 0), 0, GetString(12)},
      {"no scan details", UpdateEvent(false), 0, GetString(10) + '\n' + GetString(15)},
      {"stopped", UpdateEvent(true), 1, GetString(13)},
      {"warning", UpdateEvent(true), 2, GetString(12)},
      {"failed", UpdateEvent(true), 3, GetString(11)},
      {"unknown", UpdateEvent(true), 9, GetString(8)},
  };
  for (Case& c : cases) {
    // Each case's event is moved in, so the array can be walked only once.
    ScanResultModel model(std::move(c.event), kNow, c.status);
    EXPECT_EQ(model.GetStatusText(), c.text) << c.name;
  }
  // Without scan details the given status and time stay, the counts are 0.
  ScanResultModel bare(UpdateEvent(true), kNow, 0);
  EXPECT_EQ(bare.time(), kNow);
  EXPECT_EQ(bare.filesScanned(), 0);
  EXPECT_EQ(bare.threatsFound(), 0);
  EXPECT_EQ(bare.deletedFilesCount(), 0);
  EXPECT_NE(bare.GetEvent(), nullptr);
}

TEST_F(ActionModelsTest, ScanDetailsInRussianNumbersAndLocalTime) {
  ScanResultModel clean(ScanEvent(true, 12345, 0, 0), kNow);
  EXPECT_EQ(clean.time(), kStart);
  // The files count uses the Russian group separator even with the English catalogue installed.
  EXPECT_EQ(clean.GetActionInfo(), QStringLiteral("14.12.2026 01:00\nFiles checked: 12") + kGroup + "345");

  ScanResultModel deleted(ScanEvent(true, 1234567, 3, 2), kNow);
  EXPECT_EQ(deleted.deletedFilesCount(), 2);
  EXPECT_EQ(deleted.GetActionInfo(), QStringLiteral("14.12.2026 01:00\nFiles checked: 1") + kGroup + "234" +
                                         kGroup + "567, deleted: 2");

  // Counts past the 32-bit range read as the largest count, never negative.
  ScanResultModel huge(ScanEvent(true, 4000000000u, 0, 0), kNow);
  // 4000000000 exceeds the int range, so the count saturates at 2147483647.
  EXPECT_EQ(huge.filesScanned(), 2147483647);
}

// A scan record cut to fit one message counts the files its lists left
// out: the main page's deletions and kept threats are the scan's, not the
// lists' lengths, also when a list came with none of its files.
TEST_F(ActionModelsTest, AScanWhoseListsCameCutCountsWhatTheyLeftOut) {
  app::journal::ScanReportEvent scan;
  scan.filesScanned = 90000;
  scan.threatsFound = 60003;
  scan.deletedFiles = {"/home/user/f0", "/home/user/f1"};
  scan.deletedFilesLeftOut = 59998;
  scan.keptFilesLeftOut = 3;
  ScanResultModel model(
      MakeQtEvent(MakeActionEvent(2, false, app::journal::SerializeScanReportExtendedInfo(scan))),
      kNow);
  // The two listed names plus 59998 left out give 60000, the scan's deletions rather than the
  // list's length.
  EXPECT_EQ(model.deletedFilesCount(), 60000);
  // The kept-threats list arrived empty, so all 3 kept threats are counted from keptFilesLeftOut.
  EXPECT_EQ(model.threatsKept(), 3);
  EXPECT_TRUE(model.GetActionInfo().contains(QStringLiteral("deleted: 60") + kGroup + "000"))
      << model.GetActionInfo().toStdString();
  // The left-out counts must also stay readable as properties of the event's extended-info object,
  // for views that show the lists.
  const auto* info =
      qobject_cast<QtScanExtendedInfo*>(model.GetEvent()->extendedInfo().value<QObject*>());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->property("deletedFilesLeftOut").toInt(), 59998);
  EXPECT_EQ(info->property("keptFilesLeftOut").toInt(), 3);

  // An interrupted scan's files checked are at least those deleted and kept,
  // the ones its lists left out among them.
  scan.failureType = app::journal::scan_event::failure_type::kInterrupted;
  scan.filesScanned = 10;
  ScanResultModel interrupted(
      MakeQtEvent(MakeActionEvent(2, false, app::journal::SerializeScanReportExtendedInfo(scan))),
      kNow);
  // Deleted plus kept, 60000 + 3, exceeds the reported 10 files, so the interrupted scan shows
  // 60003 files checked.
  EXPECT_EQ(interrupted.filesScanned(), 60003);
}

TEST_F(ActionModelsTest, UpdateResultAndItsWarningLine) {
  // The warning line reads the status issue registry, so it is created before any update model is
  // asked for its text.
  status::CreateIssueRegistry();
  const auto succeeded = UpdateResultModel::FromEvent(UpdateEvent(true), kNow);
  const auto failed = UpdateResultModel::FromEvent(UpdateEvent(false), kNow);
  EXPECT_EQ(succeeded->time(), kStart);
  EXPECT_EQ(succeeded->GetStatusText(), GetString(21) + '\n' + GetString(25));
  EXPECT_EQ(failed->GetStatusText(), GetString(22));
  EXPECT_EQ(succeeded->GetActionInfo(), QStringLiteral("14.12.2026 01:00"));

  // The warning line follows the issues at the moment the text is read.
  app_.issues->basesTooOld = true;
  // The same model gives a different text once the flag changes, so the line is not cached when
  // the model is built.
  EXPECT_EQ(succeeded->GetActionInfo(),
            QStringLiteral("The device may not be fully protected\n14.12.2026 01:00"));
  app_.issues->basesTooOld = false;
  EXPECT_EQ(succeeded->GetActionInfo(), QStringLiteral("14.12.2026 01:00"));

  struct Case {
    int status;
    int id;
  };
  for (const Case& c : {Case{1, 24}, Case{2, 23}, Case{3, 22}, Case{-1, 8}}) {
    // The subclass sets the protected status_ after construction to reach status codes that a
    // successful update event alone does not produce; -1 lands on the same id as an unknown scan
    // status.
    class Fixed : public UpdateResultModel {
     public:
      Fixed(int status) : UpdateResultModel(UpdateEvent(true), kNow) { status_ = status; }
    } model(c.status);
    EXPECT_EQ(model.GetStatusText(), GetString(c.id)) << c.status;
  }
}

TEST_F(ActionModelsTest, QmlReadsButNeverCreatesTheModels) {
  RegisterQmlTypes();
  QQmlEngine engine;
  for (const char* name : {"ScanModel", "UpdateModel", "ActionResultModel"}) {
    QQmlComponent component(&engine);
    // Each model type is imported under its own module name; the component must fail with the
    // models' own message rather than build an object.
    component.setData(QByteArray("import QtQml 2.0\nimport models.") + name + " 1.0\nQtObject {\n" +
                          "  property QtObject made: " + name + " {}\n}\n",
                      QUrl(QStringLiteral("file:///create.qml")));
    EXPECT_TRUE(component.isError()) << name;
    EXPECT_TRUE(component.errorString().contains("Models should not be created from views. Sorry."))
        << component.errorString().toStdString();
  }

  ScanModel scan;
  ScanResultModel result(ScanEvent(true, 5, 1, 0), kNow);
  engine.rootContext()->setContextProperty(QStringLiteral("scanModel"), &scan);
  engine.rootContext()->setContextProperty(QStringLiteral("scanResult"), &result);
  QString errors;
  // Objects created in C++ and set as context properties stay readable from QML, including
  // invokable methods and the event's success property.
  std::unique_ptr<QObject> root = fakes::CreateQmlObject(engine,
      "import QtQml 2.0\n"
      "QtObject {\n"
      "  property int progress: scanModel.progress\n"
      "  property string status: scanResult.GetStatusText()\n"
      "  property bool success: scanResult.GetEvent().success\n"
      "}\n",
      &errors);
  ASSERT_NE(root, nullptr) << errors.toStdString();
  scan.SetProgress(64);
  EXPECT_EQ(root->property("progress").toInt(), 64);
  EXPECT_EQ(root->property("status").toString(), GetString(10) + '\n' + GetString(16));
  EXPECT_TRUE(root->property("success").toBool());
}

}  // namespace
