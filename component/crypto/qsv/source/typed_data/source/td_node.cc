// Nodes: creation, linking, freeing, copying, re-tagging, walks and paths.
#include <string.h>

#include "td_internal.h"

namespace crypto::qsv::typed_data {

// Each nonzero path element picks a child of the current node, until the zero terminator. A
// by-position element counts next-hops from the first child by the node's own u8 value, but only
// when that value is a non-array char; for example, 2 selects the third child. For any other node,
// by-position takes the first child. An element that finds no child makes the whole lookup null.
TD_Node* Resolve(TD_Node* node, const uint32_t* path) {
  if (node == nullptr || path == nullptr) return node;
  for (; *path != 0; ++path) {
    TD_Node* child = node->firstChild;
    if (SameId(*path, TD_PATH_BY_POSITION)) {
      const uint32_t own = node->own.value.id;
      if (TD_ID_TYPE(own) == TD_TYPE_CHAR && !IsArrayId(own))
        for (uint32_t pos = node->own.value.data.u8; child != nullptr && pos != 0; --pos)
          child = child->next;
    } else {
      child = FindSibling(child, *path);
    }
    if (child == nullptr) return nullptr;
    node = child;
  }
  return node;
}

TD_Node* NewNode(uint32_t id) {
  if (!IsValidId(id)) return nullptr;
  auto* node = static_cast<TD_Node*>(Allocate(sizeof(TD_Node)));
  if (node == nullptr) return nullptr;
  memset(node, 0, sizeof(*node));
  // Cannot fail here because the id was checked above.
  InitRecord(&node->own.value, id);
  // An empty property list is own linked straight to the sentinel, with tail at own. The sentinel
  // stores TD_ID_OWNER and the node's address, so the end of any value chain leads back to its
  // node.
  node->own.next = &node->sentinel;
  node->sentinel.next = nullptr;
  node->sentinel.value.id = TD_ID_OWNER;
  node->sentinel.value.data.address = reinterpret_cast<uintptr_t>(node);
  node->tail = &node->own;
  return node;
}

// Appends in constant time through lastChild. The node's old links are overwritten, so it must
// already be unlinked.
void LinkChild(TD_Node* parent, TD_Node* node) {
  node->parent = parent;
  node->next = nullptr;
  node->prev = parent->lastChild;
  if (parent->lastChild != nullptr)
    parent->lastChild->next = node;
  else
    parent->firstChild = node;
  parent->lastChild = node;
}

// The node takes prev's parent. When prev ended a parent's list, lastChild moves to the node; a
// root chain has no end pointer to update.
void LinkAfter(TD_Node* prev, TD_Node* node) {
  node->parent = prev->parent;
  node->prev = prev;
  node->next = prev->next;
  if (prev->next != nullptr)
    prev->next->prev = node;
  else if (prev->parent != nullptr)
    prev->parent->lastChild = node;
  prev->next = node;
}

// A root without prev has no parent head to fix. The links are cleared so the node can be relinked
// at once.
void Unlink(TD_Node* node) {
  if (node->prev != nullptr)
    node->prev->next = node->next;
  else if (node->parent != nullptr)
    node->parent->firstChild = node->next;
  if (node->next != nullptr)
    node->next->prev = node->prev;
  else if (node->parent != nullptr)
    node->parent->lastChild = node->prev;
  node->parent = node->prev = node->next = nullptr;
}

// Linear scan. Ids compare under TD_ID_MASK through SameId.
TD_Node* FindSibling(TD_Node* first, uint32_t id) {
  for (TD_Node* n = first; n != nullptr; n = n->next)
    if (SameId(n->own.value.id, id)) return n;
  return nullptr;
}

// Children reach their head through the parent; roots walk back along prev.
TD_Node* FirstOfList(TD_Node* node) {
  if (node->parent != nullptr) return node->parent->firstChild;
  while (node->prev != nullptr) node = node->prev;
  return node;
}

// The entry goes between tail and sentinel, so properties keep append order and the chain still
// ends at the sentinel. On an invalid id the entry is freed and the node is unchanged.
TD_Value* AppendProperty(TD_Node* node, uint32_t id) {
  auto* entry = static_cast<Entry*>(Allocate(sizeof(Entry)));
  if (entry == nullptr) return nullptr;
  if (!InitRecord(&entry->value, id)) {
    Release(entry);
    return nullptr;
  }
  entry->next = &node->sentinel;
  node->tail->next = entry;
  node->tail = entry;
  return &entry->value;
}

namespace {

// Frees every property entry, resets the chain to own->sentinel and clears the own value; the node
// itself stays allocated.
void FreeValues(TD_Node* node) {
  for (Entry* e = node->own.next; e != &node->sentinel;) {
    Entry* next = e->next;
    ClearRecord(&e->value);
    Release(e);
    e = next;
  }
  node->own.next = &node->sentinel;
  node->tail = &node->own;
  ClearRecord(&node->own.value);
}

// Climbs the parents of node, so it tells whether a move would put ancestor inside its own
// subtree.
bool IsAncestorOrSelf(const TD_Node* ancestor, const TD_Node* node) {
  for (; node != nullptr; node = node->parent)
    if (node == ancestor) return true;
  return false;
}

bool HasPropertyId(const TD_Node* node, uint32_t id) {
  for (const Entry* e = node->own.next; e != &node->sentinel; e = e->next)
    if (SameId(e->value.id, id)) return true;
  return false;
}

// A new id must not repeat a sibling's, nor one of the node's own
// properties (they would shadow each other in lookups and streams).
bool Retag(TD_Node* node, uint32_t id) {
  id &= TD_ID_MASK;
  // An unchanged id needs no clash checks.
  if (id == node->own.value.id) return true;
  // Searching from the list head covers roots as well as children. The node itself may be the
  // match and is then no clash.
  const TD_Node* other = FindSibling(FirstOfList(node), id);
  if ((other != nullptr && other != node) || HasPropertyId(node, id)) return false;
  node->own.value.id = id;
  return true;
}

// Own value and properties of `source` into the empty `target`.
bool CopyValues(TD_Node* target, const TD_Node* source) {
  // On failure the target holds partial copies, and callers free the whole target.
  if (!TD_CopyValue(&target->own.value, &source->own.value)) return false;
  for (const Entry* e = source->own.next; e != &source->sentinel; e = e->next) {
    TD_Value* record = AppendProperty(target, e->value.id);
    if (record == nullptr || !TD_CopyValue(record, &e->value)) return false;
  }
  return true;
}

// A detached copy of `source` (with its subtree unless told otherwise),
// built without recursion so deep trees cannot exhaust the stack.
TD_Node* CopyDetached(const TD_Node* source, bool children) {
  TD_Node* top = NewNode(source->own.value.id);
  if (top == nullptr) return nullptr;
  if (!CopyValues(top, source)) {
    // FreeTree is valid here because top was never linked.
    FreeTree(top);
    return nullptr;
  }
  if (!children) return top;
  const TD_Node* s = source->firstChild;
  TD_Node* under = top;  // the copy of s's parent
  // Pre-order walk without recursion. It copies s under `under` and descends to s's first child;
  // otherwise it climbs to the nearest ancestor with a next sibling, stopping at source. `under`
  // climbs in step, so it stays the copy of s's parent.
  while (s != nullptr) {
    TD_Node* copy = NewNode(s->own.value.id);
    if (copy == nullptr) {
      FreeTree(top);
      return nullptr;
    }
    LinkChild(under, copy);
    if (!CopyValues(copy, s)) {
      FreeTree(top);
      return nullptr;
    }
    if (s->firstChild != nullptr) {
      s = s->firstChild;
      under = copy;
      continue;
    }
    while (s != source && s->next == nullptr) {
      s = s->parent;
      under = under->parent;
    }
    s = s == source ? nullptr : s->next;
  }
  return top;
}

// Moves the values and children of the detached `fresh` into `target`
// (whose own values and children are freed) and frees the shell of `fresh`;
// `target` keeps its identity and place.
void Transplant(TD_Node* target, TD_Node* fresh) {
  // The old children are freed before the values, and each is unlinked first because FreeTree
  // needs a detached node.
  while (target->firstChild != nullptr) {
    TD_Node* child = target->firstChild;
    Unlink(child);
    FreeTree(child);
  }
  FreeValues(target);
  // The struct copy moves ownership of fresh's own data into target. fresh is later released
  // without clearing, so nothing is freed twice.
  target->own.value = fresh->own.value;
  // Splices fresh's property chain between target's own and sentinel, pointing its last link at
  // target's sentinel. With no properties, FreeValues has already left target's chain empty.
  if (fresh->own.next != &fresh->sentinel) {
    target->own.next = fresh->own.next;
    fresh->tail->next = &target->sentinel;
    target->tail = fresh->tail;
  }
  // target's next and prev are untouched, which keeps its place among its siblings.
  for (TD_Node* c = fresh->firstChild; c != nullptr; c = c->next) c->parent = target;
  target->firstChild = fresh->firstChild;
  target->lastChild = fresh->lastChild;
  Release(fresh);
}

// For start, and with TD_WALK_SIBLINGS for each later sibling of start, the node is visited
// (SKIP_SELF skips start alone) and then its subtree in pre-order. A nonzero callback result stops
// the walk and is returned.
template <class Visit>
int WalkDepthFirst(TD_Node* start, uint32_t flags, Visit&& visit) {
  const bool children = (flags & TD_WALK_NO_CHILDREN) == 0;
  for (TD_Node* t = start; t != nullptr; t = (flags & TD_WALK_SIBLINGS) ? t->next : nullptr) {
    if (t != start || (flags & TD_WALK_SKIP_SELF) == 0)
      if (const int r = visit(t)) return r;
    if (!children) continue;
    for (TD_Node* s = t->firstChild; s != nullptr;) {
      if (const int r = visit(s)) return r;
      if (s->firstChild != nullptr) {
        s = s->firstChild;
        continue;
      }
      while (s != t && s->next == nullptr) s = s->parent;
      s = s == t ? nullptr : s->next;
    }
  }
  return 0;
}

// Visits whole child lists before going deeper. It visits the start level, then, for the first
// node there with children, all those children, then descends into that list. When a list is used
// up it resumes at the parent's next sibling. Example: A has children B and C, B has D and C has
// E; the order is A, B, C, D, E. `listParent` tracks the node whose children are being scanned,
// and `depth` its level.
template <class Visit>
int WalkSiblingsFirst(TD_Node* start, uint32_t flags, Visit&& visit) {
  const bool siblings = (flags & TD_WALK_SIBLINGS) != 0;
  size_t depth = 0;
  // Lists below the start level are always followed. At depth 0 siblings are followed only with
  // TD_WALK_SIBLINGS; otherwise start's siblings are neither visited nor descended into.
  auto next = [&](TD_Node* x) { return depth != 0 || siblings ? x->next : nullptr; };
  for (TD_Node* x = start; x != nullptr; x = next(x))
    if (x != start || (flags & TD_WALK_SKIP_SELF) == 0)
      if (const int r = visit(x)) return r;
  if (flags & TD_WALK_NO_CHILDREN) return 0;
  TD_Node* n = start;
  TD_Node* listParent = nullptr;
  for (;;) {
    while (n != nullptr && n->firstChild == nullptr) n = next(n);
    if (n != nullptr) {
      ++depth;
      listParent = n;
      for (TD_Node* x = n->firstChild; x != nullptr; x = x->next)
        if (const int r = visit(x)) return r;
      n = n->firstChild;
      continue;
    }
    if (depth == 0) return 0;
    n = listParent;
    --depth;
    listParent = depth == 0 ? nullptr : n->parent;
    n = next(n);
  }
}

// TD_WALK_SIBLINGS_FIRST picks the list-by-list order; otherwise the walk is pre-order.
int Walk(TD_Node* start, uint32_t flags, TD_WalkFn callback, void* user) {
  auto visit = [&](TD_Node* n) { return callback(n, user); };
  return (flags & TD_WALK_SIBLINGS_FIRST) ? WalkSiblingsFirst(start, flags, visit)
                                          : WalkDepthFirst(start, flags, visit);
}

}  // namespace

// Post-order without recursion. It descends to a leaf, removes it from the head of its parent's
// list, frees it, and continues at the leaf's next sibling or else at the parent, which is then
// childless. It ends when the descent stops at `node` itself.
void FreeTree(TD_Node* node) {
  TD_Node* cur = node;
  for (;;) {
    while (cur->firstChild != nullptr) cur = cur->firstChild;
    if (cur == node) break;
    TD_Node* up = cur->parent;
    TD_Node* next = cur->next;
    // Only the head is ever removed, so the sole prev link to fix is the new head's.
    up->firstChild = next;
    if (next != nullptr)
      next->prev = nullptr;
    else
      up->lastChild = nullptr;
    FreeValues(cur);
    Release(cur);
    cur = next != nullptr ? next : up;
  }
  FreeValues(node);
  Release(node);
}

}  // namespace crypto::qsv::typed_data

using namespace crypto::qsv::typed_data;

extern "C" {

// With a parent, the path picks the node to create under, and an existing child of the same id
// refuses the create. Without a parent a non-empty path is refused and the node becomes a new
// unlinked root. The node is linked only after its value is set, so a failed set changes no tree.
TD_Node* TD_CreateNode(TD_Node* parent, const uint32_t* path, uint32_t id, const void* data,
                       uint32_t size) {
  if (parent != nullptr) {
    parent = Resolve(parent, path);
    if (parent == nullptr || FindSibling(parent->firstChild, id) != nullptr) return nullptr;
  } else if (path != nullptr && *path != 0) {
    return nullptr;
  }
  TD_Node* node = NewNode(id);
  if (node == nullptr) return nullptr;
  if (!TD_SetValue(&node->own.value, data, size, nullptr)) {
    FreeTree(node);
    return nullptr;
  }
  if (parent != nullptr) LinkChild(parent, node);
  return node;
}

// Moves node, attached or not, to the end of target's children or, with TD_ATTACH_AS_SIBLING, to
// the end of target's sibling list. A move that would put node inside its own subtree is refused.
// A clash with another node's id in the destination list is also refused; matching itself is
// allowed because node may already be there.
TD_Node* TD_AttachNode(TD_Node* parent, const uint32_t* path, TD_Node* node, uint32_t flags) {
  TD_Node* target = Resolve(parent, path);
  if (target == nullptr || node == nullptr) return nullptr;
  const uint32_t id = node->own.value.id;
  if (flags & TD_ATTACH_AS_SIBLING) {
    if (target->parent != nullptr && IsAncestorOrSelf(node, target->parent)) return nullptr;
    const TD_Node* same = FindSibling(FirstOfList(target), id);
    if (same != nullptr && same != node) return nullptr;
    TD_Node* last = target;
    while (last->next != nullptr) last = last->next;
    // Unlinking node here would drop the very anchor LinkAfter needs.
    if (last == node) return node;  // already the last sibling
    Unlink(node);
    LinkAfter(last, node);
    return node;
  }
  if (IsAncestorOrSelf(node, target)) return nullptr;
  const TD_Node* same = FindSibling(target->firstChild, id);
  if (same != nullptr && same != node) return nullptr;
  // A node that is already a child of target is moved to the end of its list.
  Unlink(node);
  LinkChild(target, node);
  return node;
}

// The node stays allocated with its subtree, and the caller must free or attach it.
TD_Node* TD_DetachNode(TD_Node* node, const uint32_t* path) {
  node = Resolve(node, path);
  if (node != nullptr) Unlink(node);
  return node;
}

// Copies source, or only its children with TD_COPY_CHILDREN_ONLY, plus source's later siblings
// with TD_COPY_SIBLINGS, under target. A copy whose id matches a child of target is merged into
// that child through Transplant instead of being added. Without a parent the copies form a new
// root chain and the first is returned.
TD_Node* TD_CopyNode(TD_Node* parent, const uint32_t* path, const TD_Node* source,
                     uint32_t flags) {
  if (source == nullptr) return nullptr;
  TD_Node* target = nullptr;
  if (parent != nullptr) {
    target = Resolve(parent, path);
    if (target == nullptr) return nullptr;
  } else if ((path != nullptr && *path != 0) || (flags & TD_COPY_CHILDREN_ONLY)) {
    return nullptr;
  }
  const bool children = (flags & TD_COPY_NO_CHILDREN) == 0;
  // The nodes to copy, built detached first so a failure changes nothing.
  auto forEachSource = [&](auto&& use) {
    if (flags & TD_COPY_CHILDREN_ONLY)
      for (const TD_Node* s = source->firstChild; s != nullptr; s = s->next) use(s);
    else
      use(source);
    if (flags & TD_COPY_SIBLINGS)
      for (const TD_Node* s = source->next; s != nullptr; s = s->next) use(s);
  };
  size_t count = 0;
  // Counting first sizes the array. The count is 0 only for children-only with a childless source
  // and no siblings copied.
  forEachSource([&](const TD_Node*) { ++count; });
  if (count == 0) return nullptr;
  auto** copies = static_cast<TD_Node**>(Allocate(count * sizeof(TD_Node*)));
  if (copies == nullptr) return nullptr;
  size_t made = 0;
  bool ok = true;
  forEachSource([&](const TD_Node* s) {
    if (!ok) return;
    // Reusing a child that holds the source would free the source.
    TD_Node* existing =
        target != nullptr ? FindSibling(target->firstChild, s->own.value.id) : nullptr;
    if (existing != nullptr && existing != s && IsAncestorOrSelf(existing, source)) {
      ok = false;
      return;
    }
    TD_Node* copy = CopyDetached(s, children);
    if (copy == nullptr)
      ok = false;
    else
      copies[made++] = copy;
  });
  // Every copy made so far is freed, and the target has not been touched yet.
  if (!ok) {
    for (size_t i = 0; i < made; ++i) FreeTree(copies[i]);
    Release(copies);
    return nullptr;
  }
  TD_Node* result = nullptr;
  TD_Node* previousRoot = nullptr;
  // Links copies in source order. A merged child keeps its place, and the copy's shell is freed by
  // Transplant.
  for (size_t i = 0; i < made; ++i) {
    TD_Node* copy = copies[i];
    TD_Node* existing =
        target != nullptr ? FindSibling(target->firstChild, copy->own.value.id) : nullptr;
    if (existing != nullptr) {
      Transplant(existing, copy);
      copy = existing;
    } else if (target != nullptr) {
      LinkChild(target, copy);
    } else if (previousRoot != nullptr) {
      LinkAfter(previousRoot, copy);
    }
    // Chains the copies as roots when there is no target. With a target this value is never used
    // for linking.
    previousRoot = copy;
    if (i == 0) result = copy;
  }
  Release(copies);
  // Children-only succeeds with a null result as well.
  return (flags & TD_COPY_CHILDREN_ONLY) ? nullptr : result;
}

// Returns 1 after unlinking and freeing the subtree, or 0 when the path finds nothing.
int TD_FreeNode(TD_Node* node, const uint32_t* path) {
  node = Resolve(node, path);
  if (node == nullptr) return 0;
  Unlink(node);
  FreeTree(node);
  return 1;
}

// Replaces bits 16 to 23 of each walked id with the group; for example, 0x12345678 with group 0xAB
// becomes 0x12AB5678 before Retag masks it. TD_WALK_SIBLINGS is always set, so later siblings and
// their subtrees are retagged too. A retag that would clash is skipped without notice, and the
// call still returns 1.
int TD_SetNodeGroup(TD_Node* node, const uint32_t* path, uint8_t group, uint32_t flags) {
  node = Resolve(node, path);
  if (node == nullptr) return 0;
  const uint32_t walkFlags =
      TD_WALK_SIBLINGS | (flags & (TD_WALK_SKIP_SELF | TD_WALK_NO_CHILDREN));
  WalkDepthFirst(node, walkFlags, [group](TD_Node* n) {
    Retag(n, (n->own.value.id & ~0x00FF0000u) | (static_cast<uint32_t>(group) << 16));
    return 0;
  });
  return 1;
}

// Replaces the low 16 bits; for example, 0x00030005 with index 9 becomes 0x00030009. Returns 0
// when that id clashes with a sibling or a property.
int TD_SetNodeIndex(TD_Node* node, const uint32_t* path, uint16_t index) {
  node = Resolve(node, path);
  if (node == nullptr) return 0;
  return Retag(node, (node->own.value.id & ~0xFFFFu) | index) ? 1 : 0;
}

// Returns 0 without a node or a callback; otherwise it returns the first nonzero callback result,
// or 0.
int TD_Walk(TD_Node* node, const uint32_t* path, uint32_t flags, TD_WalkFn callback, void* user) {
  node = Resolve(node, path);
  if (node == nullptr || callback == nullptr) return 0;
  return Walk(node, flags, callback, user);
}

// Returns 0 when the path finds nothing.
uint32_t TD_GetId(const TD_Node* node, const uint32_t* path) {
  node = Resolve(const_cast<TD_Node*>(node), path);
  return node != nullptr ? node->own.value.id : 0;
}

TD_Node* TD_GetParent(TD_Node* node, const uint32_t* path) {
  node = Resolve(node, path);
  return node != nullptr ? node->parent : nullptr;
}

// With TD_NAV_SIBLINGS this gives the head of the list the node itself belongs to, not its
// children.
TD_Node* TD_GetFirstChild(TD_Node* node, const uint32_t* path, uint32_t flags) {
  node = Resolve(node, path);
  if (node == nullptr) return nullptr;
  return (flags & TD_NAV_SIBLINGS) ? FirstOfList(node) : node->firstChild;
}

// With TD_NAV_SIBLINGS this gives the last node of the node's own list.
TD_Node* TD_GetLastChild(TD_Node* node, const uint32_t* path, uint32_t flags) {
  node = Resolve(node, path);
  if (node == nullptr) return nullptr;
  if ((flags & TD_NAV_SIBLINGS) == 0) return node->lastChild;
  while (node->next != nullptr) node = node->next;
  return node;
}

TD_Node* TD_GetNextSibling(TD_Node* node, const uint32_t* path) {
  node = Resolve(node, path);
  return node != nullptr ? node->next : nullptr;
}

TD_Node* TD_GetPrevSibling(TD_Node* node, const uint32_t* path) {
  node = Resolve(node, path);
  return node != nullptr ? node->prev : nullptr;
}

TD_Node* TD_FindNode(TD_Node* node, const uint32_t* path) { return Resolve(node, path); }

}  // extern "C"
