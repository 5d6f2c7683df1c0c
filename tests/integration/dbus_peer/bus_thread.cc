/*
 * Opens a private bus connection, apart from GLib's shared one, and runs a main loop over a
 * private context on a thread it starts. Register attaches objects to that context before Start,
 * and the destructor stops the loop through the same context before closing the connection.
 */
#include "bus_thread.h"

#include <stdexcept>
#include <string>

namespace fakes {
namespace {

gboolean Quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

BusThread::BusThread(GBusType bus) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(bus, nullptr, &error);
  if (address != nullptr) {
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  // When this branch is reached, error was set by whichever step failed. The loop and context made
  // by the member initializers are released here because a constructor that throws never runs the
  // destructor.
  if (connection_ == nullptr) {
    const std::string why = error->message;
    g_error_free(error);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    throw std::runtime_error("bus connection: " + why);
  }
}

BusThread::~BusThread() {
  if (thread_.joinable()) {
    // The quit is queued as an idle source on the loop's own context, so it runs on the loop's
    // thread and the join below can return.
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, Quit, loop_, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
    thread_.join();
  }
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void BusThread::Register(const std::function<void()>& setup) {
  g_main_context_push_thread_default(context_);
  setup();
  g_main_context_pop_thread_default(context_);
}

void BusThread::Start() {
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

}  // namespace fakes
