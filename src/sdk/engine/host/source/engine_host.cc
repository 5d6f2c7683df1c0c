// The engine host object: creation over the root allocator, loading the bases
// and the main engine module, handing the engine its services, the bases
// information and the unload and destruction in their fixed order.
#include <cstring>
#include <ctime>
#include <new>

#include "host_objects.h"
#include "zemsdk/engine/loader/block_heap.h"

namespace zemsdk {
namespace engine {
namespace {

// Recovers the engine from a pointer to one of its embedded faces by subtracting that member's
// offset; the yield table uses it with offsetof(ZemEngine, yieldFace).
ZemEngine* FromFace(void* face, size_t offset) {
  return reinterpret_cast<ZemEngine*>(static_cast<char*>(face) - offset);
}

// ---- the host services -----------------------------------------------------------

[[nodiscard]] ZemResult NotImplementedCallbackHost(ZemCallbackHost*) { return kZemNotImplemented; }
void NoDestruction(ZemCallbackHost*) {}

[[nodiscard]] ZemResult OnCallback(ZemCallbackHost* self, void* handle, uint32_t code,
                                   ZemEngineBag* bag) {
  try {
    // The host pointer is treated as the engine itself, which works only while callbackHost sits
    // at offset zero in ZemEngine; any exception from routing becomes kZemUnexpected instead of
    // crossing into the engine module.
    return RouteCallback(reinterpret_cast<ZemEngine*>(self), handle, code, bag);
  } catch (...) {
    return kZemUnexpected;
  }
}
[[nodiscard]] ZemResult HostYield(ZemCallbackHost* self, void* handle) {
  return YieldFor(reinterpret_cast<ZemEngine*>(self), handle);
}
// This system installs no log sink: every trace is accepted and dropped.
[[nodiscard]] ZemResult DropFormatTrace(ZemCallbackHost*, uint32_t, const char*, va_list) {
  return kZemOk;
}
[[nodiscard]] ZemResult DropTextTrace(ZemCallbackHost*, uint32_t, const char*) { return kZemOk; }
[[nodiscard]] ZemResult Zero(ZemCallbackHost*) { return kZemOk; }
// No quick-scan settings are configured in this system.
[[nodiscard]] ZemResult QuickScanObject(void* object) {
  // Quick scans are never performed: a null object is an argument error and any other object fails
  // with kZemUnexpected.
  return object == nullptr ? kZemInvalidArgument : kZemUnexpected;
}
[[nodiscard]] ZemResult HostQuickScan(ZemCallbackHost*, void* object) {
  return QuickScanObject(object);
}
const char kHostInformation[] =
    "\0ZEMSDK L1\0"
    "2.0.8.0";
const void* HostInformation(ZemCallbackHost*) { return kHostInformation; }

// The engine does not own the host object: its destructor pair and release
// leave it alone (the caller destroys it with zemsdk_engine_destroy).
const ZemCallbackHostTable kCallbackHostTable = {
    OnCallback,
    {NotImplementedCallbackHost, NotImplementedCallbackHost, NotImplementedCallbackHost,
     NotImplementedCallbackHost},
    NoDestruction,
    NoDestruction,
    NoDestruction,
    HostYield,
    DropFormatTrace,
    DropTextTrace,
    Zero,
    HostQuickScan,
    HostInformation,
};

[[nodiscard]] ZemResult NotImplementedYield(ZemYield*) { return kZemNotImplemented; }
const ZemYieldTable kYieldTable = {
    [](ZemYield* self, void* handle) {
      return YieldFor(FromFace(self, offsetof(ZemEngine, yieldFace)), handle);
    },
    {NotImplementedYield, NotImplementedYield, NotImplementedYield, NotImplementedYield},
};

[[nodiscard]] ZemResult FormatTraceDrop(ZemFormatTrace*, uint32_t, const char*, va_list) {
  return kZemOk;
}
const ZemFormatTraceTable kFormatTraceTable = {FormatTraceDrop};
[[nodiscard]] ZemResult TextTraceDrop(ZemTextTrace*, uint32_t, const char*) { return kZemOk; }
const ZemTextTraceTable kTextTraceTable = {TextTraceDrop};

[[nodiscard]] ZemResult NotImplementedQuickScan(ZemQuickScan*) { return kZemNotImplemented; }
const ZemQuickScanTable kQuickScanTable = {
    [](ZemQuickScan*) -> ZemResult { return kZemOk; },
    [](ZemQuickScan*, void* object) { return QuickScanObject(object); },
    {NotImplementedQuickScan, NotImplementedQuickScan, NotImplementedQuickScan,
     NotImplementedQuickScan},
};

// ---- memory-mapping wrapper ------------------------------------------------------

VirtualMemoryService* Inner(VirtualMemoryService* self) {
  // The wrapper's face must be the first member of ZemMemoryWrapper for this cast to reach inner.
  return reinterpret_cast<ZemMemoryWrapper*>(self)->inner;
}
void DestroyMemoryWrapper(ZemMemoryWrapper* wrapper) {
  if (wrapper == nullptr) return;
  ReleaseVirtualMemoryService(wrapper->inner);
  Free(wrapper->allocator, wrapper);
}
const VirtualMemoryServiceTable kMemoryWrapperTable = {
    [](VirtualMemoryService* self) { return Inner(self)->table->pageSize(Inner(self)); },
    [](VirtualMemoryService* self, void** out, size_t size, uint32_t protection, void* hint) {
      return Inner(self)->table->allocate(Inner(self), out, size, protection, hint);
    },
    [](VirtualMemoryService* self, void* address, size_t size) {
      return Inner(self)->table->free(Inner(self), address, size);
    },
    [](VirtualMemoryService* self, void* address, size_t size, uint32_t protection) {
      return Inner(self)->table->protect(Inner(self), address, size, protection);
    },
    [](VirtualMemoryService* self) { return Inner(self)->table->noEffect4(Inner(self)); },
    [](VirtualMemoryService* self, uint32_t id, void** out) -> ZemResult {
      // The wrapper answers for itself so the engine keeps using it.
      const ZemResult result = Inner(self)->table->queryInterface(Inner(self), id, out);
      // When the inner service answers a query with itself, the wrapper is handed out in its
      // place, so the engine never gets hold of the unwrapped service.
      if (result >= 0 && out != nullptr && *out == Inner(self)) *out = self;
      return result;
    },
    [](VirtualMemoryService* self) -> void* {
      // Slot 6 is forwarded for its effect, but the wrapper is returned, not the inner service's
      // result.
      Inner(self)->table->noEffect6(Inner(self));
      return self;
    },
    // Owned by the engine host object, which destroys it.
    [](VirtualMemoryService*) {},
};

// ---- unload ---------------------------------------------------------------------------

void Unload(ZemEngine* e) {
  // Shutdown and destroy run before the module is unloaded, because the instance's table lives in
  // that module's code.
  if (e->instance != nullptr) {
    static_cast<void>(e->instance->table->shutdown(e->instance));
    static_cast<void>(e->instance->table->destroy(e->instance));
    e->instance = nullptr;
  }
  if (e->moduleLoader != nullptr && e->moduleHandle != nullptr) {
    static_cast<void>(e->moduleLoader->table->unloadModule(e->moduleLoader, e->moduleHandle));
  }
  // Cleared even when there is no loader to unload it, so a later load starts from a null handle.
  e->moduleHandle = nullptr;
  if (e->database != nullptr) {
    // The database is closed and its manager destroyed only after the engine instance that was
    // handed it is gone.
    static_cast<void>(CloseDatabase(e->database));
    static_cast<void>(DestroyDatabaseManager(e->database));
    e->database = nullptr;
  }
  if (e->resolver != nullptr) {
    // The resolver was created over the module loader, so it goes before the loader is destroyed.
    DestroyProcResolver(e->resolver);
    e->resolver = nullptr;
  }
  if (e->moduleLoader != nullptr) {
    // Every pointer is nulled as it is released, so Unload can run again safely, both on a failed
    // load and later from Release.
    e->moduleLoader->table->destroy(e->moduleLoader);
    e->moduleLoader = nullptr;
  }
}

// Releases what creation made, in the destruction order, then the object and
// the root allocator.
void Release(ZemEngine* e) {
  Unload(e);
  DestroyStreamFactory(e->streams);
  DestroyFileSystemService(e->fileSystem);
  DestroyLockFactory(e->locks);
  DestroyMemoryWrapper(e->memory);
  DestroyTlsService(e->tls);
  // root is saved before the destructor runs, because the engine's own memory and the allocator
  // used to free it both come from it; the allocator is destroyed last.
  ZemRootAllocator* root = e->root;
  if (e->loadedFolder != nullptr) FreeString(e->loadedFolder);
  e->~ZemEngine();
  Free(AsAllocator(root), e);
  DestroyRootAllocator(root);
}

// ---- load --------------------------------------------------------------------------------

// The strings a load keeps while it runs, in the root allocator.
struct LoadNames {
  char* folder = nullptr;
  char* name = nullptr;
  char* stem = nullptr;
  char* modulePath = nullptr;
  bool folderGiven = false;
  // Each string still held is freed when the load finishes; a string moved elsewhere is nulled
  // first so it is not freed here.
  ~LoadNames() {
    FreeString(folder);
    FreeString(name);
    FreeString(stem);
    FreeString(modulePath);
  }
};

[[nodiscard]] ZemResult SplitPath(const char* path, const char* modulePath, ZemAllocator* a,
                                  LoadNames* out) {
  const size_t length = strlen(path);
  const size_t folderLength = DirectoryPartLength(path);
  const size_t stemEnd = StemLength(path);
  out->folderGiven = folderLength != 0;
  // With no folder part the folder becomes "."; folderGiven records whether a real folder was
  // present. For example, with folderLength 4 and stemEnd 9, the path "/db/bases.dat" gives folder
  // "/db/", name "bases.dat", stem "bases" and, with no module path given, module path
  // "/db/bases.mox".
  out->folder = folderLength == 0 ? AssignCString(nullptr, ".", a)
                                  : AssignText(nullptr, path, folderLength, a);
  out->name = AssignText(nullptr, path + folderLength, length - folderLength, a);
  out->stem = AssignText(nullptr, path + folderLength, stemEnd - folderLength, a);
  if (out->folder == nullptr || out->name == nullptr || out->stem == nullptr) {
    return kZemOutOfMemory;
  }
  if (modulePath != nullptr) {
    out->modulePath = AssignCString(nullptr, modulePath, a);
  } else {
    const size_t stemLength = stemEnd - folderLength;
    out->modulePath = NewText(folderLength + stemLength + 4, a);
    if (out->modulePath != nullptr) {
      memcpy(out->modulePath, path, stemEnd);
      // The five bytes copied include the terminating nul of ".mox".
      memcpy(out->modulePath + stemEnd, ".mox", 5);
    }
  }
  // An empty module path stays a null counted string; it is used as "" below.
  return modulePath != nullptr && *modulePath == '\0' ? kZemOk
         : out->modulePath == nullptr                 ? kZemOutOfMemory
                                                      : kZemOk;
}

// Confines the file-system service the engine receives to what the load
// names: the database folder, the main module's folder, the cache folder, the
// temporary folders (the load's and the one the service makes its own
// temporary files in) and the folder of the running executable. Engine code
// then cannot open, rename or delete anything else through it.
[[nodiscard]] ZemResult ConfineToLoad(ZemEngine* e, const ZemLoadParams* params,
                                      const LoadNames& names) {
  ZemAllocator* a = AsAllocator(e->root);
  // Six slots are enough: the database folder, module folder, cache, load temporary folder,
  // default temporary folder and executable folder can each add at most one entry.
  const char* folders[6];
  size_t count = 0;
  folders[count++] = names.folder;
  char* moduleFolder = nullptr;
  // A module folder is added only when the caller named the module; otherwise the module path was
  // built from the database path and lies in the folder already listed.
  if (names.modulePath != nullptr && params->modulePath != nullptr) {
    const size_t length = DirectoryPartLength(names.modulePath);
    moduleFolder = length == 0 ? AssignCString(nullptr, ".", a)
                               : AssignText(nullptr, names.modulePath, length, a);
    if (moduleFolder == nullptr) return kZemOutOfMemory;
    folders[count++] = moduleFolder;
  }
  // The cache folder counts only when the cache flag is set.
  if ((params->flags & kZemLoadFlagUseCache) && params->cachePath != nullptr) {
    folders[count++] = params->cachePath;
  }
  if (params->tempFolder != nullptr && *params->tempFolder != '\0') {
    folders[count++] = params->tempFolder;
  }
  if (*DefaultTempFolder() != '\0') folders[count++] = DefaultTempFolder();
  // The executable folder lives in this stack buffer, which stays valid only until the confinement
  // call below returns.
  char executable[4096];
  if (ExecutableFolder(executable, sizeof(executable)) >= 0 && executable[0] != '\0') {
    folders[count++] = executable;
  }
  const ZemResult result = ConfineFileSystem(e->fileSystem, folders, count);
  // Freed right after the confinement call, on both success and failure.
  FreeString(moduleFolder);
  return result;
}

[[nodiscard]] ZemResult SetSetting(ZemEngineBag* bag, uint32_t id, ZemPropValue value) {
  return bag->table->set(bag, id, &value);
}

// The steps run in dependency order, and each failure returns at once with what was built so far
// left in place; EngineLoad then clears it with Unload, and LoadNames frees the strings.
[[nodiscard]] ZemResult LoadSteps(ZemEngine* e, const ZemLoadParams* params, LoadNames* names) {
  ZemAllocator* a = AsAllocator(e->root);
  const uint32_t flags = params->flags;
  ZemResult result = SplitPath(params->databasePath, params->modulePath, a, names);
  if (result < 0) return result;
  // The cache path is checked after the path split and before any service is built, so this error
  // leaves nothing to undo but the names.
  if ((flags & kZemLoadFlagUseCache) &&
      (params->cachePath == nullptr || *params->cachePath == '\0')) {
    return kZemInvalidArgument;
  }
  result = ConfineToLoad(e, params, *names);
  if (result < 0) return result;

  ZemDbManagerConfig db{};
  db.size = sizeof(db);
  db.flags = (flags & kZemLoadFlagDatabaseManager) ? 1 : 0;
  db.allocator = a;
  db.io = e->fileSystem;
  db.log = &e->formatTrace;
  db.secondFolder = (flags & kZemLoadFlagUseCache) ? params->cachePath : nullptr;
  result = CreateDatabaseManager(&db, &e->database);
  if (result < 0) return NormalizeResult(result);
  result = LoadDatabase(e->database, names->folder);
  if (result < 0) return NormalizeResult(result);

  uintptr_t loaderFlags = kLoaderTryContainer;
  if (flags & kZemLoadFlagLoaderFlags) loaderFlags |= kLoaderInProcessMask;
  // The clear flag is applied after the set flag, so when both are given the in-process bits end
  // up cleared.
  if (flags & kZemLoadFlagClearLoaderFlags) loaderFlags &= ~uintptr_t{kLoaderInProcessMask};
  if (flags & kZemLoadFlagDatabaseManager) loaderFlags |= 0x80;
  ZemModuleLoaderConfig ml{};
  ml.allocator = a;
  ml.fileSystem = e->fileSystem;
  ml.memory = &e->memory->face;
  ml.locks = GetLockFactory();
  ml.systemLoader = e->systemLoader;
  ml.dependencies = reinterpret_cast<ZemLibraryLoader*>(e->systemLoader);
  ml.log = &e->formatTrace;
  // Without a folder part the module is named relative to the current folder
  // as it is: the loader's checks refuse a "./" component on the way.
  ml.baseFolder = names->folderGiven ? names->folder : "";
  ml.flags = loaderFlags;
  result = CreateModuleLoader(&ml, &e->moduleLoader);
  if (result < 0) return NormalizeResult(result);

  const char* modulePath = names->modulePath != nullptr ? names->modulePath : "";
  result = e->moduleLoader->table->loadModule(e->moduleLoader, modulePath, &e->moduleHandle);
  if (result < 0) return NormalizeResult(result);
  auto create = reinterpret_cast<SorvEngineCreateFunction>(
      e->moduleLoader->table->getSymbol(e->moduleLoader, e->moduleHandle, kSorvEngineCreateName));
  // A module without the entry point fails with kZemUnexpected; it stays loaded until Unload.
  if (create == nullptr) return kZemUnexpected;
  result = create(kSorvInterfaceVersion, a, &e->instance);
  if (result < 0) return NormalizeResult(result);
  // A create function that reports success but leaves the instance null is treated as a failure.
  if (e->instance == nullptr) return kZemUnspecified;

  result = CreateProcResolver(a, AsLibraryLoader(e->moduleLoader), nullptr, nullptr, &e->resolver);
  // Any failure to create the resolver, including a null resolver with a success code, is reported
  // as kZemOutOfMemory.
  if (result < 0 || e->resolver == nullptr) return kZemOutOfMemory;
  // A given temporary folder, even an empty one, is copied into the stream factory; a null one
  // clears what an earlier load set.
  if (params->tempFolder != nullptr) {
    if (!StringAssign(&e->streams->tempFolder, params->tempFolder)) return kZemOutOfMemory;
  } else {
    StringRelease(&e->streams->tempFolder);
  }

  SorvEngine* engine = e->instance;
  const struct {
    uint32_t tag;
    void* service;
  } components[] = {
      {kComponentLockFactory, e->locks},
      {kComponentMemory, &e->memory->face},
      {kComponentFileSystem, e->fileSystem},
      {kComponentModuleLoader, e->moduleLoader},
      {kComponentSystemLoader, e->systemLoader},
      {kComponentTls, e->tls},
      {kComponentDatabase, e->database},
      {kComponentCallbackHost, &e->callbackHost},
      {kComponentYield, &e->yieldFace},
      {kComponentTextTrace, &e->textTrace},
      {kComponentNone15, nullptr},
      {kComponentStreamFactory, &e->streams->face},
      {kComponentImportResolver, e->resolver},
      {kComponentQuickScan, &e->quickScan},
      {kComponentNoneLast, nullptr},
  };
  // The components go over in the order listed, including the two null entries, and the engine's
  // answer to each is ignored.
  for (const auto& c : components)
    static_cast<void>(engine->table->setComponent(engine, c.tag, c.service));

  ZemEngineBag* settings = engine->table->createSettings(engine);
  if (settings == nullptr) return kZemOutOfMemory;
  ZemBlockHeap* initHeap = CreateBlockHeap(a, 0x8000);
  bool set = initHeap != nullptr;
  // Each setting is tried only if every earlier one succeeded, and a missing init heap fails the
  // chain too, so any failure ends as kZemOutOfMemory without calling init. The database name
  // points into the caller's path, at its file-name part.
  set = set && SetSetting(settings, kSettingDatabaseName,
                          MakePointerValue(params->databasePath +
                                           DirectoryPartLength(params->databasePath))) >= 0;
  set = set && SetSetting(settings, kSettingCache,
                          MakeValue64((flags & kZemLoadFlagUseCache) ? 0x20 : 0)) >= 0;
  set = set && SetSetting(settings, kSettingFlag1,
                          MakeValue64((flags & kZemLoadFlagEngineSetting) ? 1 : 0)) >= 0;
  set = set && SetSetting(settings, kSettingFlag8,
                          MakeValue64((flags & kZemLoadFlagDatabaseManager) ? 0x10 : 0)) >= 0;
  set = set &&
        SetSetting(settings, kSettingInitHeap,
                   MakePointerValue(initHeap != nullptr ? AsAllocator(initHeap) : nullptr)) >= 0;
  if (set) {
    result = engine->table->init(engine, settings);
    // Only a successful init makes the engine take ownership of the folder string; the name is
    // nulled so LoadNames does not free it.
    if (result >= 0) {
      FreeString(e->loadedFolder);
      e->loadedFolder = names->folder;
      names->folder = nullptr;
    }
    result = NormalizeResult(result);
  } else {
    result = kZemOutOfMemory;
  }
  // The init heap and the settings bag are released whether init ran, succeeded or failed.
  if (initHeap != nullptr) DestroyBlockHeap(initHeap);
  settings->table->release(settings);
  return result;
}

}  // namespace

ZemResult EngineCreate(const ZemAllocTable* table, void* value, ZemEngine** out) {
  ZemRootAllocator* root = nullptr;
  ZemResult result = CreateRootAllocator(table, value, &root);
  // An invalid allocator table is reported as such; every other root allocator failure becomes
  // kZemOutOfMemory.
  if (result < 0) return result == kZemInvalidArgument ? result : kZemOutOfMemory;
  void* memory = Allocate(AsAllocator(root), sizeof(ZemEngine));
  if (memory == nullptr) {
    DestroyRootAllocator(root);
    return kZemOutOfMemory;
  }
  // The engine is value-initialised, so each pointer is null until set; Release relies on this
  // when creation stops part way.
  auto* e = new (memory) ZemEngine{};
  e->callbackHost.table = &kCallbackHostTable;
  e->yieldFace.table = &kYieldTable;
  e->formatTrace.table = &kFormatTraceTable;
  e->textTrace.table = &kTextTraceTable;
  e->quickScan.table = &kQuickScanTable;
  e->root = root;
  ZemAllocator* a = AsAllocator(root);
  e->systemLoader = GetSystemModuleLoader();
  e->locks = CreateLockFactory(a);
  e->fileSystem = CreateFileSystemService(a);
  e->tls = CreateTlsService(a);
  // All four services are checked together, and Release tears down whichever of them were made.
  if (e->systemLoader == nullptr || e->locks == nullptr || e->fileSystem == nullptr ||
      e->tls == nullptr) {
    Release(e);
    return kZemOutOfMemory;
  }
  e->streams = CreateStreamFactory(e, a);
  if (e->streams == nullptr) {
    Release(e);
    return kZemOutOfMemory;
  }
  VirtualMemoryService* vm = GetVirtualMemoryService();
  auto* wrapper = vm != nullptr
                      ? static_cast<ZemMemoryWrapper*>(Allocate(a, sizeof(ZemMemoryWrapper)))
                      : nullptr;
  if (wrapper == nullptr) {
    // The wrapper does not own the memory service yet, so the service is released here, before
    // Release runs.
    if (vm != nullptr) ReleaseVirtualMemoryService(vm);
    Release(e);
    return kZemOutOfMemory;
  }
  wrapper->face.table = &kMemoryWrapperTable;
  wrapper->inner = vm;
  wrapper->allocator = a;
  e->memory = wrapper;
  *out = e;
  return kZemOk;
}

ZemResult EngineDestroy(ZemEngine* e) {
  // Destruction is refused while top objects are still alive; the engine stays intact and can be
  // destroyed once they are released.
  if (e->liveTopObjects.load() != 0) return kZemLocked;
  Release(e);
  return kZemOk;
}

ZemResult EngineLoad(ZemEngine* e, const ZemLoadParams* params) {
  // A second load on a loaded engine is refused; the engine has to be destroyed and created again
  // to load different bases.
  if (e->instance != nullptr) return kZemAlreadyDone;
  if (params->databasePath == nullptr) return kZemInvalidArgument;
  ZemResult result;
  {
    LoadNames names;
    result = LoadSteps(e, params, &names);
  }
  if (result < 0 || e->instance == nullptr) {
    Unload(e);
    return result < 0 ? result : kZemUnspecified;
  }
  ZemDbInfo info;
  // Reading the bases information once confirms that the engine answers property requests; the
  // values read are discarded and only the result is returned.
  return EngineDbInfo(e, &info);
}

ZemResult EngineDbInfo(ZemEngine* e, ZemDbInfo* info) {
  if (e->instance == nullptr) return kZemNotReady;
  // The record is zeroed first, but a failure after the date is filled leaves the date fields set.
  memset(info, 0, sizeof(*info));
  SorvEngine* engine = e->instance;
  ZemPropValue slot{};
  // A null context handle asks for an engine-wide property.
  ZemResult result = engine->table->getProperty(engine, nullptr, kPropBasesTimestamp, 0, &slot);
  if (result < 0) return NormalizeResult(result);
  // The low 32 bits are read as a signed number of seconds since 1970 UTC: 0 gives 1970-01-01
  // 00:00:00, and 0x80000000 becomes -2147483648, which gives 1901-12-13 20:45:52.
  const time_t seconds = static_cast<int32_t>(static_cast<uint32_t>(slot.first));
  struct tm utc {};
  if (gmtime_r(&seconds, &utc) == nullptr) return kZemUnexpected;
  info->year = static_cast<uint16_t>(utc.tm_year + 1900);
  info->month = static_cast<uint16_t>(utc.tm_mon + 1);
  info->day = static_cast<uint16_t>(utc.tm_mday);
  info->hour = static_cast<uint16_t>(utc.tm_hour);
  info->minute = static_cast<uint16_t>(utc.tm_min);
  info->second = static_cast<uint16_t>(utc.tm_sec);
  slot = ZemPropValue{};
  result = engine->table->getProperty(engine, nullptr, kPropRecordCount, 0, &slot);
  if (result < 0) return NormalizeResult(result);
  // Only the low 32 bits of the record count are kept.
  info->recordCount = static_cast<uint32_t>(slot.first);
  return kZemOk;
}

}  // namespace engine
}  // namespace zemsdk
