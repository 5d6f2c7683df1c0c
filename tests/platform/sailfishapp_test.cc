/*
 * Tests SailfishApp. application must build a QGuiApplication, and createView must load a QML page
 * that reads Silica Theme values with no warning, getting the expected sizes and colour. pathTo
 * must name a data file under the executable's ../share/<name>/ folder, or under
 * SAILFISHAPP_DATA_DIR when that is set. A global test environment gives Qt a private runtime
 * folder for the whole run. Record collects Qt messages while the page loads.
 */
#include "sailfishapp.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QStringList>
#include <QVariant>
#include <memory>

#include "fakes/temp_dir.h"

// Qt 5's offscreen platform never frees the screen it adds.
extern "C" const char* __lsan_default_suppressions() { return "leak:libqoffscreen.so\n"; }

// Debian's Qt is not instrumented: its locks and atomics (the QML engine's
// threads) are invisible to ThreadSanitizer, so what it does inside looks racy.
extern "C" const char* __tsan_default_suppressions() {
  // Each called_from_lib line hides every report raised inside that library; each race_top line
  // hides only races whose top frame lies in it.
  return "called_from_lib:libQt5Core.so.5\n"
         "called_from_lib:libQt5Gui.so.5\n"
         "called_from_lib:libQt5Qml.so.5\n"
         "called_from_lib:libQt5Quick.so.5\n"
         "called_from_lib:libglib-2.0.so.0\n"
         "race_top:libQt5Core.so.5\n"
         "race_top:libQt5Qml.so.5\n"
         "race_top:libQt5Quick.so.5\n";
}

namespace {

// Qt's runtime folder, private to the run and removed after it (without one
// Qt makes /tmp/runtime-$USER and leaves it).
class PrivateRuntimeFolder : public testing::Environment {
 public:
  void SetUp() override {
    folder_ = std::make_unique<fakes::TempDir>();
    setenv("XDG_RUNTIME_DIR", folder_->path().c_str(), 1);
  }
  void TearDown() override { folder_.reset(); }

 private:
  std::unique_ptr<fakes::TempDir> folder_;
};
// The registration runs at static initialization, before any test starts, and gtest takes
// ownership of the object.
const testing::Environment* const kPrivateRuntimeFolder =
    testing::AddGlobalTestEnvironment(new PrivateRuntimeFolder);

// Filled by Record only while the page loads; cleared before each load.
QStringList g_messages;

void Record(QtMsgType type, const QMessageLogContext&, const QString& text) {
  // Debug and info output is dropped, so only warnings and worse fail the test.
  if (type != QtDebugMsg && type != QtInfoMsg) g_messages << text;
}

// The application object with its own arguments.
struct App {
  int argc = 1;
  char name[16] = "vyl-test";
  char* argv[2] = {name, nullptr};
  // argc and argv are members declared before app, so they are initialized first and stay valid
  // for the application's lifetime, as Qt requires.
  std::unique_ptr<QGuiApplication> app{SailfishApp::application(argc, argv)};
};

TEST(SailfishApp, AViewLoadsAPageReadingTheThemeWithoutWarnings) {
  // Set before the application exists, so no display server is needed.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  App app;
  ASSERT_NE(app.app, nullptr);
  fakes::TempDir dir;
  const QString page = QString::fromStdString(dir.path() + "/page.qml");
  QFile file(page);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(
      "import QtQuick 2.0\n"
      "import Sailfish.Silica 1.0\n"
      "Item {\n"
      "  property real large: Theme.fontSizeLarge\n"
      "  property real extraSmall: Theme.fontSizeExtraSmall\n"
      "  property real smallItem: Theme.itemSizeSmall\n"
      "  property real spacing: Theme.paddingLarge * 1.1\n"
      "  property color header: Theme.secondaryHighlightColor\n"
      "}\n");
  file.close();

  g_messages.clear();
  const QtMessageHandler previous = qInstallMessageHandler(Record);
  std::unique_ptr<QQuickView> view(SailfishApp::createView());
  view->setSource(QUrl::fromLocalFile(page));
  // The earlier handler is restored before the assertions, so their own output is not recorded.
  qInstallMessageHandler(previous);
  ASSERT_EQ(view->status(), QQuickView::Ready) << g_messages.join('\n').toStdString();
  EXPECT_TRUE(g_messages.isEmpty()) << g_messages.join('\n').toStdString();
  QQuickItem* root = view->rootObject();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->property("large").toReal(), 40.0);
  EXPECT_EQ(root->property("extraSmall").toReal(), 24.0);
  EXPECT_EQ(root->property("smallItem").toReal(), 80.0);
  // 26.4 is paddingLarge times 1.1, which makes paddingLarge 24. It is compared with a tolerance
  // because 1.1 is inexact in binary.
  EXPECT_NEAR(root->property("spacing").toReal(), 26.4, 1e-9);
  EXPECT_EQ(root->property("header").value<QColor>(), QColor("#5aa9e0"));
  EXPECT_EQ(view->resizeMode(), QQuickView::SizeRootObjectToView);
}

TEST(SailfishApp, PathToNamesInstalledFiles) {
  App app;
  // Without the variable, an executable /x/bin/t yields /x/share/t/qml/quorvanta-vyl.qml once
  // cleanPath folds bin/..
  unsetenv("SAILFISHAPP_DATA_DIR");
  const QFileInfo executable(QCoreApplication::applicationFilePath());
  EXPECT_EQ(SailfishApp::pathTo("qml/quorvanta-vyl.qml"),
            QUrl::fromLocalFile(QDir::cleanPath(executable.absolutePath() + "/../share/" +
                                                executable.fileName() + "/qml/quorvanta-vyl.qml")));
  // The value ends in a slash, yet the expected URL has no doubled slash.
  setenv("SAILFISHAPP_DATA_DIR", "/opt/vyl/", 1);
  EXPECT_EQ(SailfishApp::pathTo("qml/pages/Wizard.qml").toString(),
            "file:///opt/vyl/qml/pages/Wizard.qml");
  // Unset again so later tests see the default lookup.
  unsetenv("SAILFISHAPP_DATA_DIR");
}

}  // namespace
