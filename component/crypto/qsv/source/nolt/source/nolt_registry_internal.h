// Registry trees shared by the registry set and the object checks: image
// reading and writing, attribute filters, key selection and the parts of the
// context that hold the registry set.
#pragma once

#include <cstdint>
#include <vector>

#include "nolt_internal.h"

namespace nolt {

constexpr uint32_t kRegistryRootId = 0x01160000u;
constexpr uint32_t kAdditionalId = 0x011E0002u;
constexpr uint32_t kImageHashId = 0x2A140000u;
constexpr uint32_t kHashListId = 0x6A140000u;
constexpr uint32_t kKeyBase = 0x2A1E0000u;
constexpr uint32_t kAttributeNodeId = 0x01090000u;
constexpr uint32_t kTypeEntryBase = 0x090D0000u;
constexpr uint32_t kRegistryHeaderSize = 8;
// Images beyond this are refused before they are read into memory.
constexpr uint32_t kMaxRegistryImage = 64u << 20;

// Group bytes of the registry set's nodes below the context root.
constexpr uint8_t kMasterGroup = 0x17;
constexpr uint8_t kIntermediateGroup = 0x18;
constexpr uint8_t kTypedGroup = 0x19;
constexpr uint8_t kTypeListGroup = 0x1A;

inline uint32_t GroupOf(uint32_t id) { return (id >> 16) & 0xFFu; }
inline bool IsAttributeId(uint32_t id) {
  const uint32_t g = GroupOf(id);
  return g >= 1 && g <= 3;
}

struct RegistryHeader {
  uint32_t version = 0;
  uint32_t type = 0;
  bool additional = false;
};

// Reads a registry image held in memory: the header (the context kind's
// version; `want_type` unless 0) and, when `tree` is given, the tree, which
// then carries its type and additional flag. The caller frees the tree.
[[nodiscard]] NOLT_RESULT ReadRegistryImage(const NoltContextMethods* m, const uint8_t* image,
                                            size_t length, uint32_t want_type,
                                            RegistryHeader* header, TD_Node** tree);
// The image of a tree with the given type (and the root's additional flag).
[[nodiscard]] NOLT_RESULT WriteRegistryImage(const NoltContextMethods* m, TD_Node* root,
                                             uint32_t type, Bytes* image);

// True when every attribute node among the children of `filter` (null:
// none) allows `node`: its first property of the same group and low 16 bits
// is absent or equal.
bool MatchesFilter(TD_Node* filter, TD_Node* node);
// True when `node` is a key: a byte block with a usage type.
bool IsKey(TD_Node* node);
// Copies the keys of `registry` of `usage` (any when 0) that match the
// filter into `out` under new indexes; the number copied (-1 on failure).
int SelectKeys(TD_Node* registry, uint32_t usage, TD_Node* filter, TD_Node* out);
// A new root holding the selected keys, or null on failure.
TD_Node* NewKeyList(TD_Node* registry, uint32_t usage, TD_Node* filter);

// The children of a node in order (none for null).
std::vector<TD_Node*> ChildrenOf(TD_Node* node);
// The context's child with the group byte, first one or null.
TD_Node* SetNode(TD_Node* context, uint8_t group);
// The node of the registries of type T, or null.
TD_Node* TypedNode(TD_Node* context, uint32_t type);
// Registry types of the type-list entries that match `filter` (only
// `requested` when not 0), in order without repeats.
std::vector<uint32_t> TypesFor(TD_Node* context, TD_Node* filter, uint32_t requested);
// Adds the usage types and attributes of the tree's keys to the type list.
[[nodiscard]] NOLT_RESULT ExtendTypeList(TD_Node* context, TD_Node* registry);

}  // namespace nolt
