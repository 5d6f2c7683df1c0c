// The engine's file-system service and its files: 64-bit files over POSIX
// descriptors (read, write, size, locks, mapped views), temporary files that
// have no name once made, file attributes, renaming and deleting, the time
// and a description of the system. Files come from the service's allocator
// and go back to it through their release slot. Neither the service nor a
// file locks: the engine serialises its use of one file.
//
// Confinement: a service given allowed folders (ConfineFileSystem) refuses
// every path outside them with kZemInvalidArgument and resolves the rest beneath the
// folder without following links (see confined_path.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zemsdk/engine/engine_objects.h"
#include "zemsdk/engine/runtime/confined_path.h"
#include "zemsdk/engine/runtime/property_set.h"
#include "zemsdk/engine/runtime/runtime_services.h"

namespace zemsdk {
namespace engine {

// Engine times: 100-nanosecond ticks since 1601-01-01 UTC.
constexpr uint64_t kEngineEpochOffset = 0x019DB1DED53E8000ull;
uint64_t EngineTimeFromUnix(int64_t seconds, int64_t nanoseconds);

// File attribute bits.
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrDevice = 0x40;
constexpr uint32_t kAttrRegular = 0x80;
constexpr uint32_t kAttrReadOnly = 0x100;
constexpr uint32_t kAttrLink = 0x400;

// Open types (low byte) and options.
constexpr uint32_t kOpenCreateNew = 1;
constexpr uint32_t kOpenCreateAlways = 2;
constexpr uint32_t kOpenExisting = 3;
constexpr uint32_t kOpenAlways = 4;
constexpr uint32_t kOpenTruncateExisting = 5;
constexpr uint32_t kOpenReadOnlyMode = 0x100;  // created with permission 0400
constexpr uint32_t kOpenTemporary = 0x200;     // unlinked right after opening

// File property ids.
constexpr uint32_t kPropFileName = 0x6000102;
constexpr uint32_t kPropCreationTime = 0x5000128;
constexpr uint32_t kPropModificationTime = 0x5000129;
constexpr uint32_t kPropAccessTime = 0x500012A;
constexpr uint32_t kPropAttributes = 0x2000150;

struct ViewEntry {
  void* address;
  size_t length;
};

struct RuntimeFile;
struct RuntimeFileTable {
  ZemStreamTable stream;  // slots 0-19
  ZemResult (*lock)(RuntimeFile* self, uint32_t kind);  // slot 20
};
using FileLockFace = const struct FileLockFaceTable*;
struct FileLockFaceTable {
  ZemResult (*lock)(FileLockFace* self, uint32_t kind);
  ZemReservedOp reserved[4];
};
struct RuntimeFile {
  ZemStream face;  // its table is RuntimeFileTable::stream
  FileLockFace lockFace;
  ZemAllocator* allocator;
  char* path;  // counted string
  uint32_t access;
  uint32_t type;
  int32_t fd;
  uint64_t position;
  PropertySet* bag;
  ViewEntry* views;
  uint32_t viewCount;
  uint32_t viewCapacity;
  bool confined;  // opened beneath an allowed folder: reopened through its descriptor
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(RuntimeFile) == 64, "RuntimeFile size");
#endif
const RuntimeFileTable* TableOf(const RuntimeFile* file);
inline ZemStream* AsStream(RuntimeFile* file) { return &file->face; }
inline RuntimeFile* AsRuntimeFile(ZemStream* stream) { return reinterpret_cast<RuntimeFile*>(stream); }

// Parameter record of the second temporary-file entry.
struct ZemTempFileParams {
  uint32_t size;  // sizeof(ZemTempFileParams)
  ZemAllocator* allocator;
  const char* folder;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(ZemTempFileParams) == 12, "ZemTempFileParams layout");
#endif

struct FileSystemService;
using FsFace2 = const struct FsFace2Table*;
using FsFace3 = const struct FsFace3Table*;
struct FileSystemServiceTable {
  uint32_t (*version)(FileSystemService* self);  // 32
  void* (*getInterface)(FileSystemService* self, uint32_t kind);
  ZemResult (*openFile)(FileSystemService* self, void* ignored, const char* path, uint32_t access,
                        uint32_t type, ZemPropertyReader* parameters, ZemStream** out);
  ZemResult (*deleteFile)(FileSystemService* self, void* ignored, const char* path);
  ZemResult (*getFileAttributes)(FileSystemService* self, void* ignored, const char* path,
                                 uint32_t flags, uint32_t* attributes);
  ZemReservedOp reserved5;
  ZemResult (*renameFile)(FileSystemService* self, void* ignored, const char* from,
                          const char* to);
  ZemResult (*duplicateString)(FileSystemService* self, void* ignored, const char* text,
                               void* ignored2, ZemAllocator* allocator, char** out);
  ZemReservedOp reserved8to11[4];
  void (*destructor)(FileSystemService* self);
  void (*deletingDestructor)(FileSystemService* self);
  ZemResult (*createTempFile)(FileSystemService* self, void* ignored, void* ignored2,
                              ZemStream** out);
  ZemResult (*noEffect15)(FileSystemService* self);
  ZemResult (*getTime)(FileSystemService* self, uint32_t kind, uint64_t* out);
  ZemResult (*getSystemInfo)(FileSystemService* self, uint32_t kind, ZemPropertyReader* bag);
};
struct FsFace2Table {
  ZemResult (*createTempFile)(FsFace2* self, void* ignored, void* ignored2, ZemStream** out);
  ZemReservedOp reserved[4];
};
struct FsFace3Table {
  ZemResult (*zero)(FsFace3* self);
  ZemResult (*getTime)(FsFace3* self, uint32_t kind, uint64_t* out);
  ZemResult (*getSystemInfo)(FsFace3* self, uint32_t kind, ZemPropertyReader* bag);
  ZemReservedOp reserved[4];
};
struct FileSystemService {
  const FileSystemServiceTable* table;
  FsFace2 face2;
  FsFace3 face3;
  ZemAllocator* allocator;
  CharsetConverter converter;
  struct FsConfinement* confinement;  // null: unconfined
  bool owned;
};

// The process-wide service over the runtime allocator.
FileSystemService* GetFileSystemService();
// A service over `allocator` (the engine host's own); null without memory.
FileSystemService* CreateFileSystemService(ZemAllocator* allocator);
void DestroyFileSystemService(FileSystemService* service);
// Resolves `path` for `service`: beneath an allowed folder when confined
// (kZemInvalidArgument outside them), else as given.
[[nodiscard]] ZemResult ResolveServicePath(const FileSystemService* service, const char* path,
                                           ResolvedPath* out);
// Restricts the paths of `service` and of the files it opens to `folders`
// (copied). The folder "." admits every relative path (beneath the current
// folder). REQUIRES: no file of the service is open.
[[nodiscard]] ZemResult ConfineFileSystem(FileSystemService* service, const char* const* folders,
                                          size_t count);

// The folder of temporary files made without one: TMPDIR or TMP when set and
// not empty, else TEMP when set (even empty), else "/tmp".
const char* DefaultTempFolder();

// The temporary-file entry that takes a parameter record.
[[nodiscard]] ZemResult CreateTempFileEx(const ZemTempFileParams* params, ZemStream** out);

}  // namespace engine
}  // namespace zemsdk
