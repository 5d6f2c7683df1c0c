/*
 * Checks that log_event appends one line per record to the file named by PLATFORM_EVENT_LOG_FILE,
 * in the form "category id text". In that line a line feed in the text becomes a backslash and n,
 * a backslash is doubled, and null text is written as empty. Lines from parallel writers must stay
 * whole, and a file that cannot be opened must make log_event return -1.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/temp_dir.h"
#include "omplog.h"

namespace {

class EventLogTest : public testing::Test {
 protected:
  // Each test gets its own file inside a fresh temporary folder, so the tests start from an empty
  // log.
  void SetUp() override { setenv("PLATFORM_EVENT_LOG_FILE", path_.c_str(), 1); }
  void TearDown() override { unsetenv("PLATFORM_EVENT_LOG_FILE"); }

  std::string Contents() {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fakes::TempDir dir_;
  // dir_ is declared first, so it is built before this initializer reads its path.
  std::string path_ = dir_.path() + "/events.log";
};

TEST_F(EventLogTest, EachRecordIsOneLineWithItsFields) {
  struct Case {
    uint8_t category;
    int32_t id;
    const char* text;
    const char* line;
  };
  // In the third case the source "a\\n" is a backslash then n, and it is expected as two
  // backslashes then n. A real line feed (second case) therefore stays distinct from literal text.
  // A category of 255 is printed as a number, not a character.
  const Case cases[] = {
      {1, 59, "", "1 59 \n"},
      {8, 57, "type=on_demand,\nthreats=2", "8 57 type=on_demand,\\nthreats=2\n"},
      {2, -1, "a\\n is not a line feed", "2 -1 a\\\\n is not a line feed\n"},
      {255, 64, nullptr, "255 64 \n"},
  };
  std::string expected;
  for (const Case& c : cases) {
    EXPECT_EQ(log_event(c.category, c.id, c.text), 0);
    expected += c.line;
  }
  EXPECT_EQ(Contents(), expected);
}

TEST_F(EventLogTest, ConcurrentWritersNeverInterleave) {
  // Each 3000-byte body is long, so any interleaving would split or merge lines and break the
  // field parse below.
  const std::string text(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &text] {
      for (int i = 0; i < 100; ++i) log_event(1, t * 1000 + i, text.c_str());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::istringstream lines(Contents());
  std::set<int> ids;
  std::string line;
  while (std::getline(lines, line)) {
    int category = 0, id = 0;
    std::string body;
    std::istringstream fields(line);
    fields >> category >> id >> body;
    ASSERT_EQ(category, 1);
    ASSERT_EQ(body, text);
    ids.insert(id);
  }
  // 4 threads times 100 records with ids t*1000+i give 400 distinct ids only if no line was lost
  // or mangled.
  EXPECT_EQ(ids.size(), 400u);
}

TEST_F(EventLogTest, AFileThatCannotBeWrittenIsReported) {
  // The parent folder does not exist, so the file cannot be created.
  setenv("PLATFORM_EVENT_LOG_FILE", (dir_.path() + "/missing/events.log").c_str(), 1);
  EXPECT_EQ(log_event(1, 54, ""), -1);
}

}  // namespace
