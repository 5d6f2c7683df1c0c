// Shared pieces of the IPC tests: token checker and client over a token
// store, method tables built from lambdas, a rendering of arrays that the
// raw Python client writes too, and a server running on its own host thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "object_array_impl.h"
#include "remote_client.h"
#include "server_framework.h"
#include "zemsdk/dbus/token_store.h"
#include "zemsdk/ipc/framework.h"

namespace zemsdk {
namespace ipc {
namespace testing_support {

// Token checks go to the shared store; ServerHost keeps the same store in its public tokens
// member, so a test adds tokens there that the server can then consume.
class FakeTokenService final : public IDBusService {
 public:
  explicit FakeTokenService(std::shared_ptr<TokenStore> store) : store_(std::move(store)) {}
  bool ConsumeToken(const std::string& token) override { return store_->Consume(token); }
  bool IsAnonymous() override { return true; }

 private:
  std::shared_ptr<TokenStore> store_;
};

// An empty token makes GetToken throw, which imitates a failed service request; otherwise every
// call returns the same fixed token.
class FakeTokenClient final : public IDBusClient {
 public:
  explicit FakeTokenClient(std::string token) : token_(std::move(token)) {}
  std::string GetToken() override {
    if (token_.empty()) throw std::runtime_error("vyl d-bus service request failed");
    return token_;
  }

 private:
  std::string token_;
};

// A dispatcher over a table of entries; counts its instances alive.
class TableDispatcher final : public IDispatcher {
 public:
  // When a counter is given, the constructor adds one and the destructor takes one away, so a test
  // can see how many dispatchers are still alive, for example that it is back to zero after
  // teardown.
  TableDispatcher(oxa::IServiceLocator* locator, std::map<int32_t, MethodEntry> table,
                  std::shared_ptr<std::atomic<int>> alive = nullptr)
      : IDispatcher(locator), table_(std::move(table)), alive_(std::move(alive)) {
    if (alive_) ++*alive_;
  }
  ~TableDispatcher() override {
    if (alive_) --*alive_;
  }
  // The returned pointer points into table_ and stays valid only while this dispatcher lives; an
  // unknown index gives nullptr.
  const MethodEntry* GetEntry(int32_t index) const override {
    auto it = table_.find(index);
    return it == table_.end() ? nullptr : &it->second;
  }

 private:
  std::map<int32_t, MethodEntry> table_;
  std::shared_ptr<std::atomic<int>> alive_;
};

class LambdaFactory final : public IDispatcherFactory {
 public:
  LambdaFactory(std::string name, std::function<std::unique_ptr<IDispatcher>()> make)
      : name_(std::move(name)), make_(std::move(make)) {}
  // Each Create call runs the stored lambda again, so every call can hand out a new dispatcher.
  std::unique_ptr<IDispatcher> Create() override { return make_(); }
  const char* GetName() const override { return name_.c_str(); }

 private:
  std::string name_;
  std::function<std::unique_ptr<IDispatcher>()> make_;
};

// The stand-in of a received object reference when no connection decodes.
class RefObject final : public IObject {
 public:
  // Only carries a reference: Call and CallChecked return nullptr and Post returns false.
  explicit RefObject(ObjectRef ref) : ref(ref) {}
  std::unique_ptr<IObjectArray> Call(std::unique_ptr<IObjectArray>) override { return nullptr; }
  std::unique_ptr<IObjectArray> CallChecked(std::unique_ptr<IObjectArray>) override {
    return nullptr;
  }
  bool Post(std::unique_ptr<IObjectArray>) override { return false; }
  const ObjectRef ref;
};

class RefResolver final : public IObjectResolver {
 public:
  // Only a RefObject yields its reference; any other object gets a default ObjectRef.
  ObjectRef GetReference(const IObject& object) override {
    auto* r = dynamic_cast<const RefObject*>(&object);
    return r ? r->ref : ObjectRef{};
  }
  // Decoded references become RefObjects, which Render and GetReference can read back, so a
  // reference survives decoding and re-encoding.
  std::unique_ptr<IObject> CreateProxy(ObjectRef ref) override {
    return std::make_unique<RefObject>(ref);
  }
  // Counts OnObjectSent calls so a test can compare them with the number of objects it sent.
  void OnObjectSent(const IObject&) override { ++sent; }
  int sent = 0;
};

// Writes two lowercase digits per byte, so {0x0a, 0xff} gives "0aff"; two holds both digits plus
// the terminator.
inline std::string Hex(const uint8_t* p, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", p[i]);
    out += two;
  }
  return out;
}
inline std::string Hex(const std::vector<uint8_t>& v) { return Hex(v.data(), v.size()); }
inline std::string Hex(const std::string& s) {
  return Hex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Reads the text in pairs, so an odd last character is dropped ("0aff1" gives {0x0a, 0xff}); a
// pair that is not hex makes std::stoi throw.
inline std::vector<uint8_t> Unhex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The same text ipc_raw.py writes for a decoding.
inline std::string Render(const IObjectArray& in) {
  // The cast to a reference throws std::bad_cast for any other IObjectArray type; const is dropped
  // because TakeObject moves objects out, so Render uses up the array's object handles.
  auto& array = const_cast<ObjectArrayImpl&>(dynamic_cast<const ObjectArrayImpl&>(in));
  std::string out;
  char text[64];
  for (uint32_t k = 0; k < array.GetCount(); ++k) {
    if (k) out += ",";
    const int32_t tag = array.GetTag(k);
    // The letter is only used for the nested containers in the default case.
    const char letter = kSignatureLetters[tag];
    switch (tag) {
      case kTagBool:
        out += std::string("b:") + (array.GetBool(k) ? "1" : "0");
        break;
      case kTagUInt16:
        out += "c:" + std::to_string(array.GetUInt16(k));
        break;
      case kTagInt8:
        out += "B:" + std::to_string(array.GetInt8(k));
        break;
      case kTagInt16:
        out += "s:" + std::to_string(array.GetInt16(k));
        break;
      case kTagInt32:
        out += "i:" + std::to_string(array.GetInt32(k));
        break;
      case kTagInt64:
        out += "l:" + std::to_string(array.GetInt64(k));
        break;
      // A float is written as its raw bit pattern, so the text compares exactly with no rounding;
      // for example 1.0f gives "f:3f800000".
      case kTagFloat: {
        const float f = array.GetFloat(k);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        std::snprintf(text, sizeof text, "f:%08x", bits);
        out += text;
        break;
      }
      // A double is written the same way, as 16 hex digits of its bits.
      case kTagDouble: {
        const double d = array.GetDouble(k);
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        std::snprintf(text, sizeof text, "d:%016llx", static_cast<unsigned long long>(bits));
        out += text;
        break;
      }
      // Strings and bytes are hex-encoded, so commas or brackets inside them cannot break the
      // comma-separated output.
      case kTagString:
        out += "S:" + Hex(array.GetString(k));
        break;
      case kTagBytes:
        out += "a:" + Hex(array.GetBytes(k));
        break;
      case kTagObject: {
        // The object is taken out of the array; anything that is not a RefObject, or a null
        // object, renders as "o:0/0".
        auto object = array.TakeObject(k);
        auto* r = dynamic_cast<RefObject*>(object.get());
        std::snprintf(text, sizeof text, "o:%u/%d", r ? r->ref.id : 0, r && r->ref.flag ? 1 : 0);
        out += text;
        break;
      }
      // Every other tag is treated as a container: kTagVector is read as a vector and anything
      // else as an array, then rendered recursively; a missing nested array shows as empty
      // brackets after its letter.
      default: {
        const IObjectArray* nested = tag == kTagVector ? array.GetVector(k) : array.GetArray(k);
        out += std::string(1, letter) + "[" + (nested ? Render(*nested) : "") + "]";
        break;
      }
    }
  }
  return out;
}

// A started server framework whose host thread loops on Run.
class ServerHost {
 public:
  // A failed registration or Start is recorded by EXPECT but construction goes on; the server
  // checks tokens against the same store that is exposed in tokens.
  ServerHost(const std::string& path, std::vector<std::unique_ptr<IDispatcherFactory>> factories,
             ConnectionLimits limits = {})
      : tokens(std::make_shared<TokenStore>()), server(CreateIpcServerFramework(path, limits)) {
    for (auto& factory : factories)
      EXPECT_TRUE(server->RegisterDispatcherFactory(std::move(factory)));
    EXPECT_TRUE(server->Start(std::make_unique<FakeTokenService>(tokens), 0666));
    // The host thread calls Run until it returns false, then sets ended so a test can see that the
    // loop has finished.
    thread_ = std::thread([this] {
      while (server->Run()) {
      }
      ended = true;
    });
  }
  ~ServerHost() { Shutdown(); }
  // Stop is called before join because the thread ends only once Run returns false; after the join
  // the thread is no longer joinable, so calling Shutdown again (including from the destructor)
  // returns at once.
  void Shutdown() {
    if (!thread_.joinable()) return;
    server->Stop();
    thread_.join();
  }
  std::shared_ptr<TokenStore> tokens;
  std::unique_ptr<IIpcServerFramework> server;
  // Atomic because the host thread writes it while the test thread reads it.
  std::atomic<bool> ended{false};

 private:
  std::thread thread_;
};

// A bare holder of a connection, for observers of the poll loop.
struct ConnectionOnlyHolder final : IConnectionHolder {
  explicit ConnectionOnlyHolder(std::unique_ptr<IConnection> c) : connection(std::move(c)) {}
  // The holder owns the connection; the returned pointer is valid only while the holder lives.
  IConnection* GetConnection() override { return connection.get(); }
  std::unique_ptr<IConnection> connection;
};

// A latch a test opens once.
class Gate {
 public:
  // The flag is set under the mutex before notifying, so a waiter cannot miss it; once opened, the
  // gate stays open.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns true if the gate opened within the limit and false on timeout; the predicate also
  // covers an Open that happened before the wait began, and spurious wakeups.
  bool WaitOpen(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A connected client framework whose receive thread loops in Run.
class ClientHost : public IConnectionListener {
 public:
  // Only builds the framework; connecting waits until Start.
  ClientHost(const std::string& path, std::string token)
      : client(
            CreateIpcClientFramework(path, std::make_unique<FakeTokenClient>(std::move(token)))) {}
  ~ClientHost() override { Shutdown(); }
  // When Connect fails, no listener is set and no thread starts; otherwise the listener is set
  // before the receive thread starts, and that thread expects Run to end with false.
  bool Start() {
    if (!client->Connect()) return false;
    client->SetConnectionListener(this);
    thread_ = std::thread([this] { EXPECT_FALSE(client->Run()); });
    return true;
  }
  // Stop comes before join so that Run can return; once the thread has been joined, a second
  // Shutdown only calls Stop again.
  void Shutdown() {
    if (client) client->Stop();
    if (thread_.joinable()) thread_.join();
  }
  // Counts losses and opens lost_gate, so a test can block in lost_gate.WaitOpen until the loss is
  // reported.
  void OnConnectionLost() override {
    ++lost;
    lost_gate.Open();
  }
  std::unique_ptr<IIpcClientFramework> client;
  std::atomic<int> lost{0};
  Gate lost_gate;

 private:
  std::thread thread_;
};

}  // namespace testing_support
}  // namespace ipc
}  // namespace zemsdk
