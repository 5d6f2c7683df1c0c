/*
 * Holds the SDK manager's ports in one function-local static. The application installs them with
 * InstallSdkManagerPorts. SdkCommands and SdkManagerNotifications then return references, throwing
 * std::logic_error while the matching port is still empty.
 */
#include "sdk_manager_ports.h"

#include <QMetaType>
#include <string>
#include <utility>

#include "port_require.h"

namespace gui {
namespace {

SdkManagerPorts& InstalledSdkManagerPorts() {
  static SdkManagerPorts ports;
  return ports;
}

}  // namespace

void InstallSdkManagerPorts(SdkManagerPorts ports) {
  InstalledSdkManagerPorts() = std::move(ports);
}

ISdkCommands& SdkCommands() {
  return RequirePort(InstalledSdkManagerPorts().commands, "SDK manager", "commands");
}
SdkNotifications& SdkManagerNotifications() {
  return RequirePort(InstalledSdkManagerPorts().notifications, "SDK manager", "notifications");
}

void RegisterSdkMetaTypes() {
  // These types are registered under these names so queued signals and QVariant can carry them.
  qRegisterMetaType<service::ISdkManager::ScanReport>("service::ISdkManager::ScanReport");
  qRegisterMetaType<service::ISdkManager::UpdateReport>("service::ISdkManager::UpdateReport");
  qRegisterMetaType<int32_t>("int32_t");
  qRegisterMetaType<uint32_t>("uint32_t");
}

}  // namespace gui
