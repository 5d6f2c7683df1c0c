#include "remote_client.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "handles.h"
#include "zemsdk/utils/oxa_utils.h"

namespace zemsdk {
namespace ipc {

// --- ObjectTable ---------------------------------------------------------

bool ObjectTable::Add(ObjectRef ref, std::unique_ptr<IDispatcher> dispatcher) {
  std::unique_ptr<IDispatcher> discarded;
  std::lock_guard<std::mutex> lock(mutex_);
  auto& table = Table(ref.flag);
  auto it = table.find(ref.id);
  if (it != table.end()) {
    ++it->second.count;
    discarded = std::move(dispatcher);
    return true;
  }
  Entry entry;
  entry.dispatcher = std::move(dispatcher);
  table.emplace(ref.id, std::move(entry));
  return true;
}

std::shared_ptr<DispatchHandler> ObjectTable::Find(ObjectRef ref) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& table = Table(ref.flag);
  auto it = table.find(ref.id);
  if (it == table.end()) return nullptr;
  if (!it->second.handler)
    it->second.handler = std::make_shared<DispatchHandler>(it->second.dispatcher);
  return it->second.handler;
}

void ObjectTable::AddReference(ObjectRef ref) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& table = Table(ref.flag);
  auto it = table.find(ref.id);
  if (it != table.end()) ++it->second.count;
}

ObjectTable::Entry ObjectTable::Release(ObjectRef ref) {
  Entry gone;
  std::lock_guard<std::mutex> lock(mutex_);
  auto& table = Table(ref.flag);
  auto it = table.find(ref.id);
  if (it != table.end() && --it->second.count <= 0) {
    gone = std::move(it->second);
    table.erase(it);
  }
  return gone;
}

std::vector<ObjectTable::Entry> ObjectTable::Clear() {
  std::vector<Entry> gone;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto* table : {&passed_, &roots_}) {
    for (auto& item : *table) gone.push_back(std::move(item.second));
    table->clear();
  }
  return gone;
}

size_t ObjectTable::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return passed_.size() + roots_.size();
}

// --- DispatchHandler -----------------------------------------------------

void DispatchHandler::CallAndReply(const MethodEntry& entry, std::unique_ptr<IObject> reply,
                                   const IObjectArray& args) {
  std::unique_ptr<IObjectArray> result = entry.handler(args);
  if (!reply) return;
  if (entry.flags & kNoResult) result.reset();
  static_cast<void>(reply->Post(std::move(result)));  // a lost peer waits for nothing
}

void DispatchHandler::HandleRequest(std::unique_ptr<IObject> reply,
                                    std::unique_ptr<ObjectArrayImpl> args,
                                    std::shared_ptr<IpcRemoteClientImpl> client) {
  const MethodEntry* entry = nullptr;
  if (args->GetCount() > 0 && args->GetTag(0) == int32_t(kTagInt32) && args->GetInt32(0) >= 0) {
    entry = dispatcher_->GetEntry(args->GetInt32(0));
  }
  // A bad index or a refused call mode: the reply channel answers empty as it goes.
  if (!entry || !entry->handler) return;
  if ((entry->flags & kCallOnly) && !reply) return;
  if ((entry->flags & kPostOnly) && reply) return;
  if (entry->flags & kInline) {
    CallAndReply(*entry, std::move(reply), *args);
    return;
  }
  // The task keeps the dispatcher and the connection state alive until it
  // has run, whatever happens to the connection meanwhile.
  struct Task {
    MethodEntry entry;
    std::shared_ptr<IDispatcher> dispatcher;
    std::shared_ptr<IpcRemoteClientImpl> client;
    std::unique_ptr<IObject> reply;
    std::unique_ptr<ObjectArrayImpl> args;
  };
  auto task = std::make_shared<Task>();
  task->entry = *entry;
  task->dispatcher = dispatcher_;
  task->client = std::move(client);
  task->reply = std::move(reply);
  task->args = std::move(args);
  try {
    oxa_utils::RunInThreadPool(dispatcher_->GetServiceLocator(), [task] {
      std::unique_ptr<IObject> reply = std::move(task->reply);
      std::unique_ptr<ObjectArrayImpl> args = std::move(task->args);
      try {
        CallAndReply(task->entry, std::move(reply), *args);
      } catch (...) {
        // The reply channel went with the stack and answered empty; nothing
        // may leave the pool thread.
      }
    });
  } catch (const std::exception&) {
    task->reply.reset();  // answers empty
    task->args.reset();
  }
}

// --- IpcRemoteClientImpl -------------------------------------------------

IpcRemoteClientImpl::~IpcRemoteClientImpl() = default;

std::shared_ptr<IpcRemoteClientImpl> IpcRemoteClientImpl::Shared() {
  auto self = weak_from_this().lock();
  if (!self) throw std::logic_error("Connection state without an owner");
  return self;
}

bool IpcRemoteClientImpl::Attach(std::unique_ptr<IConnection> connection,
                                 IpcBaseFrameworkImpl* framework) {
  inline_buffer_.assign(kInlinePayload, 0);
  payload_ = inline_buffer_.data();
  connection_ = std::move(connection);
  framework_.store(framework);
  return true;
}

ObjectRef IpcRemoteClientImpl::GetReference(const IObject& object) {
  const auto* base = dynamic_cast<const BaseObject*>(&object);
  return base ? base->ref() : ObjectRef{};
}

std::unique_ptr<IObject> IpcRemoteClientImpl::CreateProxy(ObjectRef ref) {
  return std::make_unique<ProxyImpl>(ref, Shared());
}

void IpcRemoteClientImpl::OnObjectSent(const IObject& object) {
  const auto* local = dynamic_cast<const LocalObjectImpl*>(&object);
  if (local && local->client() == this) table_.AddReference(local->ref());
}

bool IpcRemoteClientImpl::SendFrame(FrameBuffer frame) {
  return connection_ && connection_->Send(std::move(frame));
}

FrameBuffer IpcRemoteClientImpl::SpareBuffer() {
  return connection_ ? connection_->TakeSpareBuffer() : FrameBuffer();
}

bool IpcRemoteClientImpl::SendArray(const Header& header, IObjectArray* array) {
  FrameBuffer frame = BuildFrame(header, {}, array, this, SpareBuffer());
  // The frame holds the bytes now. The peer's answer can arrive before
  // SendFrame returns, and the receiving thread takes storage for its large
  // bytes as their headers come: what is kept only afterwards comes too late.
  if (array) KeepStorage(array);
  if (!SendFrame(std::move(frame))) {
    // The connection is lost: nothing more arrives to take the storage.
    DropKeptStorage();
    return false;
  }
  if (array) array->ForEachObject(this);
  return true;
}

bool IpcRemoteClientImpl::SendRequest(ObjectRef target, uint32_t sequence, IObjectArray* args) {
  Header header;
  header.kind = kKindRequest;
  header.target_id = target.id;
  header.target_flag = target.flag ? 1 : 0;
  header.sequence = sequence;
  return SendArray(header, args);
}

bool IpcRemoteClientImpl::SendReply(uint32_t sequence, IObjectArray* result) {
  Header header;
  header.kind = kKindReply;
  header.sequence = sequence;
  return SendArray(header, result);
}

bool IpcRemoteClientImpl::SendRelease(ObjectRef target) {
  std::vector<uint8_t> payload = Int32Element(kControlRelease);
  payload.resize(28);
  StoreU32(payload.data() + 12, kTagObject);
  StoreU32(payload.data() + 16, 8);
  StoreU32(payload.data() + 20, target.id);
  StoreU32(payload.data() + 24, target.flag ? 1 : 0);
  return SendFrame(BuildFrame(Header{}, payload, nullptr, nullptr));
}

bool IpcRemoteClientImpl::SendStatusReply(uint32_t sequence, int32_t status) {
  Header header;
  header.kind = kKindError;
  header.sequence = sequence;
  return SendFrame(BuildFrame(header, Int32Element(status), nullptr, nullptr));
}

bool IpcRemoteClientImpl::OnData(const uint8_t* data, uint32_t length) {
  while (length > 0) {
    if (received_ < kHeaderSize) {
      const uint32_t take = std::min(kHeaderSize - received_, length);
      std::memcpy(header_ + received_, data, take);
      received_ += take;
      data += take;
      length -= take;
      if (received_ < kHeaderSize) return true;
      current_ = ParseHeader(header_);
      if (current_.magic != kMagic) return false;
      if (current_.payload_size == 0) {
        received_ = 0;
        if (!OnMessage()) return false;
        continue;
      }
      if (current_.payload_size > kMaxPayload) return false;
      if (current_.payload_size <= kInlinePayload) {
        // A run of large frames is over: its buffer is not kept while idle.
        large_buffer_.reset();
        large_capacity_ = 0;
        payload_ = inline_buffer_.data();
        scan_ = kNoScan;
        DropKeptStorage();
      } else {
        // Reused from frame to frame: fresh pages for every megabyte cost more
        // than the bytes themselves.
        if (large_capacity_ < current_.payload_size) {
          large_buffer_.reset();
          large_buffer_.reset(new uint8_t[current_.payload_size]);  // filled by what arrives
          large_capacity_ = current_.payload_size;
        }
        payload_ = large_buffer_.get();
        scan_ = 0;
        own_bytes_.clear();  // left by a frame whose handling threw
      }
      continue;
    }
    const uint32_t have = received_ - kHeaderSize;
    uint8_t* target = payload_ + have;
    uint32_t room = current_.payload_size - have;
    if (ReceivedBytes* own = OwnStorage(have)) {
      const uint32_t at = have - own->offset;
      room = own->length - at;
      // Bytes that came through `chunk` extend the storage; a read into it
      // (ReadSpace) extended it already.
      if (own->bytes.size() < at + std::min(room, length))
        own->bytes.resize(at + std::min(room, length));  // within the capacity
      target = own->bytes.data() + at;
    } else if (scan_ != kNoScan) {
      room = std::min(room, scan_ + 8 - have);  // up to the next element header
    }
    const uint32_t take = std::min(room, length);
    if (data != target) std::memcpy(target, data, take);
    received_ += take;
    data += take;
    length -= take;
    if (scan_ != kNoScan && received_ - kHeaderSize == scan_ + 8) ScanElement();
    if (received_ - kHeaderSize == current_.payload_size) {
      received_ = 0;
      scan_ = kNoScan;
      const bool handled = OnMessage();
      own_bytes_.clear();  // what the array did not take
      payload_ = inline_buffer_.data();
      if (!handled) return false;
    }
  }
  return true;
}

void IpcRemoteClientImpl::ScanElement() {
  const uint32_t tag = LoadU32(payload_ + scan_);
  const uint32_t length = LoadU32(payload_ + scan_ + 4);
  const uint32_t data = scan_ + 8;
  // Where the decoder stops (an element that does not fit) nothing more is
  // followed; elements it never reaches just keep their storage unused.
  if (uint64_t(length) > current_.payload_size - data) {
    scan_ = kNoScan;
    return;
  }
  scan_ = data + length;
  // Smaller elements cost less to copy than a storage of their own.
  if (tag == kTagBytes && length >= kReadChunk) {
    ReceivedBytes own;
    own.offset = data;
    own.length = length;
    own.bytes = TakeStorage(length);
    own_bytes_.push_back(std::move(own));
  }
}

void IpcRemoteClientImpl::KeepStorage(IObjectArray* sent) {
  auto* array = dynamic_cast<ObjectArrayImpl*>(sent);
  if (!array) return;
  std::vector<std::vector<uint8_t>> taken;
  array->TakeLargeBytes(kReadChunk, taken);
  if (taken.empty()) return;
  std::lock_guard<std::mutex> lock(kept_mutex_);
  for (auto& bytes : taken) kept_.push_back(std::move(bytes));
  std::sort(kept_.begin(), kept_.end(),
            [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
              return a.capacity() > b.capacity();
            });
  if (kept_.size() > kKeptStorage) kept_.resize(kKeptStorage);
  kept_count_.store(kept_.size());
}

std::vector<uint8_t> IpcRemoteClientImpl::TakeStorage(uint32_t length) {
  std::vector<uint8_t> bytes;
  if (kept_count_.load() > 0) {
    std::lock_guard<std::mutex> lock(kept_mutex_);
    auto best = kept_.end();  // the smallest that holds `length`
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->capacity() >= length && (best == kept_.end() || it->capacity() < best->capacity()))
        best = it;
    }
    if (best != kept_.end()) {
      bytes = std::move(*best);
      kept_.erase(best);
      kept_count_.store(kept_.size());
    }
  }
  if (bytes.size() > length) bytes.resize(length);  // shrinking fills nothing
  // What is not filled yet is grown (zero-filled) a step ahead of each read:
  // the fill stays in the cache the read then writes through.
  bytes.reserve(length);
  return bytes;
}

void IpcRemoteClientImpl::DropKeptStorage() {
  // A run of large frames is over, as for the frame buffer.
  if (kept_count_.load() == 0) return;
  std::lock_guard<std::mutex> lock(kept_mutex_);
  kept_.clear();
  kept_count_.store(0);
}

ReceivedBytes* IpcRemoteClientImpl::OwnStorage(uint32_t at) {
  if (own_bytes_.empty()) return nullptr;
  ReceivedBytes& last = own_bytes_.back();  // the frame is received in order
  return at >= last.offset && at - last.offset < last.length ? &last : nullptr;
}

uint8_t* IpcRemoteClientImpl::ReadSpace(uint8_t* chunk, uint32_t& size) {
  if (received_ < kHeaderSize || payload_ == inline_buffer_.data()) return chunk;
  const uint32_t have = received_ - kHeaderSize;
  if (ReceivedBytes* own = OwnStorage(have)) {
    const uint32_t at = have - own->offset;
    if (own->bytes.size() - at < kOwnStep / 2)
      own->bytes.resize(std::min<size_t>(own->length, at + kOwnStep));  // within the capacity
    size = uint32_t(own->bytes.size()) - at;
    return own->bytes.data() + at;
  }
  size = current_.payload_size - have;
  return payload_ + have;
}

bool IpcRemoteClientImpl::OnMessage() {
  const Header h = current_;
  const uint32_t size = h.payload_size;
  if (h.kind == kKindReply || h.kind == kKindError) {
    auto result = ObjectArrayImpl::Deserialize(this, payload_, size, &own_bytes_);
    if (h.kind == kKindError) result->SetError(true);
    CompletePendingCall(h.sequence, std::move(result));
    return true;
  }
  if (h.kind != kKindRequest) return false;
  if (h.target_id == 0 && h.target_flag == 0) return OnControlMessage(h.sequence, payload_, size);
  auto args = ObjectArrayImpl::Deserialize(this, payload_, size, &own_bytes_);
  auto handler = table_.Find(ObjectRef{h.target_id, h.target_flag != 0});
  if (!handler) {
    if (h.sequence != 0) static_cast<void>(SendStatusReply(h.sequence, kStatusUnknownObject));
    return true;  // a lost peer is noticed by the next read
  }
  args->SetOwner(this);
  auto self = Shared();
  std::unique_ptr<IObject> reply;
  if (h.sequence != 0) {
    reply = std::make_unique<ProxyReplyImpl>(ObjectRef{h.target_id, h.target_flag != 0}, self,
                                             h.sequence);
  }
  handler->HandleRequest(std::move(reply), std::move(args), std::move(self));
  return true;
}

bool IpcRemoteClientImpl::OnControlMessage(uint32_t sequence, const uint8_t* payload,
                                           uint32_t size) {
  if (size <= 11) return false;
  if (LoadU32(payload) != kTagInt32 || LoadU32(payload + 4) != 4) return false;
  const int32_t operation = int32_t(LoadU32(payload + 8));
  if (operation == kControlBind) {
    if (size < 20 || LoadU32(payload + 12) != kTagString || LoadU32(payload + 16) != size - 20)
      return false;
    const std::string name(reinterpret_cast<const char*>(payload + 20), size - 20);
    return BindObjectByName(sequence, name.c_str());
  }
  if (operation == kControlRelease) {
    if (size != 28 || LoadU32(payload + 12) != kTagObject || LoadU32(payload + 16) != 8)
      return false;
    // Dropped here, outside the table's lock.
    ObjectTable::Entry gone =
        table_.Release(ObjectRef{LoadU32(payload + 20), LoadU32(payload + 24) != 0});
    return true;
  }
  return false;
}

bool IpcRemoteClientImpl::BindObjectByName(uint32_t sequence, const char* name) {
  IpcBaseFrameworkImpl* framework = framework_.load();
  std::unique_ptr<IDispatcher> dispatcher =
      framework ? framework->CreateRootDispatcher(name) : nullptr;
  if (!dispatcher) {
    static_cast<void>(
        SendStatusReply(sequence, kStatusUnknownRoot));  // a lost peer shows on the next read
    return true;
  }
  const uint32_t id = next_object_id_.fetch_add(1);
  static_cast<void>(table_.Add(ObjectRef{id, false}, std::move(dispatcher)));
  std::vector<uint8_t> payload(16);
  StoreU32(payload.data(), kTagObject);
  StoreU32(payload.data() + 4, 8);
  StoreU32(payload.data() + 8, id);
  StoreU32(payload.data() + 12, 0);
  Header header;
  header.kind = kKindReply;
  header.sequence = sequence;
  static_cast<void>(SendFrame(BuildFrame(header, payload, nullptr, nullptr)));  // as above
  return true;
}

std::unique_ptr<IObject> IpcRemoteClientImpl::BindRoot(const char* name) {
  uint32_t sequence = 0;
  bool sent = false;
  try {
    auto array = CreateObjectArray();
    array->AddString(name);
    sequence = NewPendingCall();
    sent = SendFrame(BuildFrame(Header{1, kKindRequest, 0, 0, sequence, 0},
                                Int32Element(kControlBind), array.get(), this));
  } catch (const std::exception&) {
    sent = false;
  }
  if (!sent) {
    if (sequence != 0)
      static_cast<void>(TakePendingResult(sequence, false));  // nothing will answer
    return nullptr;
  }
  std::unique_ptr<IObjectArray> result = TakePendingResult(sequence, true);
  if (!result || result->IsError()) return nullptr;
  return result->TakeObject(0);
}

uint32_t IpcRemoteClientImpl::NewPendingCall() {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  uint32_t sequence = next_sequence_++;
  if (next_sequence_ == 0) next_sequence_ = 1;
  auto call = std::make_shared<PendingCall>();
  if (stopped_) call->event.Set();  // nothing will answer any more
  pending_[sequence] = std::move(call);
  return sequence;
}

void IpcRemoteClientImpl::CompletePendingCall(uint32_t sequence,
                                              std::unique_ptr<IObjectArray> result) {
  std::unique_ptr<IObjectArray> earlier;
  std::shared_ptr<PendingCall> call;
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    auto it = pending_.find(sequence);
    if (it == pending_.end()) return;  // no one waits for it: discarded
    call = it->second;
    earlier = std::move(call->result);
    call->result = std::move(result);
  }
  // Set after the lock: the woken caller takes that lock at once.
  call->event.Set();
}

std::unique_ptr<IObjectArray> IpcRemoteClientImpl::TakePendingResult(uint32_t sequence, bool wait) {
  std::unique_ptr<IObjectArray> result;
  {
    std::unique_lock<std::mutex> lock(pending_mutex_);
    auto it = pending_.find(sequence);
    if (it == pending_.end()) return nullptr;
    std::shared_ptr<PendingCall> call = it->second;
    if (wait) {
      lock.unlock();
      call->event.Wait();
      lock.lock();
    }
    result = std::move(call->result);
    pending_.erase(sequence);
  }
  pending_left_.notify_all();
  return result;
}

std::unique_ptr<IObject> IpcRemoteClientImpl::CreateLocalObject(
    std::unique_ptr<IDispatcher> dispatcher) {
  auto self = Shared();
  const uint32_t id = next_object_id_.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(local_mutex_);
    static_cast<void>(table_.Add(ObjectRef{id, true}, std::move(dispatcher)));
    ++local_handles_[id];
  }
  return std::make_unique<LocalObjectImpl>(ObjectRef{id, true}, std::move(self));
}

void IpcRemoteClientImpl::ReleaseLocalHandle(uint32_t id) {
  ObjectTable::Entry gone;  // dropped after the locks
  std::lock_guard<std::mutex> lock(local_mutex_);
  auto it = local_handles_.find(id);
  if (it == local_handles_.end()) return;  // released by a stop
  gone = table_.Release(ObjectRef{id, true});
  if (--it->second <= 0) local_handles_.erase(it);
}

void IpcRemoteClientImpl::Stop() {
  if (connection_) static_cast<void>(connection_->Close());  // already closed is as good
  {
    std::unique_lock<std::mutex> lock(pending_mutex_);
    stopped_ = true;
    for (auto& item : pending_) {
      if (!item.second->result) item.second->event.Set();
    }
    pending_left_.wait(lock, [this] { return pending_.empty(); });
  }
  std::vector<ObjectTable::Entry> gone;
  {
    std::lock_guard<std::mutex> lock(local_mutex_);
    for (auto& item : local_handles_) gone.push_back(table_.Release(ObjectRef{item.first, true}));
    local_handles_.clear();
  }
  // Every served object goes with the connection: nothing can call it any
  // more, and a dispatcher holding handles of this connection would keep the
  // state alive for ever. Tasks still running hold their own owners.
  std::vector<ObjectTable::Entry> rest = table_.Clear();
  framework_.store(nullptr);
}

}  // namespace ipc
}  // namespace zemsdk
