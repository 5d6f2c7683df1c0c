// The registry set of a context (built-in -> master -> intermediate -> typed
// registries) and the registry operations of the interface.
#include <algorithm>
#include <cstdlib>
#include <set>

#include "nolt_registry_internal.h"

namespace nolt {
namespace {

// Owns one tree and frees it on destruction unless release() has handed it out, so every early
// return drops half-built trees.
struct TreeHolder {
  TD_Node* node = nullptr;
  ~TreeHolder() {
    if (node != nullptr) TD_FreeNode(node, nullptr);
  }
  TD_Node* release() {
    TD_Node* n = node;
    node = nullptr;
    return n;
  }
};

// Registry-bearing kinds: their statuses are reset before a preparation and marked
// NOLT_E_INVALID_OBJECT_TYPE when they are left unused.
bool IsRegistryObjectKind(uint32_t kind) {
  return kind == NOLT_OBJECT_REGISTRY || kind == NOLT_OBJECT_REGISTRY_READER ||
         kind == NOLT_OBJECT_FILE_BUFFER || kind == NOLT_OBJECT_BUFFER;
}

// Only these kinds are read as registry candidates by FindRegistry.
bool IsReadableKind(uint32_t kind) {
  return kind == NOLT_OBJECT_REGISTRY_READER || kind == NOLT_OBJECT_BUFFER;
}

// Hash of an image recorded on a registry tree or cache entry.
bool HashEquals(TD_Node* node, uint32_t id, const Bytes& hash) {
  Bytes recorded;
  return GetBlock(node, id, &recorded) && recorded == hash;
}

// Context children of class kImageHashId form a cache of image hashes whose signatures already
// verified, so FindRegistry skips key verification for them.
bool InVerifiedCache(TD_Node* context, const Bytes& hash) {
  for (TD_Node* c = TD_GetFirstChild(context, nullptr, 0); c != nullptr;
       c = TD_GetNextSibling(c, nullptr)) {
    if ((TD_GetId(c, nullptr) & 0x7FFF0000u) == kImageHashId && HashEquals(c, 0, hash)) {
      return true;
    }
  }
  return false;
}

// Each cached hash becomes a new context child under a free index of that class.
bool AddToVerifiedCache(TD_Node* context, const Bytes& hash) {
  uint16_t index = 0;
  return FreeChildIndex(context, kImageHashId, &index) &&
         TD_CreateNode(context, nullptr, kImageHashId + index, hash.data(),
                       static_cast<uint32_t>(hash.size())) != nullptr;
}

// Registry trees that already hold an image of that hash: the children of a
// set node, or the node itself for the master.
bool KnownIn(TD_Node* set, bool set_is_registry, const Bytes& hash) {
  if (set == nullptr) return false;
  // The master is a single registry, so its own recorded hash is compared.
  if (set_is_registry) return HashEquals(set, kImageHashId, hash);
  for (TD_Node* r = TD_GetFirstChild(set, nullptr, 0); r != nullptr;
       r = TD_GetNextSibling(r, nullptr)) {
    if (HashEquals(r, kImageHashId, hash)) return true;
  }
  return false;
}

// Where a search takes its verifying keys from.
enum class KeySource { kBuiltin, kMaster, kIntermediates };

// Holds the parameters of one search. The Prepare functions take it by value and set the type, key
// source and set for their stage, so changes do not leak between stages. `tried` points to the set
// of objects already examined in the current stage.
struct Search {
  TD_Node* context;
  const NoltContextMethods* m;
  TD_Node* working;  // working copy of the caller's list
  TD_Node* used;     // objects that were used, moved out of the working copy
  uint32_t type;
  KeySource source;
  TD_Node* filter;      // attribute filter for intermediate keys, or null
  TD_Node* set;         // where registries of the type already are, or null
  bool set_is_registry; // `set` is the registry itself (the master)
  bool caller_type;     // base / additional rules apply
  std::set<TD_Node*>* tried;
};

// The key lists a search verifies with, in order; freed by the caller.
[[nodiscard]] NOLT_RESULT KeyLists(const Search& s, std::vector<TD_Node*>* lists) {
  // Builds one key list for `usage` and keeps it; returns false when NewKeyList fails.
  auto add = [&](TD_Node* registry, uint32_t usage, TD_Node* filter) {
    TD_Node* list = NewKeyList(registry, usage, filter);
    if (list == nullptr) return false;
    lists->push_back(list);
    return true;
  };
  switch (s.source) {
    case KeySource::kBuiltin: {
      const uint8_t* image = nullptr;
      uint32_t length = 0;
      // The built-in image comes from the context methods and is parsed for each search; the
      // parsed tree is freed when this case returns, after its key list is made.
      NOLT_RESULT r = s.m->getBuiltinRegistry(&image, &length);
      TreeHolder builtin;
      if (r == NOLT_OK) r = ReadRegistryImage(s.m, image, length, 0, nullptr, &builtin.node);
      if (r != NOLT_OK) return r;
      return add(builtin.node, s.type, nullptr) ? NOLT_OK : NOLT_E_NO_MEMORY;
    }
    case KeySource::kMaster: {
      TD_Node* master = SetNode(s.context, kMasterGroup);
      // Intermediates cannot be verified before a master exists.
      if (master == nullptr) return NOLT_E_REGISTRY_SET_NOT_INITIALIZED;
      return add(master, s.type, nullptr) ? NOLT_OK : NOLT_E_NO_MEMORY;
    }
    case KeySource::kIntermediates: {
      // Builds one key list per intermediate registry, all narrowed by the search's filter. With
      // no intermediates the vector stays empty, and no object can verify.
      TD_Node* node = SetNode(s.context, kIntermediateGroup);
      for (TD_Node* r = node == nullptr ? nullptr : TD_GetFirstChild(node, nullptr, 0);
           r != nullptr; r = TD_GetNextSibling(r, nullptr)) {
        if (!add(r, s.type, s.filter)) return NOLT_E_NO_MEMORY;
      }
      return NOLT_OK;
    }
  }
  return NOLT_E_UNKNOWN;
}

void FreeLists(std::vector<TD_Node*>* lists) {
  for (TD_Node* l : *lists) TD_FreeNode(l, nullptr);
  lists->clear();
}

// Moves an object that was used out of the working copy.
void MarkUsed(const Search& s, TD_Node* object, NOLT_RESULT status) {
  static_cast<void>(SetU32(object, kStatusId, status));
  static_cast<void>(SetU32(object, kRegistryTypeId, s.type));
  TD_DetachNode(object, nullptr);
  if (TD_AttachNode(s.used, nullptr, object, 0) == nullptr) {
    // Ids are unique in the caller's list, so this only fails on a broken
    // list; keep the object where its status is still copied back.
    TD_AttachNode(s.working, nullptr, object, 0);
  }
}

// The registry bytes of an object: the whole image, or with `signed_only`
// the bytes before its signature block.
[[nodiscard]] NOLT_RESULT ObjectImage(const Search& s, TD_Node* object, bool signed_only,
                                      Bytes* image) {
  NOLT_RESULT r = ReadObjectBytes(object, kMaxRegistryImage, image);
  if (r != NOLT_OK) return r;
  if (image->empty()) return NOLT_E_INVALID_BUFFER;
  if (signed_only) {
    Bytes offset;
    uint64_t at = image->size();
    if (GetBlock(object, s.m->signatureOffsetPropertyId, &offset) && offset.size() == 8) {
      std::memcpy(&at, offset.data(), 8);
    }
    if (at > image->size()) return NOLT_E_INVALID_PARAMETER;
    image->resize(static_cast<size_t>(at));
  }
  return NOLT_OK;
}

// Finds and verifies one registry of the search's type among the objects
// without children. On success the tree (carrying the image hash) and its
// object come back; NOLT_E_ALREADY_IN_SET when an object holds an image
// already in the set.
[[nodiscard]] NOLT_RESULT FindRegistry(const Search& s, TD_Node** tree, TD_Node** used_object) {
  *tree = nullptr;
  std::vector<TD_Node*> keys;
  // Key lists are built at most once per call, and only when some object needs verifying.
  bool keys_made = false;
  NOLT_RESULT result = NOLT_E_REGISTRY_NOT_FOUND;
  for (TD_Node* o = TD_GetFirstChild(s.working, nullptr, 0); o != nullptr;) {
    TD_Node* next = TD_GetNextSibling(o, nullptr);
    const uint32_t id = TD_GetId(o, nullptr);
    const uint32_t kind = KindOf(id);
    if (!IsObjectId(id) || !IsReadableKind(kind) || TD_GetFirstChild(o, nullptr, 0) != nullptr ||
        s.tried->count(o) != 0) {
      o = next;
      continue;
    }
    // The object is marked before any check, so if it is refused here, later calls of the same
    // stage do not read it again.
    s.tried->insert(o);
    Bytes hash;
    const NOLT_RESULT hashed = ObjectHash(s.context, o, &hash);
    if (hashed == NOLT_OK && KnownIn(s.set, s.set_is_registry, hash)) {
      // A known image needs no new tree; its object counts as used, and LoadEach asks again.
      MarkUsed(s, o, NOLT_OK);
      result = NOLT_E_ALREADY_IN_SET;
      break;
    }
    Bytes image;
    RegistryHeader header;
    NOLT_RESULT r = ObjectImage(s, o, false, &image);
    if (r == NOLT_OK) r = ReadRegistryImage(s.m, image.data(), image.size(), s.type, &header,
                                            nullptr);
    // A hashing failure is reported only once the header has been read.
    if (r == NOLT_OK && hashed != NOLT_OK) r = hashed;
    if (r == NOLT_OK && !InVerifiedCache(s.context, hash)) {
      if (!keys_made) {
        keys_made = true;
        const NOLT_RESULT k = KeyLists(s, &keys);
        if (k != NOLT_OK) {
          FreeLists(&keys);
          return k;
        }
      }
      // The result stays NOLT_E_KEY_NOT_FOUND when every key list is empty.
      r = NOLT_E_KEY_NOT_FOUND;
      for (TD_Node* list : keys) {
        if (TD_GetFirstChild(list, nullptr, 0) == nullptr) continue;
        r = VerifyWithKeys(s.context, s.m, o, list);
        if (r == NOLT_OK) break;
      }
      // A verified image is cached, so later searches in this context skip its signature check.
      if (r == NOLT_OK && !AddToVerifiedCache(s.context, hash)) r = NOLT_E_NO_MEMORY;
    }
    TreeHolder read;
    // Only the bytes before the signature block are read into the tree.
    if (r == NOLT_OK) r = ObjectImage(s, o, true, &image);
    if (r == NOLT_OK) {
      r = ReadRegistryImage(s.m, image.data(), image.size(), s.type, &header, &read.node);
    }
    // The hash stored on the tree is what KnownIn compares in later searches.
    if (r == NOLT_OK && !SetBlock(read.node, kImageHashId, hash.data(),
                                  static_cast<uint32_t>(hash.size()))) {
      r = NOLT_E_NO_MEMORY;
    }
    uint32_t tree_type = 0;
    if (r == NOLT_OK && (!GetU32(read.node, kRegistryTypeId, &tree_type) || tree_type != s.type)) {
      // The signature vouches for the header's type only: a tree claiming
      // another type is not taken for that type either.
      r = NOLT_E_INVALID_OBJECT_TYPE;
    }
    // A caller type holds one base registry, which PrepareType attaches at index 0; a further
    // non-additional registry is refused while the typed set has a child at index 0.
    if (r == NOLT_OK && s.caller_type && !header.additional && s.set != nullptr) {
      for (TD_Node* c = TD_GetFirstChild(s.set, nullptr, 0); c != nullptr;
           c = TD_GetNextSibling(c, nullptr)) {
        if (IndexOf(TD_GetId(c, nullptr)) == 0) r = NOLT_E_ANOTHER_BASE_REGISTRY;
      }
    }
    if (r != NOLT_OK) {
      // A registry of another type says nothing new about an object that an
      // earlier search already refused for a reason of its own.
      uint32_t status = NOLT_E_NOT_CHECKED;
      static_cast<void>(GetU32(o, kStatusId, &status));
      // The status is overwritten unless this is only a type mismatch on an object that an earlier
      // search already refused for another reason.
      if (r != NOLT_E_REGISTRY_OBJECT_TYPE || status == NOLT_E_NOT_CHECKED ||
          status == NOLT_E_REGISTRY_OBJECT_TYPE) {
        static_cast<void>(SetU32(o, kStatusId, r));
      }
      o = next;
      continue;
    }
    *tree = read.release();
    *used_object = o;
    MarkUsed(s, o, NOLT_OK);
    result = NOLT_OK;
    break;
  }
  // Key lists are freed on every return after they were built.
  FreeLists(&keys);
  return result;
}

// Re-tags a registry root to `group` with `index` and attaches it.
bool AttachRegistry(TD_Node* parent, TD_Node* tree, uint8_t group, uint16_t index) {
  // The group is read back after it is set, so a failed re-tag is never attached.
  if (TD_SetNodeGroup(tree, nullptr, group, TD_WALK_NO_CHILDREN) != 1 ||
      GroupOf(TD_GetId(tree, nullptr)) != group || TD_SetNodeIndex(tree, nullptr, index) != 1) {
    return false;
  }
  return TD_AttachNode(parent, nullptr, tree, 0) != nullptr;
}

// Attaches a registry under a free index of its set node.
bool AttachUnderFreeIndex(TD_Node* node, TD_Node* tree, uint8_t group) {
  uint16_t index = 0;
  // The free index is taken among the children of `node` that have the tree's id type and `group`.
  return FreeChildIndex(node, TD_MAKE_ID(TD_ID_TYPE(TD_GetId(tree, nullptr)), group << 16),
                        &index) &&
         AttachRegistry(node, tree, group, index);
}

// Finds registries of the search's type until none is left and hands each
// new one to `attach`; a tree that `attach` did not attach is freed. The
// result of the search (or of `attach`) that ended the loop.
template <typename Attach>
[[nodiscard]] NOLT_RESULT LoadEach(const Search& s, Attach attach) {
  for (;;) {
    TreeHolder tree;
    TD_Node* object = nullptr;
    NOLT_RESULT r = FindRegistry(s, &tree.node, &object);
    // The known object was moved out of the working copy, so the next call sees fewer candidates
    // and the loop still ends.
    if (r == NOLT_E_ALREADY_IN_SET) continue;
    if (r != NOLT_OK) return r;
    r = attach(tree.node);
    // A tree that `attach` hung under a parent now belongs to that parent and is released; any
    // other tree is freed at the end of the iteration. The loop normally ends with
    // NOLT_E_REGISTRY_NOT_FOUND once no candidate is left.
    if (TD_GetParent(tree.node, nullptr) != nullptr) tree.release();
    if (r != NOLT_OK) return r;
  }
}

// Tells whether the caller's list holds registry or registry-reader objects; PrepareIntermediates
// extends the type list only when it holds neither.
bool HoldsRegistryObjects(TD_Node* list) {
  for (TD_Node* o = TD_GetFirstChild(list, nullptr, 0); o != nullptr;
       o = TD_GetNextSibling(o, nullptr)) {
    const uint32_t kind = KindOf(TD_GetId(o, nullptr));
    if (IsObjectId(TD_GetId(o, nullptr)) &&
        (kind == NOLT_OBJECT_REGISTRY || kind == NOLT_OBJECT_REGISTRY_READER)) {
      return true;
    }
  }
  return false;
}

// Runs one master search verified with the built-in keys. A master image already in the set is
// success. Finding no master object is also success, but only when a master already exists; with
// no master before or after, the error is returned.
[[nodiscard]] NOLT_RESULT PrepareMaster(Search s) {
  TD_Node* master = SetNode(s.context, kMasterGroup);
  s.type = NOLT_REGISTRY_MASTER;
  s.source = KeySource::kBuiltin;
  s.set = master;
  s.set_is_registry = true;
  TreeHolder tree;
  TD_Node* object = nullptr;
  NOLT_RESULT r = FindRegistry(s, &tree.node, &object);
  if (r == NOLT_E_ALREADY_IN_SET) return NOLT_OK;
  if (r != NOLT_OK) return master != nullptr && r == NOLT_E_REGISTRY_NOT_FOUND ? NOLT_OK : r;
  // A master, once set, is never replaced: a new one is only verified.
  if (master != nullptr) return NOLT_OK;
  if (!AttachRegistry(s.context, tree.node, kMasterGroup, 0)) return NOLT_E_DATA_PROCESSING;
  tree.release();
  return NOLT_OK;
}

// Intermediates are verified with the master's keys and attached under free indexes of the
// intermediate set node, which is created when missing. If that node is left empty, it is removed
// and the search result is returned, so having no intermediates at all fails the preparation.
// Otherwise, running out of candidates counts as success.
[[nodiscard]] NOLT_RESULT PrepareIntermediates(Search s, TD_Node* list) {
  TD_Node* node = SetNode(s.context, kIntermediateGroup);
  if (node == nullptr) {
    node = TD_CreateNode(s.context, nullptr, TD_MAKE_ID(1, kIntermediateGroup << 16), nullptr, 0);
    if (node == nullptr) return NOLT_E_NO_MEMORY;
  }
  s.type = NOLT_REGISTRY_INTERMEDIATE;
  s.source = KeySource::kMaster;
  s.set = node;
  // Each new intermediate extends the context's type list only when the caller's list has no
  // registry objects of its own.
  const bool extend = !HoldsRegistryObjects(list);
  const NOLT_RESULT r = LoadEach(s, [&](TD_Node* tree) -> NOLT_RESULT {
    if (!AttachUnderFreeIndex(node, tree, kIntermediateGroup)) return NOLT_E_DATA_PROCESSING;
    return extend ? ExtendTypeList(s.context, tree) : NOLT_OK;
  });
  if (TD_GetFirstChild(node, nullptr, 0) == nullptr) {
    TD_FreeNode(node, nullptr);
    return r;
  }
  return r == NOLT_E_REGISTRY_NOT_FOUND ? NOLT_OK : r;
}

// Loads the registries of one caller type; NOLT_E_REGISTRY_NOT_FOUND when
// the type has none.
[[nodiscard]] NOLT_RESULT PrepareType(Search s, uint32_t type) {
  TD_Node* node = TypedNode(s.context, type);
  if (node == nullptr) {
    node = TD_CreateNode(s.context, nullptr, TD_MAKE_ID(1, (kTypedGroup << 16) | (type & 0xFFFFu)),
                         nullptr, 0);
    if (node == nullptr || !SetU32(node, kRegistryTypeId, type)) {
      if (node != nullptr) TD_FreeNode(node, nullptr);
      return NOLT_E_DATA_PROCESSING;
    }
  }
  s.type = type;
  s.source = KeySource::kIntermediates;
  s.set = node;
  s.caller_type = true;
  const NOLT_RESULT r = LoadEach(s, [&](TD_Node* tree) -> NOLT_RESULT {
    const bool attached = TD_FindValue(tree, nullptr, kAdditionalId) != nullptr
                              ? AttachUnderFreeIndex(node, tree, kTypedGroup)
                              : AttachRegistry(node, tree, kTypedGroup, 0);
    return attached ? NOLT_OK : NOLT_E_DATA_PROCESSING;
  });
  // An empty typed node is removed, so a null TypedNode means the type has no registries.
  const bool has = TD_GetFirstChild(node, nullptr, 0) != nullptr;
  if (!has) TD_FreeNode(node, nullptr);
  if (r == NOLT_E_REGISTRY_NOT_FOUND) return has ? NOLT_OK : r;
  return r;
}

// Runs the master stage, then the intermediates, then each type from TypesFor, and stops at the
// first error of the first two stages. The master and intermediate stages keep their own tried
// sets, and each type gets a fresh one. The result is NOLT_OK when any requested type has
// registries in the context afterward, counting earlier preparations, or when the last type had
// none. Otherwise it is the last type's error. No types at all gives NOLT_OK.
[[nodiscard]] NOLT_RESULT Prepare(TD_Node* context, const NoltContextMethods* m, TD_Node* list,
                                  TD_Node* working, TD_Node* used, uint32_t requested) {
  std::set<TD_Node*> tried_master, tried_intermediate;
  // The caller's list doubles as the attribute filter for intermediate keys.
  Search s{context, m, working, used, 0, KeySource::kBuiltin, list, nullptr, false, false,
           &tried_master};
  NOLT_RESULT r = PrepareMaster(s);
  if (r != NOLT_OK) return r;
  s.tried = &tried_intermediate;
  r = PrepareIntermediates(s, list);
  if (r != NOLT_OK) return r;
  const std::vector<uint32_t> types = TypesFor(context, list, requested);
  bool any = false;
  NOLT_RESULT last = NOLT_OK;
  for (uint32_t type : types) {
    std::set<TD_Node*> tried;
    s.tried = &tried;
    last = PrepareType(s, type);
    any = any || TypedNode(context, type) != nullptr;
  }
  return any || last == NOLT_E_REGISTRY_NOT_FOUND ? NOLT_OK : last;
}

// Every registry object left unused gets "Invalid object type"; the used
// ones go back into the working copy for the statuses to be copied.
[[nodiscard]] NOLT_RESULT CleanUp(TD_Node* working, TD_Node* used) {
  NOLT_RESULT result = NOLT_OK;
  for (TD_Node* o = TD_GetFirstChild(working, nullptr, 0); o != nullptr;
       o = TD_GetNextSibling(o, nullptr)) {
    const uint32_t id = TD_GetId(o, nullptr);
    if (!IsObjectId(id) || !IsRegistryObjectKind(KindOf(id))) continue;
    uint32_t status = 0;
    // Only statuses that say nothing yet (missing, NOLT_OK or NOLT_E_NOT_CHECKED) are replaced; a
    // specific refusal stays.
    if ((!GetU32(o, kStatusId, &status) || status == NOLT_OK || status == NOLT_E_NOT_CHECKED) &&
        !SetU32(o, kStatusId, NOLT_E_INVALID_OBJECT_TYPE)) {
      result = NOLT_E_UNKNOWN;
    }
  }
  // Used objects return to the working copy so that CopyBackStatuses finds them by id; one that
  // cannot be reattached is freed.
  while (TD_Node* o = TD_GetFirstChild(used, nullptr, 0)) {
    TD_DetachNode(o, nullptr);
    if (TD_AttachNode(working, nullptr, o, 0) == nullptr) TD_FreeNode(o, nullptr);
  }
  return result;
}

bool HasObject(TD_Node* list) {
  for (TD_Node* o = TD_GetFirstChild(list, nullptr, 0); o != nullptr;
       o = TD_GetNextSibling(o, nullptr)) {
    if (IsObjectId(TD_GetId(o, nullptr))) return true;
  }
  return false;
}

// The registry image of a buffer object or a caller's image, read with
// `type` (0: any) into a tree.
[[nodiscard]] NOLT_RESULT ReadImageTree(const NoltContextMethods* m, const void* image,
                                        uint32_t length, uint32_t type, TD_Node** tree) {
  // Rejects an empty image before parsing; `type` 0 reads any registry type.
  if (image == nullptr || length == 0) return NOLT_E_INVALID_PARAMETER;
  return ReadRegistryImage(m, static_cast<const uint8_t*>(image), length, type, nullptr, tree);
}

}  // namespace

}  // namespace nolt

using namespace nolt;

extern "C" {

// Works on a copy of the list, so the caller's objects move nowhere. Only their statuses and
// registry types are copied back at the end, whatever the result.
NOLT_RESULT NOLT_PrepareRegistrySet(NOLT_Context* context, NOLT_ParList* list, uint32_t type) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  const NoltContextMethods* m = MethodsOf(context);
  if (m == nullptr || list == nullptr) return NOLT_E_INVALID_PARAMETER;
  // A list without objects has nothing to prepare, and its statuses stay as they are.
  if (!HasObject(list)) return NOLT_E_OBJECT_NOT_FOUND;
  TD_Node* working = MakeWorkingCopy(list);
  TD_Node* used = TD_CreateNode(nullptr, nullptr, kListRootId, nullptr, 0);
  if (working == nullptr || used == nullptr) {
    if (working != nullptr) TD_FreeNode(working, nullptr);
    if (used != nullptr) TD_FreeNode(used, nullptr);
    // On allocation failure, every object of the caller's list is marked NOLT_E_DATA_PROCESSING.
    SetAllStatuses(list, NOLT_E_DATA_PROCESSING);
    return NOLT_E_DATA_PROCESSING;
  }
  // Statuses of earlier preparations do not carry over.
  for (TD_Node* o = TD_GetFirstChild(working, nullptr, 0); o != nullptr;
       o = TD_GetNextSibling(o, nullptr)) {
    const uint32_t id = TD_GetId(o, nullptr);
    if (IsObjectId(id) && IsRegistryObjectKind(KindOf(id))) {
      static_cast<void>(SetU32(o, kStatusId, NOLT_E_NOT_CHECKED));
    }
  }
  NOLT_RESULT r = Prepare(context, m, list, working, used, type);
  // A failure to mark unused objects turns the result into NOLT_E_UNKNOWN.
  if (CleanUp(working, used) != NOLT_OK) r = NOLT_E_UNKNOWN;
  CopyBackStatuses(working, list);
  TD_FreeNode(working, nullptr);
  TD_FreeNode(used, nullptr);
  return r;
}

// Requires the master and intermediate sets, and for a given type its typed set. With type 0, it
// succeeds when TypesFor gives no types or at least one of them has a set.
NOLT_RESULT NOLT_CheckRegistrySet(NOLT_Context* context, NOLT_ParList* list, uint32_t type) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  if (MethodsOf(context) == nullptr) return NOLT_E_INVALID_PARAMETER;
  if (SetNode(context, kMasterGroup) == nullptr || SetNode(context, kIntermediateGroup) == nullptr) {
    return NOLT_E_REGISTRY_SET_NOT_INITIALIZED;
  }
  if (type != 0) {
    return TypedNode(context, type) != nullptr ? NOLT_OK : NOLT_E_REGISTRY_SET_NOT_INITIALIZED;
  }
  const std::vector<uint32_t> types = TypesFor(context, list, 0);
  if (types.empty()) return NOLT_OK;
  for (uint32_t t : types) {
    if (TypedNode(context, t) != nullptr) return NOLT_OK;
  }
  return NOLT_E_REGISTRY_NOT_FOUND;
}

// Parses the image for `registry_type` and selects keys by usage and filter. The keys come back as
// data objects indexed from 1, each carrying its usage under kRegistryTypeId. Once a type list
// exists, a usage and filter that match no type are refused.
NOLT_RESULT NOLT_ExtractRegistryKeys(NOLT_Context* context, NOLT_ParList* filter, uint32_t usage,
                                     uint32_t registry_type, const void* image, uint32_t length,
                                     NOLT_ParList** keys) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  const NoltContextMethods* m = MethodsOf(context);
  if (m == nullptr || image == nullptr || length == 0 || keys == nullptr) {
    return NOLT_E_INVALID_PARAMETER;
  }
  *keys = nullptr;
  if (SetNode(context, kTypeListGroup) != nullptr && TypesFor(context, filter, usage).empty()) {
    return NOLT_E_INVALID_OBJECT_TYPE;
  }
  TreeHolder tree;
  NOLT_RESULT r = ReadImageTree(m, image, length, registry_type, &tree.node);
  if (r != NOLT_OK) return r;
  TreeHolder selected;
  selected.node = NewKeyList(tree.node, usage, filter);
  if (selected.node == nullptr) return NOLT_E_DATA_PROCESSING;
  if (TD_GetFirstChild(selected.node, nullptr, 0) == nullptr) return NOLT_E_KEY_NOT_FOUND;
  NOLT_ParList* out = nullptr;
  if (NOLT_ParList_Create(&out) != NOLT_OK) return NOLT_E_DATA_PROCESSING;
  uint16_t index = 0;
  for (TD_Node* k = TD_GetFirstChild(selected.node, nullptr, 0); k != nullptr;
       k = TD_GetNextSibling(k, nullptr)) {
    Bytes key;
    TD_Node* object = nullptr;
    // The index is checked before it is incremented, so up to 0xFFFF keys fit. An empty key, or
    // one more than that, fails the whole call and frees the output list.
    if (GetBlock(k, 0, &key) && !key.empty() && index < 0xFFFFu) {
      object = NOLT_ParList_AddObjectData(out, ++index, key.data(),
                                          static_cast<uint32_t>(key.size()));
    }
    uint32_t key_usage = 0;
    if (object == nullptr || !GetU32(k, kRegistryTypeId, &key_usage) ||
        !SetU32(object, kRegistryTypeId, key_usage)) {
      static_cast<void>(NOLT_ParList_Free(out));
      return NOLT_E_DATA_PROCESSING;
    }
  }
  *keys = out;
  return NOLT_OK;
}

// The image, read for any type, must yield exactly one key for the usage and filter. The selection
// extends the context's type list before the key bytes are handed out in std::malloc memory.
NOLT_RESULT NOLT_GetRegistryKey(NOLT_Context* context, NOLT_ParList* filter, uint32_t usage,
                                const void* image, uint32_t length, uint8_t** key,
                                uint32_t* key_length) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  const NoltContextMethods* m = MethodsOf(context);
  if (m == nullptr || key == nullptr || key_length == nullptr) return NOLT_E_INVALID_PARAMETER;
  TreeHolder tree;
  NOLT_RESULT r = ReadImageTree(m, image, length, 0, &tree.node);
  if (r != NOLT_OK) return r;
  TreeHolder selected;
  selected.node = NewKeyList(tree.node, usage, filter);
  if (selected.node == nullptr) return NOLT_E_DATA_PROCESSING;
  TD_Node* first = TD_GetFirstChild(selected.node, nullptr, 0);
  if (first == nullptr) return NOLT_E_KEY_NOT_FOUND;
  if (TD_GetNextSibling(first, nullptr) != nullptr) return NOLT_E_MORE_THAN_ONE_KEY;
  r = ExtendTypeList(context, selected.node);
  if (r != NOLT_OK) return r;
  Bytes bytes;
  if (!GetBlock(first, 0, &bytes) || !HandOut(bytes, key, key_length)) return NOLT_E_NO_MEMORY;
  return NOLT_OK;
}

// Uses the tree already hung under the registry object when its first child carries a registry
// type; otherwise parses a buffer object's bytes. Any other object has no keys. SelectKeys adds to
// `keys`; a negative count is an error and zero means no key matched.
NOLT_RESULT NOLT_SelectRegistryKeys(NOLT_Context* context, NOLT_ParList* filter, uint32_t usage,
                                    NOLT_Object* registry, TD_Node* keys) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  const NoltContextMethods* m = MethodsOf(context);
  if (m == nullptr || registry == nullptr || keys == nullptr) return NOLT_E_INVALID_PARAMETER;
  TD_Node* first = TD_GetFirstChild(registry, nullptr, 0);
  TreeHolder read;
  TD_Node* tree = nullptr;
  if (first != nullptr && TD_FindValue(first, nullptr, kRegistryTypeId) != nullptr) {
    tree = first;
  } else if (KindOf(TD_GetId(registry, nullptr)) == NOLT_OBJECT_BUFFER) {
    Bytes image;
    NOLT_RESULT r = ReadObjectBytes(registry, kMaxRegistryImage, &image);
    if (r == NOLT_OK) r = ReadImageTree(m, image.data(), static_cast<uint32_t>(image.size()), 0,
                                        &read.node);
    if (r != NOLT_OK) return r;
    tree = read.node;
  }
  if (tree == nullptr) return NOLT_E_KEY_NOT_FOUND;
  const int n = SelectKeys(tree, usage, filter, keys);
  if (n < 0) return NOLT_E_DATA_PROCESSING;
  return n == 0 ? NOLT_E_KEY_NOT_FOUND : NOLT_OK;
}

// Builds a registry of `type` whose hash list holds the hash of each object of the list, in list
// order. Objects without a hash are skipped, and a nonzero `additional` adds the kAdditionalId
// flag. The image is written through the context methods and handed out in std::malloc memory.
NOLT_RESULT NOLT_CreateHashRegistry(NOLT_Context* context, NOLT_ParList* list, uint32_t type,
                                    uint32_t additional, uint8_t** image, uint32_t* length) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  const NoltContextMethods* m = MethodsOf(context);
  if (m == nullptr || list == nullptr || image == nullptr || length == nullptr) {
    return NOLT_E_INVALID_PARAMETER;
  }
  TreeHolder root;
  root.node = TD_CreateNode(nullptr, nullptr, kRegistryRootId, nullptr, 0);
  TD_Value* hashes = root.node == nullptr
                         ? nullptr
                         : TD_AddValue(root.node, nullptr, kHashListId, nullptr, 0);
  if (hashes == nullptr || !SetU32(root.node, kRegistryTypeId, type) ||
      (additional != 0 && TD_AddValue(root.node, nullptr, kAdditionalId, nullptr, 0) == nullptr)) {
    return NOLT_E_DATA_PROCESSING;
  }
  for (TD_Node* o = TD_GetFirstChild(list, nullptr, 0); o != nullptr;
       o = TD_GetNextSibling(o, nullptr)) {
    if (!IsObjectId(TD_GetId(o, nullptr))) continue;
    Bytes hash;
    const NOLT_RESULT r = ObjectHash(context, o, &hash);
    if (r == NOLT_E_HASH_NOT_FOUND) continue;
    if (r != NOLT_OK) return r;
    if (TD_ArrayInsert(hashes, TD_POSITION_END, hash.data(), static_cast<uint32_t>(hash.size()),
                       nullptr) != 1) {
      return NOLT_E_DATA_PROCESSING;
    }
  }
  Bytes bytes;
  if (WriteRegistryImage(m, root.node, type, &bytes) != NOLT_OK || !HandOut(bytes, image, length)) {
    return NOLT_E_REGISTRY_TO_MEMORY;
  }
  return NOLT_OK;
}

// Adds one key with its usage and attributes to a registry image read for `registry_type`, or to a
// new registry root when no image is given, then hands out the rewritten image. A zero usage or
// type is refused.
NOLT_RESULT NOLT_AddRegistryKey(NOLT_Context* context, NOLT_ParList* attributes, uint32_t usage,
                                uint32_t registry_type, const void* key, uint32_t key_length,
                                const void* image, uint32_t length, uint8_t** out,
                                uint32_t* out_length) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  const NoltContextMethods* m = MethodsOf(context);
  if (m == nullptr || key == nullptr || key_length == 0 || out == nullptr ||
      out_length == nullptr) {
    return NOLT_E_INVALID_PARAMETER;
  }
  if (usage == 0 || registry_type == 0) return NOLT_E_INVALID_OBJECT_TYPE;
  TreeHolder root;
  if (image != nullptr) {
    const NOLT_RESULT r = ReadImageTree(m, image, length, registry_type, &root.node);
    if (r != NOLT_OK) return r;
  } else {
    root.node = TD_CreateNode(nullptr, nullptr, kRegistryRootId, nullptr, 0);
    if (root.node == nullptr || !SetU32(root.node, kRegistryTypeId, registry_type)) {
      return NOLT_E_DATA_PROCESSING;
    }
  }
  uint16_t index = 0;
  TD_Node* node = nullptr;
  // The key takes a free index among the existing keys, so keys already in the image keep their
  // indexes.
  if (!FreeChildIndex(root.node, kKeyBase, &index) ||
      (node = TD_CreateNode(root.node, nullptr, kKeyBase + index, key, key_length)) == nullptr ||
      !SetU32(node, kRegistryTypeId, usage)) {
    return NOLT_E_DATA_PROCESSING;
  }
  // Non-object children of the attribute list are copied onto the key as values with the same ids,
  // each from its first value. Object children are skipped, and any other id makes the call fail.
  for (TD_Node* a = attributes == nullptr ? nullptr : TD_GetFirstChild(attributes, nullptr, 0);
       a != nullptr; a = TD_GetNextSibling(a, nullptr)) {
    const uint32_t id = TD_GetId(a, nullptr) & TD_ID_MASK;
    if (IsObjectId(id)) continue;
    if (!IsAttributeId(id)) return NOLT_E_INVALID_PARAMETER;
    TD_Value* v = TD_AddValue(node, nullptr, id, nullptr, 0);
    if (v == nullptr || TD_CopyValue(v, TD_GetFirstValue(a, nullptr)) != 1) {
      return NOLT_E_INVALID_PARAMETER;
    }
  }
  Bytes bytes;
  if (WriteRegistryImage(m, root.node, registry_type, &bytes) != NOLT_OK ||
      !HandOut(bytes, out, out_length)) {
    return NOLT_E_REGISTRY_TO_MEMORY;
  }
  return NOLT_OK;
}

// Reads the header first to check and report the type and additional flag, then reads the whole
// tree. Hashes come from the hash list array or, when there is none, from the own values of the
// root's children. Each hash becomes a data object at its position plus 1.
NOLT_RESULT NOLT_ReadHashRegistry(NOLT_Context* context, const void* image, uint32_t length,
                                  NOLT_ParList** hashes, uint32_t* type, uint32_t* additional) {
  if (!Initialized()) return NOLT_E_NOT_INITIALIZED;
  const NoltContextMethods* m = MethodsOf(context);
  if (m == nullptr || image == nullptr || length == 0 || hashes == nullptr) {
    return NOLT_E_INVALID_PARAMETER;
  }
  *hashes = nullptr;
  RegistryHeader header;
  NOLT_RESULT r =
      ReadRegistryImage(m, static_cast<const uint8_t*>(image), length, 0, &header, nullptr);
  if (r != NOLT_OK) return r;
  // Caller types above NOLT_REGISTRY_MAX_CALLER are refused before anything is written out.
  if (header.type > NOLT_REGISTRY_MAX_CALLER) return NOLT_E_REGISTRY_OBJECT_TYPE;
  if (type != nullptr) *type = header.type;
  if (additional != nullptr) *additional = header.additional ? 1 : 0;
  TreeHolder tree;
  r = ReadRegistryImage(m, static_cast<const uint8_t*>(image), length, 0, nullptr, &tree.node);
  // The header already parsed, so a failure here is reported as NOLT_E_DATA_PROCESSING rather than
  // as the reader's own result.
  if (r != NOLT_OK) return NOLT_E_DATA_PROCESSING;
  std::vector<Bytes> items;
  TD_Value* array = TD_FindValue(tree.node, nullptr, kHashListId);
  if (array != nullptr) {
    const uint32_t count = TD_ArrayCount(array);
    for (uint32_t i = 0; i < count; ++i) {
      // Each entry is read by length and then copied; a short copy empties the entry, which the
      // loop below refuses.
      Bytes h(TD_ArrayGet(array, i, nullptr, 0));
      if (!h.empty() && TD_ArrayGet(array, i, h.data(), static_cast<uint32_t>(h.size())) !=
                            h.size()) {
        h.clear();
      }
      items.push_back(std::move(h));
    }
  } else {
    for (TD_Node* c = TD_GetFirstChild(tree.node, nullptr, 0); c != nullptr;
         c = TD_GetNextSibling(c, nullptr)) {
      Bytes h;
      static_cast<void>(GetBlock(c, 0, &h));
      items.push_back(std::move(h));
    }
  }
  NOLT_ParList* out = nullptr;
  if (NOLT_ParList_Create(&out) != NOLT_OK) return NOLT_E_DATA_PROCESSING;
  // Indexes in list order; a list beyond the 16-bit index space cannot be held.
  for (size_t i = 0; i < items.size(); ++i) {
    const Bytes& h = items[i];
    // An empty hash, or a position past 0xFFFE whose index would not fit in 16 bits, makes the
    // whole registry invalid and frees the list.
    if (h.empty() || i >= 0xFFFFu ||
        NOLT_ParList_AddObjectData(out, static_cast<uint16_t>(i + 1), h.data(),
                                   static_cast<uint32_t>(h.size())) == nullptr) {
      static_cast<void>(NOLT_ParList_Free(out));
      return NOLT_E_REGISTRY_INVALID;
    }
  }
  *hashes = out;
  return NOLT_OK;
}

}  // extern "C"
