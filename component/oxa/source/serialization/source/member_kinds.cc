// Scalar members of the record walk: kinds, their value tags and the
// special kinds (value cells, fixed strings, floats, type-erased values).
#include <cstring>
#include <string>

#include "oxa/any.h"
#include "oxa/serialization/any_record.h"
#include "oxa/serialization/type_program_construct.h"
#include "oxa/serialization/serializer_base.h"

namespace services {

using oxa::MemberDescriptor;
using oxa::PropertyValue;

namespace {

// Kinds that WriteScalar and ReadScalar handle by name. Other kinds up to 65 go through
// KindValueTag.
constexpr uint32_t kKindNothing = 37;
constexpr uint32_t kKindBoolByte = 38;
constexpr uint32_t kKindValueCell = 40;
constexpr uint32_t kKindNarrowRange = 66;
constexpr uint32_t kKindWideRange = 67;
constexpr uint32_t kKindFloat = 68;
constexpr uint32_t kKindFixedNarrow = 69;
constexpr uint32_t kKindFixedWide = 70;
constexpr uint32_t kKindAny = 71;
constexpr uint32_t kKindNarrowString = 33;
constexpr uint32_t kKindWideString = 64;
constexpr uint32_t kKindByte = 15;
constexpr uint32_t kKindShortInWord = 8;

// Bit 32 of an any_t's type word marks a record type. The low 32 bits hold the type code, which
// ReadAny splits off again.
constexpr uint64_t kAnyRecordBit = uint64_t{1} << 32;

// The description of an any_t holding a built-in primitive of `code`.
bool PrimitiveDescription(uint32_t code, oxa::detail::TypeDescription* d) noexcept {
  // One two-byte program per code, kOpPrimitive followed by the code, filled once on the first
  // call by the static initializer. The returned description points into this table, so the table
  // must outlive it.
  static uint8_t programs[36][2];
  [[maybe_unused]] static const bool ready = [] {
    for (uint8_t k = 0; k < 36; ++k) {
      programs[k][0] = oxa::detail::kOpPrimitive;
      programs[k][1] = k;
    }
    return true;
  }();
  // Fixed-size primitives can be zero-constructed and trivially copied, relocated and destroyed.
  constexpr uint8_t kPlain = oxa::detail::kTypeFlagZeroConstruct | oxa::detail::kTypeFlagTrivialDestroy |
                             oxa::detail::kTypeFlagTrivialCopy | oxa::detail::kTypeFlagTrivialRelocate;
  uint32_t size = 0;
  uint8_t flags = kPlain;
  // Codes without a case return false, and ReadAny reports that as missing meta information. Every
  // listed code is below 36, so programs[code] stays inside the table. For example, code 20 gives
  // a 4-byte plain value.
  switch (code) {
    case 1: case 16: case 17: case 33: size = 1; break;
    case 2: case 18: case 19: size = 2; break;
    case 3: case 20: case 21: size = 4; break;
    case 22: case 23: case 34: size = 8; break;
    case 35: size = 16; break;
    case 4: case 5: case 6: size = sizeof(oxa::detail::RawView<char>); break;
    // String types and any_t need real construction, copying and destruction, so they get no
    // trivial flags.
    case 7: size = sizeof(oxa::types::basic_string_t<char>); flags = 0; break;
    case 8: size = sizeof(oxa::types::basic_string_t<char16_t>); flags = 0; break;
    case 9: size = sizeof(oxa::types::basic_string_t<char32_t>); flags = 0; break;
    case 32: size = sizeof(oxa::any_t); flags = 0; break;
    default: return false;
  }
  *d = oxa::detail::TypeDescription{nullptr, size, flags, programs[code], 2};
  return true;
}

// For example, member "size" with "_type" gives "size_type", the name of the companion entry that
// holds a value cell's or any_t's type.
std::string Suffixed(const MemberDescriptor* m, const char* suffix) { return std::string(m->name) + suffix; }

// A by-value cell of the tag made from the member's bytes.
PropertyValue CellFromBytes(uint32_t tag, const void* p) {
  // memcpy reads member bytes that may not be aligned for their type. For kBool, any nonzero byte
  // is true. Strings and byte containers are copied into the cell, and unknown tags give a default
  // PropertyValue.
  switch (tag) {
    case PropertyValue::kBool: return PropertyValue(*static_cast<const uint8_t*>(p) != 0);
    case PropertyValue::kInt8: { int8_t v; std::memcpy(&v, p, 1); return PropertyValue(v); }
    case PropertyValue::kInt16: { int16_t v; std::memcpy(&v, p, 2); return PropertyValue(v); }
    case PropertyValue::kInt32: { int32_t v; std::memcpy(&v, p, 4); return PropertyValue(v); }
    case PropertyValue::kInt64: { int64_t v; std::memcpy(&v, p, 8); return PropertyValue(v); }
    case PropertyValue::kUInt8: { uint8_t v; std::memcpy(&v, p, 1); return PropertyValue(v); }
    case PropertyValue::kUInt16: { uint16_t v; std::memcpy(&v, p, 2); return PropertyValue(v); }
    case PropertyValue::kUInt32: { uint32_t v; std::memcpy(&v, p, 4); return PropertyValue(v); }
    case PropertyValue::kUInt64: { uint64_t v; std::memcpy(&v, p, 8); return PropertyValue(v); }
    case PropertyValue::kDouble: { double v; std::memcpy(&v, p, 8); return PropertyValue(v); }
    case PropertyValue::kDateTime: { int64_t v; std::memcpy(&v, p, 8); return PropertyValue(oxa::PropertyDateTime{v}); }
    case PropertyValue::kString8: return PropertyValue(*static_cast<const oxa::types::string_t*>(p));
    case PropertyValue::kString16: return PropertyValue(*static_cast<const oxa::types::u16string_t*>(p));
    case PropertyValue::kByteBlock: return PropertyValue(*static_cast<const oxa::PropertyByteBlock*>(p));
    case PropertyValue::kByteVector: return PropertyValue(*static_cast<const oxa::PropertyByteVector*>(p));
    default: return PropertyValue();
  }
}

// An empty value of a stored value-cell tag.
PropertyValue EmptyOf(uint32_t tag) {
  // kByteBlock has no case, so like any unknown tag it gives a default PropertyValue. kDateTime
  // starts at 0 ticks.
  switch (tag) {
    case PropertyValue::kNull: return PropertyValue::Null();
    case PropertyValue::kBool: return PropertyValue(false);
    case PropertyValue::kInt8: return PropertyValue(int8_t{0});
    case PropertyValue::kInt16: return PropertyValue(int16_t{0});
    case PropertyValue::kInt32: return PropertyValue(int32_t{0});
    case PropertyValue::kInt64: return PropertyValue(int64_t{0});
    case PropertyValue::kUInt8: return PropertyValue(uint8_t{0});
    case PropertyValue::kUInt16: return PropertyValue(uint16_t{0});
    case PropertyValue::kUInt32: return PropertyValue(uint32_t{0});
    case PropertyValue::kUInt64: return PropertyValue(uint64_t{0});
    case PropertyValue::kDouble: return PropertyValue(0.0);
    case PropertyValue::kDateTime: return PropertyValue(oxa::PropertyDateTime{0});
    case PropertyValue::kString8: return PropertyValue(oxa::types::string_t());
    case PropertyValue::kString16: return PropertyValue(oxa::types::u16string_t());
    case PropertyValue::kByteVector: return PropertyValue(oxa::PropertyByteVector());
    default: return PropertyValue();
  }
}

}  // namespace

// Maps a member kind to the value tag its cell uses, and several kinds share a tag: 3 and 8 give
// kUInt16, and 20 to 29 and 60 to 63 give kUInt32. Kinds without a cell form give 0, which both
// scalar paths refuse with kErrInvalidType.
uint32_t KindValueTag(uint32_t kind) noexcept {
  switch (kind) {
    case 2: return PropertyValue::kUInt8;
    case 3: return PropertyValue::kUInt16;
    case 4: return PropertyValue::kUInt32;
    case 5: return PropertyValue::kUInt64;
    case 6: return PropertyValue::kBool;
    case 7: return PropertyValue::kInt8;
    case 8: return PropertyValue::kUInt16;
    case 11: return PropertyValue::kUInt32;
    case 13: return PropertyValue::kInt32;
    case 14: return PropertyValue::kUInt32;
    case 15: return PropertyValue::kInt8;
    case 17: return PropertyValue::kInt16;
    case 18: return PropertyValue::kInt32;
    case 19: return PropertyValue::kInt64;
    case 30: return PropertyValue::kUInt64;
    case 32: return PropertyValue::kDouble;
    case 33: return PropertyValue::kString8;
    case 38: return PropertyValue::kBool;
    case 39: return PropertyValue::kDateTime;
    case 41: return PropertyValue::kByteBlock;
    case 42: return PropertyValue::kByteVector;
    case 53:
    case 54: return PropertyValue::kInt32;
    case 64: return PropertyValue::kString16;
    case 65: return PropertyValue::kString8;
    default:
      if ((kind >= 20 && kind <= 29) || (kind >= 60 && kind <= 63)) return PropertyValue::kUInt32;
      return 0;
  }
}

// Writes one member by its kind. The special kinds have their own cases, and the rest become a
// cell through KindValueTag, either referring to the member or copying it. kKindNothing writes
// nothing and returns kFalse.
result_t SerializerBase::WriteScalar(SerializerContext& ctx, const void* data, const MemberDescriptor* member) {
  const uint32_t kind = member->kind;
  const int32_t skind = static_cast<int32_t>(kind);
  switch (kind) {
    case kKindNothing: return oxa::kFalse;
    case kKindBoolByte: {
      PropertyValue cell(*static_cast<const uint8_t*>(data) != 0);
      return PutValue(ctx, member->name, skind, &cell, member);
    }
    case kKindValueCell: {
      const auto* value = static_cast<const PropertyValue*>(data);
      // Keeps the low 13 bits of the tag. Objects, byte blocks and tags with bit 0x1000 set,
      // except kByteVector, are refused before any entry is written.
      const uint32_t tag = value->tag() & 0x1FFFu;
      if (tag == PropertyValue::kObject || tag == PropertyValue::kByteBlock ||
          ((tag & 0x1000u) != 0 && tag != PropertyValue::kByteVector)) {
        return oxa::kErrNotSupported;
      }
      // The tag goes out first as "<name>_type", so the reader knows which empty value to build
      // before it meets the value. kEmpty and kNull stop after this entry.
      PropertyValue type_cell(static_cast<uint32_t>(tag));
      const std::string type_name = Suffixed(member, "_type");
      result_t r = PutValue(ctx, type_name.c_str(), skind, &type_cell, nullptr);
      if (oxa::Failed(r) || tag == PropertyValue::kEmpty || tag == PropertyValue::kNull) return r;
      // A described object is nested under "value" by pointer, with its descriptor's type_id, or 0
      // when there is no descriptor.
      if (tag == PropertyValue::kDescribed) {
        const oxa::PropertyDescribedObject& d =
            value->IsReference() ? *static_cast<const oxa::PropertyDescribedObject*>(value->reference())
                                 : value->described();
        return PutNested(ctx, "value", d.descriptor != nullptr ? d.descriptor->type_id : 0, d.object, d.descriptor, 1,
                         kNestedByPointer);
      }
      // PutValue takes a non-const cell while value is const, so a copy is passed.
      PropertyValue copy(*value);
      return PutValue(ctx, member->name, skind, &copy, member);
    }
    case kKindNarrowRange:
    case kKindWideRange: {
      // Range members are laid out as a start pointer followed by a unit count.
      struct Range {
        const void* begin;
        uint32_t length;
      };
      const auto* range = static_cast<const Range*>(data);
      return PutCharRange(ctx, range->begin, range->length, member);
    }
    case kKindFloat: return PutFloat(ctx, static_cast<const float*>(data), member);
    case kKindFixedNarrow:
    case kKindFixedWide: return WriteFixedString(ctx, data, member);
    case kKindAny: return WriteAny(ctx, data, member);
    default: break;
  }
  // Kinds above kKindAny have no handler, and every kind from 66 to 71 returned in the switch
  // above.
  if (kind > kKindAny) return oxa::kErrMethodNotFound;
  const uint32_t tag = kind <= 65 ? KindValueTag(kind) : 0;
  if (tag <= 1) return oxa::kErrInvalidType;
  const uint32_t flags = MemberFlags(member);
  if (kind == kKindNarrowString || kind == kKindWideString) {
    // String members go out through a reference cell that points at the member's own string, so
    // the string is not copied.
    PropertyValue cell = PropertyValue::Reference(static_cast<PropertyValue::Tag>(tag), const_cast<void*>(data));
    return PutValue(ctx, member->name, skind, &cell, member);
  }
  // A byte member flagged as a vector holds a byte vector. One with the alternate flag holds
  // member->size bytes inline, wrapped here as a block.
  if (kind == kKindByte && (flags & oxa::kMemberVector) != 0) {
    PropertyValue cell = PropertyValue::Reference(PropertyValue::kByteVector, const_cast<void*>(data));
    return PutValue(ctx, member->name, skind, &cell, member);
  }
  if (kind == kKindByte && (flags & oxa::kMemberVectorAlt) != 0) {
    PropertyValue cell(oxa::PropertyByteBlock{static_cast<const uint8_t*>(data), member->size});
    return PutValue(ctx, member->name, skind, &cell, member);
  }
  // Every other member is copied into a by-value cell of its tag.
  PropertyValue cell = CellFromBytes(tag, data);
  return PutValue(ctx, member->name, skind, &cell, member);
}

// Reads one member by its kind, mostly through reference cells that point at the member or at a
// temporary, so GetValue stores the value in place.
result_t SerializerBase::ReadScalar(SerializerContext& ctx, void* data, const MemberDescriptor* member) {
  const uint32_t kind = member->kind;
  const int32_t skind = static_cast<int32_t>(kind);
  switch (kind) {
    case kKindNothing: return oxa::kFalse;
    case kKindBoolByte: {
      // Goes through a bool temporary, so the member byte becomes exactly 1 or 0 and changes only
      // when the read succeeds.
      bool b = *static_cast<uint8_t*>(data) != 0;
      PropertyValue cell = PropertyValue::Reference(PropertyValue::kBool, &b);
      const result_t r = GetValue(ctx, member->name, skind, &cell, member);
      if (oxa::Succeeded(r)) *static_cast<uint8_t*>(data) = b ? 1 : 0;
      return r;
    }
    case kKindValueCell: {
      auto* value = static_cast<PropertyValue*>(data);
      uint32_t tag = 0;
      // The tag is read first, from the "<name>_type" entry, into a local through a reference
      // cell.
      PropertyValue type_cell = PropertyValue::Reference(PropertyValue::kUInt32, &tag);
      const std::string type_name = Suffixed(member, "_type");
      result_t r = GetValue(ctx, type_name.c_str(), skind, &type_cell, nullptr);
      if (oxa::Failed(r)) return r;
      const bool readable = tag <= 12 || tag == PropertyValue::kString8 || tag == PropertyValue::kString16 ||
                            tag == PropertyValue::kDescribed || tag == PropertyValue::kByteVector;
      // Tags without a readable form give kErrUnexpected, and the member is left as it was.
      if (!readable || tag == PropertyValue::kObject || tag == PropertyValue::kByteBlock) return oxa::kErrUnexpected;
      if (tag == PropertyValue::kDescribed) {
        void* object = nullptr;
        const oxa::SerObjDescriptor* type = nullptr;
        // GetNested hands back the object and its type. A null object leaves the cell empty, and
        // otherwise the cell holds the object together with this serializer's allocator().
        r = GetNested(ctx, "value", 0, &object, &type, member, 1, kNestedByPointer);
        if (oxa::Failed(r)) return r;
        PropertyValue cell;
        if (object != nullptr) cell.Assign(oxa::PropertyDescribedObject{object, type, allocator()});
        *value = cell;
        return oxa::kOk;
      }
      // EmptyOf gives a cell of the stored tag for GetValue to fill. Tags up to kNull read no
      // value entry, and the member is replaced only after every read has succeeded.
      PropertyValue cell = EmptyOf(tag);
      if (tag > PropertyValue::kNull) {
        r = GetValue(ctx, member->name, skind, &cell, member);
        if (oxa::Failed(r)) return r;
      }
      *value = cell;
      return r;
    }
    case kKindNarrowRange:
    case kKindWideRange: return GetCharRange(ctx, data, member);
    case kKindFloat: return GetFloat(ctx, static_cast<float*>(data), member);
    case kKindFixedNarrow:
    case kKindFixedWide: return ReadFixedString(ctx, data, member);
    case kKindAny: return ReadAny(ctx, data, member);
    default: break;
  }
  if (kind > kKindAny) return oxa::kErrMethodNotFound;
  const uint32_t tag = kind <= 65 ? KindValueTag(kind) : 0;
  if (tag <= 1) return oxa::kErrInvalidType;
  const uint32_t flags = MemberFlags(member);
  if (kind == kKindByte && (flags & oxa::kMemberVector) != 0) {
    PropertyValue cell = PropertyValue::Reference(PropertyValue::kByteVector, data);
    return GetValue(ctx, member->name, skind, &cell, member);
  }
  if (kind == kKindByte && (flags & oxa::kMemberVectorAlt) != 0) {
    oxa::PropertyByteBlock block{static_cast<const uint8_t*>(data), member->size};
    PropertyValue cell = PropertyValue::Reference(PropertyValue::kByteBlock, &block);
    return GetValue(ctx, member->name, skind, &cell, member);
  }
  if (kind == kKindShortInWord) {
    // Only the stored 16 bits remain in the 32-bit member.
    uint32_t word;
    // The member is first rewritten with its upper 16 bits cleared, so those bits are gone even
    // when GetValue fails. Afterwards low is stored zero-extended; for example, 0x12345678 becomes
    // 0x5678 if the read leaves low unchanged.
    std::memcpy(&word, data, 4);
    word &= 0xFFFFu;
    uint16_t low = static_cast<uint16_t>(word);
    PropertyValue cell = PropertyValue::Reference(PropertyValue::kUInt16, &low);
    const uint32_t before = word;
    std::memcpy(data, &before, 4);
    const result_t r = GetValue(ctx, member->name, skind, &cell, member);
    word = low;
    std::memcpy(data, &word, 4);
    return r;
  }
  // Every other member is read in place through a reference cell whose tag sets the width.
  PropertyValue cell = PropertyValue::Reference(static_cast<PropertyValue::Tag>(tag), data);
  return GetValue(ctx, member->name, skind, &cell, member);
}

// A fixed string holds capacity units followed by one unit, a byte or a uint16_t when wide, that
// counts the unused units. For example, a narrow member of size 8 with a count of 3 writes its
// first 5 characters.
result_t SerializerBase::WriteFixedString(SerializerContext& ctx, const void* data, const MemberDescriptor* member) {
  const bool wide = member->kind == kKindFixedWide;
  const uint32_t unit = wide ? 2 : 1;
  const uint32_t capacity = member->size / unit;
  uint32_t unused;
  if (wide) {
    uint16_t u;
    std::memcpy(&u, static_cast<const uint8_t*>(data) + capacity * unit, 2);
    unused = u;
  } else {
    unused = static_cast<const uint8_t*>(data)[capacity];
  }
  // A count above capacity is refused before anything is written.
  if (unused > capacity) return oxa::kErrInvalidArgument;
  MemberDescriptor copy = *member;
  // The copied descriptor carries the range kind, so PutCharRange handles the member as a plain
  // range.
  copy.kind = wide ? kKindWideRange : kKindNarrowRange;
  return PutCharRange(ctx, data, capacity - unused, &copy);
}

// Reads into a temporary string through a descriptor copy that carries the matching string kind.
// The member's text and count change only after a successful read that fits.
result_t SerializerBase::ReadFixedString(SerializerContext& ctx, void* data, const MemberDescriptor* member) {
  const bool wide = member->kind == kKindFixedWide;
  const uint32_t unit = wide ? 2 : 1;
  const uint32_t capacity = member->size / unit;
  MemberDescriptor copy = *member;
  copy.kind = wide ? kKindWideString : kKindNarrowString;
  uint8_t* const bytes = static_cast<uint8_t*>(data);
  // The temporary starts as the member's used text, so that a missing value
  // that the lenient read forgives writes the member back unchanged.
  uint32_t used = 0;
  if (wide) {
    uint16_t unused;
    std::memcpy(&unused, bytes + capacity * 2u, 2);
    if (unused <= capacity) used = capacity - unused;
  } else if (bytes[capacity] <= capacity) {
    used = capacity - bytes[capacity];
  }
  if (wide) {
    oxa::types::u16string_t s;
    if (used != 0) {
      s.resize(used);
      std::memcpy(s.data(), bytes, used * 2u);
    }
    PropertyValue cell = PropertyValue::Reference(PropertyValue::kString16, &s);
    const result_t r = GetValue(ctx, member->name, static_cast<int32_t>(copy.kind), &cell, &copy);
    // Any result other than kOk returns before the member is changed.
    if (r != oxa::kOk) return r;
    // Text longer than capacity is refused and the member keeps its old content. Otherwise the
    // text is copied to the front and the count updated; for example, capacity 4 with "ab" gives a
    // count of 2.
    if (s.size() > capacity) return oxa::kErrInvalidArgument;
    std::memcpy(bytes, s.data(), s.size() * 2u);
    const uint16_t unused = static_cast<uint16_t>(capacity - s.size());
    std::memcpy(bytes + capacity * 2u, &unused, 2);
    return oxa::kOk;
  }
  oxa::types::string_t s(reinterpret_cast<const char*>(bytes), used);
  PropertyValue cell = PropertyValue::Reference(PropertyValue::kString8, &s);
  const result_t r = GetValue(ctx, member->name, static_cast<int32_t>(copy.kind), &cell, &copy);
  if (r != oxa::kOk) return r;
  if (s.size() > capacity) return oxa::kErrInvalidArgument;
  std::memcpy(bytes, s.data(), s.size());
  // For example, capacity 8 with "abc" stores the count 5.
  bytes[capacity] = static_cast<uint8_t>(capacity - s.size());
  return oxa::kOk;
}

// Writes "<name>_type" holding the type word, then the value. A record is nested by value under
// the member's name, an empty any_t stops after the type, and any other value goes through
// PutTypedValue.
result_t SerializerBase::WriteAny(SerializerContext& ctx, const void* data, const MemberDescriptor* member) {
  const auto* any = static_cast<const oxa::any_t*>(data);
  const oxa::SerObjDescriptor* record = oxa::AnyRecordType(*any);
  uint64_t word = any->type_code();
  if (record != nullptr) {
    word |= kAnyRecordBit;
  } else if (!any->empty()) {
    // Nothing of the member reaches the medium unless all of it can.
    const result_t check = CheckTypedValue(ctx, data, member);
    // The check runs before the type entry is written. The base CheckTypedValue below returns
    // kErrMethodNotFound, which stops the write here.
    if (oxa::Failed(check)) return check;
  }
  PropertyValue type_cell(word);
  const std::string type_name = Suffixed(member, "_type");
  const result_t r = PutValue(ctx, type_name.c_str(), static_cast<int32_t>(member->kind), &type_cell, nullptr);
  if (oxa::Failed(r)) return r;
  if (record != nullptr) return PutNested(ctx, member->name, record->type_id, any->data(), record, 1, kNestedByValue);
  if (any->empty()) return r;
  return PutTypedValue(ctx, data, member);
}

// Reads the type word first. Code 0 resets the member to an empty any_t, and the record bit sends
// the low 32 bits to ReadAnyRecord as a type id.
result_t SerializerBase::ReadAny(SerializerContext& ctx, void* data, const MemberDescriptor* member) {
  uint64_t word = 0;
  PropertyValue type_cell = PropertyValue::Reference(PropertyValue::kUInt64, &word);
  const std::string type_name = Suffixed(member, "_type");
  result_t r = GetValue(ctx, type_name.c_str(), static_cast<int32_t>(member->kind), &type_cell, nullptr);
  if (oxa::Failed(r)) return r;
  auto* target = static_cast<oxa::any_t*>(data);
  const uint32_t code = static_cast<uint32_t>(word);
  if (code == 0) {
    *target = oxa::any_t();
    return oxa::kOk;
  }
  if ((word & kAnyRecordBit) != 0) return ReadAnyRecord(ctx, target, code, member);
  // The value is read into a fresh any_t and moved into the member only
  // when it was read completely.
  oxa::detail::TypeDescription d{};
  // Codes from kAnyRecordMinTypeCode up need a description from type_info_. Lower codes are
  // built-in primitives described by PrimitiveDescription.
  if (code >= oxa::kAnyRecordMinTypeCode) {
    if (type_info_.get() == nullptr || oxa::Failed(type_info_->GetTypeDescription(&d, code))) {
      return oxa::kErrMetaInformationNotFound;
    }
  } else if (!PrimitiveDescription(code, &d)) {
    return oxa::kErrMetaInformationNotFound;
  }
  // initial is freed right after fresh is built and set to null at once. A later exception is
  // reported as kErrOutOfMemory.
  void* initial = oxa::detail::TypeProgramAllocateValue(d);
  if (initial == nullptr) return oxa::kErrOutOfMemory;
  try {
    oxa::any_t fresh(d, initial, code);
    oxa::detail::TypeProgramFreeValue(d, initial);
    initial = nullptr;
    r = GetTypedValue(ctx, &fresh, member);
    // The member is replaced only after the read succeeds, so a failed read leaves its old value.
    if (oxa::Succeeded(r)) *target = std::move(fresh);
  } catch (...) {
    oxa::detail::TypeProgramFreeValue(d, initial);
    return oxa::kErrOutOfMemory;
  }
  return r;
}

// An unknown type id goes to SkipUnknownNested. kErrInvalidArgument from MakeRecordAny is reported
// as kErrMetaInformationNotFound. The record is read into a fresh any_t, and the target is
// replaced only on success.
result_t SerializerBase::ReadAnyRecord(SerializerContext& ctx, oxa::any_t* target, uint32_t type_id,
                                       const MemberDescriptor* member) {
  const oxa::SerObjDescriptor* type = nullptr;
  if (oxa::Failed(FindType(type_id, &type))) return SkipUnknownNested(ctx, member->name, type_id, member);
  oxa::any_t fresh;
  const result_t made = oxa::MakeRecordAny(type, nullptr, &fresh);
  if (oxa::Failed(made)) return made == oxa::kErrInvalidArgument ? oxa::kErrMetaInformationNotFound : made;
  void* p = fresh.data();
  // GetNested fills fresh's storage in place through p.
  const result_t r = GetNested(ctx, member->name, type_id, &p, &type, member, 1, kNestedByValue);
  if (oxa::Succeeded(r)) *target = std::move(fresh);
  return r;
}

// The base version refuses every typed value, so WriteAny writes no non-empty, non-record any_t.
result_t SerializerBase::CheckTypedValue(SerializerContext&, const void*, const MemberDescriptor*) {
  return oxa::kErrMethodNotFound;
}

// The base version cannot skip an unknown nested record and reports missing meta information.
result_t SerializerBase::SkipUnknownNested(SerializerContext&, const char*, oxa::type_id_t,
                                           const MemberDescriptor*) {
  return oxa::kErrMetaInformationNotFound;
}

}  // namespace services
