// The state of one connection, the same on both sides: reassembles frames
// from received bytes, matches replies to waiting calls, keeps the objects the
// peer may call and hands requests to their dispatchers.
//
// Ownership: the framework holds one shared owner; every proxy, own-object
// handle and reply channel of the connection holds another, so a handle that
// outlives the connection only fails. Receiving runs on one thread (the poll
// or receive thread); calls, posts and replies may come from any thread.
// Lock order: local handles before the object table; the pending-call mutex
// alone; sends are serialized by the connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event.h"
#include "object_array_impl.h"
#include "socket.h"
#include "wire.h"
#include "zemsdk/ipc/dispatcher.h"
#include "zemsdk/noncopyable.h"

namespace zemsdk {
namespace ipc {

class IpcRemoteClientImpl;

class IConnectionHolder {
 public:
  virtual IConnection* GetConnection() = 0;
  virtual ~IConnectionHolder() = default;
};

// What a connection state needs of the framework that owns it.
class IpcBaseFrameworkImpl : noncopyable {
 public:
  explicit IpcBaseFrameworkImpl(std::string path) : path_(std::move(path)) {}
  virtual ~IpcBaseFrameworkImpl() = default;
  virtual std::shared_ptr<IpcRemoteClientImpl> GetClientShared(IpcRemoteClientImpl* client) = 0;
  // Null when no root of that name exists.
  virtual std::unique_ptr<IDispatcher> CreateRootDispatcher(const char* name) = 0;

 protected:
  const std::string path_;
};

// Runs the methods of one served object.
class DispatchHandler {
 public:
  explicit DispatchHandler(std::shared_ptr<IDispatcher> dispatcher)
      : dispatcher_(std::move(dispatcher)) {}
  // `client` keeps the connection state alive while a pool task runs.
  void HandleRequest(std::unique_ptr<IObject> reply, std::unique_ptr<ObjectArrayImpl> args,
                     std::shared_ptr<IpcRemoteClientImpl> client);
  static void CallAndReply(const MethodEntry& entry, std::unique_ptr<IObject> reply,
                           const IObjectArray& args);

 private:
  std::shared_ptr<IDispatcher> dispatcher_;
};

// Objects the peer may call: roots (flag 0) and passed objects (flag 1), each
// with the count of references. Thread-safe.
class ObjectTable {
 public:
  struct Entry {
    int count = 1;
    std::shared_ptr<IDispatcher> dispatcher;
    std::shared_ptr<DispatchHandler> handler;
  };
  bool Add(ObjectRef ref, std::unique_ptr<IDispatcher> dispatcher);
  std::shared_ptr<DispatchHandler> Find(ObjectRef ref);
  void AddReference(ObjectRef ref);
  // Returns the entry when its last reference went, for the caller to drop
  // outside its own locks (a dispatcher may hold handles of this connection).
  Entry Release(ObjectRef ref);
  std::vector<Entry> Clear();
  size_t Size();

 private:
  std::map<uint32_t, Entry>& Table(bool flag) { return flag ? passed_ : roots_; }
  std::mutex mutex_;
  std::map<uint32_t, Entry> passed_;
  std::map<uint32_t, Entry> roots_;
};

class IpcRemoteClientImpl final : public IFramework,
                                  public IObjectResolver,
                                  public IConnectionHolder,
                                  public std::enable_shared_from_this<IpcRemoteClientImpl> {
 public:
  IpcRemoteClientImpl() = default;
  ~IpcRemoteClientImpl() override;

  bool Run() override { return true; }
  // Closes the connection, wakes every waiting call (it returns null) and
  // waits until they left, then drops every served object. Idempotent.
  void Stop() override;
  ObjectRef GetReference(const IObject& object) override;
  std::unique_ptr<IObject> CreateProxy(ObjectRef ref) override;
  void OnObjectSent(const IObject& object) override;
  IConnection* GetConnection() override { return connection_.get(); }

  bool Attach(std::unique_ptr<IConnection> connection, IpcBaseFrameworkImpl* framework);
  // False: the connection must be dropped. Exceptions of decoding and of
  // inline handlers pass to the caller, which drops the connection too.
  // `data` may be what ReadSpace returned: bytes already in place are not
  // copied again.
  bool OnData(const uint8_t* data, uint32_t length);
  // Where the next read should go and how much it may take: inside a large
  // payload its own buffer (its bytes then skip `chunk` and a copy), else
  // `chunk` with `size` unchanged.
  uint8_t* ReadSpace(uint8_t* chunk, uint32_t& size);
  // Part of a frame came and the rest is still to come: while a peer sends
  // a large frame the next read usually finds more without a poll.
  bool InFrame() const { return received_ != 0; }

  uint32_t NewPendingCall();
  std::unique_ptr<IObjectArray> TakePendingResult(uint32_t sequence, bool wait);
  void CompletePendingCall(uint32_t sequence, std::unique_ptr<IObjectArray> result);

  std::unique_ptr<IObject> CreateLocalObject(std::unique_ptr<IDispatcher> dispatcher);
  std::unique_ptr<IObject> BindRoot(const char* name);
  void ReleaseLocalHandle(uint32_t id);

  // A request to `target` (sequence 0: no reply wanted); passed objects in
  // `args` are counted once it was sent. A send consumes its array: once
  // the frame is built, the array's large bytes are kept (KeepStorage)
  // before the frame goes out, so that an answer arriving at once finds
  // them.
  bool SendRequest(ObjectRef target, uint32_t sequence, IObjectArray* args);
  bool SendReply(uint32_t sequence, IObjectArray* result);
  bool SendRelease(ObjectRef target);

  size_t ServedObjects() { return table_.Size(); }

 private:
  // Builds the frame of `array`, keeps its large bytes and sends the frame.
  bool SendArray(const Header& header, IObjectArray* array);
  // The large bytes of an array that went out, kept for the next large bytes
  // received: storage that is sized already and mapped needs no zero-fill
  // and no fresh pages.
  void KeepStorage(IObjectArray* sent);

  bool OnMessage();
  // Follows the top-level elements of a large frame as their headers come:
  // a large bytes element gets its own storage, which the next reads fill
  // and the decoded array takes over.
  void ScanElement();
  // Storage for `length` received bytes: kept storage when some holds them.
  std::vector<uint8_t> TakeStorage(uint32_t length);
  void DropKeptStorage();
  // The own storage of a bytes element that payload offset `at` falls in.
  ReceivedBytes* OwnStorage(uint32_t at);
  bool OnControlMessage(uint32_t sequence, const uint8_t* payload, uint32_t size);
  bool BindObjectByName(uint32_t sequence, const char* name);
  bool SendStatusReply(uint32_t sequence, int32_t status);
  bool SendFrame(FrameBuffer frame);
  // Storage for the next frame, reused from one that went out.
  FrameBuffer SpareBuffer();
  std::shared_ptr<IpcRemoteClientImpl> Shared();

  struct PendingCall {
    OneShotEvent event;
    std::unique_ptr<IObjectArray> result;
  };

  std::atomic<IpcBaseFrameworkImpl*> framework_{nullptr};
  std::unique_ptr<IConnection> connection_;
  // The connecting process and its start time, from Attach on.

  // Receive state, used only by the receiving thread.
  uint8_t header_[kHeaderSize] = {};
  Header current_;
  std::vector<uint8_t> inline_buffer_;
  std::unique_ptr<uint8_t[]> large_buffer_;
  uint32_t large_capacity_ = 0;
  uint8_t* payload_ = nullptr;
  uint32_t received_ = 0;  // bytes of the current frame, header included
  // Of a large frame: the payload offset of the next element header to
  // follow (kNoScan when there is none), and the bytes elements with storage
  // of their own, in payload order.
  static constexpr uint32_t kNoScan = UINT32_MAX;
  uint32_t scan_ = kNoScan;
  std::vector<ReceivedBytes> own_bytes_;

  static constexpr size_t kKeptStorage = 1;
  std::mutex kept_mutex_;
  std::vector<std::vector<uint8_t>> kept_;  // the largest kKeptStorage
  std::atomic<size_t> kept_count_{0};       // kept_.size(), read without the lock

  std::mutex pending_mutex_;
  std::condition_variable pending_left_;
  std::map<uint32_t, std::shared_ptr<PendingCall>> pending_;
  uint32_t next_sequence_ = 1;
  bool stopped_ = false;

  ObjectTable table_;
  std::atomic<uint32_t> next_object_id_{1};

  std::mutex local_mutex_;  // before the object table's
  std::map<uint32_t, int> local_handles_;
};

// The server's holder of a connection state.
class IpcRemoteClientPtrRefHolder final : public IConnectionHolder {
 public:
  explicit IpcRemoteClientPtrRefHolder(std::shared_ptr<IpcRemoteClientImpl> client)
      : client_(std::move(client)) {}
  IConnection* GetConnection() override { return client_->GetConnection(); }
  IpcRemoteClientImpl* client() const { return client_.get(); }

 private:
  std::shared_ptr<IpcRemoteClientImpl> client_;
};

}  // namespace ipc
}  // namespace zemsdk
