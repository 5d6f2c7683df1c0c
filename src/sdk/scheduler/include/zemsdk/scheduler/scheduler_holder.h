// The framework object that owns the process's device-aware scheduler. The
// process entry registers it in the SDK's service locator under
// kSchedulerHolderClassId; the SDK manager fetches it by ISchedulerHolder and
// takes the scheduler from it.
//
// Thread safety: GetScheduler may be called from any thread; the scheduler
// lives as long as the holder.
#pragma once

#include "oxa/object.h"
#include "oxa/object/factory.h"
#include "zemsdk/scheduler/scheduler.h"

namespace zemsdk {

constexpr oxa::clsid_t kSchedulerHolderClassId = 0x41952D96u;

class ISchedulerHolder : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xDCF0065Eu;
  // The argument is ignored; the pointer is not counted.
  virtual IScheduler* GetScheduler(int32_t unused) noexcept = 0;

 protected:
  ~ISchedulerHolder() = default;
};

// kSchedulerHolderClassId: a new factory of the holder, whose objects start
// the device watchers ("Failed to initialize scheduler" when they cannot);
// any other class id: kErrNotImplemented.
[[nodiscard]] oxa::result_t GetSchedulerHolderObjectFactory(oxa::IServiceLocator* locator,
                                                            oxa::clsid_t clsid,
                                                            oxa::IObjectFactory** out) noexcept;

}  // namespace zemsdk
