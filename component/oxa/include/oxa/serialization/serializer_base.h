// services::SerializerBase: the walk over a described record that the
// storage serializer (and the binary serializer) are built on.
//
// The walk decides member by member what is written or read: the record's
// identity value "unique_id", plain values, optional members with their
// "_initialized" / "_enabled" values, pointers, nested and inlined records,
// containers, value cells and type-erased values. Everything that touches
// the medium is an abstract operation of the concrete serializer.
//
// A serializer keeps no state between calls: each call builds its own
// contexts on the stack, so one object may serve several threads as long as
// each call has its own data and medium. Reference counts are atomic.
#pragma once

#include <cstdint>

#include "oxa/any.h"
#include "oxa/intrusive_ptr.h"
#include "oxa/metainfo/metainfo_registry.h"
#include "oxa/metainfo/type_descriptor.h"
#include "oxa/object.h"
#include "oxa/serialization/binary_serializer3.h"
#include "oxa/serialization/storage.h"
#include "oxa/value/property_value.h"

namespace oxa {

// Flag word bits of a member descriptor, as the walk reads them.
constexpr uint32_t kMemberLowBits = 0x00000FFFu;
constexpr uint32_t kMemberContainerKindMask = 0x0FFF0000u;
constexpr uint32_t kMemberRecordByValue = 0x00010000u;
constexpr uint32_t kMemberRecordByPointerId = 0x00020000u;    // holder: data, type id, allocator
constexpr uint32_t kMemberRecordByPointerType = 0x00030000u;  // holder: data, descriptor, allocator
constexpr uint32_t kMemberRecordInlined = 0x00040000u;
constexpr uint32_t kMemberTransform = 0x00060000u;
constexpr uint32_t kMemberTransformOwning = 0x00070000u;
constexpr uint32_t kMemberPointer = 0x00000010u;
constexpr uint32_t kMemberKey = 0x00000040u;
constexpr uint32_t kMemberVector = 0x00002000u;
constexpr uint32_t kMemberVectorAlt = 0x00004000u;  // with kind 15: a byte range; containers: keep null elements
constexpr uint32_t kMemberPointerFirst = 0x00008000u;
constexpr uint32_t kMemberBase = 0x00040000u;
constexpr uint32_t kMemberOptionalEnabled = 0x01000000u;
constexpr uint32_t kMemberOptionalPresence = 0x02000000u;
constexpr uint32_t kMemberCustomVersioned = 0x40000000u;
constexpr uint32_t kMemberExtensionPass = 0x80000000u;

// The type-information service of the locator: resolves the type codes of
// type-erased values (0x1000 and more) that are not described records.
class ITypeInfoService : public ITypeProgramRegistry {
 public:
  static constexpr iid_t kIid = 0xB7815E7Cu;

 protected:
  ~ITypeInfoService() = default;
};

// The extension object a serializer may be given: the values of members
// flagged 0x80000000 (byte vectors, kind 15 with 0x2000, and byte blocks,
// kind 41) pass through it. Called from any thread that runs a call of the
// serializer.
class ISerializerExtension : public IObject {
 public:
  static constexpr iid_t kIid = 0x6E1D5A42u;

  // Writing: the bytes to store for the member's value at `data` into
  // `*out`. 0: store `*out`; 1: store the value unchanged; another answer
  // fails the member (a positive one as kErrUnexpected).
  [[nodiscard]] virtual result_t EncodeMember(const MemberDescriptor* member, const void* data,
                                              types::byte_vector_t* out) = 0;
  // Reading: the member's value at `data` from the stored bytes. 0: done;
  // 1: take the stored bytes as they are; another answer fails the member.
  [[nodiscard]] virtual result_t DecodeMember(const MemberDescriptor* member, const types::byte_vector_t& in,
                                              void* data) = 0;

 protected:
  ~ISerializerExtension() = default;
};

// The transform face of an extension object: a member of container kind
// 0x60000 or 0x70000 holds a pointer to an object that the face turns into
// bytes and back. `argument` is the call's transform argument (the stream
// host of a streaming call, else 0).
class ISerializerTransform : public IObject {
 public:
  static constexpr iid_t kIid = 0x3FC3AB80u;

  // The bytes that stand for `held` (may be null).
  [[nodiscard]] virtual result_t Save(const MemberDescriptor* member, uintptr_t argument, const void* held,
                                      types::byte_vector_t* out) = 0;
  // A new object from the bytes; `*made` receives it (null allowed).
  [[nodiscard]] virtual result_t Load(const MemberDescriptor* member, uintptr_t argument,
                                      const types::byte_vector_t& in, void** made) = 0;
  // Frees an object the member held (kind 0x70000 owns its pointee).
  virtual void Free(const MemberDescriptor* member, uintptr_t argument, void* object) noexcept = 0;

 protected:
  ~ISerializerTransform() = default;
};

// Holder of a record kept by pointer with its type id beside it.
struct SerObjectHolderById {
  void* data;
  type_id_t type_id;
  IAllocator* allocator;  // counted when set
};

// Holder of a record kept by pointer with its descriptor beside it (the
// layout of SerObjectRef).
using SerObjectHolder = SerObjectRef;

// The optional-value handler of an extension block: constructs and destroys
// the value of an optional member in place.
class SerOptionalHandler {
 public:
  virtual void Construct(void* value) = 0;
  virtual void Copy(void* destination, const void* source) = 0;
  virtual void Destroy(void* value) noexcept = 0;

 protected:
  ~SerOptionalHandler() = default;
};

}  // namespace oxa

namespace services {

using oxa::result_t;

// One level of the walk (one storage node or stream level).
struct SerializerContext {
  SerializerContext* parent = nullptr;
  const oxa::SerObjDescriptor* type = nullptr;
  const oxa::MemberDescriptor* member = nullptr;
  uint8_t noIdentity = 0;
  uint8_t strict = 0;
  uint8_t noPresenceValues = 0;
  uintptr_t transformArgument = 0;  // a pointer's width: it may carry the stream host
  void* node = nullptr;  // oxa::IStorage* for storages
  uint8_t writeKeyMembers = 1;
  oxa::IErrorInfo** errorChain = nullptr;
  int32_t elementIndex = -1;

  // A level below this one: copies the flags and the error chain.
  SerializerContext Child(void* child_node, const oxa::SerObjDescriptor* child_type) {
    SerializerContext c;
    c.parent = this;
    c.type = child_type;
    c.noIdentity = noIdentity;
    c.strict = strict;
    c.noPresenceValues = noPresenceValues;
    c.transformArgument = transformArgument;
    c.node = child_node;
    c.errorChain = errorChain;
    return c;
  }
  oxa::IStorage* storage() const noexcept { return static_cast<oxa::IStorage*>(node); }
};

// Modes of PutNested / GetNested.
constexpr int32_t kNestedByValue = 2;
constexpr int32_t kNestedByPointer = 3;

class SerializerBase {
 public:
  // Takes the allocator and tracer from the locator (throws
  // oxa::GetInterfaceException when missing); with `use_meta_info` also
  // the meta-information provider (absent: null). `meta_info` may be null.
  SerializerBase(oxa::IServiceLocator* locator, oxa::IStructMetaInfoRegistry* meta_info, bool use_meta_info,
                 oxa::IObject* extension);
  virtual ~SerializerBase();
  SerializerBase(const SerializerBase&) = delete;
  SerializerBase& operator=(const SerializerBase&) = delete;

  // Identity value, then the members.
  [[nodiscard]] virtual result_t SerializeRecord(SerializerContext& ctx, const void* data,
                                                 const oxa::SerObjDescriptor* type);
  // Identity check (or type discovery when `*type` is null), then the
  // members; a null `*data` is created.
  [[nodiscard]] virtual result_t DeserializeRecord(SerializerContext& ctx, void** data,
                                                   const oxa::SerObjDescriptor** type);

  [[nodiscard]] virtual result_t PutValue(SerializerContext& ctx, const char* name, int32_t kind,
                                          oxa::PropertyValue* value, const oxa::MemberDescriptor* member) = 0;
  [[nodiscard]] virtual result_t GetValue(SerializerContext& ctx, const char* name, int32_t kind,
                                          oxa::PropertyValue* value, const oxa::MemberDescriptor* member) = 0;
  [[nodiscard]] virtual result_t PutNested(SerializerContext& ctx, const char* name, oxa::type_id_t type_id,
                                           const void* data, const oxa::SerObjDescriptor* type,
                                           uint8_t write_key_members, int32_t mode) = 0;
  [[nodiscard]] virtual result_t GetNested(SerializerContext& ctx, const char* name, oxa::type_id_t type_id,
                                           void** data, const oxa::SerObjDescriptor** type,
                                           const oxa::MemberDescriptor* member, uint8_t write_key_members,
                                           int32_t mode) = 0;
  [[nodiscard]] virtual result_t PutContainer(SerializerContext& ctx, const char* name, uint32_t kind,
                                              const void* data, const oxa::MemberDescriptor* member) = 0;
  [[nodiscard]] virtual result_t GetContainer(SerializerContext& ctx, const char* name, uint32_t kind, void* data,
                                              const oxa::MemberDescriptor* member) = 0;
  // kErrNotImplemented hands the member back to the walk.
  [[nodiscard]] virtual result_t PutCustom(SerializerContext& ctx, const void* data,
                                           const oxa::MemberDescriptor* member) = 0;
  [[nodiscard]] virtual result_t GetCustom(SerializerContext& ctx, void* data, const oxa::MemberDescriptor* member) = 0;

  virtual void BeginWriteMembers(SerializerContext& ctx, const oxa::SerObjDescriptor* type);
  [[nodiscard]] virtual result_t EndWriteMembers(SerializerContext& ctx, result_t code);
  virtual void BeginReadMembers(SerializerContext& ctx);
  [[nodiscard]] virtual result_t EndReadMembers(SerializerContext& ctx, result_t code);

  [[nodiscard]] virtual result_t WriteMembers(SerializerContext& ctx, const oxa::SerObjDescriptor* type,
                                              const void* data);
  // `*count` receives the number of members read (may be null).
  [[nodiscard]] virtual result_t ReadMembers(SerializerContext& ctx, const oxa::SerObjDescriptor* type, void** data,
                                             uint32_t* count);
  [[nodiscard]] virtual result_t WriteMember(SerializerContext& ctx, const void* record,
                                             const oxa::MemberDescriptor* member);
  [[nodiscard]] virtual result_t WriteMemberValue(SerializerContext& ctx, const void* data,
                                                  const oxa::MemberDescriptor* member);
  [[nodiscard]] virtual result_t ReadMember(SerializerContext& ctx, void* record, const oxa::MemberDescriptor* member);
  [[nodiscard]] virtual result_t ReadMemberValue(SerializerContext& ctx, void* data,
                                                 const oxa::MemberDescriptor* member);
  [[nodiscard]] virtual result_t WriteObjectMember(SerializerContext& ctx, const void* data,
                                                   const oxa::MemberDescriptor* member);
  [[nodiscard]] virtual result_t ReadObjectMember(SerializerContext& ctx, void* data,
                                                  const oxa::MemberDescriptor* member);
  [[nodiscard]] virtual result_t WriteScalar(SerializerContext& ctx, const void* data,
                                             const oxa::MemberDescriptor* member);
  [[nodiscard]] virtual result_t ReadScalar(SerializerContext& ctx, void* data, const oxa::MemberDescriptor* member);
  [[nodiscard]] virtual result_t PutCharRange(SerializerContext& ctx, const void* begin, uint32_t length,
                                              const oxa::MemberDescriptor* member);
  [[nodiscard]] virtual result_t GetCharRange(SerializerContext& ctx, void* data, const oxa::MemberDescriptor* member);
  [[nodiscard]] virtual result_t PutFloat(SerializerContext& ctx, const float* value,
                                          const oxa::MemberDescriptor* member);
  [[nodiscard]] virtual result_t GetFloat(SerializerContext& ctx, float* value, const oxa::MemberDescriptor* member);
  [[nodiscard]] virtual result_t WriteFixedString(SerializerContext& ctx, const void* data,
                                                  const oxa::MemberDescriptor* member);
  [[nodiscard]] virtual result_t ReadFixedString(SerializerContext& ctx, void* data,
                                                 const oxa::MemberDescriptor* member);
  [[nodiscard]] virtual result_t WriteAny(SerializerContext& ctx, const void* data, const oxa::MemberDescriptor* member);
  [[nodiscard]] virtual result_t ReadAny(SerializerContext& ctx, void* data, const oxa::MemberDescriptor* member);
  // A described record held by a type-erased member: a fresh record of the
  // type found by `type_id` is read as the nested level named after the
  // member and moved into `*target` only when the read succeeded.
  [[nodiscard]] virtual result_t ReadAnyRecord(SerializerContext& ctx, oxa::any_t* target, uint32_t type_id,
                                               const oxa::MemberDescriptor* member);
  // Whether PutTypedValue can write the value; asked before anything of the
  // member is written. kErrMethodNotFound here (no typed values in this medium).
  [[nodiscard]] virtual result_t CheckTypedValue(SerializerContext& ctx, const void* data,
                                                 const oxa::MemberDescriptor* member);
  // A nested level of a type nobody knows: kErrMetaInformationNotFound here; a medium that
  // can pass over it does so and still answers kErrMetaInformationNotFound.
  [[nodiscard]] virtual result_t SkipUnknownNested(SerializerContext& ctx, const char* name,
                                                   oxa::type_id_t type_id, const oxa::MemberDescriptor* member);
  [[nodiscard]] result_t PutBytes(SerializerContext& ctx, const oxa::MemberDescriptor* member,
                                  oxa::types::byte_vector_t* bytes);
  [[nodiscard]] result_t GetBytes(SerializerContext& ctx, const oxa::MemberDescriptor* member,
                                  oxa::types::byte_vector_t* bytes);
  // Members flagged 0x80000000: through the extension object.
  [[nodiscard]] result_t WriteThroughExtension(SerializerContext& ctx, const void* data,
                                               const oxa::MemberDescriptor* member);
  [[nodiscard]] result_t ReadThroughExtension(SerializerContext& ctx, void* data,
                                              const oxa::MemberDescriptor* member);
  // Container kinds 0x60000 and 0x70000: through the transform face.
  [[nodiscard]] result_t WriteTransformed(SerializerContext& ctx, const void* data,
                                          const oxa::MemberDescriptor* member);
  [[nodiscard]] result_t ReadTransformed(SerializerContext& ctx, void* data, const oxa::MemberDescriptor* member);
  [[nodiscard]] virtual result_t PutTypedValue(SerializerContext& ctx, const void* data,
                                               const oxa::MemberDescriptor* member);
  [[nodiscard]] virtual result_t GetTypedValue(SerializerContext& ctx, void* data,
                                               const oxa::MemberDescriptor* member);
  // Called once per failing member and level; does nothing here.
  virtual void OnMemberError(SerializerContext& ctx, const oxa::SerObjDescriptor* type,
                             const oxa::MemberDescriptor* member, result_t code);
  [[nodiscard]] virtual result_t CreateRecord(SerializerContext& ctx, const oxa::SerObjDescriptor* type, void** data);
  virtual void DestroyRecord(SerializerContext& ctx, const oxa::SerObjDescriptor* type, void** data);

  // The descriptor of a type id: the meta-information object first, then
  // the provider; kErrMetaInformationNotFound when neither knows it.
  [[nodiscard]] result_t FindType(oxa::type_id_t type_id, const oxa::SerObjDescriptor** type);
  // A record member's own descriptor, else the one of its type id.
  [[nodiscard]] result_t MemberType(const oxa::MemberDescriptor* member, const oxa::SerObjDescriptor** type);
  // The key member of a record type (searching inlined bases), or null.
  const oxa::MemberDescriptor* FindKeyMember(const oxa::SerObjDescriptor* type);

  oxa::IAllocator* allocator() const noexcept { return allocator_.get(); }
  oxa::IServiceLocator* locator() const noexcept { return locator_.get(); }
  // The type-information service, or null.
  oxa::ITypeInfoService* type_info() const noexcept { return type_info_.get(); }

 private:
  oxa::intrusive_ptr<oxa::IMetaInfoProvider> provider_;
  oxa::intrusive_ptr<oxa::IAllocator> allocator_;
  oxa::intrusive_ptr<oxa::ITracer> tracer_;
  oxa::intrusive_ptr<oxa::ITypeInfoService> type_info_;
  oxa::intrusive_ptr<oxa::IStructMetaInfoRegistry> meta_info_;
  bool use_meta_info_;
  oxa::intrusive_ptr<oxa::IObject> extension_;
  oxa::intrusive_ptr<oxa::ISerializerExtension> extension_face_;
  oxa::intrusive_ptr<oxa::ISerializerTransform> transform_;
  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
};

// --- Member descriptor helpers ---------------------------------------------------

// The effective flag word (the extension block's for extended members).
uint32_t MemberFlags(const oxa::MemberDescriptor* member) noexcept;
// The container helper (the extension block's for extended members).
oxa::SerVectorHelper* MemberContainerHelper(const oxa::MemberDescriptor* member) noexcept;
// The value tag of a scalar member kind (0 or 1: no plain value form).
uint32_t KindValueTag(uint32_t kind) noexcept;

}  // namespace services
