// ZemString and ZemByteVector over an engine allocator.
#include <cstring>

#include "zemsdk/engine/loader/host_allocator.h"

namespace zemsdk {
namespace engine {
namespace {

// An empty string points at this shared terminator, so data is never null. A capacity of 0 marks
// it as not owned, so it is never freed.
char g_emptyText[1] = {'\0'};
// A capacity with this bit set marks text the string must neither grow nor free: StringGrow
// refuses it and StringRelease skips the free.
constexpr uint32_t kUnusable = 0x80000000u;
// Smallest allocation for both containers, so a run of small appends does not reallocate on each
// one.
constexpr uint32_t kMinimumCapacity = 16;

// Whether [p, p + n) lies inside [data, data + length).
bool Inside(const void* p, const void* data, uint32_t length) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  const auto d = reinterpret_cast<uintptr_t>(data);
  // A null data pointer never counts as aliased, which covers a vector that has not allocated yet.
  return data != nullptr && a >= d && a < d + length;
}

}  // namespace

// Starts empty on the shared empty text, without allocating.
void StringInit(ZemString* s, ZemAllocator* allocator) {
  s->data = g_emptyText;
  s->length = 0;
  s->capacity = 0;
  s->allocator = allocator;
}

// needed counts characters without the terminator, and one extra byte is always allocated for it.
// Capacity 20 with needed 25 grows to 40; capacity 0 with needed 5 grows to 16.
bool StringGrow(ZemString* s, uint32_t needed) {
  if (s->capacity & kUnusable) return false;
  // Capacities with the top bit set were refused above, so doubling cannot wrap.
  uint32_t capacity = 2 * s->capacity > needed ? 2 * s->capacity : needed;
  if (capacity <= s->capacity) return true;
  if (capacity < kMinimumCapacity) capacity = kMinimumCapacity;
  if (capacity == UINT32_MAX) return false;
  auto* data = static_cast<char*>(Allocate(s->allocator, size_t{capacity} + 1));
  if (data == nullptr) return false;
  // Copies the terminator too, so the new buffer is a complete string before the caller writes
  // anything.
  memcpy(data, s->data, size_t{s->length} + 1);
  // Capacity 0 means the shared empty text, which must not be freed.
  if (s->capacity != 0) Free(s->allocator, s->data);
  s->data = data;
  s->capacity = capacity;
  return true;
}

bool StringAssign(ZemString* s, const char* text, uint32_t length) {
  if (length != s->length) {
    // Keep an aliased source reachable across a regrowth.
    const bool aliased = Inside(text, s->data, s->length + 1);
    const size_t offset = aliased ? static_cast<size_t>(text - s->data) : 0;
    if (length > s->capacity && !StringGrow(s, length)) return false;
    if (aliased) text = s->data + offset;
    memmove(s->data, text, length);
    s->length = length;
    s->data[length] = '\0';
    return true;
  }
  // Same length means no growth and the terminator is already in place. memmove tolerates a source
  // that overlaps.
  if (length != 0) memmove(s->data, text, length);
  return true;
}

bool StringAssign(ZemString* s, const char* text) {
  return StringAssign(s, text, static_cast<uint32_t>(strlen(text)));
}

bool StringAppend(ZemString* s, const void* bytes, uint32_t count) {
  if (count == 0) return true;
  // Keeps the new length plus the terminator within 32 bits.
  if (count > UINT32_MAX - 1 - s->length) return false;
  // The aliased range includes the terminator, and the offset survives a regrowth as in
  // StringAssign.
  const bool aliased = Inside(bytes, s->data, s->length + 1);
  const size_t offset =
      aliased ? static_cast<size_t>(static_cast<const char*>(bytes) - s->data) : 0;
  const uint32_t length = s->length + count;
  if (length > s->capacity && !StringGrow(s, length)) return false;
  if (aliased) bytes = s->data + offset;
  memmove(s->data + s->length, bytes, count);
  s->length = length;
  s->data[length] = '\0';
  return true;
}

void StringRelease(ZemString* s) {
  // Only owned buffers are freed. Afterwards the string is back in its initial empty state and can
  // be reused.
  if (s->capacity != 0 && !(s->capacity & kUnusable)) Free(s->allocator, s->data);
  s->data = g_emptyText;
  s->length = 0;
  s->capacity = 0;
}

// Starts with no buffer; the first reserve allocates one.
void ByteVectorInit(ZemByteVector* v, ZemAllocator* allocator) {
  v->data = nullptr;
  v->length = 0;
  v->capacity = 0;
  v->allocator = allocator;
}

// Allocates exactly size bytes, at least 16, and copies as much of the old contents as fits.
bool ByteVectorGrow(ZemByteVector* v, uint32_t size) {
  if (size < kMinimumCapacity) size = kMinimumCapacity;
  auto* data = static_cast<uint8_t*>(Allocate(v->allocator, size));
  if (data == nullptr) return false;
  if (v->data != nullptr) {
    memcpy(data, v->data, v->length < size ? v->length : size);
    Free(v->allocator, v->data);
  }
  v->data = data;
  v->capacity = size;
  return true;
}

// Grows only when the capacity is short, then to at least twice the capacity,
// so appending one entry at a time stays amortised linear.
bool ByteVectorReserve(ZemByteVector* v, uint32_t size) {
  // The data check makes the first reserve allocate even when size is 0.
  if (v->capacity >= size && v->data != nullptr) return true;
  // Saturates at UINT32_MAX instead of wrapping. For capacity 16 and size 20 the vector grows to
  // 32.
  const uint32_t doubled = v->capacity > UINT32_MAX / 2 ? UINT32_MAX : 2 * v->capacity;
  return ByteVectorGrow(v, size > doubled ? size : doubled);
}

// Returns the start of the inserted range. It returns null for a bad offset, a length overflow or
// a lack of memory. An offset equal to length appends.
uint8_t* ByteVectorInsert(ZemByteVector* v, uint32_t offset, const void* source, uint32_t count) {
  if (offset > v->length || count > UINT32_MAX - v->length) return nullptr;
  const uint32_t length = v->length + count;
  // A source inside the vector would move with the tail or the regrowth.
  uint8_t* copy = nullptr;
  // Copied aside first, because the memmove below or the reallocation in ByteVectorReserve would
  // move or free the bytes it points at.
  if (source != nullptr && count != 0 && Inside(source, v->data, v->length)) {
    copy = static_cast<uint8_t*>(Allocate(v->allocator, count));
    if (copy == nullptr) return nullptr;
    memcpy(copy, source, count);
    source = copy;
  }
  if (!ByteVectorReserve(v, length)) {
    if (copy != nullptr) Free(v->allocator, copy);
    return nullptr;
  }
  uint8_t* at = v->data + offset;
  memmove(at + count, at, v->length - offset);
  // With a null source the gap is only opened, and the caller fills it through the returned
  // pointer.
  if (source != nullptr && count != 0) memcpy(at, source, count);
  v->length = length;
  if (copy != nullptr) Free(v->allocator, copy);
  return at;
}

bool ByteVectorErase(ZemByteVector* v, uint32_t offset, uint32_t count) {
  // Written as count > length - offset so the check itself cannot overflow.
  if (offset > v->length || count > v->length - offset) return false;
  if (count == 0) return true;
  memmove(v->data + offset, v->data + offset + count, v->length - offset - count);
  v->length -= count;
  return true;
}

// Leaves the vector as ByteVectorInit does, ready for reuse with the same allocator.
void ByteVectorRelease(ZemByteVector* v) {
  if (v->data != nullptr) Free(v->allocator, v->data);
  v->data = nullptr;
  v->length = 0;
  v->capacity = 0;
}

}  // namespace engine
}  // namespace zemsdk
