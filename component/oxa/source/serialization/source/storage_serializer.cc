// The storage serializer: the record walk over property storages, and its
// error objects.
#include "oxa/serialization/storage_serializer.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "oxa/exceptions.h"
#include "oxa/object/factory.h"
#include "oxa/object/service_strategy.h"
#include "oxa/rtl/error_handling.h"
#include "oxa/serialization/serializer_base.h"
#include "oxa/text/convert.h"
#include "serializer_error.h"

namespace services {

using oxa::IStorage;
using oxa::MemberDescriptor;
using oxa::PropertyValue;
using oxa::SerObjDescriptor;
using oxa::types::string_t;
using oxa::types::u16string_t;

namespace {

// Default text for TraceCurrentException when building a serializer or factory throws and the
// caller gave no text of its own.
constexpr const char kConstructionFailed[] = "Exception during object construction: ";

using detail::IsAbsent;

// Record levels a call follows before it fails with kErrUnspecifiedError: a record
// held by pointer takes its type from the document, so a record type can
// nest itself as deep as the document goes, and a cyclic graph without end.
constexpr uint32_t kMaxNesting = 100;

// Whether a new record level below `ctx` would pass the cap.
bool TooDeep(const SerializerContext& ctx) noexcept {
  // Only contexts that carry a type are counted. Container levels are created with a null type, so
  // they do not use up the cap. The check answers true when it finds the 100th typed context on
  // the way up from ctx.
  uint32_t levels = 0;
  for (const SerializerContext* c = &ctx; c != nullptr; c = c->parent) {
    if (c->type != nullptr && ++levels >= kMaxNesting) return true;
  }
  return false;
}

// Narrower than IsAbsent: kErrNotFound is not included, so the lenient paths below forgive only
// these two codes.
bool IsStorageNotFound(result_t r) noexcept { return r == oxa::kErrFileNotFound || r == oxa::kErrPathNotFound; }

// Zero-pads the index to four digits: 7 gives "0007" and 12345 gives "12345". Sixteen bytes hold
// any uint32_t in decimal plus the terminator.
std::string IndexName(uint32_t i) {
  char buffer[16];
  std::snprintf(buffer, sizeof(buffer), "%04u", i);
  return buffer;
}

// The descriptor keeps its converter as an untyped pointer, and this casts it back. A null member
// gives no converter, so the value is written or read as it is.
oxa::IValueConverter* ConverterOf(const MemberDescriptor* member) noexcept {
  return member != nullptr ? static_cast<oxa::IValueConverter*>(const_cast<void*>(member->converter)) : nullptr;
}

// Elements of these three kinds are written as child nodes, one per element. Elements of any other
// container are written as values inside the container's node.
bool IsRecordContainer(const MemberDescriptor* member) noexcept {
  const uint32_t kind = MemberFlags(member) & oxa::kMemberContainerKindMask;
  return kind == oxa::kMemberRecordByValue || kind == oxa::kMemberRecordByPointerId ||
         kind == oxa::kMemberRecordByPointerType;
}

}  // namespace

// The serializer's own wording for these three codes. PickErrorMessage falls back to the
// framework's text for every other code.
const detail::ErrorMessage kStorageErrorMessages[] = {
    {oxa::kErrFileNotFound, "Value not found"},
    {oxa::kErrPathNotFound, "Node not found"},
    {oxa::kErrInvalidType, "Invalid type of the value"},
};

// One error of a chain: what failed where.
class StorageSerializerError : public oxa::ObjectRootEx<oxa::AllocatorTracerLocatorStrategy>,
                               public oxa::object::Ifaces<oxa::IErrorInfo, oxa::IStorageSerializerErrorContext> {
 public:
  // Until Set is called, the record holds kOk, no names and element index -1, and the error has no
  // next link.
  explicit StorageSerializerError(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {}

  result_t GetResult(result_t* result) noexcept override {
    if (result == nullptr) return oxa::kErrInvalidArgument;
    *result = record_.code;
    return oxa::kOk;
  }

  // The text covers the chain from this error onward, but it ends with this error's message only.
  // For example: "Outer::inner -> Inner::items[2]: Value not found".
  result_t GetDescription(u16string_t* description) noexcept override {
    if (description == nullptr) return oxa::kErrInvalidArgument;
    const oxa::ResultCodeText message = detail::PickErrorMessage(record_.code, kStorageErrorMessages);
    return detail::DescribeErrorChain<oxa::IStorageSerializerErrorContext>(this, message.text, message.length, description);
  }

  // Returns an added reference. A null node is handed out as null, with kOk.
  result_t GetStorage(IStorage** node) noexcept override {
    if (node == nullptr) return oxa::kErrInvalidArgument;
    *node = node_.get();
    if (*node != nullptr) (*node)->AddRef();
    return oxa::kOk;
  }

  result_t GetDetails(oxa::StorageSerializerErrorDetails* details) noexcept override {
    return record_.GetDetails(details);
  }

  // At the end of the chain this returns kFalse and null. Otherwise the caller gets an added
  // reference, which DescribeErrorChain adopts without another AddRef.
  result_t GetNext(oxa::IStorageSerializerErrorContext** next) noexcept override {
    if (next == nullptr) return oxa::kErrInvalidArgument;
    if (next_.get() == nullptr) {
      *next = nullptr;
      return oxa::kFalse;
    }
    *next = static_cast<StorageSerializerError*>(next_.get());
    (*next)->AddRef();
    return oxa::kOk;
  }

  // May throw std::bad_alloc from the record's name copies. OnMemberError calls this before
  // linking the error into the chain.
  void Set(result_t code, IStorage* node, const SerObjDescriptor* type, const MemberDescriptor* member,
           int32_t element_index) {
    node_ = node;
    record_.Set(code, type, member, element_index);
  }
  // Appends `error` at the end of the chain that starts here.
  void Append(StorageSerializerError* error) {
    // Walks to the tail, so links keep the order in which errors were reported. Each append costs
    // time in proportion to the chain's length.
    StorageSerializerError* last = this;
    while (last->next_.get() != nullptr) last = static_cast<StorageSerializerError*>(last->next_.get());
    last->next_ = static_cast<oxa::IErrorInfo*>(error);
  }

 protected:
  ~StorageSerializerError() = default;

 private:
  detail::SerializerErrorRecord record_;
  oxa::intrusive_ptr<IStorage> node_;
  oxa::intrusive_ptr<oxa::IErrorInfo> next_;
};

class StorageSerializer : public oxa::ObjectRootEx<oxa::AllocatorTracerLocatorStrategy>,
                          public oxa::object::Ifaces<oxa::IStorageSerializer, oxa::IStorageSerializer2>,
                          public SerializerBase {
 public:
  StorageSerializer(oxa::IServiceLocator* locator, oxa::IStructMetaInfoRegistry* meta_info, bool use_meta_info,
                    oxa::IObject* extension)
      : ObjectRootEx(locator), SerializerBase(locator, meta_info, use_meta_info, extension) {}

  // --- oxa::IStorageSerializer ---
  result_t Serialize(IStorage* node, const void* data, const SerObjDescriptor* type) noexcept override {
    try {
      // Any exception raised in the walk is caught below and turned into a traced result code.
      OXA_CHECK(node != nullptr && data != nullptr && type != nullptr);
      // Flags 0: reads are lenient, identity and presence values are kept, and no error chain is
      // collected.
      SerializerContext ctx = Top(node, type, 0, nullptr);
      return SerializeRecord(ctx, data, type);
    } catch (...) {
      return oxa::TraceExceptionChain(GetTracer(), nullptr);
    }
  }

  result_t SerializeObject(const oxa::SerObjectRef* object, IStorage* node) noexcept override {
    try {
      OXA_CHECK(object != nullptr && node != nullptr && object->object != nullptr && object->descriptor != nullptr);
      SerializerContext ctx = Top(node, object->descriptor, 0, nullptr);
      return SerializeRecord(ctx, object->object, object->descriptor);
    } catch (...) {
      return oxa::TraceExceptionChain(GetTracer(), nullptr);
    }
  }

  // type is passed through unchecked. DeserializeRecord receives it by address, so the walk may
  // replace t, but the replaced value is not handed back here.
  result_t Deserialize(IStorage* node, void** data, const SerObjDescriptor* type) noexcept override {
    try {
      OXA_CHECK(node != nullptr && data != nullptr);
      SerializerContext ctx = Top(node, type, 0, nullptr);
      const SerObjDescriptor* t = type;
      return DeserializeRecord(ctx, data, &t);
    } catch (...) {
      return oxa::TraceExceptionChain(GetTracer(), nullptr);
    }
  }

  result_t DeserializeObject(oxa::SerObjectRef* object, IStorage* node) noexcept override {
    // The same path as DeserializeEx, with flags 0 and collection turned off, so no error chain is
    // built.
    return DeserializeEx(object, node, 0, nullptr, false);
  }

  // --- oxa::IStorageSerializer2 ---
  result_t SerializeEx(const oxa::SerObjectRef* object, IStorage* node, uint32_t flags,
                       oxa::IErrorInfo** error) noexcept override {
    oxa::IErrorInfo* chain = nullptr;
    result_t r;
    try {
      OXA_CHECK(object != nullptr && node != nullptr && object->object != nullptr && object->descriptor != nullptr);
      // The strict bit is cleared for writing, so ctx.strict is false for the whole write.
      SerializerContext ctx = Top(node, object->descriptor, flags & ~oxa::kSerializeStrict, &chain);
      r = SerializeRecord(ctx, object->object, object->descriptor);
    } catch (...) {
      r = oxa::TraceExceptionChain(GetTracer(), nullptr);
    }
    // The chain is collected even when error is null. HandOutChain then releases it.
    return HandOutChain(r, chain, error);
  }

  result_t DeserializeEx(oxa::SerObjectRef* object, IStorage* node, uint32_t flags,
                         oxa::IErrorInfo** error) noexcept override {
    return DeserializeEx(object, node, flags, error, true);
  }

  // --- The walk's medium ---
  result_t PutValue(SerializerContext& ctx, const char* name, int32_t, PropertyValue* value,
                    const MemberDescriptor* member) override {
    // Key members are skipped unless the context asks for them. PutElement names a keyed element's
    // node after its key and passes 0, so the key is not also stored as a value.
    if (member != nullptr && (MemberFlags(member) & oxa::kMemberKey) != 0 && !ctx.writeKeyMembers) return oxa::kOk;
    // A reference value points at the caller's string or bytes. It is copied into an owning value
    // before writing, and any other referenced type is refused with kErrNotSupported.
    if (value->IsReference()) {
      // Clearing the reference bit leaves the tag of the underlying type, which is what the switch
      // matches on.
      const uint32_t tag = value->tag() & ~static_cast<uint32_t>(PropertyValue::kReference);
      PropertyValue copy;
      switch (tag) {
        case PropertyValue::kString8: copy.Assign(*static_cast<const string_t*>(value->reference())); break;
        case PropertyValue::kString16: copy.Assign(*static_cast<const u16string_t*>(value->reference())); break;
        case PropertyValue::kByteVector:
          copy = PropertyValue(*static_cast<const oxa::PropertyByteVector*>(value->reference()));
          break;
        default: return oxa::kErrNotSupported;
      }
      return ctx.storage()->WriteValue(name, &copy, ConverterOf(member));
    }
    return ctx.storage()->WriteValue(name, value, ConverterOf(member));
  }

  result_t GetValue(SerializerContext& ctx, const char* name, int32_t, PropertyValue* value,
                    const MemberDescriptor* member) override {
    // The same skip applies on reading. For a keyed element, NameToKey later fills the key from
    // the node's name.
    if (member != nullptr && (MemberFlags(member) & oxa::kMemberKey) != 0 && !ctx.writeKeyMembers) return oxa::kOk;
    const result_t r = ctx.storage()->ReadValue(name, value, ConverterOf(member));
    // With no member, the raw result is returned, so for example kErrFileNotFound reaches the
    // caller unchanged.
    if (member == nullptr) return r;
    // In lenient mode a missing value counts as success and the destination keeps its old
    // contents. A success code other than kOk is returned as kOk.
    if (IsStorageNotFound(r) && !ctx.strict) return oxa::kOk;
    return oxa::Failed(r) ? r : oxa::kOk;
  }

  result_t PutFloat(SerializerContext& ctx, const float* value, const MemberDescriptor* member) override {
    // Floats are stored widened to double. GetFloat narrows them back.
    PropertyValue cell(static_cast<double>(*value));
    return ctx.storage()->WriteValue(member->name, &cell, ConverterOf(member));
  }

  result_t GetFloat(SerializerContext& ctx, float* value, const MemberDescriptor* member) override {
    // Starts from the member's own value: a missing value that the lenient
    // read forgives must leave the member as it was.
    double d = *value;
    // A reference cell makes ReadValue write straight into d.
    PropertyValue cell = PropertyValue::Reference(PropertyValue::kDouble, &d);
    const result_t r = GetValue(ctx, member->name, static_cast<int32_t>(member->kind), &cell, member);
    // A forgiven absence also returns kOk, but then d still holds the old value. For example, 1.5f
    // in storage that has no value stays 1.5f.
    if (r == oxa::kOk) *value = static_cast<float>(d);
    return r;
  }

  // Character ranges (fixed-capacity strings) are kept as strings.
  result_t PutCharRange(SerializerContext& ctx, const void* begin, uint32_t length,
                        const MemberDescriptor* member) override {
    // length counts characters of the range's own width. The cell gets its own string copy of
    // exactly that many characters.
    PropertyValue cell;
    if (member->kind == 67) {
      cell.Assign(u16string_t(static_cast<const char16_t*>(begin), length));
    } else {
      cell.Assign(string_t(static_cast<const char*>(begin), length));
    }
    return ctx.storage()->WriteValue(member->name, &cell, ConverterOf(member));
  }

  result_t PutNested(SerializerContext& ctx, const char* name, oxa::type_id_t, const void* data,
                     const SerObjDescriptor* type, uint8_t write_key_members, int32_t mode) override {
    // The depth cap is checked before any node is created, so a walk that is too deep leaves no
    // half-written child.
    if (TooDeep(ctx)) return oxa::kErrUnspecifiedError;
    oxa::intrusive_ptr<IStorage> child;
    result_t r = ctx.storage()->CreateNode(name, child.Ref());
    if (oxa::Failed(r)) return r;
    // A null by-pointer record still gets its node, which stays empty with no members.
    if (mode == kNestedByPointer && data == nullptr) return oxa::kOk;
    SerializerContext c = ctx.Child(child.get(), type);
    // The caller decides whether the child's key members are written. PutElement passes 0 for
    // keyed elements and 1 for elements named by index.
    c.writeKeyMembers = write_key_members;
    return SerializeRecord(c, data, type);
  }

  result_t GetNested(SerializerContext& ctx, const char* name, oxa::type_id_t, void** data,
                     const SerObjDescriptor** type, const MemberDescriptor*, uint8_t write_key_members,
                     int32_t) override {
    if (TooDeep(ctx)) return oxa::kErrUnspecifiedError;
    oxa::intrusive_ptr<IStorage> child;
    // In lenient mode a missing node leaves the record untouched and counts as success. A failure
    // from inside the record's walk is also forgiven when it has one of the not-found codes.
    result_t r = ctx.storage()->OpenNode(name, child.Ref());
    if (oxa::Succeeded(r)) {
      SerializerContext c = ctx.Child(child.get(), *type);
      c.writeKeyMembers = write_key_members;
      r = DeserializeRecord(c, data, type);
    }
    // Any success code is returned as kOk.
    if (oxa::Succeeded(r)) return oxa::kOk;
    if (IsStorageNotFound(r) && !ctx.strict) return oxa::kOk;
    return r;
  }

  result_t PutContainer(SerializerContext& ctx, const char* name, uint32_t, const void* data,
                        const MemberDescriptor* member) override {
    // Any node of that name is removed before the node is created again. The delete's result is
    // ignored, so an absent node is no error. A null or empty name skips the delete.
    if (name != nullptr && name[0] != '\0') static_cast<void>(ctx.storage()->DeleteNode(name));
    oxa::intrusive_ptr<IStorage> child;
    result_t r = ctx.storage()->CreateNode(name, child.Ref());
    if (oxa::Failed(r)) return r;
    // The container level gets a null type, so TooDeep does not count it. The member is attached
    // so that element errors can name the container.
    SerializerContext c = ctx.Child(child.get(), nullptr);
    c.member = member;
    r = IsRecordContainer(member) ? WriteRecordElements(c, data, member) : WriteValueElements(c, data, member);
    // On failure, the failing element's index is copied up so that the parent's error shows
    // "member[i]". On success it is reset to -1.
    ctx.elementIndex = oxa::Failed(r) ? c.elementIndex : -1;
    return r;
  }

  result_t GetContainer(SerializerContext& ctx, const char* name, uint32_t, void* data,
                        const MemberDescriptor* member) override {
    oxa::intrusive_ptr<IStorage> child;
    result_t r = ctx.storage()->OpenNode(name, child.Ref());
    if (oxa::Failed(r)) return r;
    SerializerContext c = ctx.Child(child.get(), nullptr);
    c.member = member;
    r = IsRecordContainer(member) ? ReadRecordElements(c, data, member) : ReadValueElements(c, data, member);
    ctx.elementIndex = oxa::Failed(r) ? c.elementIndex : -1;
    return r;
  }

  result_t PutCustom(SerializerContext& ctx, const void* data, const MemberDescriptor* member) override {
    oxa::FieldSerializer* handler = member->custom_handler;
    // A handler that reports a version above 1 is called through its extended interface, which
    // also receives the locator. Older handlers, or members without the flag, get the plain call.
    if ((member->flags & oxa::kMemberCustomVersioned) != 0 && handler->GetVersion() > 1) {
      return static_cast<oxa::FieldSerializer2*>(handler)->WriteWithContext(locator(), data, ctx.storage());
    }
    return handler->Write(data, ctx.storage());
  }

  result_t GetCustom(SerializerContext& ctx, void* data, const MemberDescriptor* member) override {
    oxa::FieldSerializer* handler = member->custom_handler;
    if ((member->flags & oxa::kMemberCustomVersioned) != 0 && handler->GetVersion() > 1) {
      return static_cast<oxa::FieldSerializer2*>(handler)->ReadWithContext(locator(), data, ctx.storage());
    }
    return handler->Read(data, ctx.storage());
  }

  result_t EndReadMembers(SerializerContext& ctx, result_t code) override {
    // Lenient reads forgive a missing value or node at the end of a record's members.
    if (IsStorageNotFound(code) && !ctx.strict) return oxa::kOk;
    return code;
  }

  void OnMemberError(SerializerContext& ctx, const SerObjDescriptor* type, const MemberDescriptor* member,
                     result_t code) override {
    // Errors are recorded only when the entry point asked for a chain. If creating the error
    // object fails, it is dropped silently and the walk's own result stands.
    if (ctx.errorChain == nullptr) return;
    oxa::Object<StorageSerializerError, oxa::LocatorObjectFactory>* error = nullptr;
    if (oxa::Failed(oxa::LocatorObjectFactory::CreateObject<StorageSerializerError>(GetServiceLocator(), &error))) {
      return;
    }
    // held adopts the creation reference without an AddRef. Detach moves that reference into the
    // chain head. Otherwise held drops its reference when this function returns, after Append has
    // linked the error.
    oxa::intrusive_ptr<oxa::IErrorInfo> held(static_cast<oxa::IErrorInfo*>(error), false);
    // If Set throws bad_alloc, the error is not linked and held releases it.
    error->Set(code, ctx.storage(), type, member, ctx.elementIndex);
    if (*ctx.errorChain == nullptr) {
      *ctx.errorChain = held.Detach();
    } else {
      // The first error of a walk becomes the head, and each later one is linked at the tail.
      static_cast<StorageSerializerError*>(*ctx.errorChain)->Append(error);
    }
  }

 protected:
  ~StorageSerializer() = default;

 private:
  // A null chain turns error collection off for the whole walk. The flags map one bit to each
  // context switch.
  SerializerContext Top(IStorage* node, const SerObjDescriptor* type, uint32_t flags, oxa::IErrorInfo** chain) {
    SerializerContext ctx;
    ctx.type = type;
    ctx.noIdentity = (flags & oxa::kSerializeNoIdentity) != 0;
    ctx.strict = (flags & oxa::kSerializeStrict) != 0;
    ctx.noPresenceValues = (flags & oxa::kSerializeNoPresenceValues) != 0;
    ctx.node = node;
    ctx.errorChain = chain;
    return ctx;
  }

  // On failure, with an out pointer given, the caller receives the chain's reference, which may be
  // null. In every other case the chain is released and *error is not written.
  result_t HandOutChain(result_t r, oxa::IErrorInfo* chain, oxa::IErrorInfo** error) {
    if (oxa::Failed(r) && error != nullptr) {
      *error = chain;
    } else if (chain != nullptr) {
      chain->Release();
    }
    return r;
  }

  result_t DeserializeEx(oxa::SerObjectRef* object, IStorage* node, uint32_t flags, oxa::IErrorInfo** error,
                         bool collect) noexcept {
    oxa::IErrorInfo* chain = nullptr;
    result_t r;
    try {
      OXA_CHECK(object != nullptr && node != nullptr);
      // Only DeserializeEx passes collect as true. DeserializeObject runs without a chain.
      SerializerContext ctx = Top(node, object->descriptor, flags, collect ? &chain : nullptr);
      void* data = object->object;
      const SerObjDescriptor* type = object->descriptor;
      r = DeserializeRecord(ctx, &data, &type);
      // When the caller passed no object and the walk allocated one, the reference takes it
      // together with its type and this serializer's allocator. The AddRef is the reference's own
      // hold on that allocator.
      if (oxa::Succeeded(r) && object->object == nullptr && data != nullptr) {
        object->object = data;
        object->descriptor = type;
        object->allocator = allocator();
        object->allocator->AddRef();
      }
    } catch (...) {
      r = oxa::TraceExceptionChain(GetTracer(), nullptr);
    }
    return HandOutChain(r, chain, error);
  }

  // The element type of a record container and its key member.
  result_t ElementType(const MemberDescriptor* member, const SerObjDescriptor** type) {
    *type = nullptr;
    const uint32_t kind = MemberFlags(member) & oxa::kMemberContainerKindMask;
    if (kind != oxa::kMemberRecordByValue) return oxa::kOk;  // by-pointer elements carry their own
    // If the element type cannot be found it stays null, and a by-value element then fails with
    // kErrUnspecifiedError.
    if (oxa::Failed(MemberType(member, type))) *type = nullptr;
    return oxa::kOk;
  }

  // The key member is a UTF-16 string at key->offset. It becomes the UTF-8 node name; for example,
  // the key "alpha" names the node "alpha".
  static result_t KeyToName(const void* element, const MemberDescriptor* key, std::string* name) {
    const auto* s = reinterpret_cast<const u16string_t*>(static_cast<const uint8_t*>(element) + key->offset);
    string_t utf8;
    const result_t r = oxa::text::AppendUtf16AsUtf8(s->data(), s->data() + s->size(), utf8, 0);
    if (oxa::Failed(r)) return r;
    name->assign(utf8.data(), utf8.size());
    return oxa::kOk;
  }

  // The reverse of KeyToName. name must be null-terminated, and the key member is replaced only
  // when the conversion succeeds.
  static result_t NameToKey(void* element, const MemberDescriptor* key, const char* name) {
    auto* s = reinterpret_cast<u16string_t*>(static_cast<uint8_t*>(element) + key->offset);
    u16string_t value;
    const result_t r = oxa::text::AppendUtf8AsUtf16(name, name + std::strlen(name), value, 0);
    if (oxa::Failed(r)) return r;
    *s = std::move(value);
    return oxa::kOk;
  }

  result_t WriteRecordElements(SerializerContext& c, const void* data, const MemberDescriptor* member) {
    oxa::SerVectorHelper* helper = MemberContainerHelper(member);
    uint32_t n = 0;
    // On writing, the helper supplies the size. On reading, the storage's node or value count
    // supplies it instead.
    result_t r = helper->GetSize(data, &n);
    if (oxa::Failed(r)) return r;
    const uint32_t flags = MemberFlags(member);
    const uint32_t kind = flags & oxa::kMemberContainerKindMask;
    const SerObjDescriptor* type = nullptr;
    static_cast<void>(ElementType(member, &type));
    r = oxa::kOk;
    for (uint32_t i = 0; i < n; ++i) {
      c.elementIndex = static_cast<int32_t>(i);
      void* element = nullptr;
      r = helper->GetElement(const_cast<void*>(data), i, &element);
      if (oxa::Failed(r)) return r;
      // A null element ends the loop early without an error.
      if (element == nullptr) break;
      if (kind == oxa::kMemberRecordByPointerId || kind == oxa::kMemberRecordByPointerType) {
        const void* object;
        const SerObjDescriptor* own = nullptr;
        if (kind == oxa::kMemberRecordByPointerId) {
          const auto* holder = static_cast<const oxa::SerObjectHolderById*>(element);
          object = holder->data;
          if (object != nullptr) {
            // A null pointer needs no type lookup. For a non-null one, an unknown type id fails
            // the whole container.
            r = FindType(holder->type_id, &own);
            if (oxa::Failed(r)) return r;
          }
        } else {
          const auto* holder = static_cast<const oxa::SerObjectHolder*>(element);
          object = holder->object;
          own = holder->descriptor;
          // An object without a descriptor cannot be walked, so it fails with
          // kErrMetaInformationNotFound.
          if (object != nullptr && own == nullptr) return oxa::kErrMetaInformationNotFound;
        }
        if (object == nullptr) {
          // A null pointer element is skipped. With kMemberVectorAlt, an empty node named by its
          // index keeps its place. For example, [A, null, B] gives "0000", "0001" and "0002" with
          // the flag, but only "0000" and "0002" without it.
          if ((flags & oxa::kMemberVectorAlt) != 0) {
            oxa::intrusive_ptr<IStorage> empty;
            r = c.storage()->CreateNode(IndexName(i).c_str(), empty.Ref());
            if (oxa::Failed(r)) return r;
          }
          continue;
        }
        r = PutElement(c, object, own, i);
      } else {
        // A by-value element needs the fixed element type and must not have the pointer flag.
        if ((flags & oxa::kMemberPointer) != 0 || type == nullptr) return oxa::kErrUnspecifiedError;
        r = PutElement(c, element, type, i);
      }
      if (oxa::Failed(r)) return r;
    }
    return r;
  }

  result_t PutElement(SerializerContext& c, const void* element, const SerObjDescriptor* type, uint32_t i) {
    // A keyed element's node is named by its key, and the key is not written again. An element
    // without a key is named by its index, and its key members are written.
    const MemberDescriptor* key = FindKeyMember(type);
    if (key != nullptr) {
      std::string name;
      const result_t r = KeyToName(element, key, &name);
      if (oxa::Failed(r)) return r;
      return PutNested(c, name.c_str(), type->type_id, element, type, 0, kNestedByValue);
    }
    return PutNested(c, IndexName(i).c_str(), type->type_id, element, type, 1, kNestedByValue);
  }

  result_t ReadRecordElements(SerializerContext& c, void* data, const MemberDescriptor* member) {
    oxa::SerVectorHelper* helper = MemberContainerHelper(member);
    uint32_t n = 0;
    // The container is resized to the number of child nodes first, so GetElement is valid for
    // every index below n.
    result_t r = c.storage()->GetNodeCount(&n);
    if (oxa::Failed(r)) return r;
    r = helper->Resize(data, n);
    if (oxa::Failed(r)) return r;
    const uint32_t flags = MemberFlags(member);
    const uint32_t kind = flags & oxa::kMemberContainerKindMask;
    const SerObjDescriptor* type = nullptr;
    static_cast<void>(ElementType(member, &type));
    const MemberDescriptor* key = type != nullptr ? FindKeyMember(type) : nullptr;
    r = oxa::kOk;
    for (uint32_t i = 0; i < n; ++i) {
      c.elementIndex = static_cast<int32_t>(i);
      char name[256];
      // size carries the buffer's capacity in and the name's length out.
      uint32_t size = sizeof(name);
      r = c.storage()->GetNodeName(i, name, &size);
      if (oxa::Failed(r)) return r;
      void* element = nullptr;
      r = helper->GetElement(data, i, &element);
      if (oxa::Failed(r)) return r;
      if (element == nullptr) break;
      if (kind == oxa::kMemberRecordByPointerId || kind == oxa::kMemberRecordByPointerType) {
        // A by-pointer element is read with ReadObjectMember, using a copy of the member that is
        // renamed to the node's name. Its helper is cleared so that one object is read, not a
        // container.
        MemberDescriptor copy = *member;
        copy.name = name;
        copy.flags = flags;
        copy.helper = nullptr;
        r = ReadObjectMember(c, element, &copy);
        // In lenient mode an element whose type is unknown is skipped, and its slot keeps whatever
        // Resize left there.
        if (r == oxa::kErrMetaInformationNotFound && !c.strict) {
          r = oxa::kOk;
          continue;
        }
        if (oxa::Failed(r)) return r;
        const SerObjDescriptor* own = nullptr;
        void* object = nullptr;
        if (kind == oxa::kMemberRecordByPointerId) {
          const auto* holder = static_cast<const oxa::SerObjectHolderById*>(element);
          object = holder->data;
          // An unknown type leaves the key unset rather than failing the read.
          if (object != nullptr && oxa::Failed(FindType(holder->type_id, &own))) own = nullptr;
        } else {
          const auto* holder = static_cast<const oxa::SerObjectHolder*>(element);
          object = holder->object;
          own = holder->descriptor;
        }
        const MemberDescriptor* own_key = own != nullptr ? FindKeyMember(own) : nullptr;
        if (object != nullptr && own_key != nullptr) {
          // The key was written only as the node's name, so it is restored from that name.
          r = NameToKey(object, own_key, name);
          if (oxa::Failed(r)) return r;
        }
        continue;
      }
      if ((flags & oxa::kMemberPointer) != 0 || type == nullptr) return oxa::kErrUnspecifiedError;
      void* p = element;
      const SerObjDescriptor* t = type;
      // Passes 0 for keyed elements, matching the write, so key members are not read as values.
      r = GetNested(c, name, type->type_id, &p, &t, member, key != nullptr ? 0 : 1, kNestedByValue);
      if (oxa::Failed(r)) return r;
      if (key != nullptr) {
        r = NameToKey(element, key, name);
        if (oxa::Failed(r)) return r;
      }
    }
    return r;
  }

  result_t WriteValueElements(SerializerContext& c, const void* data, const MemberDescriptor* member) {
    oxa::SerVectorHelper* helper = MemberContainerHelper(member);
    uint32_t n = 0;
    result_t r = helper->GetSize(data, &n);
    if (oxa::Failed(r)) return r;
    MemberDescriptor item = *member;
    // The container bits are cleared so that WriteMemberValue handles each element as a single
    // value named by its index.
    item.flags = MemberFlags(member) & ~(oxa::kMemberVector | oxa::kMemberVectorAlt | oxa::kMemberFlagExtended);
    item.helper = nullptr;
    r = oxa::kOk;
    for (uint32_t i = 0; i < n; ++i) {
      c.elementIndex = static_cast<int32_t>(i);
      void* element = nullptr;
      // A failure or null element from the helper stops the loop without an error, and the values
      // written so far remain.
      if (oxa::Failed(helper->GetElement(const_cast<void*>(data), i, &element)) || element == nullptr) break;
      const std::string name = IndexName(i);
      item.name = name.c_str();
      r = WriteMemberValue(c, element, &item);
      if (oxa::Failed(r)) return r;
    }
    return oxa::Failed(r) ? r : oxa::kOk;
  }

  result_t ReadValueElements(SerializerContext& c, void* data, const MemberDescriptor* member) {
    oxa::SerVectorHelper* helper = MemberContainerHelper(member);
    uint32_t n = 0;
    // The number of values in the container's node decides the new size. The values are expected
    // to be named "0000", "0001" and so on.
    result_t r = c.storage()->GetValueCount(&n);
    if (oxa::Failed(r)) return r;
    r = helper->Resize(data, n);
    if (oxa::Failed(r)) return r;
    MemberDescriptor item = *member;
    item.flags = MemberFlags(member) & ~(oxa::kMemberVector | oxa::kMemberVectorAlt | oxa::kMemberFlagExtended);
    item.helper = nullptr;
    for (uint32_t i = 0; i < n; ++i) {
      c.elementIndex = static_cast<int32_t>(i);
      void* element = nullptr;
      if (oxa::Failed(helper->GetElement(data, i, &element)) || element == nullptr) break;
      const std::string name = IndexName(i);
      item.name = name.c_str();
      r = ReadMemberValue(c, element, &item);
      // In lenient mode an absent element value is forgiven and the element keeps its contents.
      // Any other failure ends the read.
      if (oxa::Failed(r) && !(IsAbsent(r) && !c.strict)) return r;
    }
    return oxa::kOk;
  }
};

class StorageSerializerFactoryImpl : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                                     public oxa::object::Ifaces<oxa::IStorageSerializerFactory> {
 public:
  explicit StorageSerializerFactoryImpl(oxa::IServiceLocator* locator) : locator_(locator) {}

  result_t CreateSerializer(oxa::IStructMetaInfoRegistry* meta_info, bool use_meta_info,
                            oxa::IStorageSerializer2** out) noexcept override {
    // The three entry points differ only in the interface they ask for and in whether they pass a
    // registry and an extension. CreateSerializerWithExtension passes no registry, with
    // use_meta_info set to true.
    return Create(meta_info, use_meta_info, nullptr, oxa::IStorageSerializer2::kIid, reinterpret_cast<void**>(out));
  }
  result_t CreateSerializerWithExtension(oxa::IObject* extension, oxa::IStorageSerializer** out) noexcept override {
    return Create(nullptr, true, extension, oxa::IStorageSerializer::kIid, reinterpret_cast<void**>(out));
  }
  result_t CreateSerializerEx(oxa::IStructMetaInfoRegistry* meta_info, bool use_meta_info, oxa::IObject* extension,
                              oxa::IStorageSerializer2** out) noexcept override {
    return Create(meta_info, use_meta_info, extension, oxa::IStorageSerializer2::kIid, reinterpret_cast<void**>(out));
  }

  static result_t Create(oxa::IServiceLocator* locator, oxa::IStructMetaInfoRegistry* meta_info, bool use_meta_info,
                         oxa::IObject* extension, oxa::iid_t iid, void** out,
                         const char* failure_text = kConstructionFailed) noexcept {
    // A null out or a null locator is rejected before *out is cleared.
    if (out == nullptr || locator == nullptr) return oxa::kErrInvalidArgument;
    *out = nullptr;
    try {
      oxa::intrusive_ptr<oxa::Object<StorageSerializer>> s(
          new oxa::Object<StorageSerializer>(locator, meta_info, use_meta_info, extension));
      // The requested interface id decides whether the caller receives IStorageSerializer or
      // IStorageSerializer2.
      return s->QueryInterface(iid, out);
    } catch (...) {
      // Exceptions thrown during construction are traced through the locator with failure_text.
      return oxa::TraceCurrentException(locator, failure_text);
    }
  }

 protected:
  ~StorageSerializerFactoryImpl() = default;

 private:
  result_t Create(oxa::IStructMetaInfoRegistry* meta_info, bool use_meta_info, oxa::IObject* extension,
                  oxa::iid_t iid, void** out) noexcept {
    // Forwards the factory's own locator and the default failure text.
    return Create(locator_.get(), meta_info, use_meta_info, extension, iid, out);
  }

  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
};

result_t CreateStorageSerializer(oxa::IServiceLocator* locator, oxa::IStructMetaInfoRegistry* meta_info,
                                 bool use_meta_info, oxa::IStorageSerializer2** out, const char* failure_text) noexcept {
  // A null failure_text falls back to the default construction text.
  return StorageSerializerFactoryImpl::Create(locator, meta_info, use_meta_info, nullptr,
                                              oxa::IStorageSerializer2::kIid, reinterpret_cast<void**>(out),
                                              failure_text != nullptr ? failure_text : kConstructionFailed);
}

result_t CreateStorageSerializerFactory(oxa::IServiceLocator* locator, oxa::IStorageSerializerFactory** out,
                                        const char* failure_text) noexcept {
  // Only out is checked here. The locator is passed to the factory as it is.
  if (out == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  try {
    *out = oxa::MakeObject<StorageSerializerFactoryImpl>(locator).Detach();
  } catch (...) {
    return oxa::TraceCurrentException(locator, failure_text != nullptr ? failure_text : kConstructionFailed);
  }
  return oxa::kOk;
}

}  // namespace services
