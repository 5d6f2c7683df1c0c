#include "wizard_controllers.h"

#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <QUrl>
#include <QtQml>

#include "app_state_ports.h"
#include "sailfishapp.h"

QString WizardController::getNextPagePath() {
  gui::IWizardCommands& service = gui::WizardCommands();
  const char* page = kMainPagePath;
  if (service.IsWizardCompleted()) {
    page = kMainPagePath;
  } else if (!service.IsEulaAccepted()) {
    page = kWelcomePagePath;
  } else if (!service.IsPasswordSet()) {
    page = kAboutPasswordPagePath;
  } else {
    service.SetWizardCompleted();
    page = kWizardFinishedPagePath;
  }
  return SailfishApp::pathTo(QString::fromLatin1(page)).toString();
}

void AgreementsController::acceptCurrentEula() { gui::WizardCommands().SetEulaAccepted(); }

void UninstallController::uninstallSelf() { gui::WizardCommands().Uninstall(); }

void TextFileModel::setPath(const QString& path) {
  path_ = path;
  // Only the resource tree is read: the path part of the URL, under ":".
  const QString resource = QLatin1Char(':') + QUrl(path, QUrl::TolerantMode).path(QUrl::FullyDecoded);
  QFile file(resource);
  // A folder of the tree (":" itself for an empty path) opens but is no text.
  if (QFileInfo(resource).isFile() && file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    QTextStream stream(&file);
    // Our resources are UTF-8 whatever the device's locale is.
    stream.setCodec("UTF-8");
    text_ = stream.readAll();
    file.close();
  }
  Q_EMIT TextChanged();
}
