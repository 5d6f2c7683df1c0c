// The one GLib main loop of the process, run on a thread of its own. Every
// D-Bus user registers with it and does its bus work on that thread. The loop
// thread also holds the process's shared libdbus system-bus connection,
// attached to the loop's (the global default) main context.
//
// Thread safety: every member may be called from any thread. The loop exists
// from the first AddListener to process exit.
#pragma once

#include <functional>

namespace zemsdk {

class GlobalDefaultMainLoop {
 public:
  class IDBusListener {
   public:
    virtual void OnMainLoopStarted() = 0;

   protected:
    virtual ~IDBusListener() = default;
  };

  // Makes sure the loop exists (a null listener does only that) and has the
  // listener's OnMainLoopStarted called once the loop runs: at once on the
  // calling thread when it runs already, otherwise on the loop thread, in
  // registration order.
  // REQUIRES: a listener registered before the loop ran lives until called.
  static void AddListener(IDBusListener* listener);

  // Runs `task` on the loop thread and returns when it has run. It runs on the
  // caller's thread when that is the loop thread or the loop has ended (then
  // nothing else runs bus callbacks). Makes sure the loop exists.
  static void Invoke(const std::function<void()>& task);

  // Whether the loop thread could connect to the system bus. False until the
  // loop has started; then fixed.
  static bool HasSystemBus();

  // The loop has started and called its pending listeners.
  static bool IsStarted();
};

}  // namespace zemsdk
