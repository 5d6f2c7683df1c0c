// Property sets, parameter lists, counted strings and path functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/engine_allocator.h"
#include "zemsdk/engine/runtime/property_set.h"

namespace zemsdk {
namespace engine {
namespace {

// A counted object that records its references.
struct Counted {
  // ZemRefObject is the first member, so the pointer the set hands to AddRef and ReleaseRef is
  // also the address of the whole Counted and the reinterpret_cast is valid.
  ZemRefObject object;
  // Starts at 1 in the tests as the caller's own reference, so each reference held by the set
  // shows up as one more.
  int references;
};
// Returns the count after the increment; nothing is freed at zero because the Counted objects live
// on the test's stack.
uint32_t AddRef(ZemRefObject* o) { return ++reinterpret_cast<Counted*>(o)->references; }
uint32_t ReleaseRef(ZemRefObject* o) { return --reinterpret_cast<Counted*>(o)->references; }
const ZemRefObjectTable kCountedTable = {AddRef, ReleaseRef};

// Each test gets a fresh set on the fake heap; TearDown releases it and requires zero live
// allocations, so any copy a test leaves behind fails there.
class PropertySetTest : public ::testing::Test {
 protected:
  void SetUp() override { set_ = CreatePropertySet(heap_.get()); }
  void TearDown() override {
    // set_ stays null if CreatePropertySet failed, and releasing must then be skipped.
    if (set_ != nullptr) PropertySetRelease(set_);
    EXPECT_EQ(heap_.live(), 0);
  }
  // The reader face carries the table of count, find, set and getAt calls that most checks go
  // through.
  ZemPropertyReader* reader() { return AsReader(set_); }
  fakes::EngineAllocator heap_;
  PropertySet* set_ = nullptr;
};

TEST_F(PropertySetTest, StringsAreCopiedReplacedAndRemoved) {
  constexpr uint32_t kName = 0x6000102;
  std::string first = "first";
  ASSERT_EQ(PropertySetString(set_, kName, first.c_str()), 0);
  first[0] = 'X';  // the set keeps its own copy
  // A second string under the same id replaces the first rather than adding an entry, so the count
  // stays 1.
  ASSERT_EQ(PropertySetString(set_, kName, "second"), 0);
  EXPECT_EQ(reader()->table->count(reader()), 1u);
  const ZemPropValue* value = reader()->table->find(reader(), kName);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(value->first), "second");
  // A null value pointer removes the entry.
  ASSERT_EQ(reader()->table->set(reader(), kName, nullptr), 0);
  EXPECT_EQ(reader()->table->count(reader()), 0u);
  EXPECT_EQ(reader()->table->find(reader(), kName), nullptr);
  EXPECT_EQ(reader()->table->set(reader(), kName, nullptr), 0);  // absent: nothing
}

TEST_F(PropertySetTest, BlocksAndSixtyFourBitValues) {
  const unsigned char bytes[] = {1, 2, 3, 4, 5};
  // For a block, first holds the pointer and second the length, here 5.
  const ZemPropValue block = MakePointerValue(bytes, sizeof(bytes));
  ASSERT_EQ(reader()->table->set(reader(), 0x10000010, &block), 0);
  const ZemPropValue* stored = reader()->table->find(reader(), 0x10000010);
  ASSERT_NE(stored, nullptr);
  // The stored pointer differs from the caller's, so the set keeps its own copy of the five bytes.
  EXPECT_NE(stored->first, block.first);
  EXPECT_EQ(stored->second, 5u);
  EXPECT_EQ(memcmp(reinterpret_cast<const void*>(stored->first), bytes, 5), 0);
  ASSERT_EQ(PropertySetUint64(set_, 0x5000129, 0x0123456789ABCDEFull), 0);
  // All 64 bits come back, not just the low half.
  EXPECT_EQ(Value64(*reader()->table->find(reader(), 0x5000129)), 0x0123456789ABCDEFull);
  ASSERT_EQ(PropertySetUint64(set_, 0x5000129, 7), 0);
  EXPECT_EQ(Value64(*reader()->table->find(reader(), 0x5000129)), 7u);
}

TEST_F(PropertySetTest, ObjectsHoldOneReferenceWhileStored) {
  Counted a{{&kCountedTable}, 1}, b{{&kCountedTable}, 1};
  const ZemPropValue va = MakePointerValue(&a), vb = MakePointerValue(&b);
  constexpr uint32_t kObject = 0x20000001;
  ASSERT_EQ(reader()->table->set(reader(), kObject, &va), 0);
  // Storing the object takes one reference: 1 becomes 2.
  EXPECT_EQ(a.references, 2);
  ASSERT_EQ(reader()->table->set(reader(), kObject, &va), 0);  // the same: no change
  EXPECT_EQ(a.references, 2);
  // Replacing a with b releases a (back to 1) and takes b (up to 2).
  ASSERT_EQ(reader()->table->set(reader(), kObject, &vb), 0);
  EXPECT_EQ(a.references, 1);
  EXPECT_EQ(b.references, 2);
  ASSERT_EQ(reader()->table->set(reader(), 0x28000002, &va), 0);  // bit 3 of the top byte too
  // Stored under a second id, a gets a second reference held by the set.
  EXPECT_EQ(a.references, 2);
  // Removing kObject gives back the set's reference to b.
  ASSERT_EQ(reader()->table->set(reader(), kObject, nullptr), 0);
  EXPECT_EQ(b.references, 1);
  // Clearing releases every entry still stored, so a drops back to its caller's single reference.
  PropertySetClear(set_);
  EXPECT_EQ(a.references, 1);
  EXPECT_EQ(reader()->table->count(reader()), 0u);
}

TEST_F(PropertySetTest, DescendingIdsComeBackInAscendingOrderPastGrowth) {
  std::vector<uint32_t> ids;
  // Inserts ids 120, 117, …, 3 in that order with value i, so every insert lands before all
  // existing entries and the storage has to grow past its first size.
  for (uint32_t i = 40; i > 0; --i) {
    ASSERT_EQ(PropertySetUint64(set_, i * 3, i), 0);
    ids.push_back(i * 3);
  }
  ASSERT_EQ(reader()->table->count(reader()), 40u);
  for (uint32_t id : ids) {
    const ZemPropValue* v = reader()->table->find(reader(), id);
    ASSERT_NE(v, nullptr) << id;
    EXPECT_EQ(Value64(*v), id / 3);
  }
  // 4 is no multiple of 3, so no entry has it.
  EXPECT_EQ(reader()->table->find(reader(), 4), nullptr);
  uint32_t previous = 0;
  for (uint32_t i = 0; i < 40; ++i) {
    ZemPropValue v{};
    // getAt returns the id at index i; strictly rising ids show the entries are kept sorted by id
    // whatever the insert order.
    const uint32_t id = reader()->table->getAt(reader(), i, &v);
    EXPECT_GT(id, previous);
    previous = id;
  }
  // An index past the last entry returns id 0 and accepts a null output.
  EXPECT_EQ(reader()->table->getAt(reader(), 40, nullptr), 0u);
}

TEST_F(PropertySetTest, CopyFromTakesEveryEntryAndOwnsItsCopies) {
  PropertySet* other = CreatePropertySet(heap_.get());
  ASSERT_EQ(PropertySetString(other, 0x6000001, "text"), 0);
  ASSERT_EQ(PropertySetUint64(other, 0x2000002, 9), 0);
  ASSERT_EQ(PropertySetUint64(set_, 0x2000002, 1), 0);
  // Copies both entries: the string is added and 0x2000002 is overwritten from 1 to 9, leaving 2
  // entries.
  ASSERT_EQ(TableOf(set_)->copyFrom(set_, AsReader(other)), 0);
  // Releasing the source before reading shows the copies belong to set_; TearDown's live check
  // also proves the source freed everything.
  PropertySetRelease(other);
  EXPECT_EQ(reader()->table->count(reader()), 2u);
  EXPECT_STREQ(reinterpret_cast<const char*>(reader()->table->find(reader(), 0x6000001)->first),
               "text");
  EXPECT_EQ(Value64(*reader()->table->find(reader(), 0x2000002)), 9u);
  // Copying a set into itself returns 0 and leaves the entry count at 2.
  EXPECT_EQ(TableOf(set_)->copyFrom(set_, AsReader(set_)), 0);  // itself: unchanged
  EXPECT_EQ(reader()->table->count(reader()), 2u);
}

TEST_F(PropertySetTest, OutOfMemoryLeavesTheSetAsItWas) {
  ASSERT_EQ(PropertySetString(set_, 0x6000001, "kept"), 0);
  // FailAfter(0) makes the next allocation fail; FailAfter(-1) turns failing off again.
  heap_.FailAfter(0);
  // Replacing an existing string fails with this code and the old value "kept" stays in place.
  EXPECT_EQ(static_cast<uint32_t>(PropertySetString(set_, 0x6000001, "other")), 0x80000041u);
  // A new id fails the same way and adds no entry, so the count is still 1.
  EXPECT_EQ(static_cast<uint32_t>(PropertySetString(set_, 0x6000002, "new")), 0x80000041u);
  heap_.FailAfter(-1);
  EXPECT_EQ(reader()->table->count(reader()), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(reader()->table->find(reader(), 0x6000001)->first),
               "kept");
  // The first reserved slot only returns a fixed error code.
  EXPECT_EQ(static_cast<uint32_t>(TableOf(set_)->reserved[0](set_)), 0x80000043u);
  // Without an allocator no set is made.
  EXPECT_EQ(CreatePropertySet(nullptr), nullptr);
}

TEST(ParameterList, OwnNodesFirstThenTheParent) {
  fakes::EngineAllocator heap;
  PropertySet* parent = CreatePropertySet(heap.get());
  ASSERT_EQ(PropertySetUint64(parent, 0x2000001, 11), 0);
  ASSERT_EQ(PropertySetUint64(parent, 0x2001070, 99), 0);
  // One node for 0x2001070 with value 2, an id the parent also holds with 99.
  ParameterNode node{MakeValue64(2), nullptr, 0x2001070};
  ParameterList list;
  InitParameterList(&list, AsReader(parent), &node);
  ZemPropertyReader* r = &list.face;
  // The node's 2 hides the parent's 99 for the same id.
  EXPECT_EQ(Value64(*r->table->find(r, 0x2001070)), 2u);
  EXPECT_EQ(Value64(*r->table->find(r, 0x2000001)), 11u);
  EXPECT_EQ(r->table->find(r, 0x2000003), nullptr);
  // Count is 1 node plus 2 parent entries; the hidden parent entry still counts, giving 3.
  EXPECT_EQ(r->table->count(r), 3u);
  ZemPropValue v{};
  // getAt numbers the own nodes first, then the parent's entries in their ascending id order, so
  // index 2 yields the parent's 0x2001070 with 99.
  EXPECT_EQ(r->table->getAt(r, 0, &v), 0x2001070u);
  EXPECT_EQ(r->table->getAt(r, 1, &v), 0x2000001u);
  EXPECT_EQ(r->table->getAt(r, 2, &v), 0x2001070u);
  EXPECT_EQ(Value64(v), 99u);
  const ZemPropValue seven = MakeValue64(7);
  EXPECT_EQ(r->table->set(r, 0x2000005, &seven), 0);  // goes to the parent
  EXPECT_EQ(Value64(*PropertyFind(parent, 0x2000005)), 7u);
  ParameterList orphan;
  // A list with no parent to pass writes on to.
  InitParameterList(&orphan, nullptr, &node);
  // Without a parent a set fails with this code.
  EXPECT_EQ(static_cast<uint32_t>(orphan.face.table->set(&orphan.face, 1, &seven)), 0x8000004Cu);
  EXPECT_EQ(orphan.face.table->count(&orphan.face), 1u);
  // Only the one node counts, so index 1 is past the end and returns 0.
  EXPECT_EQ(orphan.face.table->getAt(&orphan.face, 1, nullptr), 0u);
  PropertySetRelease(parent);
  // Only the parent allocated anything; the lists themselves are plain stack objects.
  EXPECT_EQ(heap.live(), 0);
}

TEST(CountedString, AssignCopyAndFree) {
  fakes::EngineAllocator heap;
  // A null first argument means there is no old string to reuse or free.
  char* s = AssignCString(nullptr, "bases", heap.get());
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "bases");
  // The length and allocator are stored alongside the characters and read back here.
  EXPECT_EQ(CountedLength(s), 5u);
  EXPECT_EQ(CountedAllocator(s), heap.get());
  // AssignText copies only the first 3 characters, giving "abc".
  s = AssignText(s, "abcdef", 3, heap.get());
  EXPECT_STREQ(s, "abc");
  // Still one live block: reassigning did not leave "bases" allocated beside "abc".
  EXPECT_EQ(heap.live(), 1);
  char* copy = CopyString(nullptr, s);
  EXPECT_STREQ(copy, "abc");
  EXPECT_NE(copy, s);
  // Copying null frees the destination and returns null.
  copy = CopyString(copy, nullptr);
  EXPECT_EQ(copy, nullptr);
  s = AssignCString(s, nullptr, heap.get());
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(CountedLength(nullptr), 0u);
  // Both strings are gone, so the fake heap has nothing live.
  EXPECT_EQ(heap.live(), 0);
  heap.FailAfter(0);
  // A failed allocation makes AssignCString return null.
  EXPECT_EQ(AssignCString(nullptr, "x", heap.get()), nullptr);
  heap.FailAfter(-1);
}

TEST(PathFunctions, DirectoryStemAndSlashes) {
  struct Case {
    const char* path;
    // Includes the trailing slash: "/b/zembase.mft" gives 3 for "/b/", and "zembase.mft" with no
    // slash gives 0.
    size_t directory;
    // Counted from the start up to the last dot of the file name: "/b/zembase.mft" gives 10;
    // "/b.d/zembase" gives its full 12 because its only dot is in the folder; "a.b.c" gives 3.
    size_t stem;
  };
  const Case cases[] = {
      {nullptr, 0, 0}, {"", 0, 0}, {"zembase.mft", 0, 7}, {"/b/zembase.mft", 3, 10},
      {"/b.d/zembase", 5, 12}, {"b/", 2, 2}, {"b/x.", 2, 3}, {"a.b.c", 0, 3}, {"/", 1, 1},
      {"dir.v2/file", 7, 11},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DirectoryPartLength(c.path), c.directory) << (c.path ? c.path : "null");
    EXPECT_EQ(StemLength(c.path), c.stem) << (c.path ? c.path : "null");
  }
  // Only the slashes before the first other character count: 3 here, the later one is ignored.
  EXPECT_EQ(LeadingSlashCount("///x/"), 3u);
  EXPECT_EQ(LeadingSlashCount("x"), 0u);
  EXPECT_EQ(LeadingSlashCount(nullptr), 0u);
  char folder[4096];
  // Writes the running executable's folder with a trailing slash.
  ASSERT_EQ(ExecutableFolder(folder, sizeof(folder)), 0);
  char exe[4096];
  // readlink does not end the string, so one byte is kept free for the terminator.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  // rfind with position 0 is 0 only when the executable path starts with folder.
  EXPECT_EQ(std::string(exe).rfind(folder, 0), 0u);
  EXPECT_EQ(folder[strlen(folder) - 1], '/');
  // No slash after the folder means folder is the executable's whole directory part.
  EXPECT_EQ(strchr(exe + strlen(folder), '/'), nullptr);
  // A zero-size buffer is refused with an error code.
  EXPECT_EQ(static_cast<uint32_t>(ExecutableFolder(folder, 0)), 0x80000046u);
}

}  // namespace
}  // namespace engine
}  // namespace zemsdk
