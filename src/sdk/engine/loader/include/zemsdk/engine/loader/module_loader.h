// ModuleLoader: turns an engine module name into a loaded, initialised,
// reference-counted module and a handle plus a symbol name into an address.
// One record per module key (the file name in lower case); container and
// plain ARM ELF files go to the in-process linker, anything else to the
// system loader. "SORV_Rtl_Init" runs after a load, "SORV_Rtl_DeInit" after
// the last unload. Log lines carry the tag "MOXDR".
//
// Native code is loaded only from a file, and a folder, owned by the
// service's user (or root) and not writable by group or others; every
// folder on the way must be owned likewise and not writable by others
// unless it is a sticky folder above the module's own one. The checks run on
// the descriptors that are then loaded.
//
// Thread rules: every operation takes the loader's recursive lock (absent
// with flag 0x08, when the caller serialises all use); the runtime
// initialisation exports run under it and may call the loader again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zemsdk/engine/engine_objects.h"
#include "zemsdk/engine/loader/import_resolver.h"
#include "zemsdk/engine/runtime/file_system.h"
#include "zemsdk/engine/runtime/runtime_services.h"

namespace zemsdk {
namespace engine {

constexpr uint32_t kModuleInfoInterfaceId = 0x18F136DD;

// Loader flags (configuration word 9).
constexpr uint32_t kLoaderSystemFallback = 0x01;
constexpr uint32_t kLoaderRefuseDirectories = 0x02;
constexpr uint32_t kLoaderNameIsPath = 0x04;
constexpr uint32_t kLoaderSingleThreaded = 0x08;
constexpr uint32_t kLoaderTryContainer = 0x10;
constexpr uint32_t kLoaderTryElf = 0x20;
constexpr uint32_t kLoaderInProcessMask = 0x70;

// kZemWrongPlatform: wrong platform (container probe, or a module's initialisation).
constexpr ZemResult kZemWrongPlatform = MakeZemResult(0x9ABE0002);
// The in-process linker could not read, prelink or relocate a module.
constexpr ZemResult kZemModuleLoadFailed = MakeZemResult(0x800000D8);

// Opener B: an object whose fourth operation opens a file by name.
struct ZemFileOpener;
struct ZemFileOpenerTable {
  void* slot0;
  void* slot1;
  void* slot2;
  ZemResult (*open)(ZemFileOpener* self, const char* name, uint32_t access, uint32_t type,
                    void* reserved, ZemStream** out);
};
struct ZemFileOpener {
  const ZemFileOpenerTable* table;
};

// Configuration: ten words, copied by CreateModuleLoader.
struct ZemModuleLoaderConfig {
  ZemAllocator* allocator;           // 0, required
  FileSystemService* fileSystem;     // 1: opener A (OpenFile by full path)
  ZemFileOpener* opener;             // 2: opener B (preferred when present)
  VirtualMemoryService* memory;      // 3: for the in-process linker
  LockFactory* locks;                // 4
  SystemModuleLoader* systemLoader;  // 5
  ZemLibraryLoader* dependencies;    // 6: DT_NEEDED resolver of the linker
  ZemFormatTrace* log;               // 7
  const char* baseFolder;            // 8 (copied)
  uintptr_t flags;                   // 9
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(ZemModuleLoaderConfig) == 40, "ten configuration words");
#endif

// Module information record.
struct ZemModuleInfo {
  uintptr_t base;
  uint32_t size;
  uint16_t version[4];
  char* name;         // caller's buffer, may be null
  uint32_t nameSize;  // in: capacity; out: key length + 1 (the needed size)
};

// ---- the seam to the container reader and the in-process ELF linker --------

// A module container opened on a file.
class IModuleContainer {
 public:
  virtual ~IModuleContainer() = default;
  // 0 when the first bytes are a container; kZemNotFound when they are not.
  [[nodiscard]] virtual ZemResult Probe(const uint8_t* head, uint32_t length,
                                        uint32_t loadFlags) = 0;
  [[nodiscard]] virtual ZemResult Open(ZemStream* file, uint32_t openFlags) = 0;
  virtual uint32_t PayloadKind() = 0;  // 1: an ELF image
  // The payload as a stream (valid while the container lives).
  virtual ZemStream* Payload() = 0;
};

// A module linked in process: mapped, relocated, constructed.
class ILinkedImage {
 public:
  // Runs the destructors, unmaps the image, releases its dependencies.
  virtual void Release() = 0;
  virtual uintptr_t Base() = 0;
  virtual size_t Size() = 0;
  // Global or weak defined symbols; an indirect function gives its result.
  virtual void* FindSymbol(const char* name) = 0;

 protected:
  ~ILinkedImage() = default;
};

class IInProcessLinker {
 public:
  virtual ~IInProcessLinker() = default;
  virtual const char* Name() = 0;  // "ELF"
  // A new container reader; kZemNotImplemented when this linker reads no containers.
  [[nodiscard]] virtual ZemResult CreateContainer(IModuleContainer** out) = 0;
  // At least 52 bytes, the ELF magic, 32-bit, little-endian, machine ARM.
  virtual bool IsArmElf(const uint8_t* head, uint32_t length) = 0;
  // Reads, maps, links and constructs the module read from `source`;
  // kZemModuleLoadFailed when it cannot be read, prelinked or relocated.
  [[nodiscard]] virtual ZemResult Link(const char* key, uint32_t loadFlags, ZemStream* source,
                                       char mode, ILinkedImage** out) = 0;
};

// Makes the in-process linker of a new loader from its configuration.
using InProcessLinkerInstaller = ZemResult (*)(const ZemModuleLoaderConfig& config,
                                               IInProcessLinker** out);
// Registers the process-wide installer; returns the previous one. Until one
// is registered, loaders get the ELF linker of elf_linker.h.
InProcessLinkerInstaller RegisterInProcessLinker(InProcessLinkerInstaller installer);

// ---- the loader ----------------------------------------------------------------

struct ModuleLoader;
struct ZemModuleRecord;

struct ModuleLoaderTable {
  ZemResult (*loadModule)(ModuleLoader* self, const char* name, void** handle);
  void* (*getSymbol)(ModuleLoader* self, void* handle, const char* name);
  ZemResult (*unloadModule)(ModuleLoader* self, void* handle);
  ZemResult (*queryInterface)(ModuleLoader* self, uint32_t id, void** out);
  void (*destroy)(ModuleLoader* self);
  ZemResult (*loadModuleEx)(ModuleLoader* self, const char* name, uint32_t flags, void** handle);
  void (*destructor)(ModuleLoader* self);
  void (*deletingDestructor)(ModuleLoader* self);
  uint32_t (*one)(ModuleLoader* self);
  ZemResult (*getModuleInfoByAddress)(ModuleLoader* self, uintptr_t address, ZemModuleInfo* info);
  ZemResult (*getModuleInfo)(ModuleLoader* self, void* handle, ZemModuleInfo* info);
};

using ModuleInfoFace = const struct ModuleInfoFaceTable*;
struct ModuleInfoFaceTable {
  uint32_t (*one)(ModuleInfoFace* self);
  ZemResult (*getModuleInfoByAddress)(ModuleInfoFace* self, uintptr_t address, ZemModuleInfo* info);
  ZemResult (*getModuleInfo)(ModuleInfoFace* self, void* handle, ZemModuleInfo* info);
};

struct ModuleLoader {
  const ModuleLoaderTable* table;
  ModuleInfoFace infoFace;
  ZemModuleLoaderConfig config;
  char* baseFolder;  // owned
  ZemModuleRecord* first;
  ZemModuleRecord* last;
  uint32_t count;
  RuntimeMutex* lock;  // null with kLoaderSingleThreaded
  IInProcessLinker* linker;
};

// kZemInvalidArgument for a null configuration, allocator or out pointer; kZemOutOfMemory
// without memory; kZemNotImplemented without a lock factory (unless single-threaded)
// or without an installer while plain ELF files are to be linked in process.
[[nodiscard]] ZemResult CreateModuleLoader(const ZemModuleLoaderConfig* config, ModuleLoader** out);
// The same with an explicit installer instead of the registered one (null: none).
[[nodiscard]] ZemResult CreateModuleLoaderWith(const ZemModuleLoaderConfig* config,
                                               InProcessLinkerInstaller installer,
                                               ModuleLoader** out);
inline ZemLibraryLoader* AsLibraryLoader(ModuleLoader* loader) {
  return reinterpret_cast<ZemLibraryLoader*>(loader);
}

}  // namespace engine
}  // namespace zemsdk
