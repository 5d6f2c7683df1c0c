/*
 * Watches this process's shared session connection through a second, private connection that
 * becomes a bus monitor, with match rules on the shared connection's unique name as sender or
 * destination. The monitor's filter turns each copied message into a short text and appends it
 * under the mutex. Take sends a GetId call on the shared connection as a mark, waits until the
 * monitor has recorded it, then returns and drops everything before it. seen and mark are shared
 * between GDBus's worker thread and the caller of Take.
 */
#include "session_traffic.h"

#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace fakes {
namespace {

// Zero marks an unset serial, because D-Bus never assigns serial zero to a message.
struct Seen {
  std::string text;
  guint32 serial = 0;   // of a call
  guint32 replyTo = 0;  // of a return or an error
};

}  // namespace

struct SessionTraffic::State {
  GDBusConnection* shared = nullptr;
  GDBusConnection* monitor = nullptr;
  std::string self;  // the monitor's own name
  guint filter = 0;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Seen> seen;
  guint32 mark = 0;  // the serial of the last mark, whose answer is left out

  ~State() {
    if (monitor != nullptr) {
      if (filter != 0) g_dbus_connection_remove_filter(monitor, filter);
      g_dbus_connection_close_sync(monitor, nullptr, nullptr);
      g_object_unref(monitor);
    }
    if (shared != nullptr) g_object_unref(shared);
  }

  // On GDBus's worker thread. The copies are dropped here: unhandled, a copy of
  // a call would be answered, and a monitor that sends is cut off.
  static GDBusMessage* OnMessage(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                 gpointer data) {
    auto* self = static_cast<State*>(data);
    const char* destination = g_dbus_message_get_destination(message);
    // Outgoing messages, and messages addressed to the monitor itself such as the answer to
    // BecomeMonitor, pass through untouched so the monitor's own calls still complete.
    if (!incoming || (destination != nullptr && self->self == destination)) return message;
    Seen seen;
    const char* member = g_dbus_message_get_member(message);
    switch (g_dbus_message_get_message_type(message)) {
      case G_DBUS_MESSAGE_TYPE_METHOD_CALL:
        seen.text = std::string("call ") + (member != nullptr ? member : "");
        seen.serial = g_dbus_message_get_serial(message);
        break;
      case G_DBUS_MESSAGE_TYPE_METHOD_RETURN:
        seen.text = "return";
        seen.replyTo = g_dbus_message_get_reply_serial(message);
        break;
      case G_DBUS_MESSAGE_TYPE_ERROR:
        seen.text = std::string("error ") + g_dbus_message_get_error_name(message);
        seen.replyTo = g_dbus_message_get_reply_serial(message);
        break;
      default:
        seen.text = std::string("signal ") + (member != nullptr ? member : "");
        break;
    }
    std::lock_guard<std::mutex> lock(self->mutex);
    // An answer to the mark that arrives before Take has stored the mark's serial is recorded
    // here, and Take removes it afterwards.
    if (seen.replyTo == 0 || seen.replyTo != self->mark) self->seen.push_back(seen);
    self->arrived.notify_all();
    // The filter owns the message it is handed, so returning nullptr after the unref drops the
    // copy.
    g_object_unref(message);
    return nullptr;
  }
};

SessionTraffic::SessionTraffic() : state_(new State) {
  State& s = *state_;
  GError* error = nullptr;
  s.shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  // The shared connection is fetched first so its unique name can be watched. The monitor needs a
  // connection of its own because, once it becomes a monitor, it may not send.
  gchar* address = s.shared == nullptr
                       ? nullptr
                       : g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address != nullptr) {
    s.monitor = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  GVariant* done = nullptr;
  if (s.monitor != nullptr) {
    s.self = g_dbus_connection_get_unique_name(s.monitor);
    // The filter goes in before BecomeMonitor so that no copy is missed. &s stays valid because
    // State removes the filter before it is destroyed.
    s.filter = g_dbus_connection_add_filter(s.monitor, State::OnMessage, &s, nullptr);
    const std::string name = g_dbus_connection_get_unique_name(s.shared);
    const std::string from = "sender='" + name + "'";
    const std::string to = "destination='" + name + "'";
    const char* rules[] = {from.c_str(), to.c_str(), nullptr};
    done = g_dbus_connection_call_sync(s.monitor, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                       g_variant_new("(^asu)", rules, 0u), nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  }
  // error was set by the step that failed. state_ already owns State, so the throw frees whatever
  // connections were made.
  if (done == nullptr) {
    const std::string why = error->message;
    g_error_free(error);
    throw std::runtime_error("session traffic: " + why);
  }
  g_variant_unref(done);
}

SessionTraffic::~SessionTraffic() = default;

std::vector<std::string> SessionTraffic::Take(std::chrono::milliseconds limit) {
  State& s = *state_;
  GDBusMessage* call = g_dbus_message_new_method_call(
      "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId");
  guint32 serial = 0;
  // Waiting for the reply makes serial hold the number the bus sees for the mark. A failed call
  // leaves serial at 0, and no recorded call then matches isMark.
  GDBusMessage* reply = g_dbus_connection_send_message_with_reply_sync(
      s.shared, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, &serial, nullptr, nullptr);
  g_object_unref(call);
  if (reply != nullptr) g_object_unref(reply);
  std::unique_lock<std::mutex> lock(s.mutex);
  s.mark = serial;
  const auto isMark = [&](const Seen& seen) {
    return seen.serial == serial && seen.text == "call GetId";
  };
  // The predicate is checked before the first wait, because the mark may already be recorded. Each
  // message the filter stores wakes the wait to check again.
  if (!s.arrived.wait_for(lock, limit, [&] {
        return std::find_if(s.seen.begin(), s.seen.end(), isMark) != s.seen.end();
      }))
    throw std::runtime_error("session traffic: the mark was not seen");
  const auto mark = std::find_if(s.seen.begin(), s.seen.end(), isMark);
  std::vector<std::string> taken;
  for (auto it = s.seen.begin(); it != mark; ++it) taken.push_back(it->text);
  // Example: with seen holding [call GetToken, return, call GetId (mark), signal X], taken is
  // [call GetToken, return] and seen keeps [signal X] for the next Take.
  s.seen.erase(s.seen.begin(), mark + 1);
  // The mark's answer, when it came before the mark's serial was known.
  s.seen.erase(std::remove_if(s.seen.begin(), s.seen.end(),
                              [&](const Seen& seen) { return seen.replyTo == serial; }),
               s.seen.end());
  return taken;
}

}  // namespace fakes
