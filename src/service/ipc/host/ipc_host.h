// The service object graph behind one object: the IPC server framework on
// the socket, the SDK object with its signature services and scheduler
// holder, the file watcher, the SDK manager with the "ServiceManagerApi"
// root, and the D-Bus token service. The framework owns the dispatcher
// factories, which hold the only long-lived references to the managers.
//
// Thread-safety: Run loops on one thread (the IPC host thread); Stop may be
// called from any thread and wakes that loop.
#pragma once

#include <memory>
#include <string>

#include "zemsdk/ipc/framework.h"

namespace service {

class IIpcHost {
 public:
  // Serves until Stop.
  virtual void Run() = 0;
  virtual void Stop() = 0;
  virtual ~IIpcHost() = default;
};

// Builds the whole graph with the service paths at their fixed places and
// starts listening on `socketPath`. Throws std::exception (the failed step)
// after releasing what was built.
std::unique_ptr<IIpcHost> CreateIpcHost(const std::string& socketPath);

// The IPC host thread's name, for diagnostics.
constexpr char kIpcHostThreadName[] = "vyl-ipc";

// Body of the IPC host thread: its own alternate signal stack, then Run.
void RunIpcHostThread(IIpcHost* host);

}  // namespace service
