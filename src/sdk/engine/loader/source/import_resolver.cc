// The engine's import resolver: built-in ids and library symbols.
#include "zemsdk/engine/loader/import_resolver.h"

#include <cstring>

namespace zemsdk {
namespace engine {
namespace {

// Fills the four table slots the resolver does not offer.
[[nodiscard]] ZemResult NotImplemented(void*) { return kZemNotImplemented; }

// Maps a built-in import id to a C library function or to g_fatalStop. Any other id yields null,
// which ResolveImpl reports as not found.
void* BuiltIn(uint32_t id) {
  switch (id) {
    case kImportMemcmp:
      return reinterpret_cast<void*>(&memcmp);
    case kImportMemcpy:
      return reinterpret_cast<void*>(&memcpy);
    case kImportMemmove:
      return reinterpret_cast<void*>(&memmove);
    case kImportMemset:
      return reinterpret_cast<void*>(&memset);
    case kImportFatalStop:
      return reinterpret_cast<void*>(g_fatalStop);
    default:
      return nullptr;
  }
}

// Holds a reader-writer lock for one scope, as writer when exclusive and as reader otherwise. A
// null lock makes it do nothing, so a resolver created without a lock runs unlocked. Results of
// lock and unlock are ignored.
class SharedLock {
 public:
  SharedLock(RuntimeRwLock* lock, bool exclusive) : lock_(lock) {
    if (lock_ != nullptr) {
      static_cast<void>(exclusive ? lock_->table->writeLock(lock_) : lock_->table->readLock(lock_));
    }
  }
  ~SharedLock() {
    if (lock_ != nullptr) static_cast<void>(lock_->table->unlock(lock_));
  }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  RuntimeRwLock* lock_;
};

// Linear search by exact name. Callers hold the lock at least as readers, because Record may
// reallocate the array.
void* Find(ProcResolver* r, const char* name) {
  for (uint32_t i = 0; i < r->count; ++i) {
    if (strcmp(r->libraries[i].name, name) == 0) return r->libraries[i].handle;
  }
  return nullptr;
}

// Allocates text followed by suffix and its terminator; with an empty suffix it is a plain
// duplicate.
char* Copy(ZemAllocator* a, const char* text, const char* suffix) {
  const size_t n = strlen(text), m = strlen(suffix);
  auto* copy = static_cast<char*>(Allocate(a, n + m + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, n);
  memcpy(copy + n, suffix, m + 1);
  return copy;
}

// ".so" goes after a last path component without a dot.
bool NeedsExtension(const char* name) {
  // "libs/foo" gets ".so" because its last component "foo" has no dot. "foo.so.1" and
  // "libs.d/bar.x" keep their names.
  const char* slash = strrchr(name, '/');
  return strchr(slash != nullptr ? slash + 1 : name, '.') == nullptr;
}

// Records {name, handle}; false when the table cannot grow. An unrecorded
// library stays loaded for good: the address handed out points into it.
bool Record(ProcResolver* r, const char* name, void* handle) {
  // The array starts at 4 entries and doubles when full: 4, 8, 16.
  if (r->count == r->capacity) {
    const uint32_t capacity = r->capacity == 0 ? 4 : 2 * r->capacity;
    auto* grown = static_cast<ProcLibrary*>(
        Reallocate(r->allocator, r->libraries, sizeof(ProcLibrary) * capacity));
    if (grown == nullptr) return false;
    r->libraries = grown;
    r->capacity = capacity;
  }
  // The name is stored as a private copy, so the caller's string need not outlive the call.
  char* copy = Copy(r->allocator, name, "");
  if (copy == nullptr) return false;
  r->libraries[r->count++] = {copy, handle};
  return true;
}

[[nodiscard]] ZemResult ResolveImpl(ProcResolver* r, ZemResolverLog* log,
                                    const ZemImportRequest* request, void** address) {
  // address is cleared before any other check, so every failure leaves the caller with null.
  if (address == nullptr || request == nullptr) return kZemInvalidArgument;
  *address = nullptr;
  const uint32_t kind = static_cast<uint32_t>(request->kind);
  if (kind != kImportByLibrary) {
    // A delegate sees every request except library ones first. Any non-negative result counts as
    // success, kZemNotFound falls back to the built-ins, and any other failure is returned as is.
    if (r->delegate != nullptr) {
      const ZemResult d = r->delegate->table->resolve(r->delegate, log, request, address);
      if (d >= 0) return kZemOk;
      if (d != kZemNotFound) return d;
    }
    // Only requests by id reach the built-in table. Other kinds the delegate did not take stay
    // unresolved.
    if (kind != kImportById) return kZemNotFound;
    void* fn = BuiltIn(static_cast<uint32_t>(request->word2));
    if (fn == nullptr) return kZemNotFound;
    *address = fn;
    return kZemOk;
  }
  const auto* library = reinterpret_cast<const char*>(request->word2);
  const auto* symbol = reinterpret_cast<const char*>(request->word3);
  // For library requests, word2 and word3 carry the library and symbol names.
  if (library == nullptr || symbol == nullptr) return kZemInvalidArgument;
  void* handle;
  {
    // Only a reader lock is needed in the common case where the library is already recorded.
    SharedLock shared(r->lock, false);
    handle = Find(r, library);
  }
  if (handle == nullptr) {
    // Without a loader, only libraries already recorded can be served.
    if (r->loader == nullptr) return kZemNotReady;
    char* file = Copy(r->allocator, library, NeedsExtension(library) ? ".so" : "");
    if (file == nullptr) return kZemOutOfMemory;
    void* loaded = nullptr;
    // Loaded outside the lock so a slow load does not block other resolutions.
    const ZemResult loadResult = r->loader->table->loadModule(r->loader, file, &loaded);
    Free(r->allocator, file);
    if (loadResult < 0 || loaded == nullptr) {
      if (log != nullptr)
        log->table->log(log, kZemLogError, "ProcResolver: cannot load module:%s", library);
      return kZemInvalidArgument;
    }
    // Another thread may have loaded and recorded the same library meanwhile. The second lookup
    // under the writer lock keeps one record per name and unloads the duplicate.
    SharedLock exclusive(r->lock, true);
    handle = Find(r, library);
    if (handle != nullptr) {
      static_cast<void>(r->loader->table->unloadModule(r->loader, loaded));
    } else {
      handle = loaded;
      // The result is ignored: this request still uses the handle either way.
      static_cast<void>(Record(r, library, loaded));
    }
  }
  // Runs after the writer lock is released, since that lock's scope ends with the block above.
  void* found = r->loader->table->getSymbol(r->loader, handle, symbol);
  if (found == nullptr) {
    if (log != nullptr) {
      log->table->log(log, kZemLogError, "ProcResolver: cannot find symbol:%s in library:%s",
                      symbol, library);
    }
    return kZemInvalidArgument;
  }
  *address = found;
  return kZemOk;
}

// Frees each recorded name and then the array, unloading libraries only when a loader exists. The
// resolver is left empty and usable.
void Destruct(ProcResolver* r) {
  for (uint32_t i = 0; i < r->count; ++i) {
    if (r->libraries[i].handle != nullptr && r->loader != nullptr) {
      static_cast<void>(r->loader->table->unloadModule(r->loader, r->libraries[i].handle));
    }
    Free(r->allocator, r->libraries[i].name);
  }
  Free(r->allocator, r->libraries);
  r->libraries = nullptr;
  r->count = r->capacity = 0;
}

// Also frees the resolver itself, with the allocator it was created with.
void DeletingDestruct(ProcResolver* r) {
  Destruct(r);
  Free(r->allocator, r);
}

const ProcResolverTable kProcResolverTable = {
    ResolveImpl,
    {NotImplemented, NotImplemented, NotImplemented, NotImplemented},
    Destruct,
    DeletingDestruct,
};

}  // namespace

// loader, delegate and lock may be null. Without a loader, library requests fail as not ready;
// without a delegate, only built-ins resolve by id; without a lock, nothing is locked.
ZemResult CreateProcResolver(ZemAllocator* allocator, ZemLibraryLoader* loader,
                             ProcResolver* delegate, RuntimeRwLock* lock, ProcResolver** out) {
  if (out == nullptr) return kZemInvalidArgument;
  *out = nullptr;
  if (allocator == nullptr) return kZemInvalidArgument;
  auto* r = static_cast<ProcResolver*>(Allocate(allocator, sizeof(ProcResolver)));
  if (r == nullptr) return kZemOutOfMemory;
  // Zeroing leaves the library table empty with capacity 0, so the first Record allocates.
  memset(r, 0, sizeof(*r));
  r->table = &kProcResolverTable;
  r->allocator = allocator;
  r->loader = loader;
  r->delegate = delegate;
  r->lock = lock;
  *out = r;
  return kZemOk;
}

void DestroyProcResolver(ProcResolver* r) {
  if (r == nullptr) return;
  // Dispatches through the table so the resolver's own destructor runs before its memory is freed.
  r->table->destructor(r);
  Free(r->allocator, r);
}

}  // namespace engine
}  // namespace zemsdk
