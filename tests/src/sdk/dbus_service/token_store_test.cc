#include "zemsdk/dbus/token_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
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

// `count` tokens for each of `pids` in turn, all issued.
std::vector<std::string> Fill(TokenStore& store, const std::vector<uint32_t>& pids, int count,
                              uint32_t uid = 1000, bool product = false) {
  std::vector<std::string> tokens;
  for (uint32_t pid : pids) {
    for (int i = 0; i < count; ++i) {
      TokenStore::Requester requester = Caller(":1." + std::to_string(pid), pid, uid);
      requester.start = 1000 + pid;
      requester.product = product;
      tokens.push_back(IssueTo(store, requester));
      EXPECT_EQ(tokens.back().size(), 16u) << pid;
    }
  }
  return tokens;
}

// Which of `tokens` are still good (each is used up by the look).
std::string Good(TokenStore& store, const std::vector<std::string>& tokens) {
  std::string good;
  for (const std::string& token : tokens) good += store.Consume(token) ? '+' : '-';
  return good;
}

// 64 tokens: 16 for the product's room, 48 for the others, 32 a user; every
// process runs.
std::unique_ptr<TokenStore> Store() {
  auto store = std::make_unique<TokenStore>(64, TokenStore::kDefaultLifetime, 8, 32, 16);
  store->SetEndedCheck([](uint32_t, uint64_t) { return false; });
  return store;
}

// A full share gives up the oldest token of the process holding the most:
// a process holding nothing is not refused while another holds several.
// Only when everyone holds one is a newcomer refused; a holder then gets a
// new token for its own oldest.
TEST(TokenStore, AFullShareGivesUpTheOldestOfTheProcessHoldingTheMost) {
  auto owned = Store();
  TokenStore& store = *owned;
  const std::vector<std::string> crowd = Fill(store, {1, 2, 3, 4}, 8);  // the user's 32
  const std::vector<std::string> late = Fill(store, {5}, 3);
  // Of equals, the one whose oldest waited longest gives first: 1, 2, 3.
  EXPECT_EQ(Good(store, crowd), "-+++++++-+++++++-+++++++++++++++");
  EXPECT_EQ(Good(store, late), "+++");

  auto ownedOnes = Store();
  TokenStore& ones = *ownedOnes;
  std::vector<uint32_t> pids;
  for (uint32_t pid = 1; pid <= 32; ++pid) pids.push_back(pid);
  const std::vector<std::string> each = Fill(ones, pids, 1);
  std::string token;
  TokenStore::Requester newcomer = Caller(":1.99", 99, 1000);
  EXPECT_EQ(ones.Issue(newcomer, token), TokenStore::IssueResult::kFull);
  EXPECT_EQ(token, "");
  const std::vector<std::string> again = Fill(ones, {7}, 1);
  EXPECT_EQ(Good(ones, each), "++++++-+++++++++++++++++++++++++");
  EXPECT_EQ(Good(ones, again), "+");
}

// The tokens of a process that has ended (its connection handed on) go
// first, before those of a running process holding more; a running one is
// looked at no more than once a second.
TEST(TokenStore, TokensOfEndedProcessesGoFirst) {
  auto owned = Store();
  TokenStore& store = *owned;
  std::set<uint32_t> ended;
  std::vector<std::pair<uint32_t, uint64_t>> asked;
  store.SetEndedCheck([&](uint32_t pid, uint64_t start) {
    asked.emplace_back(pid, start);
    return ended.count(pid) != 0;
  });
  const std::vector<std::string> running = Fill(store, {1, 2, 3}, 8);
  const std::vector<std::string> gone = Fill(store, {9}, 4);
  const std::vector<std::string> other = Fill(store, {10}, 4);
  ended.insert(9);
  const std::vector<std::string> late = Fill(store, {20}, 5);
  EXPECT_EQ(Good(store, gone), "----");
  EXPECT_EQ(Good(store, running), "-+++++++++++++++++++++++");
  EXPECT_EQ(Good(store, other), "++++");
  EXPECT_EQ(Good(store, late), "+++++");
  // Each process with tokens, with its start, once within the second.
  std::sort(asked.begin(), asked.end());
  const std::vector<std::pair<uint32_t, uint64_t>> once = {
      {1, 1001}, {2, 1002}, {3, 1003}, {9, 1009}, {10, 1010}};
  EXPECT_EQ(asked, once);
}

// The product's executable has a room no other process's tokens enter, and
// others asking never take from it; within it, each process of that
// executable (one with injected code counts as one) keeps its own bound.
TEST(TokenStore, TheProductsRoomIsKeptFromOthers) {
  auto owned = Store();
  TokenStore& store = *owned;
  std::vector<uint32_t> crowd;
  for (uint32_t pid = 100; pid < 120; ++pid) crowd.push_back(pid);
  Fill(store, crowd, 8, 1000);
  Fill(store, crowd, 8, 2000);
  const std::vector<std::string> gui = Fill(store, {500}, 12, 1000, true);
  Fill(store, crowd, 8, 3000);
  EXPECT_EQ(store.Outstanding(), 48u + 8u);
  EXPECT_EQ(Good(store, gui), "----++++++++");
  // Two more of the product's processes fill its room; a third still gets
  // in, from the one holding the most.
  const std::vector<std::string> injected = Fill(store, {501, 502}, 8, 1000, true);
  const std::vector<std::string> third = Fill(store, {503}, 1, 1000, true);
  EXPECT_EQ(Good(store, injected), "-+++++++++++++++");
  EXPECT_EQ(Good(store, third), "+");
}

// One user's processes together stop at the user's share, below the others'
// part: past it they give up their own tokens, and another user still gets
// tokens.
TEST(TokenStore, OneUsersProcessesLeaveRoomForOtherUsers) {
  auto owned = Store();
  TokenStore& store = *owned;
  const std::vector<std::string> other = Fill(store, {200, 201}, 8, 2000);
  std::vector<uint32_t> pids;
  for (uint32_t pid = 1; pid <= 10; ++pid) pids.push_back(pid);
  Fill(store, pids, 8, 1000);
  EXPECT_EQ(store.Outstanding(), 48u);
  EXPECT_EQ(Good(store, other), std::string(16, '+'));
  // With the others' part full, a user holding nothing still gets in: the
  // processes holding the most give way while they keep at least as many as
  // it then holds (202 keeps 5, 203 keeps 6, it holds 5), then its own
  // oldest do.
  const std::vector<std::string> refilled = Fill(store, {202, 203}, 8, 2000);
  const std::vector<std::string> third = Fill(store, {300}, 8, 3000);
  EXPECT_EQ(store.Outstanding(), 48u);
  EXPECT_EQ(Good(store, third), "---+++++");
  EXPECT_EQ(Good(store, refilled), "---+++++--++++++");
}

// A store whose one user's share is `share` tokens, every process running.
std::unique_ptr<TokenStore> StoreWithShare(std::size_t share) {
  auto store = std::make_unique<TokenStore>(64, TokenStore::kDefaultLifetime, 8, share, 16);
  store->SetEndedCheck([](uint32_t, uint64_t) { return false; });
  return store;
}

// A full share: a running holder gives way only while it keeps at least as
// many as the asker will then hold; else the asker's own oldest goes, and
// one holding nothing is refused.
TEST(TokenStore, ARunningHolderGivesWayOnlyWhileItKeepsAsManyAsTheAsker) {
  struct Case {
    std::vector<int> others;  // tokens each other process holds, in order of asking
    int asker;                // tokens the asker holds, asked first
    const char* left;         // after its request: each one's tokens still good
  };
  const Case cases[] = {
      {{2}, 1, "2 1"},           // 2 to 1 would leave 1 to 2: its own goes
      {{3}, 1, "2 2"},           // 3 to 1 leaves 2 to 2
      {{2}, 0, "1 1"},           // 2 to 0 leaves 1 to 1
      {{3, 3}, 2, "3 3 2"},      // 3 to 2 would leave 2 to 3
      {{4, 3}, 2, "3 3 3"},      // 4 to 2 leaves 3 to 3
      {{1, 1}, 0, "1 1 0"},      // everyone holds one: refused
      {{8, 5}, 6, "7 5 7"},      // the one holding the most gives
  };
  for (const Case& c : cases) {
    int total = c.asker;
    for (int n : c.others) total += n;
    SCOPED_TRACE(::testing::PrintToString(c.others) + " asker " + std::to_string(c.asker));
    auto owned = StoreWithShare(std::size_t(total));
    TokenStore& store = *owned;
    std::vector<std::string> asker = Fill(store, {50}, c.asker);
    std::vector<std::vector<std::string>> others;
    uint32_t pid = 1;
    for (int n : c.others) others.push_back(Fill(store, {pid++}, n));
    TokenStore::Requester requester = Caller(":1.50", 50, 1000);
    requester.start = 1050;
    std::string token;
    static_cast<void>(store.Issue(requester, token));
    if (!token.empty()) asker.push_back(token);
    std::string left;
    for (const auto& tokens : others) {
      const std::string good = Good(store, tokens);
      left += std::to_string(std::count(good.begin(), good.end(), '+')) + " ";
    }
    const std::string good = Good(store, asker);
    left += std::to_string(std::count(good.begin(), good.end(), '+'));
    EXPECT_EQ(c.left, left);
  }
}

// Two processes holding 2 and 1 in a full share, asking in turn: each
// request gives up the asker's own oldest, never the other's unused token.
TEST(TokenStore, TwoHoldersAskingInTurnNeverTakeEachOthersTokens) {
  for (int turns = 1; turns <= 4; ++turns) {
    SCOPED_TRACE(turns);
    auto owned = StoreWithShare(3);
    TokenStore& store = *owned;
    std::vector<std::string> a = Fill(store, {1}, 2);
    std::vector<std::string> b = Fill(store, {2}, 1);
    for (int turn = 0; turn < turns; ++turn) {
      std::vector<std::string>& mine = turn % 2 == 0 ? b : a;
      const std::vector<std::string> more = Fill(store, {turn % 2 == 0 ? 2u : 1u}, 1);
      mine.insert(mine.end(), more.begin(), more.end());
    }
    EXPECT_EQ(Good(store, a), std::string(a.size() - 2, '-') + "++");
    EXPECT_EQ(Good(store, b), std::string(b.size() - 1, '-') + "+");
  }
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
