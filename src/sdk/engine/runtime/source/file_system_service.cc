// FileSystemService: the engine's entry to files, attributes, time and the
// description of the system.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "object_helpers.h"
#include "runtime_file_internal.h"

namespace zemsdk {
namespace engine {

// Up to eight roots; count is the number in use, filled from the front.
struct FsConfinement {
  static constexpr uint32_t kMaxFolders = 8;
  uint32_t count;
  char* roots[kMaxFolders];  // counted strings without a trailing "/" ("/" kept)
};

namespace {

// Recovers the service from its embedded face member; valid only for faces that live inside a
// FileSystemService.
FileSystemService* FromFace2(FsFace2* face) {
  return ContainerOf<FileSystemService>(face, offsetof(FileSystemService, face2));
}
FileSystemService* FromFace3(FsFace3* face) {
  return ContainerOf<FileSystemService>(face, offsetof(FileSystemService, face3));
}
bool Empty(const char* text) { return text == nullptr || *text == '\0'; }

uint32_t Version(FileSystemService*) { return 32; }

// Kind 2 gives the third face and kind 3 the embedded charset converter; any other kind gives
// null.
void* GetInterface(FileSystemService* self, uint32_t kind) {
  if (kind == 2) return &self->face3;
  if (kind == 3) return &self->converter;
  return nullptr;
}

[[nodiscard]] ZemResult OpenFile(FileSystemService* self, void*, const char* path, uint32_t access,
                                 uint32_t type, ZemPropertyReader*, ZemStream** out) {
  if (out == nullptr) return kZemInvalidArgument;
  *out = nullptr;
  RuntimeFile* file = NewRuntimeFile(self->allocator);
  if (file == nullptr) return kZemOutOfMemory;
  const ZemResult result = OpenRuntimeFile(file, self, path, access, type);
  if (result < 0) {
    // A file that fails to open is released here and is never handed out.
    ReleaseRuntimeFile(file);
    return result;
  }
  *out = AsStream(file);
  return result;
}

[[nodiscard]] ZemResult DeleteFileOp(FileSystemService* self, void*, const char* path) {
  if (Empty(path)) return kZemInvalidArgument;
  ResolvedPath where;
  const ZemResult resolved = ResolveServicePath(self, path, &where);
  if (resolved < 0) return resolved;
  // The path goes through the confinement first; flag 0 means folders are not removed.
  return unlinkat(where.folder(), where.leaf(), 0) == 0 ? kZemOk : MapSystemError(errno);
}

[[nodiscard]] ZemResult GetFileAttributesOp(FileSystemService* self, void*, const char* path,
                                            uint32_t flags, uint32_t* attributes) {
  if (flags != 0 || path == nullptr || attributes == nullptr) return kZemInvalidArgument;
  ResolvedPath where;
  const ZemResult resolved = ResolveServicePath(self, path, &where);
  if (resolved < 0) return resolved;
  struct stat st;
  // The link itself is examined first, so links can be told apart from their targets.
  if (fstatat(where.folder(), where.leaf(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return MapSystemError(errno);
  }
  uint32_t bits = 0;
  if (S_ISLNK(st.st_mode)) {
    // A confined service never follows a link: it could lead anywhere.
    if (self->confinement != nullptr) return kZemInvalidArgument;
    // Unconfined, the link is followed and reported as kAttrLink plus the kind of its target.
    if (fstatat(where.folder(), where.leaf(), &st, 0) != 0) return MapSystemError(errno);
    bits = kAttrLink;
  }
  if (S_ISDIR(st.st_mode)) {
    bits |= kAttrDirectory;
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    bits |= kAttrDevice;
  } else if (S_ISREG(st.st_mode)) {
    bits |= kAttrRegular;
  } else {
    // Other kinds, such as pipes and sockets, are refused.
    return kZemInvalidArgument;
  }
  *attributes = bits;
  return kZemOk;
}

[[nodiscard]] ZemResult RenameFileOp(FileSystemService* self, void*, const char* from,
                                     const char* to) {
  if (Empty(from) || Empty(to)) return kZemInvalidArgument;
  ResolvedPath source, target;
  // Both names must resolve under a root, though not necessarily the same one; each ResolvedPath
  // closes its folder when it goes out of scope.
  ZemResult resolved = ResolveServicePath(self, from, &source);
  if (resolved >= 0) resolved = ResolveServicePath(self, to, &target);
  if (resolved < 0) return resolved;
  return renameat(source.folder(), source.leaf(), target.folder(), target.leaf()) == 0
             ? kZemOk
             : MapSystemError(errno);
}

// Produces a plain NUL-terminated copy, not a counted string, allocated with the caller's
// allocator.
[[nodiscard]] ZemResult DuplicateString(FileSystemService*, void*, const char* text, void*,
                                        ZemAllocator* allocator, char** out) {
  if (out == nullptr || Empty(text) || allocator == nullptr) return kZemInvalidArgument;
  const size_t n = strlen(text) + 1;
  auto* copy = static_cast<char*>(Allocate(allocator, n));
  if (copy == nullptr) return kZemOutOfMemory;
  memcpy(copy, text, n);
  *out = copy;
  return kZemOk;
}

// Leaves the service unconfined.
void FreeConfinement(FileSystemService* self) {
  if (self->confinement == nullptr) return;
  for (uint32_t i = 0; i < self->confinement->count; ++i) FreeString(self->confinement->roots[i]);
  Free(self->allocator, self->confinement);
  self->confinement = nullptr;
}

void Destructor(FileSystemService* self) { FreeConfinement(self); }
// Only services made by CreateFileSystemService are owned and freed; the shared instance is never
// freed.
void DeletingDestructor(FileSystemService* self) {
  Destructor(self);
  if (self->owned) Free(self->allocator, self);
}

[[nodiscard]] ZemResult CreateTempFile(FileSystemService* self, void*, void*, ZemStream** out) {
  return MakeTempFile(self->allocator, nullptr, self, out);
}

[[nodiscard]] ZemResult ReturnZero(FileSystemService*) { return kZemOk; }

// On any failure *out stays 0.
[[nodiscard]] ZemResult GetTime(FileSystemService*, uint32_t kind, uint64_t* out) {
  if (out == nullptr) return kZemInvalidArgument;
  *out = 0;
  if (kind == 1) {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return MapSystemError(errno);
    *out = EngineTimeFromUnix(now.tv_sec, now.tv_nsec);
    return kZemOk;
  }
  if (kind == 2) {
    // Kind 2 passes the current second through localtime_r and mktime, so it carries whole seconds
    // only.
    const time_t now = time(nullptr);
    struct tm broken {};
    if (localtime_r(&now, &broken) == nullptr) return kZemUnexpected;
    const time_t back = mktime(&broken);
    if (back == static_cast<time_t>(-1)) return kZemUnexpected;
    *out = EngineTimeFromUnix(back, 0);
    return kZemOk;
  }
  return kZemInvalidArgument;
}

// Every set is attempted; any failure is reported afterwards as out of memory, and a failing uname
// silently skips the two text properties.
[[nodiscard]] ZemResult GetSystemInfo(FileSystemService*, uint32_t kind, ZemPropertyReader* bag) {
  if (kind != 1 || bag == nullptr) return kZemInvalidArgument;
  bool failed = false;
  auto set = [&](uint32_t id, const ZemPropValue& value) {
    if (bag->table->set(bag, id, &value) < 0) failed = true;
  };
  struct utsname names;
  if (uname(&names) == 0) {
    set(0x6001912, MakePointerValue(names.release, strlen(names.release)));
    set(0x6001915, MakePointerValue(names.sysname, strlen(names.sysname)));
  }
  set(0x2001906, MakeValue64(0x41524D4C));
  set(0x2001907, MakeValue64(0x41524D4C));
  set(0x2001901, MakeValue64(4));
  return failed ? kZemOutOfMemory : kZemOk;
}

// Entries are positional and must follow the slot order of FileSystemServiceTable.
const FileSystemServiceTable kFileSystemServiceTable = {
    Version, GetInterface, OpenFile, DeleteFileOp, GetFileAttributesOp,
    NotImplementedOp, RenameFileOp, DuplicateString,
    {NotImplementedOp, NotImplementedOp, NotImplementedOp, NotImplementedOp},
    Destructor, DeletingDestructor, CreateTempFile, ReturnZero, GetTime, GetSystemInfo,
};
// Each face entry converts its face pointer back to the service and forwards the call.
const FsFace2Table kFace2Table = {
    [](FsFace2* face, void* a, void* b, ZemStream** out) {
      return CreateTempFile(FromFace2(face), a, b, out);
    },
    {NotImplementedOp, NotImplementedOp, NotImplementedOp, NotImplementedOp},
};
const FsFace3Table kFace3Table = {
    [](FsFace3*) { return kZemOk; },
    [](FsFace3* face, uint32_t kind, uint64_t* out) { return GetTime(FromFace3(face), kind, out); },
    [](FsFace3* face, uint32_t kind, ZemPropertyReader* bag) {
      return GetSystemInfo(FromFace3(face), kind, bag);
    },
    {NotImplementedOp, NotImplementedOp, NotImplementedOp, NotImplementedOp},
};

// A new service starts unconfined until ConfineFileSystem is called.
void InitService(FileSystemService* service, ZemAllocator* allocator, bool owned) {
  service->table = &kFileSystemServiceTable;
  service->face2 = &kFace2Table;
  service->face3 = &kFace3Table;
  service->allocator = allocator;
  InitCharsetConverter(&service->converter, allocator);
  service->confinement = nullptr;
  service->owned = owned;
}

}  // namespace

FileSystemService* GetFileSystemService() {
  // The local static is initialised once, even under concurrent first calls, using the runtime
  // allocator; it is not owned, so destroying it only drops its confinement.
  static FileSystemService* instance = [] {
    static FileSystemService service;
    InitService(&service, GetRuntimeAllocator(), false);
    return &service;
  }();
  return instance;
}

// Owned services must be released through DestroyFileSystemService.
FileSystemService* CreateFileSystemService(ZemAllocator* allocator) {
  auto* service = NewObject<FileSystemService>(allocator);
  if (service != nullptr) InitService(service, allocator, true);
  return service;
}

void DestroyFileSystemService(FileSystemService* service) {
  if (service != nullptr) service->table->deletingDestructor(service);
}

// The new root set is built in full before the old one is dropped, so on any failure the previous
// confinement stays in force.
ZemResult ConfineFileSystem(FileSystemService* service, const char* const* folders, size_t count) {
  if (service == nullptr || count == 0 || count > FsConfinement::kMaxFolders ||
      folders == nullptr) {
    return kZemInvalidArgument;
  }
  auto* confinement = NewObject<FsConfinement>(service->allocator);
  if (confinement == nullptr) return kZemOutOfMemory;
  for (size_t i = 0; i < count; ++i) {
    const char* folder = folders[i];
    if (Empty(folder)) {
      for (uint32_t k = 0; k < confinement->count; ++k) FreeString(confinement->roots[k]);
      Free(service->allocator, confinement);
      return kZemInvalidArgument;
    }
    size_t length = strlen(folder);
    while (length > 1 && folder[length - 1] == '/') --length;
    char* root = AssignText(nullptr, folder, length, service->allocator);
    if (root == nullptr) {
      for (uint32_t k = 0; k < confinement->count; ++k) FreeString(confinement->roots[k]);
      Free(service->allocator, confinement);
      return kZemOutOfMemory;
    }
    confinement->roots[confinement->count++] = root;
  }
  FreeConfinement(service);
  service->confinement = confinement;
  return kZemOk;
}

// Roots are tried in the order given and the first match wins; with no confinement the path is
// used as is, and no match gives an argument error.
ZemResult ResolveServicePath(const FileSystemService* service, const char* path,
                             ResolvedPath* out) {
  if (service == nullptr || service->confinement == nullptr) {
    out->SetPlain(path);
    return kZemOk;
  }
  const FsConfinement& confinement = *service->confinement;
  for (uint32_t i = 0; i < confinement.count; ++i) {
    const char* root = confinement.roots[i];
    const size_t length = CountedLength(root);
    // A "." root takes any relative path, so no later root is tried for it.
    if (length == 1 && root[0] == '.' && path[0] != '/') {
      // The current folder: a relative path as given, or after "./"; "."
      // is the folder itself.
      const char* rest = path;
      // Leading "./" steps are stripped, e.g. "././a" becomes "a"; a bare "." becomes "", the root
      // itself.
      while (rest[0] == '.' && rest[1] == '/') {
        rest += 2;
        while (*rest == '/') ++rest;
      }
      return out->Resolve(root, strcmp(rest, ".") == 0 ? "" : rest);
    }
    const bool wholeTree = length == 1 && root[0] == '/';
    // A "/" root takes any absolute path; any other root must match up to a slash or the end, so
    // "/data" takes "/data/x" and "/data" but not "/database".
    if (wholeTree ? path[0] != '/'
                  : strncmp(path, root, length) != 0 || (path[length] != '/' && path[length] != '\0')) {
      continue;
    }
    // The remainder loses its leading slashes; a path equal to the root leaves "", which Resolve
    // turns into the leaf ".".
    const char* rest = path + (wholeTree ? 1 : length);
    while (*rest == '/') ++rest;
    return out->Resolve(root, rest);
  }
  return kZemInvalidArgument;
}

}  // namespace engine
}  // namespace zemsdk
