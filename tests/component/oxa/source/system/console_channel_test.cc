/*
 * Checks the console channel's threshold and output: a record whose level is at most the
 * threshold, 1000 at first and then whatever SetLevel sets, goes to standard output as prefix,
 * body and newline; a higher level returns kFalse.
 */
#include "oxa/tracer/console_channel.h"

#include <gtest/gtest.h>

#include "trace_record_helpers.h"

namespace oxa {
namespace {

using oxa_test::MakeRecord;

TEST(ConsoleChannel, WritesPrefixBodyAndLineEndUpToItsThreshold) {
  auto channel = MakeObject<tracer::ConsoleChannel>();
  const std::string body = "body", prefix = "head ";
  testing::internal::CaptureStdout();
  EXPECT_EQ(channel->Write(MakeRecord(1000, body, prefix)), kOk);
  EXPECT_EQ(channel->Write(MakeRecord(1001, body)), kFalse);
  channel->SetLevel(300);
  EXPECT_EQ(channel->GetLevel(), 300u);
  EXPECT_EQ(channel->Write(MakeRecord(301, body)), kFalse);
  EXPECT_EQ(channel->Write(MakeRecord(300, body)), kOk);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "head body\nbody\n");
}

}  // namespace
}  // namespace oxa
