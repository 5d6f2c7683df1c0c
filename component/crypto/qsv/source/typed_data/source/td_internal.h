// Layout of nodes and value records and the helpers the tree operations and
// the stream reader and writer share. Internal to crypto_typed_data.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "crypto/qsv/typed_data/td_tree.h"

namespace crypto::qsv::typed_data {

// An installable allocate/free pair (the trees' and the stream registries').
// Readers may run on any thread; Install and Remove are serialized by the
// caller.
class AllocationPair {
 public:
  // 1 when both are given and no different pair is installed (installing the
  // same pair again succeeds).
  int Install(TD_AllocateFn allocate, TD_FreeFn release) {
    if (allocate == nullptr || release == nullptr) return 0;
    const TD_AllocateFn current = allocate_.load(std::memory_order_acquire);
    if (current != nullptr)
      return current == allocate && free_.load(std::memory_order_acquire) == release ? 1 : 0;
    free_.store(release, std::memory_order_release);
    allocate_.store(allocate, std::memory_order_release);
    return 1;
  }
  // False when nothing was installed.
  bool Remove() {
    if (allocate_.load(std::memory_order_acquire) == nullptr) return false;
    allocate_.store(nullptr, std::memory_order_release);
    free_.store(nullptr, std::memory_order_release);
    return true;
  }
  // Null without a pair. Size 0 allocates one byte.
  void* Allocate(size_t size) const {
    const TD_AllocateFn allocate = allocate_.load(std::memory_order_acquire);
    return allocate != nullptr ? allocate(size == 0 ? 1 : size) : nullptr;
  }
  void Free(void* block) const {
    const TD_FreeFn release = free_.load(std::memory_order_acquire);
    if (block != nullptr && release != nullptr) release(block);
  }

 private:
  std::atomic<TD_AllocateFn> allocate_{nullptr};
  std::atomic<TD_FreeFn> free_{nullptr};
};

// What a value type holds.
enum class Kind : uint8_t { kInvalid, kNone, kScalar, kText8, kText16, kBlock };

struct TypeInfo {
  Kind kind;
  uint8_t width;        // bytes in memory (scalars)
  uint8_t streamWidth;  // bytes in a stream (scalars)
};

TypeInfo InfoOf(uint32_t id);
// A type the library knows, and not type 1 with the array flag.
bool IsValidId(uint32_t id);
inline bool IsArrayId(uint32_t id) { return (id & TD_ARRAY_FLAG) != 0; }
inline bool SameId(uint32_t a, uint32_t b) { return ((a ^ b) & TD_ID_MASK) == 0; }

// A text (length in units, without the terminating zero) or a block.
struct Span {
  uint32_t length;
  void* data;
};

struct ArrayData {
  uint32_t count;
  uint32_t capacity;
  uint16_t step;
  uint16_t elementSize;
  uint8_t* area;
};

// Element size of an array of the id's type.
uint16_t ElementSize(uint32_t id);

// ---- Allocation through the installed pair ----
// Null without an installed pair or memory. Size 0 allocates one byte.
void* Allocate(size_t size);
void Release(void* block);

// Copies (data, units) into a new zero-terminated text of `unit`-byte units.
void* DuplicateText(const void* data, uint32_t units, uint32_t unit);

}  // namespace crypto::qsv::typed_data

struct TD_Value {
  uint32_t id;
  union {
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    uintptr_t address;
    unsigned char bytes16[16];
    crypto::qsv::typed_data::Span span;
    crypto::qsv::typed_data::ArrayData array;
  } data;
};

namespace crypto::qsv::typed_data {

// One link of a node's value chain: own value, properties, owner sentinel.
struct Entry {
  Entry* next;
  TD_Value value;
};

inline Entry* EntryOf(const TD_Value* record) {
  return reinterpret_cast<Entry*>(reinterpret_cast<char*>(const_cast<TD_Value*>(record)) -
                                  offsetof(Entry, value));
}

// Frees what a record owns and leaves it empty (zeroed data, same id).
void ClearRecord(TD_Value* record);
// An empty record of the id; false for an invalid id.
bool InitRecord(TD_Value* record, uint32_t id);

}  // namespace crypto::qsv::typed_data

// Siblings are doubly linked so that unlinking (also of roots, which can
// form a chain of their own) takes constant time. The value chain runs
// own -> properties -> sentinel; `tail` is the link before the sentinel.
struct TD_Node {
  TD_Node* parent;
  TD_Node* firstChild;
  TD_Node* lastChild;
  TD_Node* next;
  TD_Node* prev;
  crypto::qsv::typed_data::Entry own;
  crypto::qsv::typed_data::Entry sentinel;
  crypto::qsv::typed_data::Entry* tail;
};

namespace crypto::qsv::typed_data {

// Path lookup; null path or empty path yields the node.
TD_Node* Resolve(TD_Node* node, const uint32_t* path);
// A node with an empty own value of the id, not linked anywhere.
TD_Node* NewNode(uint32_t id);
// Appends `node` as the last child of `parent`, or (parent null) after
// `prevRoot` in a chain of roots. No id checks.
void LinkChild(TD_Node* parent, TD_Node* node);
void LinkAfter(TD_Node* prev, TD_Node* node);
void Unlink(TD_Node* node);
// Frees the node and its subtree (iteratively); it must be unlinked.
void FreeTree(TD_Node* node);
// Child of `parent` with the id (bit 31 ignored), or the root sibling of
// `root` when parent is null.
TD_Node* FindSibling(TD_Node* first, uint32_t id);
// First node of the sibling list `node` belongs to.
TD_Node* FirstOfList(TD_Node* node);
// Appends a property record before the sentinel; no id checks.
TD_Value* AppendProperty(TD_Node* node, uint32_t id);

// Appends `count` zeroed elements (for the reader; capacity grows to fit
// exactly). Returns the first new element or null.
uint8_t* ArrayAppendRaw(TD_Value* record, uint32_t count);

}  // namespace crypto::qsv::typed_data
