/*
 * Exports one object with a single method on a private bus connection and answers each call with
 * the text given at construction. It then claims the well-known name and starts the connection's
 * thread. State holds the reply, the connection, the parsed interface and the registration, so
 * they are released together.
 */
#include "fake_token_service.h"

#include <stdexcept>

#include "bus_thread.h"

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

}  // namespace

struct FakeTokenService::State {
  std::string reply;
  BusThread bus{G_BUS_TYPE_SESSION};
  // The XML declares one interface, so interfaces[0] below is that interface.
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  guint registration = 0;

  ~State() {
    if (registration != 0) g_dbus_connection_unregister_object(bus.connection(), registration);
    g_dbus_node_info_unref(node);
  }
};

FakeTokenService::FakeTokenService(const std::string& reply) : state_(new State) {
  State& s = *state_;
  s.reply = reply;
  GError* error = nullptr;
  // Registering inside Register makes calls dispatch on the bus thread. &s.reply is OnCall's user
  // data, so it must stay alive until State's destructor unregisters the object.
  s.bus.Register([&] {
    s.registration = g_dbus_connection_register_object(s.bus.connection(), "/com/quorvanta/vyl",
                                                       s.node->interfaces[0], &kVTable, &s.reply,
                                                       nullptr, &error);
  });
  GVariant* owned = nullptr;
  if (s.registration != 0) {
    // Flag 4 asks the bus not to queue the request, and result 1 means primary owner. Any other
    // result, such as a name owned elsewhere, ends in the throw below.
    owned = g_dbus_connection_call_sync(
        s.bus.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "com.quorvanta.vyl", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  }
  guint32 result = 0;
  if (owned != nullptr) {
    g_variant_get(owned, "(u)", &result);
    g_variant_unref(owned);
  }
  if (result != 1) {
    // error is null only when RequestName succeeded but returned something other than 1.
    const std::string why = error != nullptr ? error->message : "the name is taken";
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error("fake token service: " + why);
  }
  // The thread starts only once the name is owned, so a throw above leaves no running thread when
  // state_ is destroyed.
  s.bus.Start();
}

FakeTokenService::~FakeTokenService() = default;

}  // namespace fakes
