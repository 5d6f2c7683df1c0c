// ProcResolver: answers the engine modules' run-time imports, either a
// built-in function named by a 32-bit id or a symbol of another library named
// by library and symbol. Libraries are loaded through the library loader on
// first use (the module loader), remembered by exact name and unloaded when
// the resolver is destroyed. Log lines begin with "ProcResolver:".
//
// Made from and freed through its allocator. Without a read-write lock the
// resolver is used by one thread at a time; with one, look-ups share it and
// insertions take it exclusively (a library is loaded outside the lock).
#pragma once

#include <cstdint>

#include "zemsdk/engine/engine_objects.h"
#include "zemsdk/engine/runtime/runtime_services.h"

namespace zemsdk {
namespace engine {

// What the resolver needs of a library loader: slots 0-2 of the module loader
// and of the runtime's SystemModuleLoader.
struct ZemLibraryLoader;
struct ZemLibraryLoaderTable {
  ZemResult (*loadModule)(ZemLibraryLoader* self, const char* name, void** handle);
  void* (*getSymbol)(ZemLibraryLoader* self, void* handle, const char* name);
  ZemResult (*unloadModule)(ZemLibraryLoader* self, void* handle);
};
struct ZemLibraryLoader {
  const ZemLibraryLoaderTable* table;
};

// The caller's log object: slot 1 logs a printf-style line at a level.
struct ZemResolverLog;
struct ZemResolverLogTable {
  void* first;
  void (*log)(ZemResolverLog* self, uint32_t level, const char* format, ...);
};
struct ZemResolverLog {
  const ZemResolverLogTable* table;
};

// Import request: the kind is the second word; kind 3: library name, symbol
// name; kind 5: import id.
constexpr uint32_t kImportByLibrary = 3;
constexpr uint32_t kImportById = 5;
struct ZemImportRequest {
  uintptr_t word0;
  uintptr_t kind;
  uintptr_t word2;  // library name (kind 3) or import id (kind 5)
  uintptr_t word3;  // symbol name (kind 3)
};

constexpr uint32_t kImportMemcmp = 0x46006D3D;
constexpr uint32_t kImportMemcpy = 0x46006D63;
constexpr uint32_t kImportMemmove = 0x46006D6D;
constexpr uint32_t kImportMemset = 0x46006D73;
constexpr uint32_t kImportFatalStop = 0x466B7366;

struct ProcResolver;
struct ProcResolverTable {
  ZemResult (*resolve)(ProcResolver* self, ZemResolverLog* log, const ZemImportRequest* request,
                       void** address);
  ZemReservedOp reserved[4];
  void (*destructor)(ProcResolver* self);
  void (*deletingDestructor)(ProcResolver* self);
};

struct ProcLibrary {
  char* name;  // allocator-owned, exact
  void* handle;
};

struct ProcResolver {
  const ProcResolverTable* table;
  ZemAllocator* allocator;
  ZemLibraryLoader* loader;
  ProcResolver* delegate;  // consulted first; may be null
  RuntimeRwLock* lock;     // may be null; not owned
  ProcLibrary* libraries;
  uint32_t count;
  uint32_t capacity;
};

// kZemInvalidArgument without an allocator or out pointer, kZemOutOfMemory without memory.
[[nodiscard]] ZemResult CreateProcResolver(ZemAllocator* allocator, ZemLibraryLoader* loader,
                                           ProcResolver* delegate, RuntimeRwLock* lock,
                                           ProcResolver** out);
// Destructor, then free through the allocator (what the engine host does).
void DestroyProcResolver(ProcResolver* resolver);
[[nodiscard]] inline ZemResult Resolve(ProcResolver* r, ZemResolverLog* log,
                                       const ZemImportRequest* request, void** address) {
  return r->table->resolve(r, log, request, address);
}

}  // namespace engine
}  // namespace zemsdk
