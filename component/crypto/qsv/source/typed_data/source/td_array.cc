// Array records: growth, insertion, replacement and reading of elements.
#include <string.h>

#include "td_internal.h"
#include "td_span.h"

namespace crypto::qsv::typed_data {
namespace {

// These kinds keep each element as a Span that owns its own allocation.
bool IsSpanKind(Kind kind) { return kind == Kind::kText8 || kind == Kind::kText16 || kind == Kind::kBlock; }

// No bounds check; callers pass an index below the capacity.
Span* SpanAt(const TD_Value* record, uint32_t index) {
  return reinterpret_cast<Span*>(record->data.array.area) + index;
}

// Grows the area to exactly `capacity` elements (new part zeroed).
bool Regrow(TD_Value* record, uint32_t capacity) {
  ArrayData& a = record->data.array;
  const size_t bytes = static_cast<size_t>(capacity) * a.elementSize;
  // Refuses a capacity whose byte size overflows size_t.
  if (bytes / a.elementSize != capacity) return false;
  auto* area = static_cast<uint8_t*>(Allocate(bytes));
  if (area == nullptr) return false;
  // The whole old capacity is copied, not just the count. Callers never pass a capacity below the
  // current one, which `bytes - used` relies on.
  const size_t used = static_cast<size_t>(a.capacity) * a.elementSize;
  if (used != 0) memcpy(area, a.area, used);
  memset(area + used, 0, bytes - used);
  Release(a.area);
  a.area = area;
  a.capacity = capacity;
  return true;
}

// The span an insertion or replacement of (data, size) makes, following the
// length rules of each kind; false for unusable input or no memory.
bool SpanFromInput(Kind kind, const void* data, uint32_t size, Span* out, uint32_t* bytes) {
  if (data == nullptr) return false;
  uint32_t units = 0;
  switch (kind) {
    case Kind::kText8: {
      const char* text = static_cast<const char*>(data);
      // Size 0 measures the text with strlen; otherwise a trailing zero inside `size` is dropped.
      // Both "ab\0" with size 3 and "ab" with size 2 give 2 units and 3 bytes.
      units = size == 0 ? static_cast<uint32_t>(strlen(text)) : (text[size - 1] == 0 ? size - 1 : size);
      *bytes = units + 1;
      break;
    }
    case Kind::kText16: {
      // Odd sizes cannot hold whole 16-bit units and are refused.
      if (size % 2 != 0) return false;
      const unsigned char* p = static_cast<const unsigned char*>(data);
      if (size == 0) {
        while (p[2 * units] != 0 || p[2 * units + 1] != 0) ++units;
      } else {
        units = size / 2;
        // A trailing zero unit is dropped, so "a\0b\0\0\0" with size 6 gives 2 units and 6 bytes.
        if (p[size - 2] == 0 && p[size - 1] == 0) --units;
      }
      // Keeps (units + 1) * 2 within 32 bits.
      if (units > 0x7FFFFFFEu) return false;
      *bytes = (units + 1) * 2;
      break;
    }
    case Kind::kBlock:
      // An empty block is refused.
      if (size == 0) return false;
      units = size;
      *bytes = size;
      break;
    default: return false;
  }
  // With UINT32_MAX units the terminator count units + 1 would wrap to 0.
  if (units == UINT32_MAX) return false;
  return MakeSpan(kind, data, units, out);
}

}  // namespace

// Releases the data of elements [from, to) and zeroes their slots without changing the count;
// scalar arrays are left alone.
void FreeSpanElements(TD_Value* record, uint32_t from, uint32_t to) {
  if (!IsSpanKind(InfoOf(record->id).kind)) return;
  for (uint32_t i = from; i < to; ++i) {
    Span* s = SpanAt(record, i);
    Release(s->data);
    *s = Span{0, nullptr};
  }
}

// Grows to exactly count + `count` elements, ignoring the step, and returns the first new slot. On
// overflow or no memory it returns null and the count is unchanged.
uint8_t* ArrayAppendRaw(TD_Value* record, uint32_t count) {
  ArrayData& a = record->data.array;
  if (count > UINT32_MAX - a.count) return nullptr;
  if (a.count + count > a.capacity && !Regrow(record, a.count + count)) return nullptr;
  uint8_t* first = a.area + static_cast<size_t>(a.count) * a.elementSize;
  a.count += count;
  return first;
}

uint32_t ArrayGetAll(const TD_Value* record, void* buffer, uint32_t size) {
  const ArrayData& a = record->data.array;
  const Kind kind = InfoOf(record->id).kind;
  // Scalar arrays are read as one run from position 0.
  if (!IsSpanKind(kind)) return a.count == 0 ? 0 : TD_ArrayGet(record, 0, buffer, size);
  const uint32_t unit = kind == Kind::kText16 ? 2 : 1;
  const bool text = kind != Kind::kBlock;
  uint64_t total = 0;
  // Concatenates each non-null element, texts with their terminator. Texts "ab" and "c" need 3 + 2
  // = 5 bytes. A null buffer only sums, and the first element that does not fit ends the copy.
  for (uint32_t i = 0; i < a.count; ++i) {
    const Span& s = *SpanAt(record, i);
    if (s.data == nullptr) continue;
    const uint64_t need = text ? (static_cast<uint64_t>(s.length) + 1) * unit : s.length;
    if (buffer == nullptr) {
      total += need;
      continue;
    }
    if (total + need > size) break;
    CopySpanOut(s, unit, text, static_cast<char*>(buffer) + total, static_cast<uint32_t>(need));
    total += need;
  }
  return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}

// Appends copies of all source elements. Afterwards the destination's step is the source's step.
int ArrayAppendCopy(TD_Value* destination, const TD_Value* source) {
  const ArrayData& from = source->data.array;
  ArrayData& to = destination->data.array;
  const uint32_t count = from.count;
  const uint32_t step = from.step != 0 ? from.step : 1;
  // The step is raised for the reserve to the count rounded up to the source step, so one growth
  // covers every element. With step 4 and count 10 the step becomes 12 and an empty destination
  // reaches capacity 12.
  const uint64_t covering = (static_cast<uint64_t>(count) + step - 1) / step * step;
  to.step = static_cast<uint16_t>(covering > 0xFFFF ? 0xFFFF : (covering == 0 ? step : covering));
  const int reserved = TD_ArrayReserve(destination, count);
  to.step = from.step;
  if (!reserved) return 0;
  const Kind kind = InfoOf(source->id).kind;
  const uint32_t base = to.count;
  if (!IsSpanKind(kind)) {
    if (count != 0)
      memcpy(to.area + static_cast<size_t>(base) * to.elementSize, from.area,
             static_cast<size_t>(count) * to.elementSize);
    to.count += count;
    return 1;
  }
  // Each non-null span is duplicated; if one fails, those already made are freed and the count
  // stays as it was.
  for (uint32_t i = 0; i < count; ++i) {
    const Span& s = *SpanAt(source, i);
    if (s.data != nullptr && !MakeSpan(kind, s.data, s.length, SpanAt(destination, base + i))) {
      FreeSpanElements(destination, base, base + i);
      return 0;
    }
  }
  to.count += count;
  return 1;
}

}  // namespace crypto::qsv::typed_data

using namespace crypto::qsv::typed_data;

extern "C" {

uint32_t TD_ArrayCount(const TD_Value* record) {
  return record != nullptr && IsArrayId(record->id) ? record->data.array.count : 0;
}

// A step of 0 only queries the current step.
uint16_t TD_ArrayGrowStep(TD_Value* record, uint16_t step) {
  if (record == nullptr || !IsArrayId(record->id)) return 0;
  const uint16_t old = record->data.array.step;
  if (step != 0) record->data.array.step = step;
  return old;
}

int TD_ArrayReserve(TD_Value* record, uint32_t extra) {
  if (record == nullptr || !IsArrayId(record->id)) return 0;
  const ArrayData& a = record->data.array;
  const uint64_t need = static_cast<uint64_t>(a.count) + extra;
  if (need <= a.capacity) return 1;
  const uint64_t step = a.step != 0 ? a.step : 1;
  // Grows by whole steps. With count 5, capacity 8, step 4 and extra 6, need is 11 and the new
  // capacity is 8 + 4 = 12.
  const uint64_t capacity = a.capacity + (need - a.capacity + step - 1) / step * step;
  if (capacity > UINT32_MAX) return 0;
  return Regrow(record, static_cast<uint32_t>(capacity)) ? 1 : 0;
}

int TD_ArrayInsert(TD_Value* record, uint32_t position, const void* data, uint32_t size,
                   uint32_t* stored) {
  if (stored != nullptr) *stored = 0;
  if (record == nullptr || !IsArrayId(record->id) || data == nullptr) return 0;
  ArrayData& a = record->data.array;
  // Positions beyond the count, TD_POSITION_END included, insert at the end.
  const uint32_t at = position > a.count ? a.count : position;
  const size_t es = a.elementSize;
  const Kind kind = InfoOf(record->id).kind;
  uint32_t n = 1;
  uint32_t bytes = 0;
  Span span{0, nullptr};
  if (IsSpanKind(kind)) {
    if (!SpanFromInput(kind, data, size, &span, &bytes)) return 0;
  } else {
    // Leftover bytes that do not fill an element are ignored; an int32 array given 10 bytes
    // inserts 2 elements and stores 8 bytes.
    n = size / a.elementSize;
    bytes = n * a.elementSize;
    if (n == 0) return 0;
  }
  if (!TD_ArrayReserve(record, n)) {
    // The span already made is released when the reserve fails.
    Release(span.data);
    return 0;
  }
  uint8_t* slot = a.area + at * es;
  // Shifts the tail up by n slots to open the gap at `at`.
  memmove(slot + n * es, slot, (a.count - at) * es);
  if (IsSpanKind(kind))
    memcpy(slot, &span, sizeof(span));
  else
    memcpy(slot, data, n * es);
  a.count += n;
  if (stored != nullptr) *stored = bytes;
  return 1;
}

uint32_t TD_ArraySet(TD_Value* record, uint32_t position, const void* data, uint32_t size) {
  if (record == nullptr || !IsArrayId(record->id) || data == nullptr) return 0;
  ArrayData& a = record->data.array;
  if (position > a.count) return 0;
  const Kind kind = InfoOf(record->id).kind;
  if (IsSpanKind(kind)) {
    uint32_t bytes = 0;
    // For text and block arrays, setting at the count appends through TD_ArrayInsert; below the
    // count the element's old data is released and replaced.
    if (position == a.count)
      return TD_ArrayInsert(record, position, data, size, &bytes) ? bytes : 0;
    Span span{0, nullptr};
    if (!SpanFromInput(kind, data, size, &span, &bytes)) return 0;
    Span* slot = SpanAt(record, position);
    Release(slot->data);
    *slot = span;
    return bytes;
  }
  const uint32_t n = size / a.elementSize;
  if (n == 0) return 0;
  // Scalar elements are overwritten from `position` and the count is extended past the end. With
  // count 3, position 2 and 3 elements, kept is 1, 2 more are reserved and the count becomes 5.
  const uint32_t kept = a.count - position;
  if (n > kept && !TD_ArrayReserve(record, n - kept)) return 0;
  memcpy(a.area + static_cast<size_t>(position) * a.elementSize, data,
         static_cast<size_t>(n) * a.elementSize);
  if (n > kept) a.count = position + n;
  return n * a.elementSize;
}

uint32_t TD_ArrayGet(const TD_Value* record, uint32_t position, void* buffer, uint32_t size) {
  if (record == nullptr || !IsArrayId(record->id)) return 0;
  const ArrayData& a = record->data.array;
  if (position >= a.count) return 0;
  const Kind kind = InfoOf(record->id).kind;
  if (IsSpanKind(kind))
    return CopySpanOut(*SpanAt(record, position), kind == Kind::kText16 ? 2 : 1,
                       kind != Kind::kBlock, buffer, size);
  // With a null buffer this is the bytes from `position` to the end, or 0 if that passes 32 bits.
  const uint64_t available = static_cast<uint64_t>(a.count - position) * a.elementSize;
  if (buffer == nullptr) return available > UINT32_MAX ? 0 : static_cast<uint32_t>(available);
  // Only whole elements are copied, limited to those left. An int16 array of 4, read from position
  // 1 into 5 bytes, copies 2 elements (4 bytes).
  uint32_t n = size / a.elementSize;
  if (n > a.count - position) n = a.count - position;
  memcpy(buffer, a.area + static_cast<size_t>(position) * a.elementSize,
         static_cast<size_t>(n) * a.elementSize);
  return n * a.elementSize;
}

}  // extern "C"
