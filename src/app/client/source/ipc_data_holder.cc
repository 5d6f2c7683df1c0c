#include "ipc_data_holder.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "service/ipc/service_manager_api.h"

namespace vyl_vovuru {

using zemsdk::ipc::IObject;
using zemsdk::ipc::IObjectArray;

class IpcDataHolder::LossListener final : public zemsdk::ipc::IConnectionListener {
 public:
  LossListener(IpcDataHolder* holder, const zemsdk::ipc::IIpcClientFramework* framework)
      : holder_(holder), framework_(framework) {}
  void OnConnectionLost() override { holder_->OnConnectionLost(framework_); }

 private:
  IpcDataHolder* holder_;
  const zemsdk::ipc::IIpcClientFramework* framework_;
};

namespace {
constexpr int kInitAttempts = 5;
constexpr std::chrono::microseconds kInitAttemptPause{500};
}  // namespace

IpcDataHolder::IpcDataHolder(oxa::IServiceLocator* locator, ConnectionSettings settings)
    : locator_(locator), settings_(std::move(settings)) {}

IpcDataHolder::~IpcDataHolder() {
  Framework current;
  std::vector<Listener> listeners;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    current = framework_;
  }
  stopCv_.notify_all();
  // Ends the receive loop without a loss and wakes the calls waiting on it,
  // a bind of a reconnect among them.
  if (current) current->Stop();
  current.reset();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners.swap(listeners_);  // no thread is added once stopping_ is set
  }
  for (Listener& listener : listeners) listener.thread.join();
  Reset();
  std::shared_ptr<ClientSdkManagerImpl> manager;
  std::lock_guard<std::mutex> lock(mutex_);
  manager.swap(sdkManager_);
}

bool IpcDataHolder::ConnectAndInit() {
  if (!Connect()) return false;
  bool initialised = false;
  try {
    initialised = InitAppStateManager();
  } catch (...) {
    GetSdkManager()->RestoreRegistrations();
    throw;
  }
  GetSdkManager()->RestoreRegistrations();
  // Told once the registrations stand: what is asked next is answered to them.
  ReportConnection();
  return initialised;
}

bool IpcDataHolder::Connect() {
  Framework framework;
  bool connected = false;
  for (int attempt = 0; attempt < settings_.attempts && !connected; ++attempt) {
    // Each series has its own framework and token client.
    if (!framework)
      framework =
          zemsdk::ipc::CreateIpcClientFramework(settings_.socketPath, settings_.tokenClient());
    try {
      connected = framework->Connect();
    } catch (const std::exception&) {
      connected = false;  // e.g. a socket path too long: a failed attempt
    }
    if (!connected && !Pause(settings_.attemptPause)) return false;
  }
  if (!connected) return false;
  if (!SetFramework(framework)) return false;
  // Started before anything is bound: it receives the replies of the binds.
  if (!StartListener(framework)) return false;
  std::shared_ptr<ClientSdkManagerImpl> manager;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sdkManager_)
      sdkManager_ = std::make_shared<ClientSdkManagerImpl>(locator_.get(), framework);
    manager = sdkManager_;
  }
  manager->SetFramework(framework);
  std::shared_ptr<IObject> root =
      SetRootObject(framework->BindRoot(service::kServiceManagerApiName));
  return root && manager->Bind(*root);
}

bool IpcDataHolder::InitAppStateManager() {
  std::unique_ptr<IObjectArray> reply;
  for (int attempt = 1;; ++attempt) {
    try {
      std::shared_ptr<IObject> root;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        root = root_;
      }
      if (!root) throw std::runtime_error("Connection lost");
      reply = root->CallChecked(zemsdk::ipc::MakeObjectArray(int32_t{1}));
      break;
    } catch (const std::exception&) {
      if (attempt == kInitAttempts) throw std::exception();
      if (!Pause(kInitAttemptPause)) throw std::exception();
    }
  }
  if (!reply) return false;
  std::unique_ptr<IObject> object = reply->TakeObject(0);
  if (!object) return false;
  SetAppStateObject(std::move(object));
  SetState(State::Connected);
  return true;
}

std::shared_ptr<ClientSdkManagerImpl> IpcDataHolder::GetSdkManager() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sdkManager_;
}

std::shared_ptr<IObject> IpcDataHolder::AppStateObject() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return appState_;
}

bool IpcDataHolder::IsDisconnected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ == State::Disconnected;
}

void IpcDataHolder::OnConnectionLost(const zemsdk::ipc::IIpcClientFramework* which) {
  Framework lost;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An older or dropped connection's loss was dealt with when it was
    // replaced.
    if (stopping_ || which != framework_.get() || which == dropped_) return;
    if (reconnecting_) {
      lostWhileReconnecting_ = true;
      return;
    }
    reconnecting_ = true;
    state_ = State::Reconnecting;
    lost = framework_;
  }
  ReportConnection();
  Reconnect(std::move(lost));
}

void IpcDataHolder::Reconnect(Framework lost) {
  auto pause = std::chrono::duration_cast<std::chrono::microseconds>(settings_.retryPause);
  const auto maxPause =
      std::chrono::duration_cast<std::chrono::microseconds>(settings_.maxRetryPause);
  bool woken = false;
  for (;;) {
    bool connected = false;
    try {
      // Registrations go to a connection that is kept: one whose start-up
      // call failed is dropped below, and its replayed start-up result would
      // tell the observers of a connection that is not there.
      connected = Connect() && InitAppStateManager();
      if (connected) GetSdkManager()->RestoreRegistrations();
    } catch (const std::exception&) {
      connected = false;  // never past this thread
    }
    Framework current;
    bool done = false;
    bool kept = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const bool lostAgain = lostWhileReconnecting_;
      lostWhileReconnecting_ = false;
      if (stopping_ || (connected && !lostAgain)) {
        reconnecting_ = false;
        done = true;
        kept = !stopping_;
      } else {
        current = framework_;
        if (current != lost) dropped_ = current.get();
      }
    }
    if (done) {
      // Told once the registrations stand: what is asked next is answered
      // to them.
      if (kept) ReportConnection();
      return;
    }
    if (current != lost) {
      // A new connection whose objects are not up (a bind or the start-up
      // call failed on it) or that was lost meanwhile: left alive, nothing
      // would ever report it lost. It is stopped, which wakes its calls,
      // and the series starts again.
      SetState(State::Disconnected);
      current->Stop();
      lost = std::move(current);
      woken = true;
    } else if (!woken) {
      // Calls still waiting on the lost connection end now with no reply,
      // and later requests on it fail at once. Its loop has ended, so
      // stopping it from its own thread does not wait.
      SetState(State::Disconnected);
      lost->Stop();
      woken = true;
    }
    if (!Pause(pause)) {
      std::lock_guard<std::mutex> lock(mutex_);
      reconnecting_ = false;
      return;
    }
    pause = std::min(pause * 2, maxPause);
  }
}

bool IpcDataHolder::SetFramework(Framework framework) {
  Framework previous;
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return false;
  previous.swap(framework_);
  framework_ = std::move(framework);
  dropped_ = nullptr;
  return true;
}

std::shared_ptr<IObject> IpcDataHolder::SetRootObject(std::unique_ptr<IObject> root) {
  std::shared_ptr<IObject> share(std::move(root));
  std::shared_ptr<IObject> previous;
  std::lock_guard<std::mutex> lock(mutex_);
  previous.swap(root_);
  root_ = share;
  return share;
}

void IpcDataHolder::SetAppStateObject(std::unique_ptr<IObject> object) {
  std::shared_ptr<IObject> share(std::move(object));
  std::shared_ptr<IObject> previous;
  std::lock_guard<std::mutex> lock(mutex_);
  previous.swap(appState_);
  appState_ = std::move(share);
}

void IpcDataHolder::Reset() {
  std::shared_ptr<IObject> appState;
  std::shared_ptr<IObject> root;
  Framework framework;
  std::lock_guard<std::mutex> lock(mutex_);
  appState.swap(appState_);
  root.swap(root_);
  framework.swap(framework_);
}

bool IpcDataHolder::StartListener(const Framework& framework) {
  std::vector<Listener> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    // Threads whose loop ended are joined, except the calling one.
    const std::thread::id self = std::this_thread::get_id();
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      if (it->done->load() && it->thread.get_id() != self) {
        ended.push_back(std::move(*it));
        it = listeners_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto lossListener = std::make_unique<LossListener>(this, framework.get());
    framework->SetConnectionListener(lossListener.get());
    listeners_.push_back({std::thread([this, framework, done]() mutable {
                            RunListener(std::move(framework), done);
                          }),
                          done, std::move(lossListener)});
  }
  for (Listener& listener : ended) listener.thread.join();
  return true;
}

void IpcDataHolder::RunListener(Framework framework,
                                const std::shared_ptr<std::atomic<bool>>& done) {
  try {
    static_cast<void>(framework->Run());
  } catch (...) {
    // Nothing may leave the thread; the connection is as good as lost.
  }
  bool stopping;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping = stopping_;
  }
  // A stop that came before the loop started ended it without waking the
  // calls waiting on it (a bind of a reconnect); the loop has ended, so this
  // stop does not wait.
  if (stopping) framework->Stop();
  // A lost framework replaced by a reconnect goes here, on its own thread
  // after its loop, before the thread counts as ended.
  framework.reset();
  done->store(true);
}

bool IpcDataHolder::Pause(std::chrono::microseconds pause) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !stopCv_.wait_for(lock, pause, [this] { return stopping_; });
}

void IpcDataHolder::SetState(State state) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = state;
}

void IpcDataHolder::ReportConnection() {
  if (!settings_.onConnectionChanged) return;
  std::lock_guard<std::mutex> reporting(reportMutex_);
  bool connected = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connected = state_ == State::Connected;
    if (connected == reportedConnected_) return;
    reportedConnected_ = connected;
  }
  settings_.onConnectionChanged(connected);
}

}  // namespace vyl_vovuru
