#include "connection_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/eventfd.h>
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

// The connecting process (SO_PEERCRED), or -1 when the kernel does not say.
pid_t PeerProcess(int fd) {
  pid_t pid = -1;
  return utils::GetPeerProcessId(fd, pid) ? pid : -1;
}

}  // namespace

std::unique_ptr<ConnectionManagerImpl> ConnectionManagerImpl::Create(
    const std::string& path, IConnectionBundleObserver* observer, int mode,
    std::unique_ptr<IDBusService> token_checker, HandshakeLimits limits) {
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
}

void ConnectionManagerImpl::Stop() {
  const int fd = wake_write_.exchange(-1);
  if (fd != -1) ::close(fd);
}

void ConnectionManagerImpl::AddConnection(std::unique_ptr<IConnection> connection) {
  const int fd = connection->GetHandle();
  connection->SetWakeFd(output_wake_);
  Entry entry;
  entry.deadline = std::chrono::steady_clock::now() + limits_.timeout;
  entry.peer = PeerProcess(fd);
  entry.holder = observer_->OnNewConnection(std::move(connection));
  if (!entry.holder) return;
  pollfds_.push_back({fd, POLLIN, 0});
  connections_.push_back(std::move(entry));
}

void ConnectionManagerImpl::RemoveConnection(uint32_t index) {
  if (index >= connections_.size()) throw std::runtime_error("illegal connection id");
  Entry& entry = connections_[index];
  entry.holder->GetConnection()->SetWakeFd(-1);
  Wipe(entry.token);
  observer_->OnConnectionClosed(entry.holder.get());
  pollfds_.erase(pollfds_.begin() + std::ptrdiff_t(kFirstConnection + index));
  connections_.erase(connections_.begin() + std::ptrdiff_t(index));
}

size_t ConnectionManagerImpl::Unauthenticated(pid_t peer, bool any_peer, uint32_t& oldest) const {
  size_t count = 0;
  for (uint32_t k = uint32_t(connections_.size()); k-- > 0;) {
    const Entry& e = connections_[k];
    if (e.holder->GetConnection()->IsAuthenticated() || (!any_peer && e.peer != peer)) continue;
    ++count;
    oldest = k;  // the list keeps the order of arrival
  }
  return count;
}

void ConnectionManagerImpl::GiveUp(uint32_t k) {
  // A client that wrote its token is served, however old its connection.
  if (!ReadConnection(k)) return;
  IConnection* connection = connections_[k].holder->GetConnection();
  if (connection->IsAuthenticated()) return;
  static_cast<void>(connection->Close());  // dropped either way
  RemoveConnection(k);
}

void ConnectionManagerImpl::MakeRoom(pid_t peer) {
  // Each round authenticates or drops one connection, so the loops end.
  uint32_t oldest = 0;
  while (Unauthenticated(peer, false, oldest) > limits_.max_unauthenticated_per_peer)
    GiveUp(oldest);
  while (Unauthenticated(peer, true, oldest) > limits_.max_unauthenticated) GiveUp(oldest);
}

bool ConnectionManagerImpl::AcceptAll() {
  bool changed = false;
  // A round takes a bounded batch: a connect storm cannot hold the loop.
  for (int taken = 0; taken < kAcceptBatch; ++taken) {
    auto connection = listener_.Accept();
    if (!connection) break;
    try {
      const size_t before = connections_.size();
      AddConnection(std::move(connection));
      if (connections_.size() == before) continue;
      changed = true;
      // A client usually writes its token right after connecting: read it
      // now, so it never waits behind idle connections.
      const uint32_t k = uint32_t(before);
      const pid_t peer = connections_[k].peer;
      static_cast<void>(ReadConnection(k));
      MakeRoom(peer);
    } catch (const std::exception&) {
      // That connection is lost; accepting goes on.
    }
  }
  return changed;
}

int ConnectionManagerImpl::PollTimeout() const {
  auto earliest = std::chrono::steady_clock::time_point::max();
  for (const Entry& e : connections_) {
    if (!e.holder->GetConnection()->IsAuthenticated()) earliest = std::min(earliest, e.deadline);
  }
  if (earliest == std::chrono::steady_clock::time_point::max()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      earliest - std::chrono::steady_clock::now());
  return int(std::max<int64_t>(0, left.count() + 1));
}

bool ConnectionManagerImpl::ExpireHandshakes() {
  const auto now = std::chrono::steady_clock::now();
  bool removed = false;
  for (uint32_t k = uint32_t(connections_.size()); k-- > 0;) {
    IConnection* connection = connections_[k].holder->GetConnection();
    if (!connection->IsAuthenticated() && connections_[k].deadline <= now) {
      static_cast<void>(connection->Close());  // dropped either way
      RemoveConnection(k);
      removed = true;
    }
  }
  return removed;
}

bool ConnectionManagerImpl::Authenticate(Entry& entry, IConnection* connection) {
  bool accepted = false;
  try {
    accepted = token_checker_ && token_checker_->ConsumeToken(entry.token);
  } catch (...) {
    accepted = false;  // a checker that fails refuses; the loop goes on
  }
  Wipe(entry.token);
  const uint8_t answer = accepted ? 'Y' : 'N';
  if (accepted) connection->SetAuthenticated(true);
  return connection->Send(&answer, 1) && accepted;
}

bool ConnectionManagerImpl::ReadConnection(uint32_t k) {
  IConnection* connection = connections_[k].holder->GetConnection();
  uint8_t buffer[kReadChunk];
  for (;;) {
    uint32_t size = sizeof buffer;
    if (!connection->IsAuthenticated()) {
      // Exactly the token's length: framed bytes that follow stay unread.
      std::string& token = connections_[k].token;
      size = uint32_t(kTokenLength - token.size());
      if (!connection->Receive(buffer, size)) break;
      token.append(reinterpret_cast<const char*>(buffer), size);
      if (token.size() < kTokenLength) continue;
      if (!Authenticate(connections_[k], connection)) {
        static_cast<void>(connection->Close());  // refused: "N" went out first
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
  if (accept) static_cast<void>(AcceptAll());
  static_cast<void>(ExpireHandshakes());  // the lists are rebuilt next round anyway
  return true;
}

}  // namespace ipc
}  // namespace zemsdk
