/*
 * Stores, encodes and decodes the argument array. Each element is a tag plus one value field, and
 * getters check both index and tag, returning zero, empty or null on a mismatch. On the wire each
 * element is an 8-byte header of tag and data length followed by its data. Vectors and arrays hold
 * a count word and then their nested elements. GetSerializedSize gives the buffer size Serialize
 * needs. Read walks a payload back into elements, recursing for nested arrays up to
 * kMaxNestingDepth and making proxies for objects through the resolver.
 */
#include "object_array_impl.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "remote_client.h"
#include "wire.h"

namespace zemsdk {
namespace ipc {
namespace {

// Returned by reference from GetString and GetBytes on a miss, so the reference stays valid after
// the call.
const std::string kEmptyString;
const std::vector<uint8_t> kEmptyBytes;

// Data length of each fixed-size tag; 0 for tags of variable length.
constexpr uint32_t kFixedLength[] = {4, 2, 1, 2, 4, 8, 4, 8, 0, 8, 0, 0, 0};

// The first word is the low half: words 0x00000001 then 0x00000002 give 0x0000000200000001.
uint64_t LoadU64(const uint8_t* p) { return uint64_t(LoadU32(p)) | uint64_t(LoadU32(p + 4)) << 32; }

}  // namespace

// The reference points into elements_, which the next Append may move; callers set the value at
// once and keep no reference.
ObjectArrayImpl::Element& ObjectArrayImpl::Append(uint32_t tag) {
  elements_.emplace_back();
  elements_.back().tag = tag;
  return elements_.back();
}

// Null for an index past the end or an element of another tag, which every typed getter turns into
// its default.
const ObjectArrayImpl::Element* ObjectArrayImpl::At(uint32_t index, uint32_t tag) const {
  if (index >= elements_.size() || elements_[index].tag != tag) return nullptr;
  return &elements_[index];
}

void ObjectArrayImpl::AddObject(std::unique_ptr<IObject> object) {
  Append(kTagObject).object = std::move(object);
}
void ObjectArrayImpl::AddString(const std::string& value) { Append(kTagString).text = value; }
// A null pointer still adds an element, holding an empty string, so indices stay in step with the
// calls.
void ObjectArrayImpl::AddString(const char* value) { Append(kTagString).text = value ? value : ""; }
void ObjectArrayImpl::AddInt8(int8_t value) { Append(kTagInt8).scalar.i8 = value; }
void ObjectArrayImpl::AddUInt16(uint16_t value) { Append(kTagUInt16).scalar.u16 = value; }
void ObjectArrayImpl::AddInt16(int16_t value) { Append(kTagInt16).scalar.i16 = value; }
void ObjectArrayImpl::AddInt32(int32_t value) { Append(kTagInt32).scalar.i32 = value; }
void ObjectArrayImpl::AddInt64(int64_t value) { Append(kTagInt64).scalar.i64 = value; }
void ObjectArrayImpl::AddFloat(float value) { Append(kTagFloat).scalar.f = value; }
void ObjectArrayImpl::AddDouble(double value) { Append(kTagDouble).scalar.d = value; }
void ObjectArrayImpl::AddBool(bool value) { Append(kTagBool).scalar.b = value; }
void ObjectArrayImpl::AddVector(std::unique_ptr<IObjectArray> value) {
  Append(kTagVector).array = std::move(value);
}
void ObjectArrayImpl::AddArray(std::unique_ptr<IObjectArray> value) {
  Append(kTagArray).array = std::move(value);
}
void ObjectArrayImpl::AddBytes(const std::vector<uint8_t>& value) {
  AddBytes(value.data(), value.size());
}
// Null data or zero size still appends an element with empty bytes, so the count matches the
// calls.
void ObjectArrayImpl::AddBytes(const void* data, size_t size) {
  Element& e = Append(kTagBytes);
  if (data && size) {
    const auto* p = static_cast<const uint8_t*>(data);
    e.bytes.assign(p, p + size);
  }
}

// The element keeps its tag with a null object, so a second take returns null and a later
// Serialize writes a default reference.
std::unique_ptr<IObject> ObjectArrayImpl::TakeObject(uint32_t index) {
  if (index >= elements_.size() || elements_[index].tag != kTagObject) return nullptr;
  return std::move(elements_[index].object);
}
const std::string& ObjectArrayImpl::GetString(uint32_t index) const {
  const Element* e = At(index, kTagString);
  return e ? e->text : kEmptyString;
}
int8_t ObjectArrayImpl::GetInt8(uint32_t index) const {
  const Element* e = At(index, kTagInt8);
  return e ? e->scalar.i8 : 0;
}
uint16_t ObjectArrayImpl::GetUInt16(uint32_t index) const {
  const Element* e = At(index, kTagUInt16);
  return e ? e->scalar.u16 : 0;
}
int16_t ObjectArrayImpl::GetInt16(uint32_t index) const {
  const Element* e = At(index, kTagInt16);
  return e ? e->scalar.i16 : 0;
}
int32_t ObjectArrayImpl::GetInt32(uint32_t index) const {
  const Element* e = At(index, kTagInt32);
  return e ? e->scalar.i32 : 0;
}
int64_t ObjectArrayImpl::GetInt64(uint32_t index) const {
  const Element* e = At(index, kTagInt64);
  return e ? e->scalar.i64 : 0;
}
float ObjectArrayImpl::GetFloat(uint32_t index) const {
  const Element* e = At(index, kTagFloat);
  return e ? e->scalar.f : 0.0f;
}
double ObjectArrayImpl::GetDouble(uint32_t index) const {
  const Element* e = At(index, kTagDouble);
  return e ? e->scalar.d : 0.0;
}
bool ObjectArrayImpl::GetBool(uint32_t index) const {
  const Element* e = At(index, kTagBool);
  return e ? e->scalar.b : false;
}
// The nested array stays owned by this one; the pointer lives only as long as the element.
const IObjectArray* ObjectArrayImpl::GetVector(uint32_t index) const {
  const Element* e = At(index, kTagVector);
  return e ? e->array.get() : nullptr;
}
const IObjectArray* ObjectArrayImpl::GetArray(uint32_t index) const {
  const Element* e = At(index, kTagArray);
  return e ? e->array.get() : nullptr;
}
const std::vector<uint8_t>& ObjectArrayImpl::GetBytes(uint32_t index) const {
  const Element* e = At(index, kTagBytes);
  return e ? e->bytes : kEmptyBytes;
}

// Works only on an array given an owner through SetOwner; a freshly created array throws.
std::unique_ptr<IObject> ObjectArrayImpl::CreateLocalObject(
    std::unique_ptr<IDispatcher> dispatcher) const {
  if (!owner_) throw std::runtime_error("Array has no connection");
  return owner_->CreateLocalObject(std::move(dispatcher));
}

void ObjectArrayImpl::Clear() { elements_.clear(); }
uint32_t ObjectArrayImpl::GetCount() const { return uint32_t(elements_.size()); }
bool ObjectArrayImpl::IsError() const { return error_; }
void ObjectArrayImpl::SetError(bool error) { error_ = error; }

// Gives -1 for an index past the end.
int32_t ObjectArrayImpl::GetTag(uint32_t index) const {
  return index < elements_.size() ? int32_t(elements_[index].tag) : -1;
}

// Scans only the top level; bytes inside nested vectors or arrays stay where they are, and emptied
// elements keep their tag.
void ObjectArrayImpl::TakeLargeBytes(size_t at_least, std::vector<std::vector<uint8_t>>& out) {
  for (Element& e : elements_) {
    if (e.tag == kTagBytes && e.bytes.size() >= at_least) out.push_back(std::move(e.bytes));
  }
}

// Compares one signature letter per element after the first `skip`. Example: with three elements
// and skip 1, a two-letter signature must match elements 1 and 2. With skip 3 or more, only a null
// or empty signature matches.
bool ObjectArrayImpl::MatchesSignature(const char* signature, uint32_t skip) const {
  const size_t length = signature ? std::strlen(signature) : 0;
  if (skip >= elements_.size()) return length == 0;
  if (elements_.size() - skip != length) return false;
  for (size_t i = skip; i < elements_.size(); ++i) {
    // A tag past kTagBytes fails here before it could index past kSignatureLetters.
    if (elements_[i].tag > kTagBytes ||
        kSignatureLetters[elements_[i].tag] != signature[i - skip]) {
      return false;
    }
  }
  return true;
}

// Each element adds an 8-byte header plus its data. A vector or array also adds a 4-byte count
// word and its nested size. Example: an Int32 and the string "abc" give (8 + 4) + (8 + 3) = 23
// bytes.
uint32_t ObjectArrayImpl::GetSerializedSize() const {
  // Summed in 64 bits so the limit check sees the real total before it could wrap.
  uint64_t size = 0;
  for (const Element& e : elements_) {
    size += 8;
    // Scalars and objects take their lengths from kFixedLength, which match the lengths Serialize
    // writes.
    if (e.tag < kTagString || e.tag == kTagObject) {
      size += kFixedLength[e.tag];
    } else if (e.tag == kTagString) {
      size += e.text.size();
    } else if (e.tag == kTagBytes) {
      size += e.bytes.size();
    } else if (e.tag == kTagVector || e.tag == kTagArray) {
      size += 4 + (e.array ? e.array->GetSerializedSize() : 0);
    } else {
      throw std::runtime_error("Unexpected serialized object type");
    }
    // Nothing this large can be sent; refusing it keeps the 32-bit sizes exact.
    if (size > UINT32_MAX) throw std::length_error("Message too large");
  }
  return uint32_t(size);
}

// Writes the layout GetSerializedSize measures, so `buffer` must hold at least that many bytes.
// Each length word is written after the switch, once the data has fixed the length.
void ObjectArrayImpl::Serialize(IObjectResolver* resolver, void* buffer) const {
  auto* out = static_cast<uint8_t*>(buffer);
  for (const Element& e : elements_) {
    StoreU32(out, e.tag);
    uint8_t* data = out + 8;
    uint32_t length = 0;
    switch (e.tag) {
      case kTagBool:
        length = 4;
        StoreU32(data, e.scalar.b ? 1 : 0);
        break;
      case kTagUInt16:
        length = 2;
        // Low byte first, the order Read puts back together.
        data[0] = uint8_t(e.scalar.u16);
        data[1] = uint8_t(e.scalar.u16 >> 8);
        break;
      case kTagInt8:
        length = 1;
        data[0] = uint8_t(e.scalar.i8);
        break;
      case kTagInt16:
        length = 2;
        data[0] = uint8_t(e.scalar.i16);
        data[1] = uint8_t(uint16_t(e.scalar.i16) >> 8);
        break;
      case kTagInt32:
        length = 4;
        StoreU32(data, uint32_t(e.scalar.i32));
        break;
      case kTagInt64:
        length = 8;
        // Low word first, matching LoadU64 in Read.
        StoreU32(data, uint32_t(uint64_t(e.scalar.i64)));
        StoreU32(data + 4, uint32_t(uint64_t(e.scalar.i64) >> 32));
        break;
      case kTagFloat: {
        length = 4;
        uint32_t bits;
        // The bit pattern is copied as is, so NaN payloads and negative zero survive the trip.
        std::memcpy(&bits, &e.scalar.f, 4);
        StoreU32(data, bits);
        break;
      }
      case kTagDouble: {
        length = 8;
        uint64_t bits;
        std::memcpy(&bits, &e.scalar.d, 8);
        StoreU32(data, uint32_t(bits));
        StoreU32(data + 4, uint32_t(bits >> 32));
        break;
      }
      case kTagString:
        length = uint32_t(e.text.size());
        if (length) std::memcpy(data, e.text.data(), length);
        break;
      case kTagObject: {
        length = 8;
        ObjectRef ref;
        // Without an object or a resolver the default ObjectRef is written, keeping the 8-byte
        // slot filled.
        if (e.object && resolver) ref = resolver->GetReference(*e.object);
        StoreU32(data, ref.id);
        StoreU32(data + 4, ref.flag ? 1 : 0);
        break;
      }
      case kTagVector:
      case kTagArray: {
        // The nested size is computed again so the length word covers the count word plus the
        // nested data written at data + 4.
        const uint32_t nested = e.array ? e.array->GetSerializedSize() : 0;
        length = 4 + nested;
        StoreU32(data, e.array ? e.array->GetCount() : 0);
        if (e.array) e.array->Serialize(resolver, data + 4);
        break;
      }
      case kTagBytes:
        length = uint32_t(e.bytes.size());
        if (length) std::memcpy(data, e.bytes.data(), length);
        break;
      default:
        throw std::runtime_error("Unexpected serialized object type");
    }
    StoreU32(out + 4, length);
    // The next header starts right after this data, with no padding.
    out = data + length;
  }
}

// Recurses into vectors and arrays, reporting each non-null object to the resolver in element
// order.
void ObjectArrayImpl::ForEachObject(IObjectResolver* resolver) const {
  for (const Element& e : elements_) {
    if (e.tag == kTagObject && e.object) {
      resolver->OnObjectSent(*e.object);
    } else if ((e.tag == kTagVector || e.tag == kTagArray) && e.array) {
      e.array->ForEachObject(resolver);
    }
  }
}

std::unique_ptr<ObjectArrayImpl> ObjectArrayImpl::Deserialize(
    IObjectResolver* resolver, const uint8_t* bytes, uint32_t size,
    std::vector<ReceivedBytes>* received) {
  return Read(resolver, bytes, size, 0, received);
}

// Decodes one level. Vectors and arrays recurse with depth + 1 and no `received`, so only
// top-level bytes can take over received storage.
std::unique_ptr<ObjectArrayImpl> ObjectArrayImpl::Read(IObjectResolver* resolver,
                                                       const uint8_t* bytes, uint32_t size,
                                                       int depth,
                                                       std::vector<ReceivedBytes>* received) {
  if (depth > kMaxNestingDepth) throw std::logic_error("Nesting too deep");
  auto array = std::make_unique<ObjectArrayImpl>();
  size_t next_received = 0;
  uint32_t remaining = size;
  const uint8_t* p = bytes;
  // Every element takes at least 8 bytes of the payload, so the element count
  // is bounded by the bytes present whatever a nested count word claims.
  while (remaining > 7) {
    const uint32_t tag = LoadU32(p);
    const uint32_t length = LoadU32(p + 4);
    // Widened to 64 bits because a length of 0xFFFFFFFC plus 8 would wrap to 4 in 32 bits and
    // pass. A truncated element ends the read, keeping what was decoded.
    if (uint64_t(length) + 8 > remaining) break;
    const uint8_t* data = p + 8;
    // The cursor moves past the whole element before any check, so every later case can stop or
    // carry on without touching p.
    remaining -= length + 8;
    p = data + length;
    // Checked before kFixedLength is indexed, since that table ends at kTagBytes.
    if (tag > kTagBytes) {
      char text[32];
      std::snprintf(text, sizeof text, "Unknown type: %d", int32_t(tag));
      throw std::logic_error(text);
    }
    // A fixed-size tag with any other length ends the read: an Int32 of length 2 stops here rather
    // than reading 4 bytes.
    if (kFixedLength[tag] != 0 && length != kFixedLength[tag]) break;
    switch (tag) {
      case kTagBool:
        array->AddBool(LoadU32(data) != 0);
        break;
      case kTagUInt16:
        array->AddUInt16(uint16_t(data[0] | data[1] << 8));
        break;
      case kTagInt8:
        array->AddInt8(int8_t(data[0]));
        break;
      case kTagInt16:
        array->AddInt16(int16_t(uint16_t(data[0] | data[1] << 8)));
        break;
      case kTagInt32:
        array->AddInt32(int32_t(LoadU32(data)));
        break;
      case kTagInt64:
        array->AddInt64(int64_t(LoadU64(data)));
        break;
      case kTagFloat: {
        const uint32_t bits = LoadU32(data);
        float f;
        std::memcpy(&f, &bits, 4);
        array->AddFloat(f);
        break;
      }
      case kTagDouble: {
        const uint64_t bits = LoadU64(data);
        double d;
        std::memcpy(&d, &bits, 8);
        array->AddDouble(d);
        break;
      }
      case kTagString:
        // Built in place so exactly `length` bytes are copied, embedded zeros included, which
        // AddString(const char*) would cut short.
        array->Append(kTagString).text.assign(reinterpret_cast<const char*>(data), length);
        break;
      case kTagObject: {
        ObjectRef ref{LoadU32(data), LoadU32(data + 4) != 0};
        // Without a resolver the element is kept with a null object, so indices still match the
        // sender's.
        array->AddObject(resolver ? resolver->CreateProxy(ref) : nullptr);
        break;
      }
      case kTagVector:
      case kTagArray: {
        // Ends the whole read, not just this element, and returns what came before it.
        if (length < 4) return array;  // no room for the count word
        // The count word is skipped; the nested elements are counted from their own bytes.
        auto nested = Read(resolver, data + 4, length - 4, depth + 1, nullptr);
        if (tag == kTagVector) {
          array->AddVector(std::move(nested));
        } else {
          array->AddArray(std::move(nested));
        }
        break;
      }
      case kTagBytes: {
        ReceivedBytes* own =
            received && next_received < received->size() ? &(*received)[next_received] : nullptr;
        // Received storage is taken only when its offset from the payload start and its size match
        // this element. The next entry is tried only after a match, so entries must come in
        // payload order. Anything else is copied from the payload.
        if (own && own->offset == uint32_t(data - bytes) && own->bytes.size() == length) {
          array->Append(kTagBytes).bytes = std::move(own->bytes);
          ++next_received;
        } else {
          array->AddBytes(data, length);
        }
        break;
      }
      default:
        break;
    }
  }
  return array;
}

// The new array has no owner, so CreateLocalObject on it throws.
std::unique_ptr<IObjectArray> CreateObjectArray() { return std::make_unique<ObjectArrayImpl>(); }

// Builds a one-element array holding the value.
std::unique_ptr<IObjectArray> MakeObjectArray(bool value) {
  auto array = CreateObjectArray();
  array->AddBool(value);
  return array;
}
std::unique_ptr<IObjectArray> MakeObjectArray(int32_t value) {
  auto array = CreateObjectArray();
  array->AddInt32(value);
  return array;
}
std::unique_ptr<IObjectArray> MakeObjectArray(int64_t value) {
  auto array = CreateObjectArray();
  array->AddInt64(value);
  return array;
}

}  // namespace ipc
}  // namespace zemsdk
