// What this process's shared session-bus connection (the one g_bus_get
// returns) sends and receives, seen by a monitor connection of its own
// (BecomeMonitor: the bus allows it to its own user). Watching when
// constructed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace fakes {

class SessionTraffic {
 public:
  // Throws std::runtime_error when the bus cannot be reached or refuses the
  // monitor.
  SessionTraffic();
  ~SessionTraffic();
  SessionTraffic(const SessionTraffic&) = delete;
  SessionTraffic& operator=(const SessionTraffic&) = delete;

  // The messages since construction or the last call, each "call MEMBER",
  // "return", "error NAME" or "signal MEMBER". A call of its own on the shared
  // connection marks the end: the bus passes a connection's messages on in
  // order, so everything before it has been seen once it is. Throws
  // std::runtime_error when the mark is not seen within `limit`.
  std::vector<std::string> Take(std::chrono::milliseconds limit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace fakes
