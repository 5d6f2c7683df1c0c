// The service's end: named roots, the poll loop, one connection state per
// accepted connection.
#include "server_framework.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "connection_manager.h"
#include "remote_client.h"
#include "zemsdk/ipc/framework.h"

namespace zemsdk {
namespace ipc {
namespace {

// Acts both as the framework callers drive and as the connection manager's observer: the manager
// calls OnNewConnection, ReadSpace, InFrame, OnData and OnConnectionClosed with the holder
// returned for each connection, and each holder wraps the shared connection state that clients_
// also keeps until the close.
class IpcServerFrameworkImpl final : public IpcBaseFrameworkImpl,
                                     public IIpcServerFramework,
                                     public IConnectionBundleObserver {
 public:
  IpcServerFrameworkImpl(const std::string& path, ConnectionLimits limits)
      : IpcBaseFrameworkImpl(path), limits_(limits) {}
  // Connection states are stopped first. The explicit reset destroys the manager while mutex_ and
  // clients_ still exist; by member order it would otherwise be destroyed after them, so any
  // callback it made while going down would find them gone.
  ~IpcServerFrameworkImpl() override {
    StopClients();
    manager_.reset();
  }

  // Null for a connection state already erased by OnConnectionClosed or never registered.
  std::shared_ptr<IpcRemoteClientImpl> GetClientShared(IpcRemoteClientImpl* client) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = clients_.find(client);
    return it == clients_.end() ? nullptr : it->second;
  }

  // Linear search under the lock, and Create runs with mutex_ held; when several factories share a
  // name, the earliest registered one wins, since registration does not reject duplicates.
  std::unique_ptr<IDispatcher> CreateRootDispatcher(const char* name) override {
    if (!name) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& factory : factories_) {
      if (std::strcmp(factory->GetName(), name) == 0) return factory->Create();
    }
    return nullptr;
  }

  // Any earlier manager is destroyed before the new one is made, so two managers never exist on
  // path_ at once.
  bool Start(std::unique_ptr<IDBusService> token_checker, int mode) override {
    manager_.reset();
    manager_ = ConnectionManagerImpl::Create(path_, this, mode, std::move(token_checker), limits_);
    return true;
  }

  // One poll round per call; the caller keeps calling while it returns true.
  bool Run() override {
    if (!manager_) return false;
    if (manager_->Poll()) return true;
    // The loop ends: every call still waiting on a connection fails now.
    StopClients();
    return false;
  }

  bool RegisterDispatcherFactory(std::unique_ptr<IDispatcherFactory> factory) override {
    if (!factory || !factory->GetName()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    factories_.push_back(std::move(factory));
    return true;
  }

  // `removed` is declared before the lock, so it is destroyed after the lock is released: the
  // factory's destructor runs outside mutex_.
  bool UnregisterDispatcherFactory(const char* name) override {
    if (!name) return false;
    std::unique_ptr<IDispatcherFactory> removed;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = factories_.begin(); it != factories_.end(); ++it) {
      if (std::strcmp((*it)->GetName(), name) == 0) {
        removed = std::move(*it);
        factories_.erase(it);
        return true;
      }
    }
    return false;
  }

  void Stop() override {
    if (manager_) manager_->Stop();
  }

  // The map and the returned holder share ownership, so the state outlives whichever of the two
  // lets go first.
  std::unique_ptr<IConnectionHolder> OnNewConnection(
      std::unique_ptr<IConnection> connection) override {
    auto client = std::make_shared<IpcRemoteClientImpl>();
    static_cast<void>(client->Attach(std::move(connection), this));  // always succeeds
    std::lock_guard<std::mutex> lock(mutex_);
    clients_[client.get()] = client;
    return std::make_unique<IpcRemoteClientPtrRefHolder>(client);
  }

  // Stop runs before mutex_ is taken, keeping the rule that the mutex is never held while a
  // connection state works; erasing drops only the map's reference.
  void OnConnectionClosed(IConnectionHolder* holder) override {
    auto* client = static_cast<IpcRemoteClientPtrRefHolder*>(holder)->client();
    client->Stop();
    std::lock_guard<std::mutex> lock(mutex_);
    clients_.erase(client);
  }

  uint8_t* ReadSpace(IConnectionHolder* holder, uint8_t* chunk, uint32_t& size) override {
    return static_cast<IpcRemoteClientPtrRefHolder*>(holder)->client()->ReadSpace(chunk, size);
  }

  bool InFrame(IConnectionHolder* holder) override {
    return static_cast<IpcRemoteClientPtrRefHolder*>(holder)->client()->InFrame();
  }

  bool OnData(IConnectionHolder* holder, const uint8_t* data, uint32_t length) override {
    try {
      return static_cast<IpcRemoteClientPtrRefHolder*>(holder)->client()->OnData(data, length);
    } catch (...) {
      return false;  // undecodable data or a throwing inline handler: that connection goes
    }
  }

 private:
  // Stops a snapshot outside the lock, so a Stop that calls back into this object can take mutex_
  // without deadlocking on it.
  void StopClients() {
    std::map<IpcRemoteClientImpl*, std::shared_ptr<IpcRemoteClientImpl>> clients;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      clients = clients_;
    }
    for (auto& item : clients) item.second->Stop();
  }

  const ConnectionLimits limits_;
  std::unique_ptr<ConnectionManagerImpl> manager_;
  std::mutex mutex_;  // the maps; never held while a connection state works
  std::map<IpcRemoteClientImpl*, std::shared_ptr<IpcRemoteClientImpl>> clients_;
  std::vector<std::unique_ptr<IDispatcherFactory>> factories_;
};

}  // namespace

std::unique_ptr<IIpcServerFramework> CreateIpcServerFramework(const std::string& socket_path,
                                                              ConnectionLimits limits) {
  return std::make_unique<IpcServerFrameworkImpl>(socket_path, limits);
}

std::unique_ptr<IIpcServerFramework> CreateIpcServerFramework(const std::string& socket_path) {
  // The bounds follow the descriptor limit the process starts with.
  return CreateIpcServerFramework(socket_path, ConnectionLimits::ForThisProcess());
}

}  // namespace ipc
}  // namespace zemsdk
