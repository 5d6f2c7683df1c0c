// The engine module loader: module records, reference counts, the choice
// between the in-process linker and the system loader, runtime
// initialisation and module information.
#include "zemsdk/engine/loader/module_loader.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "module_trust.h"
#include "zemsdk/engine/loader/elf_linker.h"

namespace zemsdk {
namespace engine {

// Function table placed first in every record. kRecordTable fills its five slots in this order, so
// the slot order here and the initializer order there must stay in step.
struct ZemModuleRecordTable {
  void (*destructor)(ZemModuleRecord* self);
  void (*deletingDestructor)(ZemModuleRecord* self);
  void* (*getSymbol)(ZemModuleRecord* self, const char* name);
  ZemResult (*getVersion)(ZemModuleRecord* self, ZemModuleInfo* info);
  ZemResult (*setVersion)(ZemModuleRecord* self, const ZemModuleInfo* info);
};

// One loaded module. Records form a doubly linked list owned by the loader (first, last, count)
// and are found either by lowercased key or by handle. references counts LoadModuleEx calls for
// the same key, and the record is retired when UnloadModule drops it to zero.
struct ZemModuleRecord {
  const ZemModuleRecordTable* table;
  // tag[6] is 'S' for records loaded by the system loader and 'E' for linked ones; tag[7] is the
  // mode, 'N' or 'M'. IsInProcess reads only tag[6].
  char tag[8];  // "MOXMOD" + kind + mode
  // Stays zero for system-loaded modules unless the system loader's info interface reports a
  // range. GetModuleInfoByAddress skips records where both base and size are zero.
  uintptr_t base;
  uint32_t size;
  char* name;  // the module key
  ZemAllocator* allocator;
  uint32_t references;
  ZemModuleRecord* previous;
  ZemModuleRecord* next;
  // For linked modules this is the image base cast to a pointer; for system modules it is whatever
  // the system loader returned. FindByHandle returns the first record whose handle matches.
  void* handle;
  uint16_t version[4];
  ModuleLoader* owner;
  ILinkedImage* image;  // in-process modules
};

namespace {

// Installer used by CreateModuleLoader. It is atomic so that RegisterInProcessLinker can swap it
// while loaders are being created on other threads.
std::atomic<InProcessLinkerInstaller> g_installer{InstallElfLinker};

// The entry points as modules export them (plain C): the loader and the
// record go through as untyped pointers.
using RtlInit = ZemResult (*)(void* loader, const uint32_t* record);
using RtlDeInit = void (*)(void* loader);

// Forwards to the configured trace sink. With no sink configured every message is dropped, so
// logging never fails a call.
void Log(ModuleLoader* m, uint32_t level, const char* format, ...) {
  ZemFormatTrace* log = m->config.log;
  if (log == nullptr) return;
  va_list args;
  va_start(args, format);
  static_cast<void>(log->table->trace(log, level, format, args));
  va_end(args);
}

// Scoped lock on the loader mutex. A null mutex, which single-threaded loaders have, makes this a
// no-op.
class Guard {
 public:
  explicit Guard(RuntimeMutex* lock) : lock_(lock) {
    if (lock_ != nullptr) static_cast<void>(lock_->table->lock(lock_));
  }
  ~Guard() {
    if (lock_ != nullptr) static_cast<void>(lock_->table->unlock(lock_));
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  RuntimeMutex* lock_;
};

// Returns a nul-terminated copy from the given allocator, or null when allocation fails. Callers
// must check the result and free it with the same allocator.
char* CopyText(ZemAllocator* a, const std::string& text) {
  auto* copy = static_cast<char*>(Allocate(a, text.size() + 1));
  if (copy != nullptr) memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

bool IsInProcess(const ZemModuleRecord* r) { return r->tag[6] == 'E'; }

// ---- module records -------------------------------------------------------------------

// The version object is read only where all of its 12 bytes lie in the image.
void ReadVersion(ZemModuleRecord* r) {
  // Cleared first so that every early return leaves the version at 0.0.0.0.
  memset(r->version, 0, sizeof(r->version));
  if (r->image == nullptr) return;
  const auto at = reinterpret_cast<uintptr_t>(r->image->FindSymbol("oxaModuleVersion"));
  constexpr uintptr_t kVersionEnd = 4 + sizeof(r->version);
  // Checking the offset against size before subtracting keeps size - offset from wrapping, and a
  // symbol below base fails the first test. Example: base 0x1000, size 0x100 and a symbol at
  // 0x10F8 give offset 0xF8; 0x100 - 0xF8 = 8 is below the 12 bytes needed, so nothing is read.
  if (at < r->base || at - r->base > r->size || r->size - (at - r->base) < kVersionEnd) return;
  // The four 16-bit fields start 4 bytes into the object.
  memcpy(r->version, reinterpret_cast<const uint8_t*>(at) + 4, sizeof(r->version));
}

// Linked images resolve names through the image. System modules go through the owner's system
// loader, and the result is null when none is configured.
void* RecordSymbol(ZemModuleRecord* r, const char* name) {
  if (r->image != nullptr) return r->image->FindSymbol(name);
  SystemModuleLoader* sys = r->owner->config.systemLoader;
  return sys != nullptr ? sys->table->getSymbol(sys, r->handle, name) : nullptr;
}

[[nodiscard]] ZemResult RecordGetVersion(ZemModuleRecord* r, ZemModuleInfo* info) {
  if (info == nullptr) return kZemInvalidArgument;
  memcpy(info->version, r->version, sizeof(r->version));
  return kZemOk;
}

// For linked modules the caller's info is ignored and the version is re-read from the image.
// System modules take the given version, and a null info leaves it unchanged.
[[nodiscard]] ZemResult RecordSetVersion(ZemModuleRecord* r, const ZemModuleInfo* info) {
  if (IsInProcess(r)) {
    ReadVersion(r);
  } else if (info != nullptr) {
    memcpy(r->version, info->version, sizeof(r->version));
  }
  return kZemOk;
}

void LogModule(ModuleLoader* m, ZemModuleRecord* r, const char* what) {
  Log(m, kZemLogProgress, "MOXDR MOD [%p] %s %s %c%c (version %u.%u.%u.%u)", r->handle, what,
      r->name, r->tag[6], r->tag[7], r->version[0], r->version[1], r->version[2], r->version[3]);
}

// Releases what the record holds but leaves the record memory allocated; RecordDelete adds the
// free. A linked image is released in place of calling the system loader. Afterwards the first tag
// byte is lowercased, so the tag no longer starts with "MOXMOD".
void RecordDestruct(ZemModuleRecord* r) {
  ModuleLoader* m = r->owner;
  if (r->handle != nullptr && m != nullptr) LogModule(m, r, "UNLOAD");
  if (r->image != nullptr) {
    r->image->Release();
    r->image = nullptr;
  } else if (r->handle != nullptr && m != nullptr && m->config.systemLoader != nullptr) {
    SystemModuleLoader* sys = m->config.systemLoader;
    static_cast<void>(sys->table->unloadModule(sys, r->handle));
  }
  r->handle = nullptr;
  if (r->name != nullptr) Free(r->allocator, r->name);
  r->name = nullptr;
  r->tag[0] = 'm';
}

// Frees through the allocator saved in the record at creation.
void RecordDelete(ZemModuleRecord* r) {
  RecordDestruct(r);
  Free(r->allocator, r);
}

const ZemModuleRecordTable kRecordTable = {RecordDestruct, RecordDelete, RecordSymbol,
                                           RecordGetVersion, RecordSetVersion};

// Returns a zeroed record with its tag, owner and a copy of the key. It is not yet listed and has
// zero references. On any allocation failure nothing stays allocated and null is returned.
ZemModuleRecord* NewRecord(ModuleLoader* m, char kind, char mode, const std::string& key) {
  ZemAllocator* a = m->config.allocator;
  auto* r = static_cast<ZemModuleRecord*>(Allocate(a, sizeof(ZemModuleRecord)));
  if (r == nullptr) return nullptr;
  memset(r, 0, sizeof(*r));
  r->table = &kRecordTable;
  memcpy(r->tag, "MOXMOD", 6);
  r->tag[6] = kind;
  r->tag[7] = mode;
  r->allocator = a;
  r->owner = m;
  r->name = CopyText(a, key);
  if (r->name == nullptr) {
    Free(a, r);
    return nullptr;
  }
  return r;
}

// ---- the module list ---------------------------------------------------------------------

ZemModuleRecord* FindByKey(ModuleLoader* m, const std::string& key) {
  // Keys are stored lowercased, so lookups ignore case only because LoadModuleEx lowercases the
  // key before calling. Lengths are compared first, so "ab" does not match a stored "abc".
  for (ZemModuleRecord* r = m->first; r != nullptr; r = r->next) {
    if (strlen(r->name) == key.size() && memcmp(r->name, key.data(), key.size()) == 0) return r;
  }
  return nullptr;
}

ZemModuleRecord* FindByHandle(ModuleLoader* m, void* handle) {
  for (ZemModuleRecord* r = m->first; r != nullptr; r = r->next) {
    if (r->handle == handle) return r;
  }
  return nullptr;
}

// Appends at the tail and keeps first, last and count consistent. Destruct relies on last to
// retire modules newest first.
void Append(ModuleLoader* m, ZemModuleRecord* r) {
  r->previous = m->last;
  r->next = nullptr;
  if (m->last != nullptr)
    m->last->next = r;
  else
    m->first = r;
  m->last = r;
  ++m->count;
}

// Detaches without freeing. The record's own previous and next pointers are left as they were.
void Unlist(ModuleLoader* m, ZemModuleRecord* r) {
  if (r->previous != nullptr)
    r->previous->next = r->next;
  else
    m->first = r->next;
  if (r->next != nullptr)
    r->next->previous = r->previous;
  else
    m->last = r->previous;
  --m->count;
}

// De-initialises and destroys a record already taken off the list.
void Retire(ModuleLoader* m, ZemModuleRecord* r) {
  // The symbol is looked up before RecordDelete, because lookup needs the image or handle that
  // deletion releases. The entry point receives the loader and runs with the loader lock held when
  // it is reached from UnloadModule or Destruct.
  if (auto deinit = reinterpret_cast<RtlDeInit>(RecordSymbol(r, "SORV_Rtl_DeInit"))) {
    Log(m, kZemLogProgress, "MOXDR MOD %s RTL-DEINIT", r->name);
    deinit(m);
  } else {
    Log(m, kZemLogProgress, "MOXDR MOD %s !RTL-DEINIT", r->name);
  }
  RecordDelete(r);
}

// When the module exports no init entry this returns 1, not an error, so Admit still accepts
// modules that lack one.
[[nodiscard]] ZemResult RunRtlInit(ModuleLoader* m, ZemModuleRecord* r) {
  auto init = reinterpret_cast<RtlInit>(RecordSymbol(r, "SORV_Rtl_Init"));
  if (init == nullptr) {
    Log(m, kZemLogProgress, "MOXDR MOD %s !RTL-INIT", r->name);
    return 1;
  }
  ZemRtlInitRecord record{};
  // 24 bytes, six 32-bit words. The size is set before filling, and the module receives the record
  // as an array of 32-bit words.
  record.size = sizeof(uint32_t) * 6;
  static_cast<void>(FillRtlInitRecord(&record));
  const ZemResult result = init(m, reinterpret_cast<const uint32_t*>(&record));
  Log(m, result < 0 ? kZemLogError : kZemLogProgress, "MOXDR MOD %s RTL-INIT RET 0x%X", r->name,
      static_cast<unsigned>(result));
  return result;
}

// Lists a loaded record with one reference, or destroys it when its runtime
// initialisation failed (nothing of a failed load stays behind).
[[nodiscard]] ZemResult Admit(ModuleLoader* m, ZemModuleRecord* r, void** handle) {
  // Any negative init result destroys the record without listing it. Zero or positive results,
  // including the 1 returned for a missing entry, admit the module.
  const ZemResult init = RunRtlInit(m, r);
  if (init < 0) {
    RecordDelete(r);
    return init;
  }
  // A fresh load starts with one reference. Later loads of the same key only increment it in
  // LoadModuleEx.
  r->references = 1;
  Append(m, r);
  LogModule(m, r, "LOAD");
  *handle = r->handle;
  return kZemOk;
}

// Opens a module file after the trust checks; a missing file is logged as
// absent (level 2), a refused one with the reason.
[[nodiscard]] ZemResult OpenChecked(ModuleLoader* m, const std::string& path, int* fd,
                                    std::string* full) {
  std::string why;
  // On success fd holds an open descriptor of the checked file and full holds its absolute path.
  // The caller owns fd and must close it.
  const ZemResult result = OpenTrustedModule(path.c_str(), fd, &why, full);
  if (result == kZemNotFound) {
    Log(m, kZemLogProgress, "MOXDR !FOUND %s", path.c_str());
  } else if (result < 0) {
    Log(m, kZemLogError, "MOXDR %s %s [0x%X]", "!TRUST", why.empty() ? path.c_str() : why.c_str(),
        static_cast<unsigned>(result));
  }
  return result;
}

// ---- the two ways in ----------------------------------------------------------------------

[[nodiscard]] ZemResult SystemLoad(ModuleLoader* m, const std::string& key, const std::string& path,
                                   uint32_t flags, void** handle) {
  // Used when the loader is not set up for in-process linking, when the file is neither a
  // container nor an ARM ELF image, or as the fallback after kZemWrongPlatform.
  SystemModuleLoader* sys = m->config.systemLoader;
  if (sys == nullptr) {
    Log(m, kZemLogError, "MOXDR %s [0x%X]", "!SYSLDR", 0x80000043u);
    return kZemNotImplemented;
  }
  int fd = -1;
  std::string full;
  ZemResult result = OpenChecked(m, path, &fd, &full);
  if (result < 0) return result;
  // By the absolute path that was checked (never a search of the library
  // path; a /proc/self/fd name would be matched against earlier loads by
  // the system loader).
  const std::string& checked = full;
  void* loaded = nullptr;
  // Nonzero flags need the extended interface from queryInterface. If that interface is missing,
  // the load fails instead of ignoring the flags.
  if (flags == 0) {
    result = sys->table->loadModule(sys, checked.c_str(), &loaded);
  } else {
    void* face = nullptr;
    if (sys->table->queryInterface(sys, kModuleLoaderInterfaceId, &face) < 0 || face == nullptr) {
      close(fd);
      Log(m, kZemLogError, "MOXDR %s [0x%X]", "!SYSLDREX", 0x80000043u);
      return kZemNotImplemented;
    }
    auto* ex = static_cast<SystemModuleLoader*>(face);
    result = ex->table->loadModuleEx(ex, checked.c_str(), flags, &loaded);
  }
  // The descriptor from the trust check stays open across the load and is closed on every path
  // out.
  close(fd);
  if (result < 0 || loaded == nullptr) {
    if (result >= 0) result = kZemUnspecified;
    Log(m, kZemLogError, "MOXDR MOD LOAD %s SN ERR 0x%X", path.c_str(),
        static_cast<unsigned>(result));
    return result;
  }
  // The record is created only after the system load has succeeded. If it cannot be allocated, the
  // module is unloaded again so nothing stays loaded without a record.
  ZemModuleRecord* r = NewRecord(m, 'S', 'N', key);
  if (r == nullptr) {
    static_cast<void>(sys->table->unloadModule(sys, loaded));
    return kZemOutOfMemory;
  }
  r->handle = loaded;
  void* infoFace = nullptr;
  // This step is optional. Without the info interface, base, size and version stay zero, and the
  // module cannot be found by address.
  if (sys->table->queryInterface(sys, kModuleInfoInterfaceId, &infoFace) >= 0 &&
      infoFace != nullptr) {
    auto* info = static_cast<ModuleInfoFace*>(infoFace);
    ZemModuleInfo record{};
    if ((*info)->getModuleInfo(info, loaded, &record) >= 0) {
      r->base = record.base;
      r->size = record.size;
      memcpy(r->version, record.version, sizeof(r->version));
    }
  }
  return Admit(m, r, handle);
}

// Links a module read from `source`. On kZemWrongPlatform with the fallback flag,
// the caller loads it through the system loader.
[[nodiscard]] ZemResult InProcessLoad(ModuleLoader* m, const std::string& key, uint32_t flags,
                                      ZemStream* source, char mode, void** handle) {
  if (m->linker == nullptr) {
    Log(m, kZemLogError, "MOXDR %s %s [0x%X]", "ELF !IMP", key.c_str(), 0x80000043u);
    return kZemNotImplemented;
  }
  Log(m, kZemLogProgress, "MOXDR LOAD %s %s FLAGS:0x%X %c", m->linker->Name(), key.c_str(), flags,
      mode);
  // The record is created before linking because the linker is handed r->name. If linking fails or
  // yields no image, the record is deleted again.
  ZemModuleRecord* r = NewRecord(m, 'E', mode, key);
  if (r == nullptr) return kZemOutOfMemory;
  ILinkedImage* image = nullptr;
  ZemResult result = m->linker->Link(r->name, flags, source, mode, &image);
  if (result < 0 || image == nullptr) {
    RecordDelete(r);
    // A success code with no image is turned into kZemModuleLoadFailed.
    return result < 0 ? result : kZemModuleLoadFailed;
  }
  r->image = image;
  r->base = image->Base();
  r->size = static_cast<uint32_t>(image->Size());
  // Linked modules use their base address as handle, so GetSymbol and GetModuleInfo find them by
  // that address.
  r->handle = reinterpret_cast<void*>(r->base);
  ReadVersion(r);
  return Admit(m, r, handle);
}

// The stream of an opener is the file that was checked when it can tell its descriptor.
bool StreamIsTrusted(ZemStream* stream, int trusted) {
  // A stream that cannot report a descriptor counts as untrusted, which fails the load in
  // LoadLocked.
  int64_t fd = -1;
  if (stream->table->propertyQuery(stream, kZemStreamPropDescriptor, &fd, 8) < 0 || fd < 0) {
    return false;
  }
  return SameFile(static_cast<int>(fd), trusted);
}

// Owns everything opened for one in-process attempt. The destructor deletes the container before
// releasing the stream it may read from, then closes the descriptor of the checked file.
struct Opened {
  ZemStream* stream = nullptr;
  IModuleContainer* container = nullptr;
  int trusted = -1;
  ~Opened() {
    delete container;
    if (stream != nullptr) stream->table->release(stream);
    if (trusted >= 0) close(trusted);
  }
};

[[nodiscard]] ZemResult LoadLocked(ModuleLoader* m, const char* name, const std::string& key,
                                   const std::string& path, uint32_t flags, void** handle) {
  const uint32_t loaderFlags = static_cast<uint32_t>(m->config.flags);
  // With no in-process bit set, loading goes straight to the system loader, which runs its own
  // trust check.
  if ((loaderFlags & kLoaderInProcessMask) == 0) return SystemLoad(m, key, path, flags, handle);

  Opened file;
  std::string full;
  ZemResult result = OpenChecked(m, path, &file.trusted, &full);
  if (result < 0) return result;
  // Names what was opened, for the log: the caller's name when the opener is used, otherwise the
  // full path.
  const char* tried = path.c_str();
  // A configured opener takes the name as given and wins over the file system service. Either way,
  // the stream is later compared with the descriptor from OpenChecked.
  if (m->config.opener != nullptr) {
    tried = name;
    result = m->config.opener->table->open(m->config.opener, name, 0, kOpenExisting, nullptr,
                                           &file.stream);
  } else if (m->config.fileSystem != nullptr) {
    FileSystemService* fs = m->config.fileSystem;
    result =
        fs->table->openFile(fs, nullptr, path.c_str(), 0, kOpenExisting, nullptr, &file.stream);
  } else {
    Log(m, kZemLogError, "MOXDR %s %s [0x%X]", "!OPEN", name, 0x80000043u);
    return kZemNotImplemented;
  }
  if (result < 0 || file.stream == nullptr) {
    if (result >= 0) result = kZemUnspecified;
    if (result == kZemNotFound) {
      Log(m, kZemLogProgress, "MOXDR !FOUND %s", tried);
    } else {
      Log(m, kZemLogError, "MOXDR %s %s [0x%X]", "!OPEN", tried, static_cast<unsigned>(result));
    }
    return result;
  }
  if (!StreamIsTrusted(file.stream, file.trusted)) {
    Log(m, kZemLogError, "MOXDR %s %s [0x%X]", "!TRUST", tried, 0x800000D8u);
    return kZemModuleLoadFailed;
  }
  // Only the first 128 bytes are read for format detection; a short file simply yields a smaller
  // got.
  uint8_t head[128];
  uint32_t got = 0;
  result = file.stream->table->read(file.stream, 0, head, sizeof(head), &got);
  if (result < 0) {
    Log(m, kZemLogError, "MOXDR %s %s [0x%X]", "!READ", path.c_str(),
        static_cast<unsigned>(result));
    return result;
  }
  // Clamps got in case the stream reports more bytes than were asked for.
  if (got > sizeof(head)) got = sizeof(head);

  ZemStream* source = nullptr;
  char mode = 0;
  // Detection runs in this order: container, then bare ELF, then the system loader.
  // kZemNotImplemented from CreateContainer only skips the container step.
  if ((loaderFlags & kLoaderTryContainer) && m->linker != nullptr) {
    const ZemResult made = m->linker->CreateContainer(&file.container);
    if (made < 0 && made != kZemNotImplemented) {
      Log(m, kZemLogError, "MOXDR %s [0x%X]", "!MOXM IMP", static_cast<unsigned>(made));
      return made;
    }
    if (made >= 0 && file.container != nullptr) {
      ZemResult probed = file.container->Probe(head, got, flags);
      // Bit 0 of flags selects open mode 2 in place of 0.
      if (probed >= 0) probed = file.container->Open(file.stream, (flags & 1) ? 2 : 0);
      if (probed >= 0) {
        // Only payload kind 1 is loaded. A container holding any other payload fails with
        // kZemNotFound and does not fall through to the ELF check.
        if (file.container->PayloadKind() != 1) {
          Log(m, kZemLogError, "MOXDR %s %s [0x%X]", "!LDR", key.c_str(), 0x8000004Cu);
          return kZemNotFound;
        }
        source = file.container->Payload();
        mode = 'M';
      } else if (probed != kZemNotFound) {
        Log(m, kZemLogError, "MOXDR %s %s [0x%X]", "!MOXM", key.c_str(),
            static_cast<unsigned>(probed));
        return probed;
      }
    }
  }
  if (source == nullptr && (loaderFlags & kLoaderTryElf) && m->linker != nullptr &&
      m->linker->IsArmElf(head, got)) {
    source = file.stream;
    mode = 'N';
  }
  // Neither a container nor a recognised ELF header was found. The file goes to the system loader,
  // which opens and checks it again itself.
  if (source == nullptr) return SystemLoad(m, key, path, flags, handle);

  result = InProcessLoad(m, key, flags, source, mode, handle);
  // kZemWrongPlatform with the fallback bit set retries through the system loader. Other failures
  // are logged and returned.
  if (result == kZemWrongPlatform && (loaderFlags & kLoaderSystemFallback)) {
    Log(m, kZemLogProgress, "MOXDR: ELF SYS %s", key.c_str());
    return SystemLoad(m, key, path, flags, handle);
  }
  if (result < 0) {
    Log(m, kZemLogError, "MOXDR %s %s [0x%X]", "!LOAD", key.c_str(), static_cast<unsigned>(result));
  }
  return result;
}

// ---- the loader's operations -----------------------------------------------------------------

[[nodiscard]] ZemResult LoadModuleEx(ModuleLoader* m, const char* name, uint32_t flags,
                                     void** handle) {
  // An empty name and a null handle pointer are both rejected before *handle is written.
  if (name == nullptr || *name == '\0' || handle == nullptr) return kZemInvalidArgument;
  *handle = nullptr;
  const char* slash = strrchr(name, '/');
  const uint32_t loaderFlags = static_cast<uint32_t>(m->config.flags);
  // With kLoaderRefuseDirectories set, any name containing a slash is refused, whether relative or
  // absolute.
  if (slash != nullptr && (loaderFlags & kLoaderRefuseDirectories)) {
    Log(m, kZemLogError, "MOXDR %s %s [0x%X]", "!ABSPATH", name, 0x80000046u);
    return kZemInvalidArgument;
  }
  // The engine calls in through C frames: nothing may throw past here, so the
  // key and the path come from the engine's allocator.
  ZemAllocator* a = m->config.allocator;
  // The key is the part after the last slash, lowercased. So "a/Foo.so" and "b/foo.so" share the
  // key "foo.so", and the second load returns the first module.
  const char* keyStart = slash != nullptr ? slash + 1 : name;
  const size_t folderLength = strlen(m->baseFolder);
  // Only bare names are joined onto the base folder, and not when kLoaderNameIsPath says the name
  // is already the path.
  const bool joined = slash == nullptr && (loaderFlags & kLoaderNameIsPath) == 0;
  // Example: base folder "/opt/m" and name "x.so" give "/opt/m/x.so". With "/opt/m/" no extra
  // slash is added, and an empty base folder gives "x.so".
  const bool separator = joined && folderLength != 0 && m->baseFolder[folderLength - 1] != '/';
  const size_t nameLength = strlen(name);
  // Frees both buffers on every return from here on, including the catch paths. When joined, the
  // path buffer reserves the folder, one separator byte and the name with its nul.
  struct Texts {
    ZemAllocator* a;
    char* key;
    char* path;
    ~Texts() {
      if (key != nullptr) Free(a, key);
      if (path != nullptr) Free(a, path);
    }
  } texts{a, static_cast<char*>(Allocate(a, strlen(keyStart) + 1)),
          static_cast<char*>(Allocate(a, (joined ? folderLength + 1 : 0) + nameLength + 1))};
  if (texts.key == nullptr || texts.path == nullptr) {
    Log(m, kZemLogError, "MOXDR %s %s [0x%X]", "!MODPATH", name, 0x80000041u);
    return kZemOutOfMemory;
  }
  // Copies the key including its terminating nul and lowercases only ASCII A to Z.
  for (size_t i = 0;; ++i) {
    const char c = keyStart[i];
    texts.key[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (c == '\0') break;
  }
  char* at = texts.path;
  if (joined) {
    memcpy(at, m->baseFolder, folderLength);
    at += folderLength;
    if (separator) *at++ = '/';
  }
  memcpy(at, name, nameLength + 1);

  // The lock is taken only after the texts are built, so that allocation stays outside it. Lookup
  // and load run under one lock, so with a mutex configured two callers do not both load the same
  // key.
  Guard guard(m->lock);
  // std::string and the loading helpers may throw; exceptions are turned into result codes here.
  try {
    const std::string key = texts.key;
    if (ZemModuleRecord* r = FindByKey(m, key)) {
      // A repeated load of a known key adds a reference and returns the same handle without
      // touching the file again.
      ++r->references;
      *handle = r->handle;
      return kZemOk;
    }
    return LoadLocked(m, name, key, texts.path, flags, handle);
  } catch (const std::bad_alloc&) {
    Log(m, kZemLogError, "MOXDR %s %s [0x%X]", "!LOAD", texts.key, 0x80000041u);
    return kZemOutOfMemory;
  } catch (...) {
    Log(m, kZemLogError, "MOXDR %s %s [0x%X]", "!LOAD", texts.key, 0x8000004Bu);
    return kZemUnspecified;
  }
}

[[nodiscard]] ZemResult LoadModule(ModuleLoader* m, const char* name, void** handle) {
  return LoadModuleEx(m, name, 0, handle);
}

// An unknown handle is logged and gives null. The lookup and the symbol resolution both run under
// the lock.
void* GetSymbol(ModuleLoader* m, void* handle, const char* name) {
  if (handle == nullptr || name == nullptr) return nullptr;
  Guard guard(m->lock);
  ZemModuleRecord* r = FindByHandle(m, handle);
  if (r == nullptr) {
    Log(m, kZemLogError, "MOXDR !MOD [%p]", handle);
    return nullptr;
  }
  return RecordSymbol(r, name);
}

[[nodiscard]] ZemResult UnloadModule(ModuleLoader* m, void* handle) {
  // A null handle and an unknown handle are both reported as success.
  if (handle == nullptr) return kZemOk;
  Guard guard(m->lock);
  ZemModuleRecord* r = FindByHandle(m, handle);
  if (r == nullptr) {
    Log(m, kZemLogError, "MOXDR !MOD [%p]", handle);
    return kZemOk;
  }
  // Only the last unload unlists and retires the module, which runs its de-init entry.
  if (--r->references == 0) {
    Unlist(m, r);
    Retire(m, r);
  }
  return kZemOk;
}

[[nodiscard]] ZemResult QueryInterface(ModuleLoader* m, uint32_t id, void** out) {
  if (out == nullptr) return kZemInvalidArgument;
  // Id 5 and the loader interface id both return the loader itself. The info id returns the
  // embedded info face, which FromInfoFace maps back to this loader.
  if (id == 5 || id == kModuleLoaderInterfaceId) {
    *out = m;
  } else if (id == kModuleInfoInterfaceId) {
    *out = &m->infoFace;
  } else {
    *out = nullptr;
    return kZemNotImplemented;
  }
  return kZemOk;
}

// Tears down in this order: modules newest first under the lock, then the linker, then the mutex,
// then the base folder. The memory of m itself stays allocated.
void Destruct(ModuleLoader* m) {
  {
    Guard guard(m->lock);
    Log(m, kZemLogProgress, "MOXDR CLN");
    // Takes records from the tail, so each module is de-initialised before the ones loaded
    // earlier.
    while (ZemModuleRecord* r = m->last) {
      Unlist(m, r);
      Retire(m, r);
    }
  }
  delete m->linker;
  m->linker = nullptr;
  if (m->lock != nullptr) static_cast<void>(m->lock->table->release(m->lock));
  m->lock = nullptr;
  if (m->baseFolder != nullptr) Free(m->config.allocator, m->baseFolder);
  m->baseFolder = nullptr;
}

void DeletingDestruct(ModuleLoader* m) {
  // The allocator is saved first because config is cleared before the free.
  ZemAllocator* a = m->config.allocator;
  Destruct(m);
  memset(&m->config, 0, sizeof(m->config));
  Free(a, m);
}

uint32_t One(ModuleLoader*) { return 1; }

// Fills `info` from `r` (null: none found) with the name protocol.
[[nodiscard]] ZemResult FillInfo(ZemModuleRecord* r, ZemModuleInfo* info) {
  if (r == nullptr) {
    info->nameSize = 0;
    return kZemNotFound;
  }
  info->base = r->base;
  info->size = r->size;
  memcpy(info->version, r->version, sizeof(r->version));
  // With no name buffer, only base, size and version are returned.
  if (info->name == nullptr) return kZemOk;
  // Example: the name "abc" needs 4 bytes. With capacity 2, "a" plus a nul is copied, nameSize
  // becomes 4 and kZemBufferTooSmall is returned. With capacity 0, nothing is copied.
  const uint32_t needed = static_cast<uint32_t>(strlen(r->name)) + 1;
  const uint32_t capacity = info->nameSize;
  info->nameSize = needed;
  if (needed <= capacity) {
    memcpy(info->name, r->name, needed);
    return kZemOk;
  }
  if (capacity != 0) {
    memcpy(info->name, r->name, capacity - 1);
    info->name[capacity - 1] = '\0';
  }
  return kZemBufferTooSmall;
}

// Runs before the lookup, so a failed call leaves zeros and an empty name instead of stale data.
// nameSize is left as the caller set it.
void ClearInfo(ZemModuleInfo* info) {
  info->base = 0;
  info->size = 0;
  memset(info->version, 0, sizeof(info->version));
  if (info->name != nullptr && info->nameSize != 0) info->name[0] = '\0';
}

[[nodiscard]] ZemResult GetModuleInfo(ModuleLoader* m, void* handle, ZemModuleInfo* info) {
  if (info == nullptr) return kZemInvalidArgument;
  ClearInfo(info);
  Guard guard(m->lock);
  ZemModuleRecord* r = FindByHandle(m, handle);
  if (r == nullptr) return kZemNotFound;
  return FillInfo(r, info);
}

[[nodiscard]] ZemResult GetModuleInfoByAddress(ModuleLoader* m, uintptr_t address,
                                               ZemModuleInfo* info) {
  if (info == nullptr) return kZemInvalidArgument;
  ClearInfo(info);
  Guard guard(m->lock);
  ZemModuleRecord* found = nullptr;
  // The first matching record in load order wins.
  for (ZemModuleRecord* r = m->first; r != nullptr && found == nullptr; r = r->next) {
    if (r->base == 0 && r->size == 0) continue;
    // Matches addresses in [base, base+size). An address equal to base also matches a record whose
    // size is zero.
    if (r->base == address || (r->base < address && address - r->base < r->size)) found = r;
  }
  return FillInfo(found, info);
}

void Destroy(ModuleLoader* m) { DeletingDestruct(m); }

// The initializer order must follow the slot order of ModuleLoaderTable. One fills a slot that
// always reports 1.
const ModuleLoaderTable kModuleLoaderTable = {
    LoadModule, GetSymbol,        UnloadModule, QueryInterface,         Destroy,       LoadModuleEx,
    Destruct,   DeletingDestruct, One,          GetModuleInfoByAddress, GetModuleInfo,
};

// Valid only for pointers to the infoFace member of a ModuleLoader, which is what QueryInterface
// hands out.
ModuleLoader* FromInfoFace(ModuleInfoFace* face) {
  return reinterpret_cast<ModuleLoader*>(reinterpret_cast<char*>(face) -
                                         offsetof(ModuleLoader, infoFace));
}
uint32_t FaceOne(ModuleInfoFace*) { return 1; }
[[nodiscard]] ZemResult FaceByAddress(ModuleInfoFace* f, uintptr_t address, ZemModuleInfo* info) {
  return GetModuleInfoByAddress(FromInfoFace(f), address, info);
}
[[nodiscard]] ZemResult FaceInfo(ModuleInfoFace* f, void* handle, ZemModuleInfo* info) {
  return GetModuleInfo(FromInfoFace(f), handle, info);
}
const ModuleInfoFaceTable kInfoFace = {FaceOne, FaceByAddress, FaceInfo};

}  // namespace

// Returns the previous installer. Loaders that already exist keep the linker they were given.
InProcessLinkerInstaller RegisterInProcessLinker(InProcessLinkerInstaller installer) {
  return g_installer.exchange(installer);
}

// Uses the installer that is registered at the time of the call.
ZemResult CreateModuleLoader(const ZemModuleLoaderConfig* config, ModuleLoader** out) {
  return CreateModuleLoaderWith(config, g_installer.load(), out);
}

ZemResult CreateModuleLoaderWith(const ZemModuleLoaderConfig* config,
                                 InProcessLinkerInstaller installer, ModuleLoader** out) {
  // Only the allocator is required here; other services are checked when they are used.
  if (config == nullptr || config->allocator == nullptr || out == nullptr) {
    return kZemInvalidArgument;
  }
  *out = nullptr;
  auto* m = static_cast<ModuleLoader*>(Allocate(config->allocator, sizeof(ModuleLoader)));
  if (m == nullptr) return kZemOutOfMemory;
  memset(m, 0, sizeof(*m));
  m->table = &kModuleLoaderTable;
  m->infoFace = &kInfoFace;
  m->config = *config;
  // Kept null until setup succeeds, then pointed at the loader's own copy, so the caller's string
  // is never kept.
  m->config.baseFolder = nullptr;
  m->baseFolder =
      CopyText(config->allocator, config->baseFolder != nullptr ? config->baseFolder : "");
  ZemResult result = kZemOk;
  if (m->baseFolder == nullptr) {
    Log(m, kZemLogError, "MOXDR %s [0x%X]", "!INT", 0x80000041u);
    result = kZemOutOfMemory;
  } else if ((config->flags & kLoaderSingleThreaded) == 0) {
    if (config->locks == nullptr) {
      Log(m, kZemLogError, "MOXDR %s [0x%X]", "!SYNC", 0x80000043u);
      result = kZemNotImplemented;
    } else if ((m->lock = config->locks->table->createMutex(config->locks, 1)) == nullptr) {
      Log(m, kZemLogError, "MOXDR %s [0x%X]", "!SYNC", 0x80000041u);
      result = kZemOutOfMemory;
    }
  }
  if (result >= 0) {
    // With no installer the loader still works through the system loader, unless kLoaderTryElf
    // asks for ELF linking; in that case creation fails.
    if (installer == nullptr) {
      if (config->flags & kLoaderTryElf) {
        Log(m, kZemLogError, "MOXDR %s [0x%X]", "!INT ELF", 0x80000043u);
        result = kZemNotImplemented;
      }
    } else {
      result = installer(m->config, &m->linker);
      if (result < 0)
        Log(m, kZemLogError, "MOXDR %s [0x%X]", "!INT ELF", static_cast<unsigned>(result));
    }
  }
  // Any failure tears down the partly built loader along the same path as Destroy, which handles a
  // null linker, mutex or base folder.
  if (result < 0) {
    DeletingDestruct(m);
    return result;
  }
  m->config.baseFolder = m->baseFolder;
  *out = m;
  return kZemOk;
}

}  // namespace engine
}  // namespace zemsdk
