// The service's poll loop: accepts connections on the listening socket,
// checks each new connection's one-time token, hands received bytes to the
// observer (the server framework), flushes queued output and drops dead
// connections. Everything but Stop runs on the IPC host thread.
//
// A connection must send exactly the token's length first (it may arrive in
// pieces). No local process can keep a client out or use up the service's
// descriptors: connections are bounded per peer process (SO_PEERCRED, told
// apart from a later process of the same pid by its start time) and in all,
// authenticated and unauthenticated apart, and one over a bound is closed at
// once. The product's own processes (those running the executable the room
// is kept for, or the file an upgrade renamed over its path) have room of
// their own that no other process can take. Within it, a newcomer that
// holds nothing there takes the place of any process there: several
// processes of that executable holding one connection each cannot keep its
// GUI out.
//
// A full table gives up a connection rather than refuse a newcomer whose
// process holds fewer: first one whose connecting process has exited (a
// child may pass its connection on and leave), then one of the process
// holding the most, idle ones first, as long as that process keeps at least
// as many as the newcomer's then holds. A process over its own
// unauthenticated bound gives up its own oldest. Unauthenticated ones time
// out quickly. Before an unauthenticated connection is given up whatever it
// sent is read, so a client that wrote its token is never dropped for being
// old. When accept finds no descriptor left, a spare one is let go to take
// the waiting connection and close it, else the listener rests for a while:
// the loop never spins on it.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "remote_client.h"
#include "socket.h"
#include "zemsdk/dbus/dbus_service.h"
#include "zemsdk/utils/files.h"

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
  // Room beside the tables above for processes running
  // `product_executable` (empty: this process's own executable), told by
  // its file: the one there when the manager was made or the one there now;
  // none by default. Those processes keep their per-process bounds.
  size_t product_authenticated = 0;
  size_t product_unauthenticated = 0;
  std::string product_executable;
  // An unauthenticated connection is dropped after `timeout`.
  std::chrono::milliseconds timeout{2000};
  // An authenticated connection that sent nothing for `idle` (or nothing at
  // all since its token) is idle: it gives way before busy ones.
  std::chrono::milliseconds idle{10000};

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
  // A connecting process: its pid and start time (clock ticks after boot; 0
  // when unknown).
  using PeerKey = std::pair<pid_t, uint64_t>;
  struct Peer {
    bool product = false;  // runs the executable the room is kept for
    bool exited = false;
    Clock::time_point checked{};  // when it was last seen running
    size_t held[2][2] = {};       // [authenticated][in the room]
    size_t entries = 0;           // its connections, placed or not
    size_t Held(bool authenticated) const {
      return held[authenticated][0] + held[authenticated][1];
    }
  };
  struct Entry {
    std::unique_ptr<IConnectionHolder> holder;
    std::string token;  // bytes of the token received so far
    Clock::time_point accepted;
    Clock::time_point active;  // the last bytes after the token
    PeerKey peer{-1, 0};
    Peer* owner = nullptr;  // peers_[peer]; map nodes stay put
    bool authenticated = false;
    bool counted = false;  // holds a place in a table
    bool room = false;     // that place is in the product's room
    bool called = false;   // sent something after its token
  };
  // Where a newcomer goes: a table, and the connection it pushes out there
  // (kNone: a free place); `ok` false when it has no place.
  struct Place {
    bool ok = false;
    bool room = false;
    uint32_t victim = UINT32_MAX;
  };
  static constexpr size_t kFirstConnection = 3;  // wake pipe, output wake, listener
  static constexpr uint32_t kNone = UINT32_MAX;

  ConnectionManagerImpl() = default;
  void AddConnection(std::unique_ptr<IConnection> connection, const PeerKey& peer);
  // False when the lists changed (the connection went, or another one was
  // given up for it); what is left unread is read at the next poll.
  bool ReadConnection(uint32_t index);
  // Takes connection `index`'s complete token. False: the connection went
  // or the lists changed; `index` follows it while it stays.
  bool Authenticate(uint32_t& index);
  int PollTimeout() const;
  bool ExpireHandshakes();
  // Accepts what waits on the listener, closing at once what the bounds do
  // not admit.
  void AcceptAll();
  // The process on the other end of `fd`, its record made or refreshed.
  PeerKey Identify(int fd);
  // False once the process has exited (checked again now and then).
  bool Running(const PeerKey& key, Peer& peer);
  size_t Capacity(bool authenticated, bool room) const;
  size_t& Used(bool authenticated, bool room) { return used_[authenticated][room]; }
  // A place for a new connection of `peer` in the authenticated or
  // unauthenticated tables; `except` is never the victim.
  Place FindPlace(const Entry& newcomer, bool authenticated, uint32_t except);
  // The connection to give up in one table for a newcomer of `peer` that
  // holds `held` there, or kNone. In the room, one holding none there may
  // take from any process.
  uint32_t Victim(bool authenticated, bool room, const PeerKey& peer, size_t held, uint32_t except);
  void Count(Entry& entry, bool authenticated, bool room);
  void Uncount(Entry& entry);
  // Places the newest connection (the last entry, `newest`) among the
  // unauthenticated ones: the peer's own oldest gives way first, then the
  // rules above. False when the newest went meanwhile or must go.
  bool MakeRoom(const IConnectionHolder* newest);
  // Reads what connection `index` sent; drops it when still unauthenticated.
  void GiveUp(uint32_t index);
  // Closes and forgets connection `index`.
  void Drop(uint32_t index);
  // The oldest unauthenticated connection of `peer` other than `except`, or kNone.
  uint32_t OldestOf(const PeerKey& peer, uint32_t except) const;
  uint32_t IndexOf(const IConnectionHolder* holder) const;
  // Reads, as the poll loop would, each authenticated connection of `peer`
  // whose other end has closed, so that those go now. True when the lists
  // changed.
  bool ReapClosed(const PeerKey& peer);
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
  std::map<PeerKey, Peer> peers_;
  size_t used_[2][2] = {};   // [authenticated][in the room]
  utils::FileId product_;    // the executable the room is kept for
  std::string productPath_;  // its path: the file there now counts too
  bool room_ = false;        // false: no room
  int spare_fd_ = -1;        // let go when accept finds no descriptor left
  Clock::time_point listener_rests_until_{};
  std::chrono::milliseconds rest_{0};
};

}  // namespace ipc
}  // namespace zemsdk
