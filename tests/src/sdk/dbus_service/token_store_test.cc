#include "zemsdk/dbus/token_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zemsdk {
namespace {

constexpr char kAlphabet[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!@#$%^&*()_+-=";

TEST(TokenStore, TokensHaveTheLengthAndAlphabetAndAreAllDifferent) {
  TokenStore store(500);
  std::set<std::string> seen;
  std::set<char> characters;
  for (int i = 0; i < 500; ++i) {
    const std::string token = store.Issue();
    ASSERT_EQ(token.size(), 16u);
    for (char c : token) {
      ASSERT_NE(std::string(kAlphabet).find(c), std::string::npos) << token;
      characters.insert(c);
    }
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 500u);
  // 8000 draws from 76 characters reach every one of them.
  EXPECT_EQ(characters.size(), 76u);
}

TEST(TokenStore, EachTokenIsAcceptedOnceAndOthersNever) {
  TokenStore store;
  const std::string a = store.Issue();
  const std::string b = store.Issue();
  std::string almost = a;
  almost.back() = almost.back() == 'x' ? 'y' : 'x';
  for (const std::string& wrong : {std::string(), almost, a.substr(0, 15), a + "x"}) {
    EXPECT_FALSE(store.Consume(wrong)) << wrong;
  }
  EXPECT_TRUE(store.Consume(b));
  EXPECT_TRUE(store.Consume(a));
  EXPECT_FALSE(store.Consume(a));
  EXPECT_FALSE(store.Consume(b));
  EXPECT_EQ(store.Outstanding(), 0u);
}

TEST(TokenStore, ExpiredTokensAreRefusedAndForgotten) {
  TokenStore store(8, std::chrono::milliseconds(0));
  const std::string token = store.Issue();
  EXPECT_FALSE(store.Consume(token));
  EXPECT_EQ(store.Outstanding(), 0u);

  TokenStore lasting(8, std::chrono::hours(1));
  EXPECT_TRUE(lasting.Consume(lasting.Issue()));
}

// Other requesters' tokens stay usable however often one asks: a requester
// past its share loses only its own oldest, and a full store refuses rather
// than drops a token nobody used yet.
TEST(TokenStore, NoRequesterMakesAnothersTokenUnusable) {
  TokenStore store(6, TokenStore::kDefaultLifetime, 2);
  const std::string mine = store.Issue(":1.7");
  std::vector<std::string> greedy;
  for (int i = 0; i < 40; ++i) greedy.push_back(store.Issue(":1.9"));
  EXPECT_EQ(store.Outstanding(), 3u);
  for (int i = 0; i < 38; ++i) EXPECT_FALSE(store.Consume(greedy[size_t(i)])) << i;
  const std::string anonymous = store.Issue();
  const std::string second = store.Issue(":1.7");
  const std::string third = store.Issue(":1.8");
  EXPECT_EQ(store.Outstanding(), 6u);
  EXPECT_EQ(store.Issue(":1.10"), "");  // full: refused
  EXPECT_EQ(store.Issue(), "");
  for (const std::string& token : {mine, greedy[38], greedy[39], anonymous, second, third}) {
    EXPECT_TRUE(store.Consume(token)) << token;
  }
  EXPECT_EQ(store.Issue(":1.10").size(), 16u);  // room again
}

TEST(TokenStore, ConcurrentIssueAndConsumeAcceptEachTokenOnce) {
  TokenStore store(10000);
  std::vector<std::string> tokens;
  for (int i = 0; i < 200; ++i) tokens.push_back(store.Issue());
  std::vector<int> accepted(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (const std::string& token : tokens) accepted[t] += store.Consume(token) ? 1 : 0;
      for (int i = 0; i < 25; ++i) store.Issue();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(accepted[0] + accepted[1] + accepted[2] + accepted[3], 200);
  EXPECT_EQ(store.Outstanding(), 100u);
}

}  // namespace
}  // namespace zemsdk
