// Every page loaded over the fake ports with representative data under a
// real X server: a screenshot of each is saved for review, and a page that
// logs a QML warning or shows next to nothing fails. The first-run wizard is
// then clicked through to the main page.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFontMetricsF>
#include <QImage>
#include <QLocale>
#include <QPalette>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>
#include <QTimer>
#include <QTranslator>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "action_models.h"
#include "app/journal/extended_info.h"
#include "app_state_ports.h"
#include "fake_app_state.h"
#include "fake_sdk_manager.h"
#include "gui_application.h"
#include "journal_events.h"
#include "journal_model.h"
#include "main_page.h"
#include "password_validator.h"
#include "qml_types.h"
#include "qt_quick_test_support.h"
#include "qt_test_support.h"
#include "sailfishapp.h"
#include "scheduled_models.h"
#include "settings_controller.h"
#include "status_issues.h"
#include "test_paths.h"
#include "translation_ids.h"
#include "wizard_controllers.h"

namespace {

namespace journal = app::journal;
constexpr uint64_t kTicksTo1970 = 116444736000000000ull;
constexpr int kWaitMs = 10000;

uint64_t Ticks(const QDateTime& time) {
  return kTicksTo1970 + static_cast<uint64_t>(time.toMSecsSinceEpoch()) * 10000u;
}

zemsdk::journal::Event MakeEvent(int type, const QDateTime& start, int initiator, bool success,
                                 journal::ByteVector info = {}) {
  zemsdk::journal::Event event;
  event.type = static_cast<journal::event_type::Enum>(type);
  event.start = Ticks(start);
  event.initiator = initiator;
  event.isSuccess = success;
  event.extendedInfo = std::move(info);
  return event;
}

const QDateTime kDay(QDate(2026, 12, 13), QTime(9, 30), Qt::UTC);

journal::ByteVector ScanInfo(uint32_t files, uint32_t threats, std::vector<std::string> deleted) {
  journal::ScanReportEvent scan;
  scan.reportTimestamp = Ticks(kDay);
  scan.scanTimeTotal = 754ull * 10'000'000ull;
  scan.filesScanned = files;
  scan.threatsFound = threats;
  scan.deletedFiles = std::move(deleted);
  return journal::SerializeScanReportExtendedInfo(scan);
}

journal::ByteVector IndexInfo() {
  journal::UpdateIndexEvent index;
  index.sourceUrl = "https://updates.example.org/bases";
  index.indexTimestamp = Ticks(kDay.addDays(-1));
  return journal::SerializeUpdateIndexExtendedInfo(index);
}

journal::ByteVector UpdateFailureInfo() {
  journal::UpdateResultEvent failure;
  failure.updateResult = static_cast<uint32_t>(-5);
  return journal::SerializeUpdateResultExtendedInfo(failure);
}

journal::ByteVector DetectInfo() {
  journal::DetectEvent detect;
  detect.detectTimestamp = Ticks(kDay);
  detect.fileName = "/home/user/Downloads/invoice.zip";
  detect.isArchive = true;
  detect.objectName = "invoice.pdf.exe";
  detect.fileSize = 68'421;
  detect.detectCategories = "test file";
  detect.detectVirusName = "EICAR-Test-File";
  return journal::SerializeDetectExtendedInfo(detect);
}

journal::ByteVector OfflineInfo() {
  journal::StayOfflineEvent offline;
  offline.lastSuccessfulUpdate = Ticks(kDay.addDays(-9));
  return journal::SerializeStayOfflineExtendedInfo(offline);
}

// The journal's events, oldest first.
std::vector<zemsdk::journal::Event> JournalEvents() {
  return {MakeEvent(0, kDay.addSecs(-7200), 0, true),
          MakeEvent(4, kDay.addSecs(-3600), 1, true, IndexInfo()),
          MakeEvent(3, kDay.addSecs(-1800), 2, false, ScanInfo(0, 0, {})),
          MakeEvent(8, kDay.addSecs(-600), 1, true, DetectInfo()),
          MakeEvent(2, kDay, 1, true, ScanInfo(18'204, 1, {"/home/user/Downloads/invoice.zip"})),
          MakeEvent(5, kDay.addSecs(600), 2, false, UpdateFailureInfo()),
          MakeEvent(10, kDay.addSecs(900), 0, false, OfflineInfo())};
}

// The service's answer to IsPasswordSet: whether a digest is stored.
class WizardOverPasswordStore : public fakes::FakeWizardCommands {
 public:
  explicit WizardOverPasswordStore(std::shared_ptr<fakes::FakePasswordStore> store)
      : store_(std::move(store)) {}
  bool IsPasswordSet() override {
    commands.push_back(20);
    return !store_->digest.empty();
  }

 private:
  std::shared_ptr<fakes::FakePasswordStore> store_;
};

using qt_test::FindItem;
using qt_test::WithoutBreakMarks;

// How `text` is laid out `width` wide in `font`, wrapped as `mode` says:
// its lines and the width of the widest, whole pixels.
std::pair<int, int> LaidOut(const QString& text, const QFont& font, qreal width,
                            QTextOption::WrapMode mode) {
  // Line breaks as the Text item reads them.
  QTextLayout layout(QString(text).replace(QLatin1Char('\n'), QChar::LineSeparator), font);
  QTextOption option;
  option.setWrapMode(mode);
  layout.setTextOption(option);
  int lines = 0;
  qreal widest = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    widest = std::max(widest, line.naturalTextWidth());
    ++lines;
  }
  layout.endLayout();
  return {lines, qRound(widest)};
}

// Share of the pixels that differ from the page background.
double ContentShare(const QImage& image) {
  const QRgb background = qRgb(0x10, 0x20, 0x2e);
  qint64 differing = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if ((image.pixel(x, y) & 0xffffff) != (background & 0xffffff)) ++differing;
    }
  }
  const qint64 all = static_cast<qint64>(image.width()) * image.height();
  return all == 0 ? 0.0 : static_cast<double>(differing) / static_cast<double>(all);
}


// The text of the item `name` below `root` as it reads.
QString ReadText(QQuickItem* root, const char* name) {
  QQuickItem* item = FindItem(root, QLatin1String(name));
  if (item == nullptr) return {};
  return WithoutBreakMarks(item->property("text").toString());
}

// The last character shown on each line of the Text `item` but its last
// line (what ends a line before a break), as `item` lays it out: its text,
// font, width and wrap mode. Its line count is checked against the item's.
QString LineEnds(QQuickItem* item) {
  const QString text = item->property("text").toString();
  QTextLayout layout(QString(text).replace(QLatin1Char('\n'), QChar::LineSeparator),
                     item->property("font").value<QFont>());
  QTextOption option;
  option.setWrapMode(static_cast<QTextOption::WrapMode>(item->property("wrapMode").toInt()));
  layout.setTextOption(option);
  std::vector<std::pair<int, int>> lines;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(item->width());
    lines.emplace_back(line.textStart(), line.textLength());
  }
  layout.endLayout();
  EXPECT_EQ(static_cast<int>(lines.size()), item->property("lineCount").toInt())
      << "laid out otherwise than the item: \"" << text.toStdString() << "\"";
  QString ends;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    for (int at = lines[i].first + lines[i].second - 1; at >= lines[i].first; --at) {
      const QChar c = layout.text().at(at);
      if (c.isSpace() || c.category() == QChar::Other_Format) continue;
      ends += c;
      break;
    }
  }
  return ends;
}

// Addresses whose hyphens and colons (of a host, a port, a user) a line
// could end on.
const struct {
  const char* name;
  const char* address;
} kHyphenatedAddresses[] = {
    {"hyphens", "http://xn--bcher-kva.example:38787/bases/"},
    {"user_port",
     "https://user:secret@mirror-01.updates-eu.example.org:8443/vyl-bases/daily-2026/"},
};

// Checks that the Text `line`, which shows an address, never ends a line
// right after a '-' or a ':' (which reads as a word's hyphenation) at its
// own width and at every width from below the smaller screen's to the larger
// one's, and that it still wraps at many of them; and that it is read out
// without the marks that tell where it may break. Leaves its width as it was.
void ExpectAddressBreaksOffHyphens(QQuickItem* line, const std::string& name) {
  const qreal shownWidth = line->width();
  const QString shownEnds = LineEnds(line);
  EXPECT_FALSE(shownEnds.contains('-') || shownEnds.contains(':'))
      << name << " as shown: a line ends in one of \"" << shownEnds.toStdString() << "\"";
  int wrapped = 0;  // widths at which the address takes more than one line
  for (int width = 300; width <= 680; width += 2) {
    line->setWidth(width);
    const QString ends = LineEnds(line);
    wrapped += ends.isEmpty() ? 0 : 1;
    EXPECT_FALSE(ends.contains('-') || ends.contains(':'))
        << name << " at " << width << " px: a line ends in one of \"" << ends.toStdString() << "\"";
  }
  EXPECT_GT(wrapped, 50) << name;
  line->setWidth(shownWidth);
  const QString plain = WithoutBreakMarks(line->property("text").toString());
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(line);
  ASSERT_NE(accessible, nullptr) << name;
  EXPECT_EQ(accessible->text(QAccessible::Name).toStdString(), plain.toStdString()) << name;
}

class PagesTest : public qt_test::QtWarningsTest {
 protected:
  static void SetUpTestSuite() {
    qputenv("SAILFISHAPP_DATA_DIR", APP_QML_DATA_DIR);
    QCoreApplication::setApplicationVersion(QStringLiteral("1.3.0.33"));
    QDir().mkpath(APP_SCREENSHOT_DIR);
    RegisterQmlTypes();
  }

  void SetUp() override {
    QtWarningsTest::SetUp();
    status::CreateIssueRegistry();
    catalogue_ =
        InstallTranslationCatalogue(QLocale(QLocale::English), QStringLiteral(APP_CATALOGUE_DIR));
    ASSERT_NE(catalogue_, nullptr);
    app_.clock->wall = static_cast<uint64_t>(kDay.toMSecsSinceEpoch());
    app_.password->digest = "set";
  }
  void TearDown() override {
    view_.reset();
    QCoreApplication::removeTranslator(catalogue_);
    delete catalogue_;
    QtWarningsTest::TearDown();
  }

  // Shows the page at `path` (relative to the installed files) as the
  // application does: a page a run starts on alone, any other pushed above
  // another, with the back control in its title bar. Returns the page.
  QQuickItem* Show(const QString& path, const QVariantMap& properties = {},
                   QSize size = {720, 1280}) {
    static const QStringList firstPages = {QStringLiteral("qml/pages/MainPage.qml"),
                                           QStringLiteral("qml/pages/wizard/Welcome.qml"),
                                           QStringLiteral("qml/pages/wizard/AboutPassword.qml"),
                                           QStringLiteral("qml/pages/wizard/WizardFinished.qml"),
                                           QStringLiteral("qml/quorvanta-vyl.qml")};
    const bool first = firstPages.contains(path);
    view_.reset(SailfishApp::createView());
    if (first) {
      view_->setInitialProperties(properties);
      view_->setSource(SailfishApp::pathTo(path));
    } else {
      view_->setInitialProperties(
          {{"page", SailfishApp::pathTo(path).toString()}, {"pageProperties", properties}});
      view_->setSource(QUrl::fromLocalFile(QStringLiteral(APP_PAGE_ON_STACK)));
    }
    EXPECT_EQ(view_->status(), QQuickView::Ready) << path.toStdString();
    view_->resize(size);
    view_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
    if (first) return view_->rootObject();
    auto* page = view_->rootObject()->property("currentItem").value<QQuickItem*>();
    EXPECT_NE(page, nullptr) << path.toStdString();
    EXPECT_TRUE(page == nullptr || page->property("canGoBack").toBool()) << path.toStdString();
    return page;
  }

  bool WaitFor(const std::function<bool()>& condition) {
    return QTest::qWaitFor(condition, kWaitMs);
  }

  // Saves the window as <name>.png and checks that it shows content.
  void Snap(const char* name) {
    QCoreApplication::processEvents();
    const QImage image = view_->grabWindow();
    ASSERT_FALSE(image.isNull()) << name;
    ASSERT_TRUE(image.save(QStringLiteral(APP_SCREENSHOT_DIR "/%1.png").arg(QLatin1String(name))));
    EXPECT_GT(ContentShare(image), 0.02) << name << ": the page is (nearly) empty";
    for (const QString& problem : qt_test::UnreadableTexts(view_->contentItem(), image)) {
      ADD_FAILURE() << name << ": " << problem.toStdString();
    }
    for (const QString& problem : qt_test::FaintControls(view_->contentItem(), image)) {
      ADD_FAILURE() << name << ": " << problem.toStdString();
    }
    for (const QString& problem : qt_test::FaintBoundaries(view_->contentItem(), image)) {
      ADD_FAILURE() << name << ": " << problem.toStdString();
    }
    for (const QString& problem : qt_test::CutOffTexts(view_->contentItem())) {
      ADD_FAILURE() << name << ": " << problem.toStdString();
    }
    for (const QString& problem : qt_test::UnmarkedScrolledTexts(view_->contentItem())) {
      ADD_FAILURE() << name << ": " << problem.toStdString();
    }
  }

  // Snaps the page as it opens as <name>.png and, where its content runs on
  // below it, scrolled to the end as <name>_scrolled_to_the_end.png: each
  // text shows whole there. The content lies in the page's Flickable.
  // Returns whether it ran on.
  bool SnapToTheEnd(QQuickItem* page, const std::string& name) {
    Snap(name.c_str());
    QQuickItem* flickable = nullptr;
    std::function<void(QQuickItem*)> find = [&](QQuickItem* item) {
      if (flickable == nullptr && item->inherits("QQuickFlickable")) flickable = item;
      for (QQuickItem* child : item->childItems()) find(child);
    };
    find(page);
    if (flickable == nullptr) return false;
    const double end = flickable->property("contentHeight").toDouble() - flickable->height();
    if (end <= 0) return false;
    flickable->setProperty("contentY", end + flickable->property("originY").toDouble());
    Snap((name + "_scrolled_to_the_end").c_str());
    flickable->setProperty("contentY", flickable->property("originY").toDouble());
    return true;
  }

  bool Visible(const char* name) {
    QQuickItem* item = FindItem(view_->rootObject(), QLatin1String(name));
    return item != nullptr && item->isVisible();
  }

  // The journal of `events` as the service pages it: newest first, those
  // of one time the later listed first.
  static fakes::ServedJournal Served(const std::vector<zemsdk::journal::Event>& events) {
    fakes::ServedJournal journal;
    journal.rows.assign(events.rbegin(), events.rend());
    std::stable_sort(journal.rows.begin(), journal.rows.end(),
                     [](const auto& a, const auto& b) { return a.start > b.start; });
    return journal;
  }
  // Answers the journal model's page requests from `events` until it has
  // read them all.
  void ServeJournal(const std::vector<zemsdk::journal::Event>& events) {
    const fakes::ServedJournal journal = Served(events);
    ASSERT_TRUE(WaitFor([&] { return !app_.journal->fetches.empty(); }));
    for (size_t answered = app_.journal->fetches.size() - 1;; ++answered) {
      ASSERT_TRUE(WaitFor([&] { return app_.journal->fetches.size() > answered; }));
      const auto fetch = app_.journal->fetches[answered];
      journal.AnswerPage(*app_.journalEvents, fetch);
      if (static_cast<uint64_t>(fetch.first) >= events.size()) break;  // the end found
    }
  }

  fakes::FakeAppState app_;
  fakes::FakeSdkManager sdk_;
  QTranslator* catalogue_ = nullptr;
  std::unique_ptr<QQuickView> view_;
};

TEST_F(PagesTest, MainPageIdleWithResultsAndAnIssue) {
  app_.issues->basesTooOld = true;
  Show("qml/pages/MainPage.qml");
  Q_EMIT sdk_.notifications->EventJournalLastEvent(
      MakeEvent(2, kDay, 1, true, ScanInfo(18'204, 1, {"/home/user/Downloads/invoice.zip"})));
  Q_EMIT sdk_.notifications->EventJournalLastEvent(
      MakeEvent(4, kDay.addSecs(-3600), 1, true, IndexInfo()));
  EXPECT_TRUE(WaitFor([&] { return Visible("lastScanStatus") && Visible("basesDate"); }));
  EXPECT_TRUE(Visible("topIssue"));
  EXPECT_EQ(FindItem(view_->rootObject(), "activity")->opacity(), 0.0) << "no action runs";
  Snap("main_idle");
}

// The top line never says "No problems found" after a scan that was cut
// short or left a detected file; a scan started from there keeps the warning
// until its own result.
TEST_F(PagesTest, MainPageAfterAStoppedScanAndAKeptThreat) {
  QQuickItem* page = Show("qml/pages/MainPage.qml");
  const auto line = [&] { return FindItem(page, "stateText")->property("text").toString(); };
  const auto icon = [&] { return FindItem(page, "stateIcon")->property("source").toString(); };
  journal::ScanReportEvent stopped;
  stopped.reportTimestamp = Ticks(kDay);
  stopped.filesScanned = 8'482;
  stopped.failureType = journal::scan_event::failure_type::kStopped;
  Q_EMIT sdk_.notifications->EventJournalLastEvent(
      MakeEvent(2, kDay, 1, false, journal::SerializeScanReportExtendedInfo(stopped)));
  EXPECT_TRUE(WaitFor([&] { return line() == qtTrId("main_page_state_scan_stopped"); }))
      << line().toStdString();
  EXPECT_TRUE(icon().endsWith(QStringLiteral("stat_at.svg"))) << icon().toStdString();
  Snap("main_scan_stopped");

  // The user starts a scan: the warning stays while it runs.
  sdk_.commands->state = 4;
  Q_EMIT sdk_.notifications->StateChanged(4);
  Q_EMIT sdk_.notifications->ScanProgressChanged(37);
  EXPECT_TRUE(WaitFor([&] { return FindItem(page, "activity")->opacity() == 1.0; }));
  EXPECT_EQ(line(), qtTrId("main_page_state_scan_stopped"));
  EXPECT_TRUE(icon().endsWith(QStringLiteral("stat_at.svg"))) << icon().toStdString();
  Snap("main_scanning_after_a_stopped_scan");

  // It ends having found two threats and deleted one.
  service::ISdkManager::ScanReport report;
  report.initiator = 1;
  report.filesScanned = 20'002;
  report.threatsFound = 2;
  report.deletedFiles = {"/home/user/Downloads/invoice.zip"};
  report.keptFiles = {"/media/sdcard/invoice.exe"};
  report.success = false;
  sdk_.commands->state = 3;
  Q_EMIT sdk_.notifications->StateChanged(3);
  Q_EMIT sdk_.notifications->ScanFinished(report);
  EXPECT_TRUE(WaitFor([&] { return line() == qtTrId("main_page_state_threat_kept"); }))
      << line().toStdString();
  EXPECT_TRUE(icon().endsWith(QStringLiteral("stat_at.svg"))) << icon().toStdString();
  // The journal's word for the outcome, and how many threats stay.
  EXPECT_EQ(FindItem(page, "lastScanStatus")->property("text").toString(),
            qtTrId("main_page_status_scan_threats_kept"));
  EXPECT_TRUE(FindItem(page, "lastScanDetails")
                  ->property("text")
                  .toString()
                  .endsWith(qtTrId("main_page_status_details_threats_kept").arg(1)));
  Snap("main_threat_kept");

  // The next one keeps two: the headline's words agree with the number.
  report.threatsFound = 2;
  report.deletedFiles = {};
  report.keptFiles = {"/media/sdcard/invoice.exe", "/media/sdcard/setup.exe"};
  sdk_.commands->state = 4;
  Q_EMIT sdk_.notifications->StateChanged(4);
  sdk_.commands->state = 3;
  Q_EMIT sdk_.notifications->StateChanged(3);
  Q_EMIT sdk_.notifications->ScanFinished(report);
  EXPECT_TRUE(WaitFor([&] { return line() == QStringLiteral("Threats were found and not deleted"); }))
      << line().toStdString();
  EXPECT_TRUE(FindItem(page, "lastScanDetails")
                  ->property("text")
                  .toString()
                  .endsWith(qtTrId("main_page_status_details_threats_kept").arg(2)));
  Snap("main_threats_kept");
}

// Before any scan ran (the first one skipped, an update done) the page says
// so; a scan the service's end cut short reads as interrupted, not stopped,
// with the counts of its last recorded progress or as unknown, and the files
// it deleted, at least as many as the journal kept; an update cut short with
// it reads as interrupted, not failed.
TEST_F(PagesTest, MainPageBeforeAnyScanAndAfterAnInterruptedOne) {
  QQuickItem* page = Show("qml/pages/MainPage.qml");
  const auto text = [&](const char* name) {
    return FindItem(page, QLatin1String(name))->property("text").toString();
  };
  Q_EMIT sdk_.notifications->EventJournalLastEvent(zemsdk::journal::Event());
  Q_EMIT sdk_.notifications->EventJournalLastEvent(
      MakeEvent(4, kDay.addSecs(-3600), 1, true, IndexInfo()));
  EXPECT_TRUE(WaitFor([&] { return text("stateText") == qtTrId("main_page_state_no_scan_yet"); }))
      << text("stateText").toStdString();
  EXPECT_FALSE(Visible("lastScanStatus"));
  Snap("main_no_scan_yet");

  for (const bool countsKnown : {true, false}) {
    // A new page asks the journal again, as after the service's restart.
    view_.reset();
    page = Show("qml/pages/MainPage.qml");
    journal::ScanReportEvent cut;
    cut.reportTimestamp = Ticks(kDay);
    cut.filesScanned = countsKnown ? 1'776 : 0;
    cut.threatsFound = 220;
    cut.countsKnown = countsKnown;
    cut.failureType = journal::scan_event::failure_type::kInterrupted;
    for (int i = 0; i < 215; ++i)
      cut.deletedFiles.push_back("/home/user/Downloads/bulk/eicar" + std::to_string(i) + ".com");
    for (int i = 0; i < 5; ++i)
      cut.keptFiles.push_back("/media/sdcard/kept" + std::to_string(i) + ".com");
    journal::UpdateResultEvent update;
    update.sourceType = static_cast<journal::update_event::source_type::Enum>(1);
    update.sourceUrl = "http://user:****@127.0.0.1:38787/slow/";
    update.failureType = journal::update_event::failure_type::kInterrupted;
    update.updateResult = static_cast<uint32_t>(-3);
    Q_EMIT sdk_.notifications->EventJournalLastEvent(
        MakeEvent(2, kDay, 1, false, journal::SerializeScanReportExtendedInfo(cut)));
    Q_EMIT sdk_.notifications->EventJournalLastEvent(
        MakeEvent(4, kDay, 1, false, journal::SerializeUpdateResultExtendedInfo(update)));
    EXPECT_TRUE(WaitFor([&] {
      return text("stateText") == qtTrId("main_page_state_scan_interrupted");
    })) << text("stateText").toStdString();
    EXPECT_EQ(text("lastScanStatus"), qtTrId("main_page_status_scan_interrupted"));
    const QString details = text("lastScanDetails");
    const QString kept = qtTrId("main_page_status_details_threats_kept_at_least").arg(5);
    EXPECT_TRUE(details.endsWith(
        (countsKnown
             ? QStringLiteral("Files checked before the interruption: at least %1, deleted: at "
                              "least 215")
                   .arg(ResultLocale().toString(1'776))
             : QStringLiteral("Files checked: unknown, deleted: at least 215")) +
        '\n' + kept))
        << details.toStdString();
    EXPECT_EQ(text("basesStatus").toStdString(), "Update interrupted");
    Snap(countsKnown ? "main_scan_interrupted" : "main_scan_interrupted_counts_unknown");
  }
}

// A failed update leaves the installed bases' date on the page.
TEST_F(PagesTest, MainPageKeepsTheBasesDateAfterAFailedUpdate) {
  Show("qml/pages/MainPage.qml");
  Q_EMIT sdk_.notifications->EventJournalLastEvent(
      MakeEvent(4, kDay.addSecs(-3600), 1, true, IndexInfo()));
  EXPECT_TRUE(WaitFor([&] { return Visible("basesDate"); }));
  const QString date = FindItem(view_->rootObject(), "basesDate")->property("text").toString();
  service::ISdkManager::UpdateReport failed;
  failed.initiator = 1;
  failed.result = -5;
  Q_EMIT sdk_.notifications->UpdateFinished(failed);
  EXPECT_TRUE(WaitFor([&] {
    return FindItem(view_->rootObject(), "basesStatus")->property("text").toString() ==
           GetString(22);
  }));
  EXPECT_TRUE(Visible("basesDate"));
  EXPECT_EQ(FindItem(view_->rootObject(), "basesDate")->property("text").toString(), date);
  Snap("main_after_failed_update");
}

TEST_F(PagesTest, MainPageUpdatingWithAQueuedScan) {
  sdk_.commands->state = 5;
  QQuickItem* page = Show("qml/pages/MainPage.qml");
  Q_EMIT sdk_.notifications->UpdateProgressChanged(45);
  QQuickItem* scan = FindItem(page, "scanButton");
  ASSERT_NE(scan, nullptr);
  QTest::mouseClick(view_.get(), Qt::LeftButton, {}, scan->mapToScene(QPointF(20, 20)).toPoint());
  EXPECT_TRUE(WaitFor([&] { return Visible("queuedMark"); }));
  EXPECT_EQ(FindItem(view_->rootObject(), "activity")->opacity(), 1.0);
  EXPECT_TRUE(sdk_.commands->calls.empty());
  Snap("main_updating");
}

// A scan runs when the service goes down: the page says the service is not
// there, shows no progress and no Stop; back and idle, it tells the idle
// state again.
TEST_F(PagesTest, MainPageWhileTheServiceIsDown) {
  sdk_.commands->state = 4;
  QQuickItem* page = Show("qml/pages/MainPage.qml");
  Q_EMIT sdk_.notifications->ScanProgressChanged(12);
  const auto text = [&](const char* name) { return FindItem(page, name)->property("text").toString(); };
  EXPECT_TRUE(WaitFor([&] { return FindItem(page, "activity")->opacity() == 1.0; }));
  EXPECT_EQ(text("scanButton"), qtTrId("main_screen_scan_button_text_in_progress"));
  app_.availability->SetAvailable(false);
  EXPECT_TRUE(WaitFor([&] { return text("stateText") == qtTrId("main_page_state_unavailable"); }))
      << text("stateText").toStdString();
  EXPECT_TRUE(WaitFor([&] { return FindItem(page, "activity")->opacity() == 0.0; }))
      << "the scan's progress stays";
  EXPECT_EQ(text("scanButton"), qtTrId("main_screen_scan_button_text_idle"));
  EXPECT_EQ(text("updateButton"), qtTrId("main_screen_update_button_text_idle"));
  EXPECT_TRUE(Visible("serviceUnavailable"));
  Snap("main_service_down_during_a_scan");
  // Back, idle: the killed scan's progress does not come back.
  sdk_.commands->state = 3;
  app_.availability->SetAvailable(true);
  EXPECT_TRUE(WaitFor([&] { return !Visible("serviceUnavailable"); }));
  EXPECT_TRUE(WaitFor([&] { return text("stateText") != qtTrId("main_page_state_unavailable"); }));
  EXPECT_EQ(FindItem(page, "activity")->opacity(), 0.0);
  EXPECT_EQ(FindItem(page, "progress")->property("value").toDouble(), 0.0);
  EXPECT_EQ(text("scanButton"), qtTrId("main_screen_scan_button_text_idle"));
  Snap("main_service_back_after_a_scan");
}

TEST_F(PagesTest, JournalAndItsFilter) {
  QQuickItem* page = Show("qml/pages/JournalPage.qml");
  ServeJournal(JournalEvents());
  auto* list = FindItem(page, "journalList");
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(WaitFor([&] { return list->property("count").toInt() == 7; }));
  Snap("journal");
  Show("qml/pages/JournalFilterPage.qml");
  Snap("journal_filter");
}

// A page of the journal the service could not read: the rows read stay and
// a line under the header says that some could not be read.
TEST_F(PagesTest, JournalThatCouldNotBeReadInFull) {
  QQuickItem* page = Show("qml/pages/JournalPage.qml");
  ASSERT_TRUE(WaitFor([&] { return !app_.journal->fetches.empty(); }));
  fakes::ServedJournal journal = Served(JournalEvents());
  journal.window = 4;
  journal.AnswerPage(*app_.journalEvents, app_.journal->fetches.back());
  ASSERT_TRUE(WaitFor([&] { return app_.journal->fetches.size() == 2; }));
  EXPECT_FALSE(Visible("journalReadFailed"));
  fakes::ServedJournal::AnswerFailedPage(*app_.journalEvents);
  EXPECT_TRUE(WaitFor([&] { return Visible("journalReadFailed"); }));
  EXPECT_EQ(FindItem(page, "journalList")->property("count").toInt(), 4);
  Snap("journal_read_failed");
}

// Rows told of one by one under the open page, as a scan's detections come:
// each shows on top at once, and once they stop the window renders nothing
// more (the page went on rendering for minutes after a few hundred rows).
TEST_F(PagesTest, JournalPageIdleOnceRowsStopComing) {
  QQuickItem* page = Show("qml/pages/JournalPage.qml");
  const std::vector<zemsdk::journal::Event> events = JournalEvents();
  ServeJournal(events);
  auto* list = FindItem(page, "journalList");
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(WaitFor([&] { return list->property("count").toInt() == static_cast<int>(events.size()); }));
  constexpr int kCome = 100;
  for (int i = 1; i <= kCome; ++i) {
    QSignalSpy rendered(view_.get(), &QQuickWindow::frameSwapped);
    Q_EMIT app_.journalEvents->EventJournalNew(MakeEvent(8, kDay.addSecs(900 + i), 0, true, DetectInfo()));
    ASSERT_TRUE(rendered.wait(kWaitMs)) << "row " << i;
  }
  EXPECT_EQ(list->property("count").toInt(), static_cast<int>(events.size()) + kCome);
  EXPECT_TRUE(list->property("atYBeginning").toBool());
  const auto* header = list->property("headerItem").value<QQuickItem*>();
  ASSERT_NE(header, nullptr);
  int top = -1;
  QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, top), Q_ARG(qreal, list->width() / 2),
                            Q_ARG(qreal, list->property("contentY").toReal() + header->height() + 1));
  EXPECT_EQ(top, 0) << "the newest row on top";
  const QString busy = qt_test::RendersOn(view_.get());
  EXPECT_TRUE(busy.isEmpty()) << busy.toStdString();
  Snap("journal_after_rows_came");
}

// The calling thread's CPU time in ms.
double ThreadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Thousands of a scan's rows told of under the open page from another
// thread, queued as the service client's notices come, in bursts of
// hundreds (what piles up while the GUI's thread is busy): the GUI's thread
// keeps answering (a short periodic timer is never held back by much work:
// the page put each row in at once, with its own insertion and its details,
// and held input back for seconds), and then every row is held once, newest
// first. The work between two ticks is read on the GUI thread's own CPU
// clock, which a loaded machine does not stretch; the wall clock's gaps are
// printed beside it.
TEST_F(PagesTest, ThousandsOfRowsArrivingUnderTheOpenPage) {
  QQuickItem* page = Show("qml/pages/JournalPage.qml");
  const std::vector<zemsdk::journal::Event> journal = JournalEvents();
  ServeJournal(journal);
  auto* list = FindItem(page, "journalList");
  ASSERT_NE(list, nullptr);
  auto* rows = qobject_cast<QAbstractItemModel*>(list->property("model").value<QObject*>());
  ASSERT_NE(rows, nullptr);
  ASSERT_TRUE(WaitFor([&] { return rows->rowCount() == static_cast<int>(journal.size()); }));
  constexpr int kBursts = 6;
  constexpr int kBurst = 500;
  constexpr int kRows = kBursts * kBurst;
  std::vector<zemsdk::journal::Event> told;
  for (int i = 1; i <= kRows; ++i)
    told.push_back(MakeEvent(8, kDay.addSecs(1000 + i), 0, true, DetectInfo()));
  // The GUI thread's work between two ticks of a 5 ms timer, and the wall
  // clock's gap.
  double lastCpu = ThreadCpuMs();
  double longestCpu = 0;
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0;
  qint64 longest = 0;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  const auto measure = [&] {
    const double cpu = ThreadCpuMs();
    longestCpu = std::max(longestCpu, cpu - lastCpu);
    lastCpu = cpu;
    const qint64 now = clock.elapsed();
    longest = std::max(longest, now - last);
    last = now;
  };
  QObject::connect(&tick, &QTimer::timeout, measure);
  tick.start(5);
  // Each burst once the page holds the one before.
  std::atomic<int> held{0};
  const QMetaObject::Connection counting =
      QObject::connect(rows, &QAbstractItemModel::rowsInserted,
                       [&] { held = rows->rowCount() - static_cast<int>(journal.size()); });
  std::atomic<bool> stop{false};
  std::thread service([&] {
    for (int i = 0; i < kRows && !stop; ++i) {
      while (i % kBurst == 0 && held < i && !stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      Q_EMIT app_.journalEvents->EventJournalNew(told[static_cast<size_t>(i)]);
    }
  });
  const bool all = QTest::qWaitFor([&] { return held == kRows; }, 300000);
  stop = true;
  service.join();
  tick.stop();
  measure();
  QObject::disconnect(counting);
  ASSERT_TRUE(all) << held << " of " << kRows << " rows held";
  std::cout << "bursts of " << kBurst << " rows: the GUI thread's longest work between two ticks "
            << longestCpu << " ms of CPU, longest gap " << longest << " ms\n";
  // About two seconds at once on the page that put each row in as it came,
  // a fifth to a third of a second now, loaded or not (with ASan unwinding
  // the stack at every allocation, as the tests run, a burst's notices
  // alone, taken off the queue, may take up to a millisecond each, and a
  // frame a tenth of a second).
  EXPECT_LT(longestCpu, 800) << "the GUI's thread held input back";
  // Newest first, each once: the rows told of above those held before,
  // every start time below the one above it.
  ASSERT_EQ(rows->rowCount(), static_cast<int>(journal.size()) + kRows);
  std::string problem;
  QDateTime above;
  for (int row = 0; row < rows->rowCount() && problem.empty(); ++row) {
    const QDateTime start = rows->index(row, 0).data(JournalModel::StartRole).toDateTime();
    const bool inPlace =
        row >= kRows ||
        start == JournalTimeToDateTime(told[static_cast<size_t>(kRows - 1 - row)].start);
    if (!inPlace || (row > 0 && start >= above)) {
      problem =
          "row " + std::to_string(row) + ": " + start.toString(Qt::ISODateWithMs).toStdString();
    }
    above = start;
  }
  EXPECT_EQ(problem, "");
  Snap("journal_after_thousands_of_rows");
}

// What the next start journals of a run killed in a scan and an update:
// both interrupted, and the run's stop as ended abnormally, not succeeded.
TEST_F(PagesTest, JournalOfAKilledRun) {
  journal::ScanReportEvent cut;
  cut.reportTimestamp = Ticks(kDay);
  cut.failureType = journal::scan_event::failure_type::kInterrupted;
  journal::UpdateResultEvent update;
  update.failureType = journal::update_event::failure_type::kInterrupted;
  update.updateResult = static_cast<uint32_t>(-3);
  const std::vector<zemsdk::journal::Event> events = {
      MakeEvent(2, kDay, 1, false, journal::SerializeScanReportExtendedInfo(cut)),
      MakeEvent(5, kDay, 2, false, journal::SerializeUpdateResultExtendedInfo(update)),
      MakeEvent(6, kDay, 0, false),
      MakeEvent(7, kDay, 0, false),
      MakeEvent(1, kDay.addSecs(60), 0, true),
      MakeEvent(0, kDay.addSecs(60), 0, true)};
  QQuickItem* page = Show("qml/pages/JournalPage.qml");
  ServeJournal(events);
  auto* list = FindItem(page, "journalList");
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(WaitFor([&] { return list->property("count").toInt() == 6; }));
  std::function<int(QQuickItem*, const QString&)> count = [&](QQuickItem* item,
                                                              const QString& text) {
    int n = item->isVisible() && item->property("text").toString().contains(text) ? 1 : 0;
    for (QQuickItem* child : item->childItems()) n += count(child, text);
    return n;
  };
  EXPECT_TRUE(
      WaitFor([&] { return count(list, qtTrId("journal_outcome_ended_abnormally")) == 2; }));
  EXPECT_EQ(count(list, qtTrId("journal_outcome_interrupted")), 2);
  EXPECT_EQ(count(list, qtTrId("journal_outcome_success")), 2) << "only the new run's start";
  Snap("journal_after_a_killed_run");
}

TEST_F(PagesTest, JournalDetailsOfEveryKind) {
  // A link to an infected file removed in its place: the file it points to stays.
  journal::DetectEvent viaLink;
  viaLink.detectTimestamp = Ticks(kDay);
  viaLink.fileName = "/home/user/Documents/to-invoice";
  viaLink.zemScanEvent = 7;
  viaLink.zemResult = 1;
  viaLink.fileSize = 68;
  viaLink.detectVirusName = "EICAR-Test-File";
  viaLink.linkTarget = "/media/sdcard/invoice.exe";
  // A read-only file: the reason in words.
  journal::DetectEvent readOnly;
  readOnly.detectTimestamp = Ticks(kDay);
  readOnly.fileName = "/media/sdcard/invoice.exe";
  readOnly.zemScanEvent = 7;
  readOnly.zemResult = 3;
  readOnly.errorCode = 30;
  readOnly.fileSize = 68;
  readOnly.detectVirusName = "EICAR-Test-File";
  journal::ScanReportEvent kept;
  kept.reportTimestamp = Ticks(kDay);
  kept.filesScanned = 6;
  kept.threatsFound = 4;
  kept.deletedFiles = {"/home/user/Documents/a.com", "/home/user/Documents/b.com"};
  kept.keptFiles = {"/media/sdcard/invoice.exe"};
  journal::ScanReportEvent interrupted;
  interrupted.failureType = journal::scan_event::failure_type::kInterrupted;
  interrupted.countsKnown = false;
  // Killed part way: the counts it had recorded are lower bounds; the files
  // it deleted are listed.
  journal::ScanReportEvent killed = interrupted;
  killed.countsKnown = true;
  killed.filesScanned = 3001;
  killed.threatsFound = 5;
  killed.deletedFiles = {"/home/user/Downloads/eicar1.com", "/home/user/Downloads/eicar2.com"};
  const QString atLeast = qtTrId("journal_details_count_at_least")
                              .arg(QLocale(QLocale::Russian, QLocale::Russia).toString(3001.0, 'f', 0));
  // Killed while it deleted many files: more paths than a screen holds.
  journal::ScanReportEvent manyDeleted = killed;
  manyDeleted.threatsFound = 155;
  manyDeleted.deletedFiles.clear();
  for (int i = 0; i < 155; ++i)
    manyDeleted.deletedFiles.push_back("/home/user/Downloads/bulk/eicar" + std::to_string(i) +
                                       ".com");
  // A scan whose record was too large for one message: its lists came cut
  // (the kept one to none of its files) with the count of what they left out.
  journal::ScanReportEvent listsCut;
  listsCut.reportTimestamp = Ticks(kDay);
  listsCut.filesScanned = 90000;
  listsCut.threatsFound = 60003;
  listsCut.deletedFiles = {"/home/user/Downloads/bulk/eicar0.com",
                           "/home/user/Downloads/bulk/eicar1.com"};
  listsCut.deletedFilesLeftOut = 59998;
  listsCut.keptFilesLeftOut = 3;
  const QString listCut =
      QString::fromStdString(listsCut.deletedFiles[0] + "\n" + listsCut.deletedFiles[1] + "\n") +
      qtTrId("journal_details_files_left_out")
          .arg(QLocale(QLocale::Russian, QLocale::Russia).toString(59998.0, 'f', 0));
  // An update the service's end cut short, its source an address.
  journal::UpdateResultEvent updateCut;
  updateCut.sourceType = static_cast<journal::update_event::source_type::Enum>(1);
  updateCut.sourceUrl = "http://user:****@mirror.example.org:38787/slow/";
  updateCut.failureType = journal::update_event::failure_type::kInterrupted;
  updateCut.updateResult = static_cast<uint32_t>(-3);
  // An address stored with its password, as rows written before masking hold it.
  journal::UpdateIndexEvent withPassword;
  withPassword.sourceType = static_cast<journal::update_event::source_type::Enum>(1);
  withPassword.sourceUrl = "https://user:s3cret-pw@updates.example.org/bases";
  withPassword.indexTimestamp = Ticks(kDay.addDays(-1));
  const struct {
    const char* name;
    zemsdk::journal::Event event;
    const char* says = nullptr;  // a catalogue key the page shows
    QString shows = {};          // a text the page shows
    bool runsOn = false;         // taller than either screen
  } cases[] = {
      {"journal_details_scan",
       MakeEvent(2, kDay, 1, true, ScanInfo(18'204, 1, {"/home/user/Downloads/x.zip"}))},
      {"journal_details_delayed_scan",
       [] {
         journal::ScanReportEvent delayed;
         delayed.failureType = static_cast<journal::scan_event::failure_type::Enum>(3);
         delayed.batteryLevel = 18;
         return MakeEvent(3, kDay, 2, false, journal::SerializeScanReportExtendedInfo(delayed));
       }()},
      {"journal_details_update", MakeEvent(4, kDay, 1, true, IndexInfo())},
      {"journal_details_update_failed", MakeEvent(5, kDay, 2, false, UpdateFailureInfo())},
      {"journal_details_threat", MakeEvent(8, kDay, 1, true, DetectInfo()),
       "journal_details_action_deleted"},
      {"journal_details_threat_link_removed",
       MakeEvent(8, kDay, 1, true, journal::SerializeDetectExtendedInfo(viaLink)),
       "journal_details_action_link_removed", "/media/sdcard/invoice.exe"},
      {"journal_details_threat_read_only",
       MakeEvent(8, kDay, 1, false, journal::SerializeDetectExtendedInfo(readOnly)),
       "journal_outcome_threat_not_deleted",
       qtTrId("journal_details_action_not_deleted_reason").arg(qtTrId("journal_error_read_only"))},
      {"journal_details_scan_threats_kept",
       MakeEvent(2, kDay, 1, false, journal::SerializeScanReportExtendedInfo(kept)),
       "journal_outcome_threats_kept", "/media/sdcard/invoice.exe"},
      {"journal_details_scan_interrupted",
       MakeEvent(2, kDay, 1, false, journal::SerializeScanReportExtendedInfo(interrupted)),
       "journal_details_count_unknown"},
      {"journal_details_scan_interrupted_counts",
       MakeEvent(2, kDay, 1, false, journal::SerializeScanReportExtendedInfo(killed)),
       "journal_outcome_interrupted", atLeast},
      {"journal_details_update_stored_password",
       MakeEvent(4, kDay, 1, true, journal::SerializeUpdateIndexExtendedInfo(withPassword)),
       "journal_details_source", "https://user:****@updates.example.org/bases"},
      {"journal_details_offline", MakeEvent(10, kDay, 0, false, OfflineInfo())},
      {"journal_details_started", MakeEvent(0, kDay, 0, true)},
      {"journal_details_stopped", MakeEvent(7, kDay, 0, true)},
      {"journal_details_stopped_abnormally", MakeEvent(7, kDay, 0, false),
       "journal_outcome_ended_abnormally"},
      {"journal_details_journal_started", MakeEvent(1, kDay, 0, true)},
      {"journal_details_journal_stopped", MakeEvent(6, kDay, 0, true)},
      {"journal_details_service_did_not_start", MakeEvent(9, kDay, 0, false)},
      {"journal_details_scan_interrupted_many_deleted",
       MakeEvent(2, kDay, 1, false, journal::SerializeScanReportExtendedInfo(manyDeleted)),
       "journal_details_deleted_files",
       {},
       true},
      {"journal_details_scan_lists_cut",
       MakeEvent(2, kDay, 1, false, journal::SerializeScanReportExtendedInfo(listsCut)),
       "journal_details_deleted_files", listCut},
      {"journal_details_update_interrupted",
       MakeEvent(5, kDay, 2, false, journal::SerializeUpdateResultExtendedInfo(updateCut)),
       "journal_outcome_interrupted"},
  };
  int telling = 0;  // values that wrap otherwise between words than anywhere
  // On both phone screens, as pushed above the journal.
  for (const auto& c : cases) {
    for (const QSize size : {QSize(720, 1280), QSize(540, 960)}) {
      const std::string name = (size.width() < 720 ? "small_" : "") + std::string(c.name);
      std::unique_ptr<QtEvent> event = MakeQtEvent(c.event);
      const QVariantMap properties{{"type", event->type()},
                                   {"start", event->start()},
                                   {"initiator", event->initiator()},
                                   {"success", event->success()},
                                   {"extendedInfo", event->extendedInfo()}};
      QQuickItem* page = Show("qml/pages/JournalDetailsPage.qml", properties, size);
      ASSERT_NE(page, nullptr) << name;
      // The title whole, in the title bar, whatever its length.
      EXPECT_EQ(ReadText(page, "pageTitle"),
                qtTrId(("journal_event_type_" + std::to_string(event->type())).c_str()))
          << name;
      if (c.says != nullptr) {
        QStringList texts;
        std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
          texts << WithoutBreakMarks(item->property("text").toString());
          for (QQuickItem* child : item->childItems()) collect(child);
        };
        collect(page);
        EXPECT_TRUE(texts.contains(qtTrId(c.says)))
            << name << ": " << texts.join("|").toStdString();
        if (!c.shows.isEmpty()) {
          EXPECT_TRUE(texts.contains(c.shows)) << name << ": " << texts.join("|").toStdString();
        }
      }
      // Values wrap between words: as many lines as a layout that breaks
      // only there (where it lays them out otherwise than one breaking
      // anywhere).
      std::function<void(QQuickItem*)> checkWrap = [&](QQuickItem* item) {
        if (item->objectName() == QLatin1String("detailValue")) {
          const QString text = item->property("text").toString();
          const QFont font = item->property("font").value<QFont>();
          const std::pair<int, int> words =
              LaidOut(text, font, item->width(), QTextOption::WrapAtWordBoundaryOrAnywhere);
          if (words != LaidOut(text, font, item->width(), QTextOption::WrapAnywhere)) {
            ++telling;
            const std::pair<int, int> shown{item->property("lineCount").toInt(),
                                            qRound(item->property("contentWidth").toReal())};
            EXPECT_EQ(shown, words)
                << name << ": \"" << text.toStdString() << "\" wraps inside a word";
          }
        }
        for (QQuickItem* child : item->childItems()) checkWrap(child);
      };
      checkWrap(page);
      const bool ranOn = SnapToTheEnd(page, name);
      if (c.runsOn) {
        EXPECT_TRUE(ranOn) << name << ": fits the screen, nothing to scroll to";
      }
      view_.reset();
    }
  }
  EXPECT_GT(telling, 0) << "no value whose wrapping tells word boundaries from any place";
}

TEST_F(PagesTest, SettingsPages) {
  app_.settings->radioIndex = SettingsController::CustomSource;
  app_.settings->rawSource = "https://updates.example.org/bases";
  app_.settings->customSource = "https://updates.example.org/bases";
  app_.settings->scanIndex = Schedule::Weekly;
  app_.settings->dayOfWeek[0] = Schedule::Friday;
  app_.settings->time[0] = 21 * 256 + 30;
  app_.settings->batteryLevel = Schedule::kBatteryLevel;
  app_.settings->whenCharging = false;  // one box of each state on the page
  app_.settings->updateIndex = Schedule::EveryMonth;
  app_.settings->dayOfMonth[1] = 14;
  app_.settings->time[1] = 3 * 256 + 5;

  Show("qml/pages/SettingsPage.qml");
  Snap("settings");
  Show("qml/pages/UpdateSourcePage.qml");
  EXPECT_TRUE(Visible("urlHint"));
  Snap("settings_update_source");
  QQuickItem* url = FindItem(view_->rootObject(), "urlField");
  ASSERT_NE(url, nullptr);
  url->setProperty("text", "file:///etc/passwd");
  Snap("settings_update_source_invalid");
  EXPECT_FALSE(FindItem(view_->rootObject(), "saveSourceButton")->property("enabled").toBool());
  // Typed over as a user would: the reason for a refusal, then the saved value confirmed.
  auto hint = [&] { return FindItem(view_->rootObject(), "urlHint")->property("text").toString(); };
  const auto retype = [&](const char* text) {
    qt_test::Click(view_.get(), view_->rootObject(), "urlField");
    QTest::keyClick(view_.get(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(view_.get(), Qt::Key_Backspace);
    for (const char* c = text; *c != '\0'; ++c) QTest::keyClick(view_.get(), *c);
  };
  retype("http://");
  EXPECT_TRUE(hint().contains(qtTrId("settings_custom_update_source_problem_no_host")))
      << hint().toStdString();
  retype("javascript:alert(1)");
  EXPECT_TRUE(hint().contains(qtTrId("settings_custom_update_source_problem_scheme")))
      << hint().toStdString();
  auto saveEnabled = [&] {
    return FindItem(view_->rootObject(), "saveSourceButton")->property("enabled").toBool();
  };
  // A space, in the host or the path: the hint names the space, and only it.
  for (const char* typed : {"http://exa mple.org/", "http://example.org/a b/"}) {
    retype(typed);
    EXPECT_EQ(hint(), qtTrId("settings_custom_update_source_problem_space")) << typed;
    EXPECT_FALSE(saveEnabled());
  }
  Snap("settings_update_source_space");
  // Nothing typed: nothing to save.
  retype("");
  EXPECT_FALSE(Visible("urlHint"));
  EXPECT_FALSE(saveEnabled());
  Snap("settings_update_source_empty");
  EXPECT_FALSE(Visible("savedSource"));
  retype("Mirror.Example.org/bases");
  EXPECT_TRUE(saveEnabled());
  qt_test::Click(view_.get(), view_->rootObject(), "saveSourceButton");
  EXPECT_EQ(app_.settings->rawSource, "Mirror.Example.org/bases");
  EXPECT_TRUE(WaitFor([&] { return Visible("savedSource"); }));
  // "Saved:" names the address the next update uses, and the field shows it.
  const QString used = QStringLiteral("http://mirror.example.org/bases/");
  EXPECT_EQ(ReadText(view_->rootObject(), "savedSource"),
            qtTrId("settings_custom_update_source_saved").arg(used));
  EXPECT_EQ(FindItem(view_->rootObject(), "urlField")->property("text").toString(), used);
  Snap("settings_update_source_saved");
  // A password in the address is stored, never shown.
  retype("http://user:secret@mirror.example.org/auth");
  qt_test::Click(view_.get(), view_->rootObject(), "saveSourceButton");
  EXPECT_EQ(app_.settings->rawSource, "http://user:secret@mirror.example.org/auth");
  EXPECT_TRUE(WaitFor([&] {
    return ReadText(view_->rootObject(), "savedSource") ==
           qtTrId("settings_custom_update_source_saved")
               .arg(QStringLiteral("http://user:****@mirror.example.org/auth/"));
  })) << ReadText(view_->rootObject(), "savedSource").toStdString();
  EXPECT_EQ(FindItem(view_->rootObject(), "urlField")->property("text").toString(),
            QStringLiteral("http://user:****@mirror.example.org/auth/"));
  Snap("settings_update_source_saved_password_masked");
  // Reopened, the field shows the password masked; saved unedited, the
  // stored password stays.
  Show("qml/pages/UpdateSourcePage.qml");
  EXPECT_EQ(FindItem(view_->rootObject(), "urlField")->property("text").toString(),
            QStringLiteral("http://user:****@mirror.example.org/auth"));
  EXPECT_EQ(hint(), qtTrId("settings_custom_update_source_hint_valid_input"));
  Snap("settings_update_source_reopened_password_masked");
  ASSERT_TRUE(saveEnabled());
  qt_test::Click(view_.get(), view_->rootObject(), "saveSourceButton");
  EXPECT_EQ(app_.settings->rawSource, "http://user:secret@mirror.example.org/auth");
  EXPECT_EQ(app_.settings->customSource, "http://user:secret@mirror.example.org/auth/");
  EXPECT_TRUE(WaitFor([&] { return Visible("savedSource"); }));
  // Another server with the mask left: the mask is not saved there.
  retype("http://user:****@other.example.org/auth");
  EXPECT_EQ(hint(), qtTrId("settings_custom_update_source_problem_password_masked"));
  EXPECT_FALSE(saveEnabled());
  Snap("settings_update_source_mask_at_another_server");
  // User information that would not be sent as shown: the hint says why.
  retype("http://us%3Aer:pw@mirror.example.org/auth");
  EXPECT_EQ(hint(), qtTrId("settings_custom_update_source_problem_user_colon"));
  EXPECT_FALSE(saveEnabled());
  Snap("settings_update_source_user_colon");
  // A "#" typed in the password: the hint names the user information and
  // its escape, not a fragment to cut off.
  retype("http://user:pa#ss@mirror.example.org/auth");
  EXPECT_EQ(hint(), qtTrId("settings_custom_update_source_problem_user_delimiter"));
  EXPECT_FALSE(saveEnabled());
  Snap("settings_update_source_user_delimiter");
  retype("http://mirror.example.org/bases?v=2");
  EXPECT_EQ(hint(), qtTrId("settings_custom_update_source_problem_query"));
  EXPECT_EQ(app_.settings->customSource, "http://user:secret@mirror.example.org/auth/");
  Show("qml/pages/ScanSchedulePage.qml");
  EXPECT_TRUE(Visible("weekdayBox"));
  EXPECT_FALSE(Visible("dayOfMonthBox"));
  Snap("settings_scan_schedule");
  // The drop-down opened, its selected entry marked: readable too.
  QQuickItem* box = FindItem(view_->rootObject(), "scheduleBox");
  ASSERT_NE(box, nullptr);
  QTest::mouseClick(view_.get(), Qt::LeftButton, {},
                    box->mapToScene(QPointF(box->width() / 2, box->height() / 2)).toPoint());
  auto* popup = box->property("popup").value<QObject*>();
  ASSERT_NE(popup, nullptr);
  EXPECT_TRUE(WaitFor([&] { return popup->property("opened").toBool(); }));
  Snap("settings_scan_schedule_choices");
  QTest::keyClick(view_.get(), Qt::Key_Escape);
  Show("qml/pages/UpdateSchedulePage.qml");
  EXPECT_TRUE(Visible("dayOfMonthBox"));
  EXPECT_EQ(FindItem(view_->rootObject(), "dayOfMonthBox")->property("value").toInt(), 15);
  Snap("settings_update_schedule");
  Show("qml/pages/UninstallPage.qml");
  Snap("uninstall");
}

// On the smaller phone screen every page still shows its texts whole (a
// long one wraps or its page scrolls) and its controls' edges; Snap checks
// both on each screenshot.
TEST_F(PagesTest, PagesAtTheSmallerScreenSize) {
  const QSize small(540, 960);
  app_.settings->radioIndex = SettingsController::CustomSource;
  app_.settings->rawSource = "https://updates.example.org/bases";
  app_.settings->customSource = "https://updates.example.org/bases";
  app_.settings->batteryLevel = Schedule::kBatteryLevel;
  app_.issues->basesTooOld = true;

  QQuickItem* page = Show("qml/pages/MainPage.qml", {}, small);
  Q_EMIT sdk_.notifications->EventJournalLastEvent(
      MakeEvent(2, kDay, 1, true, ScanInfo(18'204, 1, {"/home/user/Downloads/invoice.zip"})));
  Q_EMIT sdk_.notifications->EventJournalLastEvent(
      MakeEvent(4, kDay.addSecs(-3600), 1, true, IndexInfo()));
  EXPECT_TRUE(WaitFor([&] { return Visible("lastScanStatus") && Visible("basesDate"); }));
  // The results run on below the bottom buttons: the bases' date, their
  // last line, is cut off where the page first shows, which then shows that
  // it scrolls (Snap checks every text so).
  QQuickItem* date = FindItem(page, "basesDate");
  QQuickItem* results = date->parentItem();
  while (results != nullptr && !results->inherits("QQuickFlickable"))
    results = results->parentItem();
  ASSERT_NE(results, nullptr);
  QCoreApplication::processEvents();
  EXPECT_GT(date->mapToItem(results, QPointF(0, date->height())).y(), results->height())
      << "the results fit the screen: nothing here to scroll to";
  Snap("small_main_idle");
  results->setProperty("contentY",
                       results->property("contentHeight").toDouble() - results->height());
  Snap("small_main_idle_scrolled_to_the_end");
  results->setProperty("contentY", 0.0);
  sdk_.commands->state = 4;
  Q_EMIT sdk_.notifications->StateChanged(4);
  Q_EMIT sdk_.notifications->ScanProgressChanged(37);
  EXPECT_TRUE(WaitFor([&] { return FindItem(page, "activity")->opacity() == 1.0; }));
  Snap("small_main_scanning");
  sdk_.commands->state = 3;

  page = Show("qml/pages/JournalPage.qml", {}, small);
  ServeJournal(JournalEvents());
  auto* list = FindItem(page, "journalList");
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(WaitFor([&] { return list->property("count").toInt() == 7; }));
  QCoreApplication::processEvents();
  // Taller than the screen: where the list stands shows beside it.
  EXPECT_GT(list->property("contentHeight").toDouble(), list->height());
  QQuickItem* position = nullptr;
  for (QQuickItem* child : list->childItems()) {
    if (child->inherits("QQuickScrollBar") || child->inherits("QQuickScrollIndicator"))
      position = child;
  }
  EXPECT_NE(position, nullptr) << "the journal shows no scroll position";
  if (position != nullptr) {
    EXPECT_TRUE(position->isVisible());
    EXPECT_LT(position->property("size").toDouble(), 1.0);
  }
  Snap("small_journal");
  list->setProperty("contentY", list->property("contentHeight").toDouble() - list->height() +
                                    list->property("originY").toDouble());
  Snap("small_journal_scrolled_to_the_end");
  Show("qml/pages/JournalFilterPage.qml", {}, small);
  Snap("small_journal_filter");
  std::unique_ptr<QtEvent> event = MakeQtEvent(MakeEvent(8, kDay, 1, true, DetectInfo()));
  Show("qml/pages/JournalDetailsPage.qml",
       {{"type", event->type()},
        {"start", event->start()},
        {"initiator", event->initiator()},
        {"success", event->success()},
        {"extendedInfo", event->extendedInfo()}},
       small);
  Snap("small_journal_details_threat");

  Show("qml/pages/SettingsPage.qml", {}, small);
  Snap("small_settings");
  Show("qml/pages/ScanSchedulePage.qml", {}, small);
  Snap("small_settings_scan_schedule");
  Show("qml/pages/UpdateSchedulePage.qml", {}, small);
  Snap("small_settings_update_schedule");
  Show("qml/pages/UpdateSourcePage.qml", {}, small);
  Snap("small_settings_update_source");
  Show("qml/pages/PasswordEntryPage.qml", {}, small);
  Snap("small_password_entry");
  Show("qml/pages/wizard/Welcome.qml", {}, small);
  Snap("small_wizard_1_welcome");
  Show("qml/pages/wizard/AboutPassword.qml", {}, small);
  Snap("small_wizard_2_about_password");
  Show("qml/pages/wizard/PasswordSetup.qml", {}, small);
  Snap("small_wizard_3_password");
  Show("qml/pages/wizard/WizardFinished.qml", {}, small);
  Snap("small_wizard_4_finished");
  Show("qml/pages/UninstallPage.qml", {}, small);
  Snap("small_uninstall");
  Show("qml/pages/NoticesPage.qml", {}, small);
  Snap("small_notices");
}

// A long address saved: the page scrolls to the whole "Saved:" line. Back on
// the default servers, no line says that the typed address is used.
TEST_F(PagesTest, UpdateSourceSavedLineFollowsTheChoice) {
  app_.settings->radioIndex = SettingsController::CustomSource;
  app_.settings->rawSource = "https://updates.example.org/bases";
  app_.settings->customSource = "https://updates.example.org/bases";
  QString address = QStringLiteral("http://mirror.example.org/");
  for (int i = 0; i < 120; ++i) address += QStringLiteral("bases-of-week-%1/").arg(i);
  QQuickItem* root = Show("qml/pages/UpdateSourcePage.qml");
  FindItem(root, "urlField")->setProperty("text", address);
  qt_test::Click(view_.get(), root, "saveSourceButton");
  EXPECT_TRUE(WaitFor([&] { return Visible("savedSource"); }));
  const QString saved = ReadText(root, "savedSource");
  EXPECT_TRUE(saved.contains(address)) << saved.toStdString();
  Snap("settings_update_source_saved_long");
  // Scrolled to the end, the line's end shows.
  QQuickItem* flickable = FindItem(root, "sourceFlickable");
  EXPECT_NE(flickable, nullptr) << "the page does not scroll";
  if (flickable != nullptr) {
    flickable->setProperty(
        "contentY",
        std::max(0.0, flickable->property("contentHeight").toDouble() - flickable->height()));
    Snap("settings_update_source_saved_long_scrolled");
    flickable->setProperty("contentY", 0.0);
  }
  qt_test::Click(view_.get(), root, "source0");
  EXPECT_TRUE(
      WaitFor([&] { return app_.settings->radioIndex == SettingsController::QuorvantaServers; }));
  EXPECT_TRUE(WaitFor([&] {
    QQuickItem* line = FindItem(root, "savedSource");
    return !line->isVisible() || !ReadText(root, "savedSource").contains(address);
  })) << "the typed address still reads as saved";
  Snap("settings_update_source_default_after_custom");
}

// An address in the "Saved:" line wraps where no reader takes the break for
// a word's hyphenation.
TEST_F(PagesTest, SavedAddressNeverBreaksLikeAHyphenatedWord) {
  app_.settings->radioIndex = SettingsController::CustomSource;
  app_.settings->rawSource = "https://updates.example.org/bases";
  app_.settings->customSource = "https://updates.example.org/bases";
  QQuickItem* root = Show("qml/pages/UpdateSourcePage.qml", {}, {540, 960});
  for (const auto& c : kHyphenatedAddresses) {
    const std::string name = std::string("small_settings_update_source_saved_") + c.name;
    FindItem(root, "urlField")->setProperty("text", QString::fromLatin1(c.address));
    qt_test::Click(view_.get(), root, "saveSourceButton");
    ASSERT_TRUE(WaitFor([&] { return Visible("savedSource"); })) << name;
    ExpectAddressBreaksOffHyphens(FindItem(root, "savedSource"), name);
    Snap(name.c_str());
  }
}

// So does the update source in an update's journal details, its password
// masked.
TEST_F(PagesTest, JournalSourceNeverBreaksLikeAHyphenatedWord) {
  for (const auto& c : kHyphenatedAddresses) {
    const std::string name = std::string("small_journal_details_update_source_") + c.name;
    journal::UpdateIndexEvent update;
    update.sourceType = static_cast<journal::update_event::source_type::Enum>(1);
    update.sourceUrl = c.address;
    update.indexTimestamp = Ticks(kDay.addDays(-1));
    std::unique_ptr<QtEvent> event =
        MakeQtEvent(MakeEvent(4, kDay, 1, true, journal::SerializeUpdateIndexExtendedInfo(update)));
    QQuickItem* page = Show("qml/pages/JournalDetailsPage.qml",
                            {{"type", event->type()},
                             {"start", event->start()},
                             {"initiator", event->initiator()},
                             {"success", event->success()},
                             {"extendedInfo", event->extendedInfo()}},
                            {540, 960});
    const QString shown = QString::fromLatin1(c.address).replace(":secret@", ":****@");
    QQuickItem* value = nullptr;
    std::function<void(QQuickItem*)> find = [&](QQuickItem* item) {
      if (item->objectName() == QLatin1String("detailValue") &&
          WithoutBreakMarks(item->property("text").toString()) == shown)
        value = item;
      for (QQuickItem* child : item->childItems()) find(child);
    };
    find(page);
    ASSERT_NE(value, nullptr) << name << ": " << shown.toStdString() << " is not shown";
    ExpectAddressBreaksOffHyphens(value, name);
    Snap(name.c_str());
    view_.reset();  // before the event its page shows
  }
}

// A filled button's shape stands out from the page (3:1 or more) and its
// label from its fill (4.5:1 or more), by the page's colours and as shown;
// pressed (still edged at 3:1, Snap checks) and disabled, it looks other
// than enabled.
TEST_F(PagesTest, ButtonsStandOutFromThePageInEveryState) {
  const QSize small(540, 960);
  QQuickItem* page = Show("qml/pages/MainPage.qml", {}, small);
  const QPalette palette = page->property("palette").value<QPalette>();
  const QRgb window = palette.color(QPalette::Window).rgb();
  const QRgb button = palette.color(QPalette::Button).rgb();
  const QRgb label = palette.color(QPalette::ButtonText).rgb();
  EXPECT_GE(qt_test::Contrast(button, window), 3.0)
      << QColor(button).name().toStdString() << " on " << QColor(window).name().toStdString();
  EXPECT_GE(qt_test::Contrast(label, button), 4.5)
      << QColor(label).name().toStdString() << " on " << QColor(button).name().toStdString();

  QQuickItem* scan = FindItem(page, "scanButton");
  ASSERT_NE(scan, nullptr);
  ASSERT_TRUE(WaitFor([&] { return scan->isEnabled(); }));
  const auto fill = [&](QQuickItem* control) {
    auto* shape = control->property("background").value<QQuickItem*>();
    const QRect box = qt_test::SceneBox(shape);
    // Inside its edge, beside its label.
    return qt_test::MostCommonColour(view_->grabWindow(), box.adjusted(4, 4, -4, -4)) & 0xffffffu;
  };
  const QRgb enabled = fill(scan);
  EXPECT_EQ(enabled, button & 0xffffffu) << QColor(enabled).name().toStdString();
  Snap("small_main_buttons");

  const QPoint centre = scan->mapToScene(QPointF(scan->width() / 2, scan->height() / 2)).toPoint();
  QTest::mousePress(view_.get(), Qt::LeftButton, {}, centre);
  EXPECT_TRUE(WaitFor([&] { return scan->property("pressed").toBool(); }));
  const QRgb pressed = fill(scan);
  EXPECT_GE(qt_test::Contrast(pressed, enabled), 1.5)
      << QColor(pressed).name().toStdString() << " pressed, "
      << QColor(enabled).name().toStdString();
  Snap("small_main_button_pressed");
  QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, centre);

  // Nothing typed: Save is off.
  app_.settings->radioIndex = SettingsController::CustomSource;
  QQuickItem* root = Show("qml/pages/UpdateSourcePage.qml", {}, small);
  FindItem(root, "urlField")->setProperty("text", QString());
  QQuickItem* save = FindItem(root, "saveSourceButton");
  ASSERT_TRUE(WaitFor([&] { return !save->isEnabled(); }));
  const QRgb disabled = fill(save);
  EXPECT_GE(qt_test::Contrast(disabled, enabled), 1.5)
      << QColor(disabled).name().toStdString() << " disabled, "
      << QColor(enabled).name().toStdString();
  Snap("small_settings_update_source_save_off");
}

TEST_F(PagesTest, PasswordEntryAndLockOut) {
  Show("qml/pages/PasswordEntryPage.qml");
  EXPECT_FALSE(Visible("lockoutText"));
  Snap("password_entry");
  view_.reset();
  app_.password->attempts = PasswordValidator::kMaxAttempts;
  app_.password->wallStart = app_.clock->wall - 125'000;
  app_.password->bootStart = app_.clock->boot - 125'000;
  Show("qml/pages/PasswordEntryPage.qml");
  EXPECT_TRUE(Visible("lockoutText"));
  EXPECT_FALSE(FindItem(view_->rootObject(), "passwordField")->property("enabled").toBool());
  Snap("password_lockout");
}

TEST_F(PagesTest, WizardPages) {
  Show("qml/pages/wizard/Welcome.qml");
  Snap("wizard_1_welcome");
  Show("qml/pages/wizard/AboutPassword.qml");
  Snap("wizard_2_about_password");
  Show("qml/pages/wizard/PasswordSetup.qml");
  QQuickItem* field = FindItem(view_->rootObject(), "newPasswordField");
  ASSERT_NE(field, nullptr);
  field->setProperty("text", "Vovuru2026");
  EXPECT_TRUE(WaitFor(
      [&] { return FindItem(view_->rootObject(), "ruleDigits")->property("met").toBool(); }));
  Snap("wizard_3_password");
  // Typed on key by key to 40 characters, the length rule is no longer met
  // and the password cannot be finished.
  QQuickItem* root = view_->rootObject();
  qt_test::Type(view_.get(), root, "newPasswordField",
                "#Aa1bbbbbbbbbbbbbbbbbbbbbbbbbbbb");  // 42 with the 10 above
  qt_test::Type(view_.get(), root, "repeatPasswordField",
                "Vovuru2026#Aa1bbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  EXPECT_EQ(field->property("text").toString().size(), 42);
  EXPECT_FALSE(FindItem(root, "ruleLength")->property("met").toBool());
  EXPECT_FALSE(FindItem(root, "finishButton")->property("enabled").toBool());
  Snap("wizard_3_password_too_long");
  Show("qml/pages/wizard/WizardFinished.qml");
  Snap("wizard_4_finished");
}

// The licence texts are laid out in their own lines: each paragraph shows
// exactly its lines, none wrapped again, in a fixed-pitch font, and the list
// reaches sideways as far as the longest line.
TEST_F(PagesTest, NoticesKeepTheirOwnLines) {
  QFile file(QStringLiteral(":/3rd_party_code.txt"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
  const QString notices = QString::fromUtf8(file.readAll());
  const QStringList paragraphs = notices.split(QRegularExpression(QStringLiteral("\\n\\s*\\n")));
  // A licence's heading with its rule, and the longest line, to be seen.
  int ruled = -1;
  int widest = -1;
  int widestLength = 0;
  for (int i = 0; i < paragraphs.size(); ++i) {
    for (const QString& line : paragraphs[i].split('\n')) {
      if (ruled < 0 && i > 0 && line.startsWith(QStringLiteral("-----"))) ruled = i;
      if (line.size() > widestLength) {
        widestLength = line.size();
        widest = i;
      }
    }
  }
  ASSERT_GT(ruled, 0);
  ASSERT_GE(widestLength, 78);

  Show("qml/pages/NoticesPage.qml");
  auto* list = FindItem(view_->rootObject(), "noticesList");
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(WaitFor([&] { return list->property("count").toInt() == paragraphs.size(); }));
  // Only the paragraphs the view has made whole: those it makes ahead of the
  // scrolling are built in idle time, and one half built (no font, no
  // layout yet) already sits among its content's children.
  const auto checkShown = [&](const char* where, int index) {
    QCoreApplication::processEvents();
    int checked = 0;
    bool indexChecked = false;
    for (int i = 0; i < paragraphs.size(); ++i) {
      QQuickItem* item = nullptr;
      QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, item),
                                Q_ARG(int, i));
      if (item == nullptr || !item->isVisible()) continue;
      const QString text = item->property("text").toString();
      EXPECT_EQ(item->property("lineCount").toInt(), text.count('\n') + 1)
          << where << ": wrapped again: " << text.left(80).toStdString();
      EXPECT_LE(item->implicitWidth(), list->property("contentWidth").toDouble())
          << where << ": out of reach: " << text.left(80).toStdString();
      const QFontMetricsF metrics(item->property("font").value<QFont>());
      const qreal narrow = metrics.horizontalAdvance(QStringLiteral("iiii"));
      const qreal wide = metrics.horizontalAdvance(QStringLiteral("MMMM"));
      EXPECT_EQ(narrow, wide) << where << ": not of fixed pitch";
      ++checked;
      indexChecked = indexChecked || i == index;
    }
    EXPECT_GT(checked, 0) << where;
    EXPECT_TRUE(indexChecked) << where;
  };
  QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, ruled - 1), Q_ARG(int, 0));
  checkShown("a licence's heading", ruled);
  Snap("notices");
  QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, widest), Q_ARG(int, 1));
  checkShown("the longest line", widest);
  // Scrolled sideways to the end, the longest line shows whole.
  list->setProperty("contentX", list->property("contentWidth").toDouble() - list->width());
  Snap("notices_scrolled_sideways");
}

class WizardClickThrough : public PagesTest {
 protected:
  void Click(QQuickItem* page, const char* name) { qt_test::Click(view_.get(), page, name); }
  QQuickItem* WaitForPage(const char* name) { return qt_test::WaitForPage(view_.get(), name); }
  void Type(QQuickItem* page, const char* field, const char* text) {
    qt_test::Type(view_.get(), page, field, text);
  }
};

// The application's window on its screen, shown as the application shows
// it: no larger than the screen, its first page laid out at the window's
// size. Run on a screen as large as the pages' own size and on a smaller
// phone's (540x960), where a window of the pages' size ran off its edges.
TEST_F(WizardClickThrough, TheWindowFitsItsScreen) {
  app_.password->digest.clear();
  auto wizard = std::make_shared<WizardOverPasswordStore>(app_.password);
  gui::InstallAppStatePorts({app_.issues, app_.password, app_.journal, app_.journalEvents,
                             app_.clock, app_.settings, wizard, app_.availability});
  view_.reset(SailfishApp::createView());
  view_->setSource(SailfishApp::pathTo(QStringLiteral("qml/quorvanta-vyl.qml")));
  ASSERT_EQ(view_->status(), QQuickView::Ready);
  ShowWithinTheScreen(*view_);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
  const QSize screen = view_->screen()->availableSize();
  EXPECT_LE(view_->width(), screen.width()) << "on a screen " << screen.width() << " wide";
  EXPECT_LE(view_->height(), screen.height()) << "on a screen " << screen.height() << " high";
  QQuickItem* page = WaitForPage("welcomePage");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->width(), view_->width());
  const std::string name = "screen_" + std::to_string(screen.width()) + "x" +
                           std::to_string(screen.height()) + "_wizard_1_welcome";
  Snap(name.c_str());
}

TEST_F(WizardClickThrough, FromAFreshStoreToTheMainPageAndAScan) {
  app_.password->digest.clear();
  auto wizard = std::make_shared<WizardOverPasswordStore>(app_.password);
  gui::InstallAppStatePorts({app_.issues, app_.password, app_.journal, app_.journalEvents,
                             app_.clock, app_.settings, wizard, app_.availability});
  Show("qml/quorvanta-vyl.qml");

  QQuickItem* page = WaitForPage("welcomePage");
  ASSERT_NE(page, nullptr);
  Click(page, "acceptButton");
  ASSERT_NE(page = WaitForPage("aboutPasswordPage"), nullptr);
  EXPECT_TRUE(wizard->eulaAccepted);
  Click(page, "continueButton");
  ASSERT_NE(page = WaitForPage("passwordSetupPage"), nullptr);
  Type(page, "newPasswordField", "Vovuru#2026");
  Type(page, "repeatPasswordField", "Vovuru#2026");
  Click(page, "finishButton");
  ASSERT_NE(page = WaitForPage("wizardFinishedPage"), nullptr);
  const QByteArray digest =
      QCryptographicHash::hash("Vovuru#2026", QCryptographicHash::Sha256).toBase64();
  EXPECT_EQ(app_.password->digest, digest.toStdString());
  EXPECT_TRUE(wizard->wizardCompleted);
  Click(page, "continueButton");
  ASSERT_NE(page = WaitForPage("mainPage"), nullptr);
  Click(page, "scanButton");
  EXPECT_EQ(sdk_.commands->sent, std::vector<std::string>{"StartScan 1"});
  Snap("wizard_5_main_after_wizard");

  // The settings open only behind the password just chosen.
  Click(page, "settingsButton");
  ASSERT_NE(page = WaitForPage("passwordEntryPage"), nullptr);
  // The field has the focus as the page opens: typing goes straight into it.
  EXPECT_TRUE(WaitFor([&] { return FindItem(page, "passwordField")->hasActiveFocus(); }));
  for (const char* c = "vovuru#2026"; *c != '\0'; ++c) QTest::keyClick(view_.get(), *c);
  EXPECT_EQ(FindItem(page, "passwordField")->property("text").toString(), "vovuru#2026");
  QTest::keyClick(view_.get(), Qt::Key_Return);
  EXPECT_TRUE(WaitFor([&] { return Visible("wrongPassword"); }));
  EXPECT_EQ(app_.password->attempts, 1);
  Type(page, "passwordField", "Vovuru#2026");
  Click(page, "continueButton");
  ASSERT_NE(WaitForPage("settingsPage"), nullptr);
  EXPECT_TRUE(app_.password->adminRights);
}

}  // namespace
