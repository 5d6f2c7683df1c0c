// Parameter lists, their objects, properties and the free-index search.
#include <cstdlib>

#include "nolt_internal.h"

namespace nolt {
namespace {

// The mask clears the low 16 bits and bit 31, so two ids that give the same masked value belong to
// one class and differ only in their low bits.
constexpr uint32_t kClassMask = 0x7FFF0000u;  // type, array flag, group byte

// Kinds whose object value is a stored address: only these pass the kind check for property 1 in
// NOLT_Object_SetProperty and for properties 1 and 2 in NOLT_Object_GetProperty.
bool IsReferenceKind(uint32_t kind) {
  return kind == NOLT_OBJECT_READER || kind == NOLT_OBJECT_REGISTRY_READER ||
         kind == NOLT_OBJECT_BUFFER;
}

// Only objects of these kinds accept extra hash data through NOLT_Object_AddHash.
bool IsHashableKind(uint32_t kind) {
  return kind == NOLT_OBJECT_FILE || kind == NOLT_OBJECT_READER || kind == NOLT_OBJECT_DATA;
}

// Only a direct child counts, so an object taken from another list, or a subnode of an object, is
// rejected.
bool IsChildOf(TD_Node* list, TD_Node* node) {
  return list != nullptr && node != nullptr && TD_GetParent(node, nullptr) == list;
}

// State handed to CollectIndex through the TD_Walk user pointer: the class to match, an id already
// masked with kClassMask, and the vector that receives the indexes found.
struct Collect {
  uint32_t cls;
  std::vector<uint16_t>* used;
};

// Records the index of each visited node whose class matches and ignores nodes of other kinds or
// groups; it returns 0 for every node.
int CollectIndex(TD_Node* node, void* user) {
  auto* c = static_cast<Collect*>(user);
  const uint32_t id = TD_GetId(node, nullptr);
  if ((id & kClassMask) == c->cls) c->used->push_back(IndexOf(id));
  return 0;
}

// Adds an object of `kind` with its value; on failure nothing stays behind.
TD_Node* AddObject(TD_Node* list, uint32_t kind, uint16_t index, const void* value, uint32_t size,
                   NOLT_RESULT* result) {
  // Index 0 asks for a free index among the children of the same object kind; an explicit index is
  // taken as given.
  if (index == 0 && !FreeChildIndex(list, ObjectId(kind, 0), &index)) {
    *result = NOLT_E_DATA_PROCESSING;
    return nullptr;
  }
  // The duplicate check compares kind and index together, so the same index under another kind is
  // not refused here.
  for (TD_Node* c = TD_GetFirstChild(list, nullptr, 0); c != nullptr;
       c = TD_GetNextSibling(c, nullptr)) {
    if ((TD_GetId(c, nullptr) & TD_ID_MASK) == ObjectId(kind, index)) {
      *result = NOLT_E_DATA_PROCESSING;
      return nullptr;
    }
  }
  TD_Node* object = TD_CreateNode(list, nullptr, ObjectId(kind, index), value, size);
  if (object == nullptr) {
    *result = NOLT_E_DATA_PROCESSING;
    return nullptr;
  }
  // Every new object starts as NOLT_E_NOT_CHECKED, which FailedStatus reports as a failure until a
  // preparation writes another status; if even that value cannot be stored, the node is freed.
  if (!SetU32(object, kStatusId, NOLT_E_NOT_CHECKED)) {
    TD_FreeNode(object, nullptr);
    *result = NOLT_E_NO_MEMORY;
    return nullptr;
  }
  *result = NOLT_OK;
  return object;
}

// Stores the address of `data`, not its bytes, as the object's value, together with the size, the
// reader function and the caller pointer; any failure frees the object and records the result on
// the list.
TD_Node* AddReferenceObject(TD_Node* list, uint32_t kind, uint16_t index, const void* data,
                            uint32_t size, NOLT_Reader reader, void* caller) {
  // Before initialization nothing is recorded, not even on the list.
  if (!Initialized()) return nullptr;
  if (list == nullptr) return nullptr;
  if (data == nullptr || size == 0) {
    RecordStatus(list, NOLT_E_INVALID_PARAMETER);
    return nullptr;
  }
  const uintptr_t reference = reinterpret_cast<uintptr_t>(data);
  NOLT_RESULT result = NOLT_OK;
  TD_Node* object = AddObject(list, kind, index, &reference, sizeof(reference), &result);
  if (object != nullptr) {
    const uintptr_t fn = reinterpret_cast<uintptr_t>(reader);
    // If any of the three values cannot be stored, the half-built object is freed, so the list is
    // left as it was before the call.
    if (!SetU32(object, kSizeId, size) || !SetBlock(object, kReaderId, &fn, sizeof(fn)) ||
        !SetPointer(object, kCallerId, caller)) {
      TD_FreeNode(object, nullptr);
      object = nullptr;
      result = NOLT_E_NO_MEMORY;
    }
  }
  // The outcome is always recorded here, so NOLT_ParList_GetLastResult reports this call.
  RecordStatus(list, result);
  return object;
}

// Returns the first object child with that index, whatever its kind; non-object children such as
// subnodes are passed over.
TD_Node* FindByIndex(TD_Node* list, uint16_t index) {
  for (TD_Node* c = TD_GetFirstChild(list, nullptr, 0); c != nullptr;
       c = TD_GetNextSibling(c, nullptr)) {
    const uint32_t id = TD_GetId(c, nullptr);
    if (IsObjectId(id) && IndexOf(id) == index) return c;
  }
  return nullptr;
}

// A failure status of an object child, or false.
bool FailedStatus(TD_Node* node, NOLT_RESULT* status) {
  uint32_t s = 0;
  // Only NOLT_OK counts as passed: NOLT_E_NOT_CHECKED and every error are failures, while an
  // object with no status value is not reported.
  if (!IsObjectId(TD_GetId(node, nullptr)) || !GetU32(node, kStatusId, &s) || s == NOLT_OK) {
    return false;
  }
  if (status != nullptr) *status = s;
  return true;
}

// On entry `*size` carries the room in the buffer; on return it always holds the needed length. A
// null buffer is a size query that succeeds. Example: with room 4 and needed 10, the call returns
// NOLT_E_SIZE_INVALID, sets `*size` to 10 and copies nothing.
[[nodiscard]] NOLT_RESULT CopyOut(const void* data, uint32_t needed, void* buffer, uint32_t* size) {
  const uint32_t room = *size;
  *size = needed;
  if (buffer == nullptr) return NOLT_OK;
  if (room < needed) return NOLT_E_SIZE_INVALID;
  if (needed > 0) std::memcpy(buffer, data, needed);
  return NOLT_OK;
}

// The first object at or after `node`, recording whether there is one.
TD_Node* ObjectFrom(TD_Node* list, TD_Node* node) {
  for (; node != nullptr; node = TD_GetNextSibling(node, nullptr)) {
    if (IsObjectId(TD_GetId(node, nullptr))) break;
  }
  RecordStatus(list, node == nullptr ? NOLT_E_OBJECT_NOT_FOUND : NOLT_OK);
  return node;
}

// Returns the first non-object child at or after `node` and records no status; these children are
// what the subnode iteration reports.
TD_Node* Subnode(TD_Node* node) {
  for (; node != nullptr; node = TD_GetNextSibling(node, nullptr)) {
    if (!IsObjectId(TD_GetId(node, nullptr))) return node;
  }
  return nullptr;
}

}  // namespace

// An object id has the object type, no array flag and one of the seven object kinds; every other
// child of a list, such as a subnode, fails this test.
bool IsObjectId(uint32_t id) {
  if (TD_ID_TYPE(id) != kObjectType || (id & TD_ARRAY_FLAG) != 0) return false;
  switch (KindOf(id)) {
    case NOLT_OBJECT_FILE:
    case NOLT_OBJECT_READER:
    case NOLT_OBJECT_DATA:
    case NOLT_OBJECT_REGISTRY:
    case NOLT_OBJECT_REGISTRY_READER:
    case NOLT_OBJECT_FILE_BUFFER:
    case NOLT_OBJECT_BUFFER:
      return true;
    default:
      return false;
  }
}

// Builds an index one hex digit at a time, from the low nibble up. At digit position d it counts
// the used indexes that share the digits already chosen, bucketed by their digit at d. A bucket
// with 2^(12-d) entries has no value left, so the first bucket under that count is taken. Example:
// with nothing used, digits 0, 0 and 0 are taken; at d = 12, bucket 0 holds only index 0 and is
// full, so the result is 0x1000, and the next call gives 0x2000.
bool FreeIndex(const std::vector<uint16_t>& used, uint16_t* index) {
  uint32_t chosen = 0;
  for (uint32_t d = 0; d <= 12; d += 4) {
    uint32_t counts[16] = {};
    const uint32_t low = (1u << d) - 1;
    for (uint16_t u : used) {
      if ((u & low) == chosen) ++counts[(u >> d) & 0xF];
    }
    // Index 0 matches every all-zero prefix, so it is counted only while the chosen digits are all
    // zero.
    if (chosen == 0) ++counts[0];  // index 0 is never handed out
    uint32_t digit = 16;
    for (uint32_t v = 0; v < 16; ++v) {
      if (counts[v] < (1u << (12 - d))) {
        digit = v;
        break;
      }
    }
    // If `used` has no duplicates, a bucket that is not full always has a sub-bucket that is not
    // full at the next digit. So this happens only at d = 0, when all 65535 nonzero indexes are in
    // use.
    if (digit == 16) return false;
    chosen |= digit << d;
  }
  *index = static_cast<uint16_t>(chosen);
  return true;
}

// Gathers the indexes of the nodes that TD_Walk visits under `parent` and that share the class of
// `id`, then picks a free one from them.
bool FreeChildIndex(TD_Node* parent, uint32_t id, uint16_t* index) {
  std::vector<uint16_t> used;
  Collect c{id & kClassMask, &used};
  TD_Walk(parent, nullptr, TD_WALK_SKIP_SELF, CollectIndex, &c);
  return FreeIndex(used, index);
}

// Runs the same search over the values of `node` instead of its child nodes, taking value ids of
// the class of `id`.
bool FreeValueIndex(TD_Node* node, uint32_t id, uint16_t* index) {
  std::vector<uint16_t> used;
  for (TD_Value* v = TD_GetFirstValue(node, nullptr); v != nullptr; v = TD_GetNextValue(v)) {
    const uint32_t vid = TD_GetValueId(v);
    if ((vid & kClassMask) == (id & kClassMask)) used.push_back(IndexOf(vid));
  }
  return FreeIndex(used, index);
}

// Reads a value in two steps: it asks for the length with a null buffer, then copies. `out` is
// resized to that length, and an empty value succeeds with an empty `out`.
bool GetBlock(TD_Node* node, uint32_t id, Bytes* out) {
  TD_Value* v = TD_FindValue(node, nullptr, id);
  if (v == nullptr) return false;
  const uint32_t n = TD_GetValue(v, nullptr, 0);
  out->assign(n, 0);
  return n == 0 || TD_GetValue(v, out->data(), n) == n;
}

// Replaces the value when it exists and adds it otherwise, so first and later writes use the same
// call.
bool SetBlock(TD_Node* node, uint32_t id, const void* data, uint32_t size) {
  TD_Value* v = TD_FindValue(node, nullptr, id);
  if (v == nullptr) return TD_AddValue(node, nullptr, id, data, size) != nullptr;
  return TD_SetValue(v, data, size, nullptr) == 1;
}

// Only a block exactly one pointer wide is taken as a pointer, which is the form SetPointer
// writes.
bool GetPointer(TD_Node* node, uint32_t id, void** out) {
  Bytes b;
  if (!GetBlock(node, id, &b) || b.size() != sizeof(uintptr_t)) return false;
  uintptr_t p = 0;
  std::memcpy(&p, b.data(), sizeof(p));
  *out = reinterpret_cast<void*>(p);
  return true;
}

bool SetPointer(TD_Node* node, uint32_t id, const void* value) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(value);
  return SetBlock(node, id, &p, sizeof(p));
}

bool GetU32(TD_Node* node, uint32_t id, uint32_t* out) {
  TD_Value* v = TD_FindValue(node, nullptr, id);
  // Succeeds only when a value exists and TD_GetValue reports exactly four bytes.
  return v != nullptr && TD_GetValue(v, out, sizeof(*out)) == sizeof(*out);
}

bool SetU32(TD_Node* node, uint32_t id, uint32_t value) {
  TD_Value* v = TD_FindValue(node, nullptr, id);
  // The number goes in through TD_BY_VALUE with size 0, not through a buffer.
  if (v == nullptr) return TD_AddValue(node, nullptr, id, TD_BY_VALUE(value), 0) != nullptr;
  return TD_SetValue(v, TD_BY_VALUE(value), 0, nullptr) == 1;
}

// The list's status value is what NOLT_ParList_GetLastResult reads; a null list is skipped and a
// failed store is ignored.
void RecordStatus(TD_Node* list, NOLT_RESULT result) {
  if (list != nullptr) static_cast<void>(SetU32(list, kStatusId, result));
}

// Records and returns the same result, so entry points can end with a single return of Record.
NOLT_RESULT Record(TD_Node* list, NOLT_RESULT result) {
  RecordStatus(list, result);
  return result;
}

// Builds a new root holding copies of the list's children, and gives each object copy a
// kOriginalId value naming its original. Any failure frees the copy and returns null, leaving the
// caller's list as it was.
TD_Node* MakeWorkingCopy(TD_Node* list) {
  TD_Node* copy = TD_CreateNode(nullptr, nullptr, kListRootId, nullptr, 0);
  if (copy == nullptr) return nullptr;
  TD_Node* first = TD_GetFirstChild(list, nullptr, 0);
  if (first != nullptr) {
    TD_CopyNode(copy, nullptr, first, TD_COPY_SIBLINGS);
  }
  // Pair originals and copies in order; any mismatch means the copy failed.
  TD_Node* o = first;
  TD_Node* c = TD_GetFirstChild(copy, nullptr, 0);
  for (; o != nullptr && c != nullptr;
       o = TD_GetNextSibling(o, nullptr), c = TD_GetNextSibling(c, nullptr)) {
    // Copies must match their originals one for one and in order; this is how a short or partial
    // copy is detected.
    if (TD_GetId(o, nullptr) != TD_GetId(c, nullptr)) break;
    if (IsObjectId(TD_GetId(c, nullptr)) &&
        TD_AddValue(c, nullptr, kOriginalId, TD_BY_VALUE(o), 0) == nullptr) {
      break;
    }
  }
  // A node left over on either side means the loop stopped early or the two lengths differ.
  if (o != nullptr || c != nullptr) {
    TD_FreeNode(copy, nullptr);
    return nullptr;
  }
  return copy;
}

// For each object of the caller's list, finds the working copy with the same id and brings back
// its registry type as user property 5, and its status. An object with no copy, or whose copy has
// no status, loses its status value, so FailedStatus no longer reports it.
void CopyBackStatuses(TD_Node* working, TD_Node* list) {
  for (TD_Node* o = TD_GetFirstChild(list, nullptr, 0); o != nullptr;
       o = TD_GetNextSibling(o, nullptr)) {
    const uint32_t id = TD_GetId(o, nullptr);
    if (!IsObjectId(id)) continue;
    TD_Node* copy = nullptr;
    // A null working tree finds no copies, so every object's status is removed.
    for (TD_Node* c = working == nullptr ? nullptr : TD_GetFirstChild(working, nullptr, 0);
         c != nullptr && copy == nullptr; c = TD_GetNextSibling(c, nullptr)) {
      if (TD_GetId(c, nullptr) == id) copy = c;
    }
    uint32_t value = 0;
    if (copy != nullptr && GetU32(copy, kRegistryTypeId, &value)) {
      static_cast<void>(SetBlock(o, kUserPropertyBase + 5, &value, sizeof(value)));
    }
    if (copy != nullptr && GetU32(copy, kStatusId, &value)) {
      static_cast<void>(SetU32(o, kStatusId, value));
    } else {
      TD_RemoveValue(o, nullptr, kStatusId);
    }
  }
}

void SetAllStatuses(TD_Node* list, NOLT_RESULT status) {
  for (TD_Node* o = TD_GetFirstChild(list, nullptr, 0); o != nullptr;
       o = TD_GetNextSibling(o, nullptr)) {
    if (IsObjectId(TD_GetId(o, nullptr))) static_cast<void>(SetU32(o, kStatusId, status));
  }
}

// Hands the bytes to the caller in memory from std::malloc. An empty block still gets one byte, so
// a non-null pointer comes back with length 0. On failure neither output is written.
bool HandOut(const Bytes& bytes, uint8_t** out, uint32_t* length) {
  auto* p = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
  if (p == nullptr) return false;
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  *out = p;
  *length = static_cast<uint32_t>(bytes.size());
  return true;
}

}  // namespace nolt

using namespace nolt;

extern "C" {

// A list is an empty root node with id kListRootId; objects are added later as its children.
NOLT_RESULT NOLT_ParList_Create(NOLT_ParList** list) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  if (list == nullptr) return NOLT_E_INVALID_PARAMETER;
  *list = TD_CreateNode(nullptr, nullptr, kListRootId, nullptr, 0);
  return *list == nullptr ? NOLT_E_DATA_PROCESSING : NOLT_OK;
}

NOLT_RESULT NOLT_ParList_Free(NOLT_ParList* list) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  if (list == nullptr) return NOLT_E_DATA_PROCESSING;
  TD_FreeNode(list, nullptr);
  return NOLT_OK;
}

// Reader and buffer objects share AddReferenceObject and differ only in kind.
NOLT_Object* NOLT_ParList_AddObjectReader(NOLT_ParList* list, uint16_t index, void* buffer,
                                          uint32_t size, NOLT_Reader reader, void* caller) {
  return AddReferenceObject(list, NOLT_OBJECT_READER, index, buffer, size, reader, caller);
}

NOLT_Object* NOLT_ParList_AddObjectBuffer(NOLT_ParList* list, uint16_t index, const void* data,
                                          uint32_t size, NOLT_Reader reader, void* caller) {
  return AddReferenceObject(list, NOLT_OBJECT_BUFFER, index, data, size, reader, caller);
}

NOLT_Object* NOLT_ParList_AddObjectData(NOLT_ParList* list, uint16_t index, const void* data,
                                        uint32_t size) {
  // A data object is created with `data` and `size` as its value, whereas reference objects get
  // the address.
  if (!Initialized() || list == nullptr) return nullptr;
  if (data == nullptr || size == 0) {
    RecordStatus(list, NOLT_E_INVALID_PARAMETER);
    return nullptr;
  }
  NOLT_RESULT result = NOLT_OK;
  TD_Node* object = AddObject(list, NOLT_OBJECT_DATA, index, data, size, &result);
  RecordStatus(list, result);
  return object;
}

NOLT_Object* NOLT_ParList_GetFirstObject(NOLT_ParList* list) {
  if (!Initialized() || list == nullptr) return nullptr;
  // ObjectFrom skips non-object children and records NOLT_E_OBJECT_NOT_FOUND when the list has no
  // object.
  return ObjectFrom(list, TD_GetFirstChild(list, nullptr, 0));
}

NOLT_Object* NOLT_ParList_GetNextObject(NOLT_ParList* list, NOLT_Object* object) {
  if (!Initialized() || list == nullptr) return nullptr;
  // The object must be a direct child of this list; otherwise the walk cannot continue, and
  // NOLT_E_INVALID_PARAMETER is recorded.
  if (!IsChildOf(list, object)) {
    RecordStatus(list, NOLT_E_INVALID_PARAMETER);
    return nullptr;
  }
  return ObjectFrom(list, TD_GetNextSibling(object, nullptr));
}

// Returns the index of the first object whose status is not NOLT_OK and writes that status. A
// result of 0 means none, since index 0 is never handed out. No status is recorded on the list.
uint16_t NOLT_ParList_GetFirstFailedObject(NOLT_ParList* list, NOLT_RESULT* status) {
  if (!Initialized() || list == nullptr) return 0;
  for (TD_Node* c = TD_GetFirstChild(list, nullptr, 0); c != nullptr;
       c = TD_GetNextSibling(c, nullptr)) {
    if (FailedStatus(c, status)) return IndexOf(TD_GetId(c, nullptr));
  }
  return 0;
}

uint16_t NOLT_ParList_GetNextFailedObject(NOLT_ParList* list, uint16_t index, NOLT_RESULT* status) {
  if (!Initialized() || list == nullptr) return 0;
  // Resumes after the first object that carries `index`; an unknown index ends the walk with 0.
  TD_Node* c = FindByIndex(list, index);
  if (c == nullptr) return 0;
  for (c = TD_GetNextSibling(c, nullptr); c != nullptr; c = TD_GetNextSibling(c, nullptr)) {
    if (FailedStatus(c, status)) return IndexOf(TD_GetId(c, nullptr));
  }
  return 0;
}

NOLT_Object* NOLT_ParList_GetObjectData(NOLT_ParList* list, uint16_t index, void* buffer,
                                        uint32_t* size) {
  if (!Initialized()) return nullptr;
  if (list == nullptr || index == 0) {
    RecordStatus(list, NOLT_E_INVALID_PARAMETER);
    return nullptr;
  }
  TD_Node* object = FindByIndex(list, index);
  if (object == nullptr) {
    RecordStatus(list, NOLT_E_OBJECT_NOT_FOUND);
    return nullptr;
  }
  // Without `size`, the call only looks the object up and returns it.
  if (size != nullptr) {
    Bytes value;
    // A missing value reads as empty, which reports a length of 0.
    static_cast<void>(GetBlock(object, 0, &value));
    // A null buffer only reports the length. A buffer smaller than the value records
    // NOLT_E_SIZE_INVALID and returns null, with `*size` holding the length needed.
    if (CopyOut(value.data(), static_cast<uint32_t>(value.size()), buffer, size) != NOLT_OK) {
      RecordStatus(list, NOLT_E_SIZE_INVALID);
      return nullptr;
    }
  }
  RecordStatus(list, NOLT_OK);
  return object;
}

uint16_t NOLT_ParList_GetObjectIndex(NOLT_ParList* list, NOLT_Object* object) {
  if (!Initialized()) return 0;
  if (list == nullptr || object == nullptr) {
    RecordStatus(list, NOLT_E_INVALID_PARAMETER);
    return 0;
  }
  const uint32_t id = TD_GetId(object, nullptr);
  // The object must be a direct child of this list and carry an object id.
  if (!IsChildOf(list, object) || !IsObjectId(id)) {
    RecordStatus(list, NOLT_E_OBJECT_NOT_FOUND);
    return 0;
  }
  RecordStatus(list, NOLT_OK);
  return IndexOf(id);
}

// Property numbers 1 and 2 overwrite values the object already has: 1 is its own value, allowed
// only for reference kinds, and 2 is the caller pointer, allowed only where one was stored. Any
// other number up to 0xFFFF is stored as a user property at kUserPropertyBase plus the number. A
// null list is accepted, and then nothing is recorded.
NOLT_RESULT NOLT_Object_SetProperty(NOLT_ParList* list, NOLT_Object* object, uint32_t number,
                                    const void* data, uint32_t size) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  if (object == nullptr || data == nullptr || size == 0) {
    return Record(list, NOLT_E_INVALID_PARAMETER);
  }
  const uint32_t kind = KindOf(TD_GetId(object, nullptr));
  if (number == 1 || number == 2) {
    // References are pointer-wide; a shorter value cannot name memory.
    if (size != sizeof(uintptr_t)) return Record(list, NOLT_E_INVALID_PARAMETER);
    if (number == 1 && !IsReferenceKind(kind)) return Record(list, NOLT_E_INVALID_PARAMETER);
    if (number == 2 && TD_FindValue(object, nullptr, kCallerId) == nullptr) {
      return Record(list, NOLT_E_INVALID_PARAMETER);
    }
    const uint32_t id = number == 1 ? TD_ID_OWN_VALUE : kCallerId;
    TD_Value* v = TD_FindValue(object, nullptr, id);
    // A missing value or a failed write gives NOLT_E_UNKNOWN.
    return Record(
        list, v != nullptr && TD_SetValue(v, data, size, nullptr) == 1 ? NOLT_OK : NOLT_E_UNKNOWN);
  }
  if (number > 0xFFFF) return Record(list, NOLT_E_INVALID_PARAMETER);
  return Record(
      list, SetBlock(object, kUserPropertyBase + number, data, size) ? NOLT_OK : NOLT_E_UNKNOWN);
}

// Properties 1 and 2 read a reference kind's own value and caller pointer; 3 reads the object's
// status only when it is not NOLT_OK; 7 and 8 read fixed value ids. Any other number reads the
// user property that SetProperty or CopyBackStatuses stored. The value goes out through CopyOut's
// size protocol.
NOLT_RESULT NOLT_Object_GetProperty(NOLT_ParList* list, NOLT_Object* object, uint32_t number,
                                    void* buffer, uint32_t* size) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  if (object == nullptr || size == nullptr || number > 0xFFFF) {
    return Record(list, NOLT_E_INVALID_PARAMETER);
  }
  const uint32_t id = TD_GetId(object, nullptr);
  Bytes value;
  if (number == 1 || number == 2) {
    if (!IsReferenceKind(KindOf(id)) || !GetBlock(object, number == 1 ? 0 : kCallerId, &value)) {
      return Record(list, NOLT_E_PROPERTY_NOT_FOUND);
    }
  } else if (number == 3) {
    uint32_t status = 0;
    // A passed object has no property 3: NOLT_OK reads as NOLT_E_PROPERTY_NOT_FOUND, while
    // NOLT_E_NOT_CHECKED is returned like an error.
    if (!IsObjectId(id) || !GetU32(object, kStatusId, &status) || status == NOLT_OK) {
      return Record(list, NOLT_E_PROPERTY_NOT_FOUND);
    }
    value.resize(4);
    std::memcpy(value.data(), &status, 4);
  } else if (number == 7 || number == 8) {
    // The signature offsets that hashing around a block leaves (legacy, current).
    if (!GetBlock(object, number == 7 ? 0x106E0003u : 0x106E0006u, &value)) {
      return Record(list, NOLT_E_PROPERTY_NOT_FOUND);
    }
  } else if (!GetBlock(object, kUserPropertyBase + number, &value)) {
    return Record(list, NOLT_E_PROPERTY_NOT_FOUND);
  }
  return Record(list, CopyOut(value.data(), static_cast<uint32_t>(value.size()), buffer, size));
}

// Each hash is added as a new value in the kAddendumBase class under a free index, so repeated
// calls keep the earlier hashes.
NOLT_RESULT NOLT_Object_AddHash(NOLT_ParList* list, NOLT_Object* object, const void* data,
                                uint32_t size) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  if (object == nullptr || data == nullptr || size == 0 ||
      !IsHashableKind(KindOf(TD_GetId(object, nullptr)))) {
    return Record(list, NOLT_E_INVALID_PARAMETER);
  }
  uint16_t index = 0;
  if (!FreeValueIndex(object, kAddendumBase, &index) ||
      TD_AddValue(object, nullptr, kAddendumBase + index, data, size) == nullptr) {
    return Record(list, NOLT_E_DATA_PROCESSING);
  }
  return Record(list, NOLT_OK);
}

NOLT_RESULT NOLT_ParList_GetLastResult(NOLT_ParList* list) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  if (list == nullptr) return NOLT_E_INVALID_PARAMETER;
  uint32_t r = NOLT_OK;
  // A list that never recorded a result reads as NOLT_OK.
  return GetU32(list, kStatusId, &r) ? r : NOLT_OK;
}

// Removes every object with that index, of any kind except the two registry kinds, and reports
// NOLT_E_OBJECT_NOT_FOUND when none was removed.
NOLT_RESULT NOLT_ParList_RemoveObjectByIndex(NOLT_ParList* list, uint16_t index) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  if (list == nullptr) return NOLT_E_INVALID_PARAMETER;
  bool removed = false;
  for (TD_Node* c = TD_GetFirstChild(list, nullptr, 0); c != nullptr;) {
    // The next sibling is fetched before a node is freed, because the loop cannot step on from a
    // freed node.
    TD_Node* next = TD_GetNextSibling(c, nullptr);
    const uint32_t id = TD_GetId(c, nullptr);
    const uint32_t kind = KindOf(id);
    if (IsObjectId(id) && IndexOf(id) == index && kind != NOLT_OBJECT_REGISTRY &&
        kind != NOLT_OBJECT_REGISTRY_READER) {
      TD_FreeNode(c, nullptr);
      removed = true;
    }
    c = next;
  }
  return Record(list, removed ? NOLT_OK : NOLT_E_OBJECT_NOT_FOUND);
}

NOLT_RESULT NOLT_ParList_RemoveObject(NOLT_ParList* list, NOLT_Object* object) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  if (list == nullptr) return NOLT_E_INVALID_PARAMETER;
  // Any direct child is removed, whatever its kind.
  if (!IsChildOf(list, object)) return Record(list, NOLT_E_OBJECT_NOT_FOUND);
  TD_FreeNode(object, nullptr);
  return Record(list, NOLT_OK);
}

// Subnodes are the non-object children of the list, or of an object when one is given; a given
// node that is not an object is refused.
TD_Node* NOLT_GetFirstSubnode(NOLT_ParList* list, NOLT_Object* object) {
  if (!Initialized() || list == nullptr) return nullptr;
  TD_Node* parent = object == nullptr ? list : object;
  if (object != nullptr && !IsObjectId(TD_GetId(object, nullptr))) {
    RecordStatus(list, NOLT_E_OBJECT_NOT_FOUND);
    return nullptr;
  }
  TD_Node* node = Subnode(TD_GetFirstChild(parent, nullptr, 0));
  RecordStatus(list, node == nullptr ? NOLT_E_OBJECT_NOT_FOUND : NOLT_OK);
  return node;
}

TD_Node* NOLT_GetNextSubnode(NOLT_ParList* list, TD_Node* node) {
  if (!Initialized() || list == nullptr) return nullptr;
  // A null node gives no next subnode and records NOLT_E_OBJECT_NOT_FOUND.
  TD_Node* next = node == nullptr ? nullptr : Subnode(TD_GetNextSibling(node, nullptr));
  RecordStatus(list, next == nullptr ? NOLT_E_OBJECT_NOT_FOUND : NOLT_OK);
  return next;
}

}  // extern "C"
