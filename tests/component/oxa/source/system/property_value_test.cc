/*
 * Tests PropertyValue, a value that carries a kind tag: each scalar kind gets a fixed tag, copies
 * and assignments across kinds keep both tag and value, strings convert only from the same width
 * or through a reference, and values that hold objects, byte vectors or described objects keep
 * references and allocations balanced. The described-object test uses an inspecting allocator to
 * count live blocks and to make an allocation fail, so it can check that a failed copy leaves its
 * target empty.
 */
#include "oxa/value/property_value.h"

#include <gtest/gtest.h>

#include <string>

#include "fakes/inspecting_allocator.h"
#include "metainfo/system_descriptors.h"
#include "oxa/metainfo/system_records.h"
#include "oxa/scheduler/schedule_records.h"

namespace oxa {
namespace {

using V = PropertyValue;

// Every scalar kind: the tag it gets, and a copy reads back the same value.
TEST(PropertyValue, ScalarKindsCopy) {
  int32_t referenced = 5;
  const uint8_t bytes[3] = {1, 2, 3};
  struct Case {
    V value;
    uint32_t tag;
  };
  // Tags 14 and 15, the narrow and wide strings, are tested separately below; a reference combines
  // its kind with the kReference flag.
  Case cases[] = {
      {V(), 0},
      {V::Null(), 1},
      {V(true), 2},
      {V(int8_t{-8}), 3},
      {V(int16_t{-16}), 4},
      {V(int32_t{-32}), 5},
      {V(int64_t{-64}), 6},
      {V(uint8_t{8}), 7},
      {V(uint16_t{16}), 8},
      {V(uint32_t{32}), 9},
      {V(uint64_t{0x1234567890ull}), 10},
      {V(2.5), 11},
      {V(PropertyDateTime{132000000000000000}), 12},
      {V(PropertyByteBlock{bytes, 3}), 16},
      {V::Reference(V::kInt32, &referenced), V::kInt32 | V::kReference},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(c.value.tag(), c.tag);
    // The target first holds a wide string, so assigning another kind must drop it; again starts
    // out as a scalar.
    V target(types::u16string_t(u"to be replaced"));
    target = c.value;
    EXPECT_EQ(target.tag(), c.tag);
    V again(uint32_t{1});
    again = target;
    EXPECT_EQ(again.tag(), c.tag);
  }
  // Values are read back from fresh copies; cases[14] is a reference, so Get reads the int32 it
  // points to, 5.
  EXPECT_EQ(V(cases[5].value).Get<int32_t>(), -32);
  EXPECT_EQ(V(cases[10].value).Get<uint64_t>(), 0x1234567890ull);
  EXPECT_EQ(V(cases[11].value).Get<double>(), 2.5);
  EXPECT_EQ(V(cases[12].value).Get<PropertyDateTime>().ticks, 132000000000000000);
  EXPECT_EQ(V(cases[13].value).Get<PropertyByteBlock>().data, bytes);
  EXPECT_EQ(V(cases[14].value).Get<int32_t>(), 5);
  // Get with a type other than the stored kind throws bad_cast instead of converting.
  EXPECT_THROW(V(cases[5].value).Get<uint32_t>(), std::bad_cast);
}

TEST(PropertyValue, StringsCopyAndConvert) {
  V wide(types::u16string_t(u"wide text"));
  V narrow(types::string_t("narrow"));
  V target = wide;
  EXPECT_EQ(target.tag(), 15u);
  EXPECT_EQ(std::u16string(target.string16().c_str()), u"wide text");
  target = narrow;  // a tag-14 copy replaces the UTF-16 string
  EXPECT_EQ(target.tag(), 14u);
  EXPECT_EQ(std::string(target.string8().c_str()), "narrow");
  auto& same = target;  // through a reference: the self-assignment is the point
  target = same;
  EXPECT_EQ(std::string(target.string8().c_str()), "narrow");

  types::u16string_t out;
  // Converting to UTF-16 refuses a narrow string; a reference to a wide string and a wide value
  // both convert.
  EXPECT_THROW(narrow.Convert(out), std::bad_cast);
  types::u16string_t referenced(u"by reference");
  V::Reference(V::kString16, &referenced).Convert(out);
  EXPECT_EQ(std::u16string(out.c_str()), u"by reference");
  wide.Convert(out);
  EXPECT_EQ(std::u16string(out.c_str()), u"wide text");

  // Same tag: assigned in place.
  V other(types::u16string_t(u"another, longer text than before"));
  wide = other;
  EXPECT_EQ(std::u16string(wide.string16().c_str()), u"another, longer text than before");
  // Clear empties the string but keeps tag 15.
  wide.Clear();
  EXPECT_EQ(wide.tag(), 15u);
  EXPECT_TRUE(wide.string16().empty());
}

TEST(PropertyValue, ObjectsAndByteVectorsCopy) {
  auto heap = MakeObject<fakes::InspectingAllocator>();
  IObject* object = static_cast<IAllocator*>(heap.get());
  // AddRef returns the new count, so subtracting one reads the current count; each probe is undone
  // by a Release.
  const uint32_t refs = object->AddRef() - 1;
  object->Release();
  {
    V a(object);
    V b = a;
    V c(uint32_t{1});
    c = b;
    EXPECT_EQ(c.object(), object);
    // a, b and c each hold the object: three references above the baseline.
    EXPECT_EQ(object->AddRef() - 1, refs + 3);
    object->Release();
    // Assigning a different kind drops c's reference.
    c = V(int32_t{1});
    EXPECT_EQ(object->AddRef() - 1, refs + 2);
    object->Release();
  }
  // All three values are gone, so the count is back to the baseline.
  EXPECT_EQ(object->AddRef() - 1, refs);
  object->Release();

  // The vector uses the inspecting allocator so the test can check that the copy carries the same
  // allocator.
  PropertyByteVector bytes(abi_v1_allocator(heap.get()));
  bytes.push_back(7);
  bytes.push_back(9);
  V vec(bytes);
  V target(PropertyByteVector{1, 2, 3, 4});
  target = vec;
  EXPECT_EQ(target.tag(), 0x1007u);
  EXPECT_EQ(target.byte_vector(), bytes);
  EXPECT_EQ(target.byte_vector().get_allocator(), bytes.get_allocator());
  V other(true);
  other = vec;
  EXPECT_EQ(other.Get<PropertyByteVector>(), bytes);
}

TEST(PropertyValue, DescribedObjectsAreCopiedThroughTheirAllocator) {
  auto heap = MakeObject<fakes::InspectingAllocator>();
  // The descriptor supplies the helper that creates and copies ScheduleConditions objects through
  // a given allocator.
  const SerObjDescriptor* d = FindSystemDescriptor(scheduler::ScheduleConditions::kTypeId);
  ASSERT_NE(d, nullptr);
  {
    scheduler::ScheduleConditions original;
    original.duration = 77;
    // New copies original into a block from heap, so one block is live at this point.
    void* object = d->helper->New(&original, heap.get());
    ASSERT_NE(object, nullptr);
    V a;
    a.Assign(PropertyDescribedObject{object, d, heap.get()});
    V b = a;
    ASSERT_EQ(b.tag(), 17u);
    // Copying makes a second object with the same field value rather than sharing the pointer;
    // Live then reads 2.
    EXPECT_NE(b.described().object, object);
    EXPECT_EQ(static_cast<scheduler::ScheduleConditions*>(b.described().object)->duration, 77u);
    EXPECT_EQ(heap->Live(), 2);

    // A copy that cannot be allocated leaves the target empty.
    heap->FailAfter(0);
    V c(int32_t{3});
    // FailAfter(0) lets no further allocation succeed, so the copy throws; FailAfter(-1)
    // afterwards lets the rest of the test allocate.
    EXPECT_THROW(c = a, std::bad_alloc);
    EXPECT_EQ(c.tag(), 0u);
    heap->FailAfter(-1);

    // A null source object only clears the target's object.
    V none;
    none.Assign(PropertyDescribedObject{nullptr, d, nullptr});
    b = none;
    EXPECT_EQ(b.described().object, nullptr);
    // b's copy was freed, leaving only the original object live.
    EXPECT_EQ(heap->Live(), 1);
  }
  // Leaving the block destroys a, which frees the original, so no block is live.
  EXPECT_EQ(heap->Live(), 0);
}

}  // namespace
}  // namespace oxa
