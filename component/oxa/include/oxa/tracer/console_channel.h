// Trace channel to standard output (class id 0x45D26B24). All console
// channels of the process share one mutex, so their lines never interleave.
#pragma once

#include "oxa/object.h"
#include "oxa/tracer/channel_configurator.h"

namespace oxa {
namespace tracer {

class ConsoleChannel : public ObjectRootEx<NoServiceStrategy>,
                       public ChannelConfigurator<IChannelConfigurator>,
                       public IChannel {
 public:
  using interfaces = InterfaceList<IChannelConfigurator, IChannel>;

  // Prefix, body, line end and a flush; kErrUnspecifiedError (stream state cleared)
  // when the stream failed.
  [[nodiscard]] result_t Write(const TraceRecord& record) noexcept override;

 protected:
  ~ConsoleChannel() = default;
};

}  // namespace tracer
}  // namespace oxa
