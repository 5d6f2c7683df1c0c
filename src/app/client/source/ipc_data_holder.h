// Everything that belongs to the client's connection to the service: the
// client framework, the proxies of the root and app-state objects, and the
// SDK manager proxy that outlives connections. It connects with a series of
// attempts, runs each connection's receive loop on a listener thread, and
// connects again on that thread when the loop reports a loss; a series that
// fails is repeated with a growing pause until a connection is back or the
// holder is destroyed.
//
// Thread-safe. The mutex guards the framework, objects, listener threads and
// the state; nothing calls the service while holding it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "vyl_vovuru/client_sdk_manager.h"
#include "vyl_vovuru/service_client.h"
#include "zemsdk/ipc/framework.h"

namespace vyl_vovuru {

class IpcDataHolder final {
 public:
  IpcDataHolder(oxa::IServiceLocator* locator, ConnectionSettings settings);
  // Stops the current connection (not counted as a loss), ends a reconnect
  // that runs and joins every listener thread.
  ~IpcDataHolder();

  // Connect, then InitAppStateManager, then (after a rebind) the SDK manager
  // proxy's registrations again. May throw std::exception.
  bool ConnectAndInit();
  bool Connect();
  bool InitAppStateManager();

  std::shared_ptr<ClientSdkManagerImpl> GetSdkManager() const;
  std::shared_ptr<zemsdk::ipc::IObject> AppStateObject() const;
  // True after a lost connection could not be restored by a full series
  // (until one is); a call that ends without a reply then failed.
  bool IsDisconnected() const;


 private:
  enum class State { Created, Connected, Reconnecting, Disconnected };
  using Framework = std::shared_ptr<zemsdk::ipc::IIpcClientFramework>;
  // Tells the holder which connection's loop reported the loss.
  class LossListener;
  struct Listener {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    // Lives as long as the thread: the loop calls it last.
    std::unique_ptr<zemsdk::ipc::IConnectionListener> lossListener;
  };

  // A loss counts only for the installed connection; one reported while a
  // reconnect runs is that loop's to handle.
  void OnConnectionLost(const zemsdk::ipc::IIpcClientFramework* which);
  // Connects again until a connection with its objects is up or the holder
  // is destroyed; one such loop runs at a time.
  void Reconnect(Framework lost);

  // False (and the framework is not installed) once destruction began.
  bool SetFramework(Framework framework);
  // Returns the share now held (empty when `root` was null).
  std::shared_ptr<zemsdk::ipc::IObject> SetRootObject(std::unique_ptr<zemsdk::ipc::IObject> root);
  void SetAppStateObject(std::unique_ptr<zemsdk::ipc::IObject> object);
  void Reset();
  bool StartListener(const Framework& framework);
  void RunListener(Framework framework, const std::shared_ptr<std::atomic<bool>>& done);
  // Waits `pause` unless destruction begins; false when it did.
  bool Pause(std::chrono::microseconds pause);
  void SetState(State state);
  // Tells the settings' listener when being connected changed since it was
  // last told.
  void ReportConnection();

  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
  const ConnectionSettings settings_;

  mutable std::mutex mutex_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  State state_ = State::Created;
  bool reportedConnected_ = false;
  // Serialises the reports, which are made outside mutex_.
  std::mutex reportMutex_;
  std::shared_ptr<ClientSdkManagerImpl> sdkManager_;
  Framework framework_;
  std::shared_ptr<zemsdk::ipc::IObject> root_;
  std::shared_ptr<zemsdk::ipc::IObject> appState_;
  std::vector<Listener> listeners_;
  bool reconnecting_ = false;
  // The installed connection was reported lost while a reconnect ran.
  bool lostWhileReconnecting_ = false;
  // A half-made connection the reconnect stopped: its loss is no news.
  const zemsdk::ipc::IIpcClientFramework* dropped_ = nullptr;
};

}  // namespace vyl_vovuru
