// Stand-ins for the device's platform services, in one process:
//   system bus:  MCE ("com.nokia.mce": battery, charger, CPU keep-alive) and
//                ConnMan ("net.connman": the manager's "State");
//   session bus: the account manager ("ru.omp.am": who is behind a bus name);
//   socket:      the IP heartbeat service (68-byte wait requests).
// Tests steer and observe them through the control object "/fakes" of the
// name "com.quorvanta.vyl.fakes" on the system bus (interface
// "com.quorvanta.vyl.fakes.Control"). "ready" is printed on standard output
// once every name is owned and the socket listens.
#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// The bus name, object path and interface through which tests steer the fakes and read back what
// was called.
constexpr char kControlName[] = "com.quorvanta.vyl.fakes";
constexpr char kControlPath[] = "/fakes";
constexpr char kControlInterface[] = "com.quorvanta.vyl.fakes.Control";

// Parsed once in main; Export looks up each interface here by name, and GDBus answers calls to
// methods not listed here itself, so they never reach the handlers.
constexpr char kIntrospection[] = R"(
<node>
  <interface name="com.nokia.mce.request">
    <method name="get_battery_level"><arg type="i" direction="out"/></method>
    <method name="get_charger_state"><arg type="s" direction="out"/></method>
    <method name="req_cpu_keepalive_period">
      <arg type="s" direction="in"/><arg type="i" direction="out"/></method>
    <method name="req_cpu_keepalive_start">
      <arg type="s" direction="in"/><arg type="b" direction="out"/></method>
    <method name="req_cpu_keepalive_stop">
      <arg type="s" direction="in"/><arg type="b" direction="out"/></method>
  </interface>
  <interface name="com.nokia.mce.signal">
    <signal name="battery_level_ind"><arg type="i"/></signal>
    <signal name="charger_state_ind"><arg type="s"/></signal>
  </interface>
  <interface name="net.connman.Manager">
    <method name="GetProperties"><arg type="a{sv}" direction="out"/></method>
    <signal name="PropertyChanged"><arg type="s"/><arg type="v"/></signal>
  </interface>
  <interface name="ru.omp.am.Identify">
    <method name="IdentifyByBusName">
      <arg name="name" type="s" direction="in"/>
      <arg name="exe" type="s" direction="out"/>
      <arg name="keyid" type="s" direction="out"/>
    </method>
  </interface>
  <interface name="com.quorvanta.vyl.fakes.Control">
    <method name="SetBatteryLevel"><arg type="i" direction="in"/></method>
    <method name="SetChargerState"><arg type="s" direction="in"/></method>
    <method name="SetKeepalivePeriod"><arg type="i" direction="in"/></method>
    <method name="SetNetworkState"><arg type="s" direction="in"/></method>
    <method name="SetPresent">
      <arg name="service" type="s" direction="in"/><arg name="present" type="b" direction="in"/>
    </method>
    <method name="Calls"><arg type="as" direction="out"/></method>
    <method name="ClearCalls"/>
    <method name="WakeIphb"><arg type="u" direction="out"/></method>
    <method name="Reset"/>
  </interface>
</node>)";

// Command-line defaults; they seed the live state in main and are what Reset restores.
struct Options {
  std::string iphb_socket = "/dev/shm/iphb";
  std::string iphb_log;
  int battery = 80;
  std::string charger = "off";
  std::string network = "online";
  int keepalive_period = 60;
};

// Per-connection heartbeat state, keyed by its descriptor in Fakes::iphb_clients. watch and wake
// hold GLib source ids, with 0 meaning none; pid is known only after the first record; pending
// keeps the bytes of a record not yet complete.
struct IphbClient {
  int fd = -1;
  guint watch = 0;
  guint wake = 0;
  uint32_t pid = 0;
  std::string pending;
};

// What one bus name needs to come and go.
struct Service {
  // The connection the name is owned on, the name itself, and whether the fake currently owns it.
  GDBusConnection* bus;
  const char* name;
  bool present;
};

// The one instance lives in main's frame and every callback reaches it through g_fakes. battery,
// charger, network and keepalive_period are the live values the handlers answer with; calls lists
// every recorded service call in arrival order.
struct Fakes {
  Options options;
  GDBusConnection* system = nullptr;
  GDBusConnection* session = nullptr;
  GDBusNodeInfo* node = nullptr;
  std::map<std::string, Service> services;
  int battery = 0;
  std::string charger;
  std::string network;
  int keepalive_period = 0;
  std::vector<std::string> calls;
  FILE* iphb_log = nullptr;
  int iphb_listener = -1;
  std::map<int, IphbClient> iphb_clients;
  GMainLoop* loop = nullptr;
};

Fakes* g_fakes = nullptr;

// Asks the bus daemon directly and waits for the answer, so the name is owned or released when
// this returns. On failure error is set, either by GDBus or below, and false is returned.
bool SetNameOwned(GDBusConnection* bus, const char* name, bool own, GError** error) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      own ? "RequestName" : "ReleaseName",
      own ? g_variant_new("(su)", name, 4u /* do not queue */) : g_variant_new("(s)", name),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
  if (reply == nullptr) return false;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  // RequestName: 1 primary owner, 4 already owner. ReleaseName: 1 released.
  if ((own && (result == 1 || result == 4)) || (!own && result == 1)) return true;
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "%s of %s answered %u",
              own ? "RequestName" : "ReleaseName", name, result);
  return false;
}

// A null destination broadcasts the signal to every listener on the bus.
void Emit(GDBusConnection* bus, const char* path, const char* interface, const char* signal,
          GVariant* args) {
  g_dbus_connection_emit_signal(bus, nullptr, path, interface, signal, args, nullptr);
}

// --- IP heartbeat ---------------------------------------------------------

constexpr size_t kIphbRecordSize = 68;

void IphbLog(const char* format, ...) G_GNUC_PRINTF(1, 2);
void IphbLog(const char* format, ...) {
  // Each message is flushed at once, so a test reading the log file sees it as soon as it is
  // written.
  FILE* out = g_fakes->iphb_log != nullptr ? g_fakes->iphb_log : stderr;
  va_list args;
  va_start(args, format);
  vfprintf(out, format, args);
  va_end(args);
  fflush(out);
}

// Zeroing the id keeps a later cancel from removing the same source twice.
void IphbCancelWake(IphbClient& client) {
  if (client.wake != 0) g_source_remove(client.wake);
  client.wake = 0;
}

// Cancels first so that a wake forced from outside leaves no timer to fire again.
void IphbWake(IphbClient& client) {
  IphbCancelWake(client);
  // The client only learns that its socket turned readable; the bytes are
  // drained unread.
  const uint32_t word = 1;
  // MSG_NOSIGNAL turns writing to a hung-up client into an error instead of SIGPIPE; the result,
  // -1 on failure, is only logged.
  const ssize_t n = send(client.fd, &word, sizeof(word), MSG_NOSIGNAL | MSG_DONTWAIT);
  IphbLog("wake pid=%" PRIu32 " sent=%zd\n", client.pid, n);
}

// The fd is looked up again because the client may have gone. wake is cleared before IphbWake so
// its cancel does not remove the source now firing; returning G_SOURCE_REMOVE ends that source.
gboolean OnIphbWakeDue(gpointer data) {
  const int fd = GPOINTER_TO_INT(data);
  auto it = g_fakes->iphb_clients.find(fd);
  if (it != g_fakes->iphb_clients.end()) {
    it->second.wake = 0;
    IphbWake(it->second);
  }
  return G_SOURCE_REMOVE;
}

// Removes both of the client's sources before closing its descriptor and forgetting it; an unknown
// fd is ignored.
void IphbDrop(int fd) {
  auto it = g_fakes->iphb_clients.find(fd);
  if (it == g_fakes->iphb_clients.end()) return;
  IphbCancelWake(it->second);
  if (it->second.watch != 0) g_source_remove(it->second.watch);
  IphbLog("closed pid=%" PRIu32 "\n", it->second.pid);
  close(fd);
  g_fakes->iphb_clients.erase(it);
}

// memcpy reads a field at any offset without an aligned access; the value comes in host byte
// order.
template <typename T>
T ReadField(const char* record, size_t offset) {
  T value;
  std::memcpy(&value, record + offset, sizeof(value));
  return value;
}

// Layout: command at 0, pid at 8, wake byte at 12, version at 13, min from 16-bit halves at 4
// (low) and 14 (high), max at 6 and 16, and bytes 18 to 67 expected zero. For example, a low min
// half of 60 with a high half of 0 gives a timer of 60000 ms.
void IphbHandleRecord(IphbClient& client, const char* record) {
  const uint32_t command = ReadField<uint32_t>(record, 0);
  const uint32_t min = ReadField<uint16_t>(record, 4) |
                       (static_cast<uint32_t>(ReadField<uint16_t>(record, 14)) << 16);
  const uint32_t max = ReadField<uint16_t>(record, 6) |
                       (static_cast<uint32_t>(ReadField<uint16_t>(record, 16)) << 16);
  const uint32_t pid = ReadField<uint32_t>(record, 8);
  const unsigned wake = static_cast<unsigned char>(record[12]);
  const unsigned version = static_cast<unsigned char>(record[13]);
  bool tail_zero = true;
  for (size_t i = 18; i < kIphbRecordSize; ++i) tail_zero = tail_zero && record[i] == 0;
  client.pid = pid;
  IphbLog("record pid=%" PRIu32 " command=%" PRIu32 " min=%" PRIu32 " max=%" PRIu32
          " wake=%u version=%u tail=%s\n",
          pid, command, min, max, wake, version, tail_zero ? "zero" : "dirty");
  // Only command 0 schedules anything; other commands are just logged. A new wait replaces any
  // earlier one, and max is logged but never used for the timer.
  if (command != 0) return;
  IphbCancelWake(client);
  // A wait of zero seconds is the registration of a new connection.
  if (min == 0 && max == 0) return;
  client.wake = g_timeout_add(min * 1000u, OnIphbWakeDue, GINT_TO_POINTER(client.fd));
}

// Reads what the client has sent; false when it hung up (and was dropped).
bool IphbRead(int fd) {
  auto it = g_fakes->iphb_clients.find(fd);
  if (it == g_fakes->iphb_clients.end()) return false;
  IphbClient& client = it->second;
  char buffer[4096];
  for (;;) {
    // Reads until EAGAIN to drain everything queued. A return of 0 is an orderly hang-up, and any
    // error but EINTR or EAGAIN also drops the client.
    const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) {
      IphbDrop(fd);
      return false;
    }
    client.pending.append(buffer, static_cast<size_t>(n));
    // Records are handled in arrival order and a split one waits for the rest: 100 bytes handle
    // one record and keep 32.
    while (client.pending.size() >= kIphbRecordSize) {
      IphbHandleRecord(client, client.pending.data());
      client.pending.erase(0, kIphbRecordSize);
    }
  }
}

gboolean OnIphbClientEvent(gint fd, GIOCondition, gpointer) {
  // When IphbRead dropped the client its watch is already removed, and returning G_SOURCE_REMOVE
  // matches that.
  if (IphbRead(fd)) return G_SOURCE_CONTINUE;
  return G_SOURCE_REMOVE;
}

gboolean OnIphbConnect(gint listener, GIOCondition, gpointer) {
  // A failed accept leaves the listener watching; operator[] creates the client entry for the new
  // descriptor.
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return G_SOURCE_CONTINUE;
  IphbClient& client = g_fakes->iphb_clients[fd];
  client.fd = fd;
  client.watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                               OnIphbClientEvent, nullptr);
  IphbLog("connected\n");
  return G_SOURCE_CONTINUE;
}

// The path must fit sun_path with its terminating NUL. A socket file left from an earlier run is
// unlinked before bind, and mode 0666 lets processes of any user connect. On failure main reports
// errno.
bool StartIphb(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      chmod(path.c_str(), 0666) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return false;
  }
  g_fakes->iphb_listener = fd;
  g_unix_fd_add(fd, G_IO_IN, OnIphbConnect, nullptr);
  return true;
}

// --- D-Bus services -------------------------------------------------------

std::string CallerExecutable(const char* bus_name, GError** error) {
  // Asks the session bus daemon for the pid behind the bus name and resolves /proc/<pid>/exe.
  // Either step failing returns an empty string with error set, and the process must still be
  // alive for the link to resolve.
  GVariant* reply = g_dbus_connection_call_sync(
      g_fakes->session, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
  if (reply == nullptr) return std::string();
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  gchar* target = g_file_read_link(link.c_str(), error);
  if (target == nullptr) return std::string();
  std::string exe = target;
  g_free(target);
  return exe;
}

// Records "service method" with the printed parameters appended when there are any, for example
// "mce req_cpu_keepalive_start ('x',)".
void Record(const std::string& service, const char* method, GVariant* parameters) {
  std::string call = service + " " + method;
  if (g_variant_n_children(parameters) > 0) {
    gchar* args = g_variant_print(parameters, FALSE);
    call += std::string(" ") + args;
    g_free(args);
  }
  g_fakes->calls.push_back(call);
}

// Every call is recorded first. The start and stop requests fall to the last branch and answer
// true.
void HandleMce(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
  Fakes& f = *g_fakes;
  Record("mce", method, parameters);
  if (g_strcmp0(method, "get_battery_level") == 0) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", f.battery));
  } else if (g_strcmp0(method, "get_charger_state") == 0) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", f.charger.c_str()));
  } else if (g_strcmp0(method, "req_cpu_keepalive_period") == 0) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", f.keepalive_period));
  } else {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", TRUE));
  }
}

// OfflineMode is always false; State is left out while the network state is empty, which lets a
// test present a manager without one.
void HandleConnman(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
  Record("connman", method, parameters);
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "OfflineMode", g_variant_new_boolean(FALSE));
  if (!g_fakes->network.empty()) {
    g_variant_builder_add(&properties, "{sv}", "State",
                          g_variant_new_string(g_fakes->network.c_str()));
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sv})", &properties));
}

// The key id is always answered as an empty string; a failed lookup goes back to the caller as a
// D-Bus error.
void HandleAccountManager(const char* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation) {
  Record("am", method, parameters);
  const gchar* name = nullptr;
  g_variant_get(parameters, "(&s)", &name);
  GError* error = nullptr;
  const std::string exe = CallerExecutable(name, &error);
  if (error != nullptr) {
    g_dbus_method_invocation_return_gerror(invocation, error);
    g_error_free(error);
    return;
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(ss)", exe.c_str(), ""));
}

void ReturnError(GDBusMethodInvocation* invocation, GError* error) {
  g_dbus_method_invocation_return_gerror(invocation, error);
  g_error_free(error);
}

// Control calls are not recorded. Battery and charger changes are stored even while MCE is absent,
// and are signalled only while it is present. Branches that do not answer themselves fall through
// to the empty reply at the end.
void HandleControl(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
  Fakes& f = *g_fakes;
  const bool mce = f.services.at("mce").present;
  if (g_strcmp0(method, "SetBatteryLevel") == 0) {
    g_variant_get(parameters, "(i)", &f.battery);
    if (mce) {
      Emit(f.system, "/com/nokia/mce/signal", "com.nokia.mce.signal", "battery_level_ind",
           g_variant_new("(i)", f.battery));
    }
  } else if (g_strcmp0(method, "SetChargerState") == 0) {
    const gchar* state = nullptr;
    g_variant_get(parameters, "(&s)", &state);
    f.charger = state;
    if (mce) {
      Emit(f.system, "/com/nokia/mce/signal", "com.nokia.mce.signal", "charger_state_ind",
           g_variant_new("(s)", state));
    }
  } else if (g_strcmp0(method, "SetKeepalivePeriod") == 0) {
    g_variant_get(parameters, "(i)", &f.keepalive_period);
  } else if (g_strcmp0(method, "SetNetworkState") == 0) {
    const gchar* state = nullptr;
    g_variant_get(parameters, "(&s)", &state);
    f.network = state;
    // An empty state is not signalled, matching GetProperties leaving State out.
    if (!f.network.empty() && f.services.at("connman").present) {
      Emit(f.system, "/", "net.connman.Manager", "PropertyChanged",
           g_variant_new("(sv)", "State", g_variant_new_string(state)));
    }
  } else if (g_strcmp0(method, "SetPresent") == 0) {
    const gchar* name = nullptr;
    gboolean present = FALSE;
    g_variant_get(parameters, "(&sb)", &name, &present);
    auto it = f.services.find(name);
    if (it == f.services.end()) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no fake named %s (mce, connman, am)", name);
      return;
    }
    GError* error = nullptr;
    // The bus is asked only when presence changes, so repeating the same SetPresent is a no-op;
    // present is updated only after the bus agreed.
    if (it->second.present != static_cast<bool>(present) &&
        !SetNameOwned(it->second.bus, it->second.name, present, &error)) {
      ReturnError(invocation, error);
      return;
    }
    it->second.present = present;
  } else if (g_strcmp0(method, "Calls") == 0) {
    GVariantBuilder calls;
    g_variant_builder_init(&calls, G_VARIANT_TYPE("as"));
    for (const std::string& call : f.calls) g_variant_builder_add(&calls, "s", call.c_str());
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &calls));
    return;
  } else if (g_strcmp0(method, "ClearCalls") == 0) {
    f.calls.clear();
  } else if (g_strcmp0(method, "Reset") == 0) {
    // The state of the start, every service present, no calls recorded.
    f.battery = f.options.battery;
    f.charger = f.options.charger;
    f.network = f.options.network;
    f.keepalive_period = f.options.keepalive_period;
    f.calls.clear();
    for (auto& entry : f.services) {
      GError* error = nullptr;
      // Names already owned are not requested again. A failure stops the loop and leaves the
      // services after it unchanged.
      if (!entry.second.present &&
          !SetNameOwned(entry.second.bus, entry.second.name, true, &error)) {
        ReturnError(invocation, error);
        return;
      }
      entry.second.present = true;
    }
  } else if (g_strcmp0(method, "WakeIphb") == 0) {
    // Records already sent count even when their socket event is still queued.
    std::vector<int> fds;
    // The descriptors are copied first because IphbRead may drop a client, which erases it from
    // the map being walked.
    for (const auto& entry : f.iphb_clients) fds.push_back(entry.first);
    for (int fd : fds) IphbRead(fd);
    guint32 woken = 0;
    // Only clients with a pending timer are woken, each through IphbWake, which cancels that
    // timer; the count goes back to the caller.
    for (auto& entry : f.iphb_clients) {
      if (entry.second.wake == 0) continue;
      IphbWake(entry.second);
      ++woken;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", woken));
    return;
  }
  // A null value sends an empty reply.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Dispatches by interface. Only four interfaces are exported, so anything not matched here is the
// control interface.
void OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                  const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                  gpointer) {
  if (g_strcmp0(interface, "com.nokia.mce.request") == 0) {
    HandleMce(method, parameters, invocation);
  } else if (g_strcmp0(interface, "net.connman.Manager") == 0) {
    HandleConnman(method, parameters, invocation);
  } else if (g_strcmp0(interface, "ru.omp.am.Identify") == 0) {
    HandleAccountManager(method, parameters, invocation);
  } else {
    HandleControl(method, parameters, invocation);
  }
}

// Only method calls are handled; no properties are exported.
const GDBusInterfaceVTable kVTable = {OnMethodCall, nullptr, nullptr, {}};

// Every interface gets the same vtable with no user data, since all state is reached through
// g_fakes. On failure the reason is printed and false returned.
bool Export(GDBusConnection* bus, const char* path, const char* interface) {
  GError* error = nullptr;
  GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(g_fakes->node, interface);
  if (g_dbus_connection_register_object(bus, path, info, &kVTable, nullptr, nullptr, &error) == 0) {
    g_printerr("export of %s at %s failed: %s\n", interface, path, error->message);
    g_error_free(error);
    return false;
  }
  return true;
}

// Every option takes a value, so a trailing option without one, or an unknown option, fails and
// main prints usage. atoi gives 0 for text that is not a number.
bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (arg == "--iphb-socket") {
      options.iphb_socket = value;
    } else if (arg == "--iphb-log") {
      options.iphb_log = value;
    } else if (arg == "--battery") {
      options.battery = std::atoi(value);
    } else if (arg == "--charger") {
      options.charger = value;
    } else if (arg == "--network") {
      options.network = value;
    } else if (arg == "--keepalive-period") {
      options.keepalive_period = std::atoi(value);
    } else {
      return false;
    }
  }
  return true;
}

// Stops the main loop; returning G_SOURCE_CONTINUE keeps the signal source installed.
gboolean OnTerminate(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Order matters: objects are exported before their names are owned, so no caller sees a name
// without objects behind it. The control name is taken last, and "ready" is printed only after the
// socket listens.
int main(int argc, char** argv) {
  Fakes fakes;
  g_fakes = &fakes;
  if (!ParseOptions(argc, argv, fakes.options)) {
    g_printerr(
        "usage: %s [--iphb-socket PATH] [--iphb-log PATH] [--battery N] [--charger on|off]\n"
        "          [--network STATE] [--keepalive-period SECONDS]\n",
        argv[0]);
    return 2;
  }
  fakes.battery = fakes.options.battery;
  fakes.charger = fakes.options.charger;
  fakes.network = fakes.options.network;
  fakes.keepalive_period = fakes.options.keepalive_period;
  if (!fakes.options.iphb_log.empty()) {
    // "ae" appends and opens the file close-on-exec.
    fakes.iphb_log = std::fopen(fakes.options.iphb_log.c_str(), "ae");
    if (fakes.iphb_log == nullptr) {
      g_printerr("cannot open %s: %s\n", fakes.options.iphb_log.c_str(), g_strerror(errno));
      return 1;
    }
  }
  GError* error = nullptr;
  fakes.node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  // The session bus is tried only when the system bus connected, so error holds the first failure;
  // a null session covers both.
  fakes.system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (fakes.system != nullptr) fakes.session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (fakes.node == nullptr || fakes.session == nullptr) {
    g_printerr("platform fakes: %s\n", error->message);
    return 1;
  }
  // Every service starts absent and becomes present only once its name is owned below.
  fakes.services = {{"mce", {fakes.system, "com.nokia.mce", false}},
                    {"connman", {fakes.system, "net.connman", false}},
                    {"am", {fakes.session, "ru.omp.am", false}}};
  bool ok = Export(fakes.system, "/com/nokia/mce/request", "com.nokia.mce.request") &&
            Export(fakes.system, "/", "net.connman.Manager") &&
            Export(fakes.session, "/ru/omp/am", "ru.omp.am.Identify") &&
            Export(fakes.system, kControlPath, kControlInterface);
  // After the first failure ok stays false, so later names are not requested and stay absent.
  for (auto& entry : fakes.services) {
    ok = ok && SetNameOwned(entry.second.bus, entry.second.name, true, &error);
    entry.second.present = ok;
  }
  ok = ok && SetNameOwned(fakes.system, kControlName, true, &error);
  if (!ok || !StartIphb(fakes.options.iphb_socket)) {
    g_printerr("platform fakes: %s\n", error != nullptr ? error->message : g_strerror(errno));
    return 1;
  }
  fakes.loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, OnTerminate, fakes.loop);
  g_unix_signal_add(SIGINT, OnTerminate, fakes.loop);
  std::printf("ready\n");
  std::fflush(stdout);
  g_main_loop_run(fakes.loop);

  // Releases only the names still owned, drops each heartbeat client with its sources, then
  // removes the socket file so the next start can bind.
  for (auto& entry : fakes.services) {
    if (entry.second.present) SetNameOwned(entry.second.bus, entry.second.name, false, nullptr);
  }
  while (!fakes.iphb_clients.empty()) IphbDrop(fakes.iphb_clients.begin()->first);
  close(fakes.iphb_listener);
  unlink(fakes.options.iphb_socket.c_str());
  if (fakes.iphb_log != nullptr) std::fclose(fakes.iphb_log);
  g_main_loop_unref(fakes.loop);
  g_dbus_node_info_unref(fakes.node);
  g_object_unref(fakes.session);
  g_object_unref(fakes.system);
  return 0;
}
