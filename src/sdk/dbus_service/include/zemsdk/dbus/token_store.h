// The tokens the D-Bus service has issued and not yet seen used. A token is
// accepted once, only within its lifetime. No requester can make another's
// token unusable: each requester keeps at most `per_requester` outstanding
// (its own oldest goes when it asks for more), and with `capacity` unexpired
// tokens held, new requests are refused until one is used or expires.
// Thread-safe.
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
  // Far above any real number of clients starting at once.
  static constexpr std::size_t kDefaultCapacity = 4096;
  static constexpr std::size_t kDefaultPerRequester = 8;
  static constexpr std::chrono::seconds kDefaultLifetime{60};

  explicit TokenStore(std::size_t capacity = kDefaultCapacity,
                      Clock::duration lifetime = kDefaultLifetime,
                      std::size_t per_requester = kDefaultPerRequester);

  // A fresh token from the kernel's random source, stored for `requester`
  // (the caller's bus name; empty: only the store's capacity bounds it).
  // "" when the store is full.
  std::string Issue(const std::string& requester = std::string());
  // Removes `token` and returns true when it is stored and unexpired. The
  // comparison takes the same time wherever the texts differ.
  bool Consume(const std::string& token);
  // Unexpired tokens held.
  std::size_t Outstanding();

 private:
  struct Entry {
    std::string token;
    std::string requester;
    Clock::time_point expiry;
  };
  void DropExpired(Clock::time_point now);
  void Drop(std::size_t index);

  const std::size_t capacity_;
  const Clock::duration lifetime_;
  const std::size_t per_requester_;
  std::mutex mutex_;
  std::deque<Entry> tokens_;  // oldest first
};

}  // namespace zemsdk
