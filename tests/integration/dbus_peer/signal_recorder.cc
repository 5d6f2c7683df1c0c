/*
 * Subscribes to one interface and member on a private bus connection and stores each received
 * signal's arguments as printed GVariant text. OnSignal runs on the bus thread and appends under
 * the mutex, while WaitFor blocks its caller until enough signals have arrived or the time is up.
 */
#include "signal_recorder.h"

#include <condition_variable>
#include <mutex>

#include "bus_thread.h"

namespace fakes {

struct SignalRecorder::State {
  explicit State(bool system_bus) : bus(system_bus ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION) {}
  ~State() {
    // The body runs before the members are destroyed, so the subscription is removed while bus and
    // its thread still exist.
    if (subscription != 0) g_dbus_connection_signal_unsubscribe(bus.connection(), subscription);
  }

  static void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
    auto* self = static_cast<State*>(data);
    gchar* text = g_variant_print(parameters, FALSE);
    std::lock_guard<std::mutex> lock(self->mutex);
    // The std::string copies text, so the GLib buffer can be freed right after.
    self->signals.emplace_back(text);
    g_free(text);
    self->arrived.notify_all();
  }

  BusThread bus;
  guint subscription = 0;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> signals;
};

SignalRecorder::SignalRecorder(bool system_bus, const std::string& interface,
                               const std::string& member)
    : state_(new State(system_bus)) {
  State& s = *state_;
  s.bus.Register([&] {
    // Null sender, path and arg0 match the signal from any sender at any path.
    s.subscription = g_dbus_connection_signal_subscribe(
        s.bus.connection(), nullptr, interface.c_str(), member.c_str(), nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, State::OnSignal, &s, nullptr);
  });
  // The bus daemon handles a connection's messages in order: once this call is
  // answered, the match rule of the subscription is in place.
  GVariant* id = g_dbus_connection_call_sync(
      s.bus.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (id != nullptr) g_variant_unref(id);
  s.bus.Start();
}

SignalRecorder::~SignalRecorder() = default;

std::vector<std::string> SignalRecorder::WaitFor(std::size_t count,
                                                 std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // The result of wait_for is ignored. On timeout, whatever has arrived is returned, which may be
  // fewer than count, and the copy lets the caller read it without the lock.
  state_->arrived.wait_for(lock, limit, [&] { return state_->signals.size() >= count; });
  return state_->signals;
}

}  // namespace fakes
