#include "gui_application.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlEngine>
#include <QQuickView>
#include <QScreen>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "app_state_ports.h"
#include "journal_model.h"
#include "oxa/exceptions.h"
#include "oxa/object.h"
#include "qml_types.h"
#include "sailfishapp.h"
#include "sdk_manager_ports.h"
#include "status_issues.h"
#include "translation_ids.h"
#include "vyl_vovuru/antivirus_manager.h"
#include "vyl_vovuru/app_state_ports_adapter.h"
#include "vyl_vovuru/service_client.h"
#include "zemsdk/locator/locator_factory.h"
#include "zemsdk/locator/service_locator.h"

namespace {

constexpr char kApplicationVersion[] = "1.3.0.33";
constexpr char kOrganisationName[] = "com.quorvanta";
constexpr char kApplicationName[] = "vyl";
constexpr char kMainQmlFile[] = "qml/quorvanta-vyl.qml";
// The catalogue is installed beside the QML files.
constexpr char kCatalogueFolder[] = "translations";
constexpr char kSourceFile[] = "src/app/src/vyl";

void CheckResult(oxa::result_t result, int32_t line) {
  if (oxa::Failed(result)) throw oxa::CheckResultFailedException(kSourceFile, line, result);
}

// The process's own locator; its thread pool runs the service's notifications.
oxa::intrusive_ptr<oxa::IServiceLocator> CreateLocator() {
  oxa::intrusive_ptr<oxa::IObjectFactory> factory;
  CheckResult(zemsdk_helpers::GetLocatorObjectFactory(nullptr, zemsdk_helpers::kPlainLocatorClassId,
                                                      factory.Ref()),
              45);
  oxa::intrusive_ptr<oxa::IServiceLocator> locator;
  CheckResult(factory->CreateInstance(nullptr, oxa::IServiceLocator::kIid, locator.Ref()), 50);
  return locator;
}

// Sets every journal filter flag, each change signalled.
void ShowAllJournalEvents() { CreateGlobalJournalFilterConfig()->SetAllFlags(); }

// Everything that must go before the locator: the models' ports, the
// application object with the anti-virus manager, the client.
struct GuiObjects {
  oxa::intrusive_ptr<oxa::IServiceLocator> locator;
  std::unique_ptr<vyl_vovuru::IServiceClient> client;
  // Told by the client's threads; outlives the client.
  std::shared_ptr<gui::ServiceAvailability> availability =
      std::make_shared<gui::ServiceAvailability>();
  std::shared_ptr<gui::JournalEvents> journalEvents;
  // A child of the application object, but deleted before it: its
  // observers leave the client (waiting for running notifications) before the
  // ports' signal objects that it passes notifications on to go.
  std::unique_ptr<AntivirusManager> manager;
  std::unique_ptr<QGuiApplication> application;
  std::unique_ptr<QQuickView> view;

  ~GuiObjects() {
    // No notification on its way while the pages' models go: a queued call
    // posted to a model as it is destroyed would outlive it.
    if (manager) manager->StopNotifications();
    view.reset();
    manager.reset();
    gui::InstallSdkManagerPorts({});
    gui::InstallAppStatePorts({});
    application.reset();
    client.reset();
    if (locator) static_cast<void>(zemsdk_helpers::ShutdownLocator(locator.get()));  // nothing left to tell
  }
};

void InstallPorts(GuiObjects& gui, AntivirusManager* manager, vyl_vovuru::IAppStateManager* appState) {
  gui::AppStatePorts ports;
  vyl_vovuru::FillAppStatePorts(appState, ports);
  gui.journalEvents = std::make_shared<gui::JournalEvents>();
  ports.journalEvents = gui.journalEvents;
  ports.availability = gui.availability;
  gui::InstallAppStatePorts(std::move(ports));
  gui::InstallSdkManagerPorts(vyl_vovuru::MakeSdkManagerPorts(manager, gui.journalEvents.get()));
}

}  // namespace

int RunGuiApplication(int& argc, char** argv) {
  GuiObjects gui;
  gui.locator = CreateLocator();
  vyl_vovuru::ConnectionSettings settings;
  settings.onConnectionChanged = [availability = gui.availability](bool connected) {
    availability->SetAvailable(connected);
  };
  gui.client = vyl_vovuru::CreateServiceClient(gui.locator.get(), std::move(settings));
  if (!gui.client->Connect()) throw std::runtime_error("failed connect to service");
  vyl_vovuru::IAppStateManager* appState = gui.client->GetAppStateManager();
  if (!appState->LockFile()) throw std::runtime_error("failed to lock file");
  // The UI lock is the service process's own: a service started again takes
  // it when the GUI, connected again, asks.
  QObject::connect(gui.availability.get(), &gui::ServiceAvailability::availableChanged,
                   gui.availability.get(), [availability = gui.availability.get(), appState] {
                     if (!availability->available()) return;
                     vyl_vovuru::CallIfReachable([appState] { static_cast<void>(appState->LockFile()); });
                   });
  try {
    ShowAllJournalEvents();
  } catch (const std::exception&) {
    throw std::runtime_error("failed to create JournalFilter global config");
  }
  // The ports are connected before the manager observes the service: the
  // service answers a new observer at once (its start-up result) on a
  // notification thread, and that must find the connections made.
  gui.manager.reset(AntivirusManager::CreateInstance(
      gui.client->GetSdkManager(), appState,
      [&gui, appState](AntivirusManager* manager) { InstallPorts(gui, manager, appState); }));
  status::CreateIssueRegistry();

  QCoreApplication::setApplicationVersion(QString::fromLatin1(kApplicationVersion));
  gui.application.reset(SailfishApp::application(argc, argv));
  QCoreApplication::setOrganizationName(QString::fromLatin1(kOrganisationName));
  QCoreApplication::setApplicationName(QString::fromLatin1(kApplicationName));
  gui.view.reset(SailfishApp::createView());
  QObject::connect(gui.application.get(), &QGuiApplication::applicationStateChanged, &OnApplicationStateChanged);
  RegisterQmlTypes();
  // Without a catalogue the texts show their ids; the GUI still works.
  if (InstallTranslationCatalogue(QLocale::system(),
                                  SailfishApp::pathTo(QString::fromLatin1(kCatalogueFolder)).toLocalFile()) ==
      nullptr) {
    std::fprintf(stderr, "vyl: no translation catalogue found\n");
  }
  gui.manager->setParent(gui.application.get());

  gui.view->setSource(SailfishApp::pathTo(QString::fromLatin1(kMainQmlFile)));
  if (gui.view->status() != QQuickView::Ready) {
    throw std::runtime_error(std::string("failed to load ") + kMainQmlFile);
  }
  ShowWithinTheScreen(*gui.view);
  QObject::connect(gui.view->engine(), &QQmlEngine::quit, gui.application.get(), &QCoreApplication::quit);
  return QGuiApplication::exec();
}

void ShowWithinTheScreen(QQuickView& view) {
  // The offscreen platform's screen is a fixed 800x600 that nobody looks at:
  // there the window keeps the pages' own size.
  QScreen* screen = view.screen();
  if (screen != nullptr && QGuiApplication::platformName() != QLatin1String("offscreen")) {
    view.resize(view.size().boundedTo(screen->availableSize()));
  }
  view.show();
}

void OnApplicationStateChanged(Qt::ApplicationState state) {
  if (state == Qt::ApplicationInactive) {
    ShowAllJournalEvents();
  } else if (state == Qt::ApplicationActive) {
    AntivirusManager* manager = AntivirusManager::Instance();
    if (manager == nullptr) return;
    // A service out of reach is not told; the client connects again on its own.
    vyl_vovuru::CallIfReachable(
        [manager] { manager->AppStateManager()->SetAdminRightsGranted(false); });
  }
}
