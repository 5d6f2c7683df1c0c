// Served objects: a method table by int32 index. A dispatcher is made per
// connection (by its root's factory) or by a handler that passes an own
// object; the connection owns it, and requests still running on the thread
// pool keep it alive after the connection ended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "zemsdk/ipc/object_array.h"

namespace zemsdk {
namespace ipc {

enum MethodFlags : uint32_t {
  kCallOnly = 1,  // a request without a reply channel is dropped
  kPostOnly = 2,  // a request with a reply channel gets an empty reply, not run
  kNoResult = 4,  // an empty reply follows the handler, its result is dropped
  kInline = 8,    // runs on the receiving thread, else on the thread pool
};

struct MethodEntry {
  // Gets the whole argument array, the method index at element 0.
  std::function<std::unique_ptr<IObjectArray>(const IObjectArray&)> handler;
  const char* signature = "";  // documentation of the arguments; not checked
  uint32_t flags = 0;
};

class IDispatcher {
 public:
  // `locator` gives the thread pool that runs methods without kInline.
  explicit IDispatcher(oxa::IServiceLocator* locator) : locator_(locator) {}
  virtual const MethodEntry* GetEntry(int32_t index) const = 0;
  virtual ~IDispatcher() = default;
  oxa::IServiceLocator* GetServiceLocator() const { return locator_.get(); }

 private:
  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
};

class IDispatcherFactory {
 public:
  virtual std::unique_ptr<IDispatcher> Create() = 0;
  virtual const char* GetName() const = 0;
  virtual ~IDispatcherFactory() = default;
};

class IFramework {
 public:
  virtual bool Run() = 0;
  virtual void Stop() = 0;
  virtual ~IFramework() = default;
};

}  // namespace ipc
}  // namespace zemsdk
