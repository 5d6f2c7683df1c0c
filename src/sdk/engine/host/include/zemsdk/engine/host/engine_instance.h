// What the engine host and an engine module agree on: the engine instance's
// operations (called by slot), the host services handed to it by
// SetComponent and their tags, the settings and property ids the host uses,
// and the entry point's form. Header-only and free of library calls, so an
// engine module built without the C library can include it. Thread rules are
// those of the engine host (engine_host.h).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "zemsdk/engine/engine_objects.h"
#include "zemsdk/engine/result_codes.h"

struct SorvEngine;

// An engine property bag: slot 0 get, slot 1 set, slot 6 release.
struct ZemEngineBag;
struct ZemEngineBagTable {
  ZemPropValue* (*find)(ZemEngineBag* self, uint32_t id);
  ZemResult (*set)(ZemEngineBag* self, uint32_t id, const ZemPropValue* value);
  void* reserved2to5[4];
  void (*release)(ZemEngineBag* self);
};
struct ZemEngineBag {
  const ZemEngineBagTable* table;
};

struct SorvEngineTable {
  ZemResult (*destroy)(SorvEngine* self);                                      // 0
  void* reserved1;                                                             // 1
  ZemEngineBag* (*createSettings)(SorvEngine* self);                           // 2
  ZemResult (*setComponent)(SorvEngine* self, uint32_t tag, void* service);    // 3
  void* reserved4;                                                             // 4
  ZemResult (*init)(SorvEngine* self, ZemEngineBag* settings);                 // 5
  ZemResult (*shutdown)(SorvEngine* self);                                     // 6
  void* reserved7;                                                             // 7
  ZemResult (*createContext)(SorvEngine* self, ZemPropertyReader* parameters,  // 8
                             void** handle);
  ZemResult (*destroyContext)(SorvEngine* self, void* handle);                  // 9
  ZemResult (*prepareContext)(SorvEngine* self, void* handle, uintptr_t zero1,  // 10
                              uintptr_t zero2);
  ZemResult (*finishContext)(SorvEngine* self, void* handle);                  // 11
  void* reserved12;                                                            // 12
  ZemResult (*scanObject)(SorvEngine* self, void* handle, const char* action,  // 13
                          ZemStream* object, uintptr_t zero);
  ZemResult (*getProperty)(SorvEngine* self, void* handle, uint32_t id,  // 14
                           uintptr_t zero, ZemPropValue* value);
  ZemResult (*setProperty)(SorvEngine* self, void* handle, uint32_t id,  // 15
                           uintptr_t zero, const ZemPropValue* value);
};
struct SorvEngine {
  const SorvEngineTable* table;
};

// "SORV_Engine_Create"(interface version, root allocator, &instance).
using SorvEngineCreateFunction = ZemResult (*)(uint32_t version, ZemAllocator* allocator,
                                               SorvEngine** out);
constexpr const char* kSorvEngineCreateName = "SORV_Engine_Create";
constexpr uint32_t kSorvInterfaceVersion = 0x2000A;

// ---- host services -------------------------------------------------------------

// The callback host: the engine host object itself (component 1).
struct ZemCallbackHost;
struct ZemCallbackHostTable {
  ZemResult (*onCallback)(ZemCallbackHost* self, void* handle, uint32_t code,  // 0
                          ZemEngineBag* properties);
  ZemResult (*reserved1to4[4])(ZemCallbackHost* self);      // 1-4
  void (*destructor)(ZemCallbackHost* self);                // 5
  void (*deletingDestructor)(ZemCallbackHost* self);        // 6
  void (*release)(ZemCallbackHost* self);                   // 7
  ZemResult (*yield)(ZemCallbackHost* self, void* handle);  // 8
  ZemResult (*formatTrace)(ZemCallbackHost* self, uint32_t level, const char* format,
                           va_list args);                                           // 9
  ZemResult (*textTrace)(ZemCallbackHost* self, uint32_t level, const char* text);  // 10
  ZemResult (*zero)(ZemCallbackHost* self);                                         // 11
  ZemResult (*quickScan)(ZemCallbackHost* self, void* object);                      // 12
  const void* (*hostInformation)(ZemCallbackHost* self);                            // 13
};
struct ZemCallbackHost {
  const ZemCallbackHostTable* table;
};

// The yield interface (component 7).
struct ZemYield;
struct ZemYieldTable {
  ZemResult (*yield)(ZemYield* self, void* handle);
  ZemResult (*reserved1to4[4])(ZemYield* self);
};
struct ZemYield {
  const ZemYieldTable* table;
};

// The quick-scan interface (component 'IOSC').
struct ZemQuickScan;
struct ZemQuickScanTable {
  ZemResult (*zero)(ZemQuickScan* self);
  ZemResult (*quickScan)(ZemQuickScan* self, void* object);
  ZemResult (*reserved2to5[4])(ZemQuickScan* self);
};
struct ZemQuickScan {
  const ZemQuickScanTable* table;
};

// The stream factory (component 11).
struct ZemStreamFactoryObject;
struct ZemStreamFactoryTable {
  ZemResult (*createStream)(ZemStreamFactoryObject* self, void* handle,
                            ZemPropertyReader* properties, ZemStream** out);  // 0
  ZemResult (*reserved1to4[4])(ZemStreamFactoryObject* self);                 // 1-4
  void (*destructor)(ZemStreamFactoryObject* self);                           // 5
  void (*deletingDestructor)(ZemStreamFactoryObject* self);                   // 6
};
struct ZemStreamFactoryObject {
  const ZemStreamFactoryTable* table;
};

// Component tags, in the order the host hands them over.
constexpr uint32_t FourCharTag(char a, char b, char c, char d) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(d));
}
constexpr uint32_t kComponentLockFactory = 2;
constexpr uint32_t kComponentMemory = 13;
constexpr uint32_t kComponentFileSystem = 6;
constexpr uint32_t kComponentModuleLoader = 5;
constexpr uint32_t kComponentSystemLoader = FourCharTag('S', 'M', 'L', 'D');
constexpr uint32_t kComponentTls = FourCharTag('T', 'L', 'S', '2');
constexpr uint32_t kComponentDatabase = 14;
constexpr uint32_t kComponentCallbackHost = 1;
constexpr uint32_t kComponentYield = 7;
constexpr uint32_t kComponentTextTrace = 19;
constexpr uint32_t kComponentNone15 = 15;
constexpr uint32_t kComponentStreamFactory = 11;
constexpr uint32_t kComponentImportResolver = 9;
constexpr uint32_t kComponentQuickScan = FourCharTag('I', 'O', 'S', 'C');
constexpr uint32_t kComponentNoneLast = 0x474509EC;

// Settings set on the settings bag before Init.
constexpr uint32_t kSettingDatabaseName = 0x6001003;
constexpr uint32_t kSettingCache = 0x2001004;
constexpr uint32_t kSettingFlag1 = 0x2001022;
constexpr uint32_t kSettingFlag8 = 0x2001002;
constexpr uint32_t kSettingInitHeap = 0x7001007;

// Engine properties the host reads and writes.
constexpr uint32_t kPropBasesTimestamp = 0x4001005;
constexpr uint32_t kPropRecordCount = 0x2001006;
constexpr uint32_t kPropContextLink = 0x700000C;
constexpr uint32_t kPropContextHeap = 0x7000010;
constexpr uint32_t kPropContextStream = 0x7000100;
constexpr uint32_t kPropScanFlags = 0x2000110;

// Object scan action name.
constexpr const char* kScanObjectAction = "SCAN_OBJECT";
