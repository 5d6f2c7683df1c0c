// The framework object model.
//
// Every component is a framework object: reference-counted, exposing one or
// more interfaces, each named by a 32-bit interface id, and handing out any
// of them through QueryInterface. An implementation class lists the
// interfaces it answers; `oxa::Object<Impl, Policy>` completes it with the
// counter, AddRef/Release/QueryInterface and the module live-object count:
//
//   class Foo : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
//               public oxa::object::Ifaces<IFoo, IBar> { ... };
//   oxa::intrusive_ptr<IFoo> foo = oxa::MakeObject<Foo>();
//
// Thread-safety: AddRef, Release and QueryInterface take no lock and may be
// called from any thread; everything else an object keeps is guarded by the
// object itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "oxa/intrusive_ptr.h"
#include "oxa/result_codes.h"

namespace oxa {

// Interface ids and class ids are separate unsigned 32-bit spaces.
using iid_t = uint32_t;
using clsid_t = uint32_t;

// Every interface declares `static constexpr iid_t kIid`.
template <class I>
constexpr iid_t IidOf = I::kIid;

// The root interface. Interfaces derive from it and append their own
// operations after these three slots; they carry no data. Objects destroy
// themselves in Release, so nobody deletes through an interface pointer.
// No operation of a framework interface lets an exception escape; failures
// are result codes (the declarations leave `noexcept` to implementations).
class IObject {
 public:
  static constexpr iid_t kIid = 0;

  // Returns the new count.
  virtual uint32_t AddRef() = 0;
  // Returns the new count; at 0 the object is destroyed before returning.
  virtual uint32_t Release() = 0;
  // On success `*out` holds the interface pointer for `iid`, counted once
  // for the caller. kErrInterfaceNotSupported when `iid` is not implemented.
  // REQUIRES: out != nullptr.
  [[nodiscard]] virtual result_t QueryInterface(iid_t iid, void** out) = 0;

 protected:
  ~IObject() = default;
};

namespace detail {

// One signed 32-bit counter per object, changed only atomically.
// Increment is relaxed: a new reference can only be made from an existing
// one. Decrement releases, and the thread that reaches 0 acquires before
// destroying, so every write made through other references is visible to
// the destructor.
// GCC names a ThreadSanitizer build with __SANITIZE_THREAD__, clang with
// __has_feature(thread_sanitizer).
#if defined(__SANITIZE_THREAD__)
#define OXA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OXA_THREAD_SANITIZER 1
#endif
#endif

class RefCounter {
 public:
  int32_t Increment() noexcept { return value_.fetch_add(1, std::memory_order_relaxed) + 1; }
  int32_t Decrement() noexcept {
#if defined(OXA_THREAD_SANITIZER)
    // ThreadSanitizer does not model standalone fences; the same ordering
    // expressed on the operation itself keeps its reports meaningful.
    return value_.fetch_sub(1, std::memory_order_acq_rel) - 1;
#else
    const int32_t n = value_.fetch_sub(1, std::memory_order_release) - 1;
    if (n == 0) std::atomic_thread_fence(std::memory_order_acquire);
    return n;
#endif
  }
  void Set(int32_t n) noexcept { value_.store(n, std::memory_order_relaxed); }
  int32_t Get() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> value_{0};
};

// Returns `object` plus the offset of the first entry whose id is `iid`, or
// nullptr when no entry matches. The first entry is id 0 at offset 0.
void* QueryInterfaceByTable(void* object, iid_t iid, const iid_t* ids, const uint32_t* offsets,
                            uint32_t count) noexcept;

}  // namespace detail

// The module-wide count of live framework objects (every class of the
// executable, factories included). 0 when no framework object exists.
int32_t ObjectModuleLock() noexcept;    // increment; returns the new value
int32_t ObjectModuleUnlock() noexcept;  // decrement; returns the new value
int32_t GetObjectModuleCount() noexcept;

// Base of every `oxa::Object`: holds the object in the module count for its
// lifetime (including a constructor of the implementation that throws) and
// keeps a per-class count that makes leaks obvious in tests.
template <class T>
class ObjectModuleAutoLockTyped {
 public:
  static int32_t LiveCount() noexcept { return live_.load(std::memory_order_relaxed); }

 protected:
  ObjectModuleAutoLockTyped() noexcept {
    ObjectModuleLock();
    live_.fetch_add(1, std::memory_order_relaxed);
  }
  ~ObjectModuleAutoLockTyped() {
    live_.fetch_sub(1, std::memory_order_relaxed);
    ObjectModuleUnlock();
  }
  ObjectModuleAutoLockTyped(const ObjectModuleAutoLockTyped&) = delete;
  ObjectModuleAutoLockTyped& operator=(const ObjectModuleAutoLockTyped&) = delete;

 private:
  static inline std::atomic<int32_t> live_{0};
};

// Live objects of implementation class T.
template <class T>
int32_t GetLiveObjectCount() noexcept {
  return ObjectModuleAutoLockTyped<T>::LiveCount();
}

template <class... I>
struct InterfaceList {};

namespace object {

// Inherits the listed interfaces and names them as the ids the object
// answers; the first is the primary interface (answered for id 0 too).
// A class may declare its own `interfaces` list to add ids of interfaces
// it reaches through inheritance (e.g. the base of an extended interface).
template <class... I>
class Ifaces : public I... {
 public:
  using interfaces = InterfaceList<I...>;

 protected:
  ~Ifaces() = default;
};

}  // namespace object

// The strategy that takes no services; other strategies (allocator, tracer,
// locator providers) take them from the creating locator.
class NoServiceStrategy {
 protected:
  NoServiceStrategy() = default;
  ~NoServiceStrategy() = default;
};

// Root base of an implementation class: its service strategy.
template <class Strategy>
class ObjectRootEx : public Strategy {
 protected:
  using Strategy::Strategy;
  ObjectRootEx() = default;
  ~ObjectRootEx() = default;
};

// Creation policy: memory from the general heap, implementation constructed
// with the arguments given. A policy's Destroy ends an object whose count
// reached 0 and returns its memory where it came from.
struct SimpleObjectFactory {
  template <class O>
  static void Destroy(O* object) noexcept {
    delete object;
  }
};

namespace detail {

template <class Self, class List>
struct InterfaceMap;

template <class Self, class First, class... Rest>
struct InterfaceMap<Self, InterfaceList<First, Rest...>> {
  static void* Find(Self* self, iid_t iid) noexcept {
    if (iid == 0) return static_cast<void*>(static_cast<First*>(self));
    void* found = nullptr;
    // The fold stops at the first match; its value is in `found`.
    static_cast<void>(((iid == IidOf<First> ? (found = static_cast<First*>(self), true) : false) ||
                       ... || (iid == IidOf<Rest> ? (found = static_cast<Rest*>(self), true) : false)));
    return found;
  }
};

// An object that answers no id at all (reached only through objects that
// hold it directly).
template <class Self>
struct InterfaceMap<Self, InterfaceList<>> {
  static void* Find(Self*, iid_t) noexcept { return nullptr; }
};

}  // namespace detail

// The final class of a framework object over implementation class T.
// The counter starts at 0: creators set it to 1 (InitRefCount) or hand the
// object to an intrusive_ptr, which takes the first reference. The
// destructor is not public: only Release (through the policy) ends it.
template <class T, class Policy = SimpleObjectFactory>
class Object final : public ObjectModuleAutoLockTyped<T>, public T {
 public:
  using implementation_type = T;
  using interfaces = typename T::interfaces;

  template <class... A>
  explicit Object(A&&... args) : T(std::forward<A>(args)...) {}
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  uint32_t AddRef() noexcept override { return static_cast<uint32_t>(counter_.Increment()); }

  uint32_t Release() noexcept override {
    const int32_t n = counter_.Decrement();
    if (n == 0) Policy::Destroy(this);
    return static_cast<uint32_t>(n);
  }

  [[nodiscard]] result_t QueryInterface(iid_t iid, void** out) noexcept override {
    void* p = detail::InterfaceMap<Object, interfaces>::Find(this, iid);
    *out = p;
    if (p == nullptr) return kErrInterfaceNotSupported;
    counter_.Increment();
    return kOk;
  }

  // For creators: the creation reference.
  void InitRefCount(int32_t n) noexcept { counter_.Set(n); }
  int32_t GetRefCount() const noexcept { return counter_.Get(); }

 private:
  friend Policy;
  ~Object() = default;

  detail::RefCounter counter_;
};

// Allocates an object of implementation class T on the general heap and
// returns it holding the only reference.
template <class T, class... A>
intrusive_ptr<Object<T>> MakeObject(A&&... args) {
  return intrusive_ptr<Object<T>>(new Object<T>(std::forward<A>(args)...));
}

// Queries `object` for interface I. Returns the counted interface or null.
template <class I, class O>
intrusive_ptr<I> QueryInterfaceT(O* object) noexcept {
  intrusive_ptr<I> r;
  if (object != nullptr && Failed(object->QueryInterface(IidOf<I>, r.Ref()))) return nullptr;
  return r;
}

// --- Object-model interfaces ------------------------------------------------

class IServiceLocator : public IObject {
 public:
  static constexpr iid_t kIid = 0x84B5BC07u;

  // Service id 0 asks for any registered service providing `iid`; a
  // non-zero id asks for that one service. On success `*out` holds a
  // counted interface pointer.
  [[nodiscard]] virtual result_t GetInterface(iid_t iid, uint32_t service_id,
                                              void** out) = 0;

 protected:
  ~IServiceLocator() = default;
};

class IObjectFactory : public IObject {
 public:
  static constexpr iid_t kIid = 0x80077A33u;

  // Creates one object for `locator` (may be null for classes that need no
  // services) and stores its interface `iid`, counted, in `*out`.
  [[nodiscard]] virtual result_t CreateInstance(IServiceLocator* locator, iid_t iid,
                                                void** out) = 0;

 protected:
  ~IObjectFactory() = default;
};

// Thread-safety: implementations are as thread-safe as the process heap.
class IAllocator : public IObject {
 public:
  static constexpr iid_t kIid = 0x9CCA5603u;

  // Null on failure; never throws.
  virtual void* Allocate(uint32_t size) = 0;
  // A block of `size` bytes holding the old contents, or null on failure
  // (the old block is then untouched).
  virtual void* Reallocate(void* p, uint32_t size) = 0;
  // REQUIRES: p is null or was obtained from this allocator.
  virtual void Free(void* p) = 0;

 protected:
  ~IAllocator() = default;
};

// Trace levels: smaller is more important; the framework uses the hundreds.
constexpr uint32_t kTraceLevelNone = 0;
constexpr uint32_t kTraceLevelAlways = 100;
constexpr uint32_t kTraceLevelCritical = 200;
constexpr uint32_t kTraceLevelError = 300;
constexpr uint32_t kTraceLevelDanger = 400;
constexpr uint32_t kTraceLevelWarning = 500;
constexpr uint32_t kTraceLevelImportant = 600;
constexpr uint32_t kTraceLevelInfo = 700;
constexpr uint32_t kTraceLevelDebug = 800;
constexpr uint32_t kTraceLevelPrint = 900;
constexpr uint32_t kTraceLevelAny = 1000;

class ITracer : public IObject {
 public:
  static constexpr iid_t kIid = 0x6EF3329Bu;

  // buffer == nullptr: a pure level query, kErrTraceLevelOk when `level` passes,
  // kErrTraceLevelProhibited when not.
  // *buffer == nullptr: a new message of `size` text bytes at `level`;
  // 0 with *buffer set, kErrNotMatched when the level does not pass.
  // *buffer != nullptr: grows that message to `size` bytes keeping its text.
  // The buffer belongs to the tracer.
  [[nodiscard]] virtual result_t AllocMessage(uint32_t level, char** buffer,
                                              uint32_t size) = 0;
  // Sends and frees a buffer from AllocMessage; `length` -1 means up to the
  // terminating zero. The buffer belongs to the tracer afterwards.
  [[nodiscard]] virtual result_t WriteMessage(char* text, int32_t length) = 0;

 protected:
  ~ITracer() = default;
};

}  // namespace oxa
