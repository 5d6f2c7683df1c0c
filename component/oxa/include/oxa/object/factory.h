// Class factories: framework objects created by class id.
//
// A module answers a class id with an oxa::IObjectFactory; its CreateInstance
// builds one object of its class for a locator and returns the requested
// interface. Construction never lets an exception out: the creators turn it
// into a result code (out of memory kErrOutOfMemory, a result-code exception its
// own code, ...) and trace it through the locator's tracer at level 300.
//
// Creation policies:
//   LocatorObjectFactory  memory from the locator's oxa::IAllocator, the
//                         implementation constructed with the locator;
//   SimpleObjectFactory   general heap, constructed without arguments.
// A policy with its own steps (e.g. a class that needs a private thread pool)
// is a struct with `template <class T> static result_t CreateInstance(
// IServiceLocator*, iid_t, void**) noexcept`, usually built on
// LocatorObjectFactory::CreateObject.
//
// Second construction step: an implementation class that declares
// `result_t FinalConstruct() noexcept` has it run on the new object right
// after construction (count 1); a failure destroys the object and is
// returned.
//
// Thread-safety: factories keep no state; any thread may create at any time.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"

namespace oxa {

class IFactoryRegistry : public IObject {
 public:
  static constexpr iid_t kIid = 0x0FF1D94Du;

  // Keeps `factory` (counted) under `clsid`.
  [[nodiscard]] virtual result_t RegisterFactory(clsid_t clsid, IObjectFactory* factory) = 0;
  [[nodiscard]] virtual result_t UnregisterFactory(clsid_t clsid) = 0;
  // 0 with a counted factory, or kErrNotSupported when none is registered.
  [[nodiscard]] virtual result_t GetFactory(clsid_t clsid, IObjectFactory** out) = 0;

 protected:
  ~IFactoryRegistry() = default;
};

// Trace prefix of a failed construction.
constexpr char kObjectConstructionFailedText[] = "Exception during object construction: ";

namespace detail {

template <class T, class = void>
struct HasFinalConstruct : std::false_type {};
template <class T>
struct HasFinalConstruct<T, std::void_t<decltype(std::declval<T&>().FinalConstruct())>>
    : std::true_type {};

// The translation of the exception being handled into a result code, traced
// through `locator`'s tracer when it offers one. Call only inside catch (...).
[[nodiscard]] result_t TraceConstructionFailure(IServiceLocator* locator,
                                                const char* text) noexcept;

// Queries `object` for `iid` into `out`, then drops the creation reference:
// when the query fails the object is destroyed here.
template <class O>
[[nodiscard]] result_t HandOut(O* object, iid_t iid, void** out) noexcept {
  const result_t r = object->QueryInterface(iid, out);
  object->Release();
  return r;
}

}  // namespace detail

struct LocatorObjectFactory {
  // Ends an object whose count reached 0: destructor, then the block goes
  // back to the allocator the object holds.
  template <class O>
  static void Destroy(O* object) noexcept {
    intrusive_ptr<IAllocator> allocator(object->GetAllocator());
    object->~O();
    allocator->Free(object);
  }

  // Builds Object<T, LocatorObjectFactory> in a block of the locator's
  // allocator, constructs T with the locator, sets the count to 1 and runs
  // the second step. On success `*out` holds the creation reference.
  // REQUIRES: T has an allocator provider in its strategy.
  template <class T>
  [[nodiscard]] static result_t CreateObject(IServiceLocator* locator,
                                             Object<T, LocatorObjectFactory>** out) noexcept {
    using O = Object<T, LocatorObjectFactory>;
    *out = nullptr;
    if (locator == nullptr) return kErrInvalidArgument;
    intrusive_ptr<IAllocator> allocator;
    result_t r = locator->GetInterface(IAllocator::kIid, 0, allocator.Ref());
    if (Failed(r)) return r;
    if (!allocator) return kErrInterfaceNotSupported;
    void* block = nullptr;
    O* object = nullptr;
    try {
      block = allocator->Allocate(static_cast<uint32_t>(sizeof(O)));
      if (block == nullptr) throw std::bad_alloc();
      object = new (block) O(locator);
    } catch (...) {
      if (block != nullptr) allocator->Free(block);
      return detail::TraceConstructionFailure(locator, kObjectConstructionFailedText);
    }
    object->InitRefCount(1);
    allocator.reset();
    if constexpr (detail::HasFinalConstruct<T>::value) {
      r = object->FinalConstruct();
      if (Failed(r)) {
        object->Release();
        return r;
      }
    }
    *out = object;
    return kOk;
  }

  template <class T>
  [[nodiscard]] static result_t CreateInstance(IServiceLocator* locator, iid_t iid,
                                               void** out) noexcept {
    *out = nullptr;
    Object<T, LocatorObjectFactory>* object = nullptr;
    const result_t r = CreateObject<T>(locator, &object);
    if (Failed(r)) return r;
    return detail::HandOut(object, iid, out);
  }
};

// Creates Object<T> on the general heap with T's default constructor; the
// creation reference is in `*out`. `locator` (may be null) is used only to
// trace a failure.
template <class T>
[[nodiscard]] result_t CreateSimpleObject(IServiceLocator* locator, Object<T>** out,
                                          const char* failure_text = kObjectConstructionFailedText) noexcept {
  *out = nullptr;
  Object<T>* object = nullptr;
  try {
    object = new Object<T>();
  } catch (...) {
    return detail::TraceConstructionFailure(locator, failure_text);
  }
  object->InitRefCount(1);
  if constexpr (detail::HasFinalConstruct<T>::value) {
    const result_t r = object->FinalConstruct();
    if (Failed(r)) {
      object->Release();
      return r;
    }
  }
  *out = object;
  return kOk;
}

// Creation through a policy: the policy's own CreateInstance, or the general
// heap for SimpleObjectFactory.
template <class Policy>
struct ObjectCreator {
  template <class T>
  [[nodiscard]] static result_t CreateInstance(IServiceLocator* locator, iid_t iid,
                                               void** out) noexcept {
    return Policy::template CreateInstance<T>(locator, iid, out);
  }
};

namespace detail {

// Object<T> on the general heap, handed out as its interface `iid`; a
// construction failure is traced with `failure_text`.
template <class T>
[[nodiscard]] result_t CreateSimpleInstance(
    IServiceLocator* locator, iid_t iid, void** out,
    const char* failure_text = kObjectConstructionFailedText) noexcept {
  *out = nullptr;
  Object<T>* object = nullptr;
  const result_t r = CreateSimpleObject<T>(locator, &object, failure_text);
  if (Failed(r)) return r;
  return HandOut(object, iid, out);
}

// A new factory object F on the general heap, counted for the caller.
template <class F>
[[nodiscard]] result_t MakeFactoryObject(IServiceLocator* locator, IObjectFactory** out) noexcept {
  *out = nullptr;
  Object<F>* factory = nullptr;
  const result_t r = CreateSimpleObject<F>(locator, &factory);
  if (Failed(r)) return r;
  *out = factory;
  return kOk;
}

}  // namespace detail

template <>
struct ObjectCreator<SimpleObjectFactory> {
  template <class T>
  [[nodiscard]] static result_t CreateInstance(IServiceLocator* locator, iid_t iid,
                                               void** out) noexcept {
    return detail::CreateSimpleInstance<T>(locator, iid, out);
  }
};

// The factory of class T under a creation policy. The factory object itself
// lives on the general heap and answers ids 0 and 0x80077A33 only.
template <class T, class Policy = LocatorObjectFactory>
class GenericObjectFactory : public ObjectRootEx<NoServiceStrategy>,
                             public object::Ifaces<IObjectFactory> {
 public:
  [[nodiscard]] result_t CreateInstance(IServiceLocator* locator, iid_t iid,
                                        void** out) noexcept override {
    if (out == nullptr) return kErrInvalidArgument;
    return ObjectCreator<Policy>::template CreateInstance<T>(locator, iid, out);
  }

  // A new factory counted for the caller. A failure is traced through
  // `locator` (may be null) and returned.
  [[nodiscard]] static result_t Make(IServiceLocator* locator, IObjectFactory** out) noexcept {
    return detail::MakeFactoryObject<GenericObjectFactory>(locator, out);
  }

 protected:
  ~GenericObjectFactory() = default;
};

// The factory of the second object family: T built on the general heap
// without the locator.
template <class T>
class GenericObject2Factory : public ObjectRootEx<NoServiceStrategy>,
                              public object::Ifaces<IObjectFactory> {
 public:
  [[nodiscard]] result_t CreateInstance(IServiceLocator* locator, iid_t iid,
                                        void** out) noexcept override {
    if (out == nullptr) return kErrInvalidArgument;
    return detail::CreateSimpleInstance<T>(locator, iid, out, "Object2Factory");
  }

  [[nodiscard]] static result_t Make(IServiceLocator* locator, IObjectFactory** out) noexcept {
    return detail::MakeFactoryObject<GenericObject2Factory>(locator, out);
  }

 protected:
  ~GenericObject2Factory() = default;
};

// A module's class-id switch: each class id of the module with the maker of
// its factory (a new factory, counted for the caller; a failure is traced
// through the locator, which may be null).
using FactoryMaker = result_t (*)(IServiceLocator* locator, IObjectFactory** out) noexcept;

struct ClassFactoryEntry {
  clsid_t clsid;
  FactoryMaker make;
};

// Makers of GenericObjectFactory<T, Policy> and GenericObject2Factory<T>.
template <class T, class Policy = LocatorObjectFactory>
constexpr FactoryMaker kGenericFactoryMaker = &GenericObjectFactory<T, Policy>::Make;
template <class T>
constexpr FactoryMaker kGeneric2FactoryMaker = &GenericObject2Factory<T>::Make;

// The factory of `clsid` from `table`: 0 with a new factory in `*out`, the
// maker's failure, or kErrNotImplemented with `*out` null for an id the table lacks.
template <size_t N>
[[nodiscard]] result_t FindClassFactory(const ClassFactoryEntry (&table)[N], IServiceLocator* locator,
                                        clsid_t clsid, IObjectFactory** out) noexcept {
  if (out == nullptr) return kErrInvalidArgument;
  *out = nullptr;
  for (const ClassFactoryEntry& entry : table) {
    if (entry.clsid == clsid) return entry.make(locator, out);
  }
  return kErrNotImplemented;
}

// The client path: the locator's factory registry (oxa::IFactoryRegistry,
// service id 0), its factory for `clsid`, then CreateInstance with the same
// locator. Returns the first failing step's code.
[[nodiscard]] result_t CreateObjectInstance(IServiceLocator* locator, clsid_t clsid, iid_t iid,
                                            void** out) noexcept;

// Typed form of CreateObjectInstance.
template <class I>
[[nodiscard]] result_t CreateObjectInstance(IServiceLocator* locator, clsid_t clsid,
                                            intrusive_ptr<I>& out) noexcept {
  return CreateObjectInstance(locator, clsid, IidOf<I>, out.Ref());
}

}  // namespace oxa
