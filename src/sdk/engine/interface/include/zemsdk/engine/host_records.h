// Records, callback tables, callback codes and property ids of the engine
// host's C interface. Plain records: the caller owns what it passes, the host
// copies what it keeps. Fields that hold pointers are pointer-wide; on the
// 32-bit target every record has exactly the size the engine expects (checked
// below). Header-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "zemsdk/engine/result_codes.h"

// Opaque handles, made and destroyed by the host.
struct ZemEngine;
struct ZemTopObject;
struct ZemContext;
struct ZemPropertyBag;

// Caller's allocation functions; each gets the allocation value first.
struct ZemAllocTable {
  void* (*allocate)(void* value, size_t size);
  void* (*reallocate)(void* value, void* block, size_t size);
  void (*free)(void* value, void* block);
  void* (*allocateZeroed)(void* value, size_t size);  // may be null
};

struct ZemLoadParams {
  char* databasePath;
  char* modulePath;
  char* cachePath;
  char* tempFolder;
  uint32_t flags;
};

constexpr uint32_t kZemLoadFlagEngineSetting = 0x1;
constexpr uint32_t kZemLoadFlagUseCache = 0x2;
constexpr uint32_t kZemLoadFlagDatabaseManager = 0x8;
constexpr uint32_t kZemLoadFlagLoaderFlags = 0x10;
constexpr uint32_t kZemLoadFlagClearLoaderFlags = 0x20;

struct ZemDbInfo {
  uint32_t recordCount;
  uint16_t year;
  uint16_t month;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
};

struct ZemScanParams {
  uint32_t mode;
  uint32_t options;
  uint32_t objectFlags;
  uint32_t options2;
  uint32_t unused;
  uint32_t property2001200;
  uint32_t property2001103;
};

struct ZemStreamCallbacks {
  ZemResult (*open)(void* value, void** handle);
  ZemResult (*seek)(void* handle, int64_t offset, uint32_t origin, uint64_t* position);
  ZemResult (*read)(void* handle, void* buffer, uint32_t length, uint32_t* read);
  ZemResult (*write)(void* handle, const void* buffer, uint32_t length, uint32_t* written);
  ZemResult (*getSize)(void* handle, uint64_t* size);
  ZemResult (*setSize)(void* handle, uint64_t size);
  ZemResult (*close)(void* handle);
};

struct ZemObjectIoCallbacks {
  ZemResult (*seek)(void* value, int64_t offset, uint32_t origin, uint64_t* position);
  ZemResult (*read)(void* value, void* buffer, uint32_t length, uint32_t* read);
  ZemResult (*write)(void* value, const void* buffer, uint32_t length, uint32_t* written);
  ZemResult (*getSize)(void* value, uint64_t* size);
  ZemResult (*setSize)(void* value, uint64_t size);
  ZemResult (*flush)(void* value);
  ZemResult (*setMode)(void* value, uint32_t mode);
  void (*close)(void* value);
};

// Named object: a ZemTopObject or a ZemContext.
using ZemEventCallback = ZemResult (*)(void* user, void* object, uint32_t code,
                                       ZemPropertyBag* properties);

// Runtime initialisation record handed to a module's "SORV_Rtl_Init".
struct ZemRtlInitRecord {
  uint32_t size;
  uint32_t reserved1;
  uint32_t reserved2;
  void* stackCheckFail;
  void* abortFunction;
  uintptr_t reserved5;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(ZemAllocTable) == 16, "ZemAllocTable layout");
static_assert(sizeof(ZemLoadParams) == 20, "ZemLoadParams layout");
static_assert(sizeof(ZemStreamCallbacks) == 28, "ZemStreamCallbacks layout");
static_assert(sizeof(ZemObjectIoCallbacks) == 32, "ZemObjectIoCallbacks layout");
static_assert(sizeof(ZemRtlInitRecord) == 24, "ZemRtlInitRecord layout");
#else
static_assert(sizeof(ZemAllocTable) == 4 * sizeof(void*), "ZemAllocTable layout");
static_assert(offsetof(ZemLoadParams, flags) == 4 * sizeof(void*), "ZemLoadParams layout");
static_assert(sizeof(ZemStreamCallbacks) == 7 * sizeof(void*), "ZemStreamCallbacks layout");
static_assert(sizeof(ZemObjectIoCallbacks) == 8 * sizeof(void*), "ZemObjectIoCallbacks layout");
static_assert(offsetof(ZemRtlInitRecord, stackCheckFail) == 16, "ZemRtlInitRecord layout");
#endif
static_assert(sizeof(ZemDbInfo) == 16, "ZemDbInfo layout");
static_assert(sizeof(ZemScanParams) == 28, "ZemScanParams layout");

namespace zemsdk {
namespace engine {

// Callback codes the host names.
enum CallbackCode : uint32_t {
  kCallbackDbLoadProgress = 273,
  kCallbackGetEnvVar = 280,
  kCallbackObjectBegin = 512,
  kCallbackObjectDone = 513,
  kCallbackObjectDetect = 514,
  kCallbackAnsweredByHost = 516,
  kCallbackObjectSkipped = 517,
  kCallbackPackerFound = 521,
  kCallbackArchiveFound = 522,
  kCallbackObjectArchiveObject = 523,
  kCallbackObjectArchiveDone = 524,
  kCallbackObjectCorrupted = 525,
  kCallbackObjectProtected = 526,
  kCallbackGetPassword = 529,
  kCallbackObjectProcessingError = 531,
  kCallbackObjectCured = 768,
  kCallbackObjectCureFailed = 769,
  kCallbackObjectDeleted = 770,
  kCallbackObjectDeleteFailed = 771,
  kCallbackAlwaysForwarded = 1024,
};

// The name of a callback code, or null for a code without one.
inline const char* CallbackCodeName(uint32_t code) {
  switch (code) {
    case 273: return "ZEM_CALLBACK_DB_LOAD_PROGRESS";
    case 280: return "ZEM_CALLBACK_GET_ENV_VAR";
    case 512: return "ZEM_CALLBACK_OBJECT_BEGIN";
    case 513: return "ZEM_CALLBACK_OBJECT_DONE";
    case 514: return "ZEM_CALLBACK_OBJECT_DETECT";
    case 517: return "ZEM_CALLBACK_OBJECT_SKIPPED";
    case 521: return "ZEM_CALLBACK_PACKER_FOUND";
    case 522: return "ZEM_CALLBACK_ARCHIVE_FOUND";
    case 523: return "ZEM_CALLBACK_OBJECT_ARCHIVE_OBJECT";
    case 524: return "ZEM_CALLBACK_OBJECT_ARCHIVE_DONE";
    case 525: return "ZEM_CALLBACK_OBJECT_CORRUPTED";
    case 526: return "ZEM_CALLBACK_OBJECT_PROTECTED";
    case 529: return "ZEM_CALLBACK_GET_PASSWORD";
    case 531: return "ZEM_CALLBACK_OBJECT_PROCESSING_ERROR";
    case 768: return "ZEM_CALLBACK_OBJECT_CURED";
    case 769: return "ZEM_CALLBACK_OBJECT_CURE_FAILED";
    case 770: return "ZEM_CALLBACK_OBJECT_DELETED";
    case 771: return "ZEM_CALLBACK_OBJECT_DELETE_FAILED";
    default: return nullptr;
  }
}

// Whether the host hands a callback to the user event function when not all
// codes are forwarded (516 is answered by the host itself in every case).
inline bool IsCallbackForwardedByDefault(uint32_t code) {
  return code != kCallbackAnsweredByHost &&
         (CallbackCodeName(code) != nullptr || code == kCallbackAlwaysForwarded);
}

// Diagnostic text of a callback code written into the caller's buffer (cut
// at size - 1 bytes and always terminated); "<invalid parameters>" for a null
// buffer or a zero size.
inline const char* CallbackName(uint32_t code, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return "<invalid parameters>";
  char unnamed[24];
  const char* name = CallbackCodeName(code);
  if (name == nullptr) {
    snprintf(unnamed, sizeof(unnamed), "CB 0x%04X", static_cast<unsigned>(code));
    name = unnamed;
  }
  const size_t length = strlen(name);
  memcpy(buffer, name, length < size ? length + 1 : size);
  buffer[size - 1] = '\0';
  return buffer;
}

// Property ids: the top byte with bit 0x08 cleared is the value class.
enum PropertyClass : uint32_t {
  kPropertyClassInt1 = 1,
  kPropertyClassInt2 = 2,
  kPropertyClassValue32 = 3,
  kPropertyClassTime = 4,
  kPropertyClassString = 6,
  kPropertyClassPointer = 7,
  kPropertyClassBlock = 0x10,
};
constexpr uint32_t PropertyValueClass(uint32_t id) { return (id >> 24) & ~0x08u; }

constexpr uint32_t kPropObjectName = 0x6000102;
constexpr uint32_t kPropParentContext = 0x7000020;

}  // namespace engine
}  // namespace zemsdk
