/*
 * Supplies the object factory for one class id. The factory's SchedulerHolder owns an
 * IphbSchedulerImpl. Its constructor throws std::runtime_error if Init fails. GetScheduler returns
 * that same scheduler pointer whatever its argument.
 */
#include "zemsdk/scheduler/scheduler_holder.h"

#include <memory>
#include <stdexcept>

#include "oxa/object/service_strategy.h"

namespace zemsdk {
namespace {

class SchedulerHolder : public oxa::ObjectRootEx<oxa::AllocatorTracerLocatorStrategy>,
                        public oxa::object::Ifaces<ISchedulerHolder> {
 public:
  explicit SchedulerHolder(oxa::IServiceLocator* locator)
      : ObjectRootEx(locator), scheduler_(std::make_unique<IphbSchedulerImpl>()) {
    if (!scheduler_->Init()) throw std::runtime_error("Failed to initialize scheduler");
  }

  IScheduler* GetScheduler(int32_t) noexcept override { return scheduler_.get(); }

 protected:
  ~SchedulerHolder() = default;

 private:
  std::unique_ptr<IphbSchedulerImpl> scheduler_;
};

}  // namespace

oxa::result_t GetSchedulerHolderObjectFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                              oxa::IObjectFactory** out) noexcept {
  // A null out slot is refused before anything is written. Otherwise *out is cleared first, so the
  // class-id mismatch returns with it null.
  if (out == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  if (clsid != kSchedulerHolderClassId) return oxa::kErrNotImplemented;
  return oxa::GenericObjectFactory<SchedulerHolder, oxa::LocatorObjectFactory>::Make(locator, out);
}

}  // namespace zemsdk
