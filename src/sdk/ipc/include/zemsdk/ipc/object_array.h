// The typed argument array that every remote call takes and returns, and the
// handle of a remote object. An array owns what it holds (strings, byte
// vectors, nested arrays, object handles). Arrays are not thread-safe; a
// handle may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zemsdk {
namespace ipc {

class IObjectArray;
class IDispatcher;

// Tags of the elements on the wire.
enum ElementTag : uint32_t {
  kTagBool = 0,
  kTagUInt16 = 1,
  kTagInt8 = 2,
  kTagInt16 = 3,
  kTagInt32 = 4,
  kTagInt64 = 5,
  kTagFloat = 6,
  kTagDouble = 7,
  kTagString = 8,
  kTagObject = 9,
  kTagVector = 10,
  kTagArray = 11,
  kTagBytes = 12,
};
// Signature letters, one per tag in tag order.
constexpr char kSignatureLetters[] = "bcBsilfdSoVAa";

// The largest serialized array one message carries: a sender refuses a
// larger one (std::length_error), a receiver drops the connection that
// sends one.
constexpr uint32_t kMaxPayload = 0x500000;

// An object named across one connection: flag false for a root bound by name,
// true for an object passed inside an array.
struct ObjectRef {
  uint32_t id = 0;
  bool flag = false;
};

// A remote object (proxy), an own object passed to the peer, or the channel
// through which a request is answered. The argument array is consumed.
class IObject {
 public:
  virtual std::unique_ptr<IObjectArray> Call(std::unique_ptr<IObjectArray> args) = 0;
  // As Call; std::runtime_error "Connection lost" when nothing could be sent.
  virtual std::unique_ptr<IObjectArray> CallChecked(std::unique_ptr<IObjectArray> args) = 0;
  virtual bool Post(std::unique_ptr<IObjectArray> args) = 0;
  virtual ~IObject() = default;
};

// The connection's view used while arrays are written and read.
class IObjectResolver {
 public:
  virtual ~IObjectResolver() = default;
  virtual ObjectRef GetReference(const IObject& object) = 0;
  virtual std::unique_ptr<IObject> CreateProxy(ObjectRef ref) = 0;
  virtual void OnObjectSent(const IObject& object) = 0;
};

class IObjectArray {
 public:
  virtual void AddObject(std::unique_ptr<IObject> object) = 0;
  virtual void AddString(const std::string& value) = 0;
  virtual void AddString(const char* value) = 0;  // null appends ""
  virtual void AddInt8(int8_t value) = 0;
  virtual void AddUInt16(uint16_t value) = 0;
  virtual void AddInt16(int16_t value) = 0;
  virtual void AddInt32(int32_t value) = 0;
  virtual void AddInt64(int64_t value) = 0;
  virtual void AddFloat(float value) = 0;
  virtual void AddDouble(double value) = 0;
  virtual void AddBool(bool value) = 0;
  virtual void AddVector(std::unique_ptr<IObjectArray> value) = 0;
  virtual void AddArray(std::unique_ptr<IObjectArray> value) = 0;
  virtual void AddBytes(const std::vector<uint8_t>& value) = 0;
  virtual void AddBytes(const void* data, size_t size) = 0;
  // Getters return the default (0, false, null, empty) for an index out of
  // range or an element of another tag; they never throw.
  virtual std::unique_ptr<IObject> TakeObject(uint32_t index) = 0;
  virtual const std::string& GetString(uint32_t index) const = 0;
  virtual int8_t GetInt8(uint32_t index) const = 0;
  virtual uint16_t GetUInt16(uint32_t index) const = 0;
  virtual int16_t GetInt16(uint32_t index) const = 0;
  virtual int32_t GetInt32(uint32_t index) const = 0;
  virtual int64_t GetInt64(uint32_t index) const = 0;
  virtual float GetFloat(uint32_t index) const = 0;
  virtual double GetDouble(uint32_t index) const = 0;
  virtual bool GetBool(uint32_t index) const = 0;
  virtual const IObjectArray* GetVector(uint32_t index) const = 0;
  virtual const IObjectArray* GetArray(uint32_t index) const = 0;
  virtual const std::vector<uint8_t>& GetBytes(uint32_t index) const = 0;
  // Registers `dispatcher` as an object passed on the connection the array
  // arrived on and returns its handle; appends nothing. std::runtime_error
  // when the array has no connection.
  virtual std::unique_ptr<IObject> CreateLocalObject(
      std::unique_ptr<IDispatcher> dispatcher) const = 0;
  virtual void Clear() = 0;
  virtual uint32_t GetCount() const = 0;
  virtual bool IsError() const = 0;
  virtual void SetError(bool error) = 0;
  virtual uint32_t GetSerializedSize() const = 0;
  // REQUIRES: `buffer` holds GetSerializedSize() bytes.
  virtual void Serialize(IObjectResolver* resolver, void* buffer) const = 0;
  virtual void ForEachObject(IObjectResolver* resolver) const = 0;
  virtual ~IObjectArray() = default;
};

std::unique_ptr<IObjectArray> CreateObjectArray();
std::unique_ptr<IObjectArray> MakeObjectArray(bool value);
std::unique_ptr<IObjectArray> MakeObjectArray(int32_t value);
std::unique_ptr<IObjectArray> MakeObjectArray(int64_t value);

}  // namespace ipc
}  // namespace zemsdk
