// The GUI role of the real executable against the real service ("vyl -d")
// in the isolated runner, on Qt's offscreen platform: start-up without a
// service, a second GUI and GUIs started while other processes asked for the
// UI lock first, and whole start-ups in this process driven with clicks and
// keys as a user does: the application state handler, the wizard and a
// scan, every page entered and left again, and service restarts under the
// pages that ask the service. The GUI in this process connects through the
// product's own executable (product_connector.h), as the GUI's own process
// would. A screenshot of every page is saved for review.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <QColor>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMutex>
#include <QMutexLocker>
#include <QPixmap>
#include <QPointer>
#include <QQuickItem>
#include <QQuickView>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/journal/extended_info.h"
#include "bus_token_process.h"
#include "fakes/framework_services.h"
#include "fakes/servers_env.h"
#include "gui_application.h"
#include "journal_model.h"
#include "journal_rows.h"
#include "main_page.h"
#include "product_connector.h"
#include "qt_quick_test_support.h"
#include "service_process.h"
#include "test_paths.h"
#include "translation_ids.h"
#include "vyl_vovuru/antivirus_manager.h"
#include "vyl_vovuru/service_client.h"
#include "zemsdk/journal/journal.h"
#include "zemsdk/utils/random.h"

// Qt's platform, paint engine and pixmaps keep process-lifetime allocations
// (as in the page tests' suppressions). A queued call built on a notification
// thread while the journal page's model goes can leave Qt holding the
// connection's slot object (32 bytes, once in a few dozen loaded runs).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libqoffscreen.so\nleak:QRasterPaintEngine\nleak:QImageData::create\n"
         "leak:QObject::connect<void (gui::JournalEvents::\n"
         "leak:QPlatformIntegration::createPlatformPixmap\nleak:QPen::detach\nleak:QBrush::init\n"
         "leak:QtSharedPointer::ExternalRefCountData::getAndRef\nleak:QSGRenderContext::"
         "textureForFactory\n"
         "leak:QWindowSystemInterface::handleScreenAdded\nleak:QPlatformScreen::QPlatformScreen\n"
         "leak:QScreen::QScreen\nleak:QPaintEngineEx::stroke\nleak:QBezier::addToPolygon\n"
         "leak:libQt5Quick.so\n";  // the software renderer's textures
}

namespace gui_test {
namespace {

using namespace service_process;
using product_connector::g_connector;
using product_connector::ProductConnector;

const std::string kUiLockFile = std::string(service::kDataFolder) + "/.vyluilock";
// SHA-256/Base64 of "Password1!": the wizard finds a password set.
const std::string kPasswordDigest = "HXB4EZiAacp2CCaGHW1joQ6MO38XHERBpkcupYwRcRs=";

// Warnings (and worse) Qt and the QML engine log in this process.
QMutex g_mutex;
QStringList g_warnings;

void RecordWarning(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  QMutexLocker lock(&g_mutex);
  g_warnings << text;
}

QStringList TakeWarnings() {
  QMutexLocker lock(&g_mutex);
  QStringList taken;
  taken.swap(g_warnings);
  return taken;
}

// The process that holds a lock on the UI lock file; 0 when none does.
pid_t UiLockHolder() {
  const int fd = open(kUiLockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  const bool held = fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  close(fd);
  return held ? lock.l_pid : 0;
}

using qt_test::Click;
using qt_test::FindItem;
using qt_test::Type;
using qt_test::WaitForPage;

// Share of the pixels that differ from the one in the top left corner.
double ContentShare(const QImage& image) {
  if (image.isNull()) return 0.0;
  const QRgb background = image.pixel(0, 0);
  qint64 differing = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) differing += image.pixel(x, y) != background;
  }
  return static_cast<double>(differing) / (static_cast<double>(image.width()) * image.height());
}

// Saves the window as <name>.png and checks that it shows content, every
// text readable and whole, and every control told apart from the page.
void Snap(QQuickView* view, const char* name) {
  // The offscreen platform keeps what the software renderer drew.
  const QImage image = view->screen()->grabWindow(view->winId()).toImage();
  QDir().mkpath(QStringLiteral(APP_SCREENSHOT_DIR));
  EXPECT_TRUE(image.save(QStringLiteral(APP_SCREENSHOT_DIR "/%1.png").arg(QLatin1String(name))))
      << name;
  EXPECT_GT(ContentShare(image), 0.02) << name;
  for (const QString& problem : qt_test::UnreadableTexts(view->contentItem(), image)) {
    ADD_FAILURE() << name << ": " << problem.toStdString();
  }
  for (const QString& problem : qt_test::FaintControls(view->contentItem(), image)) {
    ADD_FAILURE() << name << ": " << problem.toStdString();
  }
  for (const QString& problem : qt_test::FaintBoundaries(view->contentItem(), image)) {
    ADD_FAILURE() << name << ": " << problem.toStdString();
  }
  for (const QString& problem : qt_test::CutOffTexts(view->contentItem())) {
    ADD_FAILURE() << name << ": " << problem.toStdString();
  }
}

// Waits for a frame drawn from now on: what a screen grab shows is the
// last frame drawn, not the scene as it is.
void WaitForAFrame(QQuickView* view) {
  QSignalSpy swapped(view, &QQuickWindow::frameSwapped);
  view->update();
  EXPECT_TRUE(swapped.wait(10000));
}

// The application's one view.
QQuickView* TheView() {
  const QWindowList windows = QGuiApplication::topLevelWindows();
  EXPECT_EQ(1, windows.size());
  return windows.isEmpty() ? nullptr : qobject_cast<QQuickView*>(windows.first());
}

// What a test does inside the GUI's event loop, once the application object
// exists; it ends the loop with the code it returns.
std::function<int()> g_insideTheLoop;

void ScheduleInsideTheLoop() {
  QTimer::singleShot(0, [] { QCoreApplication::exit(g_insideTheLoop()); });
}

// The first visible item at or below `root` that inherits `className`.
QQuickItem* FindByClass(QQuickItem* root, const char* className) {
  if (root == nullptr || !root->isVisible()) return nullptr;
  if (root->inherits(className)) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = FindByClass(child, className)) return found;
  }
  return nullptr;
}

// The texts of the visible items of `root` that inherit `className`.
QStringList VisibleTexts(QQuickItem* root, const char* className) {
  QStringList texts;
  if (root == nullptr || !root->isVisible()) return texts;
  if (root->inherits(className)) texts << root->property("text").toString();
  for (QQuickItem* child : root->childItems()) texts << VisibleTexts(child, className);
  return texts;
}

bool Shown(QQuickItem* page, const char* name) {
  QQuickItem* item = FindItem(page, QLatin1String(name));
  return item != nullptr && item->isVisible();
}

// The ways a user leaves a page.
enum class Back { HeaderControl, Escape, BackKey, AltLeft, RightClick, EdgeSwipe };

// Leaves `page` as `how` says; the page below must be `below`.
QQuickItem* LeavePage(QQuickView* view, QQuickItem* page, Back how, const char* below) {
  switch (how) {
    case Back::HeaderControl:
      Click(view, page, "backButton");
      break;
    case Back::Escape:
      QTest::keyClick(view, Qt::Key_Escape);
      break;
    case Back::BackKey:
      QTest::keyClick(view, Qt::Key_Back);
      break;
    case Back::AltLeft:
      QTest::keyClick(view, Qt::Key_Left, Qt::AltModifier);
      break;
    case Back::RightClick:
      QTest::mouseClick(view, Qt::RightButton, {}, QPoint(view->width() / 2, view->height() / 2));
      break;
    case Back::EdgeSwipe: {
      const int y = view->height() / 2;
      QTest::mousePress(view, Qt::LeftButton, {}, QPoint(2, y));
      for (int x = 40; x <= view->width() / 2; x += 40) QTest::mouseMove(view, QPoint(x, y), 10);
      QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(view->width() / 2, y));
      break;
    }
  }
  return WaitForPage(view, below);
}

// Opens a guarded page: `button` on the main page, then the password.
QQuickItem* OpenBehindPassword(QQuickView* view, QQuickItem* main, const char* button,
                               const char* target) {
  Click(view, main, button);
  QQuickItem* page = WaitForPage(view, "passwordEntryPage");
  if (page == nullptr) return nullptr;
  Type(view, page, "passwordField", "Password1!");
  QTest::keyClick(view, Qt::Key_Return);
  return WaitForPage(view, target);
}

int64_t BootMs() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

class GuiEntry : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // The pages and the catalogue as the installed prefix holds them; no window
    // system needed; Qt's runtime folder private to the test.
    setenv("SAILFISHAPP_DATA_DIR", APP_DATA_DIR, 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QT_QUICK_BACKEND", "software", 1);
    const std::string runtime = dir_ / "runtime";
    mkdir(runtime.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    qInstallMessageHandler(RecordWarning);
    connector_ = std::make_unique<ProductConnector>();
    g_connector = connector_.get();
  }
  void TearDown() override {
    g_connector = nullptr;
    connector_.reset();
    ServiceFixture::TearDown();
  }

  // The executable's GUI role in a child process; its exit status.
  struct GuiRun {
    int status;
    std::string errors;
  };
  GuiRun RunGuiProcess(const std::string& name) {
    const std::string errorFile = dir_ / (name + ".err");
    Service gui({}, errorFile);
    const int status = gui.WaitExit(milliseconds(60000));
    return {status, Read(errorFile)};
  }

  // The whole GUI in this process, g_insideTheLoop run inside its event
  // loop; no QML warning on the way.
  void RunGuiHere() {
    qAddPreRoutine(ScheduleInsideTheLoop);
    int argc = 1;
    char name[] = "vyl";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(0, RunGuiApplication(argc, argv));
    // The manager went with the application object.
    EXPECT_EQ(nullptr, AntivirusManager::Instance());
    const QStringList warnings = TakeWarnings();
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
  }

  // The service's answer to IsWizardCompleted and friends, through a client
  // of our own.
  template <typename F>
  auto AskService(F ask) {
    fakes::FrameworkLocator locator;
    auto client = vyl_vovuru::CreateServiceClient(locator.get());
    EXPECT_TRUE(client->Connect());
    return ask(*client->GetAppStateManager());
  }

  std::unique_ptr<ProductConnector> connector_;
};

// A service whose wizard is done, with the password "Password1!".
class GuiPages : public GuiEntry {
 protected:
  void SetUp() override {
    GuiEntry::SetUp();
    Provision("Daily",
              R"("vyl_eula_accepted": true, "vyl_password_hash": ")" + kPasswordDigest + R"(")");
    service_ = std::make_unique<Service>();
    ASSERT_FALSE(service_->Token().empty());
    AskService([](vyl_vovuru::IAppStateManager& app) {
      app.SetWizardCompleted();
      return 0;
    });
  }
  void TearDown() override {
    if (service_) {
      EXPECT_TRUE(service_->Terminate(milliseconds(30000)));
    }
    GuiEntry::TearDown();
  }
  // The main page once the service's idle state is known.
  static QQuickItem* IdleMainPage(QQuickView* view) {
    QQuickItem* page = WaitForPage(view, "mainPage", 60000);
    EXPECT_TRUE(QTest::qWaitFor(
        [] {
          return AntivirusManager::Instance()->GetCachedState() == AntivirusManager::SdkState::Idle;
        },
        60000));
    return page;
  }

  std::unique_ptr<Service> service_;
};

TEST_F(GuiEntry, WithoutTheServiceItEndsWithTheReasonAndNoWindow) {
  const GuiRun run = RunGuiProcess("alone");
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(1, WEXITSTATUS(run.status));
  EXPECT_NE(std::string::npos, run.errors.find("failed connect to service")) << run.errors;

  // In this process: start-up throws before any application object (and so
  // any window) exists.
  int argc = 1;
  char name[] = "vyl";
  char* argv[] = {name, nullptr};
  try {
    RunGuiApplication(argc, argv);
    ADD_FAILURE() << "start-up went on without a service";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("failed connect to service", e.what());
  }
  EXPECT_EQ(nullptr, QCoreApplication::instance());
  EXPECT_EQ(nullptr, AntivirusManager::Instance());
}

// The GUI started in a child process: true once it made its application
// object (past its connect and the UI lock) and still ran then. Its errors
// go to `errors`. Stop ends it with SIGTERM; it never said "failed to lock
// file".
bool Started(Service& gui, const std::string& errors) {
  bool loaded = false;
  Eventually([&] {
    loaded = Mapped(gui.Pid(), "libqoffscreen");
    return loaded || gui.WaitExit(milliseconds(0)) != -1;
  });
  const bool started = loaded && gui.WaitExit(milliseconds(0)) == -1;
  EXPECT_TRUE(started) << "status " << gui.WaitExit(milliseconds(0)) << ": " << Read(errors);
  return started;
}
void Stop(Service& gui, const std::string& errors) {
  if (gui.WaitExit(milliseconds(0)) == -1) gui.Signal(SIGTERM);
  EXPECT_GE(gui.WaitExit(milliseconds(30000)), 0);
  EXPECT_EQ(std::string::npos, Read(errors).find("failed to lock file")) << Read(errors);
}

// One GUI at a time is the device launcher's business, not the service's: a
// second GUI starts beside the first, and the UI lock stays the service's.
TEST_F(GuiEntry, ASecondGuiStartsBesideTheFirst) {
  Service service;
  ASSERT_FALSE(service.Token().empty());
  const std::string firstErrors = dir_ / "first.err";
  const std::string secondErrors = dir_ / "second.err";
  Service first({}, firstErrors);
  ASSERT_TRUE(Started(first, firstErrors));
  Service second({}, secondErrors);
  EXPECT_TRUE(Started(second, secondErrors));
  EXPECT_EQ(-1, first.WaitExit(milliseconds(0)));
  EXPECT_EQ(service.Pid(), UiLockHolder());
  Stop(second, secondErrors);
  Stop(first, firstErrors);
  EXPECT_EQ(service.Pid(), UiLockHolder()) << "held for the service's life";
  EXPECT_TRUE(service.Terminate(milliseconds(30000)));
  EXPECT_FALSE(Exists(kUiLockFile));
}

// The UI lock is the service process's own: processes that asked for it
// before any GUI and keep their connections, an ordinary one
// (tests/tools/ui_lock_client.py, python) and one of the product's
// executable with code injected (this process's client through the probe as
// a connector), are told 1 as everyone is, and keep no GUI out: the real
// GUI starts 3 times of 3.
TEST_F(GuiEntry, ProcessesThatAskedForTheUiLockFirstKeepNoGuiOut) {
  Service service;
  ASSERT_FALSE(service.Token().empty());
  BusTokenProcess asker({"python3", UI_LOCK_CLIENT, service::kIpcSocketPath});
  ASSERT_EQ("pid", asker.Line().at(0));
  EXPECT_EQ((std::vector<std::string>{"token", "ok"}), asker.Line());
  EXPECT_EQ((std::vector<std::string>{"connection", "in"}), asker.Line());
  EXPECT_EQ((std::vector<std::string>{"lock", "1"}), asker.Line());
  fakes::FrameworkLocator locator;
  auto injected = vyl_vovuru::CreateServiceClient(locator.get());
  ASSERT_TRUE(injected->Connect());
  EXPECT_TRUE(injected->GetAppStateManager()->LockFile());
  EXPECT_EQ(service.Pid(), UiLockHolder());
  constexpr int kStarts = 3;
  int started = 0;
  for (int k = 0; k < kStarts; ++k) {
    const std::string errors = dir_ / ("gui" + std::to_string(k) + ".err");
    Service gui({}, errors);
    started += Started(gui, errors);
    Stop(gui, errors);
  }
  std::printf(
      "the real GUI started in %d of %d starts past an ordinary process and one of the "
      "product's executable that asked for the UI lock first\n",
      started, kStarts);
  EXPECT_EQ(kStarts, started);
  EXPECT_TRUE(injected->GetAppStateManager()->LockFile());
  injected.reset();
  EXPECT_EQ(0, asker.Close());
  EXPECT_TRUE(service.Terminate(milliseconds(30000)));
}

// The whole start-up in this process: the main page shows the service's
// state; leaving the foreground resets the journal filters, coming back
// clears the administrator rights. No QML warning on the way.
TEST_F(GuiEntry, StartsOnTheMainPageAndHandlesTheApplicationState) {
  Provision("Daily",
            R"("vyl_eula_accepted": true, "vyl_password_hash": ")" + kPasswordDigest + R"(")");
  Service service;
  ASSERT_FALSE(service.Token().empty());
  AskService([](vyl_vovuru::IAppStateManager& app) {
    app.SetWizardCompleted();
    return 0;
  });

  g_insideTheLoop = [] {
    QQuickView* view = TheView();
    if (view == nullptr) return 10;
    EXPECT_EQ(QStringLiteral("1.3.0.33"), QCoreApplication::applicationVersion());
    EXPECT_EQ(QStringLiteral("com.quorvanta"), QCoreApplication::organizationName());
    EXPECT_EQ(QStringLiteral("vyl"), QCoreApplication::applicationName());
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view));
    // The main page, with the state in words once the service's state is known.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          QQuickItem* state = FindItem(view->rootObject(), QStringLiteral("stateText"));
          return state != nullptr && state->isVisible() &&
                 !state->property("text").toString().isEmpty() &&
                 AntivirusManager::Instance()->GetCachedState() == AntivirusManager::SdkState::Idle;
        },
        60000));
    QTest::qWait(500);  // the last results arrive as notifications
    Snap(view, "gui_main_page");
    // No update has ever succeeded here, nor can one (no source answers):
    // the failed update still gives the date of the bases in use.
    QQuickItem* page = view->rootObject();
    EXPECT_FALSE(FindItem(page, QStringLiteral("basesDate"))->isVisible());
    qt_test::Click(view, page, "updateButton");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          QQuickItem* status = FindItem(page, QStringLiteral("basesStatus"));
          return status != nullptr && status->isVisible() &&
                 AntivirusManager::Instance()->GetCachedState() == AntivirusManager::SdkState::Idle;
        },
        120000));
    QQuickItem* date = FindItem(page, QStringLiteral("basesDate"));
    EXPECT_TRUE(date->isVisible());
    EXPECT_FALSE(date->property("text").toString().isEmpty());
    Snap(view, "gui_main_page_first_update_failed");

    vyl_vovuru::IAppStateManager* app = AntivirusManager::Instance()->AppStateManager();
    app->SetAdminRightsGranted(true);
    EXPECT_TRUE(app->GetAdminRightsGranted());
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_FALSE(app->GetAdminRightsGranted());

    JournalFilterConfig& filters = *CreateGlobalJournalFilterConfig();
    filters.setFilterEventType2(false);
    filters.setFilterEventType9(false);
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationInactive);
    for (int type = 0; type < 11; ++type) {
      EXPECT_TRUE(
          filters.property(QByteArray("filterEventType") + QByteArray::number(type)).toBool())
          << type;
    }
    return 0;
  };
  RunGuiHere();
  // Still serving, and the admin flag stays cleared for the next GUI.
  EXPECT_FALSE(
      AskService([](vyl_vovuru::IAppStateManager& app) { return app.GetAdminRightsGranted(); }));
  service.Signal(SIGTERM);
  EXPECT_EQ(0, service.WaitExit(milliseconds(5000)));
}

// A user's first start from a fresh store: the wizard clicked through
// (agreement, password), then a scan started from the main page runs on the
// service over the sample folder; the main page is saved after the scan.
TEST_F(GuiEntry, AUserClicksThroughTheWizardAndScans) {
  Provision("Daily", "");
  Service service;
  ASSERT_FALSE(service.Token().empty());

  g_insideTheLoop = [this] {
    QQuickView* view = TheView();
    if (view == nullptr) return 10;
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view));
    QQuickItem* page = WaitForPage(view, "welcomePage", 60000);
    if (page == nullptr) return 11;
    Snap(view, "gui_wizard_welcome");
    // Every button the agreement tells the user to choose is on the page.
    QFile eula(QStringLiteral(":/eula.html"));
    EXPECT_TRUE(eula.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList buttons = VisibleTexts(page, "QQuickAbstractButton");
    int named = 0;
    for (auto it = QRegularExpression(QStringLiteral("choos(?:e|ing)\\s+\"([^\"]+)\""))
                       .globalMatch(QString::fromUtf8(eula.readAll()));
         it.hasNext(); ++named) {
      const QString name = it.next().captured(1);
      EXPECT_TRUE(buttons.contains(name))
          << name.toStdString() << " not among " << buttons.join(", ").toStdString();
    }
    EXPECT_EQ(2, named);
    Click(view, page, "acceptButton");
    if ((page = WaitForPage(view, "aboutPasswordPage")) == nullptr) return 12;
    Click(view, page, "continueButton");
    if ((page = WaitForPage(view, "passwordSetupPage")) == nullptr) return 13;
    Type(view, page, "newPasswordField", "Vovuru#2026");
    Type(view, page, "repeatPasswordField", "Vovuru#2026");
    Click(view, page, "finishButton");
    if ((page = WaitForPage(view, "wizardFinishedPage")) == nullptr) return 14;
    Snap(view, "gui_wizard_finished");
    // No scan has run: the end of the wizard does not call the device
    // protected, and the main page asks for the first scan.
    const QString finished = VisibleTexts(page, "QQuickText").join(' ');
    EXPECT_FALSE(finished.contains(QStringLiteral("protected"), Qt::CaseInsensitive))
        << finished.toStdString();
    Click(view, page, "continueButton");
    if ((page = WaitForPage(view, "mainPage")) == nullptr) return 15;
    EXPECT_TRUE(QTest::qWaitFor(
        [] {
          return AntivirusManager::Instance()->GetCachedState() == AntivirusManager::SdkState::Idle;
        },
        60000));
    // What the main page says instead: that no scan has run, not the all-clear.
    QQuickItem* state = FindItem(page, QStringLiteral("stateText"));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return state != nullptr &&
                 state->property("text").toString() == qtTrId("main_page_state_no_scan_yet");
        },
        10000))
        << (state ? state->property("text").toString().toStdString() : "no state");
    Click(view, page, "scanButton");
    // The threats go, the service is idle again and the page shows the result.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          QQuickItem* status = FindItem(page, QStringLiteral("lastScanStatus"));
          return !Exists(sample_ + "/eicar.com") && !Exists(sample_ + "/inner/eicar2.txt") &&
                 AntivirusManager::Instance()->GetCachedState() ==
                     AntivirusManager::SdkState::Idle &&
                 status != nullptr && status->isVisible();
        },
        120000));
    EXPECT_TRUE(Exists(sample_ + "/clean.txt"));
    QTest::qWait(300);  // the page's last texts
    Snap(view, "gui_main_page_after_scan");
    return 0;
  };
  RunGuiHere();
  // What the wizard recorded, as the service keeps it.
  EXPECT_TRUE(
      AskService([](vyl_vovuru::IAppStateManager& app) { return app.IsWizardCompleted(); }));
  EXPECT_EQ(
      QCryptographicHash::hash("Vovuru#2026", QCryptographicHash::Sha256).toBase64().toStdString(),
      AskService([](vyl_vovuru::IAppStateManager& app) { return app.GetPasswordHash(); }));
  service.Signal(SIGTERM);
  EXPECT_EQ(0, service.WaitExit(milliseconds(5000)));
}

// Every page entered the way a user does and left again with each of the
// ways back (the back control in the title bar, Escape, the Back key,
// Alt+Left, a right click, a swipe from the left edge); a screenshot of each.
TEST_F(GuiPages, EveryPageIsEnteredAndLeftAgain) {
  g_insideTheLoop = [] {
    QQuickView* view = TheView();
    if (view == nullptr) return 10;
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view));
    QQuickItem* main = IdleMainPage(view);
    if (main == nullptr) return 11;
    EXPECT_FALSE(Shown(main, "backButton")) << "the first page has nothing below it";
    Snap(view, "gui_page_main");

    // The password page, left without a password.
    Click(view, main, "journalButton");
    QQuickItem* page = WaitForPage(view, "passwordEntryPage");
    if (page == nullptr) return 12;
    Snap(view, "gui_page_password_entry");
    if (LeavePage(view, page, Back::HeaderControl, "mainPage") != main) return 13;

    // The journal, its filter and an event's details.
    if ((page = OpenBehindPassword(view, main, "journalButton", "journalPage")) == nullptr)
      return 14;
    QQuickItem* list = FindItem(page, QStringLiteral("journalList"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return list->property("count").toInt() > 0; }, 30000));
    QTest::qWait(300);  // the rows' data
    Snap(view, "gui_page_journal");
    Click(view, page, "filterButton");
    QQuickItem* filter = WaitForPage(view, "journalFilterPage");
    if (filter == nullptr) return 15;
    Snap(view, "gui_page_journal_filter");
    if (LeavePage(view, filter, Back::Escape, "journalPage") != page) return 16;
    QQuickItem* row =
        FindByClass(FindItem(page, QStringLiteral("journalList")), "QQuickItemDelegate");
    if (row == nullptr) return 17;
    QTest::mouseClick(view, Qt::LeftButton, {},
                      row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint());
    QQuickItem* details = WaitForPage(view, "journalDetailsPage");
    if (details == nullptr) return 18;
    Snap(view, "gui_page_journal_details");
    if (LeavePage(view, details, Back::BackKey, "journalPage") != page) return 19;
    if (LeavePage(view, page, Back::HeaderControl, "mainPage") != main) return 20;

    // The settings and every page below them.
    QQuickItem* settings = OpenBehindPassword(view, main, "settingsButton", "settingsPage");
    if (settings == nullptr) return 21;
    Snap(view, "gui_page_settings");
    const struct {
      const char* item;
      const char* page;
      Back back;
    } below[] = {
        {"scanScheduleItem", "scanSchedulePage", Back::HeaderControl},
        {"updateSourceItem", "updateSourcePage", Back::Escape},
        {"updateScheduleItem", "updateSchedulePage", Back::AltLeft},
        {"noticesItem", "noticesPage", Back::RightClick},
        {"uninstallItem", "uninstallPage", Back::EdgeSwipe},
    };
    for (const auto& step : below) {
      SCOPED_TRACE(step.page);
      Click(view, settings, step.item);
      if ((page = WaitForPage(view, step.page)) == nullptr) return 22;
      EXPECT_TRUE(Shown(page, "backButton"));
      QTest::qWait(200);  // what the page asked the service
      Snap(view, (std::string("gui_page_") + step.page).c_str());
      if (LeavePage(view, page, step.back, "settingsPage") != settings) return 23;
    }
    if (LeavePage(view, settings, Back::BackKey, "mainPage") != main) return 24;
    // On the first page the keys and gestures leave nothing.
    QTest::keyClick(view, Qt::Key_Escape);
    QTest::keyClick(view, Qt::Key_Back);
    QTest::mouseClick(view, Qt::RightButton, {}, QPoint(view->width() / 2, view->height() - 20));
    EXPECT_EQ(main, WaitForPage(view, "mainPage"));
    return 0;
  };
  RunGuiHere();
}

// The third-party notices as compiled in, and the uninstall page, which acts
// only through its controller: this device's application may not remove
// itself, so the page says so and its button stays off.
TEST_F(GuiPages, NoticesAndUninstallPages) {
  g_insideTheLoop = [] {
    QQuickView* view = TheView();
    if (view == nullptr) return 10;
    QQuickItem* main = IdleMainPage(view);
    if (main == nullptr) return 11;
    QQuickItem* settings = OpenBehindPassword(view, main, "settingsButton", "settingsPage");
    if (settings == nullptr) return 12;

    Click(view, settings, "noticesItem");
    QQuickItem* page = WaitForPage(view, "noticesPage");
    if (page == nullptr) return 13;
    QFile notices(QStringLiteral(":/3rd_party_code.txt"));
    EXPECT_TRUE(notices.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList paragraphs = QString::fromUtf8(notices.readAll())
                                       .split(QRegularExpression(QStringLiteral("\\n\\s*\\n")));
    QQuickItem* list = FindItem(page, QStringLiteral("noticesList"));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return list->property("count").toInt() == paragraphs.size(); }, 10000))
        << list->property("count").toInt() << " of " << paragraphs.size();
    EXPECT_GT(paragraphs.size(), 100);
    QQuickItem* first = FindByClass(list, "QQuickLabel");
    if (first == nullptr) return 16;
    EXPECT_EQ(paragraphs.first(), first->property("text").toString());
    Snap(view, "gui_page_notices");
    if (LeavePage(view, page, Back::Escape, "settingsPage") != settings) return 14;

    Click(view, settings, "uninstallItem");
    if ((page = WaitForPage(view, "uninstallPage")) == nullptr) return 15;
    EXPECT_TRUE(Shown(page, "uninstallNotAllowed"));
    QQuickItem* button = FindItem(page, QStringLiteral("uninstallButton"));
    EXPECT_TRUE(button != nullptr && button->isVisible() && !button->isEnabled());
    QTest::mouseClick(view, Qt::LeftButton, {},
                      button->mapToScene(QPointF(button->width() / 2, 10)).toPoint());
    EXPECT_EQ(page, WaitForPage(view, "uninstallPage"));
    return 0;
  };
  RunGuiHere();
  // The service went on serving and removed nothing of the installation.
  EXPECT_TRUE(Exists(VYL_EXECUTABLE));
  EXPECT_TRUE(
      AskService([](vyl_vovuru::IAppStateManager& app) { return app.IsWizardCompleted(); }));
}

// The service stopped (SIGTERM) and started again under each page that asks
// it: the GUI stays, the page says the service is unavailable while it is
// away (its timers run meanwhile) and goes on by itself when it is back.
TEST_F(GuiPages, ServiceRestartsUnderThePagesThatAskIt) {
  g_insideTheLoop = [this] {
    QQuickView* view = TheView();
    if (view == nullptr) return 10;
    QQuickItem* main = IdleMainPage(view);
    if (main == nullptr) return 11;
    // Stops the service under `page`, checks the page while the service is
    // away, starts it again and waits until `resumed` holds.
    auto restartUnder = [&](QQuickItem* page, const char* name,
                            const std::function<bool()>& resumed) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(Shown(page, "serviceUnavailable"));
      EXPECT_TRUE(service_->Terminate(milliseconds(30000)));
      EXPECT_TRUE(QTest::qWaitFor([&] { return Shown(page, "serviceUnavailable"); }, 10000));
      // Longer than the main page's status tick: the periodic questions
      // meet the absent service.
      QTest::qWait(MainPageController::kStatusTimerMs + 500);
      Snap(view, (std::string("gui_service_away_") + name).c_str());
      EXPECT_TRUE(Shown(page, "serviceUnavailable"));
      service_ = std::make_unique<Service>();
      EXPECT_FALSE(service_->Token().empty());
      EXPECT_TRUE(
          QTest::qWaitFor([&] { return !Shown(page, "serviceUnavailable") && resumed(); }, 60000));
    };

    restartUnder(main, "main", [&] {
      QQuickItem* scan = FindItem(main, QStringLiteral("scanButton"));
      return AntivirusManager::Instance()->GetCachedState() == AntivirusManager::SdkState::Idle &&
             scan != nullptr && scan->isEnabled();
    });
    // The GUI asked again: the restarted service took the UI lock.
    EXPECT_TRUE(QTest::qWaitFor([] { return UiLockHolder() != 0; }, 10000));
    QQuickItem* page = OpenBehindPassword(view, main, "settingsButton", "settingsPage");
    if (page == nullptr) return 12;
    restartUnder(page, "settings",
                 [&] { return FindItem(page, QStringLiteral("scanScheduleItem"))->isEnabled(); });
    Click(view, page, "scanScheduleItem");
    QQuickItem* schedule = WaitForPage(view, "scanSchedulePage");
    if (schedule == nullptr || LeavePage(view, schedule, Back::Escape, "settingsPage") != page)
      return 13;
    if (LeavePage(view, page, Back::Escape, "mainPage") != main) return 14;

    if ((page = OpenBehindPassword(view, main, "journalButton", "journalPage")) == nullptr)
      return 15;
    QQuickItem* list = FindItem(page, QStringLiteral("journalList"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return list->property("count").toInt() > 0; }, 30000));
    const int rows = list->property("count").toInt();
    // The restarted service journals its stop and its start: more rows.
    restartUnder(page, "journal", [&] { return list->property("count").toInt() > rows; });
    if (LeavePage(view, page, Back::Escape, "mainPage") != main) return 16;

    // The password page during a lock-out (ten wrong entries just now).
    AskService([](vyl_vovuru::IAppStateManager& app) {
      app.SetPasswordValidationFailedAttempts(10);
      app.SetBruteForceMonotonic(BootMs());
      app.SetBruteForceProtectionStartDate(
          static_cast<unsigned long long>(QDateTime::currentMSecsSinceEpoch()));
      return 0;
    });
    Click(view, main, "journalButton");
    if ((page = WaitForPage(view, "passwordEntryPage")) == nullptr) return 17;
    EXPECT_TRUE(Shown(page, "lockoutText"));
    QQuickItem* field = FindItem(page, QStringLiteral("passwordField"));
    restartUnder(page, "password_lockout",
                 [&] { return Shown(page, "lockoutText") && !field->isEnabled(); });
    EXPECT_EQ(10, AskService([](vyl_vovuru::IAppStateManager& app) {
                return app.GetPasswordValidationFailedAttempts();
              }))
        << "the lock-out goes on";
    if (LeavePage(view, page, Back::HeaderControl, "mainPage") != main) return 18;
    return 0;
  };
  RunGuiHere();
}

// Where the page's buttons are on the screen once what changed is laid out
// (a grab lays the scene out and draws it).
std::vector<QPointF> ButtonPlaces(QQuickView* view, QQuickItem* page) {
  static_cast<void>(view->grabWindow());
  std::vector<QPointF> places;
  for (const char* name : {"scanButton", "updateButton", "journalButton", "settingsButton"}) {
    QQuickItem* button = FindItem(page, QLatin1String(name));
    places.push_back(button != nullptr ? button->mapToScene(QPointF(0, 0)) : QPointF(-1, -1));
  }
  return places;
}

// The texts of the items named `name` at or below `root`.
QStringList TextsOf(QQuickItem* root, const QString& name) {
  QStringList texts;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    if (item->objectName() == name) {
      texts << qt_test::WithoutBreakMarks(item->property("text").toString());
    }
    for (QQuickItem* child : item->childItems()) walk(child);
  };
  walk(root);
  return texts;
}

// The journal row whose texts hold `text`; null when none is shown.
QQuickItem* JournalRow(QQuickItem* list, const QString& text) {
  QQuickItem* content = list->property("contentItem").value<QQuickItem*>();
  if (content == nullptr) return nullptr;
  for (QQuickItem* row : content->childItems()) {
    std::function<bool(QQuickItem*)> holds = [&](QQuickItem* item) {
      if (item->property("text").toString().contains(text)) return true;
      for (QQuickItem* child : item->childItems()) {
        if (holds(child)) return true;
      }
      return false;
    };
    if (row->isVisible() && holds(row)) return row;
  }
  return nullptr;
}

// Writes `count` rows into the service's journal (the service stopped), as
// a device used for long holds them: dated a second apart, ending an hour
// ago; every fourth a finished scan with its counts, every fourth a
// detection, the others the application's starts.
void WriteJournalRows(int count) {
  const uint64_t hourAgo =
      static_cast<uint64_t>(QDateTime::currentMSecsSinceEpoch() - 3600 * 1000) * 10000 +
      116444736000000000ull;
  std::vector<zemsdk::journal::Event> events;
  for (int i = 0; i < count; ++i) {
    zemsdk::journal::Event& event = events.emplace_back();
    event.start = hourAgo - static_cast<uint64_t>(i) * 10'000'000ull;
    event.isSuccess = true;
    if (i % 4 == 0) {
      event.type = static_cast<app::journal::event_type::Enum>(2);
      event.initiator = 1;
      app::journal::ScanReportEvent report;
      report.filesScanned = 1000 + static_cast<uint64_t>(i);
      event.extendedInfo = app::journal::SerializeScanReportExtendedInfo(report);
    } else if (i % 4 == 1) {
      // A detection with a long path: the journal spans many of the
      // service's read windows (256 KiB each), as a real one does.
      event.type = static_cast<app::journal::event_type::Enum>(8);
      event.initiator = 1;
      app::journal::DetectEvent detect;
      detect.detectTimestamp = event.start;
      detect.fileName = "/home/user/Downloads/" + std::string(1200, 'd') + std::to_string(i);
      detect.detectVirusName = "EICAR-Test-File";
      event.extendedInfo = app::journal::SerializeDetectExtendedInfo(detect);
    } else {
      event.type = static_cast<app::journal::event_type::Enum>(i % 4 == 2 ? 0 : 1);
    }
  }
  journal_rows::WriteJournalEvents(events);
}

// What is wrong with the journal page's rows: one without its event, one
// out of order, or the newest older than `newestMs`; empty when nothing is.
std::string JournalRowsProblem(QAbstractItemModel* rows, qint64 newestMs) {
  if (rows == nullptr || rows->rowCount() == 0) return "no rows";
  QDateTime previous;
  for (int row = 0; row < rows->rowCount(); ++row) {
    const QDateTime start = rows->index(row, 0).data(JournalModel::StartRole).toDateTime();
    if (!start.isValid()) return "row " + std::to_string(row) + " has no event";
    if (row > 0 && start > previous) return "row " + std::to_string(row) + " is newer than above";
    previous = start;
  }
  const QDateTime newest = rows->index(0, 0).data(JournalModel::StartRole).toDateTime();
  if (newest.toMSecsSinceEpoch() < newestMs) {
    return "the top row is of " + newest.toString(Qt::ISODateWithMs).toStdString();
  }
  return {};
}

// The texts of the journal rows on the screen that are raw text ids or
// rows without a date.
QStringList RawJournalTexts(QQuickItem* list) {
  QStringList raw;
  for (const QString& text : VisibleTexts(list, "QQuickText")) {
    if (text.contains(QLatin1String("journal_")) || text.contains(qtTrId("journal_event_no_date")))
      raw << text;
  }
  return raw;
}

// A journal of 2,000 rows: the page open across a service restart shows
// the newest rows first, every row with its event; an event's details stay
// whole while the next restart brings rows, and no QML warning is logged.
TEST_F(GuiPages, TwoThousandJournalRowsAcrossRestartsAndADetailsPage) {
  ASSERT_TRUE(service_->Terminate(milliseconds(30000)));
  WriteJournalRows(2000);
  service_ = std::make_unique<Service>();
  ASSERT_FALSE(service_->Token().empty());
  g_insideTheLoop = [this] {
    QQuickView* view = TheView();
    if (view == nullptr) return 10;
    QQuickItem* main = IdleMainPage(view);
    if (main == nullptr) return 11;
    // The journal's last scan, shown on the main page, moves its buttons:
    // clicked once they are in place.
    EXPECT_TRUE(QTest::qWaitFor([&] { return Shown(main, "lastScanStatus"); }, 30000));
    static_cast<void>(view->grabWindow());
    QQuickItem* page = OpenBehindPassword(view, main, "journalButton", "journalPage");
    if (page == nullptr) return 12;
    QQuickItem* list = FindItem(page, QStringLiteral("journalList"));
    auto* rows = qobject_cast<QAbstractItemModel*>(list->property("model").value<QObject*>());
    if (rows == nullptr) return 13;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return rows->rowCount() > 2000 && JournalRowsProblem(rows, 0).empty(); }, 60000))
        << rows->rowCount() << " rows; " << JournalRowsProblem(rows, 0);
    // Restarts the service; true once the page holds more rows, the newest
    // written after `sinceMs`, all whole.
    const auto restart = [&](const char* name) {
      SCOPED_TRACE(name);
      const int before = rows->rowCount();
      const qint64 sinceMs = QDateTime::currentMSecsSinceEpoch();
      EXPECT_TRUE(service_->Terminate(milliseconds(30000)));
      service_ = std::make_unique<Service>();
      EXPECT_FALSE(service_->Token().empty());
      EXPECT_TRUE(QTest::qWaitFor(
          [&] {
            return rows->rowCount() > before && JournalRowsProblem(rows, sinceMs).empty();
          },
          60000))
          << before << " -> " << rows->rowCount() << " rows; "
          << JournalRowsProblem(rows, sinceMs);
    };

    restart("under the journal page");
    WaitForAFrame(view);
    EXPECT_EQ(RawJournalTexts(list), QStringList());
    Snap(view, "gui_journal_2000_rows_after_restart");

    // A scan's details.
    int scan = 0;
    while (scan < rows->rowCount() &&
           rows->index(scan, 0).data(JournalModel::TypeRole).toInt() != Journal::OnDemandScan)
      ++scan;
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, scan), Q_ARG(int, 1));
    WaitForAFrame(view);
    QQuickItem* row = JournalRow(list, qtTrId("journal_event_type_2"));
    if (row == nullptr) return 14;
    QTest::mouseClick(view, Qt::LeftButton, {},
                      row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint());
    QQuickItem* details = WaitForPage(view, "journalDetailsPage");
    if (details == nullptr) return 15;
    const QStringList values = TextsOf(details, QStringLiteral("detailValue"));
    // The initiator, the outcome, the files, the threats and the time.
    EXPECT_EQ(5, values.size()) << values.join('|').toStdString();
    restart("under the details page");
    WaitForAFrame(view);
    EXPECT_EQ(values, TextsOf(details, QStringLiteral("detailValue")));
    // A scan (as another GUI would start it) writes its rows meanwhile.
    const int beforeScan = rows->rowCount();
    // Told on a notification thread: heard on this one (a spy would be
    // written there while read and destroyed here).
    bool finished = false;
    QObject scanEnd;
    QObject::connect(AntivirusManager::Instance(), &AntivirusManager::ScanFinished, &scanEnd,
                     [&finished] { finished = true; });
    AntivirusManager::Instance()->StartScan();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return finished && rows->rowCount() > beforeScan && JournalRowsProblem(rows, 0).empty();
        },
        60000))
        << beforeScan << " -> " << rows->rowCount() << " rows; " << JournalRowsProblem(rows, 0);
    EXPECT_EQ(details, WaitForPage(view, "journalDetailsPage"));
    WaitForAFrame(view);
    EXPECT_EQ(values, TextsOf(details, QStringLiteral("detailValue")));
    const QStringList warnings = TakeWarnings();
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
    Snap(view, "gui_journal_details_after_restart");

    if (LeavePage(view, details, Back::BackKey, "journalPage") != page) return 16;
    QMetaObject::invokeMethod(list, "positionViewAtBeginning");
    WaitForAFrame(view);
    EXPECT_EQ(JournalRowsProblem(rows, 0), "");
    EXPECT_EQ(RawJournalTexts(list), QStringList());
    Snap(view, "gui_journal_2000_rows_back_from_details");
    if (LeavePage(view, page, Back::HeaderControl, "mainPage") != main) return 17;
    return 0;
  };
  RunGuiHere();
}

// Drags the list's scroll bar from its top to its bottom and back, as a
// user does.
void DragScrollBarToTheEndAndBack(QQuickView* view, QQuickItem* list) {
  QQuickItem* bar = nullptr;
  for (QQuickItem* child : list->childItems()) {
    if (child->inherits("QQuickScrollBar") && child->isVisible()) bar = child;
  }
  ASSERT_NE(bar, nullptr);
  const auto at = [&](double y) {
    return bar->mapToScene(QPointF(bar->width() / 2, y)).toPoint();
  };
  const double top = 4, bottom = bar->height() - 4;
  for (const auto& [from, to] : {std::make_pair(top, bottom), std::make_pair(bottom, top)}) {
    QTest::mousePress(view, Qt::LeftButton, {}, at(from));
    for (int step = 1; step <= 10; ++step) QTest::mouseMove(view, at(from + (to - from) * step / 10), 20);
    QTest::mouseRelease(view, Qt::LeftButton, {}, at(to), 20);
    const char* const end = to > from ? "atYEnd" : "atYBeginning";
    EXPECT_TRUE(QTest::qWaitFor([&] { return list->property(end).toBool(); }, 10000)) << end;
  }
}

// A scan that deletes 5,000 files, the journal page opened once its first
// rows came: the newest row is on top while rows still come; once the scan
// is through the page lists every row the service counts, the scan's own
// with every file it deleted (a row larger than the service's read window),
// and the service and the GUI are idle again. Then, the scroll bar dragged
// to the end and back, a details page is open across a scan and a restart:
// back on the page its top is the newest row. (The page held nothing while
// rows came, then a few rows for good while the service spun asking for the
// large one; later it went on rendering for many minutes.)
TEST_F(GuiPages, AScanOfThousandsOfDeletionsUnderTheJournalPage) {
  constexpr int kThreats = 5000;
  const std::string bulk = sample_ + "/downloads-archive";
  ASSERT_TRUE(PutThreats(bulk, kThreats));
  g_insideTheLoop = [this] {
    QQuickView* view = TheView();
    if (view == nullptr) return 10;
    QQuickItem* main = IdleMainPage(view);
    if (main == nullptr) return 11;
    AntivirusManager* manager = AntivirusManager::Instance();
    // The rows the service tells of, and the scan's end.
    uint64_t newestTold = 0;
    int detectionsTold = 0;
    QObject::connect(&gui::JournalNotifications(), &gui::JournalEvents::EventJournalNew, view,
                     [&](const zemsdk::journal::Event& event) {
                       newestTold = std::max<uint64_t>(newestTold, event.start);
                       detectionsTold += static_cast<int>(event.type) == Journal::ThreatDetected;
                     });
    bool finished = false;
    QObject::connect(manager, &AntivirusManager::ScanFinished, view, [&] { finished = true; });
    // The password typed first: the page opens as soon as rows come.
    static_cast<void>(view->grabWindow());  // the buttons in their place
    Click(view, main, "journalButton");
    QQuickItem* password = WaitForPage(view, "passwordEntryPage");
    if (password == nullptr) return 12;
    EXPECT_EQ(password->property("target").toString(), QStringLiteral("JournalPage.qml"));
    Type(view, password, "passwordField", "Password1!");
    const qint64 scanMs = QDateTime::currentMSecsSinceEpoch();
    manager->StartScan();
    EXPECT_TRUE(QTest::qWaitFor([&] { return detectionsTold > 0; }, 120000));
    Click(view, password, "continueButton");
    QQuickItem* page = WaitForPage(view, "journalPage");
    if (page == nullptr) return 12;
    QQuickItem* list = FindItem(page, QStringLiteral("journalList"));
    auto* rows = qobject_cast<JournalFilterProxyModel*>(list->property("model").value<QObject*>());
    if (rows == nullptr) return 13;
    auto* model = qobject_cast<JournalModel*>(rows->sourceModel());
    uint64_t counted = 0;
    QObject::connect(model, &JournalModel::RowsCount, view, [&](uint64_t count) { counted = count; });

    // While rows come, the newest on top.
    const auto newestOnTop = [&] {
      return rows->rowCount() > 0 && newestTold != 0 &&
             rows->index(0, 0).data(JournalModel::StartRole).toDateTime() == JournalTimeToDateTime(newestTold);
    };
    // Judged as the page puts each row in (the notices of a slow build's
    // GUI may all be on their way before the page opens: the page then
    // handles them while a wait that looks between events sees none come).
    // A build whose GUI is far slower than the scan (the thread sanitizer's)
    // may show the page only once it has handled every notice: then no row
    // comes while it is open, and there is nothing to judge.
    const bool comingAtOpen = !finished && detectionsTold < kThreats;
    bool shownWhileComing = false;
    const QMetaObject::Connection judge =
        QObject::connect(rows, &QAbstractItemModel::rowsInserted, view, [&] {
          shownWhileComing = shownWhileComing || (!finished && detectionsTold < kThreats && newestOnTop());
        });
    static_cast<void>(QTest::qWaitFor([&] { return shownWhileComing || finished; }, 120000));
    QObject::disconnect(judge);
    if (comingAtOpen) {
      EXPECT_TRUE(shownWhileComing) << detectionsTold << " rows told, " << rows->rowCount() << " held";
    } else {
      std::cout << "the page opened once the GUI had handled every row's notice (" << detectionsTold
                << " told): the newest on top while rows come not judged\n";
    }
    Snap(view, "gui_journal_while_a_scan_deletes");

    // Through: every row the service counts, once, in order; the scan's
    // row with every file it deleted.
    int scanRow = -1;
    int detections = 0;
    const auto whole = [&] {
      if (!finished || counted == 0 || counted != static_cast<uint64_t>(model->rowCount())) return false;
      scanRow = -1;
      detections = 0;
      for (int row = 0; row < rows->rowCount(); ++row) {
        const QModelIndex index = rows->index(row, 0);
        if (index.data(JournalModel::StartRole).toDateTime().toMSecsSinceEpoch() < scanMs - 1000) continue;
        const int type = index.data(JournalModel::TypeRole).toInt();
        detections += type == Journal::ThreatDetected;
        if (type == Journal::OnDemandScan && scanRow < 0) scanRow = row;
      }
      return scanRow >= 0 && detections == kThreats + 2;
    };
    EXPECT_TRUE(QTest::qWaitFor(whole, 120000))
        << counted << " counted, " << model->rowCount() << " held, " << detections << " detections";
    EXPECT_EQ(JournalRowsProblem(rows, 0), "");
    if (scanRow < 0) return 14;
    QPointer<QObject> details = rows->detailsAt(scanRow).value<QObject*>();
    if (details.isNull()) return 15;
    EXPECT_EQ(details->property("deletedFiles").toStringList().size(), kThreats + 2);
    delete details.data();
    // Loaded: the service does nothing more for the page.
    const long before = service_process::CpuTicks(service_->Pid());
    QElapsedTimer measured;
    measured.start();
    QTest::qWait(3000);  // a measurement over a fixed time, not a wait for an event
    const double share = static_cast<double>(service_process::CpuTicks(service_->Pid()) - before) /
                         static_cast<double>(sysconf(_SC_CLK_TCK)) / (measured.elapsed() / 1000.0);
    EXPECT_LT(share, 0.25) << "the service's share of a core with the page loaded";
    // Nor the GUI: the page shows what it holds and renders nothing more.
    const QString rendering = qt_test::RendersOn(view);
    EXPECT_TRUE(rendering.isEmpty()) << rendering.toStdString();
    WaitForAFrame(view);
    EXPECT_EQ(RawJournalTexts(list), QStringList());
    Snap(view, "gui_journal_after_5000_deletions");

    // The scroll bar to the end and back, the scan's details, and a scan and
    // a restart under them.
    DragScrollBarToTheEndAndBack(view, list);
    QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, scanRow), Q_ARG(int, 1));
    WaitForAFrame(view);
    QQuickItem* row = JournalRow(list, qtTrId("journal_event_type_2"));
    if (row == nullptr) return 16;
    QTest::mouseClick(view, Qt::LeftButton, {},
                      row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint());
    QQuickItem* detailsPage = WaitForPage(view, "journalDetailsPage");
    if (detailsPage == nullptr) return 17;
    Snap(view, "gui_journal_details_of_5000_deletions");
    std::ofstream(sample_ + "/again.com") << kEicar;
    finished = false;
    manager->StartScan();
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished; }, 120000));
    const qint64 restartMs = QDateTime::currentMSecsSinceEpoch();
    EXPECT_TRUE(service_->Terminate(milliseconds(30000)));
    service_ = std::make_unique<Service>();
    EXPECT_FALSE(service_->Token().empty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return JournalRowsProblem(rows, restartMs).empty(); }, 120000))
        << JournalRowsProblem(rows, restartMs);
    EXPECT_EQ(detailsPage, WaitForPage(view, "journalDetailsPage"));
    if (LeavePage(view, detailsPage, Back::BackKey, "journalPage") != page) return 18;
    QMetaObject::invokeMethod(list, "positionViewAtBeginning");
    WaitForAFrame(view);
    EXPECT_EQ(JournalRowsProblem(rows, restartMs), "") << "the newest rows on top after Back";
    // The row on top of the list is the newest.
    QQuickItem* top = nullptr;
    for (QQuickItem* item : list->property("contentItem").value<QQuickItem*>()->childItems()) {
      if (item->inherits("QQuickItemDelegate") && item->isVisible() && (top == nullptr || item->y() < top->y()))
        top = item;
    }
    const std::string newestType =
        "journal_event_type_" + std::to_string(rows->index(0, 0).data(JournalModel::TypeRole).toInt());
    const QStringList topTexts = top == nullptr ? QStringList() : VisibleTexts(top, "QQuickText");
    EXPECT_TRUE(topTexts.contains(qtTrId(newestType.c_str()))) << topTexts.join('|').toStdString();
    EXPECT_EQ(RawJournalTexts(list), QStringList());
    const QStringList warnings = TakeWarnings();
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
    Snap(view, "gui_journal_back_after_a_scan_and_a_restart");
    if (LeavePage(view, page, Back::HeaderControl, "mainPage") != main) return 19;
    return 0;
  };
  RunGuiHere();
}

// A scan of 20,000 files the user starts and stops at once: the page says
// "Scan stopped" with the files checked and the journal keeps it as stopped.
// A whole scan then deletes the threats, and the journal shows each as a
// threat whose file was deleted. The buttons never move.
TEST_F(GuiEntry, AStoppedScanTheJournalOfThreatsAndButtonsThatStayInPlace) {
  const std::string bulk = sample_ + "/bulk";
  ASSERT_EQ(0, fakes::RunShell("mkdir -p " + bulk + " && cd " + bulk +
                               " && seq -f 'file%05g.txt' 1 20000 | xargs -n 2000 sh -c 'for f; do "
                               "echo clean > $f; done' sh")
                   .status);
  Provision("Daily",
            R"("vyl_eula_accepted": true, "vyl_password_hash": ")" + kPasswordDigest + R"(")");
  Service service;
  ASSERT_FALSE(service.Token().empty());
  AskService([](vyl_vovuru::IAppStateManager& app) {
    app.SetWizardCompleted();
    return 0;
  });

  g_insideTheLoop = [this, bulk] {
    QQuickView* view = TheView();
    if (view == nullptr) return 10;
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view));
    QQuickItem* page = WaitForPage(view, "mainPage", 60000);
    if (page == nullptr) return 11;
    AntivirusManager* manager = AntivirusManager::Instance();
    auto text = [&](const char* name) {
      QQuickItem* item = FindItem(page, QLatin1String(name));
      return item != nullptr && item->isVisible() ? item->property("text").toString() : QString();
    };
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return manager->GetCachedState() == AntivirusManager::SdkState::Idle; }, 60000));
    const std::vector<QPointF> places = ButtonPlaces(view, page);

    Click(view, page, "scanButton");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          QQuickItem* activity = FindItem(page, QStringLiteral("activity"));
          return manager->GetCachedState() == AntivirusManager::SdkState::Scanning &&
                 activity != nullptr && activity->opacity() > 0;
        },
        60000));
    EXPECT_EQ(ButtonPlaces(view, page), places) << "the scan's start moved the buttons";
    // Stopped part way, as the user sees it go.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return FindItem(page, QStringLiteral("progress"))->property("value").toDouble() >= 1;
        },
        60000));
    Click(view, page, "scanButton");  // reads "Stop scan" now
    Snap(view, "gui_main_page_stopping_scan");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return text("lastScanStatus") == qtTrId("main_screen_status_scan_stopped"); },
        120000))
        << text("lastScanStatus").toStdString();
    EXPECT_TRUE(text("lastScanDetails").contains(GetString(17).section('%', 0, 0).trimmed()))
        << text("lastScanDetails").toStdString();
    EXPECT_FALSE(text("lastScanDetails").contains(GetString(17).arg(0)))
        << "some files were checked";
    EXPECT_EQ(ButtonPlaces(view, page), places) << "the result lines moved the buttons";
    // Not the all-clear: the top line says that not every file was checked.
    EXPECT_EQ(text("stateText"), qtTrId("main_page_state_scan_stopped"));
    EXPECT_TRUE(FindItem(page, QStringLiteral("stateIcon"))
                    ->property("source")
                    .toString()
                    .endsWith(QStringLiteral("stat_at.svg")));
    Snap(view, "gui_main_page_scan_stopped");

    // A whole scan of what is left.
    EXPECT_EQ(0, fakes::RunShell("rm -rf " + bulk).status);
    Click(view, page, "scanButton");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return manager->GetCachedState() == AntivirusManager::SdkState::Idle &&
                 text("lastScanStatus").startsWith(qtTrId("main_screen_status_scan_finished"));
        },
        120000))
        << text("lastScanStatus").toStdString();
    EXPECT_FALSE(Exists(sample_ + "/eicar.com"));
    EXPECT_EQ(ButtonPlaces(view, page), places);
    EXPECT_NE(text("stateText"), qtTrId("main_page_state_scan_stopped"));
    Snap(view, "gui_main_page_after_whole_scan");

    // A link to an infected file outside the scanned folder: the scan removes
    // only the link and keeps the file, so the page does not give the all-clear.
    const std::string outside = dir_ / "outside.com";
    std::ofstream(outside) << kEicar;
    EXPECT_EQ(0, symlink(outside.c_str(), (sample_ + "/to-outside").c_str()));
    Click(view, page, "scanButton");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return manager->GetCachedState() == AntivirusManager::SdkState::Idle &&
                 !Exists(sample_ + "/to-outside") &&
                 text("stateText") == qtTrId("main_page_state_threat_kept");
        },
        120000))
        << text("stateText").toStdString();
    EXPECT_TRUE(Exists(outside));
    // The journal's word for the outcome, and the number of threats kept.
    EXPECT_EQ(text("lastScanStatus"), qtTrId("main_page_status_scan_threats_kept"));
    EXPECT_TRUE(
        text("lastScanDetails").endsWith(qtTrId("main_page_status_details_threats_kept").arg(1)))
        << text("lastScanDetails").toStdString();
    EXPECT_TRUE(FindItem(page, QStringLiteral("stateIcon"))
                    ->property("source")
                    .toString()
                    .endsWith(QStringLiteral("stat_at.svg")));
    EXPECT_EQ(ButtonPlaces(view, page), places);
    Snap(view, "gui_main_page_link_target_kept");

    // The journal, behind the password.
    Click(view, page, "journalButton");
    if ((page = WaitForPage(view, "passwordEntryPage")) == nullptr) return 12;
    Type(view, page, "passwordField", "Password1!");
    Click(view, page, "continueButton");
    if ((page = WaitForPage(view, "journalPage")) == nullptr) return 13;
    QQuickItem* list = FindItem(page, QStringLiteral("journalList"));
    if (list == nullptr) return 14;
    QQuickItem* stoppedRow = nullptr;
    QQuickItem* threatRow = nullptr;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          stoppedRow = JournalRow(list, qtTrId("journal_outcome_stopped"));
          threatRow = JournalRow(list, qtTrId("journal_outcome_threat_deleted"));
          return stoppedRow != nullptr && threatRow != nullptr;
        },
        30000));
    if (threatRow == nullptr) return 15;
    QQuickItem* mark = FindItem(threatRow, QStringLiteral("mark"));
    if (mark == nullptr) return 17;
    EXPECT_NE(mark->property("color").value<QColor>(), QColor("#3bb273"))
        << "a threat is not marked as a success";
    Snap(view, "gui_journal_after_scans");

    QTest::mouseClick(
        view, Qt::LeftButton, {},
        threatRow->mapToScene(QPointF(threatRow->width() / 2, threatRow->height() / 2)).toPoint());
    if ((page = WaitForPage(view, "journalDetailsPage")) == nullptr) return 16;
    const QStringList values = TextsOf(page, QStringLiteral("detailValue"));
    EXPECT_TRUE(values.contains(qtTrId("journal_details_action_deleted")))
        << values.join('|').toStdString();
    EXPECT_FALSE(values.contains(QString()))
        << "no empty detail: " << values.join('|').toStdString();
    EXPECT_FALSE(values.contains(qtTrId("journal_outcome_success")))
        << values.join('|').toStdString();
    Snap(view, "gui_journal_threat_details");
    return 0;
  };
  RunGuiHere();
  service.Signal(SIGTERM);
  EXPECT_EQ(0, service.WaitExit(milliseconds(5000)));
}

// A scan the service's end (kill -9) cuts short: while the service is down
// the main page says so, shows no progress and no Stop. Started again, the
// service has journalled the scan as interrupted, and the main page tells
// the files it deleted as at least as many as the journal kept, never more
// than are gone from the disk.
TEST_F(GuiPages, TheMainPageWhileAKilledServiceIsDown) {
  // The engine's misbehaving bases and a file it sleeps on, made first and
  // deepest so that the walk takes it last: the scan is still running at the
  // kill however fast it went through the rest.
  ASSERT_TRUE(service_->Terminate(milliseconds(30000)));
  ASSERT_TRUE(service_process::InstallTestBases(dir_.path(), "--make-marker-bases"));
  // Unpacked anew from that archive at the next start.
  ASSERT_EQ(0, fakes::RunShell(std::string("rm -rf ") + service::kBasesUnpackFolder).status);
  const std::string hold = sample_ + "/hold/deeper/sleep.bin";
  ASSERT_EQ(0, fakes::RunShell("mkdir -p " + sample_ + "/hold/deeper").status);
  std::ofstream(hold) << "VYL-TEST-SLEEP";
  service_ = std::make_unique<Service>();
  ASSERT_FALSE(service_->Token().empty());
  const std::string bulk = sample_ + "/bulk";
  ASSERT_EQ(0, mkdir(bulk.c_str(), 0755));
  // A threat after every 66 clean files: whichever order the folder is
  // listed in, deletions come early and the scan goes on long after.
  std::vector<std::string> threats = {sample_ + "/eicar.com", sample_ + "/inner/eicar2.txt"};
  for (int i = 0; i < 20000; ++i) {
    std::ofstream(bulk + "/file" + std::to_string(i) + ".txt") << "clean\n";
    if (i % 66 != 33 || threats.size() >= 302) continue;
    threats.push_back(bulk + "/threat" + std::to_string(i) + ".com");
    std::ofstream(threats.back()) << kEicar;
  }
  ASSERT_EQ(302u, threats.size());
  const auto gone = [threats] {
    return std::count_if(threats.begin(), threats.end(),
                         [](const std::string& file) { return !Exists(file); });
  };
  g_insideTheLoop = [this, &gone, &hold] {
    QQuickView* view = TheView();
    if (view == nullptr) return 10;
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view));
    QQuickItem* page = IdleMainPage(view);
    if (page == nullptr) return 11;
    static_cast<void>(ButtonPlaces(view, page));  // laid out where the click goes
    AntivirusManager* manager = AntivirusManager::Instance();
    auto text = [&](const char* name) {
      QQuickItem* item = FindItem(page, QLatin1String(name));
      return item != nullptr && item->isVisible() ? item->property("text").toString() : QString();
    };
    auto activity = [&] { return FindItem(page, QStringLiteral("activity"))->opacity(); };
    auto progress = [&] {
      return FindItem(page, QStringLiteral("progress"))->property("value").toDouble();
    };
    Click(view, page, "scanButton");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return manager->GetCachedState() == AntivirusManager::SdkState::Scanning &&
                 activity() > 0 && progress() >= 1 && gone() > 0;
        },
        60000))
        << "state " << static_cast<int>(manager->GetCachedState()) << ", activity " << activity()
        << ", progress " << progress() << ", files gone " << gone();
    // A deletion's row is in the journal: the journal's reads wait for its
    // queued writes.
    bool detectionRead = false;
    int answers = 0;
    const QMetaObject::Connection fetched =
        QObject::connect(manager, &AntivirusManager::EventJournalEventsFetched, view,
                         [&](std::vector<zemsdk::journal::Event> events, uint64_t) {
                           ++answers;
                           for (const auto& event : events) detectionRead |= event.type == 8;
                         });
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          const int asked = answers;
          manager->AppStateManager()->FetchJournalEvents(0, 50);
          static_cast<void>(QTest::qWaitFor([&] { return answers > asked; }, 10000));
          return detectionRead;
        },
        60000));
    QObject::disconnect(fetched);
    service_->Signal(SIGKILL);
    EXPECT_GE(service_->WaitExit(milliseconds(30000)), 0);
    const long deleted = gone();
    EXPECT_TRUE(QTest::qWaitFor([&] { return Shown(page, "serviceUnavailable"); }, 10000));
    // Past the status tick: the page stays as it is told now.
    QTest::qWait(MainPageController::kStatusTimerMs + 500);
    EXPECT_EQ(text("stateText"), qtTrId("main_page_state_unavailable"));
    EXPECT_EQ(activity(), 0.0) << "the killed scan's progress is still shown";
    EXPECT_EQ(text("scanButton"), qtTrId("main_screen_scan_button_text_idle"));
    Snap(view, "gui_main_page_service_killed_mid_scan");

    // Back, the service goes on by itself and tells the scan as interrupted
    // (the journal holds a row for at least one of the deletions); nothing
    // it scans from now on sleeps.
    EXPECT_EQ(0, ::unlink(hold.c_str()));
    service_ = std::make_unique<Service>();
    EXPECT_FALSE(service_->Token().empty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !Shown(page, "serviceUnavailable"); }, 120000));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return text("lastScanStatus") == qtTrId("main_page_status_scan_interrupted"); },
        60000))
        << text("lastScanStatus").toStdString();
    const QString details = text("lastScanDetails");
    const QRegularExpressionMatch told =
        QRegularExpression(QStringLiteral("deleted: at least ([^\\n]+)")).match(details);
    EXPECT_TRUE(told.hasMatch()) << details.toStdString();
    const long journalled =
        told.captured(1).remove(QRegularExpression(QStringLiteral("\\D"))).toLong();
    EXPECT_GE(journalled, 1) << details.toStdString();
    EXPECT_LE(journalled, deleted) << details.toStdString();
    // Every file it deleted was checked.
    const QRegularExpressionMatch checked =
        QRegularExpression(QStringLiteral("at least ([^,\\n]+), deleted")).match(details);
    EXPECT_GE(checked.captured(1).remove(QRegularExpression(QStringLiteral("\\D"))).toLong(),
              journalled)
        << details.toStdString();
    std::printf("killed scan: %ld files gone from the disk, the page says deleted: at least %ld\n",
                deleted, journalled);
    // Its buttons on again once the service's start is done.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return manager->GetCachedState() == AntivirusManager::SdkState::Idle &&
                 FindItem(page, QStringLiteral("scanButton"))->isEnabled();
        },
        60000));
    WaitForAFrame(view);
    Snap(view, "gui_main_page_killed_scan_deleted");
    return 0;
  };
  RunGuiHere();
}

// A custom update source saved on its page (a server on loopback that never
// finishes a download), an update started, the service killed (kill -9)
// while the server sends and started again: the main page says the update
// was interrupted, not failed, and the journal's record of it is
// "interrupted" and names that source, its password masked.
TEST_F(GuiPages, AKilledUpdateIsToldInterruptedWithItsSource) {
  const int port = fakes::FreePort();
  const std::string requests = dir_ / "requests.log";
  fakes::Process server;
  server.start({"/usr/bin/python3", SLOW_HTTP_SERVER, std::to_string(port), requests},
               dir_ / "server.out");
  ASSERT_TRUE(fakes::WaitForPort(port)) << Read(dir_ / "server.out");
  const std::string typed = "http://user:s3cret@127.0.0.1:" + std::to_string(port) + "/slow/";
  const QString shown =
      QStringLiteral("http://user:****@127.0.0.1:%1/slow/").arg(QString::number(port));
  g_insideTheLoop = [&] {
    QQuickView* view = TheView();
    if (view == nullptr) return 10;
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view));
    QQuickItem* main = IdleMainPage(view);
    if (main == nullptr) return 11;
    static_cast<void>(ButtonPlaces(view, main));  // laid out where the click goes
    auto text = [&](QQuickItem* page, const char* name) {
      QQuickItem* item = FindItem(page, QLatin1String(name));
      return item != nullptr && item->isVisible() ? item->property("text").toString() : QString();
    };

    // The source, saved as a user does.
    QQuickItem* settings = OpenBehindPassword(view, main, "settingsButton", "settingsPage");
    if (settings == nullptr) return 12;
    Click(view, settings, "updateSourceItem");
    QQuickItem* page = WaitForPage(view, "updateSourcePage");
    if (page == nullptr) return 13;
    Click(view, page, "source1");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return FindItem(page, QStringLiteral("urlField"))->isEnabled(); }, 10000));
    Type(view, page, "urlField", typed.c_str());
    Click(view, page, "saveSourceButton");
    EXPECT_TRUE(QTest::qWaitFor([&] { return Shown(page, "savedSource"); }, 10000))
        << text(page, "urlHint").toStdString();
    if (LeavePage(view, page, Back::Escape, "settingsPage") != settings) return 14;
    if (LeavePage(view, settings, Back::Escape, "mainPage") != main) return 15;

    // Killed while its download is open.
    Click(view, main, "updateButton");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return AntivirusManager::Instance()->GetCachedState() ==
                     AntivirusManager::SdkState::Updating &&
                 Read(requests).find("GET /slow/") != std::string::npos;
        },
        60000))
        << Read(requests);
    service_->Signal(SIGKILL);
    EXPECT_GE(service_->WaitExit(milliseconds(30000)), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return Shown(main, "serviceUnavailable"); }, 10000));
    service_ = std::make_unique<Service>();
    EXPECT_FALSE(service_->Token().empty());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return !Shown(main, "serviceUnavailable") &&
                 text(main, "basesStatus") == qtTrId("main_page_status_update_interrupted");
        },
        120000))
        << text(main, "basesStatus").toStdString();
    EXPECT_NE(text(main, "basesStatus").toStdString(), GetString(22).toStdString());
    // Its buttons on again once the service's start is done.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return AntivirusManager::Instance()->GetCachedState() ==
                     AntivirusManager::SdkState::Idle &&
                 FindItem(main, QStringLiteral("updateButton"))->isEnabled();
        },
        60000));
    WaitForAFrame(view);
    Snap(view, "gui_main_page_update_interrupted");

    // The journal's record of it.
    QQuickItem* journal = OpenBehindPassword(view, main, "journalButton", "journalPage");
    if (journal == nullptr) return 16;
    QQuickItem* list = FindItem(journal, QStringLiteral("journalList"));
    if (list == nullptr) return 17;
    QQuickItem* row = nullptr;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return (row = JournalRow(list, qtTrId("journal_outcome_interrupted"))) != nullptr; },
        30000));
    if (row == nullptr) return 18;
    Snap(view, "gui_journal_update_interrupted");
    QTest::mouseClick(view, Qt::LeftButton, {},
                      row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint());
    QQuickItem* details = WaitForPage(view, "journalDetailsPage");
    if (details == nullptr) return 19;
    const QStringList values = TextsOf(details, QStringLiteral("detailValue"));
    EXPECT_TRUE(values.contains(qtTrId("journal_outcome_interrupted")))
        << values.join('|').toStdString();
    EXPECT_TRUE(values.contains(shown)) << values.join('|').toStdString();
    EXPECT_FALSE(values.join('|').contains(QStringLiteral("s3cret")))
        << values.join('|').toStdString();
    Snap(view, "gui_journal_details_update_interrupted");
    return 0;
  };
  RunGuiHere();
}

// Two threats kept (links to infected files outside the scanned folder):
// the headline's words agree with the number. The update source's stored
// password shows masked when its page is opened; saved unedited, the stored
// password stays.
TEST_F(GuiPages, TwoThreatsKeptAndAStoredPasswordShownMasked) {
  for (const char* name : {"one", "two"}) {
    const std::string outside = dir_ / (std::string("outside-") + name + ".com");
    std::ofstream(outside) << kEicar;
    ASSERT_EQ(0, symlink(outside.c_str(), (sample_ + "/to-" + name).c_str()));
  }
  const std::string raw = "http://user:s3cret@127.0.0.1:9/auth";
  AskService([&raw](vyl_vovuru::IAppStateManager& app) {
    app.SetUpdateSource(raw, raw + "/");
    app.SetUpdateSourceRadioUiIndex(1);
    return 0;
  });
  g_insideTheLoop = [this, &raw] {
    QQuickView* view = TheView();
    if (view == nullptr) return 10;
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view));
    QQuickItem* main = IdleMainPage(view);
    if (main == nullptr) return 11;
    static_cast<void>(ButtonPlaces(view, main));  // laid out where the click goes
    auto text = [&](QQuickItem* page, const char* name) {
      QQuickItem* item = FindItem(page, QLatin1String(name));
      return item != nullptr && item->isVisible() ? item->property("text").toString() : QString();
    };
    Click(view, main, "scanButton");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return AntivirusManager::Instance()->GetCachedState() ==
                     AntivirusManager::SdkState::Idle &&
                 text(main, "lastScanDetails")
                     .endsWith(qtTrId("main_page_status_details_threats_kept").arg(2));
        },
        120000))
        << text(main, "lastScanDetails").toStdString();
    EXPECT_EQ(text(main, "stateText"), QStringLiteral("Threats were found and not deleted"));
    Snap(view, "gui_main_page_two_threats_kept");

    QQuickItem* settings = OpenBehindPassword(view, main, "settingsButton", "settingsPage");
    if (settings == nullptr) return 12;
    for (int opened = 0; opened < 2; ++opened) {
      Click(view, settings, "updateSourceItem");
      QQuickItem* page = WaitForPage(view, "updateSourcePage");
      if (page == nullptr) return 13;
      EXPECT_TRUE(QTest::qWaitFor(
          [&] {
            return text(page, "urlField") == QStringLiteral("http://user:****@127.0.0.1:9/auth");
          },
          10000))
          << text(page, "urlField").toStdString();
      if (opened == 0) Snap(view, "gui_update_source_password_masked");
      Click(view, page, "saveSourceButton");
      EXPECT_TRUE(QTest::qWaitFor([&] { return Shown(page, "savedSource"); }, 10000));
      std::string stored[2];
      AskService([&stored](vyl_vovuru::IAppStateManager& app) {
        app.GetUpdateSource(stored[0], stored[1]);
        return 0;
      });
      EXPECT_EQ(stored[0], raw);
      EXPECT_EQ(stored[1], raw + "/");
      if (LeavePage(view, page, Back::Escape, "settingsPage") != settings) return 14;
    }
    return 0;
  };
  RunGuiHere();
}

}  // namespace
}  // namespace gui_test
