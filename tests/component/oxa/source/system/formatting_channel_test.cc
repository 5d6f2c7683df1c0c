/*
 * Tests FormattingChannel, which builds a head for each trace record from a pattern of %
 * directives and backslash escapes, then forwards the record to an inner channel with that head as
 * its prefix. FormatHead is called directly to check each directive, UTC date fields, the host
 * name and truncation at the fixed head buffer; the last test goes through Write with a recording
 * inner channel.
 */
#include "oxa/tracer/formatting_channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "oxa/system/datetime/posix/datetime.h"
#include "recording_channel.h"
#include "trace_record_helpers.h"

namespace oxa {
namespace {

using oxa_test::MakeRecord;
using tracer::FormattingChannel;

// 2026-03-05 07:08:09.123 UTC as a time stamp.
uint64_t Stamp() {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0; the 1230000 ticks added at the end make the .123
  // milliseconds.
  t.tm_year = 126;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  return static_cast<uint64_t>(datetime::FromPosixTime(datetime::posix::CalendarToTicks(t)) + 1230000);
}

// Formats into a buffer of the channel's fixed head size; FormatHead returns the head length and
// writes a NUL after it.
std::string Head(const std::string& pattern, tracer::TraceRecord record) {
  char head[FormattingChannel::kHeadBufferSize];
  const uint32_t n = FormattingChannel::FormatHead(pattern.c_str(), record, head);
  EXPECT_EQ(head[n], '\0');
  return std::string(head, n);
}

TEST(FormattingChannel, DirectivesAndEscapes) {
  const std::string body = "msg", extra = "ctx";
  tracer::TraceRecord record = MakeRecord(750, body);
  record.time_stamp = Stamp();
  record.thread_id = 4242;
  record.process_id = 77;
  record.context_value = 18446744073709551615u;
  const struct {
    const char* pattern;
    const char* head;
  } cases[] = {
      {"%X\t%I\t%p\t", "07:08:09.123\t4242\tINF\t"},
      {"100%%", "100%"},
      {"%q", "%q"},
      {"end%", "end%"},
      {"%Y-%m-%d", "2026-03-05"},
      {"%H%M%S.%i", "070809.123"},
      {"%P %D", "77 18446744073709551615"},
      {"[%C]", "[]"},
      {"a\\tb", "a\tb"},
      {"\\z\\\\\\'\\\"\\?", "\\z\\'\"?"},
      {"\\n\\r\\a\\b\\f\\v", "\n\r\a\b\f\v"},
      {"tail\\", "tail\\"},
  };
  // %p gives a three-letter level name from the record's level; an unknown directive or a trailing
  // % is copied as it stands, %% gives one %, %C is the record's extra text and is empty when
  // there is none, and an unknown escape or a trailing backslash keeps its backslash.
  for (const auto& c : cases) EXPECT_EQ(Head(c.pattern, record), c.head) << c.pattern;
  record.extra = oxa_test::Range(extra);
  EXPECT_EQ(Head("[%C]", record), "[ctx]");
}

TEST(FormattingChannel, DateDoesNotDependOnTheLocalZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  // A zone twelve hours behind UTC would move this hour back into the previous day if the head
  // used local time.
  setenv("TZ", "Etc/GMT+12", 1);
  tzset();
  tracer::TraceRecord record = MakeRecord(100, "");
  record.time_stamp = Stamp();
  EXPECT_EQ(Head("%Y-%m-%d %H", record), "2026-03-05 07");
  // Restores the caller's TZ, or removes it if it was unset.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(FormattingChannel, HostNameDirective) {
  char name[65] = {};
  // gethostname may leave a truncated name unterminated, so one byte is held back for the zero set
  // by the initializer.
  ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
  EXPECT_EQ(Head("%N", MakeRecord(1, "")), name);
}

TEST(FormattingChannel, OverLongHeadsStopAtTheBuffer) {
  const tracer::TraceRecord record = MakeRecord(700, "");
  // Literals stop when fewer than 3 bytes remain.
  EXPECT_EQ(Head(std::string(2000, 'x'), record), std::string(1022, 'x'));
  // A field that does not fit ends the head at once.
  std::string extra(1000, 'e');
  tracer::TraceRecord with_extra = record;
  with_extra.extra = oxa_test::Range(extra);
  // The first %C fits and the second does not, so the head stops there and the trailing '|' is
  // dropped as well.
  EXPECT_EQ(Head(std::string(20, '-') + "%C%C|", with_extra), std::string(20, '-') + extra);
  EXPECT_EQ(Head(std::string(1020, '-') + "%p", record), std::string(1020, '-') + "INF");
  // The three bytes of the level name fit after 1020 literals but not after 1021, and nothing
  // after the field that failed is written.
  EXPECT_EQ(Head(std::string(1021, '-') + "%p|", record), std::string(1021, '-'));
  // %% yields one literal '%', which still fits after 1020 bytes.
  EXPECT_EQ(Head(std::string(1020, '-') + "%%", record), std::string(1020, '-') + "%");
}

TEST(FormattingChannel, PassesTheFormattedRecordOn) {
  auto channel = MakeObject<FormattingChannel>();
  const std::string body = "hello";
  // Without an inner channel, Write returns kFalse.
  EXPECT_EQ(channel->Write(MakeRecord(700, body)), kFalse);  // no inner channel

  auto inner = MakeObject<oxa_test::RecordingChannel>();
  inner->SetResult(5);
  ASSERT_EQ(channel->SetChannel(inner.get()), kOk);
  types::string_t pattern;
  // The default pattern is time, thread id and level, each followed by a tab.
  ASSERT_EQ(channel->GetFormat(pattern), kOk);
  EXPECT_EQ(pattern, "%X\t%I\t%p\t");
  ASSERT_EQ(channel->SetFormat("%p: "), kOk);

  const std::string prefix = "ignored";
  tracer::TraceRecord record = MakeRecord(300, body, prefix);
  // Write returns the inner channel's result and leaves the caller's record untouched; the inner
  // channel sees the formatted head in place of the record's prefix.
  EXPECT_EQ(channel->Write(record), 5);
  EXPECT_EQ(std::string(record.prefix.begin, record.prefix.size()), "ignored");  // unchanged
  const auto entries = inner->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].prefix, "ERR: ");
  EXPECT_EQ(entries[0].body, "hello");

  intrusive_ptr<tracer::IChannel> got;
  // GetChannel hands back the same inner channel through an out reference.
  EXPECT_EQ(channel->GetChannel(got.Ref()), kOk);
  EXPECT_EQ(got.get(), static_cast<tracer::IChannel*>(inner.get()));
}

}  // namespace
}  // namespace oxa
