// PropertySet: entries kept sorted by id, values owned by type.
#include <cstring>

#include "object_helpers.h"
#include "zemsdk/engine/runtime/property_set.h"

namespace zemsdk {
namespace engine {
namespace {

PropertySet* Self(ZemPropertyReader* reader) { return reinterpret_cast<PropertySet*>(reader); }

// Index of `id`, or of where it would go; `found` tells which.
uint32_t Search(const PropertySet* set, uint32_t id, bool* found) {
  // A binary search over entries that Set keeps in ascending id order. On a miss, low is the
  // insertion point. For ids 3, 7, 9 and a search for 8: mid 1 (7) sets low to 2, then mid 2 (9)
  // sets high to 2, so it returns 2 with found false.
  uint32_t low = 0, high = set->count;
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    const uint32_t at = set->entries[mid].id;
    if (id < at) {
      high = mid;
    } else if (id > at) {
      low = mid + 1;
    } else {
      *found = true;
      return mid;
    }
  }
  *found = false;
  return low;
}

// A private copy of the given value, by the id's type; false without memory.
bool CopyValue(PropertySet* set, uint32_t id, const ZemPropValue& in, ZemPropValue* out) {
  *out = in;
  // out starts as a copy of in, so the second field (such as a block's size) carries over. Strings
  // and blocks then get their own buffer from valueAllocator. Objects get an extra reference
  // instead of a copy, and 64-bit values need nothing more.
  switch (StorageOf(id)) {
    case PropertyStorage::kString: {
      const char* text = reinterpret_cast<const char*>(in.first);
      if (text == nullptr) return true;
      const size_t n = strlen(text) + 1;
      void* copy = Allocate(set->valueAllocator, n);
      if (copy == nullptr) return false;
      memcpy(copy, text, n);
      out->first = reinterpret_cast<uintptr_t>(copy);
      return true;
    }
    case PropertyStorage::kBlock: {
      const void* bytes = reinterpret_cast<const void*>(in.first);
      // A null pointer or a zero size stores the block with no buffer and nothing allocated.
      if (bytes == nullptr || in.second == 0) {
        out->first = 0;
        return true;
      }
      void* copy = Allocate(set->valueAllocator, in.second);
      if (copy == nullptr) return false;
      memcpy(copy, bytes, in.second);
      out->first = reinterpret_cast<uintptr_t>(copy);
      return true;
    }
    case PropertyStorage::kObject:
      if (auto* object = reinterpret_cast<ZemRefObject*>(in.first)) object->table->addRef(object);
      return true;
    case PropertyStorage::kValue64:
      return true;
  }
  return true;
}

// Undoes what CopyValue took: it frees the owned buffer or drops the added reference, then zeroes
// both fields.
void DropValue(PropertySet* set, uint32_t id, ZemPropValue* value) {
  switch (StorageOf(id)) {
    case PropertyStorage::kString:
    case PropertyStorage::kBlock:
      if (value->first != 0) Free(set->valueAllocator, reinterpret_cast<void*>(value->first));
      break;
    case PropertyStorage::kObject:
      if (auto* object = reinterpret_cast<ZemRefObject*>(value->first)) {
        object->table->release(object);
      }
      break;
    case PropertyStorage::kValue64:
      break;
  }
  value->first = value->second = 0;
}

// Makes room for one more entry, growing capacity 0 to 16 and then doubling to 32, 64 and so on.
// The 0x0FFFFFFF cap and the SIZE_MAX check keep the byte count of the array bounded.
bool Grow(PropertySet* set) {
  if (set->count < set->capacity) return true;
  uint32_t capacity = set->capacity == 0 ? 16 : set->capacity * 2;
  if (capacity < set->count + 1) capacity = set->count + 1;
  if (static_cast<size_t>(capacity) > SIZE_MAX / sizeof(PropertySetEntry) || capacity > 0x0FFFFFFFu) return false;
  auto* grown = static_cast<PropertySetEntry*>(
      Reallocate(set->arrayAllocator, set->entries, capacity * sizeof(PropertySetEntry)));
  // entries and capacity change only after the reallocation succeeds, so a failure leaves the set
  // as it was.
  if (grown == nullptr) return false;
  set->entries = grown;
  set->capacity = capacity;
  return true;
}

// The pointer returned points into the entries array. A later Set that grows the array or shifts
// entries can move it.
ZemPropValue* Find(ZemPropertyReader* reader, uint32_t id) {
  PropertySet* set = Self(reader);
  bool found;
  const uint32_t at = Search(set, id, &found);
  return found ? &set->entries[at].value : nullptr;
}

[[nodiscard]] ZemResult Set(ZemPropertyReader* reader, uint32_t id, const ZemPropValue* value) {
  PropertySet* set = Self(reader);
  bool found;
  const uint32_t at = Search(set, id, &found);
  // A null value removes the id. An existing id has its value replaced, and a new id is inserted
  // at the search position, which keeps the ids sorted.
  if (found) {
    PropertySetEntry& entry = set->entries[at];
    if (value == nullptr) {
      DropValue(set, id, &entry.value);
      // Shifts the entries after at down one slot. With count 5 and at 1, three entries move.
      memmove(&set->entries[at], &set->entries[at + 1],
              (set->count - at - 1) * sizeof(PropertySetEntry));
      --set->count;
      return kZemOk;
    }
    // When the same object is set again, only second is updated. This avoids a release and addRef
    // pair that could drop the last reference before adding it back.
    if (StorageOf(id) == PropertyStorage::kObject && entry.value.first == value->first) {
      entry.value.second = value->second;
      return kZemOk;
    }
    // The copy is made before the old value is dropped. An out-of-memory failure then leaves the
    // old value in place, and a value set from its own current buffer is copied before that buffer
    // is freed.
    ZemPropValue copy;
    if (!CopyValue(set, id, *value, &copy)) return kZemOutOfMemory;
    DropValue(set, id, &entry.value);
    entry.value = copy;
    return kZemOk;
  }
  // Removing an id that is not present still succeeds.
  if (value == nullptr) return kZemOk;
  // Grow runs before CopyValue, so a failed grow leaves no copy to undo. A failed copy after a
  // successful grow leaves only spare capacity behind.
  if (!Grow(set)) return kZemOutOfMemory;
  ZemPropValue copy;
  if (!CopyValue(set, id, *value, &copy)) return kZemOutOfMemory;
  // Opens slot at by moving entries at through count - 1 up one place.
  memmove(&set->entries[at + 1], &set->entries[at], (set->count - at) * sizeof(PropertySetEntry));
  set->entries[at].id = id;
  set->entries[at].value = copy;
  ++set->count;
  return kZemOk;
}

uint32_t Count(ZemPropertyReader* reader) { return Self(reader)->count; }

// Entries are indexed in id order, so walking indexes visits ids in ascending order. Past the end
// it returns 0, the same id CopyFrom skips as no entry.
uint32_t GetAt(ZemPropertyReader* reader, uint32_t index, ZemPropValue* out) {
  PropertySet* set = Self(reader);
  if (index >= set->count) return 0;
  if (out != nullptr) *out = set->entries[index].value;
  return set->entries[index].id;
}

// Merges the other reader into this set: each id found there is set here, replacing an equal id
// and leaving other ids alone. It stops at the first failure, and ids already copied stay.
[[nodiscard]] ZemResult CopyFrom(PropertySet* set, ZemPropertyReader* other) {
  if (other == nullptr) return kZemInvalidArgument;
  const uint32_t n = other->table->count(other);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t id = other->table->getAt(other, i, nullptr);
    if (id == 0) continue;
    const ZemPropValue* value = other->table->find(other, id);
    if (value == nullptr) return kZemUnexpected;
    const ZemPropValue copy = *value;  // `other` may be this very set
    const ZemResult result = Set(&set->face, id, &copy);
    if (result < 0) return result;
  }
  return kZemOk;
}

// Frees every value and the array, leaving an empty set that can be used again; the next insert
// regrows it from 16.
void Clear(PropertySet* set) {
  for (uint32_t i = 0; i < set->count; ++i) DropValue(set, set->entries[i].id, &set->entries[i].value);
  if (set->entries != nullptr) Free(set->arrayAllocator, set->entries);
  set->entries = nullptr;
  set->count = set->capacity = 0;
}

void Destructor(PropertySet* set) { Clear(set); }
// The allocator is read before Clear, which runs inside Destructor, and the record itself is freed
// through arrayAllocator.
void DeletingDestructor(PropertySet* set) {
  ZemAllocator* allocator = set->arrayAllocator;
  Destructor(set);
  Free(allocator, set);
}

const PropertySetTable kPropertySetTable = {
    {Find, Set, Count, GetAt},
    CopyFrom, Clear, DeletingDestructor,
    {NotImplementedOp, NotImplementedOp, NotImplementedOp, NotImplementedOp},
    Destructor, DeletingDestructor,
};

}  // namespace

PropertySet* CreatePropertySet(ZemAllocator* allocator) {
  // Both allocators start as the one given; the set is created empty with no array.
  auto* set = NewObject<PropertySet>(allocator);
  if (set == nullptr) return nullptr;
  set->face.table = &kPropertySetTable.reader;
  set->arrayAllocator = allocator;
  set->valueAllocator = allocator;
  return set;
}

const PropertySetTable* TableOf(const PropertySet* set) {
  return reinterpret_cast<const PropertySetTable*>(set->face.table);
}

ZemPropValue* PropertyFind(PropertySet* set, uint32_t id) { return Find(&set->face, id); }
ZemResult PropertySetValue(PropertySet* set, uint32_t id, const ZemPropValue* value) {
  return Set(&set->face, id, value);
}
ZemResult PropertySetString(PropertySet* set, uint32_t id, const char* text) {
  // A string value carries its strlen in second. Null text stores a null string of length 0, which
  // CopyValue keeps without allocating.
  const ZemPropValue value = MakePointerValue(text, text != nullptr ? strlen(text) : 0);
  return Set(&set->face, id, &value);
}
ZemResult PropertySetUint64(PropertySet* set, uint32_t id, uint64_t value) {
  const ZemPropValue slot = MakeValue64(value);
  return Set(&set->face, id, &slot);
}
void PropertySetClear(PropertySet* set) { TableOf(set)->clear(set); }
void PropertySetRelease(PropertySet* set) { TableOf(set)->release(set); }

}  // namespace engine
}  // namespace zemsdk
