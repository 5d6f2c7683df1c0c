/*
 * Sends log messages to the system log through a replaceable target. SyslogLogger takes the
 * current target when built, opens it with its identity, and for each message formats the text
 * itself, prefixes "[tag] " and sends finished text at the level's priority. A target is either
 * the C library's syslog or a datagram socket that builds syslog-style records; SetSyslogTarget
 * swaps the process default under a mutex.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "format_text.h"
#include "mobile_component_logger/logger.h"

namespace mobile_component_logger {
namespace {

class CSyslogTarget : public ISyslogTarget {
 public:
  void Open(const char* identity, int options, int facility) override { openlog(identity, options, facility); }
  // Finished text only: "%s" keeps a '%' in it from being read as a format.
  void Send(int priority, const char* message) override { syslog(priority, "%s", message); }
  void Close() override { closelog(); }
};

// Keeps identity, options and facility from Open and builds each record itself; the socket is
// connected on Open and again on Send after a failure.
class DatagramSyslogTarget : public ISyslogTarget {
 public:
  explicit DatagramSyslogTarget(std::string path) : path_(std::move(path)) {}
  ~DatagramSyslogTarget() override { Close(); }

  void Open(const char* identity, int options, int facility) override {
    identity_ = identity != nullptr ? identity : "";
    options_ = options;
    facility_ = facility;
    Connect();
  }

  void Send(int priority, const char* message) override {
    if (fd_ < 0) Connect();
    if (fd_ < 0) return;
    char stamp[32] = "";
    const time_t now = ::time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) != nullptr) strftime(stamp, sizeof stamp, "%h %e %T", &local);
    // The priority merges the level with the facility: LOG_ERR (3) with LOG_USER (8) gives "<11>".
    std::string record = "<" + std::to_string((priority & LOG_PRIMASK) | facility_) + ">" + stamp + " " + identity_;
    if ((options_ & LOG_PID) != 0) record += "[" + std::to_string(::getpid()) + "]";
    record += ": ";
    record += message;
    // A failed send is ignored; MSG_NOSIGNAL keeps a vanished reader from raising SIGPIPE.
    static_cast<void>(::send(fd_, record.data(), record.size(), MSG_NOSIGNAL));
  }

  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  void Connect() {
    if (fd_ >= 0) return;
    struct sockaddr_un address {};
    // The zeroed address needs its last byte for the terminator, so a path that fills sun_path is
    // refused and fd_ stays -1.
    if (path_.size() >= sizeof address.sun_path) return;
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, path_.size());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // A failed connect closes the socket, so the next Send tries again.
    if (::connect(fd_, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) != 0) Close();
  }

  std::string path_;
  std::string identity_;
  int options_ = 0;
  int facility_ = LOG_USER;
  int fd_ = -1;
};

std::mutex g_targetMutex;
std::shared_ptr<ISyslogTarget> g_target;

// With no target set, each call gives a new C-library target; all of them share the C library's
// one openlog state.
std::shared_ptr<ISyslogTarget> CurrentTarget() {
  std::lock_guard<std::mutex> lock(g_targetMutex);
  if (g_target) return g_target;
  return std::make_shared<CSyslogTarget>();
}

// A null tag gives "[] text".
std::string Tagged(const char* tag, const std::string& text) {
  std::string line = "[";
  line += tag != nullptr ? tag : "";
  line += "] ";
  line += text;
  return line;
}

}  // namespace

std::shared_ptr<ISyslogTarget> MakeDatagramSyslogTarget(const std::string& path) {
  return std::make_shared<DatagramSyslogTarget>(path);
}

void SetSyslogTarget(std::shared_ptr<ISyslogTarget> target) {
  std::lock_guard<std::mutex> lock(g_targetMutex);
  g_target = std::move(target);
}

// The sink keeps its own reference, so a later SetSyslogTarget neither changes nor frees the
// target it uses.
SyslogLogger::SyslogLogger(const char* identity)
    : target_(CurrentTarget()), identity_(identity != nullptr ? identity : "VYL") {
  target_->Open(identity_.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
}

SyslogLogger::~SyslogLogger() { target_->Close(); }

void SyslogLogger::Log(int32_t level, const char* tag, const char* text) {
  target_->Send(SyslogPriority(level), Tagged(tag, text != nullptr ? text : "").c_str());
}

// Writes carry no level and go out at LOG_INFO.
void SyslogLogger::Write(const char* text) { target_->Send(LOG_INFO, text != nullptr ? text : ""); }

void SyslogLogger::LogFormat(int32_t level, const char* tag, const char* format, va_list args) {
  // The tag is text, not part of the format.
  target_->Send(SyslogPriority(level), Tagged(tag, detail::FormatText(format, args)).c_str());
}

void SyslogLogger::WriteFormat(const char* format, va_list args) {
  target_->Send(LOG_INFO, detail::FormatText(format, args).c_str());
}

}  // namespace mobile_component_logger
