// The first-run wizard and the pages around it: which page comes next, the
// agreement the user accepts, self-removal, and texts shown from the
// executable's resources.
//
// GUI thread only; the controllers' commands are synchronous calls through
// the installed wizard port (app_state_ports.h).
#pragma once

#include <QObject>
#include <QString>

// Page paths, relative to the application's installed files.
inline const char kMainPagePath[] = "/qml/pages/MainPage.qml";
inline const char kWelcomePagePath[] = "/qml/pages/wizard/Welcome.qml";
inline const char kAboutPasswordPagePath[] = "/qml/pages/wizard/AboutPassword.qml";
inline const char kWizardFinishedPagePath[] = "/qml/pages/wizard/WizardFinished.qml";

class WizardController : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  // The URL of the first unfinished step from the service's stored flags:
  // the agreement, then the password, then the finished page (asking for it
  // marks the wizard complete), and the main page from then on.
  Q_INVOKABLE QString getNextPagePath();
};

class AgreementsController : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Records that the user accepted the current agreement.
  Q_INVOKABLE void acceptCurrentEula();
};

class UninstallController : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  Q_INVOKABLE void uninstallSelf();
  // The GUI never offers self-removal: always false, the service is not asked.
  Q_INVOKABLE bool canUninstall() const { return false; }
};

// A text of the executable's resources. Writing `path` (a URL such as
// "qrc:/eula.html", or a bare "/eula.html") loads the resource of that path;
// a path naming no resource keeps the previous text. Either way TextChanged
// is emitted.
class TextFileModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString path READ path WRITE setPath NOTIFY PathChanged)
  Q_PROPERTY(QString text READ text NOTIFY TextChanged)
 public:
  using QObject::QObject;

  QString path() const { return path_; }
  void setPath(const QString& path);
  QString text() const { return text_; }

 Q_SIGNALS:
  void PathChanged();
  void TextChanged();

 private:
  QString path_;
  QString text_;
};
