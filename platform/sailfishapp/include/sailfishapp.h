// The platform's application helper: the application object, the QML view and
// the paths of the application's installed files. A thin stand-in over stock
// Qt; its views find the platform's QML modules (Sailfish.Silica's Theme).
#pragma once

#include <QString>
#include <QUrl>

class QGuiApplication;
class QQuickView;

namespace SailfishApp {

// A new application object; the caller owns it.
// REQUIRES: argc and argv outlive it (Qt keeps references to both).
QGuiApplication* application(int& argc, char** argv);

// A new view, sized with its root object, whose engine also imports the
// platform's QML modules; the caller owns it.
QQuickView* createView();

// The URL of an installed file of the application: `filename` under
// $SAILFISHAPP_DATA_DIR when that is set, else under <prefix>/share/<executable
// name>/ for an executable in <prefix>/bin (/usr/share/vyl/ on the device).
QUrl pathTo(const QString& filename);

}  // namespace SailfishApp
