// Root allocator, top heaps, strings and byte vectors over a recording
// allocation table that knows every live block and the value it came with.
#include "zemsdk/engine/loader/host_allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "loader_test_util.h"

namespace zemsdk {
namespace engine {
namespace {

// Allocation functions that remember each live block and the value it was
// taken with; fresh blocks are filled with 0xAA so clearing is visible.
struct Recorder {
  // Value passed at allocation, checked again on release.
  std::map<void*, void*> live;  // block -> value
  // Requested size of each live block, used to know how much a reallocation copies.
  std::map<void*, size_t> sizes;
  int allocations = 0, frees = 0, zeroedCalls = 0;
  // Makes the next Alloc or Realloc return null once and then clears itself.
  bool failNext = false;
  // When false, the table's zeroed slot is null, so the allocator under test must clear blocks
  // itself.
  bool withZeroed = true;

  ZemAllocTable Table() {
    ZemAllocTable t{Alloc, Realloc, Release, withZeroed ? Zeroed : nullptr};
    return t;
  }
  // The table slots are plain functions that receive only the value, so they reach the recorder of
  // the running test through this pointer.
  static Recorder* current;
  static void* Alloc(void* value, size_t size) {
    // The comma expression clears the flag and returns null in one step.
    if (current->failNext) return current->failNext = false, nullptr;
    // Size 0 still takes a one-byte block, so every request yields a distinct live address.
    void* p = malloc(size == 0 ? 1 : size);
    // The 0xAA fill makes any byte the allocator fails to clear visible to AllZero.
    memset(p, 0xAA, size);
    current->live[p] = value;
    current->sizes[p] = size;
    ++current->allocations;
    return p;
  }
  // Goes through Alloc, so failNext, the fill and the records apply; only then is the block
  // cleared.
  static void* Zeroed(void* value, size_t size) {
    ++current->zeroedCalls;
    void* p = Alloc(value, size);
    if (p != nullptr) memset(p, 0, size);
    return p;
  }
  static void* Realloc(void* value, void* block, size_t size) {
    if (current->failNext) return current->failNext = false, nullptr;
    // Reallocating a block the recorder doesn't know is a test failure.
    EXPECT_EQ(current->live.count(block), 1u);
    current->live.erase(block);
    // Always move, so stale neighbour links would show.
    void* p = malloc(size);
    const size_t old = current->sizes[block];
    memcpy(p, block, old < size ? old : size);
    free(block);
    current->sizes.erase(block);
    current->sizes[p] = size;
    // The moved block keeps the value it was taken with.
    current->live[p] = value;
    return p;
  }
  static void Release(void* value, void* block) {
    auto it = current->live.find(block);
    // A block missing from live was freed twice or never allocated here.
    ASSERT_NE(it, current->live.end()) << "freed twice or never taken";
    // Release must be passed the same value the block was allocated with.
    EXPECT_EQ(it->second, value);
    current->live.erase(it);
    current->sizes.erase(block);
    ++current->frees;
    free(block);
  }
};
Recorder* Recorder::current = nullptr;

class HostAllocatorTest : public ::testing::Test {
 protected:
  // Points the static hook at this test's recorder before any allocation.
  void SetUp() override { Recorder::current = &rec_; }
  void TearDown() override {
    // Every block the recorder handed out must be freed by the end of the test.
    EXPECT_TRUE(rec_.live.empty()) << rec_.live.size() << " blocks leaked";
  }
  // table_ and rootValue_ are members, so their addresses stay valid for the whole test.
  ZemRootAllocator* MakeRoot() {
    table_ = rec_.Table();
    ZemRootAllocator* root = nullptr;
    EXPECT_EQ(CreateRootAllocator(&table_, &rootValue_, &root), kZemOk);
    return root;
  }
  Recorder rec_;
  ZemAllocTable table_{};
  int rootValue_ = 0;
};

bool AllZero(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

TEST_F(HostAllocatorTest, RootAllocatesZeroFilledBlocksWithTheirSizeInFront) {
  // Runs once with the zeroed slot and once without; both must give cleared blocks.
  for (bool zeroed : {true, false}) {
    rec_.withZeroed = zeroed;
    ZemRootAllocator* root = MakeRoot();
    ZemAllocator* a = AsAllocator(root);
    // A request of 0 bytes still returns a non-null block.
    void* empty = Allocate(a, 0);
    ASSERT_NE(empty, nullptr);
    auto* p = static_cast<uint8_t*>(Allocate(a, 100));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(AllZero(p, 100));
    uint32_t stored;
    // The first 4 bytes of the header hold the block's full size, header included: 100 +
    // kRootHeaderSize.
    memcpy(&stored, p - kRootHeaderSize, 4);
    EXPECT_EQ(stored, 100 + kRootHeaderSize);
    // The recorded block starts at the header, and it was taken with the root's value.
    EXPECT_EQ(rec_.live.at(p - kRootHeaderSize), &rootValue_);
    // Both blocks count with their headers: (0 + H) + (100 + H).
    EXPECT_EQ(root->accounting.bytesInUse, 100 + 2 * kRootHeaderSize);
    EXPECT_EQ(rec_.zeroedCalls > 0, zeroed);
    Free(a, p);
    Free(a, empty);
    // Freeing null does nothing and leaves the count untouched.
    Free(a, nullptr);
    EXPECT_EQ(root->accounting.bytesInUse, 0u);
    DestroyRootAllocator(root);
    // Reset so the next round checks the zeroed-call count afresh.
    rec_.zeroedCalls = 0;
  }
}

TEST_F(HostAllocatorTest, ReallocateEdgeCases) {
  ZemRootAllocator* root = MakeRoot();
  ZemTopHeap* top = CreateTopHeap(root, &rootValue_);
  ASSERT_NE(top, nullptr);
  // The same edge cases must hold for the root and for a top heap.
  for (ZemAllocator* a : {AsAllocator(root), AsAllocator(top)}) {
    SCOPED_TRACE(a == AsAllocator(root) ? "root" : "top heap");
    // Reallocating null allocates, and the block is cleared.
    auto* p = static_cast<uint8_t*>(Reallocate(a, nullptr, 24));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(AllZero(p, 24));
    memset(p, 7, 24);
    const int freesBefore = rec_.frees;
    rec_.failNext = true;
    // A failed reallocation returns null and leaves the old block and its bytes in place.
    EXPECT_EQ(Reallocate(a, p, 4096), nullptr);
    EXPECT_EQ(p[23], 7) << "a failed reallocation keeps the old block";
    // The retry moves the block, because the recorder always moves, and the first 24 bytes come
    // along.
    auto* q = static_cast<uint8_t*>(Reallocate(a, p, 4096));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q[0], 7);
    EXPECT_EQ(q[23], 7);
    // Size 0 frees the block and returns null; exactly one free reaches the table.
    EXPECT_EQ(Reallocate(a, q, 0), nullptr);
    EXPECT_EQ(rec_.frees, freesBefore + 1);
  }
  // With all its blocks gone, the top heap's count holds only its own object.
  EXPECT_EQ(top->accounting.bytesInUse, sizeof(ZemTopHeap));
  DestroyTopHeap(top);
  EXPECT_EQ(root->accounting.bytesInUse, 0u);
  DestroyRootAllocator(root);
}

TEST_F(HostAllocatorTest, TopHeapFreesEveryLiveBlockOnceAndKeepsLinksAcrossMoves) {
  ZemRootAllocator* root = MakeRoot();
  int heapValue = 0;
  ZemTopHeap* top = CreateTopHeap(root, &heapValue);
  ASSERT_NE(top, nullptr);
  // The heap object itself is allocated with the value the heap was created with.
  EXPECT_EQ(rec_.live.at(top), &heapValue);
  ZemAllocator* a = AsAllocator(top);
  void* blocks[6];
  for (int i = 0; i < 6; ++i) blocks[i] = Allocate(a, 16 + i);
  // Each top-heap block has kTopHeaderSize bytes of header in front and carries the heap's value.
  for (void* b : blocks)
    EXPECT_EQ(rec_.live.at(static_cast<char*>(b) - kTopHeaderSize), &heapValue);
  // Move the middle and the last block, free the first: the list must still
  // reach every remaining block at its new address.
  blocks[2] = Reallocate(a, blocks[2], 5000);
  blocks[5] = Reallocate(a, blocks[5], 7000);
  Free(a, blocks[0]);
  const int before = rec_.frees;
  DestroyTopHeap(top);
  // Destroying the heap frees the five remaining blocks and its own object, each once.
  EXPECT_EQ(rec_.frees - before, 6) << "five blocks and the heap object";
  EXPECT_EQ(root->accounting.bytesInUse, 0u);
  DestroyRootAllocator(root);
}

TEST_F(HostAllocatorTest, HostTableSlots) {
  ZemRootAllocator* root = MakeRoot();
  ZemTopHeap* top = CreateTopHeap(root, nullptr);
  // The face's table is the host allocator table, with slots beyond the ones Allocate and Free
  // use.
  const auto* rt = reinterpret_cast<const ZemHostAllocatorTable*>(root->face.table);
  const auto* tt = reinterpret_cast<const ZemHostAllocatorTable*>(top->face.table);
  EXPECT_EQ(rt->headerSize(&root->face), kRootHeaderSize);
  EXPECT_EQ(tt->headerSize(&top->face), kTopHeaderSize);
  // Each of the four reserved slots returns the same error result for both kinds.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(U(rt->reserved[i](root)), 0x80000043u);
    EXPECT_EQ(U(tt->reserved[i](top)), 0x80000043u);
  }
  EXPECT_EQ(rt->accounting(&root->face), &root->accounting);
  EXPECT_EQ(tt->accounting(&top->face), &top->accounting);
  // The deleting destructors stand in for DestroyTopHeap and DestroyRootAllocator; the heap goes
  // before its root.
  tt->deletingDestructor(&top->face);
  rt->deletingDestructor(&root->face);
}

TEST_F(HostAllocatorTest, CreationFailures) {
  ZemRootAllocator* root = nullptr;
  table_ = rec_.Table();
  // The root object's own allocation fails, so creation reports an error and leaves root null.
  rec_.failNext = true;
  EXPECT_EQ(U(CreateRootAllocator(&table_, nullptr, &root)), 0x80000041u);
  EXPECT_EQ(root, nullptr);
  // A null output pointer is refused.
  EXPECT_EQ(U(CreateRootAllocator(&table_, nullptr, nullptr)), 0x80000046u);
  // The C library table when none is given.
  ASSERT_EQ(CreateRootAllocator(nullptr, nullptr, &root), kZemOk);
  void* p = Allocate(AsAllocator(root), 10);
  EXPECT_NE(p, nullptr);
  Free(AsAllocator(root), p);
  DestroyRootAllocator(root);
  root = MakeRoot();
  // A top heap whose object cannot be allocated is not created, and the root's count stays at
  // zero.
  rec_.failNext = true;
  EXPECT_EQ(CreateTopHeap(root, nullptr), nullptr);
  EXPECT_EQ(root->accounting.bytesInUse, 0u);
  DestroyRootAllocator(root);
}

// Scanning threads allocate through one root at once, each through top heaps
// of its own: the shared count loses no update (ThreadSanitizer sees the
// races a plain update would have).
TEST(HostAllocatorThreads, SharedCountIsExactUnderConcurrentUse) {
  ZemRootAllocator* root = nullptr;
  ASSERT_EQ(CreateRootAllocator(nullptr, nullptr, &root), kZemOk);
  constexpr int kThreads = 6;
  constexpr int kBlocks = 2000;
  std::vector<ZemTopHeap*> heaps(kThreads);
  std::vector<std::vector<void*>> rootBlocks(kThreads);
  // Sizes cycle through 1 to 97.
  const auto blockSize = [](int i) { return static_cast<size_t>(1 + i % 97); };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread creates its own top heap over the shared root and writes only its own slots of
    // heaps and rootBlocks.
    threads.emplace_back([&, t] {
      heaps[t] = CreateTopHeap(root, nullptr);
      ASSERT_NE(heaps[t], nullptr);
      for (int i = 0; i < kBlocks; ++i) {
        // Churn through the top heap; keep every root block until the end.
        void* p = Allocate(AsAllocator(heaps[t]), blockSize(i));
        ASSERT_NE(p, nullptr);
        // Each top-heap block is moved to twice its size before the even ones are freed.
        p = Reallocate(AsAllocator(heaps[t]), p, 2 * blockSize(i));
        ASSERT_NE(p, nullptr);
        if (i % 2 == 0) Free(AsAllocator(heaps[t]), p);
        rootBlocks[t].push_back(Allocate(AsAllocator(root), blockSize(i)));
        ASSERT_NE(rootBlocks[t].back(), nullptr);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Root blocks, the odd top-heap blocks still live and the heap objects.
  uint64_t expected = 0;
  // Per thread, each root block counts with its root header, each odd top-heap block counts at
  // double size with a top header, e.g. i = 1 adds 2 + kRootHeaderSize and 4 + kTopHeaderSize;
  // each heap object adds sizeof(ZemTopHeap).
  for (int i = 0; i < kBlocks; ++i) {
    expected += blockSize(i) + kRootHeaderSize;
    if (i % 2 == 1) expected += 2 * blockSize(i) + kTopHeaderSize;
  }
  expected = kThreads * (expected + sizeof(ZemTopHeap));
  EXPECT_EQ(root->accounting.bytesInUse, expected);
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    // Freeing runs concurrently as well, so the count must come back to exactly zero.
    threads.emplace_back([&, t] {
      for (void* p : rootBlocks[t]) Free(AsAllocator(root), p);
      DestroyTopHeap(heaps[t]);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(root->accounting.bytesInUse, 0u);
  DestroyRootAllocator(root);
}

// ---- strings and byte vectors -------------------------------------------------------

class ContainersTest : public HostAllocatorTest {
 protected:
  // Every container test allocates through a fresh root.
  void SetUp() override {
    HostAllocatorTest::SetUp();
    root_ = MakeRoot();
  }
  // The root goes before the base check, so blocks it still holds show as leaks.
  void TearDown() override {
    DestroyRootAllocator(root_);
    HostAllocatorTest::TearDown();
  }
  ZemAllocator* a() { return AsAllocator(root_); }
  ZemRootAllocator* root_ = nullptr;
};

TEST_F(ContainersTest, StringGrowsAsSpecified) {
  struct Case {
    uint32_t from, to, capacity;
  } cases[] = {{0, 1, 16}, {16, 40, 40}, {20, 30, 40}, {40, 41, 80}, {0, 16, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    ZemString s;
    StringInit(&s, a());
    // A fresh string already reads as "", before any allocation.
    EXPECT_STREQ(s.data, "");
    if (c.from != 0) {
      ASSERT_TRUE(StringGrow(&s, c.from));
    }
    // From an empty string a request of 16 or more is taken as it is, so capacity equals from.
    EXPECT_EQ(s.capacity, c.from);
    ASSERT_TRUE(StringGrow(&s, c.to));
    EXPECT_EQ(s.capacity, c.capacity);
    StringRelease(&s);
  }
  ZemString broken;
  StringInit(&broken, a());
  // Doubling 0x80000001 overflows 32 bits, so the growth is refused.
  broken.capacity = 0x80000001u;
  EXPECT_FALSE(StringGrow(&broken, 1));
  broken.capacity = 0x7FFFFFFFu;  // would need 0xFFFFFFFF + 1 bytes
  broken.length = 0;
  EXPECT_FALSE(StringGrow(&broken, 0xFFFFFFFFu));
}

TEST_F(ContainersTest, StringAssignAndAppendKeepTheTerminator) {
  ZemString s;
  StringInit(&s, a());
  // Without a length, the whole C string is taken.
  ASSERT_TRUE(StringAssign(&s, "abc"));
  EXPECT_STREQ(s.data, "abc");
  ASSERT_TRUE(StringAppend(&s, "defghijklmnopqrstu", 18));
  EXPECT_STREQ(s.data, "abcdefghijklmnopqrstu");
  EXPECT_EQ(s.length, 21u);
  // Appending the string to itself across a regrowth.
  ASSERT_TRUE(StringAppend(&s, s.data, s.length));
  EXPECT_EQ(std::string(s.data), std::string("abcdefghijklmnopqrstu") + "abcdefghijklmnopqrstu");
  // The source lies inside s's own data, two bytes from index 3.
  ASSERT_TRUE(StringAssign(&s, s.data + 3, 2));
  EXPECT_STREQ(s.data, "de");
  ASSERT_TRUE(StringAssign(&s, "", 0));
  EXPECT_STREQ(s.data, "");
  // The failed first growth leaves t empty and still reading as "".
  rec_.failNext = true;
  ZemString t;
  StringInit(&t, a());
  EXPECT_FALSE(StringAppend(&t, "x", 1));
  EXPECT_STREQ(t.data, "");
  StringRelease(&s);
  StringRelease(&t);
}

TEST_F(ContainersTest, ByteVectorInsertsAndRefusesOutOfRange) {
  ZemByteVector v;
  ByteVectorInit(&v, a());
  // The first insert into an empty vector gets the minimum capacity of 16.
  ASSERT_NE(ByteVectorInsert(&v, 0, "world", 5), nullptr);
  EXPECT_EQ(v.capacity, 16u);
  ASSERT_NE(ByteVectorInsert(&v, 0, "hello ", 6), nullptr);
  // A null source reserves a one-byte gap at index 5 and returns its address for the caller to
  // fill.
  uint8_t* gap = ByteVectorInsert(&v, 5, nullptr, 1);
  ASSERT_NE(gap, nullptr);
  *gap = ',';
  EXPECT_EQ(std::string(reinterpret_cast<char*>(v.data), v.length), "hello, world");
  const uint32_t capacity = v.capacity;
  // An index past the length is refused.
  EXPECT_EQ(ByteVectorInsert(&v, v.length + 1, "x", 1), nullptr);
  // A length that would overflow is refused, and contents and capacity stay as they were.
  EXPECT_EQ(ByteVectorInsert(&v, 0, "x", 0xFFFFFFFFu), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(v.data), v.length), "hello, world");
  EXPECT_EQ(v.capacity, capacity);
  // A source inside the vector, copied before it moves.
  ASSERT_NE(ByteVectorInsert(&v, 0, v.data + 7, 5), nullptr);
  // Bytes 7 to 11 of "hello, world" are "world", now in front.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(v.data), v.length), "worldhello, world");
  ASSERT_TRUE(ByteVectorErase(&v, 0, 5));
  // A range from 10 to 20 runs past the length of 12 and is refused.
  EXPECT_FALSE(ByteVectorErase(&v, 10, 10));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(v.data), v.length), "hello, world");
  rec_.failNext = true;
  // A failed growth keeps the contents.
  EXPECT_EQ(ByteVectorInsert(&v, 0, v.data, v.capacity), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(v.data), v.length), "hello, world");
  ByteVectorRelease(&v);
  // Release leaves data null.
  EXPECT_EQ(v.data, nullptr);
}

TEST_F(ContainersTest, ByteVectorGrowsGeometrically) {
  ZemByteVector v;
  ByteVectorInit(&v, a());
  const int before = rec_.allocations;
  for (uint32_t i = 0; i < 10000; ++i) {
    const uint8_t b = static_cast<uint8_t>(i);
    ASSERT_NE(ByteVectorInsert(&v, v.length, &b, 1), nullptr);
  }
  // Starting at 16 and doubling, 16384 is the first capacity to hold 10000 bytes: eleven sizes,
  // within the bound of 12.
  EXPECT_LE(rec_.allocations - before, 12) << "one regrowth per doubling";
  // Doubling keeps the capacity at most twice the length.
  EXPECT_LE(v.capacity, 2 * v.length);
  for (uint32_t i = 0; i < 10000; ++i) ASSERT_EQ(v.data[i], static_cast<uint8_t>(i));
  ASSERT_TRUE(ByteVectorReserve(&v, 100));
  const uint32_t capacity = v.capacity;
  ASSERT_TRUE(ByteVectorReserve(&v, 100));
  EXPECT_EQ(v.capacity, capacity) << "no growth when the room is there";
  ByteVectorRelease(&v);
}

}  // namespace
}  // namespace engine
}  // namespace zemsdk
