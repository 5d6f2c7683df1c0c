// The two ends of the message framework. The service's server framework
// listens on the UNIX socket and serves named roots; the GUI's client
// framework connects with a one-time D-Bus token and binds roots by name.
//
// Server: RegisterDispatcherFactory and Start before the IPC host thread
// loops on Run; Stop from any thread ends the loop. Client: Connect, then a
// thread loops in Run; Stop (never from that thread) ends it and wakes every
// waiting call; destroying the framework stops it.
#pragma once

#include <memory>
#include <string>

#include "zemsdk/dbus/dbus_service.h"
#include "zemsdk/ipc/dispatcher.h"

namespace zemsdk {
namespace ipc {

class IIpcServerFramework : public IFramework {
 public:
  // Listens on the socket path with file mode `mode`; std::runtime_error
  // "Failed to open domain socket" or "Failed to create pipe with errno=N".
  virtual bool Start(std::unique_ptr<IDBusService> token_checker, int mode) = 0;
  // REQUIRES: not running. The first factory of a name is the one used.
  virtual bool RegisterDispatcherFactory(std::unique_ptr<IDispatcherFactory> factory) = 0;
  virtual bool UnregisterDispatcherFactory(const char* name) = 0;
};

class IConnectionListener {
 public:
  // Called once on the receive thread; may destroy the framework.
  virtual void OnConnectionLost() = 0;
  virtual ~IConnectionListener() = default;
};

class IIpcClientFramework : public IFramework {
 public:
  virtual bool Connect() = 0;
  // The proxy of a root, or null (unknown name, connection lost).
  virtual std::unique_ptr<IObject> BindRoot(const char* name) = 0;
  virtual std::unique_ptr<IObject> CreateLocalObject(std::unique_ptr<IDispatcher> dispatcher) = 0;
  virtual void SetConnectionListener(IConnectionListener* listener) = 0;
};

// Its connections are bounded by the process's descriptor limit as it is
// now (see ConnectionLimits::ForThisProcess): create it at start.
std::unique_ptr<IIpcServerFramework> CreateIpcServerFramework(const std::string& socket_path);
std::unique_ptr<IIpcClientFramework> CreateIpcClientFramework(
    const std::string& socket_path, std::unique_ptr<IDBusClient> token_client);

}  // namespace ipc

namespace utils {
// Connects a new stream socket to `path` and stores it in `fd` (closing a
// non-zero descriptor held before). std::runtime_error "Too long socket path"
// for paths over 107 bytes.
bool ConnectUnixSocket(int& fd, const std::string& path);
}  // namespace utils

}  // namespace zemsdk
