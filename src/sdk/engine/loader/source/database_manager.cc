// Database manager: the engine's view of the bases folder and its second
// folder.
#include "zemsdk/engine/loader/database_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "loader_util.h"
#include "zemsdk/engine/loader/formatter.h"
#include "zemsdk/engine/runtime/confined_path.h"
#include "zemsdk/engine/runtime/property_set.h"

namespace zemsdk {
namespace engine {
namespace {

// Bounds how many parent levels MakeFolderPath may recurse through.
constexpr int kMaxFolderDepth = 256;

void Log(DatabaseManager* m, uint32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// With textLog set, the message is formatted in full into a growable buffer starting on a 200-byte
// stack array, and traced only when formatting returns 0. Otherwise the raw format and arguments
// go to `log`; with neither set, nothing is logged.
void Log(DatabaseManager* m, uint32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (ZemTextTrace* text = m->config.textLog) {
    char inlineBuffer[200];
    GrowableText buffer(m->config.allocator, inlineBuffer, sizeof(inlineBuffer));
    if (FormatToSink(GrowableText::Sink, &buffer, format, args) == 0) {
      text->table->trace(text, level, buffer.text());
    }
  } else if (ZemFormatTrace* trace = m->config.log) {
    trace->table->trace(trace, level, format, args);
  }
  va_end(args);
}

// A folder text that ends with "/" when not empty.
char* FolderText(const char* folder, ZemAllocator* allocator, bool* ok) {
  *ok = true;
  // A null or empty folder gives null with ok still true. Example: "bases" becomes "bases/", while
  // "bases/" is copied unchanged.
  if (folder == nullptr || *folder == '\0') return nullptr;
  const size_t length = strlen(folder);
  const bool slash = folder[length - 1] == '/';
  char* text = NewText(length + (slash ? 0 : 1), allocator);
  if (text == nullptr) {
    *ok = false;
    return nullptr;
  }
  memcpy(text, folder, length);
  if (!slash) text[length] = '/';
  return text;
}

// True when `name` stays in its folder by its text alone.
bool NameStaysInside(const char* name) {
  // Rejects null, empty and absolute names, then each '/'-separated component that IsDotComponent
  // flags. The check looks at text only; links are checked by CheckConfined.
  if (name == nullptr || *name == '\0' || *name == '/') return false;
  const char* p = name;
  for (;;) {
    const char* end = strchr(p, '/');
    const size_t length = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    if (IsDotComponent(p, length)) return false;
    if (end == nullptr) return true;
    p = end + 1;
  }
}

// folder + name in `out` (a counted string from the manager's allocator),
// after checking the name; kZemInvalidArgument with the log line when it is refused.
[[nodiscard]] ZemResult PathOf(DatabaseManager* m, const char* folder, const char* name,
                               char** out) {
  *out = nullptr;
  if (!NameStaysInside(name)) {
    // A refused name is logged before returning, so callers add no message of their own.
    Log(m, kZemLogError, "VUNT: invalid database file name: %s", name != nullptr ? name : "");
    return kZemInvalidArgument;
  }
  // The folder is a counted text stored by FolderText, so its length already includes the trailing
  // "/".
  const size_t folderLength = CountedLength(folder);
  const size_t nameLength = strlen(name);
  char* path = NewText(folderLength + nameLength, m->config.allocator);
  if (path == nullptr) return kZemOutOfMemory;
  if (folderLength != 0) memcpy(path, folder, folderLength);
  memcpy(path + folderLength, name, nameLength);
  *out = path;
  return kZemOk;
}

// Resolves `name` beneath `folder` without links; a link as the final name
// is refused too. Missing names pass (the open reports them).
[[nodiscard]] ZemResult CheckConfined(DatabaseManager* m, const char* folder, const char* name,
                                      ResolvedPath* where) {
  // A name that does not exist yet is passed on so that the open reports it. Any other resolve
  // failure, or a final component that is itself a link, is refused.
  const ZemResult resolved = where->Resolve(folder != nullptr ? folder : "", name);
  if (resolved == kZemNotFound) return kZemOk;
  struct stat st;
  if (resolved < 0 || (fstatat(where->folder(), where->leaf(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISLNK(st.st_mode))) {
    Log(m, kZemLogError, "VUNT: invalid database file name: %s", name);
    return kZemInvalidArgument;
  }
  return kZemOk;
}

// Whether the open stream is the file `where` names (when the stream tells
// its descriptor); a file swapped in between is refused.
bool SameFile(ZemStream* stream, const ResolvedPath& where) {
  int64_t fd = -1;
  // When the stream reports no descriptor, the check is skipped and the stream accepted.
  if (stream->table->propertyQuery(stream, kZemStreamPropDescriptor, &fd, 8) < 0 || fd < 0) {
    return true;
  }
  struct stat opened, named;
  if (where.leaf() == nullptr || fstat(static_cast<int>(fd), &opened) != 0) return false;
  if (fstatat(where.folder(), where.leaf(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    // Temporary-style opens unlink the name; only a missing name is accepted.
    return errno == ENOENT;
  }
  // Device and inode must match for the opened file and the name to be the same file.
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

[[nodiscard]] ZemResult OpenPath(DatabaseManager* m, const char* folder, const char* name,
                                 uint32_t mode, uint32_t flags, ZemPropertyReader* parameters,
                                 ZemStream** out) {
  *out = nullptr;
  // Order: opened, I/O library, name, confinement, open, same-file check, hook. Each failure after
  // a successful open releases the stream, and the path is freed on every return after PathOf.
  if (!m->opened) {
    Log(m, kZemLogError, "VUNT: database not opened");
    return kZemNotReady;
  }
  if (m->config.io == nullptr) {
    Log(m, kZemLogError, "VUNT: IO library not available");
    return kZemNotImplemented;
  }
  char* path = nullptr;
  ZemResult result = PathOf(m, folder, name, &path);
  if (result < 0) return result;
  ResolvedPath where;
  result = CheckConfined(m, folder, name, &where);
  if (result >= 0) {
    Log(m, kZemLogProgress, "VUNT: opening file: %s", path);
    FileSystemService* io = m->config.io;
    ZemStream* stream = nullptr;
    result = io->table->openFile(io, nullptr, path, mode, flags, parameters, &stream);
    if (result < 0) {
      if (result == kZemNotFound) {
        Log(m, kZemLogProgress, "VUNT: file not found: %s", path);
      } else {
        Log(m, kZemLogError, "VUNT: cannot open file: %s, error=0x%X", path,
            static_cast<unsigned>(result));
      }
      if (stream != nullptr) stream->table->release(stream);
    } else if (!SameFile(stream, where)) {
      Log(m, kZemLogError, "VUNT: invalid database file name: %s", name);
      stream->table->release(stream);
      result = kZemInvalidArgument;
    } else if (m->config.openHook != nullptr &&
               (result = m->config.openHook(path, stream, m->config.hookContext)) < 0) {
      stream->table->release(stream);
    } else {
      *out = stream;
      result = kZemOk;
    }
  }
  FreeString(path);
  return result;
}

// ---- folder creation ----

// Creates `path` and its missing parents (0755).
[[nodiscard]] ZemResult MakeFolderPath(const char* path, int depth) {
  if (depth > kMaxFolderDepth) return kZemInvalidArgument;
  struct stat st;
  // An existing folder succeeds; an existing non-folder gives kZemAlreadyExists. A stat failure
  // other than ENOENT is refused.
  if (stat(path, &st) == 0) return S_ISDIR(st.st_mode) ? kZemOk : kZemAlreadyExists;
  if (errno != ENOENT) return kZemInvalidArgument;
  const char* last = strrchr(path, '/');
  // The parent is the text before the last '/'. A path with no '/' or only a leading one has none
  // to create.
  if (last != nullptr && last != path) {
    const size_t length = static_cast<size_t>(last - path);
    char* parent = static_cast<char*>(malloc(length + 1));
    if (parent == nullptr) return kZemOutOfMemory;
    memcpy(parent, path, length);
    parent[length] = '\0';
    ZemResult result = kZemOk;
    if (stat(parent, &st) == 0) {
      if (!S_ISDIR(st.st_mode)) result = kZemInvalidArgument;
    } else if (errno == ENOENT) {
      // Example: "x/y/z" with only "x" present recurses on "x/y", which makes "x/y"; the outer
      // call then makes "x/y/z".
      result = MakeFolderPath(parent, depth + 1);
    } else {
      result = kZemInvalidArgument;
    }
    free(parent);
    if (result < 0) return result;
  }
  // Any mkdir failure, EEXIST included, maps to kZemInvalidArgument.
  return mkdir(path, 0755) == 0 ? kZemOk : kZemInvalidArgument;
}

// ---- iterator ----

void CloseListing(FolderIterator* it) {
  // Safe to call repeatedly; the listing pointer is cleared after closing.
  if (it->listing != nullptr) closedir(it->listing);
  it->listing = nullptr;
}

void IteratorDestructor(FolderIterator* it) {
  CloseListing(it);
  FreeString(it->folder);
  FreeString(it->name);
  it->folder = it->name = nullptr;
}

void IteratorDelete(FolderIterator* it) {
  // The allocator is read before the iterator's memory is freed.
  ZemAllocator* allocator = it->manager->config.allocator;
  IteratorDestructor(it);
  Free(allocator, it);
}

[[nodiscard]] ZemResult OpenListing(FolderIterator* it, uint32_t mode) {
  CloseListing(it);
  // Only mode 5 is accepted. A null folder opens "".
  if (mode != 5) return kZemInvalidArgument;
  it->listing = opendir(it->folder != nullptr ? it->folder : "");
  return it->listing != nullptr ? kZemOk : MapSystemError(errno);
}

[[nodiscard]] ZemResult Next(FolderIterator* it) {
  if (it->listing == nullptr) return kZemNotReady;
  for (;;) {
    const dirent* entry = readdir(it->listing);
    if (entry == nullptr) {
      CloseListing(it);
      return kZemNotFound;
    }
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    // Links are not followed: only regular files of this very folder count.
    struct stat st;
    // A failing stat ends the listing exactly as reaching the last entry does.
    if (fstatat(dirfd(it->listing), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      CloseListing(it);
      return kZemNotFound;
    }
    if (!S_ISREG(st.st_mode)) continue;
    char* copy = AssignCString(it->name, name, it->manager->config.allocator);
    // On this failure the listing stays open and `name` keeps the previous entry.
    if (copy == nullptr) return kZemOutOfMemory;
    it->name = copy;
    // Only whole seconds are kept; the nanosecond fields are dropped.
    it->changeTime = EngineTimeFromUnix(st.st_ctim.tv_sec, 0);
    it->modificationTime = EngineTimeFromUnix(st.st_mtim.tv_sec, 0);
    it->size = static_cast<uint64_t>(st.st_size);
    return kZemOk;
  }
}

[[nodiscard]] ZemResult Property(FolderIterator* it, const char* name, uint32_t id, uint64_t* out) {
  if (out == nullptr) return kZemInvalidArgument;
  *out = 0;
  if (name != nullptr && *name != '\0') return kZemInvalidArgument;
  // After Next has ended the listing, every property reports kZemNotReady.
  if (it->listing == nullptr) return kZemNotReady;
  switch (id) {
    case kDbPropSize: *out = it->size; return kZemOk;
    case kDbPropChangeTime: *out = it->changeTime; return kZemOk;
    case kDbPropModificationTime: *out = it->modificationTime; return kZemOk;
    // The name goes out as the address of the iterator's own copy, which the next Next or the
    // destructor replaces.
    case kDbPropName: *out = reinterpret_cast<uintptr_t>(it->name); return kZemOk;
    default: return kZemNotFound;
  }
}

[[nodiscard]] ZemResult Property2(FolderIterator* it, const char* name, uint32_t id, uint64_t* out,
                                  uintptr_t zero) {
  // The extra argument must be zero; then it behaves exactly as Property.
  if (zero != 0) return kZemNotImplemented;
  return Property(it, name, id, out);
}

[[nodiscard]] ZemResult OpenEntryFile(FolderIterator* it, const char* name, uint32_t mode,
                                      uint32_t flags, ZemStream** out) {
  if (name == nullptr || out == nullptr) return kZemInvalidArgument;
  // The parameter node lives on the stack, so the list stays valid only for the OpenPath call.
  ParameterNode node{MakeValue64(2), nullptr, kDbEntryOpenParameter};
  ParameterList parameters;
  InitParameterList(&parameters, nullptr, &node);
  DatabaseManager* m = it->manager;
  // Without a second folder a name would be taken from the working folder.
  if (m->secondFolder == nullptr) return kZemInvalidArgument;
  // Entries always open from the second folder, whichever folder the iterator lists. OpenPath also
  // requires the database to be loaded.
  return OpenPath(m, m->secondFolder, name, mode, flags, &parameters.face, out);
}

[[nodiscard]] ZemResult DeleteEntry(FolderIterator* it, const char* name, uint32_t mode) {
  if (mode != 5) return kZemInvalidArgument;
  // A null or empty name means the entry last returned by Next.
  if (name == nullptr || *name == '\0') {
    if (it->name == nullptr) return kZemNotReady;
    name = it->name;
  }
  if (!NameStaysInside(name)) {
    Log(it->manager, kZemLogError, "VUNT: invalid database file name: %s", name);
    return kZemInvalidArgument;
  }
  if (it->folder == nullptr) return kZemInvalidArgument;  // never the working folder
  ResolvedPath where;
  const ZemResult resolved = where.Resolve(it->folder, name);
  // kZemNotFound passes through; every other resolve failure is refused.
  if (resolved < 0) return resolved == kZemNotFound ? resolved : kZemInvalidArgument;
  // With flag 0, unlinkat removes non-folders only.
  return unlinkat(where.folder(), where.leaf(), 0) == 0 ? kZemOk : MapSystemError(errno);
}

// The slot order must match FolderIteratorTable. IteratorDelete fills both its own slot and the
// deleting-destructor slot.
const FolderIteratorTable kIteratorTable = {
    IteratorDelete, OpenListing, Next, Property, NotImplemented, OpenEntryFile, NotImplemented,
    DeleteEntry, Property2,
    {NotImplemented, NotImplemented, NotImplemented, NotImplemented, NotImplemented},
    IteratorDestructor, IteratorDelete,
};

// The iterator keeps its own copy of the folder, so CloseDatabase freeing m->folder does not
// affect it. It keeps the manager pointer, though, which must outlive it.
[[nodiscard]] ZemResult MakeIterator(DatabaseManager* m, const char* folder, FolderIterator** out) {
  *out = nullptr;
  auto* it = static_cast<FolderIterator*>(Allocate(m->config.allocator, sizeof(FolderIterator)));
  if (it == nullptr) return kZemOutOfMemory;
  memset(it, 0, sizeof(*it));
  it->table = &kIteratorTable;
  it->manager = m;
  if (folder != nullptr) {
    it->folder = CopyString(nullptr, folder);
    if (it->folder == nullptr) {
      Free(m->config.allocator, it);
      return kZemOutOfMemory;
    }
  }
  *out = it;
  return kZemOk;
}

// ---- manager ----

uint32_t Version(DatabaseManager*) { return 16; }
uint32_t IsZero(DatabaseManager*, uint32_t value) { return value == 0 ? 1 : 0; }

void* QueryInterface(DatabaseManager* m, uint32_t id) {
  // Returns the address of face2, which FromFace maps back to the manager.
  return id == kDbManagerSecondFaceId ? &m->face2 : nullptr;
}

[[nodiscard]] ZemResult CheckFile(DatabaseManager* m, const char* name) {
  if (!m->opened) {
    Log(m, kZemLogError, "VUNT: database not opened");
    return kZemNotReady;
  }
  char* path = nullptr;
  ZemResult result = PathOf(m, m->folder, name, &path);
  if (result < 0) return result;
  ResolvedPath where;
  // A missing I/O library is logged at progress level here, unlike in OpenPath.
  if (m->config.io == nullptr) {
    Log(m, kZemLogProgress, "VUNT: IO library not available");
    result = kZemNotImplemented;
  } else if ((result = CheckConfined(m, m->folder, name, &where)) >= 0) {
    FileSystemService* io = m->config.io;
    uint32_t attributes = 0;
    result = io->table->getFileAttributes(io, nullptr, path, 0, &attributes);
    if (result < 0) {
      Log(m, kZemLogError, "VUNT: cannot query file: %s, error=0x%X", path,
          static_cast<unsigned>(result));
    } else if (attributes & kAttrRegular) {
      result = kZemOk;
    } else {
      Log(m, kZemLogError, "VUNT: cannot open file: %s (not a file)", path);
      result = kZemInvalidArgument;
    }
  }
  FreeString(path);
  return result;
}

[[nodiscard]] ZemResult OpenDatabaseFile(DatabaseManager* m, const char* name, uint32_t mode,
                                         uint32_t flags, ZemPropertyReader* parameters,
                                         ZemStream** out) {
  if (out == nullptr) return kZemInvalidArgument;
  *out = nullptr;
  // Only mode 0 and flag bits within 0x10003 are accepted.
  if (mode != 0 || (flags & ~0x10003u) != 0) return kZemInvalidArgument;
  return OpenPath(m, m->folder, name, 0, flags, parameters, out);
}

[[nodiscard]] ZemResult CreateIterator(DatabaseManager* m, FolderIterator** out) {
  if (out == nullptr) return kZemInvalidArgument;
  // Before LoadDatabase, m->folder is null and the iterator has no folder.
  return MakeIterator(m, m->folder, out);
}

[[nodiscard]] ZemResult CreateSecondIterator(DatabaseManager* m, uint32_t flag, void*,
                                             FolderIterator** out) {
  if (flag == 0 || out == nullptr) return kZemInvalidArgument;
  *out = nullptr;
  if (m->secondFolder != nullptr) {
    // The stored text ends with "/"; the folder itself is made without it.
    const size_t length = CountedLength(m->secondFolder);
    // Example: "data/db/" (length 8) becomes "data/db"; a lone "/" is kept as it is.
    char* bare = AssignText(nullptr, m->secondFolder, length > 1 ? length - 1 : length,
                            m->config.allocator);
    if (bare == nullptr) return kZemOutOfMemory;
    const ZemResult made = MakeFolderPath(bare, 0);
    FreeString(bare);
    if (made < 0) return made;
  }
  // Without a second folder the iterator has no folder, and DeleteEntry refuses every name.
  return MakeIterator(m, m->secondFolder, out);
}

void ManagerDestructor(DatabaseManager* m) {
  FreeString(m->folder);
  FreeString(m->secondFolder);
  // Nulling the pointers makes a second destructor call free nothing twice.
  m->folder = m->secondFolder = nullptr;
}

void ManagerDelete(DatabaseManager* m) {
  ZemAllocator* allocator = m->config.allocator;
  ManagerDestructor(m);
  Free(allocator, m);
}

DatabaseManager* FromFace(DbManagerFace* face) {
  // Recovers the manager from a pointer to its face2 member.
  return reinterpret_cast<DatabaseManager*>(reinterpret_cast<char*>(face) -
                                            offsetof(DatabaseManager, face2));
}

// The slot order must match DatabaseManagerTable. DestroyDatabaseManager calls the deleting
// destructor, ManagerDelete.
const DatabaseManagerTable kManagerTable = {
    Version, QueryInterface, CheckFile, OpenDatabaseFile, CreateIterator,
    {NotImplemented, NotImplemented, NotImplemented, NotImplemented},
    ManagerDestructor, ManagerDelete, IsZero, CreateSecondIterator,
};
const DbManagerFaceTable kManagerFaceTable = {
    [](DbManagerFace*, uint32_t value) -> uint32_t { return value == 0 ? 1 : 0; },
    [](DbManagerFace* face, uint32_t flag, void* reserved, FolderIterator** out) {
      return CreateSecondIterator(FromFace(face), flag, reserved, out);
    },
    {NotImplemented, NotImplemented, NotImplemented, NotImplemented},
};

}  // namespace

ZemResult CreateDatabaseManager(const ZemDbManagerConfig* config, DatabaseManager** out) {
  if (out != nullptr) *out = nullptr;
  // out is cleared whenever it is non-null, even when the call fails. The config must be exactly
  // this version's size and carry an allocator.
  if (out == nullptr || config == nullptr || config->size != sizeof(ZemDbManagerConfig) ||
      config->allocator == nullptr) {
    return kZemInvalidArgument;
  }
  auto* m = static_cast<DatabaseManager*>(Allocate(config->allocator, sizeof(DatabaseManager)));
  if (m == nullptr) return kZemOutOfMemory;
  memset(m, 0, sizeof(*m));
  m->table = &kManagerTable;
  m->face2 = &kManagerFaceTable;
  // The config is copied by value; the manager starts unopened until LoadDatabase.
  m->config = *config;
  bool ok;
  m->secondFolder = FolderText(config->secondFolder, config->allocator, &ok);
  m->config.secondFolder = nullptr;  // the caller's text is not kept
  if (!ok) {
    ManagerDelete(m);
    return kZemOutOfMemory;
  }
  *out = m;
  return kZemOk;
}

ZemResult CloseDatabase(DatabaseManager* m) {
  if (m == nullptr) return kZemInvalidArgument;
  // LoadDatabase's failure path calls this on an unopened manager, where kZemAlreadyDone is
  // ignored.
  if (!m->opened) return kZemAlreadyDone;
  FreeString(m->folder);
  m->folder = nullptr;
  // The second folder is configuration: a reload keeps it.
  m->opened = false;
  return kZemOk;
}

ZemResult LoadDatabase(DatabaseManager* m, const char* folder) {
  if (m == nullptr) return kZemInvalidArgument;
  // A loaded folder is closed first, so a reload replaces it.
  if (m->opened) static_cast<void>(CloseDatabase(m));
  Log(m, kZemLogProgress, "VUNT: loading database from %s", folder != nullptr ? folder : "");
  ZemResult result = kZemOk;
  if (folder == nullptr) {
    result = kZemNotImplemented;
  } else if (m->opened) {
    Log(m, kZemLogError, "VUNT: database already opened");
    result = kZemAlreadyDone;
  } else if (m->config.io == nullptr) {
    Log(m, kZemLogError, "VUNT: IO library not available");
    result = kZemNotImplemented;
  } else if (*folder != '\0') {
    FileSystemService* io = m->config.io;
    uint32_t attributes = 0;
    const ZemResult checked = io->table->getFileAttributes(io, nullptr, folder, 0, &attributes);
    // kZemNotImplemented from the attribute query is accepted without a check.
    if (checked == kZemNotImplemented) {
      // An I/O library without attributes: the folder is taken as it is.
    } else if (checked < 0) {
      Log(m, kZemLogError, "VUNT: invalid database path: %s, error 0x%X", folder,
          static_cast<unsigned>(checked));
      result = checked;
    } else if (!(attributes & kAttrDirectory)) {
      Log(m, kZemLogError, "VUNT: invalid database path: %s (not a directory)", folder);
      result = kZemInvalidArgument;
    }
  }
  if (result >= 0) {
    bool ok;
    char* stored = FolderText(folder, m->config.allocator, &ok);
    // On failure m->folder is left as CloseDatabase set it.
    if (!ok) {
      result = kZemOutOfMemory;
    } else {
      FreeString(m->folder);
      m->folder = stored;
    }
  }
  if (result >= 0) {
    m->opened = true;
    Log(m, kZemLogProgress, "VUNT: database loader initialized");
    return kZemOk;
  }
  Log(m, kZemLogError, "VUNT: error loading database, code 0x%X", static_cast<unsigned>(result));
  // On any failure the manager ends unopened with no folder.
  static_cast<void>(CloseDatabase(m));
  return result;
}

ZemResult DestroyDatabaseManager(DatabaseManager* m) {
  if (m == nullptr) return kZemInvalidArgument;
  // Frees the manager itself.
  m->table->deletingDestructor(m);
  return kZemOk;
}

}  // namespace engine
}  // namespace zemsdk
