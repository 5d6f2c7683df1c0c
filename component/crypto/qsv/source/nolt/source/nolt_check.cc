// Object checks against a prepared registry set: hash lists (mode 1) and
// embedded signatures verified with keys of the set (mode 2).
#include <cstdlib>

#include "nolt_registry_internal.h"

namespace nolt {
namespace {

// Mode and position are read and written as user properties, offset by kUserPropertyBase from the
// numbers the header gives.
constexpr uint32_t kModeProperty = kUserPropertyBase + NOLT_PROPERTY_MODE;
constexpr uint32_t kPositionProperty = kUserPropertyBase + NOLT_PROPERTY_POSITION;

// Only these three kinds are checked; every other child, registry and buffer objects included, is
// removed from the working copy before the passes start.
bool IsCheckableKind(uint32_t kind) {
  return kind == NOLT_OBJECT_FILE || kind == NOLT_OBJECT_READER || kind == NOLT_OBJECT_DATA;
}

// A working copy links back to the caller's object through a pointer-wide value under kOriginalId;
// a missing or wrongly sized value yields null, and the callers then touch only the copy.
TD_Node* OriginalOf(TD_Node* copy) {
  uintptr_t address = 0;
  TD_Value* v = TD_FindValue(copy, nullptr, kOriginalId);
  if (v == nullptr || TD_GetValue(v, &address, sizeof(address)) != sizeof(address)) return nullptr;
  return reinterpret_cast<TD_Node*>(address);
}

// State shared by every pass: the caller's list stays as given, while working holds copies of the
// checkable objects and shrinks as each one is verified, so whatever is left at the end has
// failed.
struct Check {
  TD_Node* context;
  const NoltContextMethods* m;
  TD_Node* list;
  TD_Node* working;
};

// A size of 0 accepts a block of any length; otherwise the block must have exactly that many
// bytes. A missing block also gives false.
bool CopyBlock(TD_Node* from, TD_Node* to, uint32_t id, size_t size) {
  Bytes b;
  return GetBlock(from, id, &b) && (size == 0 || b.size() == size) &&
         SetBlock(to, id, b.data(), static_cast<uint32_t>(b.size()));
}

// Records the verification on the caller's object and drops the copy.
[[nodiscard]] NOLT_RESULT Verified(const Check& c, TD_Node* copy, uint32_t mode) {
  TD_Node* original = OriginalOf(copy);
  if (original != nullptr) {
    // A signature verification must leave the 32-byte signed hash, the signature block and its
    // 8-byte offset on the copy; if one is missing, the error returns before the copy is freed, so
    // it stays in the working list as a failure.
    if (mode == 2) {
      if (!CopyBlock(copy, original, c.m->signedHashPropertyId, 32)) return NOLT_E_HASH_NOT_FOUND;
      if (!CopyBlock(copy, original, c.m->signatureBlockPropertyId, 0) ||
          !CopyBlock(copy, original, c.m->signatureOffsetPropertyId, 8)) {
        return NOLT_E_SIGNATURE_NOT_FOUND;
      }
    }
    // The object hash is copied when present; its absence does not stop the verification.
    static_cast<void>(CopyBlock(copy, original, c.m->hashPropertyId, 0));
    // The mode, 1 or 2, goes under the generic mode property and also under the context's own mode
    // property number.
    if (!SetBlock(original, kModeProperty, &mode, 4) ||
        !SetBlock(original, kUserPropertyBase + c.m->modePropertyNumber, &mode, 4)) {
      return NOLT_E_UNKNOWN;
    }
    // With its status removed, the caller's object reads as verified, as the header describes.
    TD_RemoveValue(original, nullptr, kStatusId);
  }
  // The copy is freed even when no original was found, so a verified object is not tried again by
  // later passes.
  TD_FreeNode(copy, nullptr);
  return NOLT_OK;
}

bool ElementMatches(const Bytes& element, const Bytes& hash) {
  // Only a whole hash matches: a short element would accept any hash that
  // merely starts with it.
  return !element.empty() && element == hash;
}

// Compares one working copy with one registry's hash list; success verifies
// the object.
[[nodiscard]] NOLT_RESULT CompareWithRegistry(const Check& c, TD_Node* copy, TD_Node* registry) {
  // Position is an optional 4-byte property naming one hash-list element; -1 lets any element
  // match.
  int32_t position = -1;
  Bytes p;
  if (GetBlock(copy, kPositionProperty, &p) && p.size() == 4) std::memcpy(&position, p.data(), 4);
  // The status is set before any step that can fail, so every early return leaves
  // NOLT_E_HASH_NOT_FOUND on the copy unless a more specific one replaces it.
  static_cast<void>(SetU32(copy, kStatusId, NOLT_E_HASH_NOT_FOUND));
  Bytes hash;
  if (ObjectHash(c.context, copy, &hash) != NOLT_OK || hash.size() != 32) {
    return NOLT_E_HASH_NOT_FOUND;
  }
  TD_Node* original = OriginalOf(copy);
  // The computed hash is recorded on the caller's object even when no element matches.
  if (original != nullptr)
    static_cast<void>(SetBlock(original, c.m->hashPropertyId, hash.data(), 32));
  bool match = false;
  TD_Value* array = TD_FindValue(registry, nullptr, kHashListId);
  if (array != nullptr) {
    const uint32_t count = TD_ArrayCount(array);
    // Here the position is a zero-based index: with three elements, position 3 is past the end and
    // the copy's status becomes NOLT_E_NO_FREE_INDEX.
    if (position >= 0 && static_cast<uint32_t>(position) >= count) {
      static_cast<void>(SetU32(copy, kStatusId, NOLT_E_NO_FREE_INDEX));
      return NOLT_E_HASH_NOT_FOUND;
    }
    const uint32_t first = position >= 0 ? static_cast<uint32_t>(position) : 0;
    // With a position exactly one element is compared, otherwise all of them until the first
    // match.
    const uint32_t end = position >= 0 ? first + 1 : count;
    for (uint32_t i = first; i < end && !match; ++i) {
      // The first read, without a buffer, is taken as the element's length; the element counts
      // only when the second read returns all of it.
      Bytes element(TD_ArrayGet(array, i, nullptr, 0));
      if (!element.empty() &&
          TD_ArrayGet(array, i, element.data(), static_cast<uint32_t>(element.size())) ==
              element.size()) {
        match = ElementMatches(element, hash);
      }
    }
  } else {
    int32_t place = 0;
    // Without a hash array each child of the registry is an element; place counts from 1, so
    // position 1 names the first child and position 0 reaches none.
    bool reached = position < 0;
    for (TD_Node* e = TD_GetFirstChild(registry, nullptr, 0); e != nullptr && !match;
         e = TD_GetNextSibling(e, nullptr)) {
      ++place;
      if (position >= 0 && place != position) continue;
      reached = true;
      Bytes element;
      match = GetBlock(e, 0, &element) && ElementMatches(element, hash);
    }
    // No child sat at the requested place, for example position 4 in a registry with three
    // children.
    if (!reached) {
      static_cast<void>(SetU32(copy, kStatusId, NOLT_E_NO_FREE_INDEX));
      return NOLT_E_HASH_NOT_FOUND;
    }
  }
  if (!match) return NOLT_E_HASH_NOT_FOUND;
  return Verified(c, copy, 1);
}

// Verifies one copy's embedded signature with a key list.
[[nodiscard]] NOLT_RESULT CheckSignature(const Check& c, TD_Node* copy, TD_Node* keys) {
  // On any failure, including one inside Verified after a good signature, the copy keeps that
  // result as its status and stays in the working list.
  NOLT_RESULT r = VerifyWithKeys(c.context, c.m, copy, keys);
  if (r == NOLT_OK) r = Verified(c, copy, 2);
  if (r != NOLT_OK) static_cast<void>(SetU32(copy, kStatusId, r));
  return r;
}

std::vector<TD_Node*> Registries(TD_Node* context, uint32_t type) {
  return ChildrenOf(TypedNode(context, type));
}

std::vector<TD_Node*> Intermediates(TD_Node* context) {
  return ChildrenOf(SetNode(context, kIntermediateGroup));
}

// True while any object copy is still in the working list, i.e. not yet verified.
bool Remaining(const Check& c) {
  for (TD_Node* o = TD_GetFirstChild(c.working, nullptr, 0); o != nullptr;
       o = TD_GetNextSibling(o, nullptr)) {
    if (IsObjectId(TD_GetId(o, nullptr))) return true;
  }
  return false;
}

// Objects that carry their own attribute node: their types only.
void CheckWithOwnAttributes(const Check& c, uint32_t requested) {
  // Copies without an attribute node are passed over here and left for the list-wide passes that
  // follow.
  for (TD_Node* o = TD_GetFirstChild(c.working, nullptr, 0); o != nullptr;) {
    // The next sibling is taken first because the current copy may be freed by Verified or below.
    TD_Node* next = TD_GetNextSibling(o, nullptr);
    TD_Node* attributes = nullptr;
    for (TD_Node* a = TD_GetFirstChild(o, nullptr, 0); a != nullptr;
         a = TD_GetNextSibling(a, nullptr)) {
      // If a copy has several attribute nodes, the last one found decides its types.
      if ((TD_GetId(a, nullptr) & TD_ID_MASK) == kAttributeNodeId) attributes = a;
    }
    if (attributes == nullptr) {
      o = next;
      continue;
    }
    const std::vector<uint32_t> types = TypesFor(c.context, attributes, requested);
    if (types.empty()) {
      // Leaves the working list with its status on the caller's object.
      TD_Node* original = OriginalOf(o);
      if (original != nullptr)
        static_cast<void>(SetU32(original, kStatusId, NOLT_E_INVALID_OBJECT_TYPE));
      // Once freed, the copy no longer counts as remaining, so no later pass tries it.
      TD_FreeNode(o, nullptr);
      o = next;
      continue;
    }
    bool done = false;
    for (uint32_t type : types) {
      // For each registry of a type the hash list is tried first; on a miss, the signature is
      // tried with that type's keys from each intermediate registry in turn, and the first success
      // ends the search for this copy.
      for (TD_Node* registry : Registries(c.context, type)) {
        if (CompareWithRegistry(c, o, registry) == NOLT_OK) {
          done = true;
          break;
        }
        for (TD_Node* intermediate : Intermediates(c.context)) {
          TD_Node* keys = NewKeyList(intermediate, type, c.list);
          // An intermediate that yields no key list is skipped.
          if (keys == nullptr) continue;
          done = CheckSignature(c, o, keys) == NOLT_OK;
          TD_FreeNode(keys, nullptr);
          if (done) break;
        }
        if (done) break;
      }
      if (done) break;
    }
    o = next;
  }
}

// Types here come from the attributes of the whole list. last is reset for each registry, so the
// result reflects the latest registry tried; with no type or no registry it stays NOLT_OK although
// copies remain.
[[nodiscard]] NOLT_RESULT CheckHashLists(const Check& c, uint32_t requested) {
  NOLT_RESULT last = NOLT_OK;
  for (uint32_t type : TypesFor(c.context, c.list, requested)) {
    for (TD_Node* registry : Registries(c.context, type)) {
      last = NOLT_OK;
      for (TD_Node* o = TD_GetFirstChild(c.working, nullptr, 0); o != nullptr;) {
        TD_Node* next = TD_GetNextSibling(o, nullptr);
        if (IsObjectId(TD_GetId(o, nullptr)) && CompareWithRegistry(c, o, registry) != NOLT_OK) {
          last = NOLT_E_HASH_NOT_FOUND;
        }
        o = next;
      }
      // Stops as soon as every copy has been verified.
      if (!Remaining(c)) return NOLT_OK;
    }
  }
  return last;
}

// Tries every remaining copy with one key list; true when none remains.
bool TrySignatures(const Check& c, TD_Node* keys) {
  for (TD_Node* o = TD_GetFirstChild(c.working, nullptr, 0); o != nullptr;) {
    TD_Node* next = TD_GetNextSibling(o, nullptr);
    if (IsObjectId(TD_GetId(o, nullptr))) static_cast<void>(CheckSignature(c, o, keys));
    o = next;
  }
  // Failures only set statuses on the copies; the return value tells whether any copy is still
  // unverified.
  return !Remaining(c);
}

// Key lists are tried from the intermediates, last one first, then the master's intermediate-type
// keys, then the built-in registry's master-type keys; each step sees only the copies the earlier
// ones left.
[[nodiscard]] NOLT_RESULT CheckSignatures(const Check& c) {
  const std::vector<TD_Node*> intermediates = Intermediates(c.context);
  for (auto it = intermediates.rbegin(); it != intermediates.rend(); ++it) {
    TD_Node* keys = NewKeyList(*it, 0, c.list);
    // A missing key list ends this pass with NOLT_E_NO_MEMORY, whereas the per-type lists in
    // CheckWithOwnAttributes are skipped.
    if (keys == nullptr) return NOLT_E_NO_MEMORY;
    const bool done = TrySignatures(c, keys);
    TD_FreeNode(keys, nullptr);
    if (done) return NOLT_OK;
  }
  TD_Node* master = SetNode(c.context, kMasterGroup);
  if (master != nullptr) {
    TD_Node* keys = NewKeyList(master, NOLT_REGISTRY_INTERMEDIATE, nullptr);
    if (keys == nullptr) return NOLT_E_NO_MEMORY;
    const bool done = TrySignatures(c, keys);
    TD_FreeNode(keys, nullptr);
    if (done) return NOLT_OK;
  }
  const uint8_t* image = nullptr;
  uint32_t length = 0;
  TD_Node* builtin = nullptr;
  NOLT_RESULT r = c.m->getBuiltinRegistry(&image, &length);
  // The built-in registry is parsed anew on each call and freed right after its key list is built.
  if (r == NOLT_OK) r = ReadRegistryImage(c.m, image, length, 0, nullptr, &builtin);
  if (r != NOLT_OK) return r;
  TD_Node* keys = NewKeyList(builtin, NOLT_REGISTRY_MASTER, nullptr);
  TD_FreeNode(builtin, nullptr);
  if (keys == nullptr) return NOLT_E_NO_MEMORY;
  const bool done = TrySignatures(c, keys);
  TD_FreeNode(keys, nullptr);
  // Copies left after the built-in keys make the pass fail with NOLT_E_OBJECT_LIST.
  return done ? NOLT_OK : NOLT_E_OBJECT_LIST;
}

// Copies the statuses of the copies still in the working list to their
// caller's objects (verified ones were recorded as they went).
void CopyBackRemaining(const Check& c) {
  for (TD_Node* o = TD_GetFirstChild(c.working, nullptr, 0); o != nullptr;
       o = TD_GetNextSibling(o, nullptr)) {
    TD_Node* original = OriginalOf(o);
    uint32_t status = 0;
    // Copies without a status leave their caller's object as it is.
    if (original != nullptr && GetU32(o, kStatusId, &status)) {
      static_cast<void>(SetU32(original, kStatusId, status));
    }
  }
}

}  // namespace
}  // namespace nolt

using namespace nolt;

extern "C" {

NOLT_RESULT NOLT_CheckObjects(NOLT_Context* context, NOLT_ParList* list, uint32_t type) {
  // A null list has nowhere to hold statuses, so only the return code reports the error.
  if (list == nullptr) return Initialized() ? NOLT_E_INVALID_PARAMETER : NOLT_E_NOT_INITIALIZED;
  if (!Initialized()) {
    SetAllStatuses(list, NOLT_E_NOT_INITIALIZED);
    return NOLT_E_NOT_INITIALIZED;
  }
  if (context == nullptr) {
    SetAllStatuses(list, NOLT_E_INVALID_PARAMETER);
    return NOLT_E_INVALID_PARAMETER;
  }
  const NoltContextMethods* m = MethodsOf(context);
  if (m == nullptr) return NOLT_E_NO_METHODS;
  bool any = false;
  for (TD_Node* o = TD_GetFirstChild(list, nullptr, 0); o != nullptr;
       o = TD_GetNextSibling(o, nullptr)) {
    const uint32_t id = TD_GetId(o, nullptr);
    if (!IsObjectId(id) || !IsCheckableKind(KindOf(id))) continue;
    any = true;
    // Earlier mode marks are cleared first, so an object that fails this check cannot still look
    // verified from a previous run.
    TD_RemoveValue(o, nullptr, kModeProperty);
    TD_RemoveValue(o, nullptr, kUserPropertyBase + m->modePropertyNumber);
  }
  // A list without a single file, reader or data object fails as a whole.
  if (!any) {
    SetAllStatuses(list, NOLT_E_OBJECT_NOT_FOUND);
    return NOLT_E_OBJECT_NOT_FOUND;
  }
  TD_Node* working = MakeWorkingCopy(list);
  if (working == nullptr) {
    SetAllStatuses(list, NOLT_E_DATA_PROCESSING);
    return NOLT_E_DATA_PROCESSING;
  }
  // Only checkable objects take part; everything else leaves the copy.
  for (TD_Node* o = TD_GetFirstChild(working, nullptr, 0); o != nullptr;) {
    TD_Node* next = TD_GetNextSibling(o, nullptr);
    const uint32_t id = TD_GetId(o, nullptr);
    if (!IsObjectId(id) || !IsCheckableKind(KindOf(id))) {
      TD_FreeNode(o, nullptr);
    } else if (TD_FindValue(o, nullptr, kStatusId) == nullptr) {
      // A copy without a status starts with NOLT_E_HASH_NOT_FOUND, so one that no pass touches
      // still has a failure to copy back.
      static_cast<void>(SetU32(o, kStatusId, NOLT_E_HASH_NOT_FOUND));
    }
    o = next;
  }
  const Check c{context, m, list, working};
  NOLT_RESULT r = NOLT_OK;
  // The passes go from most specific to most general, each seeing only what the previous left: own
  // attributes, list-wide hash lists, then signatures.
  CheckWithOwnAttributes(c, type);
  if (Remaining(c)) r = CheckHashLists(c, type);
  if (Remaining(c)) r = CheckSignatures(c);
  // A pass can return NOLT_OK with copies left, as CheckHashLists does when no registry fits; this
  // turns that case into a failure.
  if (Remaining(c) && r == NOLT_OK) r = NOLT_E_OBJECT_LIST;
  CopyBackRemaining(c);
  const bool all = !Remaining(c);
  TD_FreeNode(working, nullptr);
  // When every copy was verified the result is NOLT_OK whatever the passes returned; otherwise it
  // is the latest pass's failure.
  return all ? NOLT_OK : r;
}

// Works on the caller's list directly, without a working copy, and leaves mode properties alone.
NOLT_RESULT NOLT_CheckObjectSignatures(NOLT_Context* context, NOLT_ParList* list, TD_Node* keys) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  const NoltContextMethods* m = MethodsOf(context);
  if (m == nullptr || list == nullptr) return NOLT_E_INVALID_PARAMETER;
  bool any = false;
  NOLT_RESULT result = NOLT_OK;
  for (TD_Node* o = TD_GetFirstChild(list, nullptr, 0); o != nullptr;
       o = TD_GetNextSibling(o, nullptr)) {
    any = true;
    // Children that are not reader objects get NOLT_E_SIGNATURE_NOT_VALID as their status without
    // changing the returned result.
    NOLT_RESULT status = NOLT_E_SIGNATURE_NOT_VALID;
    if (KindOf(TD_GetId(o, nullptr)) == NOLT_OBJECT_READER && IsObjectId(TD_GetId(o, nullptr))) {
      status = VerifyWithKeys(context, m, o, keys);
      if (status != NOLT_OK) result = status;
    }
    // Unlike NOLT_CheckObjects, a verified object here carries NOLT_OK as its status rather than
    // none.
    static_cast<void>(SetU32(o, kStatusId, status));
  }
  // The result is the last reader failure, or NOLT_OK if every reader verified; an empty list is
  // rejected.
  return any ? result : NOLT_E_INVALID_PARAMETER;
}

}  // extern "C"
