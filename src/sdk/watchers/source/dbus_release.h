// Releases of libdbus objects, kept in frames of their own: libdbus unlocks
// its internal mutexes through a tail call, which ThreadSanitizer would
// charge to our caller (see platform/sanitizer).
#pragma once

#include <dbus/dbus.h>

namespace zemsdk {

[[gnu::noinline]] inline void VylReleaseDbusMessage(DBusMessage* message) {
  dbus_message_unref(message);
  asm volatile("" ::: "memory");  // keeps this frame on the stack
}

[[gnu::noinline]] inline void VylReleaseDbusConnection(DBusConnection* connection) {
  dbus_connection_unref(connection);
  asm volatile("" ::: "memory");
}

}  // namespace zemsdk
