// Typed-data tree: values, arrays, paths, uniqueness, walks, copies and the
// allocation pair.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "td_test_support.h"

namespace {

using td_test::DumpRoots;

// The id used for every fixture root; tests compare against it when adding values and nodes.
constexpr uint32_t kRoot = TD_MAKE_ID(TD_TYPE_NONE, 0);

// SetUp records the live byte count before the root exists. TearDown frees the root's whole chain
// and requires live bytes to be back at that count, so everything a test creates must hang under
// root_ or be freed by the test.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    td_test::InstallAllocators();
    baseline_ = td_test::LiveBytes();
    root_ = TD_CreateNode(nullptr, nullptr, kRoot, nullptr, 0);
    ASSERT_NE(root_, nullptr);
  }
  void TearDown() override {
    td_test::FreeRoots(root_);
    EXPECT_EQ(td_test::LiveBytes(), baseline_) << "tree memory not returned";
  }
  // Returns null when the id is refused, so tests may use it to check refusals.
  TD_Node* Child(TD_Node* parent, uint32_t id) {
    return TD_CreateNode(parent, nullptr, id, nullptr, 0);
  }
  TD_Node* root_ = nullptr;
  size_t baseline_ = 0;
};

// Starts after the first record, which is the node's own value, so only properties are listed.
std::vector<uint32_t> PropertyIds(TD_Node* node) {
  std::vector<uint32_t> ids;
  for (TD_Value* v = TD_GetNextValue(TD_GetFirstValue(node, nullptr)); v; v = TD_GetNextValue(v))
    ids.push_back(TD_GetValueId(v));
  return ids;
}

TEST_F(TreeTest, PropertiesKeepInsertionOrderAndFindTheirOwner) {
  const uint32_t ids[] = {0x09000005, 0x05000002, 0x2A000009, 0x01000003};
  for (uint32_t id : ids) ASSERT_NE(TD_AddValue(root_, nullptr, id, nullptr, 0), nullptr);
  ASSERT_EQ(TD_RemoveValue(root_, nullptr, 0x05000002), 1);
  // A property that is removed and added again goes to the end of the order, not back to its old
  // place.
  ASSERT_NE(TD_AddValue(root_, nullptr, 0x05000002, nullptr, 0), nullptr);
  EXPECT_EQ(PropertyIds(root_),
            (std::vector<uint32_t>{0x09000005, 0x2A000009, 0x01000003, 0x05000002}));
  // Every record, the own value included, leads to its node; the sentinel
  // never shows in the enumeration.
  for (TD_Value* v = TD_GetFirstValue(root_, nullptr); v; v = TD_GetNextValue(v)) {
    EXPECT_EQ(TD_GetOwnerNode(v), root_);
    EXPECT_NE(TD_GetValueId(v), TD_ID_OWNER);
  }
  // The sentinel is skipped when values are enumerated but can still be found by its id.
  EXPECT_EQ(TD_GetOwnerNode(TD_FindValue(root_, nullptr, TD_ID_OWNER)), root_);
}

TEST_F(TreeTest, ValueIdsAreUniqueIgnoringBit31) {
  ASSERT_NE(TD_AddValue(root_, nullptr, 0x09000007, TD_BY_VALUE(5), 0), nullptr);
  struct Case {
    uint32_t id;
    const char* why;
  } cases[] = {
      {0x89000007, "differs only in bit 31"},
      {TD_ID_OWN_VALUE, "names the own value"},
      {0, "names the own value"},
      {TD_ID_OWNER, "the sentinel"},
      {kRoot, "the node's own id"},
      {0x13000001, "invalid type 19"},
      {0x41000001, "type 1 as an array"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TD_AddValue(root_, nullptr, c.id, nullptr, 0), nullptr) << c.why;
  EXPECT_EQ(TD_RemoveValue(root_, nullptr, TD_ID_OWNER), 0);
  EXPECT_EQ(TD_SetValueById(root_, nullptr, TD_ID_OWNER, TD_BY_VALUE(1), 0), 0);
  EXPECT_EQ(TD_GetOwnerNode(TD_GetFirstValue(root_, nullptr)), root_) << "the sentinel is kept";
  EXPECT_EQ(TD_RemoveValue(root_, nullptr, TD_ID_OWN_VALUE), 0);
  uint32_t v = 0;
  // A lookup with bit 31 set still finds the value stored under 0x09000007.
  EXPECT_EQ(TD_GetValueById(root_, nullptr, 0x89000007, &v, 4), 4u);
  EXPECT_EQ(v, 5u);
}

TEST_F(TreeTest, ScalarsTravelByValueOrByAddress) {
  TD_Value* u32 = TD_AddValue(root_, nullptr, 0x09000001, nullptr, 0);
  EXPECT_EQ(TD_SetValue(u32, TD_BY_VALUE(7), 8, nullptr), 0) << "size 8 on a 4-byte type";
  uint32_t stored = 0;
  // Size 4 matches the type, and size 0 means the type's own width. Both are accepted; only a
  // wrong non-zero size such as 8 is refused.
  EXPECT_EQ(TD_SetValue(u32, TD_BY_VALUE(0xDEADBEEF), 4, &stored), 1);
  EXPECT_EQ(stored, 4u);
  EXPECT_EQ(TD_SetValue(u32, TD_BY_VALUE(0x12345678), 0, nullptr), 1);
  uint32_t got32 = 0;
  EXPECT_EQ(TD_GetValue(u32, &got32, 3), 0u) << "buffer too small";
  EXPECT_EQ(TD_GetValue(u32, &got32, 4), 4u);
  EXPECT_EQ(got32, 0x12345678u);

  // A by-value scalar keeps only the type's width, so 0x1FFFF passed to a 2-byte type reads back
  // as 0xFFFF.
  TD_Value* u16 = TD_AddValue(root_, nullptr, 0x04000001, TD_BY_VALUE(0x1FFFF), 0);
  uint16_t got16 = 0;
  EXPECT_EQ(TD_GetValue(u16, &got16, 2), 2u);
  EXPECT_EQ(got16, 0xFFFF);

  const uint64_t wide = 0x1122334455667788ull;
  TD_Value* u64 = TD_AddValue(root_, nullptr, 0x10000001, &wide, 8);
  uint64_t got64 = 0;
  EXPECT_EQ(TD_GetValue(u64, &got64, 8), 8u);
  EXPECT_EQ(got64, wide);
  EXPECT_EQ(TD_SetValue(u64, nullptr, 0, nullptr), 1);
  EXPECT_EQ(TD_GetValue(u64, &got64, 8), 8u);
  EXPECT_EQ(got64, 0u) << "a null address clears";

  unsigned char sixteen[16];
  for (int i = 0; i < 16; ++i) sixteen[i] = static_cast<unsigned char>(i * 7);
  TD_Value* u128 = TD_AddValue(root_, nullptr, 0x0D000001, sixteen, 16);
  unsigned char got[16] = {};
  EXPECT_EQ(TD_GetValue(u128, got, 16), 16u);
  EXPECT_EQ(memcmp(got, sixteen, 16), 0);

  // Addresses are pointer-wide in memory.
  TD_Value* address = TD_AddValue(root_, nullptr, 0x12000002, root_, 0);
  void* back = nullptr;
  EXPECT_EQ(TD_GetValue(address, &back, sizeof(back)), sizeof(back));
  EXPECT_EQ(back, root_);
  EXPECT_EQ(TD_GetValue(TD_FindValue(root_, nullptr, 0), nullptr, 0), 0u) << "type 1 holds nothing";
}

TEST_F(TreeTest, TextsAreCopiedAndCutToTheBuffer) {
  // Size 0 for a text means the length is found from its terminator. A read then reports the
  // length including the zero: 4 for "abc".
  TD_Value* text = TD_AddValue(root_, nullptr, 0x28000001, "abc", 0);
  char two[2] = {'x', 'x'};
  // A short buffer takes as many characters as fit plus the terminator, so 2 bytes hold 'a' and a
  // zero.
  EXPECT_EQ(TD_GetValue(text, two, 2), 2u);
  EXPECT_EQ(two[0], 'a');
  EXPECT_EQ(two[1], '\0');
  EXPECT_EQ(TD_GetValue(text, nullptr, 0), 4u);
  EXPECT_EQ(TD_SetValue(text, "xyzzy", 2, nullptr), 1) << "size counts characters";
  char all[8] = {};
  // "xyzzy" with size 2 stores "xy". The read returns 3 because the zero is counted.
  EXPECT_EQ(TD_GetValue(text, all, sizeof(all)), 3u);
  EXPECT_STREQ(all, "xy");
  EXPECT_EQ(TD_SetValue(text, nullptr, 0, nullptr), 1);
  EXPECT_EQ(TD_GetValue(text, all, sizeof(all)), 0u) << "a null text yields 0";

  const uint16_t wide[] = {'h', 'i', '!', 0};
  TD_Value* wtext = TD_AddValue(root_, nullptr, 0x29000001, wide, 0);
  uint16_t out[4] = {9, 9, 9, 9};
  EXPECT_EQ(TD_GetValue(wtext, out, 8), 8u);
  EXPECT_EQ(memcmp(out, wide, 8), 0);
  EXPECT_EQ(TD_GetValue(wtext, out, 5), 4u) << "two units fit: one and the zero";
  EXPECT_EQ(out[0], 'h');
  EXPECT_EQ(out[1], 0);

  TD_Value* block = TD_AddValue(root_, nullptr, 0x2A000001, "\x01\x00\x02", 3);
  unsigned char b[2];
  EXPECT_EQ(TD_GetValue(block, nullptr, 0), 3u);
  EXPECT_EQ(TD_GetValue(block, b, 2), 2u) << "as much as fits";
  EXPECT_EQ(TD_SetValue(block, "zz", 0, nullptr), 1);
  EXPECT_EQ(TD_GetValue(block, nullptr, 0), 0u) << "size 0 empties a block";
}

TEST_F(TreeTest, ArraysGrowByTheirStep) {
  // A value declared as an array of a 4-byte type, with no initial data.
  TD_Value* a = TD_AddValue(root_, nullptr, TD_ARRAY_FLAG | 0x09000001, nullptr, 0);
  EXPECT_EQ(TD_ArrayGrowStep(a, 3), 1) << "a new array grows by 1";
  td_test::ResetAllocationMarks();
  ASSERT_EQ(TD_ArrayReserve(a, 4), 1);
  // The grow step returned above is the previous one. With step 3, reserving 4 elements from
  // capacity 0 takes two steps, which gives 6 elements, or 24 bytes.
  EXPECT_EQ(td_test::LastAllocation(), 6u * 4) << "capacity 0 + 2 steps of 3 for 4 elements";
  const uint32_t first[] = {1, 2, 3};
  const uint32_t middle[] = {10, 11};
  uint32_t stored = 0;
  ASSERT_EQ(TD_ArrayInsert(a, TD_POSITION_END, first, sizeof(first), &stored), 1);
  EXPECT_EQ(stored, 12u);
  ASSERT_EQ(TD_ArrayInsert(a, 1, middle, sizeof(middle) + 3, nullptr), 1) << "whole elements only";
  uint32_t got[8] = {};
  // Reading from index 0 returns every element from there on: 5 elements of 4 bytes, 20 bytes in
  // all.
  EXPECT_EQ(TD_ArrayGet(a, 0, got, sizeof(got)), 20u);
  EXPECT_EQ(std::vector<uint32_t>(got, got + 5), (std::vector<uint32_t>{1, 10, 11, 2, 3}));
  const uint32_t tail[] = {7, 8, 9};
  EXPECT_EQ(TD_ArraySet(a, 3, tail, sizeof(tail)), 12u) << "overwrites two, appends one";
  EXPECT_EQ(TD_ArrayCount(a), 6u);
  EXPECT_EQ(TD_ArraySet(a, 7, tail, 4), 0u) << "beyond the count";
  // Six elements remain, so reading from index 4 with no buffer reports the 8 bytes of the last
  // two.
  EXPECT_EQ(TD_ArrayGet(a, 4, nullptr, 0), 8u);
  EXPECT_EQ(TD_ArrayGet(a, 4, got, 7), 4u) << "as many whole elements as fit";
  EXPECT_EQ(got[0], 8u);
  EXPECT_EQ(TD_ArrayGet(a, 6, got, 4), 0u);
  ASSERT_EQ(TD_SetValue(a, nullptr, 0, nullptr), 1);
  EXPECT_EQ(TD_ArrayCount(a), 0u) << "no data clears the elements";
}

TEST_F(TreeTest, TextAndBlockArraysOwnTheirElements) {
  TD_Value* texts = TD_AddValue(root_, nullptr, TD_ARRAY_FLAG | 0x28000001, nullptr, 0);
  // The texts take 4, 6 and 5 bytes with their zeros ("one", "three", "zero"), and ArraySet then
  // puts the 5-byte "ONE!" in place of "one". That gives 5 + 5 + 6 = 16 bytes for the whole array.
  ASSERT_EQ(TD_ArrayInsert(texts, TD_POSITION_END, "one", 0, nullptr), 1);
  ASSERT_EQ(TD_ArrayInsert(texts, TD_POSITION_END, "three", 5, nullptr), 1) << "zero added";
  ASSERT_EQ(TD_ArrayInsert(texts, 0, "zero", 5, nullptr), 1) << "zero given";
  EXPECT_EQ(TD_ArraySet(texts, 1, "ONE!", 0), 5u);
  char all[32] = {};
  EXPECT_EQ(TD_GetValue(texts, nullptr, 0), 16u);
  EXPECT_EQ(TD_GetValue(texts, all, sizeof(all)), 16u);
  EXPECT_EQ(std::string(all, 16), std::string("zero\0ONE!\0three\0", 16));
  // 12 bytes hold "zero" and "ONE!" with their zeros, 10 bytes. The third text would not fit
  // whole.
  EXPECT_EQ(TD_GetValue(texts, all, 12), 10u) << "whole texts only";

  TD_Value* wtexts = TD_AddValue(root_, nullptr, TD_ARRAY_FLAG | 0x29000001, nullptr, 0);
  const uint16_t unterminated[] = {'a', 'b'};
  EXPECT_EQ(TD_ArrayInsert(wtexts, TD_POSITION_END, unterminated, 3, nullptr), 0) << "odd size";
  ASSERT_EQ(TD_ArrayInsert(wtexts, TD_POSITION_END, unterminated, 4, nullptr), 1);
  uint16_t w[3] = {9, 9, 9};
  EXPECT_EQ(TD_ArrayGet(wtexts, 0, w, sizeof(w)), 6u);
  EXPECT_EQ(w[2], 0) << "a zero unit is added";

  TD_Value* blocks = TD_AddValue(root_, nullptr, TD_ARRAY_FLAG | 0x2A000001, nullptr, 0);
  EXPECT_EQ(TD_ArrayInsert(blocks, TD_POSITION_END, "x", 0, nullptr), 0) << "size must not be 0";
  ASSERT_EQ(TD_ArrayInsert(blocks, TD_POSITION_END, "ab", 2, nullptr), 1);
  ASSERT_EQ(TD_ArrayInsert(blocks, TD_POSITION_END, "cde", 3, nullptr), 1);
  char b[8] = {};
  EXPECT_EQ(TD_GetValue(blocks, b, sizeof(b)), 5u);
  EXPECT_EQ(std::string(b, 5), "abcde");

  // Copying appends the source's elements and takes its step.
  TD_Node* other = Child(root_, 0x01000001);
  // The destination starts with one element, "first". Copying appends the source's three texts,
  // which makes 4, and adopts the source's grow step of 2.
  TD_Value* copy = TD_AddValue(other, nullptr, TD_ARRAY_FLAG | 0x28000001, "first", 0);
  TD_ArrayGrowStep(texts, 2);
  ASSERT_EQ(TD_CopyValue(copy, texts), 1);
  EXPECT_EQ(TD_ArrayCount(copy), 4u);
  EXPECT_EQ(TD_ArrayGrowStep(copy, 0), 2);
  EXPECT_EQ(TD_CopyValue(copy, blocks), 0) << "types differ";
  EXPECT_EQ(TD_CopyValue(TD_FindValue(root_, nullptr, 0), copy), 0) << "array flag differs";
}

TEST_F(TreeTest, PathsFollowIdsAndPositions) {
  TD_Node* a = Child(root_, 0x01000010);
  TD_Node* picker = TD_CreateNode(a, nullptr, 0x07000020, TD_BY_VALUE(2), 0);
  TD_Node* kids[3];
  for (uint32_t i = 0; i < 3; ++i) kids[i] = Child(picker, 0x01000100 + i);
  // Each path is a list of ids ending in 0. The leading 0x81000010 matches child 0x01000010
  // because bit 31 is ignored here too.
  const uint32_t byId[] = {0x81000010, 0x07000020, 0x01000101, 0};
  EXPECT_EQ(TD_FindNode(root_, byId), kids[1]);
  const uint32_t byPosition[] = {0x01000010, 0x07000020, TD_PATH_BY_POSITION, 0};
  EXPECT_EQ(TD_FindNode(root_, byPosition), kids[2]) << "position from the type-7 own value";
  const uint32_t firstChild[] = {TD_PATH_BY_POSITION, 0};
  EXPECT_EQ(TD_FindNode(root_, firstChild), a) << "other types: the first child";
  const uint32_t missing[] = {0x01000010, 0x01000099, 0};
  EXPECT_EQ(TD_FindNode(root_, missing), nullptr);
  // A path with no ids names the starting node itself.
  const uint32_t empty[] = {0};
  EXPECT_EQ(TD_FindNode(root_, empty), root_);
  // GetId, AddValue and GetValueById all resolve the same path, so the value lands on kids[1].
  // With no starting node the path cannot be followed, so creation fails.
  EXPECT_EQ(TD_GetId(root_, byId), 0x01000101u);
  EXPECT_NE(TD_AddValue(root_, byId, 0x09000001, TD_BY_VALUE(1), 0), nullptr);
  EXPECT_EQ(TD_GetValueById(kids[1], nullptr, 0x09000001, nullptr, 0), 4u);
  EXPECT_EQ(TD_CreateNode(nullptr, byId, 0x01000001, nullptr, 0), nullptr);
}

TEST_F(TreeTest, SiblingIdsStayUnique) {
  TD_Node* a = Child(root_, 0x01010001);
  TD_Node* b = Child(root_, 0x01010002);
  EXPECT_EQ(Child(root_, 0x81010001), nullptr) << "bit 31 ignored";
  for (uint32_t bad : {0u, 0x13000000u, 0x27000000u, 0x2B000000u, 0x3F000000u, 0x41000000u})
    EXPECT_EQ(Child(root_, bad), nullptr) << std::hex << bad;
  TD_Node* loose = TD_CreateNode(nullptr, nullptr, 0x01010001, nullptr, 0);
  EXPECT_EQ(TD_AttachNode(root_, nullptr, loose, 0), nullptr) << "a child has that id";
  // The low part 7 makes loose's id distinct from a's, so it can then be attached under a.
  ASSERT_EQ(TD_SetNodeIndex(loose, nullptr, 7), 1);
  EXPECT_EQ(TD_AttachNode(a, nullptr, loose, 0), loose);
  EXPECT_EQ(TD_AttachNode(loose, nullptr, a, 0), nullptr) << "into its own subtree";
  // Attaching b as a sibling of a moves b, which is already a child of root_, so its position
  // relative to a is decided by the attach call.
  EXPECT_EQ(TD_AttachNode(a, nullptr, b, TD_ATTACH_AS_SIBLING), b);
  EXPECT_EQ(TD_SetNodeIndex(b, nullptr, 1), 0) << "would repeat a's id";
  ASSERT_NE(TD_AddValue(b, nullptr, 0x01010003, nullptr, 0), nullptr);
  EXPECT_EQ(TD_SetNodeIndex(b, nullptr, 3), 0) << "would repeat one of its own properties";
  // Group 9 for a and everything after and below it; b would collide with a.
  TD_Node* c = Child(root_, 0x01090002);
  // The group is the byte below the type. With flags 0 the change covers a, its subtree (loose)
  // and the siblings after it. Each node is skipped if its new id would collide: b, because c
  // already holds 0x01090002.
  ASSERT_EQ(TD_SetNodeGroup(a, nullptr, 0x09, 0), 1);
  EXPECT_EQ(TD_GetId(a, nullptr), 0x01090001u);
  EXPECT_EQ(TD_GetId(loose, nullptr), 0x01090007u);
  EXPECT_EQ(TD_GetId(b, nullptr), 0x01010002u) << "c already holds 0x01090002";
  EXPECT_EQ(TD_GetId(c, nullptr), 0x01090002u);
  // With these flags only a's following siblings change, so b moves to group 5. c would collide
  // with b and keeps group 9.
  ASSERT_EQ(TD_SetNodeGroup(a, nullptr, 0x05, TD_WALK_SKIP_SELF | TD_WALK_NO_CHILDREN), 1);
  EXPECT_EQ(TD_GetId(a, nullptr), 0x01090001u);
  EXPECT_EQ(TD_GetId(loose, nullptr), 0x01090007u);
  EXPECT_EQ(TD_GetId(b, nullptr), 0x01050002u);
  EXPECT_EQ(TD_GetId(c, nullptr), 0x01090002u) << "b took 0x01050002 first";
  EXPECT_EQ(TD_DetachNode(root_, nullptr), root_) << "a root stays a root";
  EXPECT_EQ(TD_GetPrevSibling(c, nullptr), b);
  // With TD_NAV_SIBLINGS the first-child and last-child calls work within the node's own sibling
  // row. From c that gives a, and from a it gives c.
  EXPECT_EQ(TD_GetFirstChild(c, nullptr, TD_NAV_SIBLINGS), a);
  EXPECT_EQ(TD_GetLastChild(a, nullptr, TD_NAV_SIBLINGS), c);
  EXPECT_EQ(TD_GetParent(loose, nullptr), a);
}

// Records the low byte of each visited id. Returning 42 at node 0x010000FF makes the walk stop and
// pass that value back.
int Record(TD_Node* node, void* user) {
  auto* seen = static_cast<std::vector<uint32_t>*>(user);
  seen->push_back(TD_GetId(node, nullptr) & 0xFF);
  return TD_GetId(node, nullptr) == 0x010000FF ? 42 : 0;
}

TEST_F(TreeTest, WalksVisitInTheOrderTheFlagsAsk) {
  // root(0) -> 1 -> {3 -> 5, 4}; 2 -> 6
  TD_Node* n1 = Child(root_, 0x01000001);
  TD_Node* n2 = Child(root_, 0x01000002);
  TD_Node* n3 = Child(n1, 0x01000003);
  Child(n1, 0x01000004);
  Child(n3, 0x01000005);
  Child(n2, 0x01000006);
  struct Case {
    TD_Node* start;
    uint32_t flags;
    std::vector<uint32_t> order;
  } cases[] = {
      {root_, 0, {0, 1, 3, 5, 4, 2, 6}},
      {n1, 0, {1, 3, 5, 4}},
      {n1, TD_WALK_SIBLINGS, {1, 3, 5, 4, 2, 6}},
      {n1, TD_WALK_SIBLINGS | TD_WALK_SIBLINGS_FIRST, {1, 2, 3, 4, 5, 6}},
      {root_, TD_WALK_SIBLINGS_FIRST, {0, 1, 2, 3, 4, 5, 6}},
      {n1, TD_WALK_SIBLINGS | TD_WALK_SKIP_SELF, {3, 5, 4, 2, 6}},
      {n1, TD_WALK_SIBLINGS | TD_WALK_NO_CHILDREN, {1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> seen;
    EXPECT_EQ(TD_Walk(c.start, nullptr, c.flags, Record, &seen), 0);
    EXPECT_EQ(seen, c.order) << "flags " << c.flags;
  }
  // 0xFF lands under n3 before the leaf 5, so the walk stops early and 0xFF is the last id
  // recorded.
  Child(n3, 0x010000FF);
  std::vector<uint32_t> seen;
  EXPECT_EQ(TD_Walk(root_, nullptr, 0, Record, &seen), 42) << "the first non-zero result";
  EXPECT_EQ(seen.back(), 0xFFu);
}

TEST_F(TreeTest, CopiesAreDeepAndReuseTheDestinationChild) {
  TD_Node* source = td_test::RandomTree(7, 25, 4);
  ASSERT_NE(source, nullptr);
  const std::string original = DumpRoots(source);

  TD_Node* whole = Child(root_, 0x01000001);
  // The copy goes under `whole` as a new child, and its dump must match the source exactly.
  TD_Node* copy = TD_CopyNode(whole, nullptr, source, 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(DumpRoots(copy), original);

  // An existing child with the source's id keeps its identity and place.
  TD_Node* reuse = Child(root_, 0x01000002);
  TD_Node* existing = TD_CreateNode(reuse, nullptr, TD_GetId(source, nullptr), nullptr, 0);
  ASSERT_NE(existing, nullptr);
  Child(existing, 0x01000777);
  TD_AddValue(existing, nullptr, 0x09000777, TD_BY_VALUE(1), 0);
  // The existing child with the source's id is returned rather than a new node. Its extra child
  // and property disappear, because its dump must equal the source's afterwards.
  EXPECT_EQ(TD_CopyNode(reuse, nullptr, source, 0), existing);
  EXPECT_EQ(DumpRoots(existing), original);

  TD_Node* childrenOnly = Child(root_, 0x01000003);
  // Copying only the children returns null even when it succeeds, so the result is checked by
  // comparing the destination's children.
  EXPECT_EQ(TD_CopyNode(childrenOnly, nullptr, source, TD_COPY_CHILDREN_ONLY), nullptr);
  EXPECT_EQ(DumpRoots(TD_GetFirstChild(childrenOnly, nullptr, 0)),
            DumpRoots(TD_GetFirstChild(source, nullptr, 0)));

  TD_Node* flat = TD_CopyNode(Child(root_, 0x01000004), nullptr, source, TD_COPY_NO_CHILDREN);
  ASSERT_NE(flat, nullptr);
  EXPECT_EQ(TD_GetFirstChild(flat, nullptr, 0), nullptr);
  EXPECT_EQ(PropertyIds(flat), PropertyIds(source));

  TD_Node* second = TD_GetNextSibling(TD_GetFirstChild(source, nullptr, 0), nullptr);
  ASSERT_NE(second, nullptr);
  TD_Node* siblings = Child(root_, 0x01000005);
  // Copies `second` and the siblings after it, so the destination's child chain must dump the same
  // as the chain that starts at `second`.
  ASSERT_NE(TD_CopyNode(siblings, nullptr, second, TD_COPY_SIBLINGS), nullptr);
  EXPECT_EQ(DumpRoots(TD_GetFirstChild(siblings, nullptr, 0)), DumpRoots(second));

  // A copy into the source's own subtree is built before it is linked.
  TD_Node* self = TD_CopyNode(source, nullptr, source, 0);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(TD_GetParent(self, nullptr), source);
  EXPECT_EQ(DumpRoots(self), original);
  td_test::FreeRoots(source);
}

TEST_F(TreeTest, DeepTreesAreCopiedWalkedAndFreedWithoutRecursion) {
  TD_Node* node = root_;
  // Builds a chain 100000 levels deep. The low part wraps at 0xFFFF, but each node is its parent's
  // only child, so no ids clash.
  for (uint32_t i = 0; i < 100000; ++i) node = Child(node, 0x01000000 | (i & 0xFFFF));
  ASSERT_NE(node, nullptr);
  // A null parent makes the copy a separate root, which the test frees itself. The original chain
  // is freed by TearDown.
  TD_Node* copy = TD_CopyNode(nullptr, nullptr, root_, 0);
  ASSERT_NE(copy, nullptr);
  size_t visited = 0;
  TD_Walk(copy, nullptr, TD_WALK_SIBLINGS_FIRST,
          [](TD_Node*, void* user) { return ++*static_cast<size_t*>(user), 0; }, &visited);
  // 100001 visits: the copied root plus the 100000 nodes below it.
  EXPECT_EQ(visited, 100001u);
  EXPECT_EQ(TD_FreeNode(copy, nullptr), 1);
}

TEST(TreeAllocatorTest, ThePairIsInstalledOncePerProcess) {
  td_test::InstallAllocators();
  struct Calls {
    int lock = 0;
    int unlock = 0;
  } calls;
  auto lock = [](void* u) { ++static_cast<Calls*>(u)->lock; };
  auto unlock = [](void* u) { ++static_cast<Calls*>(u)->unlock; };
  auto otherAllocate = [](size_t n) { return malloc(n); };
  // Once a pair is installed, installing a different pair, or one with a null free function, is
  // refused.
  EXPECT_EQ(TD_SetAllocator(otherAllocate, free), 0) << "a different pair is installed";
  EXPECT_EQ(TD_SetAllocator(td_test::TrackingAllocate, nullptr), 0);
  ASSERT_EQ(TD_ResetAllocator(), 1);
  EXPECT_EQ(TD_ResetAllocator(), 0) << "nothing installed";
  // After the reset no pair is installed, so creating a node gets no memory and fails.
  EXPECT_EQ(TD_CreateNode(nullptr, nullptr, kRoot, nullptr, 0), nullptr) << "no pair, no memory";
  ASSERT_EQ(TD_SetAllocatorEx(td_test::TrackingAllocate, td_test::TrackingFree, lock, unlock, &calls), 1);
  // Installing with lock callbacks calls each of them once, and the reset calls them once more.
  EXPECT_EQ(calls.lock, 1);
  EXPECT_EQ(calls.unlock, 1);
  ASSERT_EQ(TD_ResetAllocator(), 1);
  EXPECT_EQ(calls.lock, 2) << "reset brackets the removal with the remembered callbacks";
  EXPECT_EQ(calls.unlock, 2);
  // Puts the tracking pair back so that later tests in the process have memory.
  td_test::InstallAllocators();
}

TEST(TreeAllocatorTest, ExhaustedMemoryLeavesTheTreeAsItWas) {
  td_test::InstallAllocators();
  TD_Node* source = td_test::RandomTree(3, 12, 3);
  TD_Node* target = TD_CreateNode(nullptr, nullptr, kRoot, nullptr, 0);
  TD_Node* existing = TD_CreateNode(target, nullptr, TD_GetId(source, nullptr), nullptr, 0);
  // The existing child gets a property the source lacks, so a failed copy that had partly replaced
  // it would show in the dump.
  TD_AddValue(existing, nullptr, 0x09000001, TD_BY_VALUE(77), 0);
  const std::string before = DumpRoots(target);
  const size_t live = td_test::LiveBytes();
  // Lets n allocations succeed before the copy's next one fails, for n = 0, 1, 2 and so on. Each
  // failing copy must leave the target's dump and the live byte count unchanged. The loop stops at
  // the first copy that succeeds.
  for (long n = 0; n < 400; ++n) {
    td_test::FailAfter(n);
    TD_Node* copy = TD_CopyNode(target, nullptr, source, 0);
    // Failure injection is turned off right after the copy, so the dumps and checks below can
    // allocate normally.
    td_test::FailAfter(-1);
    if (copy != nullptr) {
      EXPECT_EQ(copy, existing);
      break;
    }
    EXPECT_EQ(DumpRoots(target), before) << "failing allocation " << n;
    EXPECT_EQ(td_test::LiveBytes(), live);
  }
  // After the loop, `existing` holds a full copy of the source. Both trees are then freed by hand,
  // because this test has no fixture.
  EXPECT_EQ(DumpRoots(existing), DumpRoots(source));
  td_test::FreeRoots(source);
  td_test::FreeRoots(target);
}

}  // namespace
