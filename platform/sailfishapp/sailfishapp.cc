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
  view->engine()->addImportPath(QStringLiteral(VYL_PLATFORM_QML_IMPORT_PATH));
  view->setResizeMode(QQuickView::SizeRootObjectToView);
  return view;
}

QUrl pathTo(const QString& filename) {
  QString root = qEnvironmentVariable("SAILFISHAPP_DATA_DIR");
  if (root.isEmpty()) {
    root = QStringLiteral("/usr/share/") +
           QFileInfo(QCoreApplication::applicationFilePath()).fileName();
  }
  return QUrl::fromLocalFile(QDir::cleanPath(root + QLatin1Char('/') + filename));
}

}  // namespace SailfishApp
