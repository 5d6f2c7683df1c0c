// A channel that puts a formatted line head in front of every record and
// passes it on to one inner channel (class id 0x3D3C6B28). The head is
// built from a pattern (default "%X\t%I\t%p\t") of literal text, backslash
// escapes and percent directives:
//   %% %   %C extra text   %D context value   %H hour   %I thread id
//   %M minute   %N host name   %P process id   %S second
//   %X hh:mm:ss.mmm   %Y year   %d day   %i milliseconds   %m month
//   %p level name
// Times are UTC from the record's time stamp. The head never exceeds 1023
// bytes: literals stop being written when fewer than 3 bytes remain, and a
// field that does not fit ends the head.
//
// Thread-safety: Write holds the reader lock for the whole call, so
// SetFormat and SetChannel wait for writes in progress.
#pragma once

#include <cstdint>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/system/sync/lock_traits.h"
#include "oxa/tracer/channel.h"
#include "oxa/types/string.h"

namespace oxa {
namespace tracer {

class FormattingChannel : public ObjectRootEx<NoServiceStrategy>,
                          public object::Ifaces<IChannel, IFormattingChannelConfigurator> {
 public:
  static constexpr uint32_t kHeadBufferSize = 1024;
  static constexpr char kDefaultPattern[] = "%X\t%I\t%p\t";

  // Throws oxa::CheckResultFailedException when the lock cannot be made.
  FormattingChannel();

  [[nodiscard]] result_t Write(const TraceRecord& record) noexcept override;
  [[nodiscard]] result_t GetFormat(types::string_t& out) noexcept override;
  [[nodiscard]] result_t SetFormat(const char* pattern) noexcept override;
  [[nodiscard]] result_t GetChannel(IChannel** out) noexcept override;
  [[nodiscard]] result_t SetChannel(IChannel* channel) noexcept override;

  // Formats `pattern` against `record` into `head` (kHeadBufferSize bytes,
  // zero-terminated); returns the bytes written without the zero.
  static uint32_t FormatHead(const char* pattern, const TraceRecord& record, char* head) noexcept;

 protected:
  ~FormattingChannel() = default;

 private:
  types::string_t pattern_;
  intrusive_ptr<IChannel> channel_;
  RWLock lock_;
};

}  // namespace tracer
}  // namespace oxa
