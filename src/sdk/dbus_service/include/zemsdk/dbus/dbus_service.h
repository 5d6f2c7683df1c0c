// The D-Bus token service and its client. Before a GUI may open the IPC socket
// it asks the service, over the session bus, for a one-time token ("GetToken"
// of "com.quorvanta.vyl" at "/com/quorvanta/vyl"); the service's connection
// manager later consumes it. Unless anonymous, only a caller running the
// service's own executable gets one: the account manager "ru.omp.am" names
// its path, and the file it runs (device and inode of "/proc/<pid>/exe") must
// be the service's own, since a path is text that a process can fake in a
// mount namespace of its own. Tokens are bounded per calling process
// (TokenStore), with a room of their own for processes of the service's
// executable (told by that file), and go when the bus name that asked for
// them leaves the bus. A bus connection whose process has
// ended gets no token: whoever holds it now cannot be told.
#pragma once

#include <memory>
#include <string>

#include "zemsdk/noncopyable.h"

namespace zemsdk {

class IDBusService : noncopyable {
 public:
  virtual ~IDBusService() = default;
  // True once for each token the service issued and that has not expired.
  // Called on the IPC poll thread.
  virtual bool ConsumeToken(const std::string& token) = 0;
  virtual bool IsAnonymous() = 0;
};

class IDBusClient : noncopyable {
 public:
  virtual ~IDBusClient() = default;
  // A token of 16 characters; std::runtime_error "vyl d-bus service connect
  // failed" or "vyl d-bus service request failed" otherwise. Blocks for the
  // whole D-Bus round trip. The token is good while this client lives: it
  // keeps the bus connection that asked for it.
  virtual std::string GetToken() = 0;
};

// Owns the bus name and exports the object once the process's main loop runs
// (the service works without it until then). Throws std::runtime_error
// "Failed to get self executable path".
std::unique_ptr<IDBusService> CreateDBusService(bool anonymous);

std::unique_ptr<IDBusClient> CreateDBusClient();

}  // namespace zemsdk
