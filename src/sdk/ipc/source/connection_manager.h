// The service's poll loop: accepts connections on the listening socket,
// checks each new connection's one-time token, hands received bytes to the
// observer (the server framework), flushes queued output and drops dead
// connections. Everything but Stop runs on the IPC host thread.
//
// A connection must send exactly the token's length first (it may arrive in
// pieces). No local process can keep a client out or use up the service's
// descriptors: connections are bounded per peer process (SO_PEERCRED) and in
// all, authenticated and unauthenticated apart, and one over a bound is
// closed at once. Unauthenticated ones time out quickly; a process over its
// own bound gives up its own oldest, and a full table gives up one of the
// process holding the most, but only one past its grace period: another
// process never pushes out a client that is about to send its token. Before
// a connection is given up whatever it sent is read, so a client that wrote
// its token is never dropped for being old. When accept finds no descriptor
// left, a spare one is let go to take the waiting connection and close it,
// else the listener rests for a while: the loop never spins on it.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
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

struct ConnectionLimits {
  size_t max_authenticated = 128;
  size_t max_authenticated_per_peer = 8;
  size_t max_unauthenticated = 128;
  size_t max_unauthenticated_per_peer = 4;
  // An unauthenticated connection is dropped after `timeout`; until `grace`
  // no other process's connection can push it out.
  std::chrono::milliseconds timeout{2000};
  std::chrono::milliseconds grace{2000};

  // The bounds for a process that may open `descriptors` files: the
  // connections stay well below it, the rest is kept for the service's own
  // files (settings, journal, bases, D-Bus, the folder walk's descriptors).
  static ConnectionLimits ForDescriptorLimit(uint64_t descriptors);
  // As above, for this process's soft RLIMIT_NOFILE.
  static ConnectionLimits ForThisProcess();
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
                                                       ConnectionLimits limits = {});
  ~ConnectionManagerImpl() override;
  bool Poll() override;
  void Stop() override;

  void AddConnection(std::unique_ptr<IConnection> connection);
  void RemoveConnection(uint32_t index);
  size_t ConnectionCount() const { return connections_.size(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::unique_ptr<IConnectionHolder> holder;
    std::string token;  // bytes of the token received so far
    Clock::time_point accepted;
    pid_t peer = -1;  // the connecting process; -1 when unknown
    bool authenticated = false;
  };
  struct PeerCount {
    size_t authenticated = 0;
    size_t unauthenticated = 0;
  };
  static constexpr size_t kFirstConnection = 3;  // wake pipe, output wake, listener
  static constexpr uint32_t kNone = UINT32_MAX;

  ConnectionManagerImpl() = default;
  void AddConnection(std::unique_ptr<IConnection> connection, pid_t peer);
  // False when the connection went (the lists changed).
  bool ReadConnection(uint32_t index);
  // False: the connection is refused and must go.
  bool Authenticate(Entry& entry, IConnection* connection);
  int PollTimeout() const;
  bool ExpireHandshakes();
  // Accepts what waits on the listener, closing at once what the bounds do
  // not admit.
  void AcceptAll();
  // False when `peer` or all have as many authenticated connections as
  // they may.
  bool HasRoomFor(pid_t peer) const;
  // Applies the unauthenticated bounds for the newest connection (the last
  // entry, `newest`): the peer's own oldest gives way, then one past its
  // grace period of the process holding the most. False when the newest went
  // meanwhile or must go.
  bool MakeRoom(const IConnectionHolder* newest);
  // Reads what connection `index` sent; drops it when still unauthenticated.
  void GiveUp(uint32_t index);
  // The oldest unauthenticated connection of `peer`, or kNone.
  uint32_t OldestOf(pid_t peer) const;
  // The oldest unauthenticated connection past its grace period of the
  // process holding the most unauthenticated ones, other than `except`, or
  // kNone.
  uint32_t Expendable(uint32_t except) const;
  PeerCount& Count(pid_t peer) { return peers_[peer]; }
  void Uncount(const Entry& entry);
  // Out of descriptors: closes one waiting connection with the spare
  // descriptor's place, or rests the listener. False when nothing was taken.
  bool RefuseWithSpare();
  void RestListener();

  IConnectionBundleObserver* observer_ = nullptr;
  UdsListenerImpl listener_;
  std::vector<pollfd> pollfds_;
  std::vector<Entry> connections_;
  int wake_read_ = -1;
  std::atomic<int> wake_write_{-1};
  int output_wake_ = -1;  // eventfd: a sender queued bytes
  std::unique_ptr<IDBusService> token_checker_;
  ConnectionLimits limits_;
  std::unordered_map<pid_t, PeerCount> peers_;
  size_t authenticated_ = 0;
  size_t unauthenticated_ = 0;
  int spare_fd_ = -1;  // let go when accept finds no descriptor left
  Clock::time_point listener_rests_until_{};
  std::chrono::milliseconds rest_{0};
};

}  // namespace ipc
}  // namespace zemsdk
