// The service's poll loop: accepts connections on the listening socket,
// checks each new connection's one-time token, hands received bytes to the
// observer (the server framework), flushes queued output and drops dead
// connections. Everything but Stop runs on the IPC host thread.
//
// A connection must send exactly the token's length first (it may arrive in
// pieces); unauthenticated connections are capped in number and time out.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "remote_client.h"
#include "socket.h"
#include "zemsdk/dbus/dbus_service.h"

namespace zemsdk {
namespace ipc {

class IConnectionBundleObserver {
 public:
  virtual std::unique_ptr<IConnectionHolder> OnNewConnection(
      std::unique_ptr<IConnection> connection) = 0;
  virtual void OnConnectionClosed(IConnectionHolder* holder) = 0;
  // False drops the connection.
  virtual bool OnData(IConnectionHolder* holder, const uint8_t* data, uint32_t length) = 0;
  // Where the next read of `holder`'s socket goes, at most `size` bytes
  // (see IpcRemoteClientImpl::ReadSpace); `chunk` by default.
  virtual uint8_t* ReadSpace(IConnectionHolder* /*holder*/, uint8_t* chunk, uint32_t& /*size*/) {
    return chunk;
  }
  virtual ~IConnectionBundleObserver() = default;
};

class IConnectionManager {
 public:
  // One round of the loop; false means stop.
  virtual bool Poll() = 0;
  // From any thread: the current or next Poll returns false.
  virtual void Stop() = 0;
  virtual ~IConnectionManager() = default;
};

struct HandshakeLimits {
  size_t max_unauthenticated = 8;
  std::chrono::milliseconds timeout{10000};
};

class ConnectionManagerImpl final : public IConnectionManager {
 public:
  static constexpr size_t kTokenLength = 16;

  // std::runtime_error "Failed to open domain socket" or "Failed to create
  // pipe with errno=N"; nothing stays open after them.
  static std::unique_ptr<ConnectionManagerImpl> Create(const std::string& path,
                                                       IConnectionBundleObserver* observer,
                                                       int mode,
                                                       std::unique_ptr<IDBusService> token_checker,
                                                       HandshakeLimits limits = {});
  ~ConnectionManagerImpl() override;
  bool Poll() override;
  void Stop() override;

  void AddConnection(std::unique_ptr<IConnection> connection);
  void RemoveConnection(uint32_t index);
  size_t ConnectionCount() const { return connections_.size(); }

 private:
  struct Entry {
    std::unique_ptr<IConnectionHolder> holder;
    std::string token;  // bytes of the token received so far
    std::chrono::steady_clock::time_point deadline;
  };
  static constexpr size_t kFirstConnection = 3;  // wake pipe, output wake, listener

  ConnectionManagerImpl() = default;
  // False when the connection went (the lists changed).
  bool ReadConnection(uint32_t index);
  bool Authenticate(Entry& entry, IConnection* connection);
  int PollTimeout() const;
  bool ExpireHandshakes();
  size_t Unauthenticated() const;

  IConnectionBundleObserver* observer_ = nullptr;
  UdsListenerImpl listener_;
  std::vector<pollfd> pollfds_;
  std::vector<Entry> connections_;
  int wake_read_ = -1;
  std::atomic<int> wake_write_{-1};
  int output_wake_ = -1;  // eventfd: a sender queued bytes
  std::unique_ptr<IDBusService> token_checker_;
  HandshakeLimits limits_;
};

}  // namespace ipc
}  // namespace zemsdk
