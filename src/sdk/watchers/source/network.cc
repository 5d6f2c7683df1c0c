/*
 * Asks ConnMan over the system bus for its Manager properties and reports the network as available
 * unless its State is "offline" or "idle". Each libdbus object lives in a unique_ptr whose Unref
 * deleter releases it through the noinline helpers, so every exit, thrown or returned, drops its
 * references.
 */
#include "zemsdk/watchers/network.h"

#include <dbus/dbus.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "dbus_release.h"

namespace zemsdk {
namespace {

// One deleter type with an overload per libdbus object serves both the connection and the message
// pointers.
struct Unref {
  void operator()(DBusConnection* c) const { VylReleaseDbusConnection(c); }
  void operator()(DBusMessage* m) const { VylReleaseDbusMessage(m); }
};

// The "State" string among the properties; nullptr when there is none.
const char* FindState(DBusMessage* reply) {
  DBusMessageIter it;
  if (!dbus_message_iter_init(reply, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
    return nullptr;
  DBusMessageIter entries;
  dbus_message_iter_recurse(&it, &entries);
  for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY;
       dbus_message_iter_next(&entries)) {
    DBusMessageIter entry;
    dbus_message_iter_recurse(&entries, &entry);
    if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) continue;
    const char* key = nullptr;
    dbus_message_iter_get_basic(&entry, &key);
    if (!dbus_message_iter_next(&entry) || dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_VARIANT)
      continue;
    DBusMessageIter variant;
    dbus_message_iter_recurse(&entry, &variant);
    if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_STRING ||
        std::strcmp(key, "State") != 0)
      continue;
    const char* state = nullptr;
    dbus_message_iter_get_basic(&variant, &state);
    return state;
  }
  return nullptr;
}

}  // namespace

bool IsNetworkAvailable() {
  constexpr char kCallFailed[] = "Failed to call ConnMan command";
  std::unique_ptr<DBusConnection, Unref> connection(dbus_bus_get(DBUS_BUS_SYSTEM, nullptr));
  if (!connection) throw std::runtime_error(kCallFailed);
  // The process's shared connection: a lost bus must not end the process.
  dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
  std::unique_ptr<DBusMessage, Unref> call(
      dbus_message_new_method_call("net.connman", "/", "net.connman.Manager", "GetProperties"));
  if (!call) throw std::runtime_error(kCallFailed);
  std::unique_ptr<DBusMessage, Unref> reply(dbus_connection_send_with_reply_and_block(
      connection.get(), call.get(), DBUS_TIMEOUT_USE_DEFAULT, nullptr));
  // A timeout or bus failure gives nullptr here and throws; an error reply is a message, but
  // FindState finds no array in it and the next check throws.
  if (!reply) throw std::runtime_error(kCallFailed);
  const char* state = FindState(reply.get());
  if (state == nullptr) throw std::runtime_error("Failed to get network state from ConnMan");
  // Any other state counts as available.
  return std::strcmp(state, "offline") != 0 && std::strcmp(state, "idle") != 0;
}

}  // namespace zemsdk
