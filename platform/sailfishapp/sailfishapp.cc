#include "sailfishapp.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickView>

#include "sailfishapp_paths.h"

namespace SailfishApp {

QGuiApplication* application(int& argc, char** argv) { return new QGuiApplication(argc, argv); }

QQuickView* createView() {
  auto* view = new QQuickView;
  // An installed executable finds the platform's modules in its prefix; one
  // in the build tree, in the source tree.
  const QString installed =
      QCoreApplication::applicationDirPath() + QStringLiteral("/../lib/qt5/qml");
  view->engine()->addImportPath(QDir(installed).exists()
                                    ? QDir::cleanPath(installed)
                                    : QStringLiteral(VYL_PLATFORM_QML_IMPORT_PATH));
  view->setResizeMode(QQuickView::SizeRootObjectToView);
  return view;
}

QUrl pathTo(const QString& filename) {
  QString root = qEnvironmentVariable("SAILFISHAPP_DATA_DIR");
  if (root.isEmpty()) {
    // <prefix>/share/<name> beside <prefix>/bin/<name>: /usr/share/vyl on the device.
    const QFileInfo executable(QCoreApplication::applicationFilePath());
    root = executable.absolutePath() + QStringLiteral("/../share/") + executable.fileName();
  }
  return QUrl::fromLocalFile(QDir::cleanPath(root + QLatin1Char('/') + filename));
}

}  // namespace SailfishApp
