#include "fake_token_service.h"

#include <gio/gio.h>

#include <stdexcept>
#include <thread>

namespace fakes {
namespace {

constexpr char kInterface[] = R"(
<node>
  <interface name="com.quorvanta.vyl">
    <method name="GetToken"><arg name="response" type="s" direction="out"/></method>
  </interface>
</node>)";

void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
            GDBusMethodInvocation* invocation, gpointer reply) {
  g_dbus_method_invocation_return_value(
      invocation, g_variant_new("(s)", static_cast<std::string*>(reply)->c_str()));
}

const GDBusInterfaceVTable kVTable = {OnCall, nullptr, nullptr, {}};

gboolean Quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

struct FakeTokenService::State {
  std::string reply;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusNodeInfo* node = nullptr;
  GDBusConnection* connection = nullptr;
  guint registration = 0;
  std::thread thread;

  ~State() {
    if (thread.joinable()) {
      GSource* source = g_idle_source_new();
      g_source_set_callback(source, Quit, loop, nullptr);
      g_source_attach(source, context);
      g_source_unref(source);
      thread.join();
    }
    if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

FakeTokenService::FakeTokenService(const std::string& reply) : state_(new State) {
  State& s = *state_;
  s.reply = reply;
  GError* error = nullptr;
  // Calls to the object are dispatched in the context current at registration.
  g_main_context_push_thread_default(s.context);
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address != nullptr) {
    s.connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  s.node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  if (s.connection != nullptr) {
    s.registration = g_dbus_connection_register_object(
        s.connection, "/com/quorvanta/vyl", s.node->interfaces[0], &kVTable, &s.reply, nullptr,
        &error);
  }
  g_main_context_pop_thread_default(s.context);
  GVariant* owned = nullptr;
  if (s.registration != 0) {
    owned = g_dbus_connection_call_sync(
        s.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "com.quorvanta.vyl", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  }
  guint32 result = 0;
  if (owned != nullptr) {
    g_variant_get(owned, "(u)", &result);
    g_variant_unref(owned);
  }
  if (result != 1) {
    const std::string why = error != nullptr ? error->message : "the name is taken";
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error("fake token service: " + why);
  }
  s.thread = std::thread([&s] {
    g_main_context_push_thread_default(s.context);
    g_main_loop_run(s.loop);
    g_main_context_pop_thread_default(s.context);
  });
}

FakeTokenService::~FakeTokenService() = default;

}  // namespace fakes
