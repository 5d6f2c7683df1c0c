// The engine host's C interface: create, load and destroy an engine, register
// the event and stream functions, create, name, feed and scan top objects,
// read names, sizes and contents of the objects found during a scan, and read
// and set values of engine property bags. Handles are opaque and made and
// destroyed here. Every function checks its arguments and returns a result
// code (zemsdk/engine/result_codes.h); none throws or aborts.
//
// Thread rules: creation, load, bases information and destruction of one
// engine must not overlap with each other or with scans on it. Different top
// objects may be created, scanned and released on different threads at the
// same time; a top object and its contexts belong to the thread scanning it,
// and the event function is called on that thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zemsdk/engine/host_records.h"
#include "zemsdk/engine/result_codes.h"

#define ZEMSDK_EXPORT __attribute__((visibility("default")))

extern "C" {

[[nodiscard]] ZEMSDK_EXPORT ZemResult zemsdk_engine_create(const ZemAllocTable* table, void* value,
                                                           ZemEngine** out);
[[nodiscard]] ZEMSDK_EXPORT ZemResult zemsdk_engine_destroy(ZemEngine* engine);
[[nodiscard]] ZEMSDK_EXPORT ZemResult zemsdk_engine_load(ZemEngine* engine,
                                                         const ZemLoadParams* params);
[[nodiscard]] ZEMSDK_EXPORT ZemResult zemsdk_engine_get_db_info(ZemEngine* engine, ZemDbInfo* info);
[[nodiscard]] ZEMSDK_EXPORT ZemResult zemsdk_engine_set_callback(ZemEngine* engine,
                                                                 ZemEventCallback callback,
                                                                 void* user);
[[nodiscard]] ZEMSDK_EXPORT ZemResult zemsdk_engine_set_stream_callbacks(
    ZemEngine* engine, const ZemStreamCallbacks* callbacks, void* value);
ZEMSDK_EXPORT void zemsdk_engine_forward_all_callbacks(ZemEngine* engine);

[[nodiscard]] ZEMSDK_EXPORT ZemResult zemsdk_top_create(ZemEngine* engine, void* heapValue,
                                                        ZemTopObject** out);
[[nodiscard]] ZEMSDK_EXPORT ZemResult zemsdk_top_release(ZemTopObject* top);
[[nodiscard]] ZEMSDK_EXPORT ZemResult zemsdk_top_scan(ZemTopObject* top,
                                                      const ZemScanParams* params);
[[nodiscard]] ZEMSDK_EXPORT ZemResult zemsdk_top_attach_io(ZemTopObject* top,
                                                           const ZemObjectIoCallbacks* callbacks,
                                                           void* value);

// Named objects: a ZemTopObject* or a ZemContext*.
[[nodiscard]] ZEMSDK_EXPORT ZemResult zemsdk_object_set_name(void* object, const char* name);
ZEMSDK_EXPORT const char* zemsdk_object_get_name(void* object);
ZEMSDK_EXPORT void* zemsdk_object_get_parent(void* object);
[[nodiscard]] ZEMSDK_EXPORT ZemResult zemsdk_object_set_word(void* object, uint32_t value);
[[nodiscard]] ZEMSDK_EXPORT ZemResult zemsdk_context_get_size(void* object, uint64_t* size);
[[nodiscard]] ZEMSDK_EXPORT ZemResult zemsdk_context_read(void* object, uint64_t offset,
                                                          void* buffer, uint32_t length,
                                                          uint32_t* read);

ZEMSDK_EXPORT const char* zemsdk_props_get_string(ZemPropertyBag* bag, uint32_t id);
ZEMSDK_EXPORT uint32_t zemsdk_props_get_int(ZemPropertyBag* bag, uint32_t id);
[[nodiscard]] ZEMSDK_EXPORT ZemResult zemsdk_props_set_int(ZemPropertyBag* bag, uint32_t id,
                                                           uint32_t value);
[[nodiscard]] ZEMSDK_EXPORT ZemResult zemsdk_props_set_block(ZemPropertyBag* bag, uint32_t id,
                                                             const void* data, uint32_t length);

ZEMSDK_EXPORT const char* zemsdk_callback_name(uint32_t code, char* buffer, size_t size);
[[nodiscard]] ZEMSDK_EXPORT ZemResult zemsdk_normalize_result(ZemResult result);

}  // extern "C"
