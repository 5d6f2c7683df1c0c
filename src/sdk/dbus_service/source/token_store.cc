#include "zemsdk/dbus/token_store.h"

#include <string.h>

#include <algorithm>
#include <utility>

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

}  // namespace

TokenStore::TokenStore(std::size_t capacity, Clock::duration lifetime, std::size_t per_process,
                       std::size_t per_user)
    : capacity_(capacity == 0 ? 1 : capacity),
      lifetime_(lifetime),
      per_process_(per_process == 0 ? 1 : per_process),
      per_user_(std::max<std::size_t>(1, std::min(per_user, capacity_ - capacity_ / 4))),
      source_(utils::MakeRandomPassword) {}

void TokenStore::SetTokenSource(std::function<std::string(unsigned)> source) {
  std::lock_guard<std::mutex> lock(mutex_);
  source_ = std::move(source);
}

void TokenStore::Drop(std::size_t index) {
  Wipe(tokens_[index].token);
  tokens_.erase(tokens_.begin() + static_cast<std::ptrdiff_t>(index));
}

void TokenStore::DropExpired(Clock::time_point now) {
  // Tokens are stored in issue order, so the expired ones lead.
  while (!tokens_.empty() && tokens_.front().expiry <= now) Drop(0);
}

bool TokenStore::SameProcess(const Entry& entry, const Requester& requester) {
  if (requester.pid != 0) return entry.pid == requester.pid;
  return !requester.name.empty() && entry.pid == 0 && entry.name == requester.name;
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
  if (requester.pid != 0 || !requester.name.empty()) {
    std::size_t held = 0;
    std::size_t oldest = tokens_.size();
    for (std::size_t i = tokens_.size(); i-- > 0;) {
      if (!SameProcess(tokens_[i], requester)) continue;
      ++held;
      oldest = i;
    }
    if (held >= per_process_) Drop(oldest);  // only the process's own
  }
  bool full = tokens_.size() >= capacity_;
  if (!full && requester.uid != kNoUser) {
    std::size_t held = 0;
    for (const Entry& entry : tokens_) held += entry.uid == requester.uid ? 1 : 0;
    full = held >= per_user_;
  }
  if (full) {
    Wipe(fresh);
    return IssueResult::kFull;
  }
  tokens_.push_back({fresh, requester.name, requester.pid, requester.uid, now + lifetime_});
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
