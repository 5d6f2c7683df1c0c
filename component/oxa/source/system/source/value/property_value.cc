/*
 * Manages the lifetime of PropertyValue, a tagged cell whose payload_ bytes hold one of several
 * kinds built in place. The tag decides which destructor, copy or reference count applies: objects
 * and allocators are reference-counted, strings and byte vectors are constructed and destroyed in
 * place, and kinds that own nothing are copied byte for byte. Clear empties a payload but keeps
 * its kind, ResetToEmpty destroys it and sets tag 0, and the assignments reset the cell before
 * building a different kind.
 */
#include "oxa/value/property_value.h"

#include <cstring>

namespace oxa {
namespace {

// True for tags whose payload needs no destructor and may be copied byte for byte: the plain kinds
// up to kDateTime, the byte block, and any tag with the kReference bit, whose payload is only a
// pointer.
bool OwnsNothing(uint32_t tag) noexcept {
  return tag <= PropertyValue::kDateTime || tag == PropertyValue::kByteBlock ||
         (tag & PropertyValue::kReference) != 0;
}

}  // namespace

PropertyValue::PropertyValue(IObject* object) noexcept {
  if (object != nullptr) object->AddRef();
  Set<IObject*>(kObject, object);
}

PropertyValue::PropertyValue(const PropertyByteVector& v) {
  new (payload_) PropertyByteVector(v);
  tag_ = kByteVector;
}

// Leaves an empty payload of the same kind, so that clearing twice (or
// destroying after a clear) is harmless.
void PropertyValue::Clear() noexcept {
  switch (tag_) {
    case kObject:
      if (IObject* object = Payload<IObject*>()) {
        Payload<IObject*>() = nullptr;
        object->Release();
      }
      break;
    case kString8:
      Payload<types::string_t>().~basic_string_t();
      new (payload_) types::string_t();
      break;
    case kString16:
      Payload<types::u16string_t>().~basic_string_t();
      new (payload_) types::u16string_t();
      break;
    case kDescribed: {
      PropertyDescribedObject& d = Payload<PropertyDescribedObject>();
      if (d.allocator != nullptr) {
        if (d.object != nullptr) {
          d.descriptor->helper->Destroy(d.object);
          d.allocator->Free(d.object);
        }
        d.allocator->Release();
        d.allocator = nullptr;
      }
      d.object = nullptr;
      break;
    }
    case kByteVector:
      Payload<PropertyByteVector>().~vector_t();
      new (payload_) PropertyByteVector();
      break;
    default:
      break;
  }
}

// Destroys the payload for good and leaves the cell empty (tag 0).
void PropertyValue::ResetToEmpty() noexcept {
  // Clear leaves strings and byte vectors constructed but empty, so their destructors still have
  // to run here before the tag can say nothing is there.
  Clear();
  switch (tag_) {
    case kString8:
      Payload<types::string_t>().~basic_string_t();
      break;
    case kString16:
      Payload<types::u16string_t>().~basic_string_t();
      break;
    case kByteVector:
      Payload<PropertyByteVector>().~vector_t();
      break;
    default:
      break;
  }
  tag_ = kEmpty;
}

PropertyValue& PropertyValue::operator=(const PropertyValue& other) {
  if (this == &other) return *this;
  const uint32_t s = other.tag_;
  if (OwnsNothing(s)) {
    // A different old kind may own memory and is reset first; the same trivial kind can simply be
    // overwritten.
    if (tag_ != s) ResetToEmpty();
    std::memcpy(payload_, other.payload_, sizeof(PropertyByteBlock));
    tag_ = s;
    return *this;
  }
  try {
    switch (s) {
      case kByteVector:
        if (tag_ == kByteVector) {
          PropertyByteVector copy(other.byte_vector());
          Payload<PropertyByteVector>().swap(copy);
        } else {
          ResetToEmpty();
          new (payload_) PropertyByteVector(other.byte_vector());
          tag_ = kByteVector;
        }
        break;
      case kObject: {
        IObject* object = other.object();
        if (object != nullptr) object->AddRef();
        // The new object is referenced before the old one is released, so assigning a value that
        // holds the same object never drops its count to zero in between.
        if (tag_ == kObject) {
          IObject* old = Payload<IObject*>();
          Payload<IObject*>() = object;
          if (old != nullptr) old->Release();
        } else {
          ResetToEmpty();
          Set<IObject*>(kObject, object);
        }
        break;
      }
      case kString8:
        // The existing string is assigned in place only when both strings have equal allocators;
        // otherwise it is destroyed and rebuilt by copy construction from the source.
        if (tag_ == kString8 && string8().get_allocator() == other.string8().get_allocator()) {
          Payload<types::string_t>() = other.string8();
        } else {
          ResetToEmpty();
          new (payload_) types::string_t(other.string8());
          tag_ = kString8;
        }
        break;
      case kString16:
        if (tag_ == kString16 && string16().get_allocator() == other.string16().get_allocator()) {
          Payload<types::u16string_t>() = other.string16();
        } else {
          ResetToEmpty();
          new (payload_) types::u16string_t(other.string16());
          tag_ = kString16;
        }
        break;
      case kDescribed:
        CopyDescribed(other.described());
        break;
      default:
        break;
    }
  } catch (...) {
    ResetToEmpty();
    throw;
  }
  return *this;
}

void PropertyValue::CopyDescribed(const PropertyDescribedObject& source) {
  // The clone is made before ResetToEmpty, so a failed New throws while the old payload is still
  // intact; operator= then empties it.
  PropertyDescribedObject copy{nullptr, source.descriptor, nullptr};
  if (source.object != nullptr && source.allocator != nullptr) {
    copy.object = source.descriptor->helper->New(source.object, source.allocator);
    if (copy.object == nullptr) throw std::bad_alloc();
    copy.allocator = source.allocator;
    copy.allocator->AddRef();
  } else {
    // Without an allocator the object is the caller's: share the pointer.
    copy.object = source.object;
  }
  ResetToEmpty();
  Set<PropertyDescribedObject>(kDescribed, copy);
}

void PropertyValue::Assign(const types::u16string_t& s) {
  // Copying first keeps s usable even when it refers to this cell's own string, which ResetToEmpty
  // would destroy.
  types::u16string_t copy(s);
  ResetToEmpty();
  new (payload_) types::u16string_t(std::move(copy));
  tag_ = kString16;
}

void PropertyValue::Assign(const types::string_t& s) {
  types::string_t copy(s);
  ResetToEmpty();
  new (payload_) types::string_t(std::move(copy));
  tag_ = kString8;
}

// Takes a reference on the allocator but shares the object pointer itself; Clear later destroys
// and frees the object only when an allocator is set.
void PropertyValue::Assign(const PropertyDescribedObject& value) noexcept {
  ResetToEmpty();
  if (value.allocator != nullptr) value.allocator->AddRef();
  Set<PropertyDescribedObject>(kDescribed, value);
}

const void* PropertyValue::Find(uint32_t kind) const noexcept {
  if (tag_ == kind) return payload_;
  // A tag with the kReference bit stores a pointer to the data, so that pointer is answered
  // instead of the payload address; for example, kind kString16 matches a kString16 tag or a
  // kString16 | kReference tag.
  if (tag_ == (kind | kReference)) return Payload<void*>();
  return nullptr;
}

void PropertyValue::Convert(types::u16string_t& out) const {
  const void* p = Find(kString16);
  // Thrown when the cell holds neither the kind nor a reference to it.
  if (p == nullptr) throw std::bad_cast();
  out = *static_cast<const types::u16string_t*>(p);
}

void PropertyValue::Convert(types::string_t& out) const {
  const void* p = Find(kString8);
  if (p == nullptr) throw std::bad_cast();
  out = *static_cast<const types::string_t*>(p);
}

}  // namespace oxa
