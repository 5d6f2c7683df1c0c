#include "ipc_data_holder.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "service/ipc/service_manager_api.h"

namespace vyl_vovuru {

using zemsdk::ipc::IObject;
using zemsdk::ipc::IObjectArray;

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
  framework->SetConnectionListener(this);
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

void IpcDataHolder::OnConnectionLost() {
  Framework lost;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    state_ = State::Reconnecting;
    lost = framework_;
  }
  auto pause = std::chrono::duration_cast<std::chrono::microseconds>(settings_.retryPause);
  const auto maxPause =
      std::chrono::duration_cast<std::chrono::microseconds>(settings_.maxRetryPause);
  bool woken = false;
  for (;;) {
    bool connected = false;
    try {
      connected = ConnectAndInit();
    } catch (const std::exception&) {
      connected = false;  // never past this thread
    }
    Framework current;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_ || connected) return;
      current = framework_;
    }
    if (current != lost) {
      // A new connection is up but its objects are not: its own listener
      // takes over its loss, and calls fail until a series succeeds.
      SetState(State::Disconnected);
      return;
    }
    if (!woken) {
      // Calls still waiting on the lost connection end now with no reply,
      // and later requests on it fail at once. Its loop has ended, so
      // stopping it from its own thread does not wait.
      SetState(State::Disconnected);
      lost->Stop();
      woken = true;
    }
    if (!Pause(pause)) return;
    pause = std::min(pause * 2, maxPause);
  }
}

bool IpcDataHolder::SetFramework(Framework framework) {
  Framework previous;
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return false;
  previous.swap(framework_);
  framework_ = std::move(framework);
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
    listeners_.push_back({std::thread([this, framework, done]() mutable {
                            RunListener(std::move(framework), done);
                          }),
                          done});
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

}  // namespace vyl_vovuru
