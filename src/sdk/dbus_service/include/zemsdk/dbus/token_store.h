// The tokens the D-Bus service has issued and not yet seen used. A token is
// accepted once, only within its lifetime. Bounds are per asking process,
// which the bus tells by its credentials (a pid, and its start time so that a
// pid taken again is another process), never per bus name, which a process
// can multiply:
// - a process keeps at most `per_process` outstanding: its own oldest goes
//   when it asks for more;
// - the product's own executable has a room of `product_room` that no other
//   process's tokens enter; the others share the rest, and one user's
//   processes together hold at most `per_user` of it, so the processes of
//   other users always find room;
// - when a process asks and its room or share is full, one token of that
//   room or share is given up: first one of a process that has ended (a
//   process can hand its bus connection on and exit), else the oldest of the
//   process holding the most, while that one keeps at least as many as the
//   asker will then hold; else, when the asker holds some, its own oldest. A
//   process holding nothing is refused only while nobody there holds more
//   than one.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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
  static constexpr std::size_t kDefaultProductRoom = 1024;
  static constexpr std::chrono::seconds kDefaultLifetime{60};
  static constexpr uint32_t kNoUser = UINT32_MAX;

  // Who asks. A zero pid or kNoUser is not known, and that bound is not
  // applied; without a pid the name stands for the process. A zero start is
  // not known: that process is never taken for ended.
  struct Requester {
    std::string name;  // the caller's unique bus name; may be empty
    uint32_t pid = 0;
    uint64_t start = 0;  // the process's start time (GetProcessStartTime)
    uint32_t uid = kNoUser;
    bool product = false;  // runs the product's own executable
  };

  enum class IssueResult {
    kIssued,
    kFull,           // the room or share is full of processes holding one each
    kNoRandomBytes,  // the random source failed: this request only
  };

  // `per_user` is held below the others' part of the capacity, the product's
  // room at a quarter of the capacity.
  explicit TokenStore(std::size_t capacity = kDefaultCapacity,
                      Clock::duration lifetime = kDefaultLifetime,
                      std::size_t per_process = kDefaultPerProcess,
                      std::size_t per_user = kDefaultPerUser,
                      std::size_t product_room = kDefaultProductRoom);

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
  // Whether the process `pid` that started at `start` has ended (a later
  // process may run under its pid); "/proc" is asked unless replaced (tests).
  // Asked only when room is needed, at most once a second per process.
  void SetEndedCheck(std::function<bool(uint32_t pid, uint64_t start)> ended);

 private:
  struct Entry {
    std::string token;
    std::string name;
    uint32_t pid;
    uint64_t start;
    uint32_t uid;
    bool product;
    Clock::time_point expiry;
  };
  // One asking process: its pid and start, or its bus name without a pid.
  struct Holder {
    uint32_t pid;
    uint64_t start;
    std::string name;
    bool operator<(const Holder& other) const;
  };
  struct Ended {
    bool ended = false;
    Clock::time_point checked;
  };
  static Holder HolderOf(const Entry& entry);
  static Holder HolderOf(const Requester& requester);
  void DropExpired(Clock::time_point now);
  void Drop(std::size_t index);
  bool HasEnded(const Holder& holder, Clock::time_point now);
  // Gives up one token among those `in` tells for `asker`; false when none
  // may go.
  bool MakeRoom(const std::function<bool(const Entry&)>& in, const Holder& asker,
                Clock::time_point now);

  const std::size_t capacity_;
  const Clock::duration lifetime_;
  const std::size_t per_process_;
  const std::size_t product_room_;
  const std::size_t per_user_;
  std::mutex mutex_;
  std::function<std::string(unsigned)> source_;
  std::function<bool(uint32_t, uint64_t)> ended_;
  std::deque<Entry> tokens_;         // oldest first
  std::map<Holder, Ended> checked_;  // holders of tokens looked at lately
};

}  // namespace zemsdk
