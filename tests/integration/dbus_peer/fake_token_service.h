// A stand-in for the token service on the session bus: owns
// "com.quorvanta.vyl" and answers GetToken at "/com/quorvanta/vyl" with a
// fixed text, on a connection and thread of its own. Ready when constructed.
#pragma once

#include <memory>
#include <string>

namespace fakes {

class FakeTokenService {
 public:
  // Throws std::runtime_error when the name cannot be owned.
  explicit FakeTokenService(const std::string& reply);
  ~FakeTokenService();
  FakeTokenService(const FakeTokenService&) = delete;
  FakeTokenService& operator=(const FakeTokenService&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace fakes
