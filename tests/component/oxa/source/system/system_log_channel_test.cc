/*
 * Checks the system log channel by binding a Unix datagram socket in a temporary folder, pointing
 * the channel at it, and parsing every datagram the channel sends. The fixture members are built
 * in declaration order: the folder, then the socket path inside it, then the bound listener, then
 * the channel. SetUp redirects the channel to that path before any test writes. One test maps
 * trace levels to syslog priorities and checks that each record arrives as one datagram. The other
 * checks when changing the identity or facility reopens the channel, and sends a long record.
 */
#include "oxa/tracer/system_log_channel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "fakes/temp_dir.h"
#include "trace_record_helpers.h"

namespace oxa {
namespace {

using oxa_test::MakeRecord;

// A datagram socket bound where the channel sends its records, standing in
// for the log daemon's /dev/log.
class LogListener {
 public:
  explicit LogListener(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    // A failed bind is recorded instead of thrown, so that SetUp can assert it.
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~LogListener() { close(fd_); }

  bool bound() const { return bound_; }

  // The next datagram, or "" after a 5 s wait.
  std::string Receive() {
    pollfd p{fd_, POLLIN, 0};
    // The poll waits at most 5000 ms, and anything other than one ready descriptor gives an empty
    // string, which ParseRecord then reports as a failure.
    if (poll(&p, 1, 5000) != 1) return std::string();
    // 70000 bytes holds the 60000-byte body of the long-record test plus its header, so recv does
    // not cut that datagram short.
    char buffer[70000];
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  bool Idle() {
    pollfd p{fd_, POLLIN, 0};
    // A zero timeout makes this report only what is queued right now, so it shows that a refused
    // write sent nothing.
    return poll(&p, 1, 0) == 0;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

struct Parsed {
  // The value stays -1 when parsing fails, so every priority comparison against it fails too.
  int priority = -1;
  std::string identity, pid, message;
};

// "<PRI>Mmm dd hh:mm:ss ident[pid]: message" (the regex covers only the
// short head; std::regex recurses per character).
Parsed ParseRecord(const std::string& datagram) {
  static const std::regex head("<(\\d+)>[A-Z][a-z]{2} [ \\d]\\d \\d\\d:\\d\\d:\\d\\d ([^\\[]*)\\[(\\d+)\\]: ");
  Parsed p;
  // The split is at the first "]: ", so a message that itself contains "]: " stays whole in the
  // message part.
  const size_t end = datagram.find("]: ");
  std::smatch m;
  // When no "]: " is found, the whole datagram is matched; the regex then fails and only its first
  // 200 bytes are printed.
  const std::string start = end == std::string::npos ? datagram : datagram.substr(0, end + 3);
  if (!std::regex_match(start, m, head)) {
    ADD_FAILURE() << datagram.substr(0, 200);
    return p;
  }
  // For example, level 700 with the LOG_LOCAL6 facility gives LOG_LOCAL6 | LOG_INFO = 176 | 6 =
  // 182, read here from "<182>".
  p.priority = std::stoi(m[1]);
  p.identity = m[2];
  p.pid = m[3];
  p.message = datagram.substr(end + 3);
  return p;
}

class SystemLogChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(listener_.bound());
    // The listener is already bound by the time this runs, because it is declared before channel_.
    channel_->SetSocketPath(socket_path_.c_str());
  }

  fakes::TempDir dir_;
  std::string socket_path_ = dir_ / "log";
  LogListener listener_{socket_path_};
  intrusive_ptr<Object<tracer::SystemLogChannel>> channel_ = MakeObject<tracer::SystemLogChannel>();
};

TEST_F(SystemLogChannelTest, PriorityByLevelAndOneMessagePerRecord) {
  const struct {
    uint32_t level;
    int priority;
  } cases[] = {{0, LOG_EMERG},     {150, LOG_ALERT}, {200, LOG_CRIT},   {300, LOG_ERR},
               {450, LOG_WARNING}, {599, LOG_WARNING}, {600, LOG_NOTICE}, {700, LOG_INFO},
               {800, LOG_DEBUG},   {950, LOG_DEBUG}, {1000, LOG_DEBUG}};
  const std::string body = "scan finished", prefix = "12:00\t";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    ASSERT_EQ(channel_->Write(MakeRecord(c.level, body, prefix)), kOk);
    const Parsed p = ParseRecord(listener_.Receive());
    // The priority is the LOG_LOCAL6 facility ORed with the severity chosen for the level.
    EXPECT_EQ(p.priority, LOG_LOCAL6 | c.priority);
    EXPECT_EQ(p.identity, "Uvq");
    EXPECT_EQ(p.pid, std::to_string(getpid()));
    // The message is the record's prefix, then its body, then a newline.
    EXPECT_EQ(p.message, "12:00\tscan finished\n");
  }
  // A level above 1000 is refused with kFalse, and the listener must stay idle afterwards.
  EXPECT_EQ(channel_->Write(MakeRecord(1001, body)), kFalse);
  EXPECT_TRUE(listener_.Idle());
}

TEST_F(SystemLogChannelTest, IdentityAndFacilityReopenOnlyWhenChanged) {
  // This is a baseline, because the channel may already have opened while it was being built.
  const uint32_t opened = channel_->OpenCount();
  EXPECT_EQ(channel_->SetIdentity("Uvq"), kOk);
  EXPECT_EQ(channel_->SetFacility(LOG_LOCAL6), kOk);
  // Setting the values the channel already holds does not reopen it.
  EXPECT_EQ(channel_->OpenCount(), opened);
  EXPECT_EQ(channel_->SetIdentity("scanner"), kOk);
  EXPECT_EQ(channel_->SetFacility(LOG_USER), kOk);
  // Each setting that actually changes reopens the channel exactly once.
  EXPECT_EQ(channel_->OpenCount(), opened + 2);
  EXPECT_EQ(channel_->Reserved(), kErrNotImplemented);

  // A 60000-byte body must arrive whole in a single datagram, with the new identity and facility.
  const std::string body(60000, 'z');
  ASSERT_EQ(channel_->Write(MakeRecord(300, body)), kOk);
  const Parsed p = ParseRecord(listener_.Receive());
  EXPECT_EQ(p.priority, LOG_USER | LOG_ERR);
  EXPECT_EQ(p.identity, "scanner");
  EXPECT_EQ(p.message, body + "\n");
}

}  // namespace
}  // namespace oxa
