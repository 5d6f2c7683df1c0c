// A channel that hands every record to each of its target channels in the
// order they were added (class id 0x9EC3658A). It has no threshold; the
// targets' results are not reported.
//
// Thread-safety: Write holds the reader lock while it calls the targets,
// Add/RemoveChannel the writer lock; a target must not call back into the
// demultiplexor's configurator from its Write.
#pragma once

#include <vector>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/object/service_strategy.h"
#include "oxa/system/sync/lock_traits.h"
#include "oxa/tracer/channel.h"

namespace oxa {
namespace tracer {

class DemultiplexorChannel : public ObjectRootEx<AllocatorStrategy>,
                             public object::Ifaces<IChannel, IDemultiplexorChannelConfigurator> {
 public:
  explicit DemultiplexorChannel(IServiceLocator* locator) : ObjectRootEx(locator) {}

  // Creates the lock; its failure is returned and the object not handed out.
  [[nodiscard]] result_t FinalConstruct() noexcept;

  [[nodiscard]] result_t Write(const TraceRecord& record) noexcept override;
  [[nodiscard]] result_t AddChannel(IChannel* channel) noexcept override;
  [[nodiscard]] result_t RemoveChannel(IChannel* channel) noexcept override;

 protected:
  ~DemultiplexorChannel() = default;

 private:
  std::vector<intrusive_ptr<IChannel>> targets_;
  RWLock lock_;
  bool lock_created_ = false;
};

}  // namespace tracer
}  // namespace oxa
