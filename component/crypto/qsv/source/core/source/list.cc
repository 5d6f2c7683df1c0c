// The core's doubly linked ring list with one sentinel node.
#include <new>

#include "crypto/qsv_core/types.h"

// `element` is an opaque pointer. The list releases it only through the list's `release` function,
// when a node is removed with QSV_List_Remove or QSV_List_Clear.
struct QSV_ListNode {
  QSV_ListNode* next;
  QSV_ListNode* previous;
  void* element;
};

// The sentinel is embedded and closes the ring: in an empty list it points to itself both ways,
// `sentinel.next` is the first node, `sentinel.previous` is the last, and iteration stops when it
// reaches QSV_List_End. `count` is kept in step with the links.
struct QSV_List {
  QSV_ListNode sentinel;
  uint32_t count;
  QSV_ReleaseFn release;
};

// `release` may be null, in which case removed elements are left to the caller.
int32_t QSV_List_Create(QSV_ReleaseFn release, QSV_List** out) {
  if (out == nullptr) return QSV_E_BAD_ARGUMENT;
  auto* list = static_cast<QSV_List*>(QSV_Platform_Alloc(sizeof(QSV_List)));
  if (list == nullptr) return QSV_E_NO_MEMORY;
  list->sentinel.next = &list->sentinel;
  list->sentinel.previous = &list->sentinel;
  list->sentinel.element = nullptr;
  list->count = 0;
  list->release = release;
  *out = list;
  return QSV_OK;
}

// Removes from the front until `count` reaches zero, calling `release` on each non-null element.
void QSV_List_Clear(QSV_List* list) {
  if (list == nullptr) return;
  while (list->count != 0) QSV_List_Remove(list, list->sentinel.next);
}

void QSV_List_Free(QSV_List* list) {
  if (list == nullptr) return;
  QSV_List_Clear(list);
  QSV_Platform_Free(list);
}

uint32_t QSV_List_Count(const QSV_List* list) { return list == nullptr ? 0 : list->count; }
// These accessors do not check for null. On an empty list, First returns the same node as End.
QSV_ListNode* QSV_List_First(const QSV_List* list) { return list->sentinel.next; }
QSV_ListNode* QSV_List_End(const QSV_List* list) {
  return const_cast<QSV_ListNode*>(&list->sentinel);
}
QSV_ListNode* QSV_List_Next(const QSV_ListNode* node) { return node->next; }
QSV_ListNode* QSV_List_Previous(const QSV_ListNode* node) { return node->previous; }
void* QSV_List_Element(const QSV_ListNode* node) { return node->element; }

// Links the new node between `before->previous` and `before`. Passing the sentinel appends, and
// passing the first node prepends. `count` is raised on `list`, so `before` has to be a node of
// that same list.
int32_t QSV_List_InsertBefore(QSV_List* list, QSV_ListNode* before, void* element) {
  if (list == nullptr || before == nullptr) return QSV_E_BAD_ARGUMENT;
  auto* node = static_cast<QSV_ListNode*>(QSV_Platform_Alloc(sizeof(QSV_ListNode)));
  if (node == nullptr) return QSV_E_NO_MEMORY;
  node->element = element;
  node->next = before;
  node->previous = before->previous;
  before->previous->next = node;
  before->previous = node;
  ++list->count;
  return QSV_OK;
}

namespace {

// Frees the node but not its element, which is returned so that each caller can decide whether to
// release it.
void* Unlink(QSV_List* list, QSV_ListNode* node) {
  node->previous->next = node->next;
  node->next->previous = node->previous;
  --list->count;
  void* element = node->element;
  QSV_Platform_Free(node);
  return element;
}

}  // namespace

// The sentinel is never removed, so passing QSV_List_End does nothing.
void QSV_List_Remove(QSV_List* list, QSV_ListNode* node) {
  if (list == nullptr || node == nullptr || node == &list->sentinel) return;
  void* element = Unlink(list, node);
  if (list->release != nullptr && element != nullptr) list->release(element);
}

int32_t QSV_List_PushBack(QSV_List* list, void* element) {
  if (list == nullptr) return QSV_E_BAD_ARGUMENT;
  return QSV_List_InsertBefore(list, &list->sentinel, element);
}

int32_t QSV_List_PushFront(QSV_List* list, void* element) {
  if (list == nullptr) return QSV_E_BAD_ARGUMENT;
  return QSV_List_InsertBefore(list, list->sentinel.next, element);
}

// Ownership of the element passes to the caller and `release` is not called. Null is returned for
// an empty list, which cannot be told apart from a null element.
void* QSV_List_PopBack(QSV_List* list) {
  if (list == nullptr || list->count == 0) return nullptr;
  return Unlink(list, list->sentinel.previous);
}

void* QSV_List_PopFront(QSV_List* list) {
  if (list == nullptr || list->count == 0) return nullptr;
  return Unlink(list, list->sentinel.next);
}

// Moves all of `from`'s nodes to the end of `to` in constant time by relinking, with no
// allocation, and leaves `from` empty. The `release` functions of the two lists are not compared.
void QSV_List_Splice(QSV_List* to, QSV_List* from) {
  if (to == nullptr || from == nullptr || to == from || from->count == 0) return;
  QSV_ListNode* first = from->sentinel.next;
  QSV_ListNode* last = from->sentinel.previous;
  first->previous = to->sentinel.previous;
  to->sentinel.previous->next = first;
  last->next = &to->sentinel;
  to->sentinel.previous = last;
  to->count += from->count;
  from->sentinel.next = &from->sentinel;
  from->sentinel.previous = &from->sentinel;
  from->count = 0;
}
