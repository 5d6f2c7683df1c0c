// Described records of every member form for the binary serializer's
// tests and fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "oxa/any.h"
#include "oxa/metainfo/type_descriptor.h"
#include "oxa/serialization/serializer_base.h"
#include "oxa/serialization/storage.h"
#include "oxa/types/string.h"
#include "serialization_test_doubles.h"

namespace binary_records {

using oxa::MemberDescriptor;
using oxa::SerObjDescriptor;
using oxa::result_t;
using oxa::types::string_t;
using oxa::types::u16string_t;

// The element helper from the test doubles, used as the member helper for each vector member.
template <class T>
using VectorHelper = serialization_test::VectorHelper<T>;

// Acts only when the holder has both an object and an allocator. It destroys the object through
// its descriptor's helper, frees the memory and releases the allocator. It then always empties the
// holder, so a second call finds nothing to do.
void ReleaseHolder(oxa::SerObjectHolder& h) {
  if (h.object != nullptr && h.allocator != nullptr) {
    h.descriptor->helper->Destroy(h.object);
    h.allocator->Free(h.object);
    h.allocator->Release();
  }
  h = oxa::SerObjectHolder{nullptr, nullptr, nullptr};
}

// The record used for Rec's nested member, its list elements, its pointer members and Holder's
// list.
struct Inner {
  int32_t x = 0;
  u16string_t s;
};
struct Holder {
  std::vector<Inner> list;
};
// Has one field for each member form in kRecFields, in the same order. The destructor releases
// pointer and every entry of pointers, so objects attached to those holders are freed with the
// record.
struct Rec {
  uint32_t a = 0;
  string_t narrow;
  Inner nested;
  std::vector<Inner> list;
  std::vector<int32_t> numbers;
  oxa::SerObjectHolder pointer{nullptr, nullptr, nullptr};
  std::vector<oxa::SerObjectHolder> pointers;
  double d = 0;
  uint8_t flag = 0;
  int64_t big = 0;
  uint16_t small = 0;
  oxa::any_t dyn;
  float f = 0;
  Holder holder;
  ~Rec() {
    ReleaseHolder(pointer);
    for (auto& h : pointers) ReleaseHolder(h);
  }
};
// The records of the documented byte examples.
struct Plain {
  uint32_t a = 0;
  string_t narrow;
};
struct Small {
  uint16_t v = 0;
};
struct WithSmall {
  Small inner;
};
struct WithPointer {
  oxa::SerObjectHolder p{nullptr, nullptr, nullptr};
  // Releases the attached object, as Rec does for its holders.
  ~WithPointer() { ReleaseHolder(p); }
};
struct WithAny {
  oxa::any_t v;
};
struct Strings {
  string_t n;
  u16string_t w;
};

// Record ids. Each descriptor carries its own id, and record members name their type by putting
// the id in the kind slot.
constexpr uint32_t kInnerId = 0x52000001u;
constexpr uint32_t kHolderId = 0x52000002u;
constexpr uint32_t kRecId = 0x52000003u;
constexpr uint32_t kPlainId = 0x1234u;
constexpr uint32_t kSmallId = 0x52000005u;
constexpr uint32_t kWithSmallId = 0x05u;
constexpr uint32_t kWithPointerId = 0x06u;
constexpr uint32_t kWithAnyId = 0x07u;
constexpr uint32_t kStringsId = 0x08u;

// One helper per record type, set as each descriptor's helper. The vector helpers are given as the
// member helper of the vector members instead.
oxa::SerObjDescriptorImpl<Inner> g_inner_helper;
oxa::SerObjDescriptorImpl<Holder> g_holder_helper;
oxa::SerObjDescriptorImpl<Rec> g_rec_helper;
oxa::SerObjDescriptorImpl<Plain> g_plain_helper;
oxa::SerObjDescriptorImpl<Small> g_small_helper;
oxa::SerObjDescriptorImpl<WithSmall> g_with_small_helper;
oxa::SerObjDescriptorImpl<WithPointer> g_with_pointer_helper;
oxa::SerObjDescriptorImpl<WithAny> g_with_any_helper;
oxa::SerObjDescriptorImpl<Strings> g_strings_helper;
VectorHelper<Inner> g_inner_vector;
VectorHelper<int32_t> g_int_vector;
VectorHelper<oxa::SerObjectHolder> g_holder_vector;

// Builds a member descriptor from a field's offset and size. The two null slots and the trailing 0
// are left empty for every member built this way.
#define M(kind, name, flags, type, field, helper) \
  MemberDescriptor { kind, name, flags, static_cast<uint32_t>(offsetof(type, field)), sizeof(type::field), nullptr, nullptr, helper, 0 }
// Ends each member table below; its flags word is all ones.
const MemberDescriptor kEnd{0, nullptr, 0xFFFFFFFFu, 0, 0, nullptr, nullptr, nullptr, 0};

// Inner's member kinds are plain numbers, 13 for the int32_t field and 64 for the wide string.
const MemberDescriptor kInnerFields[] = {M(13, "x", 0, Inner, x, nullptr), M(64, "s", 0, Inner, s, nullptr), kEnd};
const SerObjDescriptor kInnerType{kInnerId, "Inner", sizeof(Inner), kInnerFields, &g_inner_helper};
// A vector of records combines the element's record id with a flag word and the Inner vector
// helper.
const MemberDescriptor kHolderFields[] = {M(kInnerId, "list", 0x00012000u, Holder, list, &g_inner_vector), kEnd};
const SerObjDescriptor kHolderType{kHolderId, "Holder", sizeof(Holder), kHolderFields, &g_holder_helper};
const MemberDescriptor kRecFields[] = {
    M(4, "a", 0, Rec, a, nullptr),
    M(33, "narrow", 0, Rec, narrow, nullptr),
    M(kInnerId, "nested", 0x00010000u, Rec, nested, nullptr),
    M(kInnerId, "list", 0x00012000u, Rec, list, &g_inner_vector),
    M(13, "numbers", 0x2000u, Rec, numbers, &g_int_vector),
    M(kInnerId, "pointer", 0x00030000u, Rec, pointer, nullptr),
    M(kInnerId, "pointers", 0x00032000u, Rec, pointers, &g_holder_vector),
    M(32, "d", 0, Rec, d, nullptr),
    M(38, "flag", 0, Rec, flag, nullptr),
    M(19, "big", 0, Rec, big, nullptr),
    M(3, "small", 0, Rec, small, nullptr),
    M(71, "dyn", 0, Rec, dyn, nullptr),
    M(68, "f", 0, Rec, f, nullptr),
    M(kHolderId, "holder", 0x00010000u, Rec, holder, nullptr),
    kEnd,
};
const SerObjDescriptor kRecType{kRecId, "Rec", sizeof(Rec), kRecFields, &g_rec_helper};
const MemberDescriptor kPlainFields[] = {M(4, "a", 0, Plain, a, nullptr), M(33, "narrow", 0, Plain, narrow, nullptr),
                                         kEnd};
const SerObjDescriptor kPlainType{kPlainId, "Plain", sizeof(Plain), kPlainFields, &g_plain_helper};
const MemberDescriptor kSmallFields[] = {M(3, "v", 0, Small, v, nullptr), kEnd};
const SerObjDescriptor kSmallType{kSmallId, "Small", sizeof(Small), kSmallFields, &g_small_helper};
const MemberDescriptor kWithSmallFields[] = {M(kSmallId, "inner", 0x00010000u, WithSmall, inner, nullptr), kEnd};
const SerObjDescriptor kWithSmallType{kWithSmallId, "WithSmall", sizeof(WithSmall), kWithSmallFields,
                                      &g_with_small_helper};
const MemberDescriptor kWithPointerFields[] = {M(kInnerId, "p", 0x00030000u, WithPointer, p, nullptr), kEnd};
const SerObjDescriptor kWithPointerType{kWithPointerId, "WithPointer", sizeof(WithPointer), kWithPointerFields,
                                        &g_with_pointer_helper};
const MemberDescriptor kWithAnyFields[] = {M(71, "v", 0, WithAny, v, nullptr), kEnd};
const SerObjDescriptor kWithAnyType{kWithAnyId, "WithAny", sizeof(WithAny), kWithAnyFields, &g_with_any_helper};
const MemberDescriptor kStringsFields[] = {M(33, "n", 0, Strings, n, nullptr), M(64, "w", 0, Strings, w, nullptr),
                                           kEnd};
const SerObjDescriptor kStringsType{kStringsId, "Strings", sizeof(Strings), kStringsFields, &g_strings_helper};
#undef M

// All nine descriptors in one array, so each referenced record id can be found by the code that
// uses this header.
const SerObjDescriptor* const kAllTypes[] = {&kInnerType,      &kHolderType,      &kRecType,
                                             &kPlainType,      &kSmallType,       &kWithSmallType,
                                             &kWithPointerType, &kWithAnyType,     &kStringsType};

// A two-step program, a primitive opcode followed by the int32 kind. The description's trailing 2
// matches the program's byte count.
const uint8_t kInt32Program[] = {oxa::detail::kOpPrimitive, oxa::detail::kKindInt32};
const oxa::detail::TypeDescription kInt32Description{nullptr, 4, 0x1E, kInt32Program, 2};

}  // namespace binary_records
