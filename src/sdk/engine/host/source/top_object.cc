// Top objects, the contexts of nested objects, the object stream over the
// caller's I/O functions, the object scan and the routing of the engine's
// callbacks and yields to the user's event function.
#include <cstring>
#include <new>

#include "host_objects.h"

namespace zemsdk {
namespace engine {
namespace {

// Returns the host's engine instance; callers check it for null.
SorvEngine* Instance(ZemNamedObject* object) { return object->engine->instance; }

// Stores the object's address in the context's link property, which LookupObject reads back.
// Passing a null object clears the link.
[[nodiscard]] ZemResult SetLink(SorvEngine* engine, void* handle, const void* object) {
  const ZemPropValue value = MakePointerValue(object);
  return engine->table->setProperty(engine, handle, kPropContextLink, 0, &value);
}

// ---- named objects --------------------------------------------------------------------

ZemTopObject* AsTop(ZemNamedObject* object) { return reinterpret_cast<ZemTopObject*>(object); }
// The cast works because base is the first member of both ZemTopObject and ZemContext.
ZemContext* AsContext(ZemNamedObject* object) { return reinterpret_cast<ZemContext*>(object); }

// Releases any attached object stream and returns the top to the no-stream state. It then destroys
// any engine context still open and lowers the live count that TopCreate raised. The memory and
// heap are left to TopDelete and TopRelease.
void TopDestructor(ZemNamedObject* self) {
  ZemTopObject* top = AsTop(self);
  if (top->stream != nullptr) {
    top->stream->face.table->release(&top->stream->face);
    top->stream = nullptr;
    top->streamBag = nullptr;
    top->state = kTopStateNone;
  }
  SorvEngine* engine = Instance(self);
  if (engine != nullptr && self->handle != nullptr) {
    static_cast<void>(engine->table->destroyContext(engine, self->handle));
    self->handle = nullptr;
  }
  self->engine->liveTopObjects.fetch_sub(1);
  StringRelease(&self->name);
}
// Frees the object from its own top heap. TopRelease destroys that heap only afterwards, because
// the object lives in it.
void TopDelete(ZemNamedObject* self) {
  TopDestructor(self);
  Free(AsAllocator(self->heap), self);
}
// A top object is its own top and has no parent. RouteCallback relies on the missing parent to
// avoid deleting a top object on kCallbackObjectDone.
ZemNamedObject* TopSelf(ZemNamedObject* self) { return self; }
ZemNamedObject* NoParent(ZemNamedObject*) { return nullptr; }
uint32_t TopKind(ZemNamedObject*) { return kKindTopObject; }
const NamedObjectTable kTopTable = {TopDestructor, TopDelete, TopSelf, NoParent, TopKind};

// Clears the link on the engine context, so LookupObject no longer finds this context after it is
// gone. The engine context itself is not destroyed here.
void ContextDestructor(ZemNamedObject* self) {
  SorvEngine* engine = Instance(self);
  if (engine != nullptr && self->handle != nullptr)
    static_cast<void>(SetLink(engine, self->handle, nullptr));
  StringRelease(&self->name);
}
void ContextDelete(ZemNamedObject* self) {
  ContextDestructor(self);
  Free(AsAllocator(self->heap), self);
}
// A context reaches its top object in one step through the pointer stored at creation, without
// walking parents.
ZemNamedObject* ContextTop(ZemNamedObject* self) { return &AsContext(self)->top->base; }
ZemNamedObject* ContextParent(ZemNamedObject* self) { return AsContext(self)->parent; }
uint32_t ContextKind(ZemNamedObject*) { return kKindContext; }
const NamedObjectTable kContextTable = {ContextDestructor, ContextDelete, ContextTop, ContextParent,
                                        ContextKind};

// The name string draws from the top heap. depth is 0 for a top object and one more than the
// parent for each context.
void InitNamed(ZemNamedObject* object, const NamedObjectTable* table, void* handle, uint32_t depth,
               ZemTopHeap* heap, ZemEngine* engine) {
  object->table = table;
  object->handle = handle;
  object->depth = depth;
  object->heap = heap;
  object->engine = engine;
  StringInit(&object->name, AsAllocator(heap));
  object->word = 0;
}

// ---- the object stream -------------------------------------------------------------------

ZemObjectStream* AsObjectStream(ZemStream* s) { return reinterpret_cast<ZemObjectStream*>(s); }

// Every caller result that says "cancelled" marks the scan cancelled.
[[nodiscard]] ZemResult Seen(ZemObjectStream* s, ZemResult result) {
  // Only the exact kZemCancelled code sets the flag; other failures pass through unmarked. The
  // flag stays set until the next TopScan clears it.
  if (result == kZemCancelled) s->top->cancelled = 1;
  return result;
}

// Unlike the host stream, release closes nothing in the caller's I/O; only the bag and the stream
// memory go.
void ObjectRelease(ZemStream* self) {
  ZemObjectStream* s = AsObjectStream(self);
  if (s->bag != nullptr) PropertySetRelease(s->bag);
  Free(s->heap, s);
}
// Reads through the caller's seek and read functions. A cancellation from either one marks the top
// object cancelled.
[[nodiscard]] ZemResult ObjectRead(ZemStream* self, uint64_t offset, void* buffer, uint32_t length,
                                   uint32_t* count) {
  ZemObjectStream* s = AsObjectStream(self);
  return PositionedTransfer(
      s->io.seek, s->value, offset, count,
      [&](uint32_t* n) { return s->io.read(s->value, buffer, length, n); },
      [s](ZemResult r) { return Seen(s, r); });
}
// While the access mode is 0 (read only), writes are refused with kZemAccessDenied before any
// caller function runs.
[[nodiscard]] ZemResult ObjectWrite(ZemStream* self, uint64_t offset, const void* data,
                                    uint32_t length, uint32_t* count) {
  ZemObjectStream* s = AsObjectStream(self);
  if (s->accessMode == 0) return kZemAccessDenied;
  return PositionedTransfer(
      s->io.seek, s->value, offset, count,
      [&](uint32_t* n) { return s->io.write(s->value, data, length, n); },
      [s](ZemResult r) { return Seen(s, r); });
}
[[nodiscard]] ZemResult ObjectGetSize(ZemStream* self, uint64_t* size) {
  ZemObjectStream* s = AsObjectStream(self);
  return Seen(s, s->io.getSize(s->value, size));
}
// The size change is refused in read-only mode, like writes.
[[nodiscard]] ZemResult ObjectSetSize(ZemStream* self, uint64_t size) {
  ZemObjectStream* s = AsObjectStream(self);
  if (s->accessMode == 0) return kZemAccessDenied;
  return Seen(s, s->io.setSize(s->value, size));
}
// Flush is forwarded to the caller even in read-only mode.
[[nodiscard]] ZemResult ObjectFlush(ZemStream* self) {
  ZemObjectStream* s = AsObjectStream(self);
  return Seen(s, s->io.flush(s->value));
}
// Takes six property ids: both position ones carry 8 bytes, and the access-mode and close-notify
// ones carry 4. An unknown id gives kZemNotImplemented, and a null value or wrong size gives
// kZemInvalidArgument, both before any caller function runs.
[[nodiscard]] ZemResult ObjectProperty(ZemStream* self, uint32_t id, void* value, uint32_t size) {
  ZemObjectStream* s = AsObjectStream(self);
  const bool wide = id == kZemStreamPropPosition || id == kZemStreamSetPosition;
  const bool narrow = id == kZemStreamPropAccessMode || id == kZemStreamPropCloseNotify ||
                      id == kZemStreamSetAccessMode || id == kZemStreamSetCloseNotify;
  if (!wide && !narrow) return kZemNotImplemented;
  if (value == nullptr || size != (wide ? 8u : 4u)) return kZemInvalidArgument;
  uint64_t wideValue = 0;
  uint32_t narrowValue = 0;
  // The incoming value is read for every id, including the get ones whose buffer is overwritten
  // below.
  if (wide) memcpy(&wideValue, value, 8);
  if (narrow) memcpy(&narrowValue, value, 4);
  switch (id) {
    case kZemStreamPropPosition: {
      uint64_t position = 0;
      const ZemResult r = Seen(s, s->io.seek(s->value, 0, 1, &position));
      if (r >= 0) memcpy(value, &position, 8);
      return r;
    }
    case kZemStreamPropAccessMode:
      memcpy(value, &s->accessMode, 4);
      return kZemOk;
    case kZemStreamPropCloseNotify:
      narrowValue = s->closeNotify;
      memcpy(value, &narrowValue, 4);
      return kZemOk;
    case kZemStreamSetPosition: {
      uint64_t position = 0;
      // Example: setting position 4096 seeks to 4096 from origin 0, and the position reached is
      // discarded.
      return Seen(s, s->io.seek(s->value, static_cast<int64_t>(wideValue), 0, &position));
    }
    case kZemStreamSetAccessMode: {
      // Setting the current mode costs no call. Otherwise the caller's setMode decides, and the
      // stored mode changes only when it succeeds, so after a refusal writes stay at the old
      // setting.
      if (narrowValue == s->accessMode) return kZemOk;
      const ZemResult r = Seen(s, s->io.setMode(s->value, narrowValue));
      if (r >= 0) s->accessMode = narrowValue;
      return r;
    }
    default:  // kZemStreamSetCloseNotify
      // Any nonzero value turns notification on; ObjectClose reads it.
      s->closeNotify = narrowValue != 0 ? 1 : 0;
      return kZemOk;
  }
}
// The caller's close runs only when close notification is on, and its result is ignored, so close
// always reports kZemOk. No state changes, so the stream stays usable.
[[nodiscard]] ZemResult ObjectClose(ZemStream* self) {
  ZemObjectStream* s = AsObjectStream(self);
  if (s->closeNotify) s->io.close(s->value);
  return kZemOk;
}
ZemPropertyReader* ObjectBag(ZemStream* self) {
  ZemObjectStream* s = AsObjectStream(self);
  return s->bag != nullptr ? AsReader(s->bag) : nullptr;
}
// Releases only the bag, leaving the memory to ObjectRelease. Setting bag to null stops that later
// release from freeing the bag again.
void ObjectDestructor(ZemStream* self) {
  ZemObjectStream* s = AsObjectStream(self);
  if (s->bag != nullptr) PropertySetRelease(s->bag);
  s->bag = nullptr;
}
// Same slot layout as the host stream table. The attribute, view and reserved slots use the shared
// defaults.
const ZemStreamTable kObjectStreamTable = {
    ObjectRelease,  StreamZero,      StreamThird,    ObjectRead,       ObjectWrite,
    ObjectGetSize,  ObjectSetSize,   ObjectFlush,    ObjectProperty,   StreamAttributeQuery,
    StreamMapView,  StreamUnmapView, ObjectClose,    ObjectBag,        StreamReserved,
    StreamReserved, StreamReserved,  StreamReserved, ObjectDestructor, ObjectRelease,
};

// ---- routing ---------------------------------------------------------------------------------

[[nodiscard]] ZemResult HandToUser(ZemEngine* e, ZemNamedObject* object, uint32_t code,
                                   ZemEngineBag* bag) {
  // With no event function, or with a code that is neither forwarded by default nor allowed by
  // forwardAll, the callback counts as answered with kZemOk.
  if (e->callback == nullptr) return kZemOk;
  if (!IsCallbackForwardedByDefault(code) && !e->forwardAll) return kZemOk;
  return e->callback(e->callbackValue, object, code, reinterpret_cast<ZemPropertyBag*>(bag));
}

// Creates the context object for a nested object the engine begins. The parent context handle
// comes from the bag and must already be linked to a named object. The new context lives in the
// same top heap, one level deeper.
[[nodiscard]] ZemResult CreateContextFor(ZemEngine* e, void* handle, ZemEngineBag* bag,
                                         ZemNamedObject** out) {
  const ZemPropValue* parentValue =
      bag != nullptr ? bag->table->find(bag, kPropParentContext) : nullptr;
  // A missing bag, a missing parent property or a zero parent handle all give kZemUnexpected.
  if (parentValue == nullptr || parentValue->first == 0) return kZemUnexpected;
  ZemNamedObject* parent = LookupObject(e, reinterpret_cast<void*>(parentValue->first));
  if (parent == nullptr) return kZemUnexpected;
  void* memory = Allocate(AsAllocator(parent->heap), sizeof(ZemContext));
  if (memory == nullptr) return kZemOutOfMemory;
  auto* context = static_cast<ZemContext*>(memory);
  InitNamed(&context->base, &kContextTable, handle, parent->depth + 1, parent->heap, e);
  context->parent = parent;
  context->top = TopOf(parent);
  const ZemPropValue* name = bag->table->find(bag, kPropObjectName);
  const char* text = name != nullptr ? reinterpret_cast<const char*>(name->first) : nullptr;
  // When the name cannot be stored, handle is cleared first so ContextDelete does not try to clear
  // a link that was never set.
  if (text != nullptr && !StringAssign(&context->base.name, text)) {
    context->base.handle = nullptr;
    ContextDelete(&context->base);
    return kZemOutOfMemory;
  }
  // The link lets later callbacks for this handle find the context. If it cannot be set, the
  // context is dropped.
  if (SetLink(e->instance, handle, context) < 0) {
    ContextDelete(&context->base);
    return kZemUnexpected;
  }
  *out = &context->base;
  return kZemOk;
}

// The engine flags of a scan from its parameter words.
uint32_t ScanFlags(const ZemScanParams& p) {
  // Mode words 0 and 1 swap to engine values 1 and 0; any other mode becomes 2.
  const uint32_t mode = p.mode == 0 ? 1 : p.mode == 1 ? 0 : 2;
  static const uint32_t kFirst[] = {0x10000, 0x20000, 0x400, 0x8000000, 0x400000, 0x800000};
  static const uint32_t kSecond[] = {0x20000000, 0x40000000, 0x80000000u, 0x800};
  // Each group starts from the same base bit, and each set option bit adds its table entry.
  // Example: options 0x3 gives 0x40000 | 0x10000 | 0x20000 = 0x70000. Bits beyond each table are
  // ignored.
  uint32_t first = 0x40000;
  for (uint32_t bit = 0; bit < 6; ++bit) {
    if (p.options & (1u << bit)) first |= kFirst[bit];
  }
  uint32_t second = 0x40000;
  for (uint32_t bit = 0; bit < 4; ++bit) {
    if (p.options2 & (1u << bit)) second |= kSecond[bit];
  }
  uint32_t flags = mode | first | second;
  // Object-flag bit 0x2 adds one more engine flag; no other object-flag bit is used here.
  if (p.objectFlags & 0x2) flags |= 0x4000000;
  return flags;
}

// Writes the scan's properties into the object stream's bag before the engine scans. The first
// failing set stops the loop and its result is returned, leaving earlier properties set. It needs
// an attached stream, which TopScan checks.
[[nodiscard]] ZemResult SetScanProperties(ZemTopObject* top) {
  PropertySet* bag = top->stream->bag;
  const uint32_t quick = top->quickScanWord;
  const struct {
    uint32_t id;
    ZemPropValue value;
  } properties[] = {
      {kPropObjectName, MakePointerValue(top->base.name.data)},
      {kPropScanFlags, MakeValue64(ScanFlags(top->params))},
      {0x2000111, MakeValue64(0)},
      {0x3000123, MakeValue64(quick)},
      {0x2000124, MakeValue64(quick)},
      {0x2001201, MakeValue64(0)},
      {0x2001200, MakeValue64(top->params.property2001200)},
      {0x2001103, MakeValue64(top->params.property2001103)},
      {0x2000120, MakeValue64(0)},
  };
  // The quick-scan word is written under two ids, and params supplies two values directly.
  for (const auto& p : properties) {
    const ZemResult r = TableOf(bag)->reader.set(AsReader(bag), p.id, &p.value);
    if (r < 0) return r;
  }
  return kZemOk;
}

}  // namespace

// Dispatches through the table: a top returns itself, and a context returns the top stored at its
// creation.
ZemTopObject* TopOf(ZemNamedObject* object) { return AsTop(object->table->topObject(object)); }

// Returns null when there is no engine instance, the handle is null or the property read fails.
// Otherwise it returns the value SetLink stored, which is null after a context's destructor
// cleared it.
ZemNamedObject* LookupObject(ZemEngine* e, void* handle) {
  SorvEngine* engine = e->instance;
  if (engine == nullptr || handle == nullptr) return nullptr;
  ZemPropValue value{};
  if (engine->table->getProperty(engine, handle, kPropContextLink, 0, &value) < 0) return nullptr;
  return reinterpret_cast<ZemNamedObject*>(value.first);
}

// Each top object gets its own heap from the root allocator. The top object, its stream, its
// contexts and the factory's streams for its scans are all allocated there.
ZemResult TopCreate(ZemEngine* e, void* heapValue, ZemTopObject** out) {
  if (e->instance == nullptr) return kZemNotReady;
  ZemTopHeap* heap = CreateTopHeap(e->root, heapValue);
  if (heap == nullptr) return kZemOutOfMemory;
  void* memory = Allocate(AsAllocator(heap), sizeof(ZemTopObject));
  if (memory == nullptr) {
    DestroyTopHeap(heap);
    return kZemOutOfMemory;
  }
  auto* top = static_cast<ZemTopObject*>(memory);
  InitNamed(&top->base, &kTopTable, nullptr, 0, heap, e);
  top->state = kTopStateNone;
  top->stream = nullptr;
  top->streamBag = nullptr;
  top->quickScanWord = 0;
  top->params = ZemScanParams{};
  top->cancelled = 0;
  // The count is raised only after every allocation succeeded, so it matches the decrement in
  // TopDestructor.
  e->liveTopObjects.fetch_add(1);
  *out = top;
  return kZemOk;
}

void TopRelease(ZemTopObject* top) {
  // The heap is saved first because the object lives inside it.
  ZemTopHeap* heap = top->base.heap;
  TopDelete(&top->base);
  DestroyTopHeap(heap);
}

// Allows one stream per top object; a second attach gives kZemAlreadyDone. The io functions are
// copied by value. The stream starts read only, with close notification off.
ZemResult TopAttach(ZemTopObject* top, const ZemObjectIoCallbacks* io, void* value) {
  if (top->state != kTopStateNone) return kZemAlreadyDone;
  ZemAllocator* heap = AsAllocator(top->base.heap);
  auto* s = static_cast<ZemObjectStream*>(Allocate(heap, sizeof(ZemObjectStream)));
  if (s == nullptr) return kZemOutOfMemory;
  s->face.table = &kObjectStreamTable;
  s->heap = heap;
  s->io = *io;
  s->value = value;
  s->accessMode = 0;
  s->closeNotify = 0;
  s->top = top;
  // A stream without its property bag could not carry the scan's properties.
  s->bag = CreatePropertySet(heap);
  if (s->bag == nullptr) {
    Free(heap, s);
    return kZemOutOfMemory;
  }
  top->stream = s;
  top->streamBag = AsReader(s->bag);
  top->state = kTopStateAttached;
  return kZemOk;
}

// Runs one scan. It creates a fresh engine context whose heap parameter is the top heap, links it
// to the top object and prepares it. It then sets the scan properties, scans over the object
// stream, and finishes and destroys the context. The handle sits on the top object only during the
// scan, so routed callbacks and yields can find it.
ZemResult TopScan(ZemTopObject* top, const ZemScanParams* params) {
  if (top->state != kTopStateAttached || top->stream == nullptr) return kZemNotReady;
  SorvEngine* engine = Instance(&top->base);
  if (engine == nullptr) return kZemNotReady;
  // Clearing the flag lets a top object scan again after a cancelled scan.
  top->cancelled = 0;
  top->params = *params;

  ParameterNode heapNode{MakePointerValue(AsAllocator(top->base.heap)), nullptr, kPropContextHeap};
  ParameterList parameters;
  InitParameterList(&parameters, nullptr, &heapNode);
  void* handle = nullptr;
  ZemResult result = engine->table->createContext(engine, &parameters.face, &handle);
  if (result < 0) return NormalizeResult(result);
  // A successful create that returns no handle is treated as failure.
  if (handle == nullptr) return kZemUnspecified;
  top->base.handle = handle;
  result = SetLink(engine, handle, top);
  if (result >= 0) result = engine->table->prepareContext(engine, handle, 0, 0);
  // A failed link or prepare destroys the context at once, without calling finish.
  if (result < 0) {
    static_cast<void>(engine->table->destroyContext(engine, handle));
    top->base.handle = nullptr;
    return NormalizeResult(result);
  }
  result = SetScanProperties(top);
  if (result >= 0) {
    result = engine->table->scanObject(engine, handle, kScanObjectAction, &top->stream->face, 0);
    // A cancellation reported by the engine that no caller function or event answer asked for
    // becomes success. One recorded in cancelled is kept.
    if (result == kZemCancelled && !top->cancelled) result = kZemOk;
  }
  // Finish and destroy run after both successful and failed scans, and their results never change
  // the scan's result.
  static_cast<void>(engine->table->finishContext(engine, handle));
  static_cast<void>(engine->table->destroyContext(engine, handle));
  top->base.handle = nullptr;
  return NormalizeResult(result);
}

void ObjectSetName(ZemNamedObject* object, const char* name) {
  // A name that cannot grow stays as it was; the call still succeeds.
  static_cast<void>(StringAssign(&object->name, name));
}

// Reads the stream the engine holds for the object's context. Without a context handle this gives
// kZemNotReady; a null stream gives kZemUnspecified.
ZemResult ContextStream(ZemNamedObject* object, ZemStream** out) {
  SorvEngine* engine = Instance(object);
  if (engine == nullptr || object->handle == nullptr) return kZemNotReady;
  ZemPropValue value{};
  const ZemResult r =
      engine->table->getProperty(engine, object->handle, kPropContextStream, 0, &value);
  if (r < 0) return NormalizeResult(r);
  *out = reinterpret_cast<ZemStream*>(value.first);
  return *out != nullptr ? kZemOk : kZemUnspecified;
}

// Routes an engine callback to the user's event function, together with the named object linked to
// the handle. A null handle goes to the user with no object.
ZemResult RouteCallback(ZemEngine* e, void* handle, uint32_t code, ZemEngineBag* bag) {
  if (code == kCallbackAnsweredByHost) return kZemOk;
  if (handle == nullptr) return HandToUser(e, nullptr, code, bag);
  ZemNamedObject* object = LookupObject(e, handle);
  // For an unlinked handle, only kCallbackObjectBegin creates a context. The listed codes are
  // either answered here or passed to the user with no object; every other code gives
  // kZemUnexpected.
  if (object == nullptr) {
    if (code == kCallbackObjectBegin) {
      const ZemResult made = CreateContextFor(e, handle, bag, &object);
      if (made < 0) return made;
    } else {
      switch (code) {
        case 288:
        case 308:
        case 513:
        case 531:
        case 1025:
          return kZemOk;
        case 280:
        case 514:
          return HandToUser(e, nullptr, code, bag);
        default:
          return kZemUnexpected;
      }
    }
  }
  const ZemResult r = HandToUser(e, object, code, bag);
  ZemTopObject* top = TopOf(object);
  ZemResult result = r;
  // A user cancel marks the top object. After that, any successful answer during the same scan
  // becomes kZemCancelled, so the engine keeps seeing the cancel.
  if (r == kZemCancelled) {
    top->cancelled = 1;
  } else if (r >= 0 && top->cancelled) {
    result = kZemCancelled;
  }
  // A context is deleted when its object is done, after the user has seen the callback. Top
  // objects have no parent, so they are left to TopRelease.
  if (code == kCallbackObjectDone && object->table->parent(object) != nullptr) {
    object->table->deletingDestructor(object);
  }
  return result;
}

// Engine yields poll the cancel flag. An unlinked handle lets the engine continue; a linked one
// reports kZemCancelled once any callback or I/O result has cancelled the scan.
ZemResult YieldFor(ZemEngine* e, void* handle) {
  ZemNamedObject* object = LookupObject(e, handle);
  if (object == nullptr) return kZemOk;
  return TopOf(object)->cancelled ? kZemCancelled : kZemOk;
}

}  // namespace engine
}  // namespace zemsdk
