// Intrusive doubly-linked list; an element sits in at most one list.
// Not synchronised: the owner guards its lists with its queue mutex.
#pragma once

namespace oxa {
namespace threadpool {

struct ListLink {
  ListLink* next = nullptr;
  ListLink* prev = nullptr;
  bool linked() const noexcept { return next != nullptr; }
};

template <class T>
class IntrusiveList {
 public:
  IntrusiveList() noexcept { head_.next = head_.prev = &head_; }
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;

  bool empty() const noexcept { return head_.next == &head_; }
  T* front() const noexcept { return empty() ? nullptr : static_cast<T*>(head_.next); }
  T* back() const noexcept { return empty() ? nullptr : static_cast<T*>(head_.prev); }
  T* prev_of(T* item) const noexcept {
    ListLink* p = static_cast<ListLink*>(item)->prev;
    return p == &head_ ? nullptr : static_cast<T*>(p);
  }
  // Inserts after `pos` (null: at the front).
  void insert_after(T* pos, T* item) noexcept {
    insert_before(pos == nullptr ? head_.next : static_cast<ListLink*>(pos)->next, item);
  }
  T* next_of(T* item) const noexcept {
    ListLink* n = static_cast<ListLink*>(item)->next;
    return n == &head_ ? nullptr : static_cast<T*>(n);
  }
  void push_back(T* item) noexcept { insert_before(&head_, item); }
  void push_front(T* item) noexcept { insert_before(head_.next, item); }
  // Inserts before `pos` (null: at the end).
  void insert(T* pos, T* item) noexcept {
    insert_before(pos == nullptr ? &head_ : static_cast<ListLink*>(pos), item);
  }
  void erase(T* item) noexcept {
    ListLink* l = item;
    l->prev->next = l->next;
    l->next->prev = l->prev;
    l->next = l->prev = nullptr;
  }
  T* pop_front() noexcept {
    T* f = front();
    if (f != nullptr) erase(f);
    return f;
  }
  // Moves every element into `other` (which must be empty).
  void move_to(IntrusiveList& other) noexcept {
    if (empty()) return;
    other.head_.next = head_.next;
    other.head_.prev = head_.prev;
    other.head_.next->prev = &other.head_;
    other.head_.prev->next = &other.head_;
    head_.next = head_.prev = &head_;
  }

 private:
  void insert_before(ListLink* pos, ListLink* l) noexcept {
    l->next = pos;
    l->prev = pos->prev;
    pos->prev->next = l;
    pos->prev = l;
  }
  ListLink head_;
};

}  // namespace threadpool
}  // namespace oxa
