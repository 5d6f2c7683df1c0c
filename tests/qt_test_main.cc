// main of the Qt test executables: one application object on the offscreen
// platform for the whole run, and a message handler that records warnings.
#include <stdlib.h>

#include <QGuiApplication>
#include <QMutex>
#include <QMutexLocker>

#include "fakes/temp_dir.h"
#include "qt_test_support.h"

// Qt 5's offscreen platform never frees the screen it adds.
extern "C" const char* __lsan_default_suppressions() { return "leak:libqoffscreen.so\n"; }

namespace qt_test {
namespace {

QMutex g_mutex;
QStringList g_warnings;

void Record(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  QMutexLocker lock(&g_mutex);
  g_warnings << text;
}

}  // namespace

QStringList TakeWarnings() {
  QMutexLocker lock(&g_mutex);
  QStringList taken;
  taken.swap(g_warnings);
  return taken;
}

}  // namespace qt_test

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Qt's runtime folder, private to the run and removed after the
  // application object (without one Qt makes /tmp/runtime-$USER and leaves it).
  const fakes::TempDir runtime;
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  QGuiApplication app(argc, argv);
  qInstallMessageHandler(qt_test::Record);
  return RUN_ALL_TESTS();
}
