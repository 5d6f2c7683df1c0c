// The exported C functions: argument checks, then the engine host object,
// the top objects and contexts or the stream factory. No exception crosses
// this boundary: each function catches everything and returns a code.
#include <exception>

#include "host_objects.h"

using namespace zemsdk::engine;

namespace {

// Runs the body and turns any exception it throws into kZemUnexpected, so no C++ exception leaves
// an exported function; the body must itself return a ZemResult.
template <typename F>
[[nodiscard]] ZemResult Guarded(F&& body) {
  try {
    return body();
  } catch (...) {
    return kZemUnexpected;
  }
}

// The named-object functions accept either handle kind through void*, so this cast relies on both
// a ZemTopObject and a ZemContext being usable as a ZemNamedObject at the same address.
ZemNamedObject* Named(void* object) { return static_cast<ZemNamedObject*>(object); }

// Asks the object's own table for its kind, so a context or any other named object passed where a
// top object is expected fails with kZemInvalidArgument; the pointer must still refer to a live
// object with a valid table.
bool IsTop(ZemTopObject* top) {
  return top != nullptr && top->base.table->kind(&top->base) == kKindTopObject;
}

}  // namespace

extern "C" {

// A null table passes this check and goes to EngineCreate as is; a non-null table is refused
// unless all three of allocate, reallocate and free are set.
ZemResult zemsdk_engine_create(const ZemAllocTable* table, void* value, ZemEngine** out) {
  if (out == nullptr) return kZemInvalidArgument;
  if (table != nullptr &&
      (table->allocate == nullptr || table->reallocate == nullptr || table->free == nullptr)) {
    return kZemInvalidArgument;
  }
  *out = nullptr;
  // *out is cleared before creation runs, so on any failure the caller is left holding null.
  return Guarded([&] { return EngineCreate(table, value, out); });
}

ZemResult zemsdk_engine_destroy(ZemEngine* engine) {
  if (engine == nullptr) return kZemInvalidArgument;
  return Guarded([&] { return EngineDestroy(engine); });
}

ZemResult zemsdk_engine_load(ZemEngine* engine, const ZemLoadParams* params) {
  if (engine == nullptr || params == nullptr) return kZemInvalidArgument;
  return Guarded([&] { return EngineLoad(engine, params); });
}

ZemResult zemsdk_engine_get_db_info(ZemEngine* engine, ZemDbInfo* info) {
  if (engine == nullptr || info == nullptr) return kZemInvalidArgument;
  return Guarded([&] { return EngineDbInfo(engine, info); });
}

ZemResult zemsdk_engine_set_callback(ZemEngine* engine, ZemEventCallback callback, void* user) {
  if (engine == nullptr) return kZemInvalidArgument;
  // Set without the guard: storing two fields cannot throw. A null callback also clears the user
  // value, so a stale value is never kept with no function to receive it.
  engine->callback = callback;
  engine->callbackValue = callback != nullptr ? user : nullptr;
  return kZemOk;
}

ZemResult zemsdk_engine_set_stream_callbacks(ZemEngine* engine, const ZemStreamCallbacks* callbacks,
                                             void* value) {
  if (engine == nullptr || callbacks == nullptr || callbacks->open == nullptr ||
      callbacks->seek == nullptr || callbacks->read == nullptr || callbacks->write == nullptr ||
      callbacks->getSize == nullptr || callbacks->setSize == nullptr ||
      callbacks->close == nullptr) {
    return kZemInvalidArgument;
  }
  // Every one of the seven stream functions must be present; a table missing any of them is
  // refused whole and the previous functions stay in place.
  SetStreamFunctions(engine->streams, callbacks, value);
  return kZemOk;
}

void zemsdk_engine_forward_all_callbacks(ZemEngine* engine) {
  // Only sets forwardAll; nothing here clears it again.
  if (engine != nullptr) engine->forwardAll = true;
}

ZemResult zemsdk_top_create(ZemEngine* engine, void* heapValue, ZemTopObject** out) {
  if (engine == nullptr || out == nullptr) return kZemInvalidArgument;
  return Guarded([&] { return TopCreate(engine, heapValue, out); });
}

ZemResult zemsdk_top_release(ZemTopObject* top) {
  if (!IsTop(top)) return kZemInvalidArgument;
  return Guarded([&] {
    // The release itself returns nothing, so success is reported once it completes without an
    // exception.
    TopRelease(top);
    return kZemOk;
  });
}

ZemResult zemsdk_top_scan(ZemTopObject* top, const ZemScanParams* params) {
  if (!IsTop(top) || params == nullptr) return kZemInvalidArgument;
  return Guarded([&] { return TopScan(top, params); });
}

ZemResult zemsdk_top_attach_io(ZemTopObject* top, const ZemObjectIoCallbacks* io, void* value) {
  // Like the stream table, the object I/O table is refused unless all eight functions are present.
  if (!IsTop(top) || io == nullptr || io->seek == nullptr || io->read == nullptr ||
      io->write == nullptr || io->getSize == nullptr || io->setSize == nullptr ||
      io->flush == nullptr || io->setMode == nullptr || io->close == nullptr) {
    return kZemInvalidArgument;
  }
  return Guarded([&] { return TopAttach(top, io, value); });
}

ZemResult zemsdk_object_set_name(void* object, const char* name) {
  if (object == nullptr || name == nullptr) return kZemInvalidArgument;
  return Guarded([&] {
    ObjectSetName(Named(object), name);
    return kZemOk;
  });
}

const char* zemsdk_object_get_name(void* object) {
  // Reads the stored name directly, without the guard, and returns null only for a null object.
  return object != nullptr ? Named(object)->name.data : nullptr;
}

void* zemsdk_object_get_parent(void* object) {
  if (object == nullptr) return nullptr;
  ZemNamedObject* named = Named(object);
  return named->table->parent(named);
}

ZemResult zemsdk_object_set_word(void* object, uint32_t value) {
  if (object == nullptr) return kZemInvalidArgument;
  Named(object)->word = value;
  return kZemOk;
}

ZemResult zemsdk_context_get_size(void* object, uint64_t* size) {
  if (object == nullptr || size == nullptr) return kZemInvalidArgument;
  return Guarded([&] {
    ZemStream* stream = nullptr;
    // ContextStream finds the stream behind the object; its failure code is returned unchanged,
    // while the stream's own results pass through NormalizeResult.
    const ZemResult r = ContextStream(Named(object), &stream);
    if (r < 0) return r;
    return NormalizeResult(stream->table->getSize(stream, size));
  });
}

ZemResult zemsdk_context_read(void* object, uint64_t offset, void* buffer, uint32_t length,
                              uint32_t* read) {
  if (object == nullptr || buffer == nullptr) return kZemInvalidArgument;
  return Guarded([&] {
    ZemStream* stream = nullptr;
    const ZemResult r = ContextStream(Named(object), &stream);
    if (r < 0) return r;
    // offset, length and read go straight to the stream's read function; only object and buffer
    // are checked here.
    return NormalizeResult(stream->table->read(stream, offset, buffer, length, read));
  });
}

const char* zemsdk_props_get_string(ZemPropertyBag* bag, uint32_t id) {
  // The property id carries its value class, so an id of the wrong class returns null without
  // touching the bag, just like a null bag or an id the bag does not hold.
  if (bag == nullptr || PropertyValueClass(id) != kPropertyClassString) return nullptr;
  auto* reader = reinterpret_cast<ZemPropertyReader*>(bag);
  const ZemPropValue* value = reader->table->find(reader, id);
  return value != nullptr ? reinterpret_cast<const char*>(value->first) : nullptr;
}

uint32_t zemsdk_props_get_int(ZemPropertyBag* bag, uint32_t id) {
  const uint32_t kind = PropertyValueClass(id);
  // Zero is returned for a null bag, an id of a non-integer class and an absent property, so it
  // cannot be told apart from a stored zero.
  if (bag == nullptr || (kind != kPropertyClassInt1 && kind != kPropertyClassInt2)) return 0;
  auto* reader = reinterpret_cast<ZemPropertyReader*>(bag);
  const ZemPropValue* value = reader->table->find(reader, id);
  return value != nullptr ? static_cast<uint32_t>(value->first) : 0;
}

ZemResult zemsdk_props_set_int(ZemPropertyBag* bag, uint32_t id, uint32_t value) {
  const uint32_t kind = PropertyValueClass(id);
  if (bag == nullptr || (kind != kPropertyClassInt1 && kind != kPropertyClassInt2)) {
    return kZemInvalidArgument;
  }
  auto* reader = reinterpret_cast<ZemPropertyReader*>(bag);
  // slot is a local that outlives the set call below.
  const ZemPropValue slot = MakeValue64(value);
  return Guarded([&] { return NormalizeResult(reader->table->set(reader, id, &slot)); });
}

ZemResult zemsdk_props_set_block(ZemPropertyBag* bag, uint32_t id, const void* data,
                                 uint32_t length) {
  if (bag == nullptr || PropertyValueClass(id) != kPropertyClassBlock) return kZemInvalidArgument;
  auto* reader = reinterpret_cast<ZemPropertyReader*>(bag);
  // data is not checked for null; it and its length go into the value as they are.
  const ZemPropValue slot = MakePointerValue(data, length);
  return Guarded([&] { return NormalizeResult(reader->table->set(reader, id, &slot)); });
}

const char* zemsdk_callback_name(uint32_t code, char* buffer, size_t size) {
  return CallbackName(code, buffer, size);
}

ZemResult zemsdk_normalize_result(ZemResult result) { return NormalizeResult(result); }

}  // extern "C"
