#include "zemsdk/dbus/token_store.h"

#include <string.h>

#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>
#include <vector>

#include "zemsdk/utils/files.h"
#include "zemsdk/utils/random.h"

namespace zemsdk {
namespace {

// Touches every byte of both texts: the time does not tell where they differ.
bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(
        diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

void Wipe(std::string& token) {
  if (!token.empty()) explicit_bzero(&token[0], token.size());
}

// An ended process is asked about again no sooner than this.
constexpr std::chrono::seconds kRecheck{1};

// Ended, or its pid now names a later process; a process that cannot be
// looked at (no descriptor free) is taken for running.
bool ProcessEnded(uint32_t pid, uint64_t start) {
  uint64_t now = 0;
  switch (utils::GetProcessStartTime(static_cast<pid_t>(pid), now)) {
    case utils::ProcessState::kEnded:
      return true;
    case utils::ProcessState::kRunning:
      return now != start;
    case utils::ProcessState::kUnknown:
      return false;
  }
  return false;
}

}  // namespace

TokenStore::TokenStore(std::size_t capacity, Clock::duration lifetime, std::size_t per_process,
                       std::size_t per_user, std::size_t product_room)
    : capacity_(std::max<std::size_t>(2, capacity)),
      lifetime_(lifetime),
      per_process_(per_process == 0 ? 1 : per_process),
      product_room_(std::max<std::size_t>(1, std::min(product_room, capacity_ / 4))),
      per_user_(std::max<std::size_t>(
          1, std::min(per_user, (capacity_ - product_room_) - (capacity_ - product_room_) / 4))),
      source_(utils::MakeRandomPassword),
      ended_(ProcessEnded) {}

void TokenStore::SetTokenSource(std::function<std::string(unsigned)> source) {
  std::lock_guard<std::mutex> lock(mutex_);
  source_ = std::move(source);
}

void TokenStore::SetEndedCheck(std::function<bool(uint32_t, uint64_t)> ended) {
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = std::move(ended);
  checked_.clear();
}

bool TokenStore::Holder::operator<(const Holder& other) const {
  return std::tie(pid, start, name) < std::tie(other.pid, other.start, other.name);
}

TokenStore::Holder TokenStore::HolderOf(const Entry& entry) {
  return entry.pid != 0 ? Holder{entry.pid, entry.start, {}} : Holder{0, 0, entry.name};
}

TokenStore::Holder TokenStore::HolderOf(const Requester& requester) {
  return requester.pid != 0 ? Holder{requester.pid, requester.start, {}}
                            : Holder{0, 0, requester.name};
}

void TokenStore::Drop(std::size_t index) {
  Wipe(tokens_[index].token);
  tokens_.erase(tokens_.begin() + static_cast<std::ptrdiff_t>(index));
}

void TokenStore::DropExpired(Clock::time_point now) {
  // Tokens are stored in issue order, so the expired ones lead.
  while (!tokens_.empty() && tokens_.front().expiry <= now) Drop(0);
}

bool TokenStore::HasEnded(const Holder& holder, Clock::time_point now) {
  if (holder.pid == 0 || holder.start == 0) return false;  // cannot be told
  Ended& state = checked_[holder];
  if (!state.ended && (state.checked == Clock::time_point() || now - state.checked >= kRecheck)) {
    state.ended = ended_(holder.pid, holder.start);
    state.checked = now;
  }
  return state.ended;
}

bool TokenStore::MakeRoom(const std::function<bool(const Entry&)>& in, const Holder& asker,
                          Clock::time_point now) {
  struct Held {
    std::size_t count = 0;
    std::size_t oldest = 0;  // index of its oldest token
  };
  std::map<Holder, Held> held;
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    if (!in(tokens_[i])) continue;
    Held& h = held[HolderOf(tokens_[i])];
    if (h.count++ == 0) h.oldest = i;
  }
  if (checked_.size() > capacity_) {
    // Forget the processes that hold nothing here any more.
    for (auto it = checked_.begin(); it != checked_.end();) {
      it = held.count(it->first) != 0 ? std::next(it) : checked_.erase(it);
    }
  }
  const auto mine = held.find(asker);
  const Held own = mine != held.end() ? mine->second : Held{};
  // A process that has ended holds its tokens for whoever got its bus
  // connection: those go first.
  std::size_t victim = tokens_.size();
  for (auto it = held.begin(); it != held.end(); ++it) {
    if (it != mine && HasEnded(it->first, now)) victim = std::min(victim, it->second.oldest);
  }
  if (victim == tokens_.size()) {
    // The one holding the most; of equals the one whose oldest waited longest.
    const Held* most = nullptr;
    for (auto it = held.begin(); it != held.end(); ++it) {
      if (it == mine) continue;
      const Held& h = it->second;
      if (most == nullptr || h.count > most->count ||
          (h.count == most->count && h.oldest < most->oldest)) {
        most = &h;
      }
    }
    // A running process gives way only while it keeps at least as many as
    // the asker will then hold: two holding 2 and 1 never take each other's
    // unused tokens in turn.
    if (most != nullptr && most->count >= own.count + 2) {
      victim = most->oldest;
    } else if (own.count > 0) {
      victim = own.oldest;  // it takes nobody else's room
    } else {
      return false;
    }
  }
  Drop(victim);
  return true;
}

TokenStore::IssueResult TokenStore::Issue(const Requester& requester, std::string& token) {
  token.clear();
  std::function<std::string(unsigned)> source;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    source = source_;
  }
  std::string fresh = source(static_cast<unsigned>(kTokenLength));
  if (fresh.size() != kTokenLength) {
    Wipe(fresh);
    return IssueResult::kNoRandomBytes;
  }
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  DropExpired(now);
  const Holder asker = HolderOf(requester);
  if (requester.pid != 0 || !requester.name.empty()) {
    std::size_t held = 0;
    std::size_t oldest = tokens_.size();
    for (std::size_t i = tokens_.size(); i-- > 0;) {
      if (HolderOf(tokens_[i]) < asker || asker < HolderOf(tokens_[i])) continue;
      ++held;
      oldest = i;
    }
    if (held >= per_process_) Drop(oldest);  // only the process's own
  }
  // The rooms it asks in, narrowest first: the product's, or the user's
  // share within the others' part.
  struct Room {
    std::function<bool(const Entry&)> in;
    std::size_t size;
  };
  std::vector<Room> rooms;
  if (requester.product) {
    rooms.push_back({[](const Entry& e) { return e.product; }, product_room_});
  } else {
    if (requester.uid != kNoUser) {
      const uint32_t uid = requester.uid;
      rooms.push_back({[uid](const Entry& e) { return !e.product && e.uid == uid; }, per_user_});
    }
    rooms.push_back({[](const Entry& e) { return !e.product; }, capacity_ - product_room_});
  }
  for (const Room& room : rooms) {
    const auto used =
        static_cast<std::size_t>(std::count_if(tokens_.begin(), tokens_.end(), room.in));
    if (used >= room.size && !MakeRoom(room.in, asker, now)) {
      Wipe(fresh);
      return IssueResult::kFull;
    }
  }
  tokens_.push_back({fresh, requester.name, requester.pid, requester.start, requester.uid,
                     requester.product, now + lifetime_});
  token = std::move(fresh);
  return IssueResult::kIssued;
}

std::string TokenStore::Issue(const std::string& name) {
  Requester requester;
  requester.name = name;
  std::string token;
  static_cast<void>(Issue(requester, token));
  return token;
}

void TokenStore::DropName(const std::string& name) {
  if (name.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = tokens_.size(); i-- > 0;) {
    if (tokens_[i].name == name) Drop(i);
  }
}

bool TokenStore::Consume(const std::string& token) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  DropExpired(now);
  // Every stored token is compared, a match does not end the walk early.
  std::size_t match = tokens_.size();
  for (std::size_t i = 0; i < tokens_.size(); ++i) {
    if (SameText(tokens_[i].token, token)) match = i;
  }
  if (match == tokens_.size()) return false;
  Drop(match);
  return true;
}

std::size_t TokenStore::Outstanding() {
  std::lock_guard<std::mutex> lock(mutex_);
  DropExpired(Clock::now());
  return tokens_.size();
}

}  // namespace zemsdk
