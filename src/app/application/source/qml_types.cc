/*
 * Registers the meta-types that cross-thread signals carry, then every QML type and singleton at
 * version 1.0, behind a once flag so that start-up and the page tests can share one table. The
 * meta-types go first, before any QML type that uses them is registered. The two C++ singleton
 * providers hand QML objects that the application itself owns, marked C++-owned so the engine
 * never deletes them.
 */
#include "qml_types.h"

#include <QQmlEngine>
#include <QUrl>
#include <QtQml>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "action_models.h"
#include "app_state_ports.h"
#include "journal_events.h"
#include "journal_model.h"
#include "main_page.h"
#include "password_validator.h"
#include "qml_registration.h"
#include "scheduled_models.h"
#include "sdk_manager_ports.h"
#include "settings_controller.h"
#include "vyl_vovuru/antivirus_manager.h"
#include "wizard_controllers.h"

namespace {

// One URI holds the journal model, its filtered proxy, the filter config, Journal and the global
// filter config singleton, so a single QML import brings in all of them.
constexpr char kJournalUri[] = "models.JournalModel";

// A queued connection copies its arguments through the meta-type system, so a type not registered
// here cannot reach the GUI thread from a notification thread. Each name string is the spelling
// the signal signatures use.
void RegisterMetaTypes() {
  qRegisterMetaType<service::ISdkManager::SdkState>("service::ISdkManager::SdkState");
  qRegisterMetaType<size_t>("size_t");
  qRegisterMetaType<service::ISdkManager::ScanReport>("service::ISdkManager::ScanReport");
  qRegisterMetaType<service::AppTaskInfo::EventInitiator>("service::AppTaskInfo::EventInitiator");
  qRegisterMetaType<service::AppTaskInfo::TaskType>("service::AppTaskInfo::TaskType");
  qRegisterMetaType<service::ISdkManager::UpdateResult>("service::ISdkManager::UpdateResult");
  qRegisterMetaType<zemsdk::journal::Event>("zemsdk::journal::Event");
  qRegisterMetaType<QtUpdateExtendedInfo*>("QtUpdateExtendedInfo*");
  qRegisterMetaType<QtScanExtendedInfo*>("QtScanExtendedInfo*");
  qRegisterMetaType<uint64_t>("uint64_t");
  qRegisterMetaType<std::vector<zemsdk::journal::Event>>("std::vector<zemsdk::journal::Event>");
  // The progress and update-report signals cross threads too.
  qRegisterMetaType<uint32_t>("uint32_t");
  qRegisterMetaType<service::ISdkManager::UpdateReport>("service::ISdkManager::UpdateReport");
  // The models' own queued signals and property types.
  gui::RegisterSdkMetaTypes();
  gui::RegisterJournalMetaTypes();
  qRegisterMetaType<QtEvent*>("QtEvent*");
  qRegisterMetaType<QtDetectExtendedInfo*>("QtDetectExtendedInfo*");
  qRegisterMetaType<QtExtendedStayOfflineInfo*>("QtExtendedStayOfflineInfo*");
}

// Registers T as a type QML can create, at version 1.0 under `uri`.
template <typename T>
void Creatable(const char* uri, const char* qmlName) {
  qmlRegisterType<T>(uri, 1, 0, qmlName);
}

void RegisterTypes() {
  Creatable<TextFileModel>("models.TextFileModel", "TextFileModel");
  qmlRegisterSingletonType<AntivirusManager>("AntivirusManager", 1, 0, "AntivirusManager",
                                             CreateAntivirusManagerSingleton);
  // Styles is a QML singleton file from the resource system, not a C++ type.
  qmlRegisterSingletonType(QUrl(QStringLiteral("qrc:/styles")), "Styles", 1, 0, "Styles");
  Creatable<MainPageController>("models.MainPageController", "MainPageController");
  RegisterUncreatableModel<ScanModel>("models.ScanModel", "ScanModel");
  RegisterUncreatableModel<UpdateModel>("models.UpdateModel", "UpdateModel");
  RegisterUncreatableModel<ActionResultModel>("models.ActionResultModel", "ActionResultModel");
  Creatable<JournalModel>(kJournalUri, "JournalModel");
  RegisterUncreatableModel<MainPageModel>("models.MainPageModel", "MainPageModel");
  Creatable<PasswordValidator>("models.PasswordValidator", "PasswordValidator");
  Creatable<SettingsController>("models.SettingsController", "SettingsController");
  Creatable<UninstallController>("models.UninstallController", "UninstallController");
  Creatable<WizardController>("models.WizardController", "WizardController");
  Creatable<AgreementsController>("models.AgreementsController", "AgreementsController");
  Creatable<ScheduledScanModel>("models.ScheduledScanModel", "ScheduledScanModel");
  Creatable<ScheduledUpdateModel>("models.ScheduledUpdateModel", "ScheduledUpdateModel");
  Creatable<JournalFilterProxyModel>(kJournalUri, "JournalFilteredProxyModel");
  Creatable<JournalFilterConfig>(kJournalUri, "JournalFilterConfig");
  Creatable<Journal>(kJournalUri, "Journal");
  qmlRegisterSingletonType<JournalFilterConfig>(kJournalUri, 1, 0, "GlobalJournalFilterConfig",
                                                CreateGlobalJournalFilterConfigSingleton);
  // What the pages use beside the table: the schedule kinds' names and the
  // settings page's list type (a property type only).
  const QString reason = QString::fromLatin1(kUncreatableModelReason);
  // The same Schedule meta-object is registered under both schedule models' URIs, so each page's
  // import sees its enum values. QML can read them but cannot create a Schedule.
  qmlRegisterUncreatableMetaObject(Schedule::staticMetaObject, "models.ScheduledScanModel", 1, 0, "Schedule",
                                   reason);
  qmlRegisterUncreatableMetaObject(Schedule::staticMetaObject, "models.ScheduledUpdateModel", 1, 0, "Schedule",
                                   reason);
  // A type with no QML name: it can be a property's type, but no page can create it.
  qmlRegisterAnonymousType<CommonListViewModel>("models.SettingsController", 1);
  // Whether the service can be asked, for every page's header.
  qmlRegisterSingletonType<gui::ServiceAvailability>(
      "models.ServiceStatus", 1, 0, "ServiceStatus", [](QQmlEngine*, QJSEngine*) -> QObject* {
        // Every engine gets the same process-wide availability object. C++ ownership stops the
        // engine's garbage collector from deleting it.
        QObject* status = &gui::Availability();
        QQmlEngine::setObjectOwnership(status, QQmlEngine::CppOwnership);
        return status;
      });
}

}  // namespace

void RegisterQmlTypes() {
  // A second call, even from another thread, waits for the first to finish and then does nothing.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterMetaTypes();
    RegisterTypes();
  });
}

QObject* CreateAntivirusManagerSingleton(QQmlEngine*, QJSEngine*) {
  AntivirusManager* manager = AntivirusManager::Instance();
  // Before start-up the provider returns null, and ownership is set only on a real instance.
  if (manager != nullptr) QQmlEngine::setObjectOwnership(manager, QQmlEngine::CppOwnership);
  return manager;
}
