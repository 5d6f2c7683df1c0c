// The argument array: an ordered list of tagged elements owning their
// values, an error flag, and the connection a received request arrived on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zemsdk/ipc/object_array.h"

namespace zemsdk {
namespace ipc {

class IpcRemoteClientImpl;

// Nesting deeper than this, in a received payload, is refused.
constexpr int kMaxNestingDepth = 32;

// The data of a top-level bytes element received straight into the storage
// the array takes over: `offset` is where that data lies in the payload,
// `length` its size; `bytes` holds what arrived so far.
struct ReceivedBytes {
  uint32_t offset = 0;
  uint32_t length = 0;
  std::vector<uint8_t> bytes;
};

class ObjectArrayImpl final : public IObjectArray {
 public:
  void AddObject(std::unique_ptr<IObject> object) override;
  void AddString(const std::string& value) override;
  void AddString(const char* value) override;
  void AddInt8(int8_t value) override;
  void AddUInt16(uint16_t value) override;
  void AddInt16(int16_t value) override;
  void AddInt32(int32_t value) override;
  void AddInt64(int64_t value) override;
  void AddFloat(float value) override;
  void AddDouble(double value) override;
  void AddBool(bool value) override;
  void AddVector(std::unique_ptr<IObjectArray> value) override;
  void AddArray(std::unique_ptr<IObjectArray> value) override;
  void AddBytes(const std::vector<uint8_t>& value) override;
  void AddBytes(const void* data, size_t size) override;
  std::unique_ptr<IObject> TakeObject(uint32_t index) override;
  const std::string& GetString(uint32_t index) const override;
  int8_t GetInt8(uint32_t index) const override;
  uint16_t GetUInt16(uint32_t index) const override;
  int16_t GetInt16(uint32_t index) const override;
  int32_t GetInt32(uint32_t index) const override;
  int64_t GetInt64(uint32_t index) const override;
  float GetFloat(uint32_t index) const override;
  double GetDouble(uint32_t index) const override;
  bool GetBool(uint32_t index) const override;
  const IObjectArray* GetVector(uint32_t index) const override;
  const IObjectArray* GetArray(uint32_t index) const override;
  const std::vector<uint8_t>& GetBytes(uint32_t index) const override;
  std::unique_ptr<IObject> CreateLocalObject(
      std::unique_ptr<IDispatcher> dispatcher) const override;
  void Clear() override;
  uint32_t GetCount() const override;
  bool IsError() const override;
  void SetError(bool error) override;
  uint32_t GetSerializedSize() const override;
  void Serialize(IObjectResolver* resolver, void* buffer) const override;
  void ForEachObject(IObjectResolver* resolver) const override;

  // Decodes a payload. Truncated or mis-sized elements end the read silently
  // with what was read; an unknown tag throws std::logic_error "Unknown type:
  // N", nesting beyond kMaxNestingDepth std::logic_error "Nesting too deep".
  // The top-level bytes elements whose data is in `received` (in payload
  // order) take that storage over; their bytes in `bytes` are not read.
  static std::unique_ptr<ObjectArrayImpl> Deserialize(
      IObjectResolver* resolver, const uint8_t* bytes, uint32_t size,
      std::vector<ReceivedBytes>* received = nullptr);
  // Not owned; the connection state outlives the dispatch of the array.
  void SetOwner(IpcRemoteClientImpl* owner) { owner_ = owner; }
  int32_t GetTag(uint32_t index) const;
  // Moves the storage of the top-level bytes elements of `at_least` bytes
  // into `out`; they are left empty.
  void TakeLargeBytes(size_t at_least, std::vector<std::vector<uint8_t>>& out);
  bool MatchesSignature(const char* signature, uint32_t skip) const;

 private:
  struct Element {
    uint32_t tag = 0;
    union {
      bool b;
      uint16_t u16;
      int8_t i8;
      int16_t i16;
      int32_t i32;
      int64_t i64;
      float f;
      double d;
    } scalar{};
    std::string text;                     // tag 8
    std::vector<uint8_t> bytes;           // tag 12
    std::unique_ptr<IObjectArray> array;  // tags 10, 11
    std::unique_ptr<IObject> object;      // tag 9
  };
  static std::unique_ptr<ObjectArrayImpl> Read(IObjectResolver* resolver, const uint8_t* bytes,
                                               uint32_t size, int depth,
                                               std::vector<ReceivedBytes>* received);
  const Element* At(uint32_t index, uint32_t tag) const;
  Element& Append(uint32_t tag);

  std::vector<Element> elements_;
  bool error_ = false;
  IpcRemoteClientImpl* owner_ = nullptr;
};

}  // namespace ipc
}  // namespace zemsdk
