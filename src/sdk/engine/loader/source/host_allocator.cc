// Root allocator and top heaps of the engine host.
#include "zemsdk/engine/loader/host_allocator.h"

#include <cstdlib>
#include <cstring>

namespace zemsdk {
namespace engine {
namespace {

// Fills the four table slots that the root and top heaps do not offer.
[[nodiscard]] ZemResult NotImplemented(void*) { return kZemNotImplemented; }

// These adapters let the C library act as the default allocation table when the caller passes
// none. Their first argument, the table's value, is ignored.
void* CAllocate(void*, size_t size) { return malloc(size); }
void* CReallocate(void*, void* block, size_t size) { return realloc(block, size); }
void CFree(void*, void* block) { free(block); }
void* CAllocateZeroed(void*, size_t size) { return calloc(1, size); }
// CreateRootAllocator uses this when its table argument is null. Its zeroing slot uses calloc, so
// TakeBlock takes its one-call path.
const ZemAllocTable kCLibrary = {CAllocate, CReallocate, CFree, CAllocateZeroed};

// ---- accounting ----------------------------------------------------------------

uint64_t Counted(uint64_t now, uint64_t add, uint64_t remove) {
  // Adds first, then removes at most what is held, so the count stops at zero instead of wrapping.
  // With now 10, add 0 and remove 15 the result is 0; with now 10, add 4 and remove 6 it is 8.
  now += add;
  return now - (remove < now ? remove : now);
}

// A record without a lock is updated with plain arithmetic. A top heap's own record is one, since
// its lock field stays null from CreateTopHeap's memset. A record with a lock takes the atomic
// path below.
void Account(ZemAccounting* a, uint64_t add, uint64_t remove) {
  // Null records are accepted and ignored, so callers need not check before counting.
  if (a == nullptr) return;
  if (a->lock == nullptr) {
    a->bytesInUse = Counted(a->bytesInUse, add, remove);
    return;
  }
  // The root's record is shared by every scanning thread, which all allocate
  // through it: counted with one atomic update rather than under its lock,
  // which they would otherwise queue for on every allocation and free. The
  // counts guard no limit, so nothing needs them consistent with anything else.
  uint64_t now = __atomic_load_n(&a->bytesInUse, __ATOMIC_RELAXED);
  // A failed exchange loads the current count into now, so each retry recomputes from the latest
  // value. The weak form may fail spuriously, and the loop absorbs that.
  while (!__atomic_compare_exchange_n(&a->bytesInUse, &now, Counted(now, add, remove), true,
                                      __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}

// The whole block of `size` payload bytes, zero-filled; null without memory.
void* TakeBlock(const ZemAllocTable& f, void* value, size_t total, size_t header) {
  // With a zeroing entry the whole block comes back zero-filled in one call. Without one, only the
  // bytes past the header are cleared, because the callers fill the header themselves.
  if (f.allocateZeroed != nullptr) return f.allocateZeroed(value, total);
  void* block = f.allocate(value, total);
  if (block != nullptr) memset(static_cast<char*>(block) + header, 0, total - header);
  return block;
}

bool TotalSize(size_t size, size_t header, size_t* total) {
  // Sizes are kept in a 32-bit header field, so header plus payload must fit in uint32_t.
  // Comparing against UINT32_MAX - header avoids forming a sum that could wrap.
  if (size > UINT32_MAX - header) return false;
  *total = size + header;
  return true;
}

// ---- root allocator --------------------------------------------------------------

ZemRootAllocator* Root(ZemAllocator* a) { return reinterpret_cast<ZemRootAllocator*>(a); }

// A root block holds its 32-bit total size at the block start and the payload at kRootHeaderSize.
// The caller only ever sees the payload pointer.
void* RootAllocate(ZemAllocator* self, size_t size) {
  ZemRootAllocator* r = Root(self);
  size_t total;
  if (!TotalSize(size, kRootHeaderSize, &total)) return nullptr;
  // Counted before the allocation and undone on failure, so the record never misses a block that
  // exists.
  Account(&r->accounting, total, 0);
  auto* block = static_cast<char*>(TakeBlock(r->functions, r->value, total, kRootHeaderSize));
  if (block == nullptr) {
    Account(&r->accounting, 0, total);
    return nullptr;
  }
  // Fits in 32 bits by the TotalSize check above.
  const uint32_t stored = static_cast<uint32_t>(total);
  memcpy(block, &stored, sizeof(stored));
  return block + kRootHeaderSize;
}

// The payload must come from RootAllocate or RootReallocate of the same root, because the size is
// read from the header in front of it.
void RootFree(ZemAllocator* self, void* payload) {
  if (payload == nullptr) return;
  ZemRootAllocator* r = Root(self);
  char* block = static_cast<char*>(payload) - kRootHeaderSize;
  uint32_t size;
  memcpy(&size, block, sizeof(size));
  r->functions.free(r->value, block);
  // Deducts the total recorded at allocation, header included, which matches what RootAllocate
  // added.
  Account(&r->accounting, 0, size);
}

// Follows realloc conventions: a null payload allocates, and a zero size frees and returns null.
void* RootReallocate(ZemAllocator* self, void* payload, size_t size) {
  if (payload == nullptr) return RootAllocate(self, size);
  if (size == 0) {
    RootFree(self, payload);
    return nullptr;
  }
  ZemRootAllocator* r = Root(self);
  size_t total;
  if (!TotalSize(size, kRootHeaderSize, &total)) return nullptr;
  char* block = static_cast<char*>(payload) - kRootHeaderSize;
  uint32_t old;
  memcpy(&old, block, sizeof(old));
  // The new total is counted before the call and the old one removed only after success; on
  // failure the original block stays valid and its count unchanged. Resizing a block with total 40
  // to total 72 moves the record from X + 40 through X + 112 to X + 72.
  Account(&r->accounting, total, 0);
  auto* moved = static_cast<char*>(r->functions.reallocate(r->value, block, total));
  if (moved == nullptr) {
    Account(&r->accounting, 0, total);
    return nullptr;
  }
  Account(&r->accounting, 0, old);
  // The header moves with the block, so only its value needs rewriting at the new address.
  const uint32_t stored = static_cast<uint32_t>(total);
  memcpy(moved, &stored, sizeof(stored));
  return moved + kRootHeaderSize;
}

void RootDestructor(ZemAllocator*) {}
// Deleting through the face releases the whole root, including its lock and its own memory, via
// DestroyRootAllocator.
void RootDelete(ZemAllocator* self) { DestroyRootAllocator(Root(self)); }
uint32_t RootHeaderSize(ZemAllocator*) { return static_cast<uint32_t>(kRootHeaderSize); }
// Root blocks are not chained, so this no-op fills the link, relink and unlink slots of
// kRootTable.
void NoLink(ZemAllocator*, void*) {}
ZemAccounting* RootAccounting(ZemAllocator* self) { return &Root(self)->accounting; }

// The last slot hands out the root's own record, the same record every top heap also counts into.
const ZemHostAllocatorTable kRootTable = {
    {RootAllocate, RootReallocate, RootFree},
    {NotImplemented, NotImplemented, NotImplemented, NotImplemented},
    RootDestructor,
    RootDelete,
    RootHeaderSize,
    NoLink,
    NoLink,
    NoLink,
    RootAccounting,
};

// ---- top heap ------------------------------------------------------------------------

ZemTopHeap* Top(ZemAllocator* a) { return reinterpret_cast<ZemTopHeap*>(a); }

// Appends just before the sentinel h->blocks, so the list stays circular and h->blocks.previous is
// always the newest block. DestroyTopHeap frees from that end.
void TopLink(ZemAllocator* self, void* block) {
  ZemTopHeap* h = Top(self);
  auto* b = static_cast<ZemTopBlock*>(block);
  b->previous = h->blocks.previous;
  b->next = &h->blocks;
  h->blocks.previous->next = b;
  h->blocks.previous = b;
}
// Needs no heap, since the neighbours' pointers alone splice the block out. The block's own
// pointers are left as they were.
void TopUnlink(ZemAllocator*, void* block) {
  auto* b = static_cast<ZemTopBlock*>(block);
  b->previous->next = b->next;
  b->next->previous = b->previous;
}
// The block moved: its neighbours still point at the old address.
void TopRelink(ZemAllocator*, void* block) {
  // Relies on the reallocation having carried previous and next over to the new address.
  auto* b = static_cast<ZemTopBlock*>(block);
  b->previous->next = b;
  b->next->previous = b;
}

// Each top block is counted twice, once in the root's shared record and once in the heap's own. It
// is also kept on the heap's list, so DestroyTopHeap can free whatever the owner left behind.
void* TopAllocate(ZemAllocator* self, size_t size) {
  ZemTopHeap* h = Top(self);
  size_t total;
  if (!TotalSize(size, kTopHeaderSize, &total)) return nullptr;
  Account(h->rootAccounting, total, 0);
  Account(&h->accounting, total, 0);
  auto* block = static_cast<ZemTopBlock*>(TakeBlock(h->functions, h->value, total, kTopHeaderSize));
  if (block == nullptr) {
    Account(h->rootAccounting, 0, total);
    Account(&h->accounting, 0, total);
    return nullptr;
  }
  // Written after allocation and before linking. TopFree and TopReallocate read it back to know
  // how much to deduct.
  block->size = static_cast<uint32_t>(total);
  TopLink(self, block);
  return reinterpret_cast<char*>(block) + kTopHeaderSize;
}

// The header sits immediately before the payload, so this reverses the offset TopAllocate
// returned.
ZemTopBlock* TopBlockOf(void* payload) {
  return reinterpret_cast<ZemTopBlock*>(static_cast<char*>(payload) - kTopHeaderSize);
}

// Unlinking reads the block's own previous and next, so it has to happen before the block is
// freed.
void TopFree(ZemAllocator* self, void* payload) {
  if (payload == nullptr) return;
  ZemTopHeap* h = Top(self);
  ZemTopBlock* block = TopBlockOf(payload);
  const uint32_t size = block->size;
  TopUnlink(self, block);
  h->functions.free(h->value, block);
  Account(h->rootAccounting, 0, size);
  Account(&h->accounting, 0, size);
}

// Same shape as RootReallocate: a null payload allocates, a zero size frees, and counts move from
// the old total to the new only after success.
void* TopReallocate(ZemAllocator* self, void* payload, size_t size) {
  if (payload == nullptr) return TopAllocate(self, size);
  if (size == 0) {
    TopFree(self, payload);
    return nullptr;
  }
  ZemTopHeap* h = Top(self);
  size_t total;
  if (!TotalSize(size, kTopHeaderSize, &total)) return nullptr;
  ZemTopBlock* block = TopBlockOf(payload);
  const uint32_t old = block->size;
  Account(h->rootAccounting, total, 0);
  Account(&h->accounting, total, 0);
  // The block stays linked during the call. If the call fails, the list is untouched and the old
  // block remains valid.
  auto* moved = static_cast<ZemTopBlock*>(h->functions.reallocate(h->value, block, total));
  if (moved == nullptr) {
    Account(h->rootAccounting, 0, total);
    Account(&h->accounting, 0, total);
    return nullptr;
  }
  Account(h->rootAccounting, 0, old);
  Account(&h->accounting, 0, old);
  moved->size = static_cast<uint32_t>(total);
  // After a move the neighbours still hold the old address, and TopRelink points them at the new
  // one.
  TopRelink(self, moved);
  return reinterpret_cast<char*>(moved) + kTopHeaderSize;
}

void TopDestructor(ZemAllocator*) {}
// Deleting a top heap frees its remaining blocks and then the heap itself, through DestroyTopHeap.
void TopDelete(ZemAllocator* self) { DestroyTopHeap(Top(self)); }
uint32_t TopHeaderSize(ZemAllocator*) { return static_cast<uint32_t>(kTopHeaderSize); }
ZemAccounting* TopAccounting(ZemAllocator* self) { return &Top(self)->accounting; }

const ZemHostAllocatorTable kTopTable = {
    {TopAllocate, TopReallocate, TopFree},
    {NotImplemented, NotImplemented, NotImplemented, NotImplemented},
    TopDestructor,
    TopDelete,
    TopHeaderSize,
    TopUnlink,
    TopRelink,
    TopLink,
    TopAccounting,
};

}  // namespace

// A null table selects the C library. Allocate, reallocate and free are required; the zeroing
// entry is optional because TakeBlock falls back to allocate plus memset.
ZemResult CreateRootAllocator(const ZemAllocTable* table, void* value, ZemRootAllocator** out) {
  if (out == nullptr) return kZemInvalidArgument;
  *out = nullptr;
  const ZemAllocTable& f = table != nullptr ? *table : kCLibrary;
  if (f.allocate == nullptr || f.reallocate == nullptr || f.free == nullptr) {
    return kZemInvalidArgument;
  }
  // The root's own memory comes straight from the table and is not counted in its record.
  auto* root = static_cast<ZemRootAllocator*>(f.allocate(value, sizeof(ZemRootAllocator)));
  if (root == nullptr) return kZemOutOfMemory;
  // Zeroing starts the byte count at 0 before any allocation.
  memset(root, 0, sizeof(*root));
  root->face.table = &kRootTable.base;
  root->value = value;
  root->functions = f;
  LockFactory* locks = GetLockFactory();
  // The lock marks the record as shared, which switches Account to its atomic path. Without a lock
  // factory or a mutex, creation fails with kZemOutOfMemory and the half-built root is freed.
  root->accounting.lock = locks != nullptr ? locks->table->createMutex(locks, 0) : nullptr;
  if (root->accounting.lock == nullptr) {
    f.free(value, root);
    return kZemOutOfMemory;
  }
  *out = root;
  return kZemOk;
}

void DestroyRootAllocator(ZemRootAllocator* root) {
  if (root == nullptr) return;
  if (root->accounting.lock != nullptr) {
    static_cast<void>(root->accounting.lock->table->release(root->accounting.lock));
  }
  // Copied first because the table lives inside the root being freed.
  const ZemAllocTable f = root->functions;
  f.free(root->value, root);
}

ZemTopHeap* CreateTopHeap(ZemRootAllocator* root, void* heapValue) {
  if (root == nullptr) return nullptr;
  // The heap's header is counted in the root's record first and undone if the allocation fails.
  Account(&root->accounting, sizeof(ZemTopHeap), 0);
  auto* heap = static_cast<ZemTopHeap*>(root->functions.allocate(heapValue, sizeof(ZemTopHeap)));
  if (heap == nullptr) {
    Account(&root->accounting, 0, sizeof(ZemTopHeap));
    return nullptr;
  }
  // Has to come before the heap's own count at the end, which it would otherwise wipe out.
  memset(heap, 0, sizeof(*heap));
  heap->face.table = &kTopTable.base;
  heap->value = heapValue;
  heap->functions = root->functions;
  // An empty list is the sentinel pointing at itself in both directions.
  heap->blocks.previous = heap->blocks.next = &heap->blocks;
  // Kept as a pointer so that every block operation also updates the root's shared record.
  heap->rootAccounting = &root->accounting;
  heap->root = root;
  Account(&heap->accounting, sizeof(ZemTopHeap), 0);
  return heap;
}

void DestroyTopHeap(ZemTopHeap* heap) {
  if (heap == nullptr) return;
  // Newest first: blocks are linked at the tail.
  while (heap->blocks.previous != &heap->blocks) {
    // TopFree unlinks the tail block each time, so the loop ends once the sentinel points back at
    // itself.
    TopFree(&heap->face, reinterpret_cast<char*>(heap->blocks.previous) + kTopHeaderSize);
  }
  // Undoes the size that CreateTopHeap counted into the root; the heap's own record disappears
  // with the heap.
  Account(heap->rootAccounting, 0, sizeof(ZemTopHeap));
  // Copied first because the table lives inside the heap being freed.
  const ZemAllocTable f = heap->functions;
  f.free(heap->value, heap);
}

}  // namespace engine
}  // namespace zemsdk
