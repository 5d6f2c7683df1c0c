// The framework's tracer object (class id 0x16FAFD30).
//
// Keeps a level threshold (initially 1000) and one output channel (none at
// first: messages are then dropped with result 1). Message buffers are
// heap blocks with a 32-bit level header in front of the text; callers see
// only the text. WriteMessage stamps the message with time, process and
// thread and hands it to the channel as a TraceRecord.
//
// Thread-safety: AllocMessage and WriteMessage from any thread. The channel
// is guarded by a writer-preferring lock and called outside it with a
// reference of its own, so it may be replaced while another thread writes.
#pragma once

#include <atomic>
#include <cstdint>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/system/sync/lock_traits.h"
#include "oxa/tracer/channel.h"

namespace oxa {
namespace tracer {

class TracerImpl : public ObjectRootEx<NoServiceStrategy>,
                   public object::Ifaces<ITracer, ITracerConfigurator> {
 public:
  // Throws oxa::CheckResultFailedException when the lock cannot be made.
  TracerImpl();

  // ITracer
  [[nodiscard]] result_t AllocMessage(uint32_t level, char** buffer,
                                      uint32_t size) noexcept override;
  [[nodiscard]] result_t WriteMessage(char* text, int32_t length) noexcept override;

  // ITracerConfigurator
  [[nodiscard]] result_t SetChannel(IChannel* channel) noexcept override;
  [[nodiscard]] result_t GetChannel(IChannel** out) noexcept override;
  void SetLevel(uint32_t level) noexcept override;
  void GetLevel(uint32_t* level) noexcept override;

 protected:
  ~TracerImpl() = default;

 private:
  std::atomic<uint32_t> threshold_{1000};
  RWLock lock_;
  intrusive_ptr<IChannel> channel_;
};

// The kernel id of the calling thread.
int64_t CurrentThreadId() noexcept;

}  // namespace tracer
}  // namespace oxa
