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

TokenStore::TokenStore(std::size_t capacity, Clock::duration lifetime)
    : capacity_(capacity == 0 ? 1 : capacity), lifetime_(lifetime) {}

void TokenStore::DropExpired(Clock::time_point now) {
  // Tokens are stored in issue order, so the expired ones lead.
  while (!tokens_.empty() && tokens_.front().expiry <= now) {
    Wipe(tokens_.front().token);
    tokens_.pop_front();
  }
}

std::string TokenStore::Issue() {
  std::string token = utils::MakeRandomPassword(kTokenLength);
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  DropExpired(now);
  while (tokens_.size() >= capacity_) {
    Wipe(tokens_.front().token);
    tokens_.pop_front();
  }
  tokens_.push_back({token, now + lifetime_});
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
  Wipe(tokens_[match].token);
  tokens_.erase(tokens_.begin() + static_cast<std::ptrdiff_t>(match));
  return true;
}

std::size_t TokenStore::Outstanding() {
  std::lock_guard<std::mutex> lock(mutex_);
  DropExpired(Clock::now());
  return tokens_.size();
}

}  // namespace zemsdk
