/*
 * Implements the framework's POSIX stream sockets: SocketImpl keeps the descriptor in an atomic,
 * RwSocketImpl adds separate send and receive locks and a flag for a peer found gone, and
 * SocketConnectionImpl sends whole messages over it. A message is written directly only when
 * nothing is queued; the unwritten tail goes to a bounded queue, the wake eventfd is written, and
 * the poll loop then drains the queue through FlushPending. Locks are taken as send_lock_, then
 * queue_mutex_, then the socket's send_mutex_. UdsListenerImpl binds and listens on a Unix socket
 * path and hands out accepted descriptors as SocketConnectionImpl.
 */
#include "socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace zemsdk {
namespace ipc {

// The exchange hands the descriptor to one caller only, so concurrent Close calls close it at most
// once.
int SocketImpl::Close() {
  const int fd = fd_.exchange(-1);
  return fd == -1 ? 0 : ::close(fd);
}

bool SocketImpl::SetNonBlocking() {
  const int fd = fd_.load();
  if (fd == -1) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  return flags != -1 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

int RwSocketImpl::Close() {
  // No send is under way on the descriptor that goes (its number could be
  // given to another connection at once).
  std::lock_guard<std::mutex> lock(send_mutex_);
  return SocketImpl::Close();
}

// True only when all `length` bytes went out in one call. A partial write sets `length` to what
// was taken (100 asked, 60 taken gives false with 60); an error sets it to 0, so a caller sees 0
// both for would-block and for a peer found gone. MSG_NOSIGNAL turns a vanished peer into EPIPE
// instead of SIGPIPE.
bool RwSocketImpl::Send(const uint8_t* data, uint32_t& length) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  const int fd = fd_.load();
  if (fd == -1) {
    length = 0;
    return false;
  }
  if (!data || length == 0) return false;
  const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
  if (n >= 0 && uint32_t(n) == length) return true;
  if (n >= 0) {
    length = uint32_t(n);
    return false;
  }
  // The peer is gone. Not closed here: another thread may be reading or
  // polling the descriptor; the reader sees the end and closes it.
  if (errno == EPIPE) {
    peer_gone_.store(true);
    static_cast<void>(::shutdown(fd, SHUT_RDWR));
  }
  length = 0;
  return false;
}

bool RwSocketImpl::Receive(uint8_t* buffer, uint32_t& size) {
  return Receive(buffer, size, nullptr, 0, size);
}

// Two iovecs let one recvmsg fill `first` and then `second`. Only an orderly end (0 bytes) or
// EPIPE closes the socket; would-block returns false and leaves it open.
bool RwSocketImpl::Receive(uint8_t* first, uint32_t first_size, uint8_t* second,
                           uint32_t second_size, uint32_t& size) {
  const int fd = fd_.load();
  if (fd == -1 || !first) return false;
  std::lock_guard<std::mutex> lock(receive_mutex_);
  ssize_t n;
  if (second && second_size > 0) {
    iovec parts[2] = {{first, first_size}, {second, second_size}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    n = ::recvmsg(fd, &message, MSG_NOSIGNAL);
  } else {
    n = ::recv(fd, first, first_size, MSG_NOSIGNAL);
  }
  if (n > 0) {
    size = uint32_t(n);
    return true;
  }
  if (n == 0 || errno == EPIPE) static_cast<void>(Close());  // the peer's end
  return false;
}

// Always true when `non_blocking` is false.
bool SocketConnectionImpl::Attach(int fd, bool non_blocking) {
  socket_.Attach(fd);
  return !non_blocking || socket_.SetNonBlocking();
}

// Holding queue_mutex_ keeps a flush from running while the queue is dropped and the descriptor
// closed.
bool SocketConnectionImpl::Close() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  DropQueue();
  return socket_.Close() == 0;
}

// spare_ goes too, so a closed connection holds no buffer.
void SocketConnectionImpl::DropQueue() {
  queue_.clear();
  NoteQueue();
  queued_ = 0;
  spare_ = FrameBuffer();
}

void SocketConnectionImpl::KeepSpare(FrameBuffer& sent) {
  // The latest only: after a small message no large buffer stays idle.
  spare_ = std::move(sent);
}

FrameBuffer SocketConnectionImpl::TakeSpareBuffer() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return std::move(spare_);
}

bool SocketConnectionImpl::HasPendingOutput() {
  // A sender that queues after this look wakes the loop through wake_fd_.
  return output_queued_.load(std::memory_order_acquire);
}

bool SocketConnectionImpl::FlushPending() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return FlushLocked();
}

// A message sent whole is recycled and popped; a partial write advances its offset and the loop
// tries again; zero taken stops. For example, 1000 queued bytes with 400 taken leave offset 400
// and queued_ 600, and the next pass sends the rest and pops the message.
bool SocketConnectionImpl::FlushLocked() {
  while (!queue_.empty()) {
    Pending& front = queue_.front();
    uint32_t part = uint32_t(front.bytes.size() - front.offset);
    if (socket_.Send(front.bytes.data() + front.offset, part)) {
      queued_ -= part;
      KeepSpare(front.bytes);
      queue_.pop_front();
      NoteQueue();
      continue;
    }
    if (!socket_.IsOpen()) {
      DropQueue();
      return false;
    }
    if (part == 0) break;  // the socket is full
    front.offset += part;
    queued_ -= part;
  }
  return socket_.IsOpen();
}

// send_lock_ is held for the whole call, including while queue_mutex_ is released to wait, so one
// message's bytes never interleave with another's. The queue is flushed first, so a new message
// never overtakes queued bytes.
bool SocketConnectionImpl::SendImpl(const uint8_t* data, uint32_t length, FrameBuffer* owned) {
  if (!data || length == 0) return false;
  std::lock_guard<std::mutex> whole(send_lock_);
  std::unique_lock<std::mutex> lock(queue_mutex_);
  if (!FlushLocked()) return false;
  uint32_t offset = 0;
  if (queue_.empty()) {
    while (offset < length) {
      uint32_t part = length - offset;
      if (socket_.Send(data + offset, part)) {
        if (owned) KeepSpare(*owned);
        return true;
      }
      if (!socket_.IsOpen()) return false;
      if (part == 0) break;  // would block: the rest is queued
      offset += part;
    }
  }
  // With a non-empty queue nothing was written directly, so `offset` is 0 and the whole message is
  // `rest`.
  const size_t rest = length - offset;
  // Waiting for room polls for writability (no spinning) and gives up on a
  // peer that took nothing for kStallLimit.
  auto deadline = std::chrono::steady_clock::now() + kStallLimit;
  // `queued_ > 0` lets a message larger than kQueueLimit into an empty queue. With 15 MiB queued
  // and 2 MiB to add, the sum exceeds 16 MiB, so the sender waits. Each wait that moves bytes
  // restarts the stall clock; five seconds without any progress close the connection.
  while (queued_ > 0 && queued_ + rest > kQueueLimit) {
    const auto left = deadline - std::chrono::steady_clock::now();
    const int fd = socket_.GetHandle();
    if (fd == -1) return false;
    if (left <= std::chrono::steady_clock::duration::zero()) {
      DropQueue();
      static_cast<void>(socket_.Close());  // the peer stopped reading: dropped
      return false;
    }
    // The lock is released during poll so the poll loop's FlushPending can take queue_mutex_ and
    // drain meanwhile.
    lock.unlock();
    pollfd pfd{fd, POLLOUT, 0};
    // duration_cast rounds down, and the added millisecond keeps poll from returning just before
    // the deadline.
    const int wait_ms =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
    static_cast<void>(::poll(&pfd, 1, wait_ms));  // a failure shows as no progress
    lock.lock();
    const size_t before = queued_;
    if (!FlushLocked()) return false;
    if (queued_ < before) deadline = std::chrono::steady_clock::now() + kStallLimit;
  }
  // Only the push onto an empty queue writes the wake counter; a queue that already held bytes was
  // signalled when its first bytes were queued.
  const bool was_empty = queue_.empty();
  if (owned) {
    // An owned message moves in with its written offset and is not copied; otherwise only the
    // unwritten tail is copied.
    queue_.push_back(Pending{std::move(*owned), offset});
  } else {
    queue_.push_back(Pending{FrameBuffer(data + offset, data + length), 0});
  }
  queued_ += rest;
  NoteQueue();
  const int wake = wake_fd_.load();
  if (was_empty && wake != -1) {
    const uint64_t one = 1;
    static_cast<void>(::write(wake, &one, sizeof one));  // the counter cannot overflow here
  }
  return true;
}

UdsListenerImpl::~UdsListenerImpl() {
  if (IsOpen() && ::unlink(path_.c_str()) != 0) static_cast<void>(::unlink(path_.c_str()));
  static_cast<void>(Close());
}

// bind fails on an existing file, hence the unlink. sun_path needs room for the terminating zero
// that the zeroed address already holds. chmod follows bind, which creates the file, and any
// failure closes the socket and removes the file.
bool UdsListenerImpl::Listen(const std::string& path, bool non_blocking, int mode) {
  non_blocking_ = non_blocking;
  path_ = path;
  static_cast<void>(::unlink(path.c_str()));  // a stale socket file from an earlier run
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) return false;
  Attach(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), mode_t(mode)) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      (non_blocking && !SetNonBlocking())) {
    static_cast<void>(Close());
    static_cast<void>(::unlink(path.c_str()));
    return false;
  }
  return true;
}

// accept_error_ is EBADF for a closed listener, errno for a failed accept, and 0 once a descriptor
// was taken, even when its set-up then fails.
std::unique_ptr<IConnection> UdsListenerImpl::Accept() {
  accept_error_ = EBADF;
  const int fd = GetHandle();
  if (fd == -1) return nullptr;
  const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  accept_error_ = client == -1 ? errno : 0;
  if (client == -1) return nullptr;
  auto connection = std::make_unique<SocketConnectionImpl>();
  if (!connection->Attach(client, non_blocking_)) return nullptr;  // closes the descriptor
  return connection;
}

}  // namespace ipc
}  // namespace zemsdk
