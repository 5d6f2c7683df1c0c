// Service strategies: how a framework object takes its services from the
// locator it is created with.
//
// A strategy is a base of the implementation class (through ObjectRootEx),
// composed of providers. Each provider asks the creating locator for one
// service in its constructor and holds one counted reference to it for the
// object's life; a missing service throws oxa::GetInterfaceException, which
// the creator turns into a result code (see oxa/object/factory.h).
//
//   class Foo : public oxa::ObjectRootEx<oxa::AllocatorTracerLocatorStrategy>,
//               public oxa::object::Ifaces<IFoo> {
//    public:
//     explicit Foo(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {}
//   };
//
// Thread-safety: the held references are set during construction and never
// change afterwards; the accessors may be called from any thread.
#pragma once

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/rtl/objclient.h"

namespace oxa {

// Holds the locator's oxa::IAllocator.
class AllocatorProvider {
 public:
  explicit AllocatorProvider(IServiceLocator* locator)
      : allocator_(static_cast<IAllocator*>(detail::GetServiceOrThrow(locator, IAllocator::kIid)),
                   false) {}
  // Never null; no new reference.
  IAllocator* GetAllocator() const noexcept { return allocator_.get(); }

 protected:
  ~AllocatorProvider() = default;

 private:
  intrusive_ptr<IAllocator> allocator_;
};

// Holds the locator's oxa::ITracer.
class TracerProvider {
 public:
  explicit TracerProvider(IServiceLocator* locator)
      : tracer_(static_cast<ITracer*>(detail::GetServiceOrThrow(locator, ITracer::kIid)), false) {}
  // Never null; no new reference.
  ITracer* GetTracer() const noexcept { return tracer_.get(); }

 protected:
  ~TracerProvider() = default;

 private:
  intrusive_ptr<ITracer> tracer_;
};

// Holds the creating locator itself.
class ServiceLocatorProvider {
 public:
  // REQUIRES: locator != nullptr.
  explicit ServiceLocatorProvider(IServiceLocator* locator) : locator_(locator) {}
  // Never null; no new reference.
  IServiceLocator* GetServiceLocator() const noexcept { return locator_.get(); }

 protected:
  ~ServiceLocatorProvider() = default;

 private:
  intrusive_ptr<IServiceLocator> locator_;
};

// Makes one provider a strategy constructed from a locator.
template <class Provider>
class ServiceStrategyAdapter : public Provider {
 public:
  explicit ServiceStrategyAdapter(IServiceLocator* locator) : Provider(locator) {}

 protected:
  ~ServiceStrategyAdapter() = default;
};

// Both strategies, constructed from the same locator, the first before the
// second (and destroyed in the reverse order).
template <class First, class Second>
class CompositeServiceStrategy : public First, public Second {
 public:
  explicit CompositeServiceStrategy(IServiceLocator* locator) : First(locator), Second(locator) {}

 protected:
  ~CompositeServiceStrategy() = default;
};

// The end of a chain: nothing more to take.
template <class First>
class CompositeServiceStrategy<First, NoServiceStrategy> : public First {
 public:
  explicit CompositeServiceStrategy(IServiceLocator* locator) : First(locator) {}

 protected:
  ~CompositeServiceStrategy() = default;
};

namespace detail {
template <class... S>
struct StrategyChain {
  using type = NoServiceStrategy;
};
template <class S, class... Rest>
struct StrategyChain<S, Rest...> {
  using type = CompositeServiceStrategy<S, typename StrategyChain<Rest...>::type>;
};
}  // namespace detail

// Right-nested chain of up to five strategies ending in NoServiceStrategy.
template <class... S>
using CompositeServiceStrategyHelper = typename detail::StrategyChain<S...>::type;

using AllocatorStrategy = ServiceStrategyAdapter<AllocatorProvider>;
using TracerStrategy = ServiceStrategyAdapter<TracerProvider>;
using ServiceLocatorStrategy = ServiceStrategyAdapter<ServiceLocatorProvider>;

// The form most services use: fields allocator, tracer, locator.
using AllocatorTracerLocatorStrategy =
    CompositeServiceStrategyHelper<AllocatorStrategy, TracerStrategy, ServiceLocatorStrategy>;
// Allocator and locator (the allocator factory, the sync factory).
using AllocatorLocatorStrategy = CompositeServiceStrategy<AllocatorStrategy, ServiceLocatorStrategy>;

}  // namespace oxa
