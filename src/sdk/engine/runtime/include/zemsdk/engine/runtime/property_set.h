// Typed property sets (the property bags of runtime files and host streams),
// parameter lists chained to a caller's parameters, allocator-owned counted
// strings and the path functions shared by the loaders and the host.
// A PropertySet owns copies of its strings and blocks and holds a reference
// on its objects; it is used by one thread at a time (its stream's rules).
// A ParameterList lives on its builder's stack and owns nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zemsdk/engine/engine_objects.h"
#include "zemsdk/engine/runtime/runtime_services.h"

namespace zemsdk {
namespace engine {

// How a property id's value is stored.
enum class PropertyStorage { kString, kBlock, kObject, kValue64 };
constexpr PropertyStorage StorageOf(uint32_t id) {
  return (id & 0x07000000u) == 0x06000000u ? PropertyStorage::kString
         : (id & 0x10000000u) != 0         ? PropertyStorage::kBlock
         : ((id >> 24) & 0xF7u) == 0x20u   ? PropertyStorage::kObject
                                           : PropertyStorage::kValue64;
}

struct PropertySetEntry {
  ZemPropValue value;
  uint32_t id;
};

struct PropertySet;
struct PropertySetTable {
  ZemPropertyReaderTable reader;  // Find, Set, Count, GetAt
  ZemResult (*copyFrom)(PropertySet* self, ZemPropertyReader* other);
  void (*clear)(PropertySet* self);
  void (*release)(PropertySet* self);
  ZemReservedOp reserved[4];
  void (*destructor)(PropertySet* self);
  void (*deletingDestructor)(PropertySet* self);
};
struct PropertySet {
  ZemPropertyReader face;  // its table is PropertySetTable::reader
  PropertySetEntry* entries;
  uint32_t count;
  uint32_t capacity;
  ZemAllocator* arrayAllocator;
  ZemAllocator* valueAllocator;
};

// A new empty set, or null when the allocator is null or memory is short.
PropertySet* CreatePropertySet(ZemAllocator* allocator);
const PropertySetTable* TableOf(const PropertySet* set);
inline ZemPropertyReader* AsReader(PropertySet* set) { return &set->face; }

// Shortcuts over the set's own slots.
ZemPropValue* PropertyFind(PropertySet* set, uint32_t id);
[[nodiscard]] ZemResult PropertySetValue(PropertySet* set, uint32_t id, const ZemPropValue* value);
[[nodiscard]] ZemResult PropertySetString(PropertySet* set, uint32_t id, const char* text);
[[nodiscard]] ZemResult PropertySetUint64(PropertySet* set, uint32_t id, uint64_t value);
void PropertySetClear(PropertySet* set);
void PropertySetRelease(PropertySet* set);

struct ParameterNode {
  ZemPropValue value;
  ParameterNode* next;
  uint32_t id;
};
struct ParameterListTable {
  ZemPropertyReaderTable reader;
  ZemReservedOp reserved[4];
  void (*destructor)(struct ParameterList* self);
  void (*deletingDestructor)(struct ParameterList* self);
};
struct ParameterList {
  ZemPropertyReader face;
  ZemPropertyReader* parent;
  ParameterNode* first;
};
// Sets up a list on the caller's storage, chained to `parent` (may be null).
void InitParameterList(ParameterList* list, ZemPropertyReader* parent, ParameterNode* first);

// Counted strings: one block [allocator][32-bit length][characters][NUL],
// handled through the address of its characters; null is the empty string.
// A new string of `length` characters (unset) and its NUL, or null.
[[nodiscard]] char* NewText(size_t length, ZemAllocator* allocator);
[[nodiscard]] char* AssignText(char* handle, const char* text, size_t length,
                               ZemAllocator* allocator);
[[nodiscard]] char* AssignCString(char* handle, const char* text, ZemAllocator* allocator);
[[nodiscard]] char* CopyString(char* handle, const char* other);
void FreeString(char* handle);
uint32_t CountedLength(const char* handle);
ZemAllocator* CountedAllocator(const char* handle);

// Path functions.
size_t DirectoryPartLength(const char* path);
size_t StemLength(const char* path);
size_t LeadingSlashCount(const char* name);
[[nodiscard]] ZemResult ExecutableFolder(char* buffer, size_t size);

}  // namespace engine
}  // namespace zemsdk
