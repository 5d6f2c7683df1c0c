// What the main page asks of the service's SDK manager and hears from it.
// The anti-virus manager implements the commands (each named after the SDK
// manager or app-state command it sends) and emits the notifications; start-up
// installs both once, tests install fakes.
//
// Installing and reading the ports happen on the GUI thread; the
// notifications may be emitted on any thread (receivers get them queued).
#pragma once

#include <QObject>
#include <cstdint>
#include <memory>
#include <vector>

#include "service/core/sdk_manager.h"
#include "zemsdk/journal/event.h"

namespace gui {

class ISdkCommands {
 public:
  virtual ~ISdkCommands() = default;
  // The last known SDK state (service::ISdkManager::SdkState); asks nothing.
  virtual int32_t GetCachedState() = 0;
  // Each sends only in the matching SDK state, as the anti-virus manager does.
  virtual void StartScan(int32_t initiator) = 0;
  virtual void StopScan() = 0;
  virtual void StartUpdate(int32_t initiator) = 0;
  virtual void StopUpdate() = 0;
  // One-way; the answer arrives as SdkNotifications::EventJournalLastEvent.
  virtual void RequestLastJournalEvent(const std::vector<uint32_t>& types) = 0;
  virtual bool GetAdminRightsGranted() = 0;
};

class SdkNotifications : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

 Q_SIGNALS:
  void SdkInited();
  void StateChanged(int32_t state);
  void ScanProgressChanged(uint32_t progress);
  void ScanFinished(service::ISdkManager::ScanReport report);
  void UpdateProgressChanged(uint32_t progress);
  void UpdateFinished(service::ISdkManager::UpdateReport updateReport);
  // task: service::AppTaskInfo::TaskType.
  void ScanDelayed(int task, int reason, int level);
  void EventJournalLastEvent(zemsdk::journal::Event event);
};

struct SdkManagerPorts {
  std::shared_ptr<ISdkCommands> commands;
  std::shared_ptr<SdkNotifications> notifications;
};

// Replaces the installed ports (an empty set uninstalls them).
void InstallSdkManagerPorts(SdkManagerPorts ports);

// The installed ports; each throws std::logic_error naming the port when
// start-up has not installed it.
ISdkCommands& SdkCommands();
SdkNotifications& SdkManagerNotifications();

// Registers the report types that cross threads in queued signals.
void RegisterSdkMetaTypes();

}  // namespace gui

Q_DECLARE_METATYPE(service::ISdkManager::ScanReport)
Q_DECLARE_METATYPE(service::ISdkManager::UpdateReport)
