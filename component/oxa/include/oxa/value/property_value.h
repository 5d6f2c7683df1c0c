// oxa::PropertyValue: a value cell, the tagged union in which named values
// travel between described records, property storages, serializers and
// field converters. It holds one scalar, string, byte buffer or object kind,
// or a reference to a caller's variable of such a kind (tag + 0x4000).
//
// Ownership by tag: 13 holds one object reference; 14 and 15 own their
// string, 0x1007 its vector; 17 owns its object when an allocator is set
// (plus one allocator reference), else the object is the caller's; 16 and
// references point at the caller's memory.
// Not synchronised; the references it holds use atomic counts.
#pragma once

#include <cstdint>
#include <new>
#include <typeinfo>
#include <utility>

#include "oxa/metainfo/type_descriptor.h"
#include "oxa/object.h"
#include "oxa/types/string.h"
#include "oxa/types/vector.h"

namespace oxa {

// Tag 12: a UTC time stamp, 100-ns ticks since 1601-01-01.
struct PropertyDateTime {
  int64_t ticks;
  friend bool operator==(PropertyDateTime a, PropertyDateTime b) { return a.ticks == b.ticks; }
};

// Tag 16: bytes that belong to the caller.
struct PropertyByteBlock {
  const uint8_t* data;
  uint32_t size;
};

// Tag 17: an object described by a type descriptor.
struct PropertyDescribedObject {
  void* object;
  const SerObjDescriptor* descriptor;
  IAllocator* allocator;  // counted when set; then the cell owns `object`
};

using PropertyByteVector = types::vector_t<uint8_t>;

class PropertyValue {
 public:
  enum Tag : uint32_t {
    kEmpty = 0,
    kNull = 1,
    kBool = 2,
    kInt8 = 3,
    kInt16 = 4,
    kInt32 = 5,
    kInt64 = 6,
    kUInt8 = 7,
    kUInt16 = 8,
    kUInt32 = 9,
    kUInt64 = 10,
    kDouble = 11,
    kDateTime = 12,
    kObject = 13,
    kString8 = 14,
    kString16 = 15,
    kByteBlock = 16,
    kDescribed = 17,
    kByteVector = 0x1007,
    kReference = 0x4000,
  };

  PropertyValue() noexcept = default;
  PropertyValue(const PropertyValue& other) { *this = other; }
  PropertyValue& operator=(const PropertyValue& other);
  ~PropertyValue() { ResetToEmpty(); }

  explicit PropertyValue(bool v) noexcept { Set(kBool, v); }
  explicit PropertyValue(int8_t v) noexcept { Set(kInt8, v); }
  explicit PropertyValue(int16_t v) noexcept { Set(kInt16, v); }
  explicit PropertyValue(int32_t v) noexcept { Set(kInt32, v); }
  explicit PropertyValue(int64_t v) noexcept { Set(kInt64, v); }
  explicit PropertyValue(uint8_t v) noexcept { Set(kUInt8, v); }
  explicit PropertyValue(uint16_t v) noexcept { Set(kUInt16, v); }
  explicit PropertyValue(uint32_t v) noexcept { Set(kUInt32, v); }
  explicit PropertyValue(uint64_t v) noexcept { Set(kUInt64, v); }
  explicit PropertyValue(double v) noexcept { Set(kDouble, v); }
  explicit PropertyValue(PropertyDateTime v) noexcept { Set(kDateTime, v); }
  explicit PropertyValue(PropertyByteBlock v) noexcept { Set(kByteBlock, v); }
  // Takes a new reference on `object` (may be null).
  explicit PropertyValue(IObject* object) noexcept;
  explicit PropertyValue(const types::string_t& s) { Assign(s); }
  explicit PropertyValue(const types::u16string_t& s) { Assign(s); }
  explicit PropertyValue(const PropertyByteVector& v);

  static PropertyValue Null() noexcept {
    PropertyValue v;
    v.tag_ = kNull;
    return v;
  }
  // A reference to the caller's variable `target` of kind `tag`.
  // REQUIRES: target outlives the cell and has the type of the kind.
  static PropertyValue Reference(Tag tag, void* target) noexcept {
    PropertyValue v;
    v.tag_ = tag | kReference;
    v.Payload<void*>() = target;
    return v;
  }

  uint32_t tag() const noexcept { return tag_; }
  bool IsReference() const noexcept { return (tag_ & kReference) != 0; }

  // Destroys the payload by tag; the tag stays as it was.
  void Clear() noexcept;

  void Assign(const types::u16string_t& s);
  void Assign(const types::string_t& s);
  // Tag 17. With an allocator the cell takes over `value.object` and one new
  // allocator reference; without one the object stays the caller's.
  void Assign(const PropertyDescribedObject& value) noexcept;

  // Typed reading: the value of a cell of exactly that kind (or a reference
  // to one); std::bad_cast for any other tag.
  void Convert(types::u16string_t& out) const;
  void Convert(types::string_t& out) const;
  template <class T>
  T Get() const;

  // Payload access for the cell's own tag (no check).
  const types::u16string_t& string16() const noexcept { return Payload<types::u16string_t>(); }
  const types::string_t& string8() const noexcept { return Payload<types::string_t>(); }
  const PropertyByteVector& byte_vector() const noexcept { return Payload<PropertyByteVector>(); }
  const PropertyDescribedObject& described() const noexcept { return Payload<PropertyDescribedObject>(); }
  IObject* object() const noexcept { return Payload<IObject*>(); }
  void* reference() const noexcept { return Payload<void*>(); }

 private:
  template <class T>
  T& Payload() noexcept {
    return *std::launder(reinterpret_cast<T*>(payload_));
  }
  template <class T>
  const T& Payload() const noexcept {
    return *std::launder(reinterpret_cast<const T*>(payload_));
  }
  template <class T>
  void Set(Tag tag, T value) noexcept {
    new (payload_) T(value);
    tag_ = tag;
  }
  // The address of the value for tag `kind` (the payload or the referenced
  // variable), or null when the cell holds another kind.
  const void* Find(uint32_t kind) const noexcept;
  void CopyDescribed(const PropertyDescribedObject& source);
  void ResetToEmpty() noexcept;

  static constexpr size_t kPayloadSize =
      sizeof(types::u16string_t) > sizeof(PropertyByteVector) ? sizeof(types::u16string_t)
                                                               : sizeof(PropertyByteVector);

  uint32_t tag_ = kEmpty;
  alignas(8) unsigned char payload_[kPayloadSize > 24 ? kPayloadSize : 24] = {};
};

namespace detail {
template <class T>
struct PropertyTagOf;
#define OXA_PROPERTY_TAG(T, tag) \
  template <>                    \
  struct PropertyTagOf<T> {      \
    static constexpr uint32_t value = PropertyValue::tag; \
  }
OXA_PROPERTY_TAG(bool, kBool);
OXA_PROPERTY_TAG(int8_t, kInt8);
OXA_PROPERTY_TAG(int16_t, kInt16);
OXA_PROPERTY_TAG(int32_t, kInt32);
OXA_PROPERTY_TAG(int64_t, kInt64);
OXA_PROPERTY_TAG(uint8_t, kUInt8);
OXA_PROPERTY_TAG(uint16_t, kUInt16);
OXA_PROPERTY_TAG(uint32_t, kUInt32);
OXA_PROPERTY_TAG(uint64_t, kUInt64);
OXA_PROPERTY_TAG(double, kDouble);
OXA_PROPERTY_TAG(PropertyDateTime, kDateTime);
OXA_PROPERTY_TAG(PropertyByteBlock, kByteBlock);
OXA_PROPERTY_TAG(PropertyByteVector, kByteVector);
#undef OXA_PROPERTY_TAG
}  // namespace detail

template <class T>
T PropertyValue::Get() const {
  const void* p = Find(detail::PropertyTagOf<T>::value);
  if (p == nullptr) throw std::bad_cast();
  return *static_cast<const T*>(p);
}

}  // namespace oxa
