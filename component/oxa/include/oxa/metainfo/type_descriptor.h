// Static type descriptors: how the framework describes a record it stores,
// serializes or clones generically.
//
// A descriptor names a type (id, name, size), lists its members in a field
// table ended by an end entry, and carries a life-cycle helper that
// constructs, copies, moves and destroys values in raw memory. Descriptors,
// field tables, extension blocks and helpers are static, immutable after
// start-up and read from any thread without locks; they are never counted
// or freed.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "oxa/object.h"
#include "oxa/type_program.h"
#include "oxa/types/vector.h"

namespace oxa {

using type_id_t = uint32_t;

class IStorage;  // a property storage node (the serialization library)
class FieldSerializer;
class SerObjDescriptorHelper;
class SerVectorHelper;

// Member kinds used by the system's records.
constexpr uint32_t kMemberKindUInt8 = 15;
constexpr uint32_t kMemberKindUInt32 = 18;
constexpr uint32_t kMemberKindUInt64 = 19;
constexpr uint32_t kMemberKindBool = 38;
constexpr uint32_t kMemberKindTimeStamp = 39;

// Member flag words.
constexpr uint32_t kMemberFlagsPlain = 0;
constexpr uint32_t kMemberFlagsByteRange = 0x4000;
constexpr uint32_t kMemberFlagsRecordByValue = 0x20010000;
constexpr uint32_t kMemberFlagsCustomRecord = 0x60010000;
constexpr uint32_t kMemberFlagsInlinedBase = 0x20040080;
constexpr uint32_t kMemberFlagsRecordByPointer = 0x30000;
constexpr uint32_t kMemberFlagsEnd = 0xFFFFFFFFu;
// A member is extended when the low 12 bits of its flags are 37 or this
// bit is set; its word 8 then points to an ExtensionBlock.
constexpr uint32_t kMemberFlagExtended = 0x20000000;

struct SerObjDescriptor {
  type_id_t type_id;
  const char* name;  // unqualified type name
  uint32_t size;     // bytes of one value
  const struct MemberDescriptor* fields;
  SerObjDescriptorHelper* helper;
};

// One field entry; a table ends with an entry whose flags are 0xFFFFFFFF.
struct MemberDescriptor {
  uint32_t kind;     // member kind, or the record type id of a record member
  const char* name;  // null for an inlined base and the end entry
  uint32_t flags;
  uint32_t offset;
  uint32_t size;
  FieldSerializer* custom_handler;
  const void* converter;  // always null here
  const void* helper;     // SerVectorHelper*, or ExtensionBlock* when extended
  uint32_t reserved;

  bool IsEnd() const noexcept { return flags == kMemberFlagsEnd; }
  bool IsExtended() const noexcept {
    return flags != kMemberFlagsEnd && ((flags & 0xFFFu) == 37 || (flags & kMemberFlagExtended) != 0);
  }
};

struct ExtensionBlock {
  uint32_t version;  // 2
  uint32_t reserved1;
  uint32_t flags;  // the effective flag word
  uint32_t reserved2;
  uint32_t size;  // bytes of the member's record type
  SerVectorHelper* container_helper;
  const SerObjDescriptor* const* descriptor_cell;
  const void* optional_handler;
};

// Life cycle of values of one described type, in raw memory.
class SerObjDescriptorHelper {
 public:
  // Copy-constructs from `source`, or default-constructs when it is null.
  virtual void Construct(void* destination, const void* source) = 0;
  // Allocates the value's size from `allocator` and constructs into it;
  // null (nothing constructed) when the allocation fails.
  virtual void* New(const void* source, IAllocator* allocator) = 0;
  // Runs the destructor; the memory stays.
  virtual void Destroy(void* value) noexcept = 0;
  virtual void Copy(const void* source, void* destination) = 0;
  // Move-assigns (the source is left empty); returns 1.
  virtual int32_t Move(void* source, void* destination) = 0;

 protected:
  ~SerObjDescriptorHelper() = default;
};

// Element access of sequence members.
class SerVectorHelper {
 public:
  [[nodiscard]] virtual result_t Resize(void* container, uint32_t count) = 0;
  [[nodiscard]] virtual result_t GetSize(const void* container, uint32_t* out) = 0;
  [[nodiscard]] virtual result_t GetElement(void* container, uint32_t index, void** out) = 0;
  // kErrNotFound when no element type is set.
  [[nodiscard]] virtual result_t GetElementType(const detail::TypeEntry** out) = 0;
  [[nodiscard]] virtual result_t GetElementSize(uint32_t* out) = 0;

 protected:
  ~SerVectorHelper() = default;
};

// The bytes left to a binary reader; readers advance `cursor`.
struct FieldByteRange {
  const uint8_t* cursor;
  const uint8_t* end;
};

// Custom serialization of a whole member (version 1). A handler that
// answers GetVersion() > 1 is an oxa::FieldSerializer2.
class FieldSerializer {
 public:
  [[nodiscard]] virtual result_t Write(const void* value, IStorage* node) = 0;
  // Replaces `out`'s contents with the value's binary form.
  [[nodiscard]] virtual result_t WriteBinary(const void* value, types::vector_t<uint8_t>* out) = 0;
  [[nodiscard]] virtual result_t Read(void* value, IStorage* node) = 0;
  [[nodiscard]] virtual result_t ReadBinary(void* value, const uint8_t* data, uint32_t length) = 0;
  virtual uint32_t GetVersion() = 0;

 protected:
  ~FieldSerializer() = default;
};

// Version 2: each operation takes a context (the serializer's service
// locator, may be null); the version-1 forms forward with a null context.
// Binary reads answer kErrInvalidSize when fewer bytes remain than a value needs.
class FieldSerializer2 : public FieldSerializer {
 public:
  [[nodiscard]] result_t Write(const void* value, IStorage* node) override {
    return WriteWithContext(nullptr, value, node);
  }
  [[nodiscard]] result_t WriteBinary(const void* value, types::vector_t<uint8_t>* out) override {
    return WriteBinaryWithContext(nullptr, value, out);
  }
  [[nodiscard]] result_t Read(void* value, IStorage* node) override {
    return ReadWithContext(nullptr, value, node);
  }
  [[nodiscard]] result_t ReadBinary(void* value, const uint8_t* data, uint32_t length) override {
    FieldByteRange range{data, data + length};
    return ReadBinaryWithContext(nullptr, value, &range);
  }
  uint32_t GetVersion() override { return 2; }

  // Stores the value's text under the property "value".
  [[nodiscard]] virtual result_t WriteWithContext(IServiceLocator* context, const void* value,
                                                  IStorage* node) = 0;
  [[nodiscard]] virtual result_t WriteBinaryWithContext(IServiceLocator* context, const void* value,
                                                        types::vector_t<uint8_t>* out) = 0;
  // Reads the property "value" and parses it.
  [[nodiscard]] virtual result_t ReadWithContext(IServiceLocator* context, void* value, IStorage* node) = 0;
  // Decodes one value and advances `range->cursor`.
  [[nodiscard]] virtual result_t ReadBinaryWithContext(IServiceLocator* context, void* value,
                                                       FieldByteRange* range) = 0;

 protected:
  ~FieldSerializer2() = default;
};

// Construction without a source: default-initialisation, so plain number
// records keep what the memory held and records with default member
// initializers get those. Specialise for types that need more.
template <class T>
struct DescriptorDefaults {
  static void Construct(void* destination) { new (destination) T; }
};

template <class T>
class SerObjDescriptorImpl final : public SerObjDescriptorHelper {
 public:
  constexpr SerObjDescriptorImpl() = default;

  void Construct(void* destination, const void* source) override {
    if (source != nullptr) {
      new (destination) T(*static_cast<const T*>(source));
    } else {
      DescriptorDefaults<T>::Construct(destination);
    }
  }
  void* New(const void* source, IAllocator* allocator) override {
    if (allocator == nullptr) return nullptr;
    void* block = allocator->Allocate(static_cast<uint32_t>(sizeof(T)));
    if (block == nullptr) return nullptr;
    try {
      Construct(block, source);
    } catch (...) {
      allocator->Free(block);
      throw;
    }
    return block;
  }
  void Destroy(void* value) noexcept override { static_cast<T*>(value)->~T(); }
  void Copy(const void* source, void* destination) override {
    *static_cast<T*>(destination) = *static_cast<const T*>(source);
  }
  int32_t Move(void* source, void* destination) override {
    *static_cast<T*>(destination) = std::move(*static_cast<T*>(source));
    return 1;
  }
};

// A descriptor record with its helper right behind it in one static block.
// The record points at its own helper: set in the constructor, where the
// member's address is known without naming the variable being initialised.
template <class T>
struct StaticDescriptor {
  constexpr StaticDescriptor(type_id_t type_id, const char* name, const MemberDescriptor* fields) noexcept
      : descriptor{type_id, name, static_cast<uint32_t>(sizeof(T)), fields, &helper} {}
  // An empty record (no id, no fields) still bound to its helper.
  constexpr StaticDescriptor() noexcept : StaticDescriptor(0, nullptr, nullptr) {}
  StaticDescriptor(const StaticDescriptor&) = delete;
  StaticDescriptor& operator=(const StaticDescriptor&) = delete;

  SerObjDescriptor descriptor;
  SerObjDescriptorImpl<T> helper;
};

// The element access of a fixed array of N bytes.
template <uint32_t N>
class SerVectorHelperImpl final : public SerVectorHelper {
 public:
  constexpr SerVectorHelperImpl() = default;

  [[nodiscard]] result_t Resize(void* container, uint32_t count) noexcept override {
    if (container == nullptr) return kErrInvalidArgument;
    return count == N ? kOk : kErrUnexpected;
  }
  [[nodiscard]] result_t GetSize(const void* container, uint32_t* out) noexcept override {
    if (container == nullptr || out == nullptr) return kErrInvalidArgument;
    *out = N;
    return kOk;
  }
  [[nodiscard]] result_t GetElement(void* container, uint32_t index, void** out) noexcept override {
    if (container == nullptr || out == nullptr || index >= N) return kErrInvalidArgument;
    *out = static_cast<uint8_t*>(container) + index;
    return kOk;
  }
  [[nodiscard]] result_t GetElementType(const detail::TypeEntry** out) noexcept override;
  [[nodiscard]] result_t GetElementSize(uint32_t* out) noexcept override {
    if (out == nullptr) return kErrInvalidArgument;
    *out = 1;
    return kOk;
  }
};

namespace detail {
// The shared type information of one unsigned byte.
const TypeEntry* ByteTypeEntry() noexcept;
}  // namespace detail

template <uint32_t N>
result_t SerVectorHelperImpl<N>::GetElementType(const detail::TypeEntry** out) noexcept {
  if (out == nullptr) return kErrInvalidArgument;
  *out = detail::ByteTypeEntry();
  return kOk;
}

// The element access of a framework vector of T (its current size).
// `element_type` may be null: GetElementType then answers kErrNotFound.
template <class T>
class SerVectorHelperForVector final : public SerVectorHelper {
 public:
  using Vector = types::vector_t<T>;
  constexpr explicit SerVectorHelperForVector(const detail::TypeEntry* element_type = nullptr)
      : element_type_(element_type) {}

  // New elements are value-initialised; kErrOutOfMemory when the vector cannot grow.
  [[nodiscard]] result_t Resize(void* container, uint32_t count) noexcept override {
    if (container == nullptr) return kErrInvalidArgument;
    try {
      static_cast<Vector*>(container)->resize(count);
    } catch (...) {
      return kErrOutOfMemory;
    }
    return kOk;
  }
  [[nodiscard]] result_t GetSize(const void* container, uint32_t* out) noexcept override {
    if (container == nullptr || out == nullptr) return kErrInvalidArgument;
    *out = static_cast<const Vector*>(container)->size();
    return kOk;
  }
  [[nodiscard]] result_t GetElement(void* container, uint32_t index, void** out) noexcept override {
    if (container == nullptr || out == nullptr) return kErrInvalidArgument;
    Vector* v = static_cast<Vector*>(container);
    if (index >= v->size()) return kErrInvalidArgument;
    *out = &(*v)[index];
    return kOk;
  }
  [[nodiscard]] result_t GetElementType(const detail::TypeEntry** out) noexcept override {
    if (out == nullptr) return kErrInvalidArgument;
    if (element_type_ == nullptr) return kErrNotFound;
    *out = element_type_;
    return kOk;
  }
  [[nodiscard]] result_t GetElementSize(uint32_t* out) noexcept override {
    if (out == nullptr) return kErrInvalidArgument;
    *out = static_cast<uint32_t>(sizeof(T));
    return kOk;
  }

 private:
  const detail::TypeEntry* element_type_;
};

// Finds the member called `name` in a field table; null when absent.
const MemberDescriptor* FindMember(const SerObjDescriptor* descriptor, const char* name) noexcept;

}  // namespace oxa
