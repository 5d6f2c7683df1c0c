// ParameterList: the caller's nodes first, then the parent's answers.
#include "object_helpers.h"
#include "zemsdk/engine/runtime/property_set.h"

namespace zemsdk {
namespace engine {
namespace {

// The reader pointer handed to each slot is the list itself, whose face InitParameterList points
// at kParameterListTable.
ParameterList* Self(ZemPropertyReader* reader) { return reinterpret_cast<ParameterList*>(reader); }

uint32_t OwnCount(const ParameterList* list) {
  uint32_t n = 0;
  for (const ParameterNode* node = list->first; node != nullptr; node = node->next) ++n;
  return n;
}

// The list's own nodes are searched first, so a node shadows a parent entry with the same id. A
// miss is passed on to the parent, and without a parent the result is null.
ZemPropValue* Find(ZemPropertyReader* reader, uint32_t id) {
  ParameterList* list = Self(reader);
  for (ParameterNode* node = list->first; node != nullptr; node = node->next) {
    if (node->id == id) return &node->value;
  }
  return list->parent != nullptr ? list->parent->table->find(list->parent, id) : nullptr;
}

// The list never stores values itself: writes go to the parent, and with no parent the result is
// kZemNotFound.
[[nodiscard]] ZemResult Set(ZemPropertyReader* reader, uint32_t id, const ZemPropValue* value) {
  ParameterList* list = Self(reader);
  if (list->parent == nullptr) return kZemNotFound;
  return list->parent->table->set(list->parent, id, value);
}

// An id present both in the nodes and in the parent is counted twice, once for each.
uint32_t Count(ZemPropertyReader* reader) {
  ParameterList* list = Self(reader);
  return OwnCount(list) + (list->parent != nullptr ? list->parent->table->count(list->parent) : 0);
}

// Indexes past the own nodes continue into the parent. With 3 own nodes, index 5 asks the parent
// for its index 2; with no parent the answer is 0.
uint32_t GetAt(ZemPropertyReader* reader, uint32_t index, ZemPropValue* out) {
  ParameterList* list = Self(reader);
  uint32_t i = 0;
  for (ParameterNode* node = list->first; node != nullptr; node = node->next, ++i) {
    if (i == index) {
      if (out != nullptr) *out = node->value;
      return node->id;
    }
  }
  if (list->parent == nullptr) return 0;
  return list->parent->table->getAt(list->parent, index - i, out);
}

// Both destructor slots do nothing, because the nodes and the parent belong to the caller.
void NoDestructor(ParameterList*) {}

const ParameterListTable kParameterListTable = {
    {Find, Set, Count, GetAt},
    {NotImplementedOp, NotImplementedOp, NotImplementedOp, NotImplementedOp},
    NoDestructor, NoDestructor,
};

}  // namespace

void InitParameterList(ParameterList* list, ZemPropertyReader* parent, ParameterNode* first) {
  list->face.table = &kParameterListTable.reader;
  list->parent = parent;
  list->first = first;
}

}  // namespace engine
}  // namespace zemsdk
