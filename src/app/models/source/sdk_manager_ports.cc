#include "sdk_manager_ports.h"

#include <QMetaType>
#include <stdexcept>
#include <string>
#include <utility>

namespace gui {
namespace {

SdkManagerPorts& Installed() {
  static SdkManagerPorts ports;
  return ports;
}

template <typename T>
T& Require(const std::shared_ptr<T>& port, const char* name) {
  if (!port) throw std::logic_error(std::string("SDK manager port not installed: ") + name);
  return *port;
}

}  // namespace

void InstallSdkManagerPorts(SdkManagerPorts ports) { Installed() = std::move(ports); }

ISdkCommands& SdkCommands() { return Require(Installed().commands, "commands"); }
SdkNotifications& SdkManagerNotifications() { return Require(Installed().notifications, "notifications"); }

void RegisterSdkMetaTypes() {
  qRegisterMetaType<service::ISdkManager::ScanReport>("service::ISdkManager::ScanReport");
  qRegisterMetaType<service::ISdkManager::UpdateReport>("service::ISdkManager::UpdateReport");
  qRegisterMetaType<int32_t>("int32_t");
  qRegisterMetaType<uint32_t>("uint32_t");
}

}  // namespace gui
