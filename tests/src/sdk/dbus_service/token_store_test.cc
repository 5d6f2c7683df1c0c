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

TokenStore::Requester Caller(const std::string& name, uint32_t pid, uint32_t uid) {
  TokenStore::Requester requester;
  requester.name = name;
  requester.pid = pid;
  requester.uid = uid;
  return requester;
}

std::string IssueTo(TokenStore& store, const TokenStore::Requester& requester) {
  std::string token;
  static_cast<void>(store.Issue(requester, token));
  return token;
}

// A process keeps its few tokens however many bus names it opens; the rest
// of the store stays for the others.
TEST(TokenStore, OneProcessOnManyBusNamesHoldsOnlyItsShare) {
  TokenStore store(64, TokenStore::kDefaultLifetime, 8, 32);
  std::vector<std::string> flood;
  for (int name = 0; name < 100; ++name) {
    for (int i = 0; i < 8; ++i) {
      flood.push_back(IssueTo(store, Caller(":1." + std::to_string(name), 300, 1000)));
      ASSERT_EQ(flood.back().size(), 16u) << "a process's own oldest gives way";
    }
  }
  EXPECT_EQ(store.Outstanding(), 8u);
  const std::string gui = IssueTo(store, Caller(":1.500", 400, 1000));
  EXPECT_EQ(gui.size(), 16u);
  for (size_t i = 0; i < flood.size(); ++i) {
    EXPECT_EQ(store.Consume(flood[i]), i >= flood.size() - 8) << i;
  }
  EXPECT_TRUE(store.Consume(gui));
}

// One user's processes together stop at the user's share, below the
// capacity: another user still gets tokens, and nobody's token was dropped.
TEST(TokenStore, OneUsersProcessesLeaveRoomForOtherUsers) {
  TokenStore store(64, TokenStore::kDefaultLifetime, 8, 32);
  std::vector<std::string> held;
  std::string token;
  for (uint32_t pid = 1; pid <= 10; ++pid) {
    for (int i = 0; i < 8; ++i) {
      const TokenStore::IssueResult result =
          store.Issue(Caller(":1." + std::to_string(pid), pid, 1000), token);
      if (held.size() < 32) {
        ASSERT_EQ(result, TokenStore::IssueResult::kIssued);
        held.push_back(token);
      } else {
        EXPECT_EQ(result, TokenStore::IssueResult::kFull);
        EXPECT_EQ(token, "");
      }
    }
  }
  for (uint32_t pid = 100; pid < 104; ++pid) {
    for (int i = 0; i < 8; ++i) {
      ASSERT_EQ(store.Issue(Caller(":2." + std::to_string(pid), pid, 2000), token),
                TokenStore::IssueResult::kIssued);
    }
  }
  EXPECT_EQ(store.Outstanding(), 64u);
  EXPECT_EQ(store.Issue(Caller(":3.1", 500, 3000), token), TokenStore::IssueResult::kFull);
  for (const std::string& t : held) EXPECT_TRUE(store.Consume(t)) << t;
}

TEST(TokenStore, ANameThatLeftTheBusTakesItsTokensAlong) {
  TokenStore store;
  const std::string gone1 = IssueTo(store, Caller(":1.5", 10, 1000));
  const std::string stays = IssueTo(store, Caller(":1.6", 10, 1000));
  const std::string gone2 = IssueTo(store, Caller(":1.5", 10, 1000));
  const std::string named = store.Issue(":1.7");
  store.DropName(":1.5");
  store.DropName("");
  EXPECT_EQ(store.Outstanding(), 2u);
  EXPECT_FALSE(store.Consume(gone1));
  EXPECT_FALSE(store.Consume(gone2));
  EXPECT_TRUE(store.Consume(stays));
  EXPECT_TRUE(store.Consume(named));
}

// Without random bytes the one request is refused; the store and later
// requests go on.
TEST(TokenStore, NoRandomBytesRefusesOnlyThatRequest) {
  TokenStore store;
  const std::string before = store.Issue(":1.1");
  bool broken = true;
  store.SetTokenSource(
      [&broken](unsigned n) { return broken ? std::string() : std::string(n, 'a'); });
  std::string token = "x";
  EXPECT_EQ(store.Issue(Caller(":1.2", 20, 1000), token), TokenStore::IssueResult::kNoRandomBytes);
  EXPECT_EQ(token, "");
  EXPECT_EQ(store.Issue(), "");
  EXPECT_EQ(store.Outstanding(), 1u);
  broken = false;
  EXPECT_EQ(store.Issue(Caller(":1.2", 20, 1000), token), TokenStore::IssueResult::kIssued);
  EXPECT_EQ(token, std::string(16, 'a'));
  EXPECT_TRUE(store.Consume(before));
  EXPECT_TRUE(store.Consume(token));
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
