// ZemBlockHeap: a heap that carves blocks out of large chunks taken from a
// parent allocator. Every block, free or used, lives in one list (by chunk,
// ascending addresses inside a chunk) and in one AA tree ordered by (state,
// size, address), so free blocks sort first and by size. Neighbouring free
// blocks merge; a chunk that becomes one free block goes back to the parent.
// Destroying the heap returns every chunk at once.
//
// It answers the allocator interface (slots 0-2; 3-6 give kZemNotImplemented). One
// thread at a time; no lock. Allocations are zero-filled and 8-byte sized.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zemsdk/engine/loader/host_allocator.h"

namespace zemsdk {
namespace engine {

struct ZemHeapBlock;

// Tree node, inside its own block's header.
struct ZemHeapNode {
  ZemHeapBlock* key;  // the block holding this node; null for nil
  ZemHeapNode* left;
  ZemHeapNode* right;
  uint32_t level;
};

struct ZemHeapBlock {
  uint32_t size;  // payload bytes
  ZemHeapBlock* previous;
  ZemHeapBlock* next;
  uint8_t state;       // kBlockFree or kBlockUsed
  uint8_t chunkStart;  // 1 when the block starts its chunk
  ZemHeapNode node;
};
constexpr uint8_t kBlockFree = 1;
constexpr uint8_t kBlockUsed = 2;
// 32 bytes on the device; pointer-wide fields make it larger on a 64-bit host.
constexpr uint32_t kBlockHeaderSize = sizeof(ZemHeapBlock);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(ZemHeapBlock) == 32, "block header");
#endif

// Chunk table entry.
struct ZemHeapChunk {
  uint32_t size;  // bytes, header included
  void* address;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(ZemHeapChunk) == 8, "chunk entry");
#endif

struct ZemBlockHeapTable {
  ZemAllocatorTable base;     // 0 allocate, 1 reallocate, 2 free
  ZemReservedOp reserved[4];  // 3-6
};

struct ZemBlockHeap {
  ZemAllocator face;  // table: ZemBlockHeapTable
  uint32_t minimumChunk;
  ZemAllocator* parent;
  ZemByteVector chunks;  // ZemHeapChunk entries in the order taken
  ZemHeapBlock* head;
  ZemHeapNode nil;
  ZemHeapNode* root;
  ZemHeapNode* deleted;  // working pointers of a removal
  ZemHeapNode* last;
};

// Makes a heap over `parent` and takes its first chunk (minimumChunk bytes,
// or enough for one 8-byte block). Null without memory.
ZemBlockHeap* CreateBlockHeap(ZemAllocator* parent, uint32_t minimumChunk);
// Gives every chunk back to the parent and frees the heap.
void DestroyBlockHeap(ZemBlockHeap* heap);
inline ZemAllocator* AsAllocator(ZemBlockHeap* heap) { return &heap->face; }

void* BlockHeapAllocate(ZemBlockHeap* heap, size_t size);
void* BlockHeapReallocate(ZemBlockHeap* heap, void* payload, size_t size);
void BlockHeapFree(ZemBlockHeap* heap, void* payload);

// The heap's own consistency check (tree order and levels, every block in the
// tree exactly once with its own node, list links, blocks tiling their
// chunks, no two free neighbours left unmerged inside a chunk). Null when all
// holds, else a text naming the first broken rule.
const char* CheckBlockHeap(const ZemBlockHeap* heap);

}  // namespace engine
}  // namespace zemsdk
