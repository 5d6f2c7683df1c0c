/*
 * Writes trace records as datagrams in the C library's syslog format to a Unix-domain socket,
 * using the socket path, identity and facility that the setters change. Write formats a record
 * under the shared side of lock_ and sends it under socket_mutex_, so concurrent writers can
 * format in parallel but take turns on the one socket. The setters take the exclusive side of
 * lock_, so closing the socket there cannot race a send. The next Write then reconnects with the
 * new settings.
 */
#include "oxa/tracer/system_log_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "oxa/rtl/error_handling.h"

namespace oxa {
namespace tracer {

SystemLogChannel::SystemLogChannel() : identity_("Uvq"), socket_path_(kDefaultSocketPath) {
  OXA_CHECK_RESULT(lock_.Init());
  OpenLog();
}

SystemLogChannel::~SystemLogChannel() { CloseLog(); }

// Levels are grouped by hundreds: 350 falls in band 3 and gives LOG_ERR, bands 4 and 5 both give
// LOG_WARNING, and 800 or more gives LOG_DEBUG.
int SystemLogChannel::PriorityOf(uint32_t level) noexcept {
  switch (level / 100) {
    case 0: return LOG_EMERG;
    case 1: return LOG_ALERT;
    case 2: return LOG_CRIT;
    case 3: return LOG_ERR;
    case 4:
    case 5: return LOG_WARNING;
    case 6: return LOG_NOTICE;
    case 7: return LOG_INFO;
    default: return LOG_DEBUG;
  }
}

void SystemLogChannel::OpenLog() noexcept {
  // The socket is connected lazily by the first message, as openlog does
  // without LOG_NDELAY.
  open_count_.fetch_add(1, std::memory_order_relaxed);
}

void SystemLogChannel::CloseLog() noexcept {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

void SystemLogChannel::Send(const char* data, size_t size) noexcept {
  // There are at most two passes. A failed send closes the socket, and the second pass reconnects
  // once. If creating or connecting the socket fails, Send returns with socket_ at -1; the message
  // is dropped and Write still reports success.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (socket_ < 0) {
      socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (socket_ < 0) return;
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // The address is zero-filled and strncpy copies at most one byte less than the field, so
      // sun_path stays terminated. A longer path is cut short.
      std::strncpy(address.sun_path, socket_path_.c_str(), sizeof(address.sun_path) - 1);
      if (::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        CloseLog();
        return;
      }
    }
    if (::send(socket_, data, size, MSG_NOSIGNAL) >= 0) return;
    // The log daemon may have restarted: reconnect once.
    CloseLog();
  }
}

result_t SystemLogChannel::Write(const TraceRecord& record) noexcept {
  if (Filtered(record.level)) return kFalse;
  try {
    types::string_t text;
    text.reserve(record.prefix.size() + record.body.size() + 64);
    ReadLockGuard guard(lock_);
    // The C library's record: "<PRI>Mmm dd hh:mm:ss ident[pid]: message".
    char head[64];
    const time_t now = ::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    // A zero return means the stamp did not fit, and the record then goes out without a time.
    if (std::strftime(stamp, sizeof(stamp), "%h %e %T ", &local) == 0) stamp[0] = '\0';
    // LOG_FACMASK keeps only the facility bits, which are then ORed with the priority derived from
    // the level.
    std::snprintf(head, sizeof(head), "<%d>%s", (facility_ & LOG_FACMASK) | PriorityOf(record.level),
                  stamp);
    text.append(head);
    text.append(identity_);
    std::snprintf(head, sizeof(head), "[%d]: ", static_cast<int>(::getpid()));
    text.append(head);
    text.append(record.prefix.begin, record.prefix.size());
    text.append(record.body.begin, record.body.size());
    text.append("\n");
    std::lock_guard<std::mutex> socket_guard(socket_mutex_);
    Send(text.data(), text.size());
  } catch (const std::bad_alloc&) {
    return kErrOutOfMemory;
  } catch (...) {
    return CurrentExceptionToResultCode();
  }
  return kOk;
}

result_t SystemLogChannel::SetIdentity(const char* identity) noexcept {
  if (identity == nullptr) return kErrInvalidArgument;
  try {
    WriteLockGuard guard(lock_);
    // Setting the same identity again keeps the connected socket.
    if (identity_ == identity) return kOk;
    types::string_t copy(identity);
    // Closing before the swap makes the next Write connect afresh.
    CloseLog();
    identity_.swap(copy);
    OpenLog();
  } catch (const std::bad_alloc&) {
    return kErrOutOfMemory;
  } catch (...) {
    return CurrentExceptionToResultCode();
  }
  return kOk;
}

result_t SystemLogChannel::SetFacility(int32_t facility) noexcept {
  try {
    WriteLockGuard guard(lock_);
    if (facility == facility_) return kOk;
    CloseLog();
    facility_ = facility;
    OpenLog();
  } catch (...) {
    return CurrentExceptionToResultCode();
  }
  return kOk;
}

void SystemLogChannel::SetSocketPath(const char* path) {
  types::string_t copy(path);
  WriteLockGuard guard(lock_);
  CloseLog();
  socket_path_.swap(copy);
  OpenLog();
}

}  // namespace tracer
}  // namespace oxa
