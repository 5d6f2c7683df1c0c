// The tokens the D-Bus service has issued and not yet seen used. A token is
// accepted once, only within its lifetime. Bounds are per asking process,
// which the bus tells by its credentials, never per bus name, which a
// process can multiply:
// - a process keeps at most `per_process` outstanding: its own oldest goes
//   when it asks for more, so it never takes anyone else's room;
// - one user's processes together hold at most `per_user`, below the
//   capacity, so the processes of other users always find room;
// - with `capacity` unexpired tokens held, new requests are refused until one
//   is used, expires or its bus name leaves.
// No request makes another's token unusable. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace zemsdk {

class TokenStore {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kTokenLength = 16;
  // Far above any real number of clients starting at once.
  static constexpr std::size_t kDefaultCapacity = 4096;
  static constexpr std::size_t kDefaultPerProcess = 8;
  static constexpr std::size_t kDefaultPerUser = 1024;
  static constexpr std::chrono::seconds kDefaultLifetime{60};
  static constexpr uint32_t kNoUser = UINT32_MAX;

  // Who asks. A zero pid or kNoUser is not known, and that bound is not
  // applied; without a pid the name stands for the process.
  struct Requester {
    std::string name;  // the caller's unique bus name; may be empty
    uint32_t pid = 0;
    uint32_t uid = kNoUser;
  };

  enum class IssueResult {
    kIssued,
    kFull,           // the store or the user's share is full
    kNoRandomBytes,  // the random source failed: this request only
  };

  // `per_user` is held below the capacity.
  explicit TokenStore(std::size_t capacity = kDefaultCapacity,
                      Clock::duration lifetime = kDefaultLifetime,
                      std::size_t per_process = kDefaultPerProcess,
                      std::size_t per_user = kDefaultPerUser);

  // A fresh token for `requester` in `token` (left empty unless issued).
  IssueResult Issue(const Requester& requester, std::string& token);
  // A token for a requester known only by its bus name; "" when refused.
  std::string Issue(const std::string& name = std::string());
  // Removes `token` and returns true when it is stored and unexpired. The
  // comparison takes the same time wherever the texts differ.
  bool Consume(const std::string& token);
  // Forgets the tokens issued to bus name `name` (it left the bus).
  void DropName(const std::string& name);
  // Unexpired tokens held.
  std::size_t Outstanding();

  // Where tokens come from: `n` characters, or "" when no random bytes could
  // be had. MakeRandomPassword unless replaced (tests).
  void SetTokenSource(std::function<std::string(unsigned n)> source);

 private:
  struct Entry {
    std::string token;
    std::string name;
    uint32_t pid;
    uint32_t uid;
    Clock::time_point expiry;
  };
  void DropExpired(Clock::time_point now);
  void Drop(std::size_t index);
  static bool SameProcess(const Entry& entry, const Requester& requester);

  const std::size_t capacity_;
  const Clock::duration lifetime_;
  const std::size_t per_process_;
  const std::size_t per_user_;
  std::mutex mutex_;
  std::function<std::string(unsigned)> source_;
  std::deque<Entry> tokens_;  // oldest first
};

}  // namespace zemsdk
