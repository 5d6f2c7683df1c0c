// The stream factory the engine asks for streams of its own while it scans,
// and its streams over the seven stream functions the SDK side registered.
#include <cstring>

#include "host_objects.h"

namespace zemsdk {
namespace engine {
namespace {

// Largest offset or size that fits in the signed 64-bit position the seek function takes.
// HostWrite, HostSetSize and the set-position property refuse anything above it with
// kZemInvalidArgument before calling a registered function.
constexpr uint64_t kMaxSigned = 0x7FFFFFFFFFFFFFFFull;

// The cast works because face is the first member of ZemHostStream, so the stream pointer from the
// table is the start of the host stream.
ZemHostStream* AsHost(ZemStream* s) { return reinterpret_cast<ZemHostStream*>(s); }
// A stream not opened, or closed already, calls none of the functions again.
bool Usable(const ZemHostStream* s) { return s->kind == 1 && !s->closed; }

// Calls the registered close function only when the stream is open and has a handle, and ignores
// its result. It then releases the property bag. Setting bag to null stops HostRelease, which also
// runs these steps, from releasing the bag twice. The stream memory is not freed here.
void HostDestructor(ZemStream* self) {
  ZemHostStream* s = AsHost(self);
  if (Usable(s) && s->handle != nullptr) {
    static_cast<void>(s->functions.close(s->handle));
    s->closed = 1;
  }
  if (s->bag != nullptr) PropertySetRelease(s->bag);
  s->bag = nullptr;
}
// Runs the destructor steps, then frees the stream from the scan heap it came from (s->heap), so
// the pointer is dead afterwards.
void HostRelease(ZemStream* self) {
  HostDestructor(self);
  ZemHostStream* s = AsHost(self);
  Free(s->heap, s);
}
// Passes each result through unchanged: host streams record no cancellation, unlike the object
// stream's Seen.
[[nodiscard]] ZemResult Unchanged(ZemResult r) { return r; }
// Seeks to offset from the start, then reads length bytes into buffer through the registered
// functions. A failed seek returns before *count is touched. After the read, the count is stored
// even when the read failed.
[[nodiscard]] ZemResult HostRead(ZemStream* self, uint64_t offset, void* buffer, uint32_t length,
                                 uint32_t* count) {
  ZemHostStream* s = AsHost(self);
  if (!Usable(s)) return kZemNotReady;
  return PositionedTransfer(
      s->functions.seek, s->handle, offset, count,
      [&](uint32_t* n) { return s->functions.read(s->handle, buffer, length, n); }, Unchanged);
}
// Does the same seek-then-transfer as HostRead, but writes. An offset such as 0x8000000000000000
// is refused before any call, because casting it to int64_t would make it negative.
[[nodiscard]] ZemResult HostWrite(ZemStream* self, uint64_t offset, const void* data,
                                  uint32_t length, uint32_t* count) {
  ZemHostStream* s = AsHost(self);
  if (!Usable(s)) return kZemNotReady;
  if (offset > kMaxSigned) return kZemInvalidArgument;
  return PositionedTransfer(
      s->functions.seek, s->handle, offset, count,
      [&](uint32_t* n) { return s->functions.write(s->handle, data, length, n); }, Unchanged);
}
[[nodiscard]] ZemResult HostGetSize(ZemStream* self, uint64_t* size) {
  ZemHostStream* s = AsHost(self);
  if (!Usable(s)) return kZemNotReady;
  if (size == nullptr) return kZemInvalidArgument;
  return s->functions.getSize(s->handle, size);
}
[[nodiscard]] ZemResult HostSetSize(ZemStream* self, uint64_t size) {
  ZemHostStream* s = AsHost(self);
  if (!Usable(s)) return kZemNotReady;
  if (size > kMaxSigned) return kZemInvalidArgument;
  return s->functions.setSize(s->handle, size);
}
// This side buffers nothing, so flush always succeeds, even on a closed stream.
[[nodiscard]] ZemResult HostFlush(ZemStream*) { return kZemOk; }
// Answers five property ids. The position ones carry 8 bytes; the access-mode and close-notify
// ones carry 4. Any other id gives kZemNotImplemented, and a null value or wrong size gives
// kZemInvalidArgument. Example: asking for the position with size 4 fails before the seek function
// is called.
[[nodiscard]] ZemResult HostProperty(ZemStream* self, uint32_t id, void* value, uint32_t size) {
  ZemHostStream* s = AsHost(self);
  if (!Usable(s)) return kZemNotReady;
  const bool wide = id == kZemStreamPropPosition || id == kZemStreamSetPosition;
  const bool narrow = id == kZemStreamPropAccessMode || id == kZemStreamSetAccessMode ||
                      id == kZemStreamSetCloseNotify;
  if (!wide && !narrow) return kZemNotImplemented;
  if (value == nullptr || size != (wide ? 8u : 4u)) return kZemInvalidArgument;
  switch (id) {
    case kZemStreamPropPosition: {
      uint64_t position = 0;
      // A seek by 0 from origin 1 reports the current position without moving it. The value is
      // written only when the seek succeeds.
      const ZemResult r = s->functions.seek(s->handle, 0, 1, &position);
      if (r >= 0) memcpy(value, &position, 8);
      return r;
    }
    case kZemStreamPropAccessMode: {
      // These streams always report access mode 1.
      const uint32_t mode = 1;
      memcpy(value, &mode, 4);
      return kZemOk;
    }
    case kZemStreamSetPosition: {
      uint64_t wanted = 0;
      memcpy(&wanted, value, 8);
      if (wanted > kMaxSigned) return kZemInvalidArgument;
      uint64_t position = 0;
      return s->functions.seek(s->handle, static_cast<int64_t>(wanted), 0, &position);
    }
    // Only mode 1 is accepted, which keeps the settable mode matching the reported one. Nothing is
    // stored.
    case kZemStreamSetAccessMode: {
      uint32_t mode = 0;
      memcpy(&mode, value, 4);
      return mode == 1 ? kZemOk : kZemInvalidArgument;
    }
    // Close notification has no effect here: HostClose calls the close function whatever is set.
    default:  // kZemStreamSetCloseNotify
      return kZemOk;
  }
}
// This operation, like the view and reserved ones, is not offered. An unusable stream still
// answers kZemNotReady first.
[[nodiscard]] ZemResult HostAttributeQuery(ZemStream* self, uintptr_t, uintptr_t, uintptr_t,
                                           uintptr_t, uint32_t*) {
  return Usable(AsHost(self)) ? kZemNotImplemented : kZemNotReady;
}
[[nodiscard]] ZemResult HostMapView(ZemStream* self, uint64_t, size_t, uint32_t, ZemViewRecord*) {
  return Usable(AsHost(self)) ? kZemNotImplemented : kZemNotReady;
}
[[nodiscard]] ZemResult HostUnmapView(ZemStream* self, ZemViewRecord*) {
  return Usable(AsHost(self)) ? kZemNotImplemented : kZemNotReady;
}
// A failed close leaves closed at 0, so the stream stays usable and the destructor tries close
// again on release.
[[nodiscard]] ZemResult HostClose(ZemStream* self) {
  ZemHostStream* s = AsHost(self);
  if (!Usable(s)) return kZemNotReady;
  const ZemResult r = s->functions.close(s->handle);
  if (r >= 0) s->closed = 1;
  return r;
}
// Returns null once the destructor has released the bag.
ZemPropertyReader* HostBag(ZemStream* self) {
  ZemHostStream* s = AsHost(self);
  return s->bag != nullptr ? AsReader(s->bag) : nullptr;
}
[[nodiscard]] ZemResult HostReserved(ZemStream* self) {
  return Usable(AsHost(self)) ? kZemNotImplemented : kZemNotReady;
}
// Slots follow the stream interface's order. The release and destructor operations appear at both
// ends of the table, and the four trailing reserved slots share HostReserved.
const ZemStreamTable kHostStreamTable = {
    HostRelease,  StreamZero,    StreamThird,  HostRead,       HostWrite,
    HostGetSize,  HostSetSize,   HostFlush,    HostProperty,   HostAttributeQuery,
    HostMapView,  HostUnmapView, HostClose,    HostBag,        HostReserved,
    HostReserved, HostReserved,  HostReserved, HostDestructor, HostRelease,
};

// The cast works because face is the first member of ZemStreamFactory.
ZemStreamFactory* FromFace(ZemStreamFactoryObject* face) {
  return reinterpret_cast<ZemStreamFactory*>(face);
}

// Without registered functions: a temporary runtime file in the scan's heap.
[[nodiscard]] ZemResult CreateTempStream(ZemStreamFactory* f, ZemAllocator* heap, ZemStream** out) {
  ZemTempFileParams params{};
  params.size = sizeof(params);
  params.allocator = heap;
  // An unset temp folder is passed as null, not as an empty string.
  params.folder = f->tempFolder.length != 0 ? f->tempFolder.data : nullptr;
  return CreateTempFileEx(&params, out);
}

// LookupObject turns the context handle into its linked named object. The new stream is allocated
// in that object's top heap, so it cannot outlive that heap. A handle with no linked object gives
// kZemUnspecified.
[[nodiscard]] ZemResult CreateStream(ZemStreamFactoryObject* self, void* handle,
                                     ZemPropertyReader* properties, ZemStream** out) {
  if (out == nullptr) return kZemInvalidArgument;
  ZemStreamFactory* f = FromFace(self);
  ZemNamedObject* object = LookupObject(f->engine, handle);
  if (object == nullptr) return kZemUnspecified;
  ZemAllocator* heap = AsAllocator(TopOf(object)->base.heap);
  // With no registered functions, the engine gets a temporary runtime file, and the caller's
  // properties are copied into the file's own bag.
  if (!f->registered) {
    ZemStream* file = nullptr;
    ZemResult r = CreateTempStream(f, heap, &file);
    if (r < 0) return r;
    if (properties != nullptr) {
      ZemPropertyReader* bag = file->table->propertyBag(file);
      auto* set = reinterpret_cast<PropertySet*>(bag);
      // A file with no bag cannot take the properties, which is reported as kZemUnexpected. Either
      // failure releases the file before returning.
      r = bag == nullptr ? kZemUnexpected : TableOf(set)->copyFrom(set, properties);
      if (r < 0) {
        file->table->release(file);
        return r;
      }
    }
    *out = file;
    return kZemOk;
  }
  // The memory comes raw from Allocate, so each field is set here. closed stays 1 and kind 0 until
  // open succeeds, so HostRelease on an early failure calls no stream function.
  auto* s = static_cast<ZemHostStream*>(Allocate(heap, sizeof(ZemHostStream)));
  if (s == nullptr) return kZemOutOfMemory;
  s->face.table = &kHostStreamTable;
  s->heap = heap;
  s->closed = 1;
  s->kind = 0;
  s->handle = nullptr;
  s->bag = CreatePropertySet(heap);
  if (s->bag == nullptr) {
    HostRelease(&s->face);
    return kZemOutOfMemory;
  }
  // The functions are copied into each stream, so a later SetStreamFunctions leaves existing
  // streams unchanged.
  s->functions = f->functions;
  ZemResult r = s->functions.open(f->value, &s->handle);
  if (r < 0) {
    HostRelease(&s->face);
    return r;
  }
  // Only now does the stream become usable, so a failed property copy after this point closes the
  // handle through HostRelease.
  s->closed = 0;
  s->kind = 1;
  if (properties != nullptr) {
    r = TableOf(s->bag)->copyFrom(s->bag, properties);
    if (r < 0) {
      HostRelease(&s->face);
      return r;
    }
  }
  *out = &s->face;
  return kZemOk;
}

// Keeps C++ exceptions from crossing the C function table. Any exception becomes kZemUnexpected.
[[nodiscard]] ZemResult CreateStreamEntry(ZemStreamFactoryObject* self, void* handle,
                                          ZemPropertyReader* properties, ZemStream** out) {
  try {
    return CreateStream(self, handle, properties, out);
  } catch (...) {
    return kZemUnexpected;
  }
}
[[nodiscard]] ZemResult FactoryNotImplemented(ZemStreamFactoryObject*) {
  return kZemNotImplemented;
}
// Owned by the engine host object, which destroys it.
void FactoryNoDestruction(ZemStreamFactoryObject*) {}
// Only stream creation is offered. The four other factory operations answer kZemNotImplemented,
// and both destruction slots do nothing.
const ZemStreamFactoryTable kFactoryTable = {
    CreateStreamEntry,
    {FactoryNotImplemented, FactoryNotImplemented, FactoryNotImplemented, FactoryNotImplemented},
    FactoryNoDestruction,
    FactoryNoDestruction,
};

}  // namespace

// These defaults are shared: the object stream's table uses them directly.
ZemResult StreamZero(ZemStream*) { return kZemOk; }
void* StreamThird(ZemStream*, uint32_t) { return nullptr; }
ZemResult StreamAttributeQuery(ZemStream*, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uint32_t*) {
  return kZemNotImplemented;
}
ZemResult StreamMapView(ZemStream*, uint64_t, size_t, uint32_t, ZemViewRecord*) {
  return kZemNotImplemented;
}
ZemResult StreamUnmapView(ZemStream*, ZemViewRecord*) { return kZemNotImplemented; }
ZemResult StreamReserved(ZemStream*) { return kZemNotImplemented; }

// Returns null when the allocation fails. The factory starts unregistered, so CreateStream makes
// temporary files until SetStreamFunctions is called.
ZemStreamFactory* CreateStreamFactory(ZemEngine* engine, ZemAllocator* allocator) {
  auto* f = static_cast<ZemStreamFactory*>(Allocate(allocator, sizeof(ZemStreamFactory)));
  if (f == nullptr) return nullptr;
  f->face.table = &kFactoryTable;
  f->engine = engine;
  f->functions = ZemStreamCallbacks{};
  f->value = nullptr;
  f->registered = false;
  StringInit(&f->tempFolder, allocator);
  return f;
}

// Reads the allocator from tempFolder before releasing the string, because the string was set up
// with the same allocator the factory came from. A null factory is accepted.
void DestroyStreamFactory(ZemStreamFactory* f) {
  if (f == nullptr) return;
  ZemAllocator* allocator = f->tempFolder.allocator;
  StringRelease(&f->tempFolder);
  Free(allocator, f);
}

// Copies the callback set by value, so the caller's struct need not outlive the call. Every stream
// created after this opens through these functions, with value as the open argument.
void SetStreamFunctions(ZemStreamFactory* f, const ZemStreamCallbacks* functions, void* value) {
  f->functions = *functions;
  f->value = value;
  f->registered = true;
}

}  // namespace engine
}  // namespace zemsdk
