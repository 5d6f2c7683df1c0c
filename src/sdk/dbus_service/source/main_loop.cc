#include "zemsdk/dbus/main_loop.h"

#include <dbus/dbus-glib-lowlevel.h>
#include <dbus/dbus.h>
#include <glib.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace zemsdk {
namespace {

void RunGuarded(const std::function<void()>& task) {
  // Nothing thrown may leave the loop thread.
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vyl: D-Bus main loop task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "vyl: D-Bus main loop task failed\n");
  }
}

// A task handed to the loop thread and the caller waiting for it.
struct Call {
  const std::function<void()>* task;
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
};

gboolean QuitLoop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

void AttachIdle(GSourceFunc function, gpointer data) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, function, data, nullptr);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

class Loop {
 public:
  using Listener = GlobalDefaultMainLoop::IDBusListener;

  Loop() : loop_(g_main_loop_new(nullptr, FALSE)) { thread_ = std::thread(&Loop::Run, this); }

  // At process exit. The loop ends at once (no timer polls for the stop).
  ~Loop() {
    AttachIdle(QuitLoop, loop_);
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // exit() called on the loop thread: it cannot join itself
      return;
    }
    thread_.join();
    g_main_loop_unref(loop_);
  }

  void Add(Listener* listener) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!started_) {
        pending_.push_back(listener);
        return;
      }
    }
    RunGuarded([listener] { listener->OnMainLoopStarted(); });
  }

  // Calls pass through `calls_` under `mutex_` rather than as the idle
  // source's data: GLib's own locks are invisible to ThreadSanitizer, ours
  // order the hand-over for it.
  void Invoke(const std::function<void()>& task) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      task();
      return;
    }
    Call call{&task, {}, {}, false};
    bool queued = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!ended_) {
        calls_.push_back(&call);
        AttachIdle(RunNextCall, this);
        queued = true;
      }
    }
    if (!queued) {
      task();
      return;
    }
    std::unique_lock<std::mutex> lock(call.mutex);
    call.done_changed.wait(lock, [&call] { return call.done; });
  }

  // One idle source is attached per queued call.
  static gboolean RunNextCall(gpointer data) {
    Loop* self = static_cast<Loop*>(data);
    Call* call = nullptr;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (self->calls_.empty()) return G_SOURCE_REMOVE;
      call = self->calls_.front();
      self->calls_.pop_front();
    }
    RunGuarded(*call->task);
    std::lock_guard<std::mutex> lock(call->mutex);
    call->done = true;
    call->done_changed.notify_one();
    return G_SOURCE_REMOVE;
  }

  bool HasSystemBus() {
    std::lock_guard<std::mutex> lock(mutex_);
    return has_system_bus_;
  }

  bool IsStarted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }

 private:
  void Run() {
    DBusConnection* system = ConnectSystemBus();
    std::vector<Listener*> pending;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      started_ = true;
      has_system_bus_ = system != nullptr;
      pending.swap(pending_);
    }
    for (Listener* listener : pending) RunGuarded([listener] { listener->OnMainLoopStarted(); });
    g_main_loop_run(loop_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    // Tasks queued before the end still run here; later ones run on their caller.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (system != nullptr) dbus_connection_unref(system);
  }

  // The shared libdbus connection, attached to the default main context. A
  // missing system bus is reported; the loop runs without it.
  static DBusConnection* ConnectSystemBus() {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* system = dbus_bus_get(DBUS_BUS_SYSTEM, &error);
    if (system == nullptr) {
      std::fprintf(stderr, "vyl: cannot connect to the D-Bus system bus: %s\n",
                   dbus_error_is_set(&error) ? error.message : "unknown error");
      dbus_error_free(&error);
      return nullptr;
    }
    // A bus that goes away must not end the process.
    dbus_connection_set_exit_on_disconnect(system, FALSE);
    dbus_connection_setup_with_g_main(system, nullptr);
    return system;
  }

  GMainLoop* const loop_;
  std::mutex mutex_;
  bool started_ = false;
  bool ended_ = false;
  bool has_system_bus_ = false;
  std::vector<Listener*> pending_;
  std::deque<Call*> calls_;
  std::thread thread_;
};

Loop& Instance() {
  static Loop loop;
  return loop;
}

}  // namespace

void GlobalDefaultMainLoop::AddListener(IDBusListener* listener) {
  Loop& loop = Instance();
  if (listener != nullptr) loop.Add(listener);
}

void GlobalDefaultMainLoop::Invoke(const std::function<void()>& task) { Instance().Invoke(task); }

bool GlobalDefaultMainLoop::HasSystemBus() { return Instance().HasSystemBus(); }

bool GlobalDefaultMainLoop::IsStarted() { return Instance().IsStarted(); }

}  // namespace zemsdk
