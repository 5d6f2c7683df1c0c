// The platform fakes as the product will meet them, each case on private buses.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform_control.h"
#include "signal_recorder.h"

namespace {

using fakes::BusCall;
using fakes::Control;
using fakes::ShellOutput;

// Every case starts from the fakes' initial state, also when one process runs
// them all.
class PlatformFakes : public testing::Test {
 protected:
  // A failed reset throws out of SetUp, which fails the case before its body runs on whatever
  // state the previous case left.
  void SetUp() override { Control("Reset"); }
};

// Only the output is kept, not the status, so a call to an absent service yields the D-Bus error
// text that the cases search for "ServiceUnknown".
std::string Mce(const std::string& method, const std::string& args = std::string()) {
  return BusCall("system", "com.nokia.mce", "/com/nokia/mce/request",
                 "com.nokia.mce.request." + method, args)
      .output;
}

// The whole property dictionary as gdbus prints it; cases match a substring such as "'State':
// <'idle'>" rather than parsing it.
std::string ConnmanProperties() {
  return BusCall("system", "net.connman", "/", "net.connman.Manager.GetProperties").output;
}

TEST_F(PlatformFakes, StateSetByTheTestIsWhatTheServicesAnswer) {
  // One row sets state through a control method and reads it back through the service; `query` is
  // a plain function pointer, so only lambdas without captures fit.
  struct Case {
    std::string control, argument;
    std::string (*query)();
    std::string expected;
  };
  // The keepalive row expects the negative period it set, so the fake answers the value it was
  // given whatever the name argument is.
  const Case cases[] = {
      {"SetBatteryLevel", "42", [] { return Mce("get_battery_level"); }, "(42,)"},
      {"SetBatteryLevel", "3", [] { return Mce("get_battery_level"); }, "(3,)"},
      {"SetChargerState", "on", [] { return Mce("get_charger_state"); }, "('on',)"},
      {"SetChargerState", "off", [] { return Mce("get_charger_state"); }, "('off',)"},
      {"SetKeepalivePeriod", "-5", [] { return Mce("req_cpu_keepalive_period", "vyl_sched_scan"); },
       "(-5,)"},
      {"SetNetworkState", "idle", ConnmanProperties, "'State': <'idle'>"},
      {"SetNetworkState", "ready", ConnmanProperties, "'State': <'ready'>"},
  };
  for (const Case& c : cases) {
    Control(c.control, c.argument);
    EXPECT_NE(c.query().find(c.expected), std::string::npos) << c.control << " " << c.argument;
  }
  // The quotes pass an empty argument through the shell; an empty state drops the State key from
  // the properties altogether.
  Control("SetNetworkState", "''");
  EXPECT_EQ(ConnmanProperties().find("State"), std::string::npos);
}

TEST_F(PlatformFakes, StateChangesAreSignalledWhileTheServiceIsPresent) {
  using std::chrono::seconds;
  using Signals = std::vector<std::string>;
  // The recorders exist before any Control call, so the signals sent right after each change are
  // caught.
  fakes::SignalRecorder battery(true, "com.nokia.mce.signal", "battery_level_ind");
  fakes::SignalRecorder charger(true, "com.nokia.mce.signal", "charger_state_ind");
  fakes::SignalRecorder network(true, "net.connman.Manager", "PropertyChanged");
  Control("SetBatteryLevel", "15");
  Control("SetChargerState", "on");
  Control("SetNetworkState", "offline");
  EXPECT_EQ(battery.WaitFor(1, seconds(10)), Signals{"(15,)"});
  EXPECT_EQ(charger.WaitFor(1, seconds(10)), Signals{"('on',)"});
  EXPECT_EQ(network.WaitFor(1, seconds(10)), Signals{"('State', <'offline'>)"});

  // While mce is absent, level 16 is set but never signalled; once it is back, 17 is, so the
  // recorder holds 15 then 17, two in all.
  Control("SetPresent", "mce false");
  Control("SetBatteryLevel", "16");
  Control("SetPresent", "mce true");
  Control("SetBatteryLevel", "17");
  EXPECT_EQ(battery.WaitFor(2, seconds(10)), (Signals{"(15,)", "(17,)"}));
}

TEST_F(PlatformFakes, ServicesGoAbsentAndComeBack) {
  const std::string owner_of_mce =
      "gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.GetNameOwner com.nokia.mce";
  // Status 0 means the name has an owner while the fake is present.
  EXPECT_EQ(fakes::RunShell(owner_of_mce).status, 0);
  Control("SetPresent", "mce false");
  Control("SetPresent", "connman false");
  Control("SetPresent", "am false");
  // An absent name has no owner for the bus daemon, and every call to it fails with
  // ServiceUnknown.
  EXPECT_NE(fakes::RunShell(owner_of_mce).output.find("NameHasNoOwner"), std::string::npos);
  EXPECT_NE(Mce("get_battery_level").find("ServiceUnknown"), std::string::npos);
  EXPECT_NE(ConnmanProperties().find("ServiceUnknown"), std::string::npos);
  EXPECT_NE(
      BusCall("session", "ru.omp.am", "/ru/omp/am", "ru.omp.am.Identify.IdentifyByBusName", ":1.1")
          .output.find("ServiceUnknown"),
      std::string::npos);

  Control("SetPresent", "mce true");
  // Back present, mce answers the level that Reset restored, not one set while it was away.
  EXPECT_EQ(Mce("get_battery_level"), "(80,)\n");
  // An unknown service name makes the control call fail, which Control turns into an exception.
  EXPECT_THROW(Control("SetPresent", "nothing true"), std::runtime_error);
}

TEST_F(PlatformFakes, CallsAreRecordedWithTheirArguments) {
  // Cleared first, so the list holds just the three calls below, in order, each prefixed by the
  // fake's name with its arguments as a tuple.
  Control("ClearCalls");
  Mce("req_cpu_keepalive_start", "vyl_sched_update");
  Mce("req_cpu_keepalive_stop", "vyl_sched_update");
  ConnmanProperties();
  EXPECT_EQ(Control("Calls"),
            "([\"mce req_cpu_keepalive_start ('vyl_sched_update',)\", "
            "\"mce req_cpu_keepalive_stop ('vyl_sched_update',)\", "
            "'connman GetProperties'],)\n");
}

TEST_F(PlatformFakes, AccountManagerAnswersTheCallersRealExecutable) {
  // The fakes' own connection is a peer whose process is known independently.
  const std::string owner = ShellOutput(
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.GetNameOwner ru.omp.am | cut -d\"'\" -f2 | tr -d '\\n'");
  // The unique name is the text between the first pair of single quotes; the pid is the second
  // space-separated field stripped to digits.
  const std::string pid = ShellOutput(
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.GetConnectionUnixProcessID " +
      owner + " | cut -d' ' -f2 | tr -dc 0-9");
  const std::string exe = ShellOutput("readlink /proc/" + pid + "/exe | tr -d '\\n'");
  ASSERT_FALSE(exe.empty());
  // The fake answers the executable behind the caller's pid, with an empty second string.
  EXPECT_EQ(
      BusCall("session", "ru.omp.am", "/ru/omp/am", "ru.omp.am.Identify.IdentifyByBusName", owner)
          .output,
      "('" + exe + "', '')\n");
  // A name nobody owns is the bus daemon's error, passed on.
  EXPECT_NE(BusCall("session", "ru.omp.am", "/ru/omp/am", "ru.omp.am.Identify.IdentifyByBusName",
                    ":1.999")
                .output.find("NameHasNoOwner"),
            std::string::npos);
}

// A client of the heartbeat service speaking its 68-byte records.
class IphbClient {
 public:
  IphbClient() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/shm/iphb");
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A failed connect only adds a failure; the first Send then fails its assertion.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ADD_FAILURE() << "cannot connect to /dev/shm/iphb";
    }
    // An all-zero record, which the log shows as min=0 max=0 wake=0 version=0.
    Send(0, 0, 0, 0);  // registration
  }
  ~IphbClient() { close(fd_); }

  // The record is zeroed; bytes 4-5 and 6-7 take the low halves of min and max, 8-11 the pid, 12
  // wake, 13 version, 14-15 and 16-17 the high halves, all in native byte order. For max 65537
  // (0x10001), byte 6 and byte 16 each carry a 1.
  void Send(uint32_t min, uint32_t max, uint8_t wake, uint8_t version) {
    unsigned char record[68] = {};
    const uint16_t fields[] = {static_cast<uint16_t>(min & 0xFFFF),
                               static_cast<uint16_t>(max & 0xFFFF),
                               static_cast<uint16_t>(min >> 16), static_cast<uint16_t>(max >> 16)};
    std::memcpy(record + 4, &fields[0], 4);
    std::memcpy(record + 14, &fields[2], 4);
    const uint32_t pid = static_cast<uint32_t>(getpid());
    std::memcpy(record + 8, &pid, 4);
    record[12] = wake;
    record[13] = version;
    // ASSERT_EQ here returns from Send only, so the caller goes on after a short send.
    ASSERT_EQ(send(fd_, record, sizeof(record), MSG_NOSIGNAL), 68);
  }

  // Seconds until the socket turned readable; -1 when it did not within `limit`.
  double SecondsToWake(int limit_ms) {
    // Timed from this call, not from the Send before it.
    const auto start = std::chrono::steady_clock::now();
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, limit_ms) != 1) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  int fd_ = -1;
};

std::string IphbLog() {
  // The fake writes its log into the runner's folder, which VYL_ISOLATED_RUN names.
  std::ifstream in(std::string(getenv("VYL_ISOLATED_RUN")) + "/iphb.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(PlatformFakes, HeartbeatWakesAfterTheAskedSecondsAndLogsTheRecord) {
  IphbClient client;
  // 65537 seconds at most: the high halves of the fields count.
  client.Send(1, 65537, 1, 1);
  // With min 1, a wake between 0.9 and 3 seconds shows the fake waited the asked second.
  const double waited = client.SecondsToWake(10000);
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 3.0);
  const std::string pid = std::to_string(getpid());
  const std::string log = IphbLog();
  EXPECT_NE(log.find("record pid=" + pid + " command=0 min=0 max=0 wake=0 version=0 tail=zero"),
            std::string::npos)
      << log;
  // tail=zero holds because the bytes after 17 are never written.
  EXPECT_NE(log.find("record pid=" + pid + " command=0 min=1 max=65537 wake=1 version=1 tail=zero"),
            std::string::npos)
      << log;
}

TEST_F(PlatformFakes, HeartbeatWakesOnCommand) {
  IphbClient client;
  // An hour's wait, so only WakeIphb can wake the client within the 5 seconds; the reply counts
  // the one client woken.
  client.Send(3600, 3601, 1, 1);
  // The service reads records already sent before it wakes anyone.
  const std::string woken = Control("WakeIphb");
  EXPECT_EQ(woken, "(uint32 1,)\n");
  EXPECT_GE(client.SecondsToWake(5000), 0.0);
}

}  // namespace
