// Intrusive pointer: holds one counted reference to a framework interface.
//
// The pointee must offer AddRef() and Release() (every framework interface
// does). An instance is not itself synchronised: two threads must not assign
// the same pointer variable at once; distinct pointers to one object are fine.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace oxa {

template <class T>
inline void intrusive_ptr_add_ref(T* p) {
  p->AddRef();
}

template <class T>
inline void intrusive_ptr_release(T* p) {
  p->Release();
}

template <class T>
class intrusive_ptr {
 public:
  // What Ref() hands out: the address of the raw pointer, usable as `T**`
  // and as the untyped `void**` out parameter of QueryInterface,
  // GetInterface and CreateInstance.
  class OutRef {
   public:
    explicit OutRef(T** p) : p_(p) {}
    operator T**() const { return p_; }
    operator void**() const {
      return reinterpret_cast<void**>(const_cast<std::remove_cv_t<T>**>(p_));
    }
    T*& operator*() const { return *p_; }

   private:
    T** p_;
  };

  using element_type = T;

  intrusive_ptr() noexcept = default;
  intrusive_ptr(std::nullptr_t) noexcept {}  // NOLINT: implicit by design
  // Takes a new reference on `p` unless `add_ref` is false, in which case
  // the pointer adopts a reference the caller already owns.
  intrusive_ptr(T* p, bool add_ref = true) noexcept : p_(p) {  // NOLINT
    if (p_ != nullptr && add_ref) intrusive_ptr_add_ref(p_);
  }
  intrusive_ptr(const intrusive_ptr& o) noexcept : intrusive_ptr(o.p_) {}
  intrusive_ptr(intrusive_ptr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
  intrusive_ptr(const intrusive_ptr<U>& o) noexcept : intrusive_ptr(o.get()) {}  // NOLINT
  template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
  intrusive_ptr(intrusive_ptr<U>&& o) noexcept : p_(o.Detach()) {}  // NOLINT

  ~intrusive_ptr() {
    if (p_ != nullptr) intrusive_ptr_release(p_);
  }

  // The new pointer is referenced before the old one is released, so
  // self-assignment keeps the object alive.
  intrusive_ptr& operator=(const intrusive_ptr& o) noexcept {
    intrusive_ptr(o).swap(*this);
    return *this;
  }
  intrusive_ptr& operator=(intrusive_ptr&& o) noexcept {
    intrusive_ptr(std::move(o)).swap(*this);
    return *this;
  }
  intrusive_ptr& operator=(T* p) noexcept {
    intrusive_ptr(p).swap(*this);
    return *this;
  }
  template <class U>
  intrusive_ptr& operator=(const intrusive_ptr<U>& o) noexcept {
    intrusive_ptr(o).swap(*this);
    return *this;
  }

  void reset() noexcept { intrusive_ptr().swap(*this); }
  void reset(T* p, bool add_ref = true) noexcept { intrusive_ptr(p, add_ref).swap(*this); }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  void swap(intrusive_ptr& o) noexcept { std::swap(p_, o.p_); }

  // Address of the raw pointer for an out parameter that stores an already
  // counted reference. A reference held before is released first, so a
  // pointer can be refilled in a loop without leaking.
  OutRef Ref() noexcept {
    reset();
    return OutRef(&p_);
  }

  // Gives up ownership of the reference without releasing it.
  T* Detach() noexcept {
    T* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  T* p_ = nullptr;
};

template <class T, class U>
inline bool operator==(const intrusive_ptr<T>& a, const intrusive_ptr<U>& b) noexcept {
  return a.get() == b.get();
}
template <class T, class U>
inline bool operator!=(const intrusive_ptr<T>& a, const intrusive_ptr<U>& b) noexcept {
  return a.get() != b.get();
}
template <class T>
inline bool operator==(const intrusive_ptr<T>& a, std::nullptr_t) noexcept {
  return a.get() == nullptr;
}
template <class T>
inline bool operator!=(const intrusive_ptr<T>& a, std::nullptr_t) noexcept {
  return a.get() != nullptr;
}

template <class T>
inline bool operator==(std::nullptr_t, const intrusive_ptr<T>& a) noexcept {
  return a.get() == nullptr;
}
template <class T>
inline bool operator!=(std::nullptr_t, const intrusive_ptr<T>& a) noexcept {
  return a.get() != nullptr;
}

template <class T>
inline void swap(intrusive_ptr<T>& a, intrusive_ptr<T>& b) noexcept {
  a.swap(b);
}

}  // namespace oxa
