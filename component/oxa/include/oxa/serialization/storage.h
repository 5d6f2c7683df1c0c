// Property storages and the storage serializer's interfaces.
//
// A property storage is a tree of named nodes, each holding named scalar
// values carried in value cells (oxa::PropertyValue). Every node handed out
// is itself an oxa::IStorage owned by the caller (one reference). Names are
// zero-terminated UTF-8. Children and values are addressed by name or by
// 0-based position in storage order; positions count nodes and values
// separately.
//
// Missing names and indexes answer one of kErrFileNotFound, kErrPathNotFound or
// kErrNotFound, which the serializers treat alike as "absent"; kErrInvalidType
// means the name exists with the other kind (node versus value).
//
// Name buffers (GetName, GetNodeName, GetValueName): with a null buffer the
// needed size (length + 1) is stored and 0 answered; with a buffer of at
// least length + 1 bytes the name and a zero byte are copied and the length
// (without the zero) is stored; a smaller size answers kErrBufferTooSmall.
//
// Not synchronised: a storage tree is used by one thread at a time unless
// its implementation says otherwise. No operation lets an exception escape.
#pragma once

#include <cstdint>

#include "oxa/metainfo/type_descriptor.h"
#include "oxa/object.h"
#include "oxa/types/string.h"
#include "oxa/value/property_value.h"

namespace oxa {

// The field converter of a member: the member's own textual form. A storage
// given one keeps the converter's text and never interprets the cell.
class IValueConverter {
 public:
  // Writes the text into buffer[0, *size); kErrBufferTooSmall with the needed size
  // in `*size` when the buffer is too small; on success `*size` is the
  // text's length.
  [[nodiscard]] virtual result_t ToText(const PropertyValue& value, char* buffer, uint32_t* size) = 0;
  [[nodiscard]] virtual result_t FromText(const char* text, uint32_t length, PropertyValue* value) = 0;

 protected:
  ~IValueConverter() = default;
};

class IStorage : public IObject {
 public:
  static constexpr iid_t kIid = 0xFCBEDE64u;

  // A child node of that name (non-empty), handed out in `*node`.
  [[nodiscard]] virtual result_t CreateNode(const char* name, IStorage** node) = 0;
  // Removes the first child node of that name.
  [[nodiscard]] virtual result_t DeleteNode(const char* name) = 0;
  [[nodiscard]] virtual result_t OpenNode(const char* name, IStorage** node) = 0;
  [[nodiscard]] virtual result_t GetName(char* buffer, uint32_t* size) = 0;
  [[nodiscard]] virtual result_t GetNodeCount(uint32_t* count) = 0;
  [[nodiscard]] virtual result_t GetNodeName(uint32_t index, char* buffer, uint32_t* size) = 0;
  [[nodiscard]] virtual result_t OpenNodeByIndex(uint32_t index, IStorage** node) = 0;
  [[nodiscard]] virtual result_t GetValueCount(uint32_t* count) = 0;
  [[nodiscard]] virtual result_t GetValueName(uint32_t index, char* buffer, uint32_t* size) = 0;
  // Sets (creates or replaces) the value; an empty cell (tag 0) deletes it.
  // `converter` may be null.
  [[nodiscard]] virtual result_t WriteValue(const char* name, const PropertyValue* value,
                                            IValueConverter* converter) = 0;
  // Into an empty cell with a tag the storage chooses; into a typed or
  // by-reference cell converted to that tag.
  [[nodiscard]] virtual result_t ReadValue(const char* name, PropertyValue* value, IValueConverter* converter) = 0;
  [[nodiscard]] virtual result_t ReadValueByIndex(uint32_t index, PropertyValue* value,
                                                  IValueConverter* converter) = 0;
  // Makes the tree durable; a node that is not the root forwards to it.
  [[nodiscard]] virtual result_t Commit() = 0;

 protected:
  ~IStorage() = default;
};

// A described-object reference: data, type and, for a record the serializer
// created, the allocator it came from (counted).
using SerObjectRef = PropertyDescribedObject;

// Flags of SerializeEx / DeserializeEx.
constexpr uint32_t kSerializeNoIdentity = 1;          // no "unique_id" written or required
constexpr uint32_t kSerializeStrict = 2;              // reading: a missing value or node is an error
constexpr uint32_t kSerializeNoPresenceValues = 4;    // no "_initialized" values; read as present

class IStorageSerializer : public IObject {
 public:
  static constexpr iid_t kIid = 0x16FB48D6u;

  [[nodiscard]] virtual result_t Serialize(IStorage* node, const void* data, const SerObjDescriptor* type) = 0;
  [[nodiscard]] virtual result_t SerializeObject(const SerObjectRef* object, IStorage* node) = 0;
  // `*data` null: the record is created with the serializer's allocator.
  [[nodiscard]] virtual result_t Deserialize(IStorage* node, void** data, const SerObjDescriptor* type) = 0;
  // A reference without data gets the new record, its type and allocator.
  [[nodiscard]] virtual result_t DeserializeObject(SerObjectRef* object, IStorage* node) = 0;

 protected:
  ~IStorageSerializer() = default;
};

class IErrorInfo : public IObject {
 public:
  static constexpr iid_t kIid = 0x04850B50u;

  [[nodiscard]] virtual result_t GetResult(result_t* result) = 0;
  // kErrOutOfMemory when the text cannot be built.
  [[nodiscard]] virtual result_t GetDescription(types::u16string_t* description) = 0;

 protected:
  ~IErrorInfo() = default;
};

class IStorageSerializer2 : public IObject {
 public:
  static constexpr iid_t kIid = 0x7CC64BFFu;

  // On failure `*error` (when given) receives the first error of the chain.
  [[nodiscard]] virtual result_t SerializeEx(const SerObjectRef* object, IStorage* node, uint32_t flags,
                                             IErrorInfo** error) = 0;
  [[nodiscard]] virtual result_t DeserializeEx(SerObjectRef* object, IStorage* node, uint32_t flags,
                                               IErrorInfo** error) = 0;

 protected:
  ~IStorageSerializer2() = default;
};

struct StorageSerializerErrorDetails {
  types::string_t typeName;
  types::string_t memberName;
  bool plainMember;      // the member's flag word has no bits above the kind field
  int32_t elementIndex;  // -1 outside container elements
  SerObjDescriptor type;
  MemberDescriptor member;
};

class IStorageSerializerErrorContext : public IObject {
 public:
  static constexpr iid_t kIid = 0xFEC74DE4u;

  // The node at which the error was found (may be null), counted.
  [[nodiscard]] virtual result_t GetStorage(IStorage** node) = 0;
  [[nodiscard]] virtual result_t GetDetails(StorageSerializerErrorDetails* details) = 0;
  // 0 and the next error, or 1 and null for the last one.
  [[nodiscard]] virtual result_t GetNext(IStorageSerializerErrorContext** next) = 0;

 protected:
  ~IStorageSerializerErrorContext() = default;
};

}  // namespace oxa
