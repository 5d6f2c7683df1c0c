// The block heap: chunks from a parent allocator, blocks in a list and an AA
// tree whose nodes live in the blocks' own headers.
#include "zemsdk/engine/loader/block_heap.h"

#include <cstring>

#include "loader_util.h"

namespace zemsdk {
namespace engine {
namespace {

using Node = ZemHeapNode;
using Block = ZemHeapBlock;
// Every block is a header of H bytes followed by its payload; `size` counts payload bytes only, so
// a block covers size + H bytes of its chunk.
constexpr uint32_t H = kBlockHeaderSize;

char* PayloadOf(Block* b) { return reinterpret_cast<char*>(b) + H; }
Block* BlockOf(void* payload) { return reinterpret_cast<Block*>(static_cast<char*>(payload) - H); }

// Tree key order: state, then payload size, then address. Two distinct blocks never compare equal,
// and blocks of the same state and size stay in address order. FindFree goes left past non-free
// nodes, so it relies on free blocks ordering before the others.
int Compare(const Block* a, const Block* b) {
  if (a->state != b->state) return a->state < b->state ? -1 : 1;
  if (a->size != b->size) return a->size < b->size ? -1 : 1;
  const auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x == y ? 0 : (x < y ? -1 : 1);
}

// ---- AA tree ---------------------------------------------------------------------

void Skew(ZemBlockHeap* h, Node*& t) {
  // h->nil has level 0, so a nil left child never triggers a rotation; otherwise a left child on
  // t's level is rotated up to turn that link rightwards.
  if (t == &h->nil || t->left->level != t->level) return;
  Node* l = t->left;
  t->left = l->right;
  l->right = t;
  t = l;
}

void Split(ZemBlockHeap* h, Node*& t) {
  // When t, its right child and its grandchild share a level, the middle node is rotated up and
  // raised one level.
  if (t == &h->nil || t->right->right->level != t->level) return;
  Node* r = t->right;
  t->right = r->left;
  r->left = t;
  ++r->level;
  t = r;
}

// Rebalances with Skew then Split on each level on the way back up. It returns false and changes
// nothing when an equal key is present, which Compare allows only for the same block.
bool InsertAt(ZemBlockHeap* h, Node*& t, Node* x) {
  if (t == &h->nil) {
    x->left = x->right = &h->nil;
    x->level = 1;
    t = x;
    return true;
  }
  const int c = Compare(x->key, t->key);
  if (c == 0) return false;
  const bool inserted = InsertAt(h, c < 0 ? t->left : t->right, x);
  Skew(h, t);
  Split(h, t);
  return inserted;
}

// The node in b's header is keyed by b itself. State and size are part of that key, so callers
// Remove a block before changing either and Insert it afterwards.
bool Insert(ZemBlockHeap* h, Block* b) {
  b->node.key = b;
  return InsertAt(h, h->root, &b->node);
}

// Andersson's deletion: `deleted` takes over `last`'s key, `last` is unlinked.
void RemoveAt(ZemBlockHeap* h, Node*& t, const Block* x, Node** unlinked) {
  if (t == &h->nil) return;
  // `last` ends as the final node on the search path. `deleted` is the last node where the search
  // went right, which is the node equal to x when it is present.
  h->last = t;
  if (Compare(x, t->key) < 0) {
    RemoveAt(h, t->left, x, unlinked);
  } else {
    h->deleted = t;
    RemoveAt(h, t->right, x, unlinked);
  }
  // Only at the bottom of the search, where t is `last`, does this fire. The found node takes
  // last's key, last is replaced by its right child, and last is reported through *unlinked.
  if (t == h->last && h->deleted != &h->nil && Compare(x, h->deleted->key) == 0) {
    h->deleted->key = t->key;
    *unlinked = t;
    h->deleted = &h->nil;
    t = t->right;
  } else if (t->left->level + 1 < t->level || t->right->level + 1 < t->level) {
    --t->level;
    if (t->right->level > t->level) t->right->level = t->level;
    Skew(h, t);
    Skew(h, t->right);
    Skew(h, t->right->right);
    Split(h, t);
    Split(h, t->right);
  }
}

// Returns the slot that points at the node with this key, which is &h->root for the root, or null
// when the key is absent.
Node** LinkTo(ZemBlockHeap* h, const Block* key) {
  Node** link = &h->root;
  while (*link != &h->nil) {
    const int c = Compare(key, (*link)->key);
    if (c == 0) return link;
    link = c < 0 ? &(*link)->left : &(*link)->right;
  }
  return nullptr;
}

void Remove(ZemBlockHeap* h, Block* b) {
  // RemoveAt tests `deleted` against nil, so it must start at nil.
  h->deleted = &h->nil;
  Node* unlinked = nullptr;
  Node* const target = &b->node;
  RemoveAt(h, h->root, b, &unlinked);
  h->deleted = h->last = &h->nil;
  // Nothing was removed, or b's own node was the one unlinked, so no node has to move.
  if (unlinked == nullptr || unlinked == target) return;
  // `target` (b's node) now carries the key of the block whose node was
  // unlinked; that block's own node takes target's place, so every block
  // in the tree keeps its own node.
  Node** link = LinkTo(h, target->key);
  *unlinked = *target;
  // The copy gives the unlinked node target's key, children and level. Redirecting the parent slot
  // puts it in target's place and leaves b's node out of the tree.
  if (link != nullptr) *link = unlinked;
}

// ---- blocks and chunks ------------------------------------------------------------------

// Makes a free block of `n` payload bytes from the end of `b` (n + H <= b->size).
Block* SplitBlock(ZemBlockHeap* h, Block* b, uint32_t n) {
  // Example: b->size 100 and n 40 put nb's header 60 bytes past b's header start. nb's payload
  // then ends exactly where b's did, and b keeps 100 - 40 - H payload bytes.
  auto* nb = reinterpret_cast<Block*>(reinterpret_cast<char*>(b) + b->size - n);
  memset(nb, 0, H);
  nb->size = n;
  nb->state = kBlockFree;
  nb->previous = b;
  nb->next = b->next;
  if (b->next != nullptr) b->next->previous = nb;
  b->next = nb;
  Remove(h, b);
  b->size -= n + H;
  Insert(h, b);
  Insert(h, nb);
  return nb;
}

Block* FindFree(ZemBlockHeap* h, uint32_t n) {
  // The found block is split, so it must hold the new block's header as well as n. The 64-bit sum
  // cannot wrap.
  const uint64_t key = uint64_t{n} + H;
  Node* t = h->root;
  while (t != &h->nil) {
    const Block* b = t->key;
    if (b->state != kBlockFree) {
      t = t->left;
    } else if (b->size < key) {
      t = t->right;
    } else if (t->left == &h->nil || t->left->key->size < key) {
      return t->key;
    } else {
      t = t->left;
    }
  }
  return nullptr;
}

Block* TakeChunk(ZemBlockHeap* h, uint32_t need) {
  // Example: with minimumChunk 4096, a need of 200 takes 4096 bytes, while a need of 10000 takes
  // exactly 10000.
  const uint32_t size = need > h->minimumChunk ? need : h->minimumChunk;
  void* memory = Allocate(h->parent, size);
  if (memory == nullptr) return nullptr;
  const ZemHeapChunk entry{size, memory};
  // Recorded chunks are what DestroyBlockHeap and ReturnChunk free. If recording fails, the memory
  // goes straight back to the parent.
  if (ByteVectorInsert(&h->chunks, h->chunks.length, &entry, sizeof(entry)) == nullptr) {
    Free(h->parent, memory);
    return nullptr;
  }
  auto* b = static_cast<Block*>(memory);
  memset(b, 0, H);
  b->size = size - H;
  b->state = kBlockFree;
  // Merge never absorbs a chunkStart block into its predecessor, so no block spans two chunks.
  b->chunkStart = 1;
  b->next = h->head;
  if (h->head != nullptr) h->head->previous = b;
  h->head = b;
  Insert(h, b);
  return b;
}

void Unlist(ZemBlockHeap* h, Block* b) {
  if (b->previous != nullptr) b->previous->next = b->next;
  if (b->next != nullptr) b->next->previous = b->previous;
  if (h->head == b) h->head = b->next;
}

bool Merge(ZemBlockHeap* h, Block* a, Block* b) {
  // Only list neighbours that are both free and adjacent in memory within one chunk are joined.
  // b's header becomes part of a's payload, e.g. sizes 64 and 32 give 64 + 32 + H.
  if (a == nullptr || b == nullptr || a->state != kBlockFree || b->state != kBlockFree ||
      a->next != b || b->previous != a || b->chunkStart != 0 ||
      reinterpret_cast<char*>(b) != PayloadOf(a) + a->size) {
    return false;
  }
  Remove(h, a);
  Remove(h, b);
  Unlist(h, b);
  a->size += b->size + H;
  Insert(h, a);
  return true;
}

ZemHeapChunk* Chunks(ZemBlockHeap* h) { return reinterpret_cast<ZemHeapChunk*>(h->chunks.data); }
uint32_t ChunkCount(const ZemBlockHeap* h) {
  return h->chunks.length / static_cast<uint32_t>(sizeof(ZemHeapChunk));
}

void ReturnChunk(ZemBlockHeap* h, Block* b) {
  const uint64_t whole = uint64_t{b->size} + H;
  // Only a free chunk-start block whose size + H equals a recorded chunk, and so covers it whole,
  // goes back to the parent.
  if (b->state != kBlockFree || b->chunkStart == 0 || whole < h->minimumChunk) return;
  ZemHeapChunk* chunks = Chunks(h);
  for (uint32_t i = 0; i < ChunkCount(h); ++i) {
    if (chunks[i].address != b || chunks[i].size != whole) continue;
    Unlist(h, b);
    Remove(h, b);
    Free(h->parent, b);
    static_cast<void>(ByteVectorErase(&h->chunks, i * static_cast<uint32_t>(sizeof(ZemHeapChunk)),
                                      sizeof(ZemHeapChunk)));
    return;
  }
}

void* TableAllocate(ZemAllocator* self, size_t size) {
  // The allocator pointer handed in is cast directly to the heap.
  return BlockHeapAllocate(reinterpret_cast<ZemBlockHeap*>(self), size);
}
void* TableReallocate(ZemAllocator* self, void* payload, size_t size) {
  return BlockHeapReallocate(reinterpret_cast<ZemBlockHeap*>(self), payload, size);
}
void TableFree(ZemAllocator* self, void* payload) {
  BlockHeapFree(reinterpret_cast<ZemBlockHeap*>(self), payload);
}

const ZemBlockHeapTable kBlockHeapTable = {
    {TableAllocate, TableReallocate, TableFree},
    {NotImplemented, NotImplemented, NotImplemented, NotImplemented},
};

}  // namespace

// Returns null if the parent is null or any allocation fails. The first chunk is taken at once,
// sized max(8 + H, minimumChunk), so a new heap already holds one free block.
ZemBlockHeap* CreateBlockHeap(ZemAllocator* parent, uint32_t minimumChunk) {
  if (parent == nullptr) return nullptr;
  auto* h = static_cast<ZemBlockHeap*>(Allocate(parent, sizeof(ZemBlockHeap)));
  if (h == nullptr) return nullptr;
  memset(h, 0, sizeof(*h));
  h->face.table = &kBlockHeapTable.base;
  h->minimumChunk = minimumChunk;
  h->parent = parent;
  ByteVectorInit(&h->chunks, parent);
  // nil is a self-linked level-0 sentinel; the tree code tests against &h->nil, never null.
  h->nil.left = h->nil.right = &h->nil;
  h->root = h->deleted = h->last = &h->nil;
  if (TakeChunk(h, 8 + H) == nullptr) {
    DestroyBlockHeap(h);
    return nullptr;
  }
  return h;
}

void DestroyBlockHeap(ZemBlockHeap* h) {
  if (h == nullptr) return;
  ZemHeapChunk* chunks = Chunks(h);
  for (uint32_t i = 0; i < ChunkCount(h); ++i) Free(h->parent, chunks[i].address);
  ByteVectorRelease(&h->chunks);
  Free(h->parent, h);
}

void* BlockHeapAllocate(ZemBlockHeap* h, size_t size) {
  // The limit keeps the round-up to 8 and n + H within 32 bits.
  if (h->parent == nullptr || size == 0 || size > UINT32_MAX - H - 7) return nullptr;
  // Example: size 13 gives n 16, while 16 stays 16.
  const uint32_t n = (static_cast<uint32_t>(size) + 7) & ~7u;
  Block* b = FindFree(h, n);
  if (b != nullptr) {
    b = SplitBlock(h, b, n);
  } else {
    b = TakeChunk(h, n + H);
    if (b == nullptr) return nullptr;
    // A chunk with no room for a split is handed out whole, so the payload may exceed n by up to H
    // bytes.
    if (b->size > n + H) b = SplitBlock(h, b, n);
  }
  Remove(h, b);
  b->state = kBlockUsed;
  Insert(h, b);
  memset(PayloadOf(b), 0, n);
  return PayloadOf(b);
}

void BlockHeapFree(ZemBlockHeap* h, void* payload) {
  if (h->parent == nullptr || payload == nullptr) return;
  Block* b = BlockOf(payload);
  Remove(h, b);
  b->state = kBlockFree;
  Insert(h, b);
  // The next block is absorbed first, then b into its predecessor.
  static_cast<void>(Merge(h, b, b->next));
  Block* previous = b->previous;
  Block* examined = b;
  if (previous != nullptr) {
    static_cast<void>(Merge(h, previous, b));
    examined = previous->next;  // b itself, or the block after the merged area
  }
  if (examined != nullptr) ReturnChunk(h, examined);
}

void* BlockHeapReallocate(ZemBlockHeap* h, void* payload, size_t size) {
  if (h->parent == nullptr) return nullptr;
  if (payload == nullptr) return BlockHeapAllocate(h, size);
  Block* b = BlockOf(payload);
  // Growing, or asking for the same size, always moves the payload. If the new allocation fails,
  // the old block is left untouched.
  if (size >= b->size) {
    void* moved = BlockHeapAllocate(h, size);
    if (moved == nullptr) return nullptr;
    memcpy(moved, payload, b->size);
    BlockHeapFree(h, payload);
    return moved;
  }
  // Example: b->size 64 and size 20 give d 40. When 40 > H, the tail becomes a free block of 40 -
  // H bytes and b keeps 24.
  const uint32_t d = (b->size - static_cast<uint32_t>(size)) & ~7u;
  if (d > H) static_cast<void>(SplitBlock(h, b, d - H));
  return payload;
}

// ---- consistency check ---------------------------------------------------------------------

namespace {

// In-order walk that checks the AA level rules at each node and strictly rising Compare order. It
// counts nodes and returns a message for the first violation.
const char* CheckTree(const ZemBlockHeap* h, const Node* t, const Block** previous,
                      uint32_t* count) {
  const Node* nil = &h->nil;
  if (t == nil) return nullptr;
  if (t->key == nullptr || &t->key->node != t) return "tree node outside its block";
  if (t->left->level + 1 != t->level) return "left child level";
  if (t->right->level != t->level && t->right->level + 1 != t->level) return "right child level";
  if (t->right->right->level >= t->level && t->right != nil) return "two right links on a level";
  if (t->level > 1 && (t->left == nil || t->right == nil)) return "inner node without children";
  if (const char* e = CheckTree(h, t->left, previous, count)) return e;
  if (*previous != nullptr && Compare(*previous, t->key) >= 0) return "tree order";
  *previous = t->key;
  ++*count;
  return CheckTree(h, t->right, previous, count);
}

}  // namespace

const char* CheckBlockHeap(const ZemBlockHeap* h) {
  if (h->nil.key != nullptr || h->nil.level != 0 || h->nil.left != &h->nil ||
      h->nil.right != &h->nil) {
    return "nil node changed";
  }
  uint32_t listed = 0;
  for (const Block* b = h->head; b != nullptr; b = b->next) {
    if (b->next != nullptr && b->next->previous != b) return "list links";
    if (b->state != kBlockFree && b->state != kBlockUsed) return "block state";
    if (++listed > (1u << 30)) return "list cycle";
  }
  if (h->head != nullptr && h->head->previous != nullptr) return "list head";
  uint32_t tiled = 0;
  const auto* chunks = reinterpret_cast<const ZemHeapChunk*>(h->chunks.data);
  for (uint32_t i = 0; i < ChunkCount(h); ++i) {
    const auto* b = static_cast<const Block*>(chunks[i].address);
    if (b->chunkStart != 1) return "chunk does not start with its block";
    uint64_t covered = 0;
    // Starting at a chunk's first block, it follows list links and adds size + H until the sum
    // equals the chunk size. Each next block must follow directly in memory and not start a chunk.
    for (;;) {
      ++tiled;
      covered += uint64_t{b->size} + H;
      if (covered == chunks[i].size) break;
      const Block* next = b->next;
      if (covered > chunks[i].size || next == nullptr || next->chunkStart != 0 ||
          reinterpret_cast<const char*>(next) != reinterpret_cast<const char*>(b) + H + b->size) {
        return "blocks do not tile their chunk";
      }
      b = next;
    }
  }
  // Blocks reached by no chunk's walk leave the two counts unequal.
  if (tiled != listed) return "listed blocks outside the chunks";
  const Block* previous = nullptr;
  uint32_t inTree = 0;
  if (const char* e = CheckTree(h, h->root, &previous, &inTree)) return e;
  if (inTree != listed) return "tree and list hold different blocks";
  return nullptr;
}

}  // namespace engine
}  // namespace zemsdk
