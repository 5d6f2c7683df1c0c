// The tokens the D-Bus service has issued and not yet seen used. A token is
// accepted once, only within its lifetime; when more than `capacity` are
// outstanding the oldest is dropped, so callers asking again and again cannot
// grow it. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace zemsdk {

class TokenStore {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kTokenLength = 16;
  static constexpr std::size_t kDefaultCapacity = 32;
  static constexpr std::chrono::seconds kDefaultLifetime{60};

  explicit TokenStore(std::size_t capacity = kDefaultCapacity,
                      Clock::duration lifetime = kDefaultLifetime);

  // A fresh token from the kernel's random source, stored.
  std::string Issue();
  // Removes `token` and returns true when it is stored and unexpired. The
  // comparison takes the same time wherever the texts differ.
  bool Consume(const std::string& token);
  // Unexpired tokens held.
  std::size_t Outstanding();

 private:
  struct Entry {
    std::string token;
    Clock::time_point expiry;
  };
  void DropExpired(Clock::time_point now);

  const std::size_t capacity_;
  const Clock::duration lifetime_;
  std::mutex mutex_;
  std::deque<Entry> tokens_;  // oldest first
};

}  // namespace zemsdk
