// Stream sockets of the framework. A connection sends whole messages: what
// the socket does not take at once waits in a bounded outgoing queue that the
// connection's poll loop flushes when the socket is writable, so no sender
// ever spins on a full socket. A sender that finds the queue full waits for
// room; when the peer takes nothing for kStallLimit, the connection is closed
// (a peer that stops reading is dropped, never waited for without end).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame_buffer.h"

namespace zemsdk {
namespace ipc {

class ISocket {
 public:
  virtual int GetHandle() const = 0;
  virtual ~ISocket() = default;
};

class SocketImpl : public ISocket {
 public:
  SocketImpl() = default;
  SocketImpl(const SocketImpl&) = delete;
  SocketImpl& operator=(const SocketImpl&) = delete;
  ~SocketImpl() override { static_cast<void>(Close()); }  // nothing to report to
  int GetHandle() const override { return fd_.load(); }
  void Attach(int fd) { fd_.store(fd); }
  // 0 when nothing was open, else close's result.
  int Close();
  bool IsOpen() const { return fd_.load() != -1; }
  bool SetNonBlocking();

 protected:
  std::atomic<int> fd_{-1};
};

// One thread may send while another receives.
class RwSocketImpl : public SocketImpl {
 public:
  // One attempt; `length` becomes what was written when not all of it was.
  bool Send(const uint8_t* data, uint32_t& length);
  // One attempt; `size` becomes what was read. A peer's end closes the socket.
  bool Receive(uint8_t* buffer, uint32_t& size);
  // As Receive, filling `first` then `second` in one read (`second` may be
  // null); `size` becomes the total.
  bool Receive(uint8_t* first, uint32_t first_size, uint8_t* second, uint32_t second_size,
               uint32_t& size);
  // Waits for a send under way; a receive may still be running (its owner's
  // thread is the one that closes).
  int Close();
  // Open, and no send found the peer gone.
  bool IsOpen() const { return SocketImpl::IsOpen() && !peer_gone_.load(); }

 private:
  std::mutex send_mutex_;
  std::mutex receive_mutex_;
  std::atomic<bool> peer_gone_{false};
};

class IConnection : public ISocket {
 public:
  // The whole message is written or queued; false when the connection is or
  // became closed.
  virtual bool Send(const uint8_t* data, uint32_t length) = 0;
  // As Send; what the socket does not take at once is queued without a copy.
  virtual bool Send(FrameBuffer&& message) = 0;
  virtual bool Receive(uint8_t* buffer, uint32_t& size) = 0;
  // One read filling `first`, then `second` (null for none); `size` becomes
  // the total.
  virtual bool Receive(uint8_t* first, uint32_t first_size, uint8_t* second, uint32_t second_size,
                       uint32_t& size) = 0;
  virtual bool Close() = 0;
  virtual bool IsClosed() const = 0;
  virtual bool IsAuthenticated() const = 0;
  virtual void SetAuthenticated(bool authenticated) = 0;
  // True while queued bytes wait for the socket to become writable.
  virtual bool HasPendingOutput() = 0;
  // Writes queued bytes as far as the socket takes them; false when the
  // connection closed meanwhile.
  virtual bool FlushPending() = 0;
  // `wake_fd` (an eventfd) is written when bytes get queued, so the poll loop
  // starts watching for writability. -1 for none.
  virtual void SetWakeFd(int wake_fd) = 0;
  // The storage of a message that went out whole, for the next one to reuse
  // (its pages are mapped already); empty when there is none.
  virtual FrameBuffer TakeSpareBuffer() { return {}; }
};

class SocketConnectionImpl final : public IConnection {
 public:
  static constexpr size_t kQueueLimit = 16u << 20;
  static constexpr std::chrono::seconds kStallLimit{5};

  SocketConnectionImpl() = default;
  bool Attach(int fd, bool non_blocking);
  int GetHandle() const override { return socket_.GetHandle(); }
  bool Send(const uint8_t* data, uint32_t length) override {
    return SendImpl(data, length, nullptr);
  }
  bool Send(FrameBuffer&& message) override {
    return SendImpl(message.data(), uint32_t(message.size()), &message);
  }
  bool Receive(uint8_t* buffer, uint32_t& size) override { return socket_.Receive(buffer, size); }
  bool Receive(uint8_t* first, uint32_t first_size, uint8_t* second, uint32_t second_size,
               uint32_t& size) override {
    return socket_.Receive(first, first_size, second, second_size, size);
  }
  bool Close() override;
  bool IsClosed() const override { return !socket_.IsOpen(); }
  bool IsAuthenticated() const override { return authenticated_.load(); }
  void SetAuthenticated(bool authenticated) override { authenticated_.store(authenticated); }
  bool HasPendingOutput() override;
  bool FlushPending() override;
  void SetWakeFd(int wake_fd) override { wake_fd_.store(wake_fd); }
  FrameBuffer TakeSpareBuffer() override;
  bool SetNonBlocking() { return socket_.SetNonBlocking(); }

 private:
  struct Pending {
    FrameBuffer bytes;
    size_t offset;  // bytes already written
  };
  // `owned`, when given, holds the message and may be moved into the queue.
  bool SendImpl(const uint8_t* data, uint32_t length, FrameBuffer* owned);
  // REQUIRES: queue_mutex_ held. Writes from the queue; false on a closed socket.
  bool FlushLocked();
  // REQUIRES: queue_mutex_ held.
  void DropQueue();
  // REQUIRES: queue_mutex_ held. Keeps the storage of the message just sent.
  void KeepSpare(FrameBuffer& sent);
  // REQUIRES: queue_mutex_ held, after queue_ changed.
  void NoteQueue() { output_queued_.store(!queue_.empty(), std::memory_order_release); }

  RwSocketImpl socket_;
  std::atomic<bool> authenticated_{false};
  std::atomic<int> wake_fd_{-1};
  std::mutex send_lock_;  // one whole message at a time; before queue_mutex_
  std::mutex queue_mutex_;
  std::condition_variable room_;  // queued bytes went out or the socket closed
  std::deque<Pending> queue_;
  size_t queued_ = 0;  // bytes waiting in queue_
  // !queue_.empty(), read without the lock: the poll loop asks before every
  // poll, and would otherwise wait for a sender in the middle of its write.
  std::atomic<bool> output_queued_{false};
  FrameBuffer spare_;
};

enum class ReadOutcome {
  kFilled,   // the read filled all it was given: more may wait
  kDrained,  // it came back short: the socket held no more
  kNothing,  // nothing was read (would block, or the connection ended)
  kRefused,  // `deliver` refused the bytes
};

// One read from `connection` into `space` (`space_size` bytes, as a
// ReadSpace gave it: a frame's own buffer or `chunk`). Behind a frame's own
// buffer the read goes on into `chunk`, so a frame's tail and what follows
// it come in one call. The bytes go to `deliver(data, length)` in order; a
// short read tells that the socket is empty without a read that fails.
template <typename Deliver>
ReadOutcome ReadInto(IConnection& connection, uint8_t* space, uint32_t space_size, uint8_t* chunk,
                     uint32_t chunk_size, Deliver&& deliver) {
  const bool split = space != chunk;
  uint32_t got = 0;
  if (!connection.Receive(space, space_size, split ? chunk : nullptr, split ? chunk_size : 0, got))
    return ReadOutcome::kNothing;
  const uint32_t head = got < space_size ? got : space_size;
  if (!deliver(static_cast<const uint8_t*>(space), head)) return ReadOutcome::kRefused;
  if (got > head && !deliver(static_cast<const uint8_t*>(chunk), got - head))
    return ReadOutcome::kRefused;
  return got == space_size + (split ? chunk_size : 0) ? ReadOutcome::kFilled
                                                      : ReadOutcome::kDrained;
}

// The service's listening socket.
class IConnectionAcceptor {
 public:
  virtual std::unique_ptr<IConnection> Accept() = 0;
  virtual ~IConnectionAcceptor() = default;
};

class UdsListenerImpl final : public SocketImpl, public IConnectionAcceptor {
 public:
  ~UdsListenerImpl() override;
  // Replaces a stale file at `path`; the socket file gets `mode`. False on
  // any failure (a path of 108 bytes or more among them), nothing left open.
  bool Listen(const std::string& path, bool non_blocking, int mode);
  // Null when nothing was taken; AcceptError then tells why (errno, 0 for a
  // connection whose set-up failed).
  std::unique_ptr<IConnection> Accept() override;
  int AcceptError() const { return accept_error_; }

 private:
  std::string path_;
  int accept_error_ = 0;
  bool non_blocking_ = false;
};

}  // namespace ipc
}  // namespace zemsdk
