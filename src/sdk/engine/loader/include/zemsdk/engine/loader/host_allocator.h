// The engine host's allocators and the two small containers over them.
//
// ZemRootAllocator: one per engine, over the caller's ZemAllocTable (or the C
// library); shared by every thread using that engine. Its table functions must
// be thread-safe; its byte accounting is updated atomically (the record keeps
// the runtime mutex it was made with, which no allocation takes).
// ZemTopHeap: one per top object, over the root's functions with the top
// object's own allocation value; it links every live block so that releasing
// the heap frees whatever a scan left behind. Used by one thread at a time.
// Both answer the allocator interface (slots 0-2); every allocation is
// zero-filled; a failed reallocation leaves the old block valid.
//
// ZemString / ZemByteVector: plain records over an allocator, owned by their
// user, not locked. A string always ends with a NUL; an empty string points at
// a shared constant text with capacity 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zemsdk/engine/engine_objects.h"
#include "zemsdk/engine/host_records.h"
#include "zemsdk/engine/runtime/runtime_services.h"

namespace zemsdk {
namespace engine {

// Bytes in use; `lock` is null for a record used by one thread only (a record
// with one is shared, and its count changes atomically).
struct ZemAccounting {
  RuntimeMutex* lock;
  uint64_t bytesInUse;
};

// Allocator interface with the host allocators' own mechanics (slots 9-13).
struct ZemHostAllocatorTable {
  ZemAllocatorTable base;                                // 0-2
  ZemReservedOp reserved[4];                             // 3-6: kZemNotImplemented
  void (*destructor)(ZemAllocator* self);                // 7
  void (*deletingDestructor)(ZemAllocator* self);        // 8
  uint32_t (*headerSize)(ZemAllocator* self);            // 9
  void (*unlinkBlock)(ZemAllocator* self, void* block);  // 10
  void (*relinkBlock)(ZemAllocator* self, void* block);  // 11: after a move
  void (*linkBlock)(ZemAllocator* self, void* block);    // 12
  ZemAccounting* (*accounting)(ZemAllocator* self);      // 13
};

struct ZemRootAllocator {
  ZemAllocator face;  // table: ZemHostAllocatorTable
  void* value;        // allocation value passed to every function
  ZemAllocTable functions;
  ZemAccounting accounting;
};

// Top-heap block header: size including the header, list links.
struct ZemTopBlock {
  uint32_t size;
  ZemTopBlock* previous;
  ZemTopBlock* next;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(ZemTopBlock) == 12, "top heap header");
#endif

struct ZemTopHeap {
  ZemAllocator face;  // table: ZemHostAllocatorTable
  void* value;        // the top object's heap value
  ZemAllocTable functions;
  ZemTopBlock blocks;  // sentinel of the circular list of live blocks
  ZemAccounting* rootAccounting;
  ZemAccounting accounting;
  ZemRootAllocator* root;
};

// Header sizes. The root's is one 32-bit word on the device; on a 64-bit
// host it is widened to 8 so payloads keep the alignment of a double.
constexpr size_t kRootHeaderSize = sizeof(void*) < 8 ? 4 : 8;
constexpr size_t kTopHeaderSize = sizeof(ZemTopBlock);

// Makes the root allocator over `table` (null: the C library) and `value`.
// kZemOutOfMemory when memory or the accounting lock cannot be had.
[[nodiscard]] ZemResult CreateRootAllocator(const ZemAllocTable* table, void* value,
                                            ZemRootAllocator** out);
void DestroyRootAllocator(ZemRootAllocator* root);
inline ZemAllocator* AsAllocator(ZemRootAllocator* root) { return &root->face; }

// Makes a top heap over the root with the top object's heap value; null
// without memory. Destroying it frees every block still on its list.
ZemTopHeap* CreateTopHeap(ZemRootAllocator* root, void* heapValue);
void DestroyTopHeap(ZemTopHeap* heap);
inline ZemAllocator* AsAllocator(ZemTopHeap* heap) { return &heap->face; }

// ---- growable 8-bit string ---------------------------------------------------

struct ZemString {
  char* data;
  uint32_t length;
  uint32_t capacity;  // 0: data is the shared empty text; top bit set: unusable
  ZemAllocator* allocator;
};

void StringInit(ZemString* s, ZemAllocator* allocator);
[[nodiscard]] bool StringGrow(ZemString* s, uint32_t needed);
[[nodiscard]] bool StringAssign(ZemString* s, const char* text, uint32_t length);
[[nodiscard]] bool StringAssign(ZemString* s, const char* text);
[[nodiscard]] bool StringAppend(ZemString* s, const void* bytes, uint32_t count);
void StringRelease(ZemString* s);

// ---- growable byte array -----------------------------------------------------

struct ZemByteVector {
  uint8_t* data;
  uint32_t length;
  uint32_t capacity;
  ZemAllocator* allocator;
};

void ByteVectorInit(ZemByteVector* v, ZemAllocator* allocator);
[[nodiscard]] bool ByteVectorGrow(ZemByteVector* v, uint32_t size);
[[nodiscard]] bool ByteVectorReserve(ZemByteVector* v, uint32_t size);
// Opens `count` bytes at `offset` (copied from `source` when given); the
// address of the range, or null (offset beyond the length, overflow, memory).
uint8_t* ByteVectorInsert(ZemByteVector* v, uint32_t offset, const void* source, uint32_t count);
// Removes `count` bytes at `offset`; false when the range is not inside.
[[nodiscard]] bool ByteVectorErase(ZemByteVector* v, uint32_t offset, uint32_t count);
void ByteVectorRelease(ZemByteVector* v);

}  // namespace engine
}  // namespace zemsdk
