// The engine's database manager: opens signature files by name inside the
// bases folder, tells whether a name is a regular file there, lists the
// regular files of a folder with sizes and times, and opens, deletes and
// creates files in a second folder made on demand. It works through the
// file-system service it is given and logs "VUNT: " lines to its log object.
// Names never leave their folder: absolute names, "." and ".." components and
// links on the way are refused with kZemInvalidArgument. The engine serialises its use
// of one manager; an iterator belongs to one thread.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>

#include "zemsdk/engine/engine_objects.h"
#include "zemsdk/engine/runtime/file_system.h"

namespace zemsdk {
namespace engine {

using DbOpenHook = ZemResult (*)(const char* path, ZemStream* stream, void* context);

struct ZemDbManagerConfig {
  uint32_t size;  // sizeof(ZemDbManagerConfig): 36 on the device
  uint32_t flags;
  ZemAllocator* allocator;
  FileSystemService* io;
  ZemFormatTrace* log;
  ZemTextTrace* textLog;  // preferred over `log`
  const char* secondFolder;
  DbOpenHook openHook;
  void* hookContext;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(ZemDbManagerConfig) == 36, "ZemDbManagerConfig layout");
#else
static_assert(sizeof(ZemDbManagerConfig) == 8 + 7 * sizeof(void*), "ZemDbManagerConfig layout");
#endif

constexpr uint32_t kDbManagerSecondFaceId = 0x544D4442;
constexpr uint32_t kDbPropSize = 0x03000127;
constexpr uint32_t kDbPropChangeTime = 0x05000128;
constexpr uint32_t kDbPropModificationTime = 0x05000129;
constexpr uint32_t kDbPropName = 0x06000103;
constexpr uint32_t kDbEntryOpenParameter = 0x02001070;

struct DatabaseManager;
struct FolderIterator;

struct FolderIteratorTable {
  void (*release)(FolderIterator* self);
  ZemResult (*openListing)(FolderIterator* self, uint32_t mode);
  ZemResult (*next)(FolderIterator* self);
  ZemResult (*property)(FolderIterator* self, const char* name, uint32_t id, uint64_t* out);
  ZemReservedOp reserved4;
  ZemResult (*openEntryFile)(FolderIterator* self, const char* name, uint32_t mode,
                             uint32_t flags, ZemStream** out);
  ZemReservedOp reserved6;
  ZemResult (*deleteEntry)(FolderIterator* self, const char* name, uint32_t mode);
  ZemResult (*property2)(FolderIterator* self, const char* name, uint32_t id, uint64_t* out,
                         uintptr_t zero);
  ZemReservedOp reserved9to13[5];
  void (*destructor)(FolderIterator* self);
  void (*deletingDestructor)(FolderIterator* self);
};
struct FolderIterator {
  const FolderIteratorTable* table;
  DatabaseManager* manager;
  char* folder;  // counted string, ends with "/" when not empty
  char* name;    // current entry, counted string
  uint64_t changeTime;
  uint64_t modificationTime;
  uint64_t size;
  DIR* listing;
};

using DbManagerFace = const struct DbManagerFaceTable*;
struct DbManagerFaceTable {
  uint32_t (*isZero)(DbManagerFace* self, uint32_t value);
  ZemResult (*createSecondIterator)(DbManagerFace* self, uint32_t flag, void* reserved,
                                    FolderIterator** out);
  ZemReservedOp reserved[4];
};
struct DatabaseManagerTable {
  uint32_t (*version)(DatabaseManager* self);  // 16
  void* (*queryInterface)(DatabaseManager* self, uint32_t id);
  ZemResult (*checkFile)(DatabaseManager* self, const char* name);
  ZemResult (*openDatabaseFile)(DatabaseManager* self, const char* name, uint32_t mode,
                                uint32_t flags, ZemPropertyReader* parameters, ZemStream** out);
  ZemResult (*createIterator)(DatabaseManager* self, FolderIterator** out);
  ZemReservedOp reserved5to8[4];
  void (*destructor)(DatabaseManager* self);
  void (*deletingDestructor)(DatabaseManager* self);
  uint32_t (*isZero)(DatabaseManager* self, uint32_t value);
  ZemResult (*createSecondIterator)(DatabaseManager* self, uint32_t flag, void* reserved,
                                    FolderIterator** out);
};
struct DatabaseManager {
  const DatabaseManagerTable* table;
  DbManagerFace face2;
  ZemDbManagerConfig config;
  char* folder;        // counted string, ends with "/" when not empty
  char* secondFolder;  // likewise
  bool opened;
};

[[nodiscard]] ZemResult CreateDatabaseManager(const ZemDbManagerConfig* config,
                                              DatabaseManager** out);
[[nodiscard]] ZemResult LoadDatabase(DatabaseManager* manager, const char* folder);
[[nodiscard]] ZemResult CloseDatabase(DatabaseManager* manager);
[[nodiscard]] ZemResult DestroyDatabaseManager(DatabaseManager* manager);

}  // namespace engine
}  // namespace zemsdk
