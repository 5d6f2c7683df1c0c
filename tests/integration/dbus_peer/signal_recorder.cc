#include "signal_recorder.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace fakes {
namespace {

gboolean Quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

struct SignalRecorder::State {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* connection = nullptr;
  guint subscription = 0;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> signals;

  static void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
    auto* self = static_cast<State*>(data);
    gchar* text = g_variant_print(parameters, FALSE);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->signals.emplace_back(text);
    g_free(text);
    self->arrived.notify_all();
  }

  ~State() {
    if (thread.joinable()) {
      GSource* source = g_idle_source_new();
      g_source_set_callback(source, Quit, loop, nullptr);
      g_source_attach(source, context);
      g_source_unref(source);
      thread.join();
    }
    if (subscription != 0) g_dbus_connection_signal_unsubscribe(connection, subscription);
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

SignalRecorder::SignalRecorder(bool system_bus, const std::string& interface,
                               const std::string& member)
    : state_(new State) {
  State& s = *state_;
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(
      system_bus ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION, nullptr, &error);
  if (address != nullptr) {
    s.connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  if (s.connection == nullptr) {
    const std::string why = error->message;
    g_error_free(error);
    throw std::runtime_error("signal recorder: " + why);
  }
  // Signals are delivered in the context current at subscription.
  g_main_context_push_thread_default(s.context);
  s.subscription = g_dbus_connection_signal_subscribe(
      s.connection, nullptr, interface.c_str(), member.c_str(), nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, State::OnSignal, &s, nullptr);
  g_main_context_pop_thread_default(s.context);
  // The bus daemon handles a connection's messages in order: once this call is
  // answered, the match rule of the subscription is in place.
  GVariant* id = g_dbus_connection_call_sync(s.connection, "org.freedesktop.DBus",
                                             "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                             "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                             -1, nullptr, nullptr);
  if (id != nullptr) g_variant_unref(id);
  s.thread = std::thread([&s] {
    g_main_context_push_thread_default(s.context);
    g_main_loop_run(s.loop);
    g_main_context_pop_thread_default(s.context);
  });
}

SignalRecorder::~SignalRecorder() = default;

std::vector<std::string> SignalRecorder::WaitFor(std::size_t count,
                                                 std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->arrived.wait_for(lock, limit, [&] { return state_->signals.size() >= count; });
  return state_->signals;
}

}  // namespace fakes
