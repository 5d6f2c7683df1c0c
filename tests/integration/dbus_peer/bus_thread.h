// A private connection to the session or system bus whose calls and signals
// are dispatched on a thread of its own: the test peers' common part. Set up
// objects and subscriptions inside Register (its context is the thread's),
// then Start.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <thread>

namespace fakes {

class BusThread {
 public:
  // Throws std::runtime_error when the bus cannot be reached.
  explicit BusThread(GBusType bus);
  ~BusThread();
  BusThread(const BusThread&) = delete;
  BusThread& operator=(const BusThread&) = delete;

  GDBusConnection* connection() const { return connection_; }
  // Runs `setup` with the thread's context as the thread-default one, so what
  // it registers is dispatched on the thread.
  void Register(const std::function<void()>& setup);
  void Start();

 private:
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
};

}  // namespace fakes
