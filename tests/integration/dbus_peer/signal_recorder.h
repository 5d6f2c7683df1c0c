// Records the D-Bus signals of one interface and member seen on the system or
// session bus, on a connection and thread of its own, for tests of what the
// platform fakes (or the product) emit. Listening when constructed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace fakes {

class SignalRecorder {
 public:
  // Throws std::runtime_error when the bus cannot be reached.
  SignalRecorder(bool system_bus, const std::string& interface, const std::string& member);
  ~SignalRecorder();
  SignalRecorder(const SignalRecorder&) = delete;
  SignalRecorder& operator=(const SignalRecorder&) = delete;

  // The arguments of each signal received, as GVariant text ("(42,)"), once
  // at least `count` arrived or `limit` passed.
  std::vector<std::string> WaitFor(std::size_t count, std::chrono::milliseconds limit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace fakes
