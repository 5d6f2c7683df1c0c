// Value records: lookup, properties, reading, setting and copying values.
#include <string.h>

#include "td_internal.h"
#include "td_span.h"

namespace crypto::qsv::typed_data {

bool InitRecord(TD_Value* record, uint32_t id) {
  if (!IsValidId(id)) return false;
  // Zeroing data leaves spans null and arrays empty; arrays also start with step 1 and the element
  // size their id implies.
  record->id = id & TD_ID_MASK;
  memset(&record->data, 0, sizeof(record->data));
  if (IsArrayId(id)) {
    record->data.array.step = 1;
    record->data.array.elementSize = ElementSize(id);
  }
  return true;
}

void ClearRecord(TD_Value* record) {
  const uint32_t id = record->id;
  if (IsArrayId(id)) {
    ArrayData& a = record->data.array;
    FreeSpanElements(record, 0, a.count);
    Release(a.area);
  } else if (InfoOf(id).kind >= Kind::kText8) {
    Release(record->data.span.data);
  }
  InitRecord(record, id);
}

namespace {

// The owner sentinel (the last link of a value chain) keeps its node's
// address; nothing may overwrite it.
bool IsSentinel(const TD_Value* record) { return EntryOf(record)->next == nullptr; }

// Counts units up to the terminator. For 16-bit text that is the first pair of zero bytes at an
// even offset, so u"ab" gives 2.
uint32_t TextUnits(const void* text, uint32_t unit) {
  uint32_t n = 0;
  if (unit == 1) {
    n = static_cast<uint32_t>(strlen(static_cast<const char*>(text)));
  } else {
    const unsigned char* p = static_cast<const unsigned char*>(text);
    while (p[2 * n] != 0 || p[2 * n + 1] != 0) ++n;
  }
  return n;
}

// Replaces the text or block of a span record with a copy of (data, units);
// the old area is reused when the length stays. Texts get a terminator.
bool ReplaceSpan(Span& span, const void* data, uint32_t units, uint32_t unit, bool text) {
  // Equal length reuses the area in place, which keeps its old terminator. memmove allows data to
  // overlap the current contents.
  if (span.data != nullptr && span.length == units) {
    if (span.data != data) memmove(span.data, data, static_cast<size_t>(units) * unit);
    return true;
  }
  void* copy = text ? DuplicateText(data, units, unit) : Allocate(units);
  if (copy == nullptr) return false;
  if (!text) memcpy(copy, data, units);
  // The old area is freed only after the copy exists, so a failed allocation leaves the old value
  // intact.
  Release(span.data);
  span.data = copy;
  span.length = units;
  return true;
}

// For widths 1, 2 and 4 the pointer's own bits are the value, so (void*)300 stores 300 in a 16-bit
// record. An address record stores the pointer itself. Other widths read width bytes from data,
// and a null data zeroes them.
bool SetScalar(TD_Value* record, const void* data, uint32_t size, uint32_t width) {
  const bool address = TD_ID_TYPE(record->id) == TD_TYPE_ADDRESS;
  // size 0 accepts any width; an address also accepts a size of 4.
  if (size != 0 && size != width && !(address && size == 4)) return false;
  const uintptr_t v = reinterpret_cast<uintptr_t>(data);
  switch (width) {
    case 1: record->data.u8 = static_cast<uint8_t>(v); return true;
    case 2: record->data.u16 = static_cast<uint16_t>(v); return true;
    case 4:
      if (!address) {
        record->data.u32 = static_cast<uint32_t>(v);
        return true;
      }
      break;
    default: break;
  }
  if (address) {
    record->data.address = v;
    return true;
  }
  if (data == nullptr)
    memset(&record->data, 0, width);
  else
    memcpy(&record->data, data, width);
  return true;
}

}  // namespace

// For blocks, it copies up to size bytes, or returns the length when buffer is null. For texts,
// the count includes the terminator. When the text does not fit, it is cut to whole units and
// still terminated: a 5-character 8-bit text into 4 bytes copies "abc" plus a zero and returns 4.
uint32_t CopySpanOut(const Span& span, uint32_t unit, bool text, void* buffer, uint32_t size) {
  if (span.data == nullptr) return 0;
  if (!text) {
    if (buffer == nullptr) return span.length;
    const uint32_t n = span.length < size ? span.length : size;
    if (n != 0) memcpy(buffer, span.data, n);
    return n;
  }
  const uint32_t need = (span.length + 1) * unit;
  if (buffer == nullptr) return need;
  const uint32_t fit = size / unit;
  // A buffer smaller than one unit gets nothing, not even a terminator.
  if (fit == 0) return 0;
  if (fit > span.length) {
    memcpy(buffer, span.data, need);
    return need;
  }
  memcpy(buffer, span.data, static_cast<size_t>(fit - 1) * unit);
  memset(static_cast<char*>(buffer) + static_cast<size_t>(fit - 1) * unit, 0, unit);
  return fit * unit;
}

bool MakeSpan(Kind kind, const void* data, uint32_t units, Span* out) {
  const uint32_t unit = kind == Kind::kText16 ? 2 : 1;
  void* copy = kind == Kind::kBlock ? Allocate(units) : DuplicateText(data, units, unit);
  if (copy == nullptr) return false;
  if (kind == Kind::kBlock && units != 0) memcpy(copy, data, units);
  out->length = units;
  out->data = copy;
  return true;
}

}  // namespace crypto::qsv::typed_data

using namespace crypto::qsv::typed_data;

extern "C" {

TD_Value* TD_FindValue(TD_Node* node, const uint32_t* path, uint32_t id) {
  node = Resolve(node, path);
  if (node == nullptr) return nullptr;
  if (id == 0 || SameId(id, TD_ID_OWN_VALUE)) return &node->own.value;
  // The walk starts at the own value and runs through the sentinel, the last link.
  for (Entry* e = &node->own; e != nullptr; e = e->next)
    if (SameId(e->value.id, id)) return &e->value;
  return nullptr;
}

TD_Value* TD_AddValue(TD_Node* node, const uint32_t* path, uint32_t id, const void* data,
                      uint32_t size) {
  node = Resolve(node, path);
  // Duplicate ids are refused, so an id can appear at most once per node.
  if (node == nullptr || !IsValidId(id) || TD_FindValue(node, nullptr, id) != nullptr)
    return nullptr;
  TD_Value* record = AppendProperty(node, id);
  if (record == nullptr) return nullptr;
  // A value that cannot be stored takes its freshly appended record away again.
  if (!TD_SetValue(record, data, size, nullptr)) {
    TD_RemoveValueRecord(node, nullptr, record);
    return nullptr;
  }
  return record;
}

int TD_RemoveValueRecord(TD_Node* node, const uint32_t* path, TD_Value* record) {
  node = Resolve(node, path);
  if (node == nullptr || record == nullptr) return 0;
  // Starting at the own entry and stopping before the sentinel means neither of those two can ever
  // be removed.
  for (Entry* prev = &node->own; prev->next != &node->sentinel; prev = prev->next) {
    Entry* e = prev->next;
    if (&e->value != record) continue;
    prev->next = e->next;
    // Moves tail back when the last property goes.
    if (node->tail == e) node->tail = prev;
    ClearRecord(&e->value);
    Release(e);
    return 1;
  }
  return 0;
}

int TD_RemoveValue(TD_Node* node, const uint32_t* path, uint32_t id) {
  node = Resolve(node, path);
  // The own value and the owner link cannot be removed by id.
  if (node == nullptr || id == 0 || SameId(id, TD_ID_OWN_VALUE) || SameId(id, TD_ID_OWNER) ||
      SameId(id, node->own.value.id))
    return 0;
  for (Entry* e = node->own.next; e != &node->sentinel; e = e->next)
    if (SameId(e->value.id, id)) return TD_RemoveValueRecord(node, nullptr, &e->value);
  return 0;
}

TD_Value* TD_GetFirstValue(TD_Node* node, const uint32_t* path) {
  node = Resolve(node, path);
  return node != nullptr ? &node->own.value : nullptr;
}

TD_Value* TD_GetNextValue(const TD_Value* record) {
  if (record == nullptr) return nullptr;
  Entry* next = EntryOf(record)->next;
  // Returns null when the next link is the sentinel, so iteration ends on the last property.
  return next != nullptr && next->next != nullptr ? &next->value : nullptr;
}

TD_Node* TD_GetOwnerNode(const TD_Value* record) {
  if (record == nullptr) return nullptr;
  const Entry* e = EntryOf(record);
  while (e->next != nullptr) e = e->next;
  return reinterpret_cast<TD_Node*>(e->value.data.address);
}

uint32_t TD_GetValueId(const TD_Value* record) { return record != nullptr ? record->id : 0; }

uint32_t TD_GetValue(const TD_Value* record, void* buffer, uint32_t size) {
  if (record == nullptr) return 0;
  if (IsArrayId(record->id)) return ArrayGetAll(record, buffer, size);
  const TypeInfo info = InfoOf(record->id);
  switch (info.kind) {
    case Kind::kScalar:
      // With a null buffer, the call only reports how many bytes are needed.
      if (buffer == nullptr) return info.width;
      if (size < info.width) return 0;
      memcpy(buffer, &record->data, info.width);
      return info.width;
    case Kind::kText8:
    case Kind::kText16:
    case Kind::kBlock:
      return CopySpanOut(record->data.span, info.kind == Kind::kText16 ? 2 : 1,
                         info.kind != Kind::kBlock, buffer, size);
    default: return 0;
  }
}

uint32_t TD_GetValueById(TD_Node* node, const uint32_t* path, uint32_t id, void* buffer,
                         uint32_t size) {
  return TD_GetValue(TD_FindValue(node, path, id), buffer, size);
}

int TD_SetValue(TD_Value* record, const void* data, uint32_t size, uint32_t* stored) {
  if (stored != nullptr) *stored = 0;
  if (record == nullptr || !IsValidId(record->id) || IsSentinel(record)) return 0;
  if (IsArrayId(record->id)) {
    // Non-null data appends at the end. Null data frees the elements and zeroes the area but keeps
    // its capacity.
    if (data != nullptr) return TD_ArrayInsert(record, TD_POSITION_END, data, size, stored);
    ArrayData& a = record->data.array;
    FreeSpanElements(record, 0, a.count);
    if (a.area != nullptr) memset(a.area, 0, static_cast<size_t>(a.capacity) * a.elementSize);
    a.count = 0;
    return 1;
  }
  const TypeInfo info = InfoOf(record->id);
  Span& span = record->data.span;
  uint32_t bytes = 0;
  switch (info.kind) {
    case Kind::kNone: return 1;
    case Kind::kScalar:
      if (!SetScalar(record, data, size, info.width)) return 0;
      bytes = info.width;
      break;
    case Kind::kText8:
    case Kind::kText16: {
      const uint32_t unit = info.kind == Kind::kText16 ? 2 : 1;
      if (data == nullptr) {
        Release(span.data);
        span = Span{0, nullptr};
        return 1;
      }
      // size 0 means the text is measured up to its terminator.
      const uint32_t units = size != 0 ? size : TextUnits(data, unit);
      // The limit keeps (units + 1) * unit within 32 bits: 0x7FFFFFFE units of 16-bit text need
      // 0xFFFFFFFE bytes.
      if (units > 0x7FFFFFFEu || !ReplaceSpan(span, data, units, unit, true)) return 0;
      // The stored count includes the terminator.
      bytes = (units + 1) * unit;
      break;
    }
    case Kind::kBlock:
      // An empty block is kept as no area at all rather than a zero-length allocation.
      if (data == nullptr || size == 0) {
        Release(span.data);
        span = Span{0, nullptr};
        return 1;
      }
      if (!ReplaceSpan(span, data, size, 1, false)) return 0;
      bytes = size;
      break;
    default: return 0;
  }
  if (stored != nullptr) *stored = bytes;
  return 1;
}

int TD_SetValueById(TD_Node* node, const uint32_t* path, uint32_t id, const void* data,
                    uint32_t size) {
  return TD_SetValue(TD_FindValue(node, path, id), data, size, nullptr);
}

int TD_CopyValue(TD_Value* destination, const TD_Value* source) {
  if (destination == nullptr || source == nullptr || IsSentinel(destination)) return 0;
  // Both records must agree in type and in being an array; scalars then copy width bytes, and
  // spans are duplicated.
  if (TD_ID_TYPE(destination->id) != TD_ID_TYPE(source->id) ||
      IsArrayId(destination->id) != IsArrayId(source->id) || !IsValidId(source->id))
    return 0;
  // Copying a record onto itself returns success before any span could be freed and re-read.
  if (destination == source) return 1;
  if (IsArrayId(source->id)) return ArrayAppendCopy(destination, source);
  const TypeInfo info = InfoOf(source->id);
  switch (info.kind) {
    case Kind::kNone: return 1;
    case Kind::kScalar: memcpy(&destination->data, &source->data, info.width); return 1;
    case Kind::kText8:
    case Kind::kText16:
    case Kind::kBlock: {
      const Span& from = source->data.span;
      Span& to = destination->data.span;
      if (from.data == nullptr) {
        Release(to.data);
        to = Span{0, nullptr};
        return 1;
      }
      const uint32_t unit = info.kind == Kind::kText16 ? 2 : 1;
      return ReplaceSpan(to, from.data, from.length, unit, info.kind != Kind::kBlock) ? 1 : 0;
    }
    default: return 0;
  }
}

}  // extern "C"
