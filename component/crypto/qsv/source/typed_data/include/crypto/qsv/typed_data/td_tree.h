// Typed-data trees: nodes that carry typed values identified by 32-bit ids,
// with a property list per node. The key-management library keeps its
// parameter lists, contexts and registries in such trees.
//
// Flat C interface: no exception leaves a TD_ function; operations that
// return a node or record return null on failure, the others 1 (done) or
// 0 (not done) unless stated. Every node, record, text, block and array area
// comes from the process-wide allocation pair (TD_SetAllocator), which must
// be installed before the first tree is made.
//
// Ownership: a tree belongs to whoever created its root; TD_FreeNode frees a
// node with its whole subtree. Records belong to their node.
// Thread rules: trees take no locks; one tree is used by one thread at a
// time. Installing and removing the allocation pair is serialized.
//
// Paths: every operation that takes a node also takes an optional path (a
// list of ids ended by 0, or null). Each id moves to the child with that id
// (bit 31 ignored); TD_PATH_BY_POSITION moves to the child whose position is
// the current node's type-7 own value, or to the first child for other types.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Id: bits 24-29 the value type, bit 30 the array flag, bit 31 ignored.
#define TD_ID_TYPE(id) (((id) >> 24) & 0x3Fu)
#define TD_ARRAY_FLAG 0x40000000u
#define TD_ID_MASK 0x7FFFFFFFu
#define TD_MAKE_ID(type, low) ((((uint32_t)(type)) << 24) | ((uint32_t)(low) & 0x00FFFFFFu))

// Value types. Types sharing a width behave alike; each keeps its code.
enum {
  TD_TYPE_NONE = 1,       // the id alone is the information
  TD_TYPE_INT8 = 2,       // 2, 6, 7: one byte
  TD_TYPE_INT16 = 3,      // 3, 4, 8: two bytes
  TD_TYPE_UINT16 = 4,
  TD_TYPE_INT32 = 5,      // 5, 9, 14, 15: four bytes
  TD_TYPE_UINT8 = 6,
  TD_TYPE_CHAR = 7,
  TD_TYPE_WCHAR = 8,
  TD_TYPE_UINT32 = 9,
  TD_TYPE_BOOL = 10,      // held in four bytes, one byte (0 or 1) in a stream
  TD_TYPE_INT64 = 11,     // 11, 12: eight bytes
  TD_TYPE_UINT64 = 12,
  TD_TYPE_INT128 = 13,    // sixteen bytes
  TD_TYPE_DATE = 14,
  TD_TYPE_TIME = 15,
  TD_TYPE_DATETIME = 16,  // 16, 17: eight bytes, 8-byte aligned
  TD_TYPE_FILETIME = 17,
  TD_TYPE_ADDRESS = 18,   // a pointer-wide address in memory, four bytes in a stream
  TD_TYPE_TEXT = 40,      // owned 8-bit text with a terminating zero (or null)
  TD_TYPE_WTEXT = 41,     // owned 16-bit text with a terminating zero unit (or null)
  TD_TYPE_BLOCK = 42      // owned byte block with its length (or null)
};

// Well-known ids.
#define TD_ID_OWN_VALUE 0x01000000u    // names a node's own value (as does 0)
#define TD_ID_OWNER 0x12000001u        // the owner sentinel ending every property list
#define TD_ID_END_OF_PROPS 0x09000001u // ends a node's properties in a stream
#define TD_PATH_BY_POSITION 0x07000001u
#define TD_POSITION_END 0xFFFFFFFFu    // array position: the end

// TD_AttachNode flags.
#define TD_ATTACH_AS_SIBLING 4u
// TD_CopyNode flags.
#define TD_COPY_CHILDREN_ONLY 2u
#define TD_COPY_SIBLINGS 4u
#define TD_COPY_NO_CHILDREN 8u
// TD_Walk and TD_SetNodeGroup flags.
#define TD_WALK_SIBLINGS_FIRST 1u
#define TD_WALK_SKIP_SELF 2u
#define TD_WALK_SIBLINGS 4u
#define TD_WALK_NO_CHILDREN 8u
// TD_GetFirstChild / TD_GetLastChild flag: of the node's own sibling list.
#define TD_NAV_SIBLINGS 4u

typedef struct TD_Node TD_Node;
typedef struct TD_Value TD_Value;

typedef void* (*TD_AllocateFn)(size_t size);
typedef void (*TD_FreeFn)(void* block);
typedef void (*TD_LockFn)(void* user);
typedef int (*TD_WalkFn)(TD_Node* node, void* user);

// Scalars of up to four bytes (and addresses) travel by value in the data
// argument of TD_SetValue, TD_CreateNode and TD_AddValue.
#define TD_BY_VALUE(v) ((const void*)(uintptr_t)(v))

// ---- Allocation pair ------------------------------------------------------
// 1 when both are given and no different pair is installed yet (installing
// the same pair again succeeds).
int TD_SetAllocator(TD_AllocateFn allocate, TD_FreeFn release);
// As TD_SetAllocator, between lock(user) and unlock(user) when both are
// given; the callbacks are remembered for TD_ResetAllocator.
int TD_SetAllocatorEx(TD_AllocateFn allocate, TD_FreeFn release, TD_LockFn lock,
                      TD_LockFn unlock, void* user);
// 1 when a pair was installed and is now removed. REQUIRES: no tree exists.
int TD_ResetAllocator(void);

// ---- Nodes ----------------------------------------------------------------
// A new node appended as the parent's last child (a root when parent is
// null), its own value set from (data, size) as TD_SetValue does. Null when
// the parent already has a child with that id, the type is invalid or
// memory runs out.
TD_Node* TD_CreateNode(TD_Node* parent, const uint32_t* path, uint32_t id, const void* data,
                       uint32_t size);
// Moves `node` to be the parent's last child, or with TD_ATTACH_AS_SIBLING
// the last sibling of the given node. Null when an id would repeat, or when
// the node would end up inside its own subtree.
TD_Node* TD_AttachNode(TD_Node* parent, const uint32_t* path, TD_Node* node, uint32_t flags);
// Unlinks the node from its parent and siblings; returns it as a root.
TD_Node* TD_DetachNode(TD_Node* node, const uint32_t* path);
// Copies `source` (by default with its subtree) as the child of `parent`
// with the source's id, reusing and emptying an existing child of that id.
// Flags: TD_COPY_CHILDREN_ONLY copies the source's children into `parent`
// and returns null; TD_COPY_SIBLINGS also copies the following siblings;
// TD_COPY_NO_CHILDREN copies no children. Null (nothing copied) when the
// destination lies inside a copied subtree.
TD_Node* TD_CopyNode(TD_Node* parent, const uint32_t* path, const TD_Node* source,
                     uint32_t flags);
// Frees the node with its subtree after unlinking it; 0 for no node.
int TD_FreeNode(TD_Node* node, const uint32_t* path);
// Sets bits 16-23 of the ids of the node (unless TD_WALK_SKIP_SELF), its
// following siblings and, unless TD_WALK_NO_CHILDREN, every node below; a
// node whose new id is taken keeps its id.
int TD_SetNodeGroup(TD_Node* node, const uint32_t* path, uint8_t group, uint32_t flags);
// 1 when bits 0-15 of the node's id became `index`; 0 when the id is taken.
int TD_SetNodeIndex(TD_Node* node, const uint32_t* path, uint16_t index);
// Calls `callback` for the node (unless TD_WALK_SKIP_SELF), every node below
// (unless TD_WALK_NO_CHILDREN) and, with TD_WALK_SIBLINGS, the following
// siblings with their subtrees; depth first, or with TD_WALK_SIBLINGS_FIRST
// a node's following siblings before its children. Returns the first
// non-zero callback result, or 0. REQUIRES: the callback does not change
// the tree's shape.
int TD_Walk(TD_Node* node, const uint32_t* path, uint32_t flags, TD_WalkFn callback, void* user);

uint32_t TD_GetId(const TD_Node* node, const uint32_t* path);
TD_Node* TD_GetParent(TD_Node* node, const uint32_t* path);
TD_Node* TD_GetFirstChild(TD_Node* node, const uint32_t* path, uint32_t flags);
TD_Node* TD_GetLastChild(TD_Node* node, const uint32_t* path, uint32_t flags);
TD_Node* TD_GetNextSibling(TD_Node* node, const uint32_t* path);
TD_Node* TD_GetPrevSibling(TD_Node* node, const uint32_t* path);
TD_Node* TD_FindNode(TD_Node* node, const uint32_t* path);

// ---- Values ---------------------------------------------------------------
// Id 0 or TD_ID_OWN_VALUE names the node's own value; otherwise the first
// value record with the id (bit 31 ignored).
TD_Value* TD_FindValue(TD_Node* node, const uint32_t* path, uint32_t id);
// A new property inserted before the owner sentinel; null when the node
// already has a value with that id or the type is invalid.
TD_Value* TD_AddValue(TD_Node* node, const uint32_t* path, uint32_t id, const void* data,
                      uint32_t size);
// 1 when a property was removed; the own value and the sentinel stay.
int TD_RemoveValue(TD_Node* node, const uint32_t* path, uint32_t id);
int TD_RemoveValueRecord(TD_Node* node, const uint32_t* path, TD_Value* record);
// The own value record, then TD_GetNextValue gives the properties in
// insertion order and null before the sentinel.
TD_Value* TD_GetFirstValue(TD_Node* node, const uint32_t* path);
TD_Value* TD_GetNextValue(const TD_Value* record);
TD_Node* TD_GetOwnerNode(const TD_Value* record);
uint32_t TD_GetValueId(const TD_Value* record);

// Bytes copied into `buffer` (or, with a null buffer, the bytes needed).
uint32_t TD_GetValue(const TD_Value* record, void* buffer, uint32_t size);
uint32_t TD_GetValueById(TD_Node* node, const uint32_t* path, uint32_t id, void* buffer,
                         uint32_t size);
// Scalars of up to four bytes by value (size 0 or the width); 8- and
// 16-byte scalars by address (null clears); type 40 a text (size 0: its
// length), type 41 a text of 16-bit units (size in units), type 42 a block;
// arrays append (data) or clear (null). `stored` (optional) receives the
// bytes stored.
int TD_SetValue(TD_Value* record, const void* data, uint32_t size, uint32_t* stored);
int TD_SetValueById(TD_Node* node, const uint32_t* path, uint32_t id, const void* data,
                    uint32_t size);
// 1 when both records have the same type and array flag and the data was
// copied (arrays: the source's elements are appended).
int TD_CopyValue(TD_Value* destination, const TD_Value* source);

// ---- Arrays ---------------------------------------------------------------
uint32_t TD_ArrayCount(const TD_Value* record);
// The old growth step; a non-zero step replaces it.
uint16_t TD_ArrayGrowStep(TD_Value* record, uint16_t step);
// 1 when the capacity holds count + extra elements (grown by the step).
int TD_ArrayReserve(TD_Value* record, uint32_t extra);
// Inserts at `position` (TD_POSITION_END or beyond the count: the end):
// fixed-size types size / element size elements, texts and blocks one
// element. `stored` (optional) receives the bytes inserted.
int TD_ArrayInsert(TD_Value* record, uint32_t position, const void* data, uint32_t size,
                   uint32_t* stored);
// Bytes written at `position` (not beyond the count): fixed-size elements
// are overwritten and extended, a text or block element replaced.
uint32_t TD_ArraySet(TD_Value* record, uint32_t position, const void* data, uint32_t size);
// Bytes of the element(s) from `position` (below the count); with a null
// buffer the bytes needed.
uint32_t TD_ArrayGet(const TD_Value* record, uint32_t position, void* buffer, uint32_t size);

#ifdef __cplusplus
}
#endif
