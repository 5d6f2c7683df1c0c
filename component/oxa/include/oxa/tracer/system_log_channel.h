// A channel that writes each record as one system-log message (class id
// 0xE7E1F030): the identity (initially "Uvq"), the process id and facility
// (initially LOG_LOCAL6) as openlog(LOG_PID) would, the priority from the
// record's level:
//   0 EMERG, 100 ALERT, 200 CRIT, 300 ERR, 400-500 WARNING, 600 NOTICE,
//   700 INFO, 800 and above DEBUG.
// Messages are sent as datagrams in the C library's record format to the
// system-log socket (/dev/log unless a test points it elsewhere), so the
// process-wide openlog state of other users of syslog is left alone.
//
// Thread-safety: sending holds the reader lock, reconfiguring the writer
// lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "oxa/object.h"
#include "oxa/system/sync/lock_traits.h"
#include "oxa/tracer/channel_configurator.h"
#include "oxa/types/string.h"

namespace oxa {
namespace tracer {

class SystemLogChannel : public ObjectRootEx<NoServiceStrategy>,
                         public ChannelConfigurator<ISystemLogChannelConfigurator>,
                         public IChannel {
 public:
  using interfaces = InterfaceList<IChannel, ISystemLogChannelConfigurator>;

  static constexpr char kDefaultSocketPath[] = "/dev/log";

  // Opens the log. Throws oxa::CheckResultFailedException when the lock
  // cannot be made.
  SystemLogChannel();

  [[nodiscard]] result_t Write(const TraceRecord& record) noexcept override;
  [[nodiscard]] result_t Reserved() noexcept override { return kErrNotImplemented; }
  [[nodiscard]] result_t SetIdentity(const char* identity) noexcept override;
  [[nodiscard]] result_t SetFacility(int32_t facility) noexcept override;

  // Sends to another datagram socket from now on (reopens the log).
  // REQUIRES: path != nullptr. Throws std::bad_alloc.
  void SetSocketPath(const char* path);
  // How many times the log was opened (a reopen counts).
  uint32_t OpenCount() const noexcept { return open_count_; }

  // The syslog priority of a trace level.
  static int PriorityOf(uint32_t level) noexcept;

 protected:
  ~SystemLogChannel();

 private:
  void OpenLog() noexcept;   // REQUIRES: writer lock held (or construction)
  void CloseLog() noexcept;  // likewise
  // Connects when needed and sends; one reconnect on failure.
  void Send(const char* data, size_t size) noexcept;

  types::string_t identity_;
  int32_t facility_ = 176;  // LOG_LOCAL6
  RWLock lock_;
  types::string_t socket_path_;
  std::mutex socket_mutex_;  // senders share the socket under the reader lock
  int socket_ = -1;
  std::atomic<uint32_t> open_count_{0};
};

}  // namespace tracer
}  // namespace oxa
