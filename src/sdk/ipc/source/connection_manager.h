// The service's poll loop: accepts connections on the listening socket,
// checks each new connection's one-time token, hands received bytes to the
// observer (the server framework), flushes queued output and drops dead
// connections. Everything but Stop runs on the IPC host thread.
//
// A connection must send exactly the token's length first (it may arrive in
// pieces). No idle local process can keep a client out: unauthenticated
// connections time out quickly, are bounded per peer process (SO_PEERCRED)
// and in all, and when a bound is reached the oldest one gives way; before
// a connection is given up whatever it sent is read, so a client that wrote
// its token is never dropped for being old.
#pragma once

#include <poll.h>
#include <sys/types.h>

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
  // True while `holder` has part of a frame (see IpcRemoteClientImpl::InFrame).
  virtual bool InFrame(IConnectionHolder* /*holder*/) { return false; }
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
  size_t max_unauthenticated = 64;
  size_t max_unauthenticated_per_peer = 4;
  std::chrono::milliseconds timeout{2000};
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
    pid_t peer = -1;  // the connecting process; -1 when unknown
  };
  static constexpr size_t kFirstConnection = 3;  // wake pipe, output wake, listener

  ConnectionManagerImpl() = default;
  // False when the connection went (the lists changed).
  bool ReadConnection(uint32_t index);
  bool Authenticate(Entry& entry, IConnection* connection);
  int PollTimeout() const;
  bool ExpireHandshakes();
  // Accepts what waits on the listener; true when the lists changed.
  bool AcceptAll();
  // Applies the bounds after connection `index` came: the peer's own oldest
  // gives way first, then the oldest of all.
  void MakeRoom(pid_t peer);
  // Reads what connection `index` sent; drops it when still unauthenticated.
  void GiveUp(uint32_t index);
  // Index of the oldest unauthenticated connection (of `peer` unless
  // `any_peer`) and how many there are.
  size_t Unauthenticated(pid_t peer, bool any_peer, uint32_t& oldest) const;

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
