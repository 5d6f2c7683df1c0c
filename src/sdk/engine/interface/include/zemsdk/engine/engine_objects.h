// Engine-side object interfaces: an object is a record whose first word
// points at its table of operations, called by slot with the object first.
// The tables here are the shapes shared by the host, the runtime layer, the
// module loading and the engine modules; an implementation's own table starts
// with the shared one as its first member, so a pointer to either is a pointer
// to both. Header-only. Thread rules are those of each implementation.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "zemsdk/engine/result_codes.h"

struct ZemAllocator;
struct ZemStream;
struct ZemPropertyReader;

// Allocator interface: slots 0 allocate, 1 reallocate, 2 free.
struct ZemAllocatorTable {
  void* (*allocate)(ZemAllocator* self, size_t size);
  void* (*reallocate)(ZemAllocator* self, void* block, size_t size);
  void (*free)(ZemAllocator* self, void* block);
};
struct ZemAllocator {
  const ZemAllocatorTable* table;
};

// Property value slot: {pointer or low word, length or high word}.
struct ZemPropValue {
  uintptr_t first;
  uintptr_t second;
};

// What every property holder answers first: the engine's property bags,
// PropertySets and ParameterLists.
struct ZemPropertyReaderTable {
  ZemPropValue* (*find)(ZemPropertyReader* self, uint32_t id);
  ZemResult (*set)(ZemPropertyReader* self, uint32_t id, const ZemPropValue* value);
  uint32_t (*count)(ZemPropertyReader* self);
  uint32_t (*getAt)(ZemPropertyReader* self, uint32_t index, ZemPropValue* out);
};
struct ZemPropertyReader {
  const ZemPropertyReaderTable* table;
};

// A counted object stored as a property value: slot 0 adds a reference,
// slot 1 releases one.
struct ZemRefObject;
struct ZemRefObjectTable {
  uint32_t (*addRef)(ZemRefObject* self);
  uint32_t (*release)(ZemRefObject* self);
};
struct ZemRefObject {
  const ZemRefObjectTable* table;
};

// Mapped view of a stream.
struct ZemViewRecord {
  uint32_t index;  // 1-based entry of the stream's view table
  void* address;
  size_t size;
  uint32_t flags;  // 32 writable, 1 read-only
};

// Engine stream interface, slots 0 to 19.
struct ZemStreamTable {
  void (*release)(ZemStream* self);
  ZemResult (*second)(ZemStream* self);
  void* (*third)(ZemStream* self, uint32_t kind);
  ZemResult (*read)(ZemStream* self, uint64_t offset, void* buffer, uint32_t length,
                    uint32_t* count);
  ZemResult (*write)(ZemStream* self, uint64_t offset, const void* data, uint32_t length,
                     uint32_t* count);
  ZemResult (*getSize)(ZemStream* self, uint64_t* size);
  ZemResult (*setSize)(ZemStream* self, uint64_t size);
  ZemResult (*flush)(ZemStream* self);
  ZemResult (*propertyQuery)(ZemStream* self, uint32_t id, void* value, uint32_t size);
  ZemResult (*attributeQuery)(ZemStream* self, uintptr_t a1, uintptr_t a2, uintptr_t a3,
                              uintptr_t a4, uint32_t* out);
  ZemResult (*mapView)(ZemStream* self, uint64_t offset, size_t size, uint32_t flags,
                       ZemViewRecord* out);
  ZemResult (*unmapView)(ZemStream* self, ZemViewRecord* view);
  ZemResult (*close)(ZemStream* self);
  ZemPropertyReader* (*propertyBag)(ZemStream* self);
  ZemResult (*reserved14)(ZemStream* self);
  ZemResult (*reserved15)(ZemStream* self);
  ZemResult (*reserved16)(ZemStream* self);
  ZemResult (*reserved17)(ZemStream* self);
  void (*destructor)(ZemStream* self);
  void (*deletingDestructor)(ZemStream* self);
};
struct ZemStream {
  const ZemStreamTable* table;
};

// Stream property ids answered through slot 8.
constexpr uint32_t kZemStreamPropPosition = 0x20002;       // 8 bytes
constexpr uint32_t kZemStreamPropDescriptor = 0x20004;     // 8 bytes
constexpr uint32_t kZemStreamPropAccessMode = 0x20005;     // 4 bytes
constexpr uint32_t kZemStreamPropCloseNotify = 0x20007;    // 4 bytes
constexpr uint32_t kZemStreamSetPosition = 0x8020002;      // 8 bytes
constexpr uint32_t kZemStreamSetAccessMode = 0x8020005;    // 4 bytes
constexpr uint32_t kZemStreamSetCloseNotify = 0x8020007;   // 4 bytes

// Log objects handed to the module-loading objects: slot 0 takes a level and
// a printf-style format with its arguments, or a finished text.
struct ZemFormatTrace;
struct ZemFormatTraceTable {
  ZemResult (*trace)(ZemFormatTrace* self, uint32_t level, const char* format, va_list args);
};
struct ZemFormatTrace {
  const ZemFormatTraceTable* table;
};
struct ZemTextTrace;
struct ZemTextTraceTable {
  ZemResult (*trace)(ZemTextTrace* self, uint32_t level, const char* text);
};
struct ZemTextTrace {
  const ZemTextTraceTable* table;
};

constexpr uint32_t kZemLogProgress = 2;
constexpr uint32_t kZemLogError = 4;

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(ZemPropValue) == 8, "ZemPropValue layout");
static_assert(sizeof(ZemViewRecord) == 16, "ZemViewRecord layout");
static_assert(sizeof(ZemStreamTable) == 20 * 4, "ZemStreamTable layout");
#else
static_assert(sizeof(ZemPropValue) == 2 * sizeof(void*), "ZemPropValue layout");
static_assert(sizeof(ZemStreamTable) == 20 * sizeof(void*), "ZemStreamTable layout");
#endif

namespace zemsdk {
namespace engine {

// Helpers for the 8-byte value slot.
inline ZemPropValue MakeValue64(uint64_t v) {
  return {static_cast<uintptr_t>(v & 0xFFFFFFFFu), static_cast<uintptr_t>(v >> 32)};
}
inline uint64_t Value64(const ZemPropValue& v) {
  return (static_cast<uint64_t>(v.second & 0xFFFFFFFFu) << 32) |
         static_cast<uint64_t>(v.first & 0xFFFFFFFFu);
}
inline ZemPropValue MakePointerValue(const void* p, size_t length = 0) {
  return {reinterpret_cast<uintptr_t>(p), static_cast<uintptr_t>(length)};
}

// Allocator calls with the object first.
inline void* Allocate(ZemAllocator* a, size_t size) { return a->table->allocate(a, size); }
inline void* Reallocate(ZemAllocator* a, void* block, size_t size) {
  return a->table->reallocate(a, block, size);
}
inline void Free(ZemAllocator* a, void* block) { a->table->free(a, block); }

}  // namespace engine
}  // namespace zemsdk
