// The application logger: filter cases, system-log records captured at a
// datagram socket the test binds, file lines, the configuration file.
#include "mobile_component_logger/logger.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/shell_command.h"

namespace logger_test {
namespace {

namespace mcl = mobile_component_logger;

// Makes a fresh folder under /tmp for one test and deletes it with everything in it when the
// object goes; the helpers below turn names into paths inside it.
class TempFolder {
 public:
  TempFolder() {
    char templ[] = "/tmp/mcl_XXXXXX";
    // mkdtemp rewrites the six X's in place, so on success templ holds the new folder's name; on
    // failure path_ stays empty.
    if (::mkdtemp(templ) != nullptr) path_ = templ;
  }
  ~TempFolder() {
    // The tree is removed only when a folder was made; the path is single-quoted for the shell.
    if (!path_.empty()) fakes::RunShell("rm -rf '" + path_ + "'", false);
  }
  // Joins with a slash, so folder / "" gives the folder itself with a trailing slash, which the
  // configuration test uses to name a directory.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Returns the whole file as text; a file that cannot be opened gives an empty string, so counts of
// lines come out as zero.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits on newlines; getline drops each newline and a final newline adds no empty entry, so three
// terminated lines give a size of 3.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

// Packs the variadic arguments into a va_list, the form ILogFilter::AcceptFormat takes, with the
// tag fixed to "tag".
bool AcceptFormat(mcl::ILogFilter& filter, int32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool r = filter.AcceptFormat(level, "tag", format, args);
  va_end(args);
  return r;
}

// A datagram socket bound in a private folder, standing in for the log daemon.
class SyslogCapture {
 public:
  // path_ is built from folder_ in the initializer list, which works because folder_ is declared
  // before path_ and so is constructed first.
  SyslogCapture() : path_(folder_ / "log") {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The zero-initialized address keeps sun_path terminated, since the copy adds no terminator
    // and the path is far shorter than the field.
    path_.copy(address.sun_path, path_.size());
    // bound_ is true only when the socket exists and bind succeeded; each test asserts it before
    // relying on Next.
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // Sends the logger's system-log records to the socket just bound, so the test reads them back
    // instead of the host daemon.
    mcl::SetSyslogTarget(mcl::MakeDatagramSyslogTarget(path_));
  }
  ~SyslogCapture() {
    // The target is cleared before the socket closes and, after this body, folder_ and the socket
    // file are removed.
    mcl::SetSyslogTarget(nullptr);
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }

  // The next record, or "" after 5 s without one.
  std::string Next() {
    // Waits up to 5000 ms for one datagram and reads it whole; a timeout, an error or a
    // zero-length read gives "", which Parse turns into priority -1.
    struct pollfd p {fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return std::string();
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  // Nothing more within a short wait (for records that must not arrive).
  bool Quiet() {
    // Returns true only when 50 ms pass with nothing readable; a poll error also counts as not
    // quiet.
    struct pollfd p {fd_, POLLIN, 0};
    return ::poll(&p, 1, 50) == 0;
  }

 private:
  TempFolder folder_;
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// A priority of -1 and empty strings mark input that did not parse.
struct Record {
  int priority = -1;
  std::string identity;
  int pid = 0;
  std::string message;
};

// Matches "<PRI>Mmm dd hh:mm:ss ident[pid]: message", where the day may be space-padded and the
// message may hold newlines. For example "<14>Jan  5 10:00:00 vyl-test[42]: [lvl] level 4" gives
// priority 14, identity "vyl-test", pid 42. Anything else, "" included, returns the default
// Record.
Record Parse(const std::string& raw) {
  static const std::regex form(R"(<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d ([^\[]+)\[(\d+)\]: ([\s\S]*))");
  std::smatch m;
  Record r;
  if (!std::regex_match(raw, m, form)) return r;
  r.priority = std::stoi(m[1]);
  r.identity = m[2];
  r.pid = std::stoi(m[3]);
  r.message = m[4];
  return r;
}

// Each test gets a newly created main logger, which TearDown destroys so sinks and filters do not
// carry over.
class MainLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { logger_ = mcl::CreateMainLogger(); }
  void TearDown() override { mcl::DestroyMainLogger(); }
  mcl::MainLogger* logger_ = nullptr;
};

// Packs the arguments into a va_list for LogFormatToFile, which only takes that form.
void FormatToFile(mcl::MainLogger* logger, int32_t level, const char* tag, const char* format,
                  ...) {
  va_list args;
  va_start(args, format);
  logger->LogFormatToFile(level, tag, format, args);
  va_end(args);
}

// A filter accepts when the level is at least the minimum and the text contains the wanted
// substring, matched case-sensitively. An empty substring accepts any text, and a null text is
// accepted once the level is high enough. Worked cases: (5,"net",4,"net down") fails on level 4 <
// 5; (0,"Net",3,"net") fails because "Net" is not in "net"; (-3,"",-3) passes.
TEST(LogFilter, LevelAndText) {
  struct Case {
    int32_t minimum;
    const char* wanted;
    int32_t level;
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {5, "net", 6, "net down", true},    {5, "net", 6, "disk full", false},
      {5, "net", 4, "net down", false},   {5, "net", 5, "the network", true},
      {5, "", 5, "anything", true},       {5, "", 4, "anything", false},
      {5, "net", 6, nullptr, true},       {0, "Net", 3, "net", false},
      {-3, "", -3, "negative levels", true},
  };
  for (const Case& c : cases) {
    auto filter = mcl::MakeDefaultLogFilter(c.minimum, c.wanted);
    EXPECT_EQ(c.accepted, filter->Accept(c.level, "tag", c.text))
        << c.minimum << " '" << c.wanted << "' " << c.level << " " << (c.text ? c.text : "(null)");
    // The format variant judges the format string itself.
    EXPECT_EQ(c.accepted, AcceptFormat(*filter, c.level, c.text, 0)) << c.level;
  }
  auto filter = mcl::MakeDefaultLogFilter(5, "net");
  // A plain write carries no level and is accepted even without the wanted text.
  EXPECT_TRUE(filter->AcceptWrite("disk full"));
  EXPECT_FALSE(AcceptFormat(*filter, 6, "%s", "net down"));  // the argument is not searched
}

TEST(LogLevels, NamesAndPriorities) {
  struct Case {
    int32_t level;
    const char* name;
    int priority;
  };
  const Case cases[] = {{0, "UNKNOWN", 7}, {1, "DEFAULT", 7}, {2, "VERBOSE", 7}, {3, "DEBUG", 7},
                        {4, "INFO", 6},    {5, "WARN", 4},    {6, "ERROR", 3},   {7, "FATAL", 2},
                        {8, "SILENT", 7},  {9, "???", 7},     {-1, "???", 7},    {INT32_MIN, "???", 7}};
  for (const Case& c : cases) {
    EXPECT_STREQ(c.name, mcl::LevelName(c.level)) << c.level;
    EXPECT_EQ(c.priority, mcl::SyslogPriority(c.level)) << c.level;
  }
}

TEST_F(MainLoggerTest, SyslogRecordsCarryThePrioritiesAtTheSocket) {
  SyslogCapture capture;
  ASSERT_TRUE(capture.bound());
  logger_->SetSyslogSink("vyl-test");
  // Indexed by level 0–9, repeating the mapping checked in LogLevels.NamesAndPriorities.
  const int expected[] = {7, 7, 7, 7, 6, 4, 3, 2, 7, 7};
  for (int32_t level = 0; level <= 9; ++level) {
    logger_->Log(level, "lvl", ("level " + std::to_string(level)).c_str());
    const Record r = Parse(capture.Next());
    // The record's priority is facility ORed with severity: for level 6, LOG_USER (8) | 3 = 11.
    EXPECT_EQ(LOG_USER | expected[level], r.priority) << level;
    EXPECT_EQ("vyl-test", r.identity);
    EXPECT_EQ(::getpid(), r.pid);
    EXPECT_EQ("[lvl] level " + std::to_string(level), r.message);
  }
  // A plain write gets no "[tag] " prefix and always goes out at LOG_INFO.
  logger_->Write("plain line");
  Record r = Parse(capture.Next());
  EXPECT_EQ(LOG_USER | LOG_INFO, r.priority);
  EXPECT_EQ("plain line", r.message);

  // The format is expanded before sending, giving "3 files, done", and level 6 gives LOG_ERR.
  logger_->LogF(6, "fmt", "%d files, %s", 3, "done");
  r = Parse(capture.Next());
  EXPECT_EQ(LOG_USER | LOG_ERR, r.priority);
  EXPECT_EQ("[fmt] 3 files, done", r.message);

  // Expands "%05.1f%%" with 2.5 as the five-character, zero-padded "002.5" followed by a literal
  // percent sign.
  logger_->WriteF("%05.1f%%", 2.5);
  r = Parse(capture.Next());
  EXPECT_EQ(LOG_USER | LOG_INFO, r.priority);
  EXPECT_EQ("002.5%", r.message);

  // Without an identity the sink opens the log as "VYL".
  logger_->SetSyslogSink(nullptr);
  logger_->Log(4, "t", "x");
  EXPECT_EQ("VYL", Parse(capture.Next()).identity);
}

TEST_F(MainLoggerTest, PercentInTagOrTextIsPrintedLiterally) {
  SyslogCapture capture;
  ASSERT_TRUE(capture.bound());
  TempFolder folder;
  const std::string file = folder / "app.log";
  logger_->SetSyslogSink("pct");
  logger_->SetFileSink(file.c_str());

  // The string holds conversions, including %n and a doubled %%, that would change the text if it
  // were used as a format; every expectation requires it byte for byte.
  const char* hostile = "100%n done %s%s%s%x %%";
  logger_->Log(4, "t%s%n", hostile);
  EXPECT_EQ(std::string("[t%s%n] ") + hostile, Parse(capture.Next()).message);
  logger_->Write(hostile);
  EXPECT_EQ(hostile, Parse(capture.Next()).message);
  // The tag of a formatted message is text too, not part of the format.
  logger_->LogF(5, "tag%d%s", "%s|%d", hostile, 7);
  EXPECT_EQ(std::string("[tag%d%s] ") + hostile + "|7", Parse(capture.Next()).message);

  // The file sink saw the same three calls; the Write line carries no header, the others do.
  const std::vector<std::string> lines = Lines(ReadAll(file));
  ASSERT_EQ(3u, lines.size());
  // find is used because file lines begin with a timestamp header.
  EXPECT_NE(std::string::npos, lines[0].find(std::string("[INFO] [t%s%n] ") + hostile)) << lines[0];
  EXPECT_EQ(hostile, lines[1]);
  EXPECT_NE(std::string::npos, lines[2].find(std::string("[WARN] [tag%d%s] ") + hostile + "|7")) << lines[2];
}

TEST_F(MainLoggerTest, FilterDecidesForBothSinks) {
  SyslogCapture capture;
  ASSERT_TRUE(capture.bound());
  TempFolder folder;
  const std::string file = folder / "app.log";
  logger_->SetSyslogSink("flt");
  logger_->SetFileSink(file.c_str());
  logger_->SetFilter(mcl::MakeDefaultLogFilter(5, "net"));

  // Of the four calls only this one and the plain Write pass: the next fails on text, the one
  // after on level 4 < 5.
  logger_->Log(6, "a", "net down");
  logger_->Log(6, "a", "disk full");
  logger_->Log(4, "a", "net");
  logger_->Write("written regardless");
  EXPECT_EQ("[a] net down", Parse(capture.Next()).message);
  EXPECT_EQ("written regardless", Parse(capture.Next()).message);
  // Confirms the two rejected records do not turn up late on the socket.
  EXPECT_TRUE(capture.Quiet());
  const std::vector<std::string> lines = Lines(ReadAll(file));
  ASSERT_EQ(2u, lines.size());
  // Level 6 is named ERROR in the file header.
  EXPECT_NE(std::string::npos, lines[0].find("[ERROR] [a] net down"));
  EXPECT_EQ("written regardless", lines[1]);

  // Removing the filter lets everything through again.
  logger_->SetFilter(nullptr);
  // With no filter even level 0 and text without "net" reach the sink.
  logger_->Log(0, "a", "disk full");
  EXPECT_EQ("[a] disk full", Parse(capture.Next()).message);
}

TEST_F(MainLoggerTest, FileLinesHaveTheHeaderAndArePrivate) {
  TempFolder folder;
  const std::string file = folder / "app.log";
  logger_->SetFileSink(file.c_str());
  logger_->Log(4, "tag", "hello");
  logger_->Log(9, "odd", "level nine");
  logger_->LogToFile(6, "only", "file");
  // Flushed at once: readable before the sink goes.
  const std::vector<std::string> lines = Lines(ReadAll(file));
  ASSERT_EQ(3u, lines.size());
  // Header: date, time with milliseconds, the process id, a second number not checked here, the
  // level name, the tag in brackets, then the text.
  const std::regex header(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (\d+) (\d+) \[([A-Z?]+)\] \[(\w+)\] (.*))");
  const char* names[] = {"INFO", "???", "ERROR"};
  const char* texts[] = {"hello", "level nine", "file"};
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, header)) << lines[i];
    EXPECT_EQ(std::to_string(::getpid()), m[1].str());
    EXPECT_EQ(names[i], m[3].str());
    EXPECT_EQ(texts[i], m[5].str());
  }
  struct stat st {};
  ASSERT_EQ(0, ::stat(file.c_str(), &st));
  // Only the owner may read and write; masking with 0777 drops the file-type bits.
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // The formatted form goes to the file only, past the filter (which
  // looks at the level and the format).
  logger_->SetFilter(mcl::MakeDefaultLogFilter(5, "keep"));
  // Dropped on level 4 < 5; the next call is dropped because its format lacks "keep", and the
  // third passes as "keep x=5".
  FormatToFile(logger_, 4, "fmt", "keep %s=%d", "low", 1);
  FormatToFile(logger_, 6, "fmt", "drop %s=%d", "other", 2);
  FormatToFile(logger_, 6, "fmt", "keep %s=%d", "x", 5);
  logger_->SetFilter(nullptr);
  // Three earlier lines plus the one accepted formatted line make 4.
  EXPECT_EQ(4u, Lines(ReadAll(file)).size());
  EXPECT_NE(std::string::npos, Lines(ReadAll(file)).back().find("[ERROR] [fmt] keep x=5"));

  // A second sink on the same file appends.
  logger_->SetFileSink(file.c_str());
  logger_->Write("appended");
  EXPECT_EQ("appended", Lines(ReadAll(file)).back());
  logger_->RemoveFileSink();
  // With no file sink this line goes nowhere, so the count stays at 5.
  logger_->Write("nowhere");
  EXPECT_EQ(5u, Lines(ReadAll(file)).size());
}

TEST_F(MainLoggerTest, FileSinkFailuresKeepTheOldSink) {
  TempFolder folder;
  const std::string file = folder / "app.log";
  logger_->SetFileSink(file.c_str());
  const std::string link = folder / "link.log";
  // A dangling link: its target does not exist yet.
  ASSERT_EQ(0, ::symlink((folder / "elsewhere.log").c_str(), link.c_str()));
  // A path under missing folders and the link must both throw IOException with the same message
  // and leave the first sink in place.
  for (const std::string& bad : {folder / "missing/dir/app.log", link}) {
    try {
      logger_->SetFileSink(bad.c_str());
      ADD_FAILURE() << bad;
    } catch (const mcl::IOException& e) {
      EXPECT_STREQ("mobile_component_logger::FileLogger Cannot create log file", e.what());
    }
  }
  // The logger refused the link instead of creating its target.
  EXPECT_NE(0, ::access((folder / "elsewhere.log").c_str(), F_OK));  // no file made through the link
  logger_->Write("still here");
  EXPECT_EQ("still here", Lines(ReadAll(file)).back());
}

// Four threads each write 200 lines of one repeated letter, 800 lines in all; any interleaving
// would change the count or mix letters within a line.
TEST_F(MainLoggerTest, ThreadsNeverInterleaveLines) {
  TempFolder folder;
  const std::string file = folder / "app.log";
  logger_->SetFileSink(file.c_str());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      const std::string text(300, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) logger_->LogF(4, "thr", "%d:%s", t, text.c_str());
    });
  }
  for (std::thread& th : threads) th.join();
  const std::vector<std::string> lines = Lines(ReadAll(file));
  ASSERT_EQ(800u, lines.size());
  for (const std::string& line : lines) {
    // rfind finds the colon after the thread number, since the timestamp earlier in the line also
    // holds colons; the digit before it, 0–3, picks the letter 'a'–'d'.
    const size_t colon = line.rfind(':');
    ASSERT_NE(std::string::npos, colon);
    const char c = static_cast<char>('a' + (line[colon - 1] - '0'));
    EXPECT_EQ(std::string(300, c), line.substr(colon + 1));
  }
}

// Creating twice returns the same logger, and destroying it makes GetMainLogger return null again.
TEST(MainLogger, CreateGetDestroy) {
  EXPECT_EQ(nullptr, mcl::GetMainLogger());
  mcl::MainLogger* a = mcl::CreateMainLogger();
  EXPECT_EQ(a, mcl::CreateMainLogger());
  EXPECT_EQ(a, mcl::GetMainLogger());
  mcl::DestroyMainLogger();
  EXPECT_EQ(nullptr, mcl::GetMainLogger());
  // With the logger destroyed, configuring from a missing path returns false.
  EXPECT_FALSE(mcl::ConfigureMainLogger("/nonexistent"));
}

// On success the text is always overwritten ("" when absent) and the level becomes 0 when absent
// or non-numeric. The priority may be a number or a numeric string; an oversized value is clamped
// to INT32_MAX. Only top-level keys are read, so a nested priority leaves 0. A truncated document
// returns false, and then the outputs are not checked.
TEST(LoggerConfig, ReadsPriorityAndText) {
  TempFolder folder;
  struct Case {
    const char* json;
    bool ok;
    int32_t level;
    const char* text;
  };
  const Case cases[] = {
      {R"({"priority": "4"})", true, 4, ""},
      {R"({"priority": 5, "text": "net"})", true, 5, "net"},
      {R"({"priority": "loud"})", true, 0, ""},
      {R"({"text": "only"})", true, 0, "only"},
      {R"({"priority": "99999999999"})", true, INT32_MAX, ""},
      {R"({"nested": {"priority": "6"}})", true, 0, ""},
      {R"({"priority": )", false, -1, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = folder / ("c" + std::to_string(n++));
    std::ofstream(path) << c.json;
    int32_t level = -1;
    std::string text = "unchanged";
    EXPECT_EQ(c.ok, mcl::ReadLoggerConfig(&level, &text, path.c_str())) << c.json;
    if (c.ok) {
      EXPECT_EQ(c.level, level) << c.json;
      EXPECT_EQ(c.text, text) << c.json;
    }
  }
  int32_t level = 0;
  std::string text;
  EXPECT_FALSE(mcl::ReadLoggerConfig(&level, &text, (folder / "missing").c_str()));
  // folder / "" names the temporary folder itself; reading a directory fails.
  EXPECT_FALSE(mcl::ReadLoggerConfig(&level, &text, (folder / "").c_str()));  // a folder
}

TEST(LoggerConfig, DeepNestingAndHugeFilesAreRefusedNotRecursedInto) {
  // Builds {"priority": "5", "x": ...} with depth opening and depth closing brackets. Depth 30
  // passes and 32 fails, so, counting the outer object, the nesting limit lies at 31 or 32 levels.
  auto nested = [](int depth) {
    return R"({"priority": "5", "x": )" + std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']') + "}";
  };
  int32_t level = -1;
  std::string text;
  EXPECT_TRUE(mcl::ParseLoggerConfig(nested(30), &level, &text));
  EXPECT_EQ(5, level);
  EXPECT_FALSE(mcl::ParseLoggerConfig(nested(32), &level, &text));
  // A depth of 200000 is refused outright rather than parsed level by level.
  EXPECT_FALSE(mcl::ParseLoggerConfig(nested(200000), &level, &text));
  // Brackets inside strings do not count.
  EXPECT_TRUE(mcl::ParseLoggerConfig(R"({"text": "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"[[["})", &level, &text));
  // The escaped quote decodes to a plain '"', so the text is 38 brackets, a quote, then three
  // brackets.
  EXPECT_EQ(std::string(38, '[') + "\"[[[", text);
  const std::string big = R"({"text": ")" + std::string(70000, 'a') + R"("})";
  // About 70 KB of text is refused although its nesting is shallow.
  EXPECT_FALSE(mcl::ParseLoggerConfig(big, &level, &text));
}

TEST_F(MainLoggerTest, ConfigurationInstallsTheFilterOrLeavesIt) {
  SyslogCapture capture;
  ASSERT_TRUE(capture.bound());
  TempFolder folder;
  logger_->SetSyslogSink("cfg");
  // A level-6 filter is installed first, so the test can see whether a failed configuration
  // replaces it.
  logger_->SetFilter(mcl::MakeDefaultLogFilter(6, ""));
  // A missing file leaves the filter as it was.
  EXPECT_FALSE(mcl::ConfigureMainLogger((folder / "missing").c_str()));
  // Still filtered at level 6: this record is dropped and only "six" arrives.
  logger_->Log(5, "a", "below six");
  logger_->Log(6, "a", "six");
  EXPECT_EQ("[a] six", Parse(capture.Next()).message);

  const std::string path = folder / "logger.conf";
  std::ofstream(path) << R"({"priority": "4", "text": "net"})";
  // The file's filter (minimum 4, text "net") replaces the level-6 one: "disk" fails on text, and
  // "net up" passes at level 4.
  EXPECT_TRUE(mcl::ConfigureMainLogger(path.c_str()));
  logger_->Log(4, "a", "disk");
  logger_->Log(4, "a", "net up");
  EXPECT_EQ("[a] net up", Parse(capture.Next()).message);
  EXPECT_TRUE(capture.Quiet());
}

}  // namespace
}  // namespace logger_test
