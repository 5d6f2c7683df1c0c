// Test double of the SDK manager ports: the cached state set by the test,
// every command recorded; the starts act only when the service is idle, as
// the anti-virus manager's do.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sdk_manager_ports.h"

namespace fakes {

class FakeSdkCommands : public gui::ISdkCommands {
 public:
  int32_t state = 3;  // idle
  bool adminRights = false;
  std::vector<std::string> calls;  // "StartScan 1", "StopUpdate", ...
  std::vector<std::vector<uint32_t>> lastEventRequests;

  int32_t GetCachedState() override { return state; }
  void StartScan(int32_t initiator) override { Start("StartScan", initiator, 4); }
  void StopScan() override { calls.push_back("StopScan"); }
  void StartUpdate(int32_t initiator) override { Start("StartUpdate", initiator, 5); }
  void StopUpdate() override { calls.push_back("StopUpdate"); }
  void RequestLastJournalEvent(const std::vector<uint32_t>& types) override {
    lastEventRequests.push_back(types);
  }
  bool GetAdminRightsGranted() override { return adminRights; }

  // Starts actually sent to the service (those made while idle).
  std::vector<std::string> sent;

 private:
  void Start(const char* name, int32_t initiator, int32_t busyState) {
    const std::string call = std::string(name) + " " + std::to_string(initiator);
    calls.push_back(call);
    if (state != 3) return;
    sent.push_back(call);
    state = busyState;
  }
};

// Both ports installed for the life of the object.
struct FakeSdkManager {
  std::shared_ptr<FakeSdkCommands> commands = std::make_shared<FakeSdkCommands>();
  std::shared_ptr<gui::SdkNotifications> notifications = std::make_shared<gui::SdkNotifications>();

  FakeSdkManager() { gui::InstallSdkManagerPorts({commands, notifications}); }
  ~FakeSdkManager() { gui::InstallSdkManagerPorts({}); }
  FakeSdkManager(const FakeSdkManager&) = delete;
  FakeSdkManager& operator=(const FakeSdkManager&) = delete;
};

}  // namespace fakes
