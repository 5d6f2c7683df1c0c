#include "zemsdk/dbus/token_store.h"

#include <string.h>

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

TokenStore::TokenStore(std::size_t capacity, Clock::duration lifetime, std::size_t per_requester)
    : capacity_(capacity == 0 ? 1 : capacity),
      lifetime_(lifetime),
      per_requester_(per_requester == 0 ? 1 : per_requester) {}

void TokenStore::Drop(std::size_t index) {
  Wipe(tokens_[index].token);
  tokens_.erase(tokens_.begin() + static_cast<std::ptrdiff_t>(index));
}

void TokenStore::DropExpired(Clock::time_point now) {
  // Tokens are stored in issue order, so the expired ones lead.
  while (!tokens_.empty() && tokens_.front().expiry <= now) Drop(0);
}

std::string TokenStore::Issue(const std::string& requester) {
  std::string token = utils::MakeRandomPassword(kTokenLength);
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  DropExpired(now);
  if (!requester.empty()) {
    std::size_t held = 0;
    std::size_t oldest = tokens_.size();
    for (std::size_t i = tokens_.size(); i-- > 0;) {
      if (tokens_[i].requester != requester) continue;
      ++held;
      oldest = i;
    }
    if (held >= per_requester_) Drop(oldest);  // only the requester's own
  }
  if (tokens_.size() >= capacity_) {
    Wipe(token);
    return std::string();
  }
  tokens_.push_back({token, requester, now + lifetime_});
  return token;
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
