#include "connection_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "zemsdk/utils/files.h"

namespace zemsdk {
namespace ipc {
namespace {

void Wipe(std::string& text) {
  volatile char* p = &text[0];
  for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

constexpr int kAcceptBatch = 256;
// Descriptors kept for the service's own files beside the folder walk's.
constexpr uint64_t kOwnDescriptors = 96;
// Whatever the limit, the table stays small enough for one poll per round.
constexpr size_t kMaxEachKind = 1024;
// The listener's rests while no descriptor is left: the first, the longest.
constexpr std::chrono::milliseconds kFirstRest{50};
constexpr std::chrono::milliseconds kLongestRest{1000};

// Places in the product's room: one process's share of each kind.
constexpr size_t kProductAuthenticated = 8;
constexpr size_t kProductUnauthenticated = 4;
// How long a process seen running counts as running before it is looked at
// again: a connection whose process exited gives way first.
constexpr std::chrono::milliseconds kRecheck{200};

// The connecting process (SO_PEERCRED), or -1 when the kernel does not say.
pid_t PeerProcess(int fd) {
  pid_t pid = -1;
  return utils::GetPeerProcessId(fd, pid) && pid > 0 ? pid : -1;
}

// The start time of process `pid` in clock ticks after boot, or 0 when it is
// gone (or a zombie). With the pid it names one process: a pid may be used
// again once its process has exited.
uint64_t StartTime(pid_t pid) {
  uint64_t start = 0;
  return utils::GetProcessStartTime(pid, start) == utils::ProcessState::kRunning ? start : 0;
}

bool OutOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

ConnectionLimits ConnectionLimits::ForDescriptorLimit(uint64_t descriptors) {
  // The folder walk may hold a quarter of the limit, up to 128 (see
  // VerifiedFolder). Of what is left over, three eighths may be
  // authenticated connections, as many unauthenticated ones, and a quarter
  // stays free as well.
  const uint64_t walk = std::min<uint64_t>(descriptors / 4, 128);
  const uint64_t own = kOwnDescriptors + walk;
  const uint64_t spare = descriptors > own ? descriptors - own : 0;
  const size_t each = size_t(std::min<uint64_t>(spare / 8 * 3, kMaxEachKind));
  ConnectionLimits limits;
  limits.max_authenticated = std::max<size_t>(each, limits.max_authenticated_per_peer);
  limits.max_unauthenticated = std::max<size_t>(each, limits.max_unauthenticated_per_peer);
  // The product's GUI has room of its own, taken from the free quarter.
  limits.product_authenticated = kProductAuthenticated;
  limits.product_unauthenticated = kProductUnauthenticated;
  return limits;
}

ConnectionLimits ConnectionLimits::ForThisProcess() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return ForDescriptorLimit(1024);
  return ForDescriptorLimit(limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur);
}

std::unique_ptr<ConnectionManagerImpl> ConnectionManagerImpl::Create(
    const std::string& path, IConnectionBundleObserver* observer, int mode,
    std::unique_ptr<IDBusService> token_checker, ConnectionLimits limits) {
  std::unique_ptr<ConnectionManagerImpl> manager(new ConnectionManagerImpl());
  manager->observer_ = observer;
  manager->token_checker_ = std::move(token_checker);
  manager->limits_ = limits;
  if (limits.product_authenticated + limits.product_unauthenticated > 0) {
    // The room is for processes of that file, whatever name they ran it by,
    // and of the file an upgrade renames over its path later; without it
    // known the service keeps no room.
    manager->room_ = limits.product_executable.empty()
                         ? utils::GetExecutableFile(0, manager->product_)
                         : utils::GetFileId(limits.product_executable, manager->product_);
    manager->productPath_ =
        limits.product_executable.empty() ? utils::OwnExecutablePath() : limits.product_executable;
  }
  if (!manager->listener_.Listen(path, true, mode))
    throw std::runtime_error("Failed to open domain socket");
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    throw std::runtime_error("Failed to create pipe with errno=" + std::to_string(errno));
  }
  manager->wake_read_ = pipe_ends[0];
  manager->wake_write_.store(pipe_ends[1]);
  manager->output_wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (manager->output_wake_ == -1) {
    throw std::runtime_error("Failed to create pipe with errno=" + std::to_string(errno));
  }
  manager->spare_fd_ = ::eventfd(0, EFD_CLOEXEC);  // none is no failure: the listener rests
  manager->pollfds_ = {{manager->wake_read_, POLLHUP, 0},
                       {manager->output_wake_, POLLIN, 0},
                       {manager->listener_.GetHandle(), POLLIN, 0}};
  return manager;
}

ConnectionManagerImpl::~ConnectionManagerImpl() {
  // Connection states may outlive the manager: none may signal its eventfd
  // once it is closed.
  for (Entry& entry : connections_) entry.holder->GetConnection()->SetWakeFd(-1);
  connections_.clear();
  Stop();
  if (wake_read_ != -1) ::close(wake_read_);
  if (output_wake_ != -1) ::close(output_wake_);
  if (spare_fd_ != -1) ::close(spare_fd_);
}

void ConnectionManagerImpl::Stop() {
  const int fd = wake_write_.exchange(-1);
  if (fd != -1) ::close(fd);
}

void ConnectionManagerImpl::AddConnection(std::unique_ptr<IConnection> connection) {
  const PeerKey peer = Identify(connection->GetHandle());
  AddConnection(std::move(connection), peer);
}

ConnectionManagerImpl::PeerKey ConnectionManagerImpl::Identify(int fd) {
  const pid_t pid = PeerProcess(fd);
  if (pid < 0) return {-1, 0};
  const auto now = Clock::now();
  // A process that connects often is looked at only now and then.
  for (auto it = peers_.lower_bound({pid, 0}); it != peers_.end() && it->first.first == pid; ++it) {
    if (!it->second.exited && now - it->second.checked < kRecheck) return it->first;
  }
  const PeerKey key{pid, StartTime(pid)};
  for (auto it = peers_.lower_bound({pid, 0}); it != peers_.end() && it->first.first == pid; ++it) {
    if (it->first != key) it->second.exited = true;  // that pid's earlier process
  }
  auto found = peers_.find(key);
  if (found == peers_.end()) {
    found = peers_.emplace(key, Peer{}).first;
    // By the file, never the link's text: a process can run anything under
    // the product's path in a mount namespace of its own.
    found->second.product = room_ && utils::RunsExecutable(pid, product_, productPath_);
  }
  found->second.exited = key.second == 0;  // gone before it was looked at
  found->second.checked = now;
  return key;
}

bool ConnectionManagerImpl::Running(const PeerKey& key, Peer& peer) {
  if (peer.exited || key.first < 0) return !peer.exited;
  const auto now = Clock::now();
  if (now - peer.checked < kRecheck) return true;
  peer.checked = now;
  const uint64_t started = StartTime(key.first);
  peer.exited = started == 0 || started != key.second;
  return !peer.exited;
}

void ConnectionManagerImpl::AddConnection(std::unique_ptr<IConnection> connection,
                                          const PeerKey& peer) {
  const int fd = connection->GetHandle();
  connection->SetWakeFd(output_wake_);
  Entry entry;
  entry.accepted = Clock::now();
  entry.active = entry.accepted;
  entry.peer = peer;
  entry.owner = &peers_[peer];
  entry.holder = observer_->OnNewConnection(std::move(connection));
  if (!entry.holder) {
    if (entry.owner->entries == 0) peers_.erase(peer);
    return;
  }
  ++entry.owner->entries;
  pollfds_.reserve(pollfds_.size() + 1);
  connections_.reserve(connections_.size() + 1);
  pollfds_.push_back({fd, POLLIN, 0});
  connections_.push_back(std::move(entry));
}

size_t ConnectionManagerImpl::Capacity(bool authenticated, bool room) const {
  if (room) {
    if (!room_) return 0;
    return authenticated ? limits_.product_authenticated : limits_.product_unauthenticated;
  }
  return authenticated ? limits_.max_authenticated : limits_.max_unauthenticated;
}

void ConnectionManagerImpl::Count(Entry& entry, bool authenticated, bool room) {
  Uncount(entry);
  entry.counted = true;
  entry.authenticated = authenticated;
  entry.room = room;
  ++Used(authenticated, room);
  ++entry.owner->held[authenticated][room];
}

void ConnectionManagerImpl::Uncount(Entry& entry) {
  if (!entry.counted) return;
  entry.counted = false;
  --Used(entry.authenticated, entry.room);
  --entry.owner->held[entry.authenticated][entry.room];
}

void ConnectionManagerImpl::RemoveConnection(uint32_t index) {
  if (index >= connections_.size()) throw std::runtime_error("illegal connection id");
  Entry& entry = connections_[index];
  entry.holder->GetConnection()->SetWakeFd(-1);
  Wipe(entry.token);
  Uncount(entry);
  if (--entry.owner->entries == 0) peers_.erase(entry.peer);
  observer_->OnConnectionClosed(entry.holder.get());
  pollfds_.erase(pollfds_.begin() + std::ptrdiff_t(kFirstConnection + index));
  connections_.erase(connections_.begin() + std::ptrdiff_t(index));
}

void ConnectionManagerImpl::Drop(uint32_t index) {
  static_cast<void>(connections_[index].holder->GetConnection()->Close());  // dropped either way
  RemoveConnection(index);
}

uint32_t ConnectionManagerImpl::OldestOf(const PeerKey& peer, uint32_t except) const {
  // The list keeps the order of arrival.
  for (uint32_t k = 0; k < connections_.size(); ++k) {
    const Entry& e = connections_[k];
    if (k != except && e.counted && !e.authenticated && e.peer == peer) return k;
  }
  return kNone;
}

uint32_t ConnectionManagerImpl::IndexOf(const IConnectionHolder* holder) const {
  for (uint32_t k = connections_.size(); k-- > 0;) {
    if (connections_[k].holder.get() == holder) return k;
  }
  return kNone;
}

bool ConnectionManagerImpl::ReapClosed(const PeerKey& peer) {
  // The loop sees a close at its next poll, while a process may close a
  // connection and open the next one at once: it is not held to those it
  // closed meanwhile.
  bool changed = false;
  for (uint32_t k = 0; k < connections_.size();) {
    const Entry& e = connections_[k];
    pollfd p{-1, POLLIN, 0};
    if (e.authenticated && e.peer == peer) p.fd = e.holder->GetConnection()->GetHandle();
    if (p.fd < 0 || ::poll(&p, 1, 0) != 1 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) {
      ++k;
      continue;
    }
    const IConnectionHolder* holder = e.holder.get();
    if (ReadConnection(k) && IndexOf(holder) == k) {
      ++k;  // what it sent is not all read yet: the poll loop goes on with it
      continue;
    }
    changed = true;
    k = 0;  // the list shifted
  }
  return changed;
}

uint32_t ConnectionManagerImpl::Victim(bool authenticated, bool room, const PeerKey& peer,
                                       size_t held, uint32_t except) {
  const auto now = Clock::now();
  // In the room a newcomer holding nothing there may take the place of any
  // process, however few it holds: processes of the product's executable
  // holding one connection each cannot keep its GUI out. No process there
  // is kept over the others, since none can be told from the GUI for sure.
  const bool yielding = room && held == 0;
  uint32_t chosen = kNone;
  // The rank of the chosen one: its process exited, how many its process
  // holds, idle, the time it was last heard of (earlier first).
  bool chosenGone = false, chosenIdle = false;
  size_t chosenHeld = 0;
  Clock::time_point chosenTime{};
  for (uint32_t k = 0; k < connections_.size(); ++k) {
    Entry& e = connections_[k];
    if (k == except || !e.counted || e.authenticated != authenticated || e.room != room) continue;
    const bool gone = !Running(e.peer, *e.owner);
    const size_t theirs = e.owner->held[authenticated][room];
    // A running process gives way only while it keeps at least as many as
    // the newcomer's will then hold, or to a newcomer of the room's own.
    if (!gone && !yielding && (e.peer == peer || theirs < held + 2)) continue;
    const bool idle = !authenticated || !e.called || now - e.active >= limits_.idle;
    const Clock::time_point time = authenticated ? e.active : e.accepted;
    bool better = chosen == kNone;
    if (!better && gone != chosenGone) {
      better = gone;
    } else if (!better && !gone && theirs != chosenHeld) {
      better = theirs > chosenHeld;
    } else if (!better && idle != chosenIdle) {
      better = idle;
    } else if (!better) {
      better = time < chosenTime;
    }
    if (better) {
      chosen = k;
      chosenGone = gone;
      chosenHeld = theirs;
      chosenIdle = idle;
      chosenTime = time;
    }
  }
  return chosen;
}

ConnectionManagerImpl::Place ConnectionManagerImpl::FindPlace(const Entry& newcomer,
                                                              bool authenticated, uint32_t except) {
  Place place;
  const Peer& peer = *newcomer.owner;
  const bool product = peer.product && Capacity(authenticated, true) > 0;
  if (product && Used(authenticated, true) < Capacity(authenticated, true)) {
    place.ok = place.room = true;
  } else if (Used(authenticated, false) < Capacity(authenticated, false)) {
    place.ok = true;
  } else {
    if (product) {
      place.victim =
          Victim(authenticated, true, newcomer.peer, peer.held[authenticated][true], except);
      place.room = place.victim != kNone;
    }
    if (place.victim == kNone)
      place.victim =
          Victim(authenticated, false, newcomer.peer, peer.held[authenticated][false], except);
    place.ok = place.victim != kNone;
  }
  return place;
}

void ConnectionManagerImpl::GiveUp(uint32_t k) {
  const IConnectionHolder* holder = connections_[k].holder.get();
  // A client that wrote its token is served, however old its connection.
  if (!ReadConnection(k)) return;
  k = IndexOf(holder);
  if (k == kNone || connections_[k].authenticated) return;
  Drop(k);
}

bool ConnectionManagerImpl::MakeRoom(const IConnectionHolder* newest) {
  // Each round authenticates or drops one older connection, so the loops end.
  const auto last = [&] { return IndexOf(newest); };
  const PeerKey peer = connections_.back().peer;
  const Peer* owner = connections_.back().owner;  // there while `newest` is
  while (owner->Held(false) >= limits_.max_unauthenticated_per_peer) {
    const uint32_t own = OldestOf(peer, last());
    if (own == kNone) return false;
    GiveUp(own);  // the peer's own: it gives way to itself
    if (last() == kNone || connections_[last()].authenticated) return false;
  }
  for (;;) {
    const uint32_t k = last();
    if (k == kNone || connections_[k].authenticated) return false;
    const Place place = FindPlace(connections_[k], false, k);
    if (!place.ok) return false;
    if (place.victim == kNone) {
      Count(connections_[k], false, place.room);
      return true;
    }
    GiveUp(place.victim);
  }
}

bool ConnectionManagerImpl::RefuseWithSpare() {
  if (spare_fd_ != -1) {
    ::close(spare_fd_);
    spare_fd_ = -1;
    const bool taken = listener_.Accept() != nullptr;  // closed at once
    spare_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (taken && spare_fd_ != -1) {
      rest_ = std::chrono::milliseconds(0);
      return true;
    }
  }
  RestListener();
  return false;
}

void ConnectionManagerImpl::RestListener() {
  rest_ = std::min(kLongestRest, std::max(kFirstRest, rest_ * 2));
  listener_rests_until_ = Clock::now() + rest_;
}

void ConnectionManagerImpl::AcceptAll() {
  if (Clock::now() < listener_rests_until_) return;
  // A round takes a bounded batch: a connect storm cannot hold the loop.
  for (int taken = 0; taken < kAcceptBatch; ++taken) {
    auto connection = listener_.Accept();
    if (!connection) {
      if (OutOfDescriptors(listener_.AcceptError()) && RefuseWithSpare()) continue;
      const int error = listener_.AcceptError();
      // That one could not be set up, or went before it was taken.
      if (error == 0 || error == ECONNABORTED || error == EINTR) continue;
      break;
    }
    rest_ = std::chrono::milliseconds(0);
    try {
      const PeerKey peer = Identify(connection->GetHandle());
      // A process with its share of authenticated connections gets no more.
      const auto full = [&] {
        const auto it = peers_.find(peer);
        return it != peers_.end() && it->second.Held(true) >= limits_.max_authenticated_per_peer;
      };
      if (full() && (!ReapClosed(peer) || full())) continue;  // closed as it goes
      const size_t before = connections_.size();
      AddConnection(std::move(connection), peer);
      if (connections_.size() == before) continue;
      const IConnectionHolder* newest = connections_.back().holder.get();
      // A client usually writes its token right after connecting: read it
      // now, so it never waits behind idle connections nor needs a place
      // among them.
      if (!ReadConnection(uint32_t(before)) || connections_.back().authenticated) continue;
      if (!MakeRoom(newest)) {
        // Gone already, or authenticated meanwhile, or refused: every place
        // is held by processes holding no more than this one.
        const uint32_t k = IndexOf(newest);
        if (k != kNone && !connections_[k].authenticated) Drop(k);
      }
    } catch (const std::exception&) {
      // That connection is lost; accepting goes on.
    }
  }
}

int ConnectionManagerImpl::PollTimeout() const {
  auto earliest = Clock::time_point::max();
  for (const Entry& e : connections_) {
    if (!e.authenticated) earliest = std::min(earliest, e.accepted + limits_.timeout);
  }
  if (listener_rests_until_ != Clock::time_point{})
    earliest = std::min(earliest, listener_rests_until_);
  if (earliest == Clock::time_point::max()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(earliest - Clock::now());
  return int(std::max<int64_t>(0, left.count() + 1));
}

bool ConnectionManagerImpl::ExpireHandshakes() {
  const auto now = Clock::now();
  bool removed = false;
  for (uint32_t k = uint32_t(connections_.size()); k-- > 0;) {
    if (!connections_[k].authenticated && connections_[k].accepted + limits_.timeout <= now) {
      Drop(k);
      removed = true;
    }
  }
  return removed;
}

bool ConnectionManagerImpl::Authenticate(uint32_t& k) {
  // Without a place the connection goes without using the token: the
  // client may use it on another try.
  bool changed = false;
  if (connections_[k].owner->Held(true) >= limits_.max_authenticated_per_peer) {
    // Only its authenticated ones are read: this one stays where it was.
    const IConnectionHolder* holder = connections_[k].holder.get();
    changed = ReapClosed(connections_[k].peer);
    k = IndexOf(holder);
    if (k == kNone) return false;
  }
  Entry* entry = &connections_[k];
  Place place;
  if (entry->owner->Held(true) < limits_.max_authenticated_per_peer)
    place = FindPlace(*entry, true, k);
  if (!place.ok) {
    Drop(k);
    return false;
  }
  bool accepted = false;
  try {
    accepted = token_checker_ && token_checker_->ConsumeToken(entry->token);
  } catch (...) {
    accepted = false;  // a checker that fails refuses; the loop goes on
  }
  Wipe(entry->token);
  const uint8_t answer = accepted ? 'Y' : 'N';
  if (accepted && place.victim != kNone) {
    const IConnectionHolder* holder = entry->holder.get();
    Drop(place.victim);
    k = IndexOf(holder);
    entry = &connections_[k];
    changed = true;
  }
  IConnection* connection = entry->holder->GetConnection();
  if (accepted) {
    connection->SetAuthenticated(true);
    Count(*entry, true, place.room);
    entry->active = Clock::now();
  }
  if (!connection->Send(&answer, 1) || !accepted) {
    static_cast<void>(connection->Close());  // refused: "N" went out
    RemoveConnection(k);
    return false;
  }
  return !changed;
}

bool ConnectionManagerImpl::ReadConnection(uint32_t k) {
  IConnection* connection = connections_[k].holder->GetConnection();
  uint8_t buffer[kReadChunk];
  for (;;) {
    uint32_t size = sizeof buffer;
    if (!connections_[k].authenticated) {
      // Exactly the token's length: framed bytes that follow stay unread.
      std::string& token = connections_[k].token;
      size = uint32_t(kTokenLength - token.size());
      if (!connection->Receive(buffer, size)) break;
      token.append(reinterpret_cast<const char*>(buffer), size);
      if (token.size() < kTokenLength) continue;
      if (!Authenticate(k)) return false;
      continue;
    }
    IConnectionHolder* holder = connections_[k].holder.get();
    uint8_t* space = observer_->ReadSpace(holder, buffer, size);
    const ReadOutcome read = ReadInto(*connection, space, size, buffer, uint32_t(sizeof buffer),
                                      [&](const uint8_t* data, uint32_t length) {
                                        return observer_->OnData(holder, data, length);
                                      });
    if (read == ReadOutcome::kRefused) {
      RemoveConnection(k);
      return false;
    }
    if (read != ReadOutcome::kNothing) {
      connections_[k].active = Clock::now();
      connections_[k].called = true;
    }
    // A short read between frames emptied the socket: the next poll tells
    // when more comes. Inside a frame the sender is most likely still
    // writing, and reading on spares a poll and a sleep per piece.
    if (read == ReadOutcome::kNothing) break;
    if (read == ReadOutcome::kDrained && !observer_->InFrame(holder)) break;
  }
  if (connection->IsClosed()) {
    RemoveConnection(k);
    return false;
  }
  return true;
}

bool ConnectionManagerImpl::Poll() {
  if (pollfds_.empty()) return false;
  for (size_t k = 0; k < connections_.size(); ++k) {
    const bool pending = connections_[k].holder->GetConnection()->HasPendingOutput();
    pollfds_[kFirstConnection + k].events = short(POLLIN | (pending ? POLLOUT : 0));
  }
  const auto now = Clock::now();
  if (listener_rests_until_ != Clock::time_point{} && now >= listener_rests_until_)
    listener_rests_until_ = Clock::time_point{};
  // A resting listener is left out of the poll (a negative descriptor).
  pollfds_[2].fd = listener_rests_until_ == Clock::time_point{} ? listener_.GetHandle() : -1;
  const int n = ::poll(pollfds_.data(), pollfds_.size(), PollTimeout());
  if (n < 0) return errno == EINTR;
  // New connections are taken after the known ones are served, so a storm of
  // connects cannot starve them.
  bool accept = false;
  for (size_t i = 0; n > 0 && i < pollfds_.size(); ++i) {
    const short events = pollfds_[i].revents;
    if (events == 0) continue;
    pollfds_[i].revents = 0;
    if (i == 0) return (events & POLLHUP) == 0;
    if (i == 1) {
      uint64_t count;
      static_cast<void>(::read(output_wake_, &count, sizeof count));  // only clears the counter
      continue;
    }
    if (i == 2) {
      accept = (events & POLLIN) != 0;
      continue;
    }
    const uint32_t k = uint32_t(i - kFirstConnection);
    IConnection* connection = connections_[k].holder->GetConnection();
    if ((events & POLLOUT) && !connection->FlushPending()) {
      RemoveConnection(k);
      return true;
    }
    // A hang-up or error shows as a failed read, which drops the connection.
    if ((events & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) && !ReadConnection(k)) return true;
    if ((events & (POLLHUP | POLLERR | POLLNVAL)) && !(events & POLLIN)) {
      static_cast<void>(connection->Close());  // an error that reads did not end
      RemoveConnection(k);
      return true;
    }
  }
  // Expired handshakes go first: their places serve the new connections.
  static_cast<void>(ExpireHandshakes());
  if (accept) AcceptAll();
  return true;
}

}  // namespace ipc
}  // namespace zemsdk
