// The record walk common to the serializers.
#include "oxa/serialization/serializer_base.h"

#include <cstring>

#include "oxa/object/service_strategy.h"
#include "oxa/rtl/error_handling.h"
#include "serializer_error.h"

namespace services {

using oxa::MemberDescriptor;
using oxa::PropertyValue;
using oxa::SerObjDescriptor;

namespace {


// For members flagged as extended, helper points to an ExtensionBlock; for any other member it is
// the container helper itself. Callers must therefore go through this function and
// MemberContainerHelper rather than read helper directly.
const oxa::ExtensionBlock* Extension(const MemberDescriptor* m) noexcept {
  return m->IsExtended() ? static_cast<const oxa::ExtensionBlock*>(m->helper) : nullptr;
}

using detail::IsAbsent;

// The member with another effective flag word, for handing on.
MemberDescriptor WithFlags(const MemberDescriptor* m, uint32_t flags) noexcept {
  // The copy carries flags as its effective word. Callers pass the effective flags minus the one
  // layer they handle, so each recursive call peels off one layer.
  MemberDescriptor copy = *m;
  copy.flags = flags;
  // The copy is no longer extended; keep the helper of the block.
  if (m->IsExtended()) copy.helper = MemberContainerHelper(m);
  // Clearing the extended bit makes MemberFlags read the copy's own flags and Extension return
  // null for the copy. Anything kept only in the block, such as reserved2 or the descriptor cell,
  // is no longer visible through the copy.
  copy.flags &= ~oxa::kMemberFlagExtended;
  if ((copy.flags & oxa::kMemberLowBits) == 37) copy.flags &= ~oxa::kMemberLowBits;
  return copy;
}

// Where the presence or enabled byte of an optional member lies.
uint32_t PresenceOffset(const MemberDescriptor* m) noexcept {
  const oxa::ExtensionBlock* e = Extension(m);
  // A nonzero reserved2 in the extension block gives the offset directly. Otherwise the byte is
  // the member's last one: size 9 gives offset 8, and size 0 gives 0.
  if (e != nullptr && e->reserved2 != 0) return e->reserved2;
  return m->size > 0 ? m->size - 1 : 0;
}

// Byte vectors (kind 15 with 0x2000) and byte blocks (kind 41) pass
// through the extension object; other kinds are handled as they are.
bool PassesExtension(const MemberDescriptor* m) noexcept {
  return (m->kind == 15 && (m->flags & oxa::kMemberVector) != 0) || m->kind == 41;
}

// An extension's answer other than 0 and 1 as a failure.
result_t ExtensionFailure(result_t r) noexcept { return r > 0 ? oxa::kErrUnexpected : r; }

}  // namespace

// When there is an extension block, its flag word replaces the member's own, so all dispatch below
// looks at this value rather than member->flags.
uint32_t MemberFlags(const MemberDescriptor* member) noexcept {
  const oxa::ExtensionBlock* e = Extension(member);
  return e != nullptr ? e->flags : member->flags;
}

oxa::SerVectorHelper* MemberContainerHelper(const MemberDescriptor* member) noexcept {
  const oxa::ExtensionBlock* e = Extension(member);
  if (e != nullptr) return e->container_helper;
  return static_cast<oxa::SerVectorHelper*>(const_cast<void*>(member->helper));
}

// The allocator and tracer come through GetServiceOrThrow, so a locator without them makes
// construction throw. The metadata provider, type info service and both extension interfaces are
// optional and stay null when absent.
SerializerBase::SerializerBase(oxa::IServiceLocator* locator, oxa::IStructMetaInfoRegistry* meta_info,
                               bool use_meta_info, oxa::IObject* extension)
    : allocator_(static_cast<oxa::IAllocator*>(oxa::detail::GetServiceOrThrow(locator, oxa::IAllocator::kIid)),
                 false),
      tracer_(static_cast<oxa::ITracer*>(oxa::detail::GetServiceOrThrow(locator, oxa::ITracer::kIid)), false),
      meta_info_(meta_info),
      use_meta_info_(use_meta_info),
      extension_(extension),
      locator_(locator) {
  // Without use_meta_info the provider is never fetched, so FindType consults only meta_info_.
  if (use_meta_info) {
    if (oxa::Failed(locator->GetInterface(oxa::IMetaInfoProvider::kIid, 0, provider_.Ref()))) provider_ = nullptr;
    if (oxa::Failed(locator->GetInterface(oxa::ITypeInfoService::kIid, 0, type_info_.Ref()))) type_info_ = nullptr;
  }
  if (extension_.get() != nullptr) {
    // The extension object may offer either face, both or neither. transform_ serves
    // transform-kind members and extension_face_ serves extension-pass members.
    if (oxa::Failed(extension_->QueryInterface(oxa::ISerializerTransform::kIid, transform_.Ref()))) transform_ = nullptr;
    if (oxa::Failed(extension_->QueryInterface(oxa::ISerializerExtension::kIid, extension_face_.Ref()))) {
      extension_face_ = nullptr;
    }
  }
}

SerializerBase::~SerializerBase() = default;

// Type id 0 is never looked up. The own registry is asked first, then the locator's provider, but
// only when use_meta_info was set. A lookup that succeeds yet yields null counts as not found.
result_t SerializerBase::FindType(oxa::type_id_t type_id, const SerObjDescriptor** type) {
  const SerObjDescriptor* found = nullptr;
  if (type_id != 0 && meta_info_.get() != nullptr && oxa::Succeeded(meta_info_->GetMetaInfo(type_id, &found)) &&
      found != nullptr) {
    *type = found;
    return oxa::kOk;
  }
  if (type_id != 0 && use_meta_info_ && provider_.get() != nullptr &&
      oxa::Succeeded(provider_->GetMetaInfo(type_id, &found)) && found != nullptr) {
    *type = found;
    return oxa::kOk;
  }
  return oxa::kErrMetaInformationNotFound;
}

// A descriptor stored in the extension block wins; otherwise the member's kind value is used as
// the type id.
result_t SerializerBase::MemberType(const MemberDescriptor* member, const SerObjDescriptor** type) {
  const oxa::ExtensionBlock* e = Extension(member);
  if (e != nullptr && e->descriptor_cell != nullptr && *e->descriptor_cell != nullptr) {
    *type = *e->descriptor_cell;
    return oxa::kOk;
  }
  return FindType(member->kind, type);
}

const MemberDescriptor* SerializerBase::FindKeyMember(const SerObjDescriptor* type) {
  // Returns the first key-flagged member that is not an inlined record. If a type has none, the
  // search moves into the type of its last inlined member, as into a base, and repeats. Depth is
  // capped at 64 levels, so a cycle of inlined types ends with null, as does a failed type lookup.
  for (int depth = 0; type != nullptr && depth < 64; ++depth) {
    const MemberDescriptor* base = nullptr;
    for (const MemberDescriptor* m = type->fields; m != nullptr && !m->IsEnd(); ++m) {
      const uint32_t flags = MemberFlags(m);
      if ((flags & oxa::kMemberKey) != 0 && (flags & oxa::kMemberContainerKindMask) != oxa::kMemberRecordInlined) {
        return m;
      }
      if ((flags & oxa::kMemberContainerKindMask) == oxa::kMemberRecordInlined) base = m;
    }
    if (base == nullptr) return nullptr;
    const SerObjDescriptor* next = nullptr;
    if (oxa::Failed(MemberType(base, &next))) return nullptr;
    type = next;
  }
  return nullptr;
}

// --- Records -------------------------------------------------------------------

result_t SerializerBase::SerializeRecord(SerializerContext& ctx, const void* data, const SerObjDescriptor* type) {
  // At least one metadata source must exist. Unless noIdentity is set, the type id is written
  // first under "unique_id", a failed write of it is ignored, and the members follow.
  if (meta_info_.get() == nullptr && !(use_meta_info_ && provider_.get() != nullptr)) {
    return oxa::kErrNotInitialized;
  }
  if (!ctx.noIdentity) {
    PropertyValue id(static_cast<uint32_t>(type->type_id));
    static_cast<void>(PutValue(ctx, "unique_id", -1, &id, nullptr));
  }
  return WriteMembers(ctx, type, data);
}

result_t SerializerBase::DeserializeRecord(SerializerContext& ctx, void** data, const SerObjDescriptor** type) {
  if (meta_info_.get() == nullptr && !(use_meta_info_ && provider_.get() != nullptr)) {
    return oxa::kErrNotInitialized;
  }
  uint32_t id = 0;
  // The id is read into a local through a reference cell, so a failed read leaves it 0.
  PropertyValue cell = PropertyValue::Reference(PropertyValue::kUInt32, &id);
  const result_t read = GetValue(ctx, "unique_id", -1, &cell, nullptr);
  // For a member held by pointer, a missing id with identity expected means no object was stored.
  // *data is then left as it is and kOk is returned.
  if (ctx.parent != nullptr && ctx.parent->member != nullptr) {
    const uint32_t kind = MemberFlags(ctx.parent->member) & oxa::kMemberContainerKindMask;
    if ((kind == oxa::kMemberRecordByPointerId || kind == oxa::kMemberRecordByPointerType) && IsAbsent(read) &&
        !ctx.noIdentity) {
      return oxa::kOk;
    }
  }
  // With a type already known, a read id must match it, and a failed read is allowed only under
  // noIdentity. With no type, the id must be present, nonzero and resolvable.
  if (*type != nullptr) {
    if (oxa::Succeeded(read)) {
      if (id != (*type)->type_id) return oxa::kErrNotMatched;
    } else if (!ctx.noIdentity) {
      return read;
    }
  } else {
    if (oxa::Failed(read)) return read;
    const SerObjDescriptor* found = nullptr;
    if (id == 0 || oxa::Failed(FindType(id, &found))) return oxa::kErrMetaInformationNotFound;
    *type = found;
  }
  // ctx.type is set before the members are read so that OnMemberError in ReadMembers can name the
  // resolved type.
  ctx.type = *type;
  return ReadMembers(ctx, *type, data, nullptr);
}

// The default hooks do nothing and pass the code through. Derived serializers override them to
// bracket the member walk, and the End hooks may replace the final code.
void SerializerBase::BeginWriteMembers(SerializerContext&, const SerObjDescriptor*) {}
result_t SerializerBase::EndWriteMembers(SerializerContext&, result_t code) { return code; }
void SerializerBase::BeginReadMembers(SerializerContext&) {}
result_t SerializerBase::EndReadMembers(SerializerContext&, result_t code) { return code; }

// Members answering kErrMethodNotFound are skipped. The first other failure is reported to
// OnMemberError and ends the walk, and EndWriteMembers runs on both paths.
result_t SerializerBase::WriteMembers(SerializerContext& ctx, const SerObjDescriptor* type, const void* data) {
  BeginWriteMembers(ctx, type);
  result_t code = oxa::kOk;
  for (const MemberDescriptor* m = type->fields; m != nullptr && !m->IsEnd(); ++m) {
    ctx.member = m;
    const result_t r = WriteMember(ctx, data, m);
    if (r == oxa::kErrMethodNotFound) continue;
    if (oxa::Failed(r)) {
      OnMemberError(ctx, type, m, r);
      code = r;
      break;
    }
  }
  return EndWriteMembers(ctx, code);
}

result_t SerializerBase::ReadMembers(SerializerContext& ctx, const SerObjDescriptor* type, void** data,
                                     uint32_t* count) {
  // A record is allocated here only when the caller passes none. created records this, so a
  // failure destroys only what this call made and leaves a caller's record intact.
  bool created = false;
  if (*data == nullptr) {
    const result_t r = CreateRecord(ctx, type, data);
    if (oxa::Failed(r)) return r;
    created = true;
  }
  BeginReadMembers(ctx);
  uint32_t n = 0;
  result_t code = oxa::kOk;
  for (const MemberDescriptor* m = type->fields; m != nullptr && !m->IsEnd(); ++m) {
    ctx.member = m;
    const result_t r = ReadMember(ctx, *data, m);
    // Only an exact kOk counts toward *count; other success codes such as kFalse pass without
    // counting.
    if (r == oxa::kOk) {
      ++n;
      continue;
    }
    if (!oxa::Failed(r)) continue;
    // Outside strict mode, absent values and missing methods or metadata are passed over, so
    // partial data still loads; strict mode stops on them.
    if (!ctx.strict && (IsAbsent(r) || r == oxa::kErrMethodNotFound || r == oxa::kErrMetaInformationNotFound)) {
      continue;
    }
    OnMemberError(ctx, ctx.type != nullptr ? ctx.type : type, m, r);
    code = r;
    break;
  }
  if (count != nullptr) *count = n;
  code = EndReadMembers(ctx, code);
  if (oxa::Failed(code)) {
    if (created) DestroyRecord(ctx, type, data);
    return code;
  }
  // Any non-failure code from EndReadMembers comes back as kOk.
  return oxa::kOk;
}

result_t SerializerBase::WriteMember(SerializerContext& ctx, const void* record, const MemberDescriptor* member) {
  // member->offset is a byte offset into the record, so the callee gets the member's own storage.
  return WriteMemberValue(ctx, static_cast<const uint8_t*>(record) + member->offset, member);
}

result_t SerializerBase::ReadMember(SerializerContext& ctx, void* record, const MemberDescriptor* member) {
  return ReadMemberValue(ctx, static_cast<uint8_t*>(record) + member->offset, member);
}

namespace {

// Whether a member with a custom handler that declined is then plain.
bool PlainAfterCustom(const MemberDescriptor* m) noexcept {
  return (m->flags & 0x20000000u) != 0 && (m->flags & oxa::kMemberVector) != 0 &&
         (m->flags & oxa::kMemberLowBits) != 37;
}

bool IsContainer(uint32_t flags, uint32_t kind) noexcept {
  // Either vector flag marks a container, except kind 15, whose vector flag marks a byte vector
  // read and written as one value.
  return (flags & (oxa::kMemberVector | oxa::kMemberVectorAlt)) != 0 && kind != 15;
}

}  // namespace

// Layers are peeled in a fixed order: custom handler, pointer-first, container, enabled flag,
// presence flag, pointer, extension pass, then the plain value. Each step clears its own bit in a
// copy and recurses, so each layer applies once. Reordering the steps changes which memory each
// later step reads.
result_t SerializerBase::WriteMemberValue(SerializerContext& ctx, const void* data, const MemberDescriptor* member) {
  uint32_t flags = MemberFlags(member);
  if (member->custom_handler != nullptr) {
    // A custom handler takes the member unless it answers kErrNotImplemented; the generic path
    // below then still runs.
    const result_t r = PutCustom(ctx, data, member);
    if (r != oxa::kErrNotImplemented) return r;
    if (PlainAfterCustom(member)) flags &= ~(oxa::kMemberVector | oxa::kMemberVectorAlt);
  }
  if ((flags & oxa::kMemberPointerFirst) != 0) {
    const MemberDescriptor copy = WithFlags(member, flags & ~oxa::kMemberPointerFirst);
    const void* pointee = *static_cast<const void* const*>(data);
    // A null pointer writes nothing and succeeds, so the value is simply absent from the output.
    if (pointee == nullptr) return oxa::kOk;
    return WriteMemberValue(ctx, pointee, &copy);
  }
  if (IsContainer(flags, member->kind)) {
    // Containers need a helper to walk their elements; a member without one is rejected.
    if (MemberContainerHelper(member) == nullptr) return oxa::kErrInvalidType;
    return PutContainer(ctx, member->name, member->kind, data, member);
  }
  if ((flags & oxa::kMemberOptionalEnabled) != 0) {
    const MemberDescriptor copy = WithFlags(member, flags & ~oxa::kMemberOptionalEnabled);
    // The value is written first, then a separate "<name>_enabled" bool. The byte is found through
    // the original member because the copy has lost any extension block offset.
    result_t r = WriteMemberValue(ctx, data, &copy);
    if (oxa::Failed(r)) return r;
    const uint8_t enabled = static_cast<const uint8_t*>(data)[PresenceOffset(member)];
    PropertyValue cell(enabled != 0);
    const std::string name = std::string(member->name) + "_enabled";
    return PutValue(ctx, name.c_str(), oxa::kMemberKindBool, &cell, nullptr);
  }
  if ((flags & oxa::kMemberOptionalPresence) != 0) {
    const uint8_t present = static_cast<const uint8_t*>(data)[PresenceOffset(member)];
    // With noPresenceValues the "<name>_initialized" flag is left out, and presence shows only by
    // whether the value was written.
    if (!ctx.noPresenceValues) {
      PropertyValue cell(present != 0);
      const std::string name = std::string(member->name) + "_initialized";
      const result_t r = PutValue(ctx, name.c_str(), oxa::kMemberKindBool, &cell, nullptr);
      if (oxa::Failed(r)) return r;
    }
    if (present == 0) return oxa::kOk;
    const MemberDescriptor copy = WithFlags(member, flags & ~oxa::kMemberOptionalPresence);
    return WriteMemberValue(ctx, data, &copy);
  }
  if ((flags & oxa::kMemberPointer) != 0) {
    const MemberDescriptor copy = WithFlags(member, flags & ~oxa::kMemberPointer);
    const void* pointee = *static_cast<const void* const*>(data);
    if (pointee == nullptr) return oxa::kOk;
    return WriteMemberValue(ctx, pointee, &copy);
  }
  if ((flags & oxa::kMemberExtensionPass) != 0) {
    const MemberDescriptor copy = WithFlags(member, flags & ~oxa::kMemberExtensionPass);
    if (PassesExtension(&copy)) return WriteThroughExtension(ctx, data, &copy);
    return WriteMemberValue(ctx, data, &copy);
  }
  // When the effective flags differ from the member's own, a copy carries them so that
  // WriteObjectMember dispatches on the effective word.
  if (flags != member->flags) {
    const MemberDescriptor copy = WithFlags(member, flags);
    return WriteObjectMember(ctx, data, &copy);
  }
  return WriteObjectMember(ctx, data, member);
}

// Mirrors WriteMemberValue layer for layer, so data written by one reads back through the same
// steps.
result_t SerializerBase::ReadMemberValue(SerializerContext& ctx, void* data, const MemberDescriptor* member) {
  uint32_t flags = MemberFlags(member);
  if (member->custom_handler != nullptr) {
    const result_t r = GetCustom(ctx, data, member);
    if (r != oxa::kErrNotImplemented) return r;
    if (PlainAfterCustom(member)) flags &= ~(oxa::kMemberVector | oxa::kMemberVectorAlt);
  }
  if ((flags & oxa::kMemberPointerFirst) != 0) {
    const MemberDescriptor copy = WithFlags(member, flags & ~oxa::kMemberPointerFirst);
    void* pointee = *static_cast<void**>(data);
    if (pointee == nullptr) return oxa::kOk;
    return ReadMemberValue(ctx, pointee, &copy);
  }
  if (IsContainer(flags, member->kind)) {
    if (MemberContainerHelper(member) == nullptr) return oxa::kErrInvalidType;
    return GetContainer(ctx, member->name, member->kind, data, member);
  }
  if ((flags & oxa::kMemberOptionalEnabled) != 0) {
    const MemberDescriptor copy = WithFlags(member, flags & ~oxa::kMemberOptionalEnabled);
    result_t r = ReadMemberValue(ctx, data, &copy);
    if (oxa::Failed(r)) return r;
    uint8_t* enabled = static_cast<uint8_t*>(data) + PresenceOffset(member);
    PropertyValue cell = PropertyValue::Reference(PropertyValue::kBool, enabled);
    const std::string name = std::string(member->name) + "_enabled";
    // Unlike the write side, the member is passed along with the flag's name.
    return GetValue(ctx, name.c_str(), oxa::kMemberKindBool, &cell, member);
  }
  if ((flags & oxa::kMemberOptionalPresence) != 0) {
    uint8_t* presence = static_cast<uint8_t*>(data) + PresenceOffset(member);
    // before keeps the presence byte as the record had it. This lets the handler tell a value that
    // newly appears (construct) from one that disappears (destroy).
    const uint8_t before = *presence;
    // Without stored flags the value is assumed present and tried. If nothing was stored and it
    // was absent before, the construction is undone: before 0 and an absent read give presence 0
    // and kOk.
    if (ctx.noPresenceValues) {
      *presence = 1;
    } else {
      bool present = false;
      PropertyValue cell = PropertyValue::Reference(PropertyValue::kBool, &present);
      const std::string name = std::string(member->name) + "_initialized";
      const result_t r = GetValue(ctx, name.c_str(), oxa::kMemberKindBool, &cell, nullptr);
      if (oxa::Failed(r)) return r;
      *presence = present ? 1 : 0;
    }
    const oxa::ExtensionBlock* e = Extension(member);
    auto* handler = e != nullptr ? static_cast<oxa::SerOptionalHandler*>(const_cast<void*>(e->optional_handler))
                                 : nullptr;
    if (*presence != 0) {
      if (before == 0 && handler != nullptr) handler->Construct(data);
      const MemberDescriptor copy = WithFlags(member, flags & ~oxa::kMemberOptionalPresence);
      const result_t r = ReadMemberValue(ctx, data, &copy);
      if (ctx.noPresenceValues && before == 0 && IsAbsent(r)) {
        if (handler != nullptr) handler->Destroy(data);
        *presence = 0;
        return oxa::kOk;
      }
      return r;
    }
    // A value stored as absent over one present in the record is destroyed through the handler;
    // the byte is already 0.
    if (before != 0 && handler != nullptr) handler->Destroy(data);
    return oxa::kOk;
  }
  if ((flags & oxa::kMemberPointer) != 0) {
    const MemberDescriptor copy = WithFlags(member, flags & ~oxa::kMemberPointer);
    void* pointee = *static_cast<void**>(data);
    if (pointee == nullptr) return oxa::kOk;
    return ReadMemberValue(ctx, pointee, &copy);
  }
  if ((flags & oxa::kMemberExtensionPass) != 0) {
    const MemberDescriptor copy = WithFlags(member, flags & ~oxa::kMemberExtensionPass);
    if (PassesExtension(&copy)) return ReadThroughExtension(ctx, data, &copy);
    return ReadMemberValue(ctx, data, &copy);
  }
  if (flags != member->flags) {
    const MemberDescriptor copy = WithFlags(member, flags);
    return ReadObjectMember(ctx, data, &copy);
  }
  return ReadObjectMember(ctx, data, member);
}

result_t SerializerBase::WriteObjectMember(SerializerContext& ctx, const void* data, const MemberDescriptor* member) {
  // Dispatch is on the container-kind bits of the effective flags.
  const uint32_t kind = MemberFlags(member) & oxa::kMemberContainerKindMask;
  switch (kind) {
    case oxa::kMemberRecordByValue: {
      const SerObjDescriptor* type = nullptr;
      const result_t r = MemberType(member, &type);
      if (oxa::Failed(r)) return r;
      return PutNested(ctx, member->name, type->type_id, data, type, 1, kNestedByValue);
    }
    case oxa::kMemberRecordByPointerId: {
      // A by-id holder with no data writes its id with a null type; the type is looked up only for
      // a non-null object.
      const auto* holder = static_cast<const oxa::SerObjectHolderById*>(data);
      const SerObjDescriptor* type = nullptr;
      if (holder->data != nullptr) {
        const result_t r = FindType(holder->type_id, &type);
        if (oxa::Failed(r)) return r;
      }
      return PutNested(ctx, member->name, holder->type_id, holder->data, type, 1, kNestedByPointer);
    }
    case oxa::kMemberRecordByPointerType: {
      const auto* holder = static_cast<const oxa::SerObjectHolder*>(data);
      // An object without a descriptor cannot be written; an empty holder writes type id 0 and a
      // null object.
      if (holder->object != nullptr && holder->descriptor == nullptr) return oxa::kErrMetaInformationNotFound;
      return PutNested(ctx, member->name, holder->descriptor != nullptr ? holder->descriptor->type_id : 0,
                       holder->object, holder->descriptor, 1, kNestedByPointer);
    }
    case oxa::kMemberRecordInlined: {
      const SerObjDescriptor* type = nullptr;
      const result_t r = MemberType(member, &type);
      if (oxa::Failed(r)) return r;
      // An inlined record writes its members at this same level. The context copy keeps nested
      // changes out, except elementIndex, which is carried back so element numbering continues.
      SerializerContext same = ctx;
      const result_t w = WriteMembers(same, type, data);
      ctx.elementIndex = same.elementIndex;
      return w;
    }
    case oxa::kMemberTransform:
    case oxa::kMemberTransformOwning: return WriteTransformed(ctx, data, member);
    default: return WriteScalar(ctx, data, member);
  }
}

result_t SerializerBase::ReadObjectMember(SerializerContext& ctx, void* data, const MemberDescriptor* member) {
  const uint32_t kind = MemberFlags(member) & oxa::kMemberContainerKindMask;
  switch (kind) {
    case oxa::kMemberRecordByValue: {
      const SerObjDescriptor* type = nullptr;
      const result_t r = MemberType(member, &type);
      if (oxa::Failed(r)) return r;
      void* p = data;
      return GetNested(ctx, member->name, type->type_id, &p, &type, member, 1, kNestedByValue);
    }
    case oxa::kMemberRecordByPointerId: {
      auto* holder = static_cast<oxa::SerObjectHolderById*>(data);
      const SerObjDescriptor* type = nullptr;
      if (holder->data != nullptr) {
        const result_t r = FindType(holder->type_id, &type);
        if (oxa::Failed(r)) return r;
      }
      void* p = holder->data;
      const result_t r = GetNested(ctx, member->name, holder->type_id, &p, &type, member, 1, kNestedByPointer);
      // If the holder was empty and GetNested produced an object with its type, the holder adopts
      // it and takes a reference on this serializer's allocator. An existing object is read in
      // place and the holder is left unchanged.
      if (holder->data == nullptr && p != nullptr && type != nullptr) {
        holder->data = p;
        holder->type_id = type->type_id;
        holder->allocator = allocator();
        holder->allocator->AddRef();
      }
      return r;
    }
    case oxa::kMemberRecordByPointerType: {
      auto* holder = static_cast<oxa::SerObjectHolder*>(data);
      const SerObjDescriptor* type = holder->object != nullptr ? holder->descriptor : nullptr;
      void* p = holder->object;
      const result_t r = GetNested(ctx, member->name, type != nullptr ? type->type_id : 0, &p, &type, member, 1,
                                   kNestedByPointer);
      if (holder->object == nullptr && p != nullptr && type != nullptr) {
        holder->object = p;
        holder->descriptor = type;
        holder->allocator = allocator();
        holder->allocator->AddRef();
      }
      return r;
    }
    case oxa::kMemberRecordInlined: {
      const SerObjDescriptor* type = nullptr;
      const result_t r = MemberType(member, &type);
      if (oxa::Failed(r)) return r;
      void* p = data;
      SerializerContext same = ctx;
      const result_t rr = ReadMembers(same, type, &p, nullptr);
      ctx.elementIndex = same.elementIndex;
      return rr;
    }
    case oxa::kMemberTransform:
    case oxa::kMemberTransformOwning: return ReadTransformed(ctx, data, member);
    default: return ReadScalar(ctx, data, member);
  }
}

// --- Extension object and transform face ----------------------------------------------

// Transformed bytes travel as a byte vector under the member's name. They
// are read without the member, so that a missing value is told apart from
// an empty one and the member is then left as it is.
result_t SerializerBase::PutBytes(SerializerContext& ctx, const MemberDescriptor* member,
                                  oxa::types::byte_vector_t* bytes) {
  PropertyValue cell = PropertyValue::Reference(PropertyValue::kByteVector, bytes);
  return PutValue(ctx, member->name, 15, &cell, nullptr);
}

result_t SerializerBase::GetBytes(SerializerContext& ctx, const MemberDescriptor* member,
                                  oxa::types::byte_vector_t* bytes) {
  PropertyValue cell = PropertyValue::Reference(PropertyValue::kByteVector, bytes);
  return GetValue(ctx, member->name, 15, &cell, nullptr);
}

result_t SerializerBase::WriteThroughExtension(SerializerContext& ctx, const void* data,
                                               const MemberDescriptor* member) {
  // With no extension face, or when EncodeMember answers kFalse to decline, the member is written
  // plainly. The member here has the extension-pass bit cleared, so the plain write does not come
  // back to this function.
  if (extension_face_.get() == nullptr) return WriteMemberValue(ctx, data, member);
  oxa::types::byte_vector_t bytes;
  const result_t r = extension_face_->EncodeMember(member, data, &bytes);
  if (r == oxa::kFalse) return WriteMemberValue(ctx, data, member);
  if (r != oxa::kOk) return ExtensionFailure(r);
  return PutBytes(ctx, member, &bytes);
}

result_t SerializerBase::ReadThroughExtension(SerializerContext& ctx, void* data, const MemberDescriptor* member) {
  if (extension_face_.get() == nullptr) return ReadMemberValue(ctx, data, member);
  oxa::types::byte_vector_t bytes;
  result_t r = GetBytes(ctx, member, &bytes);
  if (r != oxa::kOk) return r;  // missing or failed: the member stays
  // DecodeMember either builds the value itself (kOk) or declines with kFalse, in which case the
  // raw bytes are stored below.
  r = extension_face_->DecodeMember(member, bytes, data);
  if (r == oxa::kOk) return r;
  if (r != oxa::kFalse) return ExtensionFailure(r);
  // The stored bytes are the value itself.
  if (member->kind == 41) {
    auto* block = static_cast<oxa::PropertyByteBlock*>(data);
    // block->size serves as the block's capacity. More stored bytes than that are refused, and
    // fewer shrink the recorded size: capacity 16 and 10 bytes leave size 10.
    if (bytes.size() > block->size) return oxa::kErrInvalidArgument;
    if (!bytes.empty()) std::memcpy(const_cast<uint8_t*>(block->data), bytes.data(), bytes.size());
    block->size = static_cast<uint32_t>(bytes.size());
    return oxa::kOk;
  }
  // Otherwise the member is a byte vector and takes the bytes by swap, without copying them.
  static_cast<oxa::types::byte_vector_t*>(data)->swap(bytes);
  return oxa::kOk;
}

result_t SerializerBase::WriteTransformed(SerializerContext& ctx, const void* data, const MemberDescriptor* member) {
  // Transform-kind members need the transform face. data is a pointer slot, and Save encodes the
  // pointee.
  if (transform_.get() == nullptr) return oxa::kErrInvalidState;
  oxa::types::byte_vector_t bytes;
  const result_t r = transform_->Save(member, ctx.transformArgument, *static_cast<const void* const*>(data), &bytes);
  if (oxa::Failed(r)) return r;
  return PutBytes(ctx, member, &bytes);
}

result_t SerializerBase::ReadTransformed(SerializerContext& ctx, void* data, const MemberDescriptor* member) {
  if (transform_.get() == nullptr) return oxa::kErrInvalidState;
  oxa::types::byte_vector_t bytes;
  result_t r = GetBytes(ctx, member, &bytes);
  // A missing or failed byte value leaves the pointer slot as it is.
  if (r != oxa::kOk) return r;
  void* made = nullptr;
  r = transform_->Load(member, ctx.transformArgument, bytes, &made);
  if (oxa::Failed(r)) return r;
  void** held = static_cast<void**>(data);
  void* old = *held;
  *held = made;
  // The owning kind frees the replaced object through the transform unless Load returned the same
  // pointer; the plain kind leaves the old object alone.
  if ((MemberFlags(member) & oxa::kMemberContainerKindMask) == oxa::kMemberTransformOwning && old != nullptr &&
      old != made) {
    transform_->Free(member, ctx.transformArgument, old);
  }
  return oxa::kOk;
}

// --- Hooks with no medium here ------------------------------------------------------

result_t SerializerBase::PutCharRange(SerializerContext&, const void*, uint32_t, const MemberDescriptor*) {
  // kErrMethodNotFound lets WriteMembers skip the member and lets a non-strict ReadMembers pass
  // over it. The float hooks answer kErrNotImplemented, which those loops do not pass over.
  return oxa::kErrMethodNotFound;
}
result_t SerializerBase::GetCharRange(SerializerContext&, void*, const MemberDescriptor*) {
  return oxa::kErrMethodNotFound;
}
result_t SerializerBase::PutFloat(SerializerContext&, const float*, const MemberDescriptor*) {
  return oxa::kErrNotImplemented;
}
result_t SerializerBase::GetFloat(SerializerContext&, float*, const MemberDescriptor*) {
  return oxa::kErrNotImplemented;
}
result_t SerializerBase::PutTypedValue(SerializerContext&, const void*, const MemberDescriptor*) {
  return oxa::kErrMethodNotFound;
}
result_t SerializerBase::GetTypedValue(SerializerContext&, void*, const MemberDescriptor*) {
  return oxa::kErrMethodNotFound;
}
void SerializerBase::OnMemberError(SerializerContext&, const SerObjDescriptor*, const MemberDescriptor*, result_t) {}

result_t SerializerBase::CreateRecord(SerializerContext&, const SerObjDescriptor* type, void** data) {
  // The type's helper builds the record with this serializer's allocator. A type without a helper
  // and a failed New both give kErrOutOfMemory.
  void* p = type->helper != nullptr ? type->helper->New(nullptr, allocator()) : nullptr;
  if (p == nullptr) return oxa::kErrOutOfMemory;
  *data = p;
  return oxa::kOk;
}

void SerializerBase::DestroyRecord(SerializerContext&, const SerObjDescriptor* type, void** data) {
  // A null slot is left alone. Otherwise the helper destructs the record, the same allocator frees
  // it and the slot is cleared.
  if (*data == nullptr) return;
  if (type->helper != nullptr) type->helper->Destroy(*data);
  allocator()->Free(*data);
  *data = nullptr;
}

}  // namespace services
