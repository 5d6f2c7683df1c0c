// The engine host's own objects behind the C handles: the engine host object
// with its five service interfaces, the named objects (top objects and the
// contexts of nested objects), the object stream over the caller's I/O
// functions and the stream factory with its streams. Internal to the library;
// the thread rules are those of engine_host.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "zemsdk/engine/host/engine_host.h"
#include "zemsdk/engine/host/engine_instance.h"
#include "zemsdk/engine/loader/database_manager.h"
#include "zemsdk/engine/loader/host_allocator.h"
#include "zemsdk/engine/loader/import_resolver.h"
#include "zemsdk/engine/loader/module_loader.h"
#include "zemsdk/engine/runtime/file_system.h"
#include "zemsdk/engine/runtime/property_set.h"
#include "zemsdk/engine/runtime/runtime_services.h"

struct ZemNamedObject;

namespace zemsdk {
namespace engine {

// Operations of a named object, in slot order.
struct NamedObjectTable {
  void (*destructor)(ZemNamedObject* self);
  void (*deletingDestructor)(ZemNamedObject* self);
  ZemNamedObject* (*topObject)(ZemNamedObject* self);
  ZemNamedObject* (*parent)(ZemNamedObject* self);
  uint32_t (*kind)(ZemNamedObject* self);  // 0 top object, 1 context
};
constexpr uint32_t kKindTopObject = 0;
constexpr uint32_t kKindContext = 1;

// The memory-mapping service handed to the engine: forwards every operation.
struct ZemMemoryWrapper {
  VirtualMemoryService face;
  VirtualMemoryService* inner;
  ZemAllocator* allocator;
};

// The stream factory: the registered stream functions (all seven or none).
struct ZemStreamFactory {
  ZemStreamFactoryObject face;
  ZemEngine* engine;
  ZemStreamCallbacks functions;
  void* value;
  bool registered;
  ZemString tempFolder;  // in the root allocator
};

// A stream the factory made, in the heap of the scan that asked for it.
struct ZemHostStream {
  ZemStream face;
  ZemAllocator* heap;
  ZemStreamCallbacks functions;
  void* handle;
  PropertySet* bag;
  uint8_t closed;  // 1 before opening and after closing
  uint32_t kind;   // 0 not opened, 1 opened over the stream functions
};

// The stream of the object a top object scans.
struct ZemObjectStream {
  ZemStream face;
  ZemAllocator* heap;
  ZemObjectIoCallbacks io;
  void* value;
  uint32_t accessMode;  // 0 read only
  PropertySet* bag;
  uint8_t closeNotify;
  ZemTopObject* top;
};

}  // namespace engine
}  // namespace zemsdk

// The engine host object. The first five members are the service interfaces
// (the first one is the object itself, handed over as the callback host).
struct ZemEngine {
  ZemCallbackHost callbackHost;
  ZemYield yieldFace;
  ZemFormatTrace formatTrace;
  ZemTextTrace textTrace;
  ZemQuickScan quickScan;
  char* loadedFolder;  // counted string in the root allocator
  zemsdk::engine::ZemRootAllocator* root;
  SorvEngine* instance;
  zemsdk::engine::DatabaseManager* database;
  zemsdk::engine::SystemModuleLoader* systemLoader;
  zemsdk::engine::ModuleLoader* moduleLoader;
  zemsdk::engine::FileSystemService* fileSystem;
  zemsdk::engine::LockFactory* locks;
  zemsdk::engine::TlsService* tls;
  zemsdk::engine::ProcResolver* resolver;
  zemsdk::engine::ZemStreamFactory* streams;
  zemsdk::engine::ZemMemoryWrapper* memory;
  ZemEventCallback callback;
  void* callbackValue;
  void* moduleHandle;
  // Atomic: several consumers create and release top objects on one engine.
  std::atomic<uint32_t> liveTopObjects;
  bool forwardAll;
};

// Common part of a top object and a context.
struct ZemNamedObject {
  const zemsdk::engine::NamedObjectTable* table;
  void* handle;  // engine context handle, null when none
  uint32_t depth;
  zemsdk::engine::ZemTopHeap* heap;
  ZemEngine* engine;
  zemsdk::engine::ZemString name;
  uint32_t word;
};

struct ZemTopObject {
  ZemNamedObject base;
  uint32_t state;  // 0 no stream, 3 stream attached
  zemsdk::engine::ZemObjectStream* stream;
  ZemPropertyReader* streamBag;
  uint32_t quickScanWord;
  ZemScanParams params;
  uint8_t cancelled;
};

struct ZemContext {
  ZemNamedObject base;
  ZemNamedObject* parent;
  ZemTopObject* top;
};

namespace zemsdk {
namespace engine {

constexpr uint32_t kTopStateNone = 0;
constexpr uint32_t kTopStateAttached = 3;

// Engine object (engine_host.cc).
[[nodiscard]] ZemResult EngineCreate(const ZemAllocTable* table, void* value, ZemEngine** out);
[[nodiscard]] ZemResult EngineDestroy(ZemEngine* engine);
[[nodiscard]] ZemResult EngineLoad(ZemEngine* engine, const ZemLoadParams* params);
[[nodiscard]] ZemResult EngineDbInfo(ZemEngine* engine, ZemDbInfo* info);

// Top objects, contexts and routing (top_object.cc).
[[nodiscard]] ZemResult TopCreate(ZemEngine* engine, void* heapValue, ZemTopObject** out);
void TopRelease(ZemTopObject* top);
[[nodiscard]] ZemResult TopAttach(ZemTopObject* top, const ZemObjectIoCallbacks* io, void* value);
[[nodiscard]] ZemResult TopScan(ZemTopObject* top, const ZemScanParams* params);
void ObjectSetName(ZemNamedObject* object, const char* name);
[[nodiscard]] ZemResult ContextStream(ZemNamedObject* object, ZemStream** out);
// The named object linked to an engine context handle, or null.
ZemNamedObject* LookupObject(ZemEngine* engine, void* handle);
ZemTopObject* TopOf(ZemNamedObject* object);
[[nodiscard]] ZemResult RouteCallback(ZemEngine* engine, void* handle, uint32_t code,
                                      ZemEngineBag* bag);
[[nodiscard]] ZemResult YieldFor(ZemEngine* engine, void* handle);

// Stream factory (stream_factory.cc).
ZemStreamFactory* CreateStreamFactory(ZemEngine* engine, ZemAllocator* allocator);
void DestroyStreamFactory(ZemStreamFactory* factory);
void SetStreamFunctions(ZemStreamFactory* factory, const ZemStreamCallbacks* functions,
                        void* value);

// A read or write at an offset over seek-and-transfer functions: seek from
// the start, then the transfer, whose count lands in `count` when given. Each
// result passes through `seen` (the object stream marks cancellations there).
template <typename Transfer, typename Seen>
[[nodiscard]] ZemResult PositionedTransfer(ZemResult (*seek)(void*, int64_t, uint32_t, uint64_t*),
                                           void* target, uint64_t offset, uint32_t* count,
                                           Transfer transfer, Seen seen) {
  uint64_t position = 0;
  ZemResult r = seen(seek(target, static_cast<int64_t>(offset), 0, &position));
  if (r < 0) return r;
  uint32_t n = 0;
  r = seen(transfer(&n));
  if (count != nullptr) *count = n;
  return r;
}

// Stream operations every host stream answers alike.
[[nodiscard]] ZemResult StreamZero(ZemStream* self);
void* StreamThird(ZemStream* self, uint32_t kind);
[[nodiscard]] ZemResult StreamAttributeQuery(ZemStream*, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                             uint32_t*);
[[nodiscard]] ZemResult StreamMapView(ZemStream*, uint64_t, size_t, uint32_t, ZemViewRecord*);
[[nodiscard]] ZemResult StreamUnmapView(ZemStream*, ZemViewRecord*);
[[nodiscard]] ZemResult StreamReserved(ZemStream*);

}  // namespace engine
}  // namespace zemsdk
