// The block heap over a parent that records every chunk: placement of the
// first blocks, merging, chunk return, reallocation, and a long random run
// checked against a model of the live blocks and the heap's own checks.
#include "zemsdk/engine/loader/block_heap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace zemsdk {
namespace engine {
namespace {

// Every block carries a header of H bytes just below its payload, so the sizes checked below count
// payload bytes only and each extra block costs another H.
constexpr uint32_t H = kBlockHeaderSize;
// Size of each ordinary chunk the heap asks its parent for; the large-request test shows that
// requests of this size and above are instead given a chunk of exactly size + H.
constexpr uint32_t kChunk = 0x8000;

// Parent allocator: remembers every live chunk and its size; can fail.
struct Parent {
  // From casts the ZemAllocator pointer straight back to the Parent, which is only correct because
  // face is the first member and so sits at offset zero.
  ZemAllocator face{&kTable};
  // Maps each chunk address to its requested size, so TearDown can count what was never returned
  // and Release can refuse an address it never handed out.
  std::map<void*, size_t> live;
  int taken = 0, returned = 0;
  // Each allocation moves this toward zero, and the call that finds it at zero fails. With failIn
  // = 1, the next allocation succeeds and the one after returns null. The counter then stays at
  // -1, so no further call fails.
  int failIn = -1;  // the n-th next allocation fails (0: the next one)

  static Parent* From(ZemAllocator* a) { return reinterpret_cast<Parent*>(a); }
  static void* Alloc(ZemAllocator* a, size_t size) {
    Parent* p = From(a);
    if (p->failIn >= 0 && p->failIn-- == 0) return nullptr;
    void* block = malloc(size);
    // Fresh memory gets a non-zero pattern, so a payload that reads back as zero proves the heap
    // cleared it rather than the memory happening to be zero.
    memset(block, 0x5C, size);
    p->live[block] = size;
    ++p->taken;
    return block;
  }
  static void* Realloc(ZemAllocator*, void*, size_t) {
    ADD_FAILURE() << "the heap never reallocates through its parent";
    return nullptr;
  }
  // A failed ASSERT in a void function returns at once, so a double or unknown release skips the
  // erase and the free and only fails the test.
  static void Release(ZemAllocator* a, void* block) {
    Parent* p = From(a);
    auto it = p->live.find(block);
    ASSERT_NE(it, p->live.end()) << "returned twice or never taken";
    p->live.erase(it);
    ++p->returned;
    free(block);
  }
  static constexpr ZemAllocatorTable kTable = {Alloc, Realloc, Release};
};

// Collects the heap's block list in link order from head, for counting blocks and reaching the
// only block after full merges.
std::vector<const ZemHeapBlock*> Blocks(const ZemBlockHeap* h) {
  std::vector<const ZemHeapBlock*> out;
  for (const ZemHeapBlock* b = h->head; b != nullptr; b = b->next) out.push_back(b);
  return out;
}
// Undoes the layout the tests rely on: the header sits immediately before the payload.
const ZemHeapBlock* BlockOf(const void* payload) {
  return reinterpret_cast<const ZemHeapBlock*>(static_cast<const char*>(payload) - H);
}
// The chunk table records its length in bytes, so dividing by the record size gives the number of
// chunks.
uint32_t ChunkCount(const ZemBlockHeap* h) { return h->chunks.length / sizeof(ZemHeapChunk); }

class BlockHeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creation already takes the first chunk from the parent, which the first test checks before
    // any allocation.
    heap_ = CreateBlockHeap(&parent_.face, kChunk);
    ASSERT_NE(heap_, nullptr);
  }
  void TearDown() override {
    if (heap_ != nullptr) {
      // CheckBlockHeap returns null when the structure is sound and otherwise a text naming what
      // broke; Check prints that text with the failure.
      EXPECT_EQ(CheckBlockHeap(heap_), nullptr);
      DestroyBlockHeap(heap_);
    }
    // Runs even when a test destroyed the heap itself and cleared heap_, so every chunk, the heap
    // object and its table must be back with the parent by now.
    EXPECT_TRUE(parent_.live.empty()) << parent_.live.size() << " chunks never returned";
  }
  void Check() {
    const char* broken = CheckBlockHeap(heap_);
    ASSERT_EQ(broken, nullptr) << broken;
  }
  Parent parent_;
  ZemBlockHeap* heap_ = nullptr;
};

TEST_F(BlockHeapTest, FirstChunkIsOneFreeBlockAndSmallBlocksComeFromItsEnd) {
  ASSERT_EQ(ChunkCount(heap_), 1u);
  auto* chunk = static_cast<char*>(reinterpret_cast<ZemHeapChunk*>(heap_->chunks.data)[0].address);
  EXPECT_EQ(parent_.live.at(chunk), kChunk);
  ASSERT_EQ(Blocks(heap_).size(), 1u);
  EXPECT_EQ(heap_->head->size, kChunk - H);
  EXPECT_EQ(heap_->head->state, kBlockFree);

  auto* p = static_cast<char*>(BlockHeapAllocate(heap_, 1));
  ASSERT_NE(p, nullptr);
  // A 1-byte request rounds up to 8 and is cut from the top of the free block. With kChunk =
  // 0x8000, the payload lands at chunk + 0x7FF8 and its header H bytes lower.
  EXPECT_EQ(p, chunk + kChunk - 8) << "an 8-byte block at the end of the free block";
  EXPECT_EQ(BlockOf(p)->size, 8u);
  EXPECT_EQ(BlockOf(p)->state, kBlockUsed);
  // The free block shrinks by the payload plus the new header: kChunk - H - (8 + H).
  EXPECT_EQ(heap_->head->size, kChunk - H - (8 + H));
  EXPECT_EQ(BlockHeapAllocate(heap_, 0), nullptr);
  // 13 rounds up to 16, the next multiple of 8. The block is carved directly below the previous
  // one, as the next check shows.
  auto* q = static_cast<uint8_t*>(BlockHeapAllocate(heap_, 13));
  EXPECT_EQ(BlockOf(q)->size, 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(q[i], 0) << "payload is cleared";
  EXPECT_EQ(reinterpret_cast<char*>(q) + 16, reinterpret_cast<const char*>(BlockOf(p)));
  Check();
  // Freeing both small blocks merges them with the big free block, so the chunk becomes a single
  // free block again and the chunk itself is kept.
  BlockHeapFree(heap_, p);
  BlockHeapFree(heap_, q);
  Check();
  ASSERT_EQ(Blocks(heap_).size(), 1u);
  EXPECT_EQ(heap_->head->size, kChunk - H) << "all merged back into one free block";
  EXPECT_EQ(ChunkCount(heap_), 1u);
}

TEST_F(BlockHeapTest, LargeRequestTakesAnExactChunkAndReturnsItOnFree) {
  for (uint32_t size : {kChunk, kChunk + 8, 3 * kChunk}) {
    void* p = BlockHeapAllocate(heap_, size);
    ASSERT_NE(p, nullptr);
    const ZemHeapBlock* b = BlockOf(p);
    // The parent's record is keyed by the header address, which shows a large block starts its own
    // chunk of exactly size + H bytes.
    EXPECT_EQ(parent_.live.at(const_cast<ZemHeapBlock*>(b)), size + H);
    EXPECT_EQ(b->size, size);
    EXPECT_EQ(b->chunkStart, 1);
    EXPECT_EQ(ChunkCount(heap_), 2u);
    Check();
    const int returned = parent_.returned;
    BlockHeapFree(heap_, p);
    // Freeing a large block hands its chunk back to the parent at once and drops the count back to
    // the first chunk.
    EXPECT_EQ(parent_.returned, returned + 1);
    EXPECT_EQ(ChunkCount(heap_), 1u);
    Check();
  }
}

TEST_F(BlockHeapTest, NeighboursMergeInEitherOrder) {
  for (bool lowFirst : {true, false}) {
    SCOPED_TRACE(lowFirst ? "lower block first" : "upper block first");
    // Blocks are carved downward, so upper, allocated first, lies above lower. Guard, allocated
    // last, sits between the pair and the chunk's big free block, so the only merge possible is
    // between the two.
    void* upper = BlockHeapAllocate(heap_, 40);
    void* lower = BlockHeapAllocate(heap_, 24);
    void* guard = BlockHeapAllocate(heap_, 8);  // keeps them apart from the chunk's free block
    ASSERT_EQ(static_cast<char*>(lower) + 24, reinterpret_cast<const char*>(BlockOf(upper)));
    BlockHeapFree(heap_, lowFirst ? lower : upper);
    Check();
    BlockHeapFree(heap_, lowFirst ? upper : lower);
    Check();
    const ZemHeapBlock* merged = BlockOf(lower);
    EXPECT_EQ(merged->state, kBlockFree);
    // The merged block spans both payloads plus the upper block's header that it swallowed: 24 + H
    // + 40.
    EXPECT_EQ(merged->size, 24 + H + 40) << "one free block covering both headers";
    // Upper ended the chunk, so the merged block is the last in the list.
    EXPECT_EQ(merged->next, nullptr);
    BlockHeapFree(heap_, guard);
    Check();
    ASSERT_EQ(Blocks(heap_).size(), 1u);
  }
}

TEST_F(BlockHeapTest, ReallocateMovesOnGrowthAndSplitsOnlyWhenTheRestHoldsAHeader) {
  auto* p = static_cast<uint8_t*>(BlockHeapAllocate(heap_, 64));
  memset(p, 0x31, 64);
  // Even a same-size reallocation moves the data into a new block.
  auto* same = static_cast<uint8_t*>(BlockHeapReallocate(heap_, p, 64));
  ASSERT_NE(same, nullptr);
  EXPECT_NE(same, p) << "the same size moves the data to a new block";
  EXPECT_EQ(same[63], 0x31);
  Check();

  // A block of 8 + H + 24 bytes shrunk to 8 leaves a free block of 24 behind it.
  const uint32_t size = 8 + H + 24;
  // Chosen so that shrinking to 8 frees exactly H + 24 bytes, enough for a new header and a
  // 24-byte free payload.
  auto* r = static_cast<uint8_t*>(BlockHeapAllocate(heap_, size));
  memset(r, 0x42, size);
  ASSERT_EQ(BlockHeapReallocate(heap_, r, 8), r);
  EXPECT_EQ(BlockOf(r)->size, 8u);
  const ZemHeapBlock* rest = BlockOf(r)->next;
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(rest->state, kBlockFree);
  EXPECT_EQ(rest->size, 24u);
  EXPECT_EQ(r[7], 0x42);
  Check();
  // Shrinking by no more than a header leaves the block as it is.
  auto* s = static_cast<uint8_t*>(BlockHeapAllocate(heap_, size));
  // Shrinking by exactly H leaves room for a header but no payload, so the block keeps its full
  // size and no split happens.
  ASSERT_EQ(BlockHeapReallocate(heap_, s, size - H), s);
  EXPECT_EQ(BlockOf(s)->size, size);
  Check();
  // A null pointer makes reallocation act as allocation; 5 rounds up to 8.
  void* fresh = BlockHeapReallocate(heap_, nullptr, 5);
  EXPECT_EQ(BlockOf(fresh)->size, 8u);
  for (void* q : {static_cast<void*>(same), static_cast<void*>(r), static_cast<void*>(s), fresh}) {
    BlockHeapFree(heap_, q);
  }
  Check();
}

TEST_F(BlockHeapTest, ParentFailuresGiveNullAndKeepTheHeapWhole) {
  void* keep = BlockHeapAllocate(heap_, 100);
  memset(keep, 9, 100);
  parent_.failIn = 0;  // the chunk itself
  // The 2 * kChunk request needs a dedicated chunk, and the parent refuses it.
  EXPECT_EQ(BlockHeapAllocate(heap_, 2 * kChunk), nullptr);
  const int returned = parent_.returned;
  parent_.failIn = 1;  // the chunk table cannot grow: the chunk goes back
  // With no spare capacity, recording the new chunk needs a larger table. The parent's second
  // allocation fails, and the chunk already taken is handed back.
  heap_->chunks.capacity = heap_->chunks.length;
  EXPECT_EQ(BlockHeapAllocate(heap_, 2 * kChunk), nullptr);
  EXPECT_EQ(parent_.returned, returned + 1);
  parent_.failIn = 0;
  // Growing to 4 * kChunk needs a new chunk, which is refused; the old block keeps its place and
  // its contents.
  EXPECT_EQ(BlockHeapReallocate(heap_, keep, 4 * kChunk), nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(keep)[99], 9) << "a failed reallocation keeps the block";
  EXPECT_EQ(ChunkCount(heap_), 1u);
  Check();
  BlockHeapFree(heap_, keep);

  const auto* table = reinterpret_cast<const ZemBlockHeapTable*>(heap_->face.table);
  // All four reserved slots of the heap's table report that they are not implemented.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(table->reserved[i](heap_), kZemNotImplemented);
  Parent failing;
  failing.failIn = 1;  // heap object fine, first chunk refused
  EXPECT_EQ(CreateBlockHeap(&failing.face, kChunk), nullptr);
  // When the first chunk is refused, the heap object already taken is handed back too, so nothing
  // stays live.
  EXPECT_TRUE(failing.live.empty());
  EXPECT_EQ(CreateBlockHeap(nullptr, kChunk), nullptr);
}

// Random allocations, frees and reallocations through the allocator
// interface; every live block keeps its own byte pattern, the heap's checks
// hold throughout, and destruction returns every chunk exactly once.
TEST_F(BlockHeapTest, RandomRunKeepsContentsAndStructure) {
  // A fixed seed makes every run take the same path, so a failing step number can be replayed.
  std::mt19937 rng(20261212);
  ZemAllocator* a = AsAllocator(heap_);
  struct Live {
    uint8_t* p;
    size_t size;
    uint8_t fill;
  };
  std::vector<Live> live;
  auto verify = [](const Live& l) {
    for (size_t i = 0; i < l.size; ++i) {
      if (l.p[i] != l.fill) return false;
    }
    return true;
  };
  uint32_t maxChunks = 0;
  for (int step = 0; step < 12000; ++step) {
    // Values 0 to 4 allocate, 5 to 7 free and 8 to 9 reallocate. Any step allocates while nothing
    // is live, since the other two need a block.
    const uint32_t op = rng() % 10;
    if (op < 5 || live.empty()) {
      size_t size = 1 + rng() % 600;
      // About one allocation in 50 is between kChunk and kChunk + 19999 bytes, forcing dedicated
      // chunks into the mix.
      if (rng() % 50 == 0) size = kChunk + rng() % 20000;
      auto* p = static_cast<uint8_t*>(Allocate(a, size));
      ASSERT_NE(p, nullptr);
      for (size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << "zero-filled";
      const uint8_t fill = static_cast<uint8_t>(rng());
      memset(p, fill, size);
      live.push_back({p, size, fill});
    } else if (op < 8) {
      const size_t i = rng() % live.size();
      ASSERT_TRUE(verify(live[i])) << "step " << step;
      Free(a, live[i].p);
      // Removes the entry by moving the last one into its slot; the order of live does not matter.
      live[i] = live.back();
      live.pop_back();
    } else {
      Live& l = live[rng() % live.size()];
      ASSERT_TRUE(verify(l)) << "step " << step;
      const size_t size = 1 + rng() % 1200;
      auto* p = static_cast<uint8_t*>(Reallocate(a, l.p, size));
      ASSERT_NE(p, nullptr);
      l.p = p;
      // Only the first min(old, new) bytes must survive, so the pattern is checked over that
      // length before the whole new size is refilled.
      l.size = size < l.size ? size : l.size;
      ASSERT_TRUE(verify(l)) << "step " << step;
      memset(p, l.fill, size);
      l.size = size;
    }
    // The full structure check runs on steps 0, 97, 194 and so on; verify covers contents on every
    // free and reallocation.
    if (step % 97 == 0) {
      ASSERT_NO_FATAL_FAILURE(Check()) << "step " << step;
    }
    maxChunks = std::max(maxChunks, ChunkCount(heap_));
  }
  for (const Live& l : live) ASSERT_TRUE(verify(l));
  EXPECT_GT(maxChunks, 2u) << "the run must span several chunks";
  // The parent also holds the heap object and its chunk table, hence two more than the chunk
  // count.
  EXPECT_EQ(parent_.live.size(), ChunkCount(heap_) + 2) << "chunks, the heap object, its table";
  // Half of the blocks are left for the destruction to drop.
  for (size_t i = 0; i < live.size(); i += 2) Free(a, live[i].p);
  Check();
  DestroyBlockHeap(heap_);
  // Clearing heap_ makes TearDown skip its own check and destroy.
  heap_ = nullptr;
  // Equal counts mean destruction returned every chunk, the heap object and the table.
  EXPECT_EQ(parent_.taken, parent_.returned);
}

}  // namespace
}  // namespace engine
}  // namespace zemsdk
