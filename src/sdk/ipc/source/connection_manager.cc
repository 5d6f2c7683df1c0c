#include "connection_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// The connecting process (SO_PEERCRED), or -1 when the kernel does not say.
pid_t PeerProcess(int fd) {
  pid_t pid = -1;
  return utils::GetPeerProcessId(fd, pid) ? pid : -1;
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
  const pid_t peer = PeerProcess(connection->GetHandle());
  AddConnection(std::move(connection), peer);
}

void ConnectionManagerImpl::AddConnection(std::unique_ptr<IConnection> connection, pid_t peer) {
  const int fd = connection->GetHandle();
  connection->SetWakeFd(output_wake_);
  Entry entry;
  entry.accepted = Clock::now();
  entry.peer = peer;
  entry.holder = observer_->OnNewConnection(std::move(connection));
  if (!entry.holder) return;
  pollfds_.reserve(pollfds_.size() + 1);
  connections_.reserve(connections_.size() + 1);
  pollfds_.push_back({fd, POLLIN, 0});
  connections_.push_back(std::move(entry));
  ++Count(peer).unauthenticated;
  ++unauthenticated_;
}

void ConnectionManagerImpl::Uncount(const Entry& entry) {
  auto it = peers_.find(entry.peer);
  if (entry.authenticated) {
    --authenticated_;
    if (it != peers_.end()) --it->second.authenticated;
  } else {
    --unauthenticated_;
    if (it != peers_.end()) --it->second.unauthenticated;
  }
  if (it != peers_.end() && it->second.authenticated == 0 && it->second.unauthenticated == 0)
    peers_.erase(it);
}

void ConnectionManagerImpl::RemoveConnection(uint32_t index) {
  if (index >= connections_.size()) throw std::runtime_error("illegal connection id");
  Entry& entry = connections_[index];
  entry.holder->GetConnection()->SetWakeFd(-1);
  Wipe(entry.token);
  Uncount(entry);
  observer_->OnConnectionClosed(entry.holder.get());
  pollfds_.erase(pollfds_.begin() + std::ptrdiff_t(kFirstConnection + index));
  connections_.erase(connections_.begin() + std::ptrdiff_t(index));
}

uint32_t ConnectionManagerImpl::OldestOf(pid_t peer) const {
  // The list keeps the order of arrival.
  for (uint32_t k = 0; k < connections_.size(); ++k) {
    const Entry& e = connections_[k];
    if (!e.authenticated && e.peer == peer) return k;
  }
  return kNone;
}

uint32_t ConnectionManagerImpl::Expendable(uint32_t except) const {
  const auto settled = Clock::now() - limits_.grace;
  uint32_t chosen = kNone;
  size_t most = 0;
  for (uint32_t k = 0; k < connections_.size(); ++k) {
    const Entry& e = connections_[k];
    if (k == except || e.authenticated || e.accepted > settled) continue;
    const auto it = peers_.find(e.peer);
    const size_t held = it == peers_.end() ? 0 : it->second.unauthenticated;
    if (chosen == kNone || held > most) {
      chosen = k;  // the first of each process is its oldest
      most = held;
    }
  }
  return chosen;
}

void ConnectionManagerImpl::GiveUp(uint32_t k) {
  // A client that wrote its token is served, however old its connection.
  if (!ReadConnection(k)) return;
  if (connections_[k].authenticated) return;
  static_cast<void>(connections_[k].holder->GetConnection()->Close());  // dropped either way
  RemoveConnection(k);
}

bool ConnectionManagerImpl::HasRoomFor(pid_t peer) const {
  const auto it = peers_.find(peer);
  return authenticated_ < limits_.max_authenticated &&
         (it == peers_.end() || it->second.authenticated < limits_.max_authenticated_per_peer);
}

bool ConnectionManagerImpl::MakeRoom(const IConnectionHolder* newest) {
  // `newest` is the last entry while it stays. Each round authenticates or
  // drops one older connection, so the loops end.
  const auto last = [&] { return uint32_t(connections_.size() - 1); };
  const pid_t peer = connections_[last()].peer;
  while (Count(peer).unauthenticated > limits_.max_unauthenticated_per_peer) {
    const uint32_t own = OldestOf(peer);
    if (own == kNone || own == last()) break;
    GiveUp(own);  // the peer's own: no grace against itself
    if (connections_.empty() || connections_[last()].holder.get() != newest) return false;
  }
  while (unauthenticated_ > limits_.max_unauthenticated) {
    const uint32_t k = Expendable(last());
    if (k == kNone) return false;  // every other one is within its grace period
    GiveUp(k);
    if (connections_.empty() || connections_[last()].holder.get() != newest) return false;
  }
  return true;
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
      const pid_t peer = PeerProcess(connection->GetHandle());
      if (!HasRoomFor(peer)) continue;  // closed as it goes
      const size_t before = connections_.size();
      AddConnection(std::move(connection), peer);
      if (connections_.size() == before) continue;
      const IConnectionHolder* newest = connections_.back().holder.get();
      // A client usually writes its token right after connecting: read it
      // now, so it never waits behind idle connections nor needs a place
      // among them.
      if (!ReadConnection(uint32_t(before)) || connections_.back().authenticated) continue;
      if (!MakeRoom(newest)) {
        // Gone already, or refused: the table is full of connections still
        // in their grace period.
        if (!connections_.empty() && connections_.back().holder.get() == newest) {
          const uint32_t k = uint32_t(connections_.size() - 1);
          static_cast<void>(connections_[k].holder->GetConnection()->Close());
          RemoveConnection(k);
        }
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
      static_cast<void>(connections_[k].holder->GetConnection()->Close());  // dropped either way
      RemoveConnection(k);
      removed = true;
    }
  }
  return removed;
}

bool ConnectionManagerImpl::Authenticate(Entry& entry, IConnection* connection) {
  // Over a bound the connection goes without using the token: the client
  // may use it on another try.
  const auto it = peers_.find(entry.peer);
  if (authenticated_ >= limits_.max_authenticated ||
      (it != peers_.end() && it->second.authenticated >= limits_.max_authenticated_per_peer)) {
    Wipe(entry.token);
    return false;
  }
  bool accepted = false;
  try {
    accepted = token_checker_ && token_checker_->ConsumeToken(entry.token);
  } catch (...) {
    accepted = false;  // a checker that fails refuses; the loop goes on
  }
  Wipe(entry.token);
  const uint8_t answer = accepted ? 'Y' : 'N';
  if (accepted) {
    connection->SetAuthenticated(true);
    entry.authenticated = true;
    --unauthenticated_;
    ++authenticated_;
    PeerCount& count = Count(entry.peer);
    --count.unauthenticated;
    ++count.authenticated;
  }
  return connection->Send(&answer, 1) && accepted;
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
      if (!Authenticate(connections_[k], connection)) {
        static_cast<void>(connection->Close());  // refused: "N" went out, or no place
        RemoveConnection(k);
        return false;
      }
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
