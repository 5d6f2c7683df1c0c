/*
 * Drives RotateFileChannel in a real temporary directory, with record time stamps chosen by the
 * test. It covers size and period rotation, numbered and time-stamped file names, numbering that
 * continues from files already present, pruning by total size and by file count, and pacing of
 * retries after a failed rename. It also checks the header and footer written into a file. The
 * fixture fixes the time zone to UTC before the directory is made, so Stamp and the names built
 * from it do not depend on the host. Most checks read the directory listing rather than the
 * channel's state.
 */
#include "oxa/tracer/rotate_file_channel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "fakes/scoped_time_zone.h"
#include "fakes/temp_dir.h"
#include "oxa/system/datetime/posix/datetime.h"

namespace oxa {
namespace tracer {
namespace {

// At 100 ns per tick, ten million ticks make one second; the retry test below steps by half a
// second, one second and one tick more.
constexpr int64_t kSecond = 10000000;

// Time stamp (ticks since 1601) of a UTC date; the tests run in UTC.
int64_t Stamp(int y, int mon, int d, int h = 0, int mi = 0, int s = 0) {
  // Value-initialising the tm zeroes every field the test does not set, including tm_isdst.
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // CalendarToTicks counts from the posix epoch, and FromPosixTime turns that count into the stamp
  // the records carry.
  return datetime::FromPosixTime(datetime::posix::CalendarToTicks(t));
}

// Widens byte by byte, which is correct only for the ASCII paths of the temporary directory.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::set<std::string> Files(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The temporary ofstream creates or truncates the file, writes size bytes and closes it at the end
// of the statement.
void Touch(const std::string& path, size_t size) { std::ofstream(path) << std::string(size, 'x'); }

class RotateFileChannelTest : public ::testing::Test {
 protected:
  // The tests below show that naming 1 gives numbered names (app_0001.log) and naming 0 gives
  // names carrying a time stamp; every channel writes into this fixture's directory with base name
  // app.
  RotateFileChannelSettings Settings(uint32_t naming) {
    RotateFileChannelSettings s;
    s.baseName = types::u16string_t(u"app");
    s.directory = types::u16string_t(U16(dir_.path()).c_str());
    s.naming = naming;
    return s;
  }
  intrusive_ptr<Object<RotateFileChannel>> Make(const RotateFileChannelSettings& s) {
    // The channel is created directly with new and handed to the intrusive pointer, which releases
    // it when the last reference goes.
    return intrusive_ptr<Object<RotateFileChannel>>(new Object<RotateFileChannel>(s));
  }
  [[nodiscard]] result_t Write(RotateFileChannel* c, const std::string& body, int64_t stamp) {
    TraceRecord r;
    // The body is a copy of the string's bytes, so the caller's string need not outlive the call.
    r.body = {body.data(), body.data() + body.size()};
    r.level = 500;
    r.time_stamp = static_cast<uint64_t>(stamp);
    return c->Write(r);
  }
  // utc_ is declared before dir_, so the zone is set before the directory exists and is restored
  // only after it is removed.
  fakes::ScopedTimeZone utc_{"UTC"};
  fakes::TempDir dir_;
};

TEST_F(RotateFileChannelTest, NumberedNamesAndRenames) {
  auto s = Settings(1);
  // Banner plus one 1200-byte record fits in 2000 bytes; a second 1200-byte record would not, so
  // it starts a new file and a numbered one appears beside app.log.
  s.maxFileSize = 2000;  // the banner takes a few hundred bytes
  auto c = Make(s);
  const int64_t t = Stamp(2026, 5, 4, 12);
  ASSERT_EQ(Write(c.get(), std::string(1200, 'a'), t), kOk);
  EXPECT_EQ(Files(dir_.path()), (std::set<std::string>{"app.log"}));
  ASSERT_EQ(Write(c.get(), std::string(1200, 'b'), t), kOk);
  EXPECT_EQ(Files(dir_.path()), (std::set<std::string>{"app.log", "app_0001.log"}));
  ASSERT_EQ(Write(c.get(), std::string(1200, 'c'), t), kOk);
  EXPECT_EQ(Files(dir_.path()), (std::set<std::string>{"app.log", "app_0001.log", "app_0002.log"}));
  // A record larger than the limit still goes in, into a new file.
  ASSERT_EQ(Write(c.get(), std::string(5000, 'd'), t), kOk);
  EXPECT_EQ(Files(dir_.path()).count("app_0003.log"), 1u);
}

TEST_F(RotateFileChannelTest, NumberingContinuesFromTheFilesFound) {
  Touch(dir_ / "app.log", 10);
  Touch(dir_ / "app_0007.log", 10);
  Touch(dir_ / "app_0003.log", 10);
  Touch(dir_ / "other.log", 10);
  Touch(dir_ / "app_12x.log", 10);
  auto c = Make(Settings(1));
  // Only app.log, app_0007.log and app_0003.log match the naming; other.log and app_12x.log are
  // ignored and never touched.
  const auto known = c->KnownFiles();
  ASSERT_EQ(known.size(), 3u);
  EXPECT_EQ(known[0].path, U16(dir_ / "app.log"));  // the active file first
  // The new number is one past the highest found, 0007 to 0008, not one past the count of files.
  ASSERT_EQ(Write(c.get(), "x", Stamp(2026, 5, 4)), kOk);
  EXPECT_EQ(Files(dir_.path()),
            (std::set<std::string>{"app.log", "app_0008.log", "app_0007.log", "app_0003.log", "other.log",
                                   "app_12x.log"}));
}

TEST_F(RotateFileChannelTest, AfterTheLastNumberARenameThatFailsIsRetriedOncePerSecond) {
  Touch(dir_ / "app.log", 10);
  // After 9999 the numbering wraps to 0001, which this file already occupies.
  Touch(dir_ / "app_9999.log", 10);
  Touch(dir_ / "app_0001.log", 10);  // in the way of the wrapped number
  auto c = Make(Settings(1));
  const int64_t t = Stamp(2026, 5, 4);
  // 0x80010105 is the code ErrnoToResultCode gives EEXIST, so the failed rename's own error is
  // passed on.
  EXPECT_EQ(Write(c.get(), "x", t), static_cast<result_t>(0x80010105));  // target exists
  EXPECT_EQ(Write(c.get(), "x", t + kSecond / 2), kErrNotReady);          // no new attempt yet
  // Exactly one second after the failure is still too soon: a retry needs strictly more than a
  // second, which the one tick added below gives.
  EXPECT_EQ(Write(c.get(), "x", t + kSecond), kErrNotReady);
  ASSERT_EQ(unlink((dir_ / "app_0001.log").c_str()), 0);
  // With the blocking file gone the retry succeeds and the active file takes the wrapped number
  // 0001.
  EXPECT_EQ(Write(c.get(), "x", t + kSecond + 1), kOk);
  EXPECT_EQ(Files(dir_.path()).count("app_0001.log"), 1u);
}

TEST_F(RotateFileChannelTest, TimeStampedNames) {
  auto s = Settings(0);
  s.maxFileSize = 1;  // every record rotates
  auto c = Make(s);
  const int64_t t = Stamp(2026, 12, 11, 19, 49, 32);
  ASSERT_EQ(Write(c.get(), "a", t), kOk);
  // The name joins the base name with the record's stamp, down to the second.
  EXPECT_EQ(Files(dir_.path()), (std::set<std::string>{"app2026-12-11T194932.log"}));
  ASSERT_EQ(Write(c.get(), "b", t), kOk);
  // A second file in the same second gets the suffix _0001; a record one second later gets a fresh
  // stamped name with no suffix.
  ASSERT_EQ(Write(c.get(), "c", t + kSecond), kOk);
  EXPECT_EQ(Files(dir_.path()), (std::set<std::string>{"app2026-12-11T194932.log", "app2026-12-11T194932_0001.log",
                                                       "app2026-12-11T194933.log"}));
}

TEST_F(RotateFileChannelTest, LimitsDropTheOldestFiles) {
  for (const char* name : {"app_0001.log", "app_0002.log", "app_0003.log"}) Touch(dir_ / name, 400);
  auto s = Settings(1);
  // The three files hold 1200 bytes against a limit of 1000; dropping the oldest, app_0001.log,
  // leaves 800 bytes beside the new app.log.
  s.maxTotalSize = 1000;
  auto c = Make(s);
  ASSERT_EQ(Write(c.get(), "x", Stamp(2026, 5, 4)), kOk);
  EXPECT_EQ(Files(dir_.path()), (std::set<std::string>{"app.log", "app_0003.log", "app_0002.log"}));

  fakes::TempDir other;
  for (const char* name : {"app_0001.log", "app_0002.log", "app_0003.log", "app_0004.log"}) Touch(other / name, 1);
  auto counted = Settings(1);
  counted.directory = types::u16string_t(U16(other.path()).c_str());
  // The active file counts toward the limit: with app.log created, the two oldest of the four
  // numbered files are dropped to keep three.
  counted.maxFileCount = 3;
  auto c2 = Make(counted);
  ASSERT_EQ(Write(c2.get(), "x", Stamp(2026, 5, 4)), kOk);
  EXPECT_EQ(Files(other.path()), (std::set<std::string>{"app.log", "app_0004.log", "app_0003.log"}));
}

TEST_F(RotateFileChannelTest, Periods) {
  struct Case {
    uint32_t period;
    int64_t first, second;
    bool rotates;
  } cases[] = {
      {kRotateDaily, Stamp(2026, 5, 4, 23, 59), Stamp(2026, 5, 5, 0, 0), true},
      {kRotateDaily, Stamp(2026, 5, 4, 0, 0), Stamp(2026, 5, 4, 23, 59), false},
      {kRotateHourly, Stamp(2026, 5, 4, 10, 59), Stamp(2026, 5, 4, 11, 0), true},
      {kRotateMonthly, Stamp(2026, 5, 31), Stamp(2026, 6, 1), true},
      {kRotateMonthly, Stamp(2026, 5, 1), Stamp(2026, 5, 31), false},
      // Weekly: last rotation on a Monday blocks the next Monday; more than 7 days rotates.
      {kRotateWeekly, Stamp(2026, 5, 4), Stamp(2026, 5, 11), false},
      {kRotateWeekly, Stamp(2026, 5, 4), Stamp(2026, 5, 12, 0, 0, 1), true},
      {kRotateWeekly, Stamp(2026, 5, 6), Stamp(2026, 5, 11), true},
  };
  for (const Case& k : cases) {
    // Each case gets its own directory and channel, so file counts and the period clock never
    // carry over between cases.
    fakes::TempDir dir;
    auto s = Settings(1);
    s.directory = types::u16string_t(U16(dir.path()).c_str());
    s.period = k.period;
    auto c = Make(s);
    ASSERT_EQ(Write(c.get(), "x", k.first), kOk);  // the first rotation starts the period clock
    ASSERT_EQ(Write(c.get(), "y", k.second), kOk);
    // One file means the second record went into the first file; two mean the second record
    // crossed a period boundary and rotated, even when it came only a minute after the first.
    EXPECT_EQ(Files(dir.path()).size(), k.rotates ? 2u : 1u) << k.period << " " << k.second;
  }
}

TEST_F(RotateFileChannelTest, FlushHeaderAndFooter) {
  auto s = Settings(1);
  auto c = Make(s);
  // Before any record no file is open, so there is nothing to flush.
  EXPECT_EQ(c->Flush(), kErrInvalidState);
  // The header set before the first record goes into the file created for it.
  EXPECT_EQ(c->SetHeader("first header"), kOk);
  ASSERT_EQ(Write(c.get(), "hello", Stamp(2026, 5, 4)), kOk);
  EXPECT_EQ(c->Flush(), kOk);
  EXPECT_EQ(c->Reserved(), kErrNotImplemented);
  // Dropping the last reference closes the file and writes the footer, so the file is read only
  // after this.
  c = nullptr;
  std::ifstream in(dir_ / "app.log");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\nfirst header\n"), std::string::npos);
  // The footer follows the last record directly, after a single newline.
  EXPECT_NE(text.find("hello\nEnd of trace file, local time: "), std::string::npos) << text;

  // Reopening the newest file at creation appends to it.
  s.openLatest = 1;
  auto again = Make(s);
  // Flush succeeds at once, unlike on the first channel, so with openLatest set the newest file is
  // already open when the channel is created.
  ASSERT_EQ(again->Flush(), kOk);
}

}  // namespace
}  // namespace tracer
}  // namespace oxa
