/*
 * Exercises the tracer object created through the object factory. The tests cover level filtering
 * in AllocMessage, delivery to a channel through WriteMessage, replacing the channel under
 * concurrent writers, level names, and PrefixTracer wrapping another tracer. Every message follows
 * the same order: AllocMessage reserves a buffer, the caller fills it, and WriteMessage hands the
 * record to the configured channel and returns that channel's result. Settings go through the
 * ITracerConfigurator interface of the same tracer, and RecordingChannel keeps every record it
 * receives so the tests can inspect it.
 */
#include "oxa/tracer/tracer_impl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "oxa/object/factory.h"
#include "oxa/system/datetime/posix/datetime.h"
#include "oxa/system/module.h"
#include "oxa/tracer/prefix_tracer.h"
#include "oxa/tracer/trace_levels.h"
#include "recording_channel.h"

namespace oxa {
namespace {

using oxa_test::RecordingChannel;

// Failures in either step are recorded and the returned pointer may then be null.
intrusive_ptr<ITracer> MakeTracer() {
  intrusive_ptr<IObjectFactory> factory;
  EXPECT_EQ(system::GetObjectFactory(nullptr, system::kClsidTracer, factory.Ref()), kOk);
  intrusive_ptr<ITracer> tracer;
  EXPECT_EQ(factory->CreateInstance(nullptr, ITracer::kIid, tracer.Ref()), kOk);
  return tracer;
}

intrusive_ptr<tracer::ITracerConfigurator> ConfiguratorOf(ITracer* tracer) {
  return QueryInterfaceT<tracer::ITracerConfigurator>(tracer);
}

// Allocates and writes `text` at `level`; returns WriteMessage's result.
[[nodiscard]] result_t Send(ITracer* tracer, uint32_t level, const std::string& text,
                            int32_t length = -1) {
  char* buffer = nullptr;
  // The size includes the terminating null so that the default length of -1 can find the end of
  // the text.
  const result_t r = tracer->AllocMessage(level, &buffer, static_cast<uint32_t>(text.size() + 1));
  // A refused allocation leaves nothing to free, so its code is passed straight back.
  if (r != kOk) return r;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  // A length of -1 sends the text up to its terminator, while an explicit length cuts it; 5 turns
  // "hello world" into "hello".
  return tracer->WriteMessage(buffer, length);
}

TEST(TraceLevels, NamesRoundDownToHundreds) {
  const struct {
    uint32_t level;
    const char* name;
  } cases[] = {{0, "NON"},   {99, "NON"},  {150, "ALW"},  {200, "CRT"},  {300, "ERR"},
               {400, "DNG"}, {500, "WRN"}, {600, "IMP"},  {750, "INF"},  {800, "DBG"},
               {900, "PRN"}, {1000, "ANY"}, {1099, "ANY"}, {1100, "UNK"}, {4294967295u, "UNK"}};
  // Names go by hundreds, e.g. 150 gives ALW. Values below 100 give NON, 1000 to 1099 give ANY,
  // and anything from 1100 up, including UINT32_MAX, gives UNK.
  for (const auto& c : cases) EXPECT_STREQ(tracer::GetTraceLevelName(c.level), c.name) << c.level;
}

TEST(TracerImpl, LevelQueriesAndRefusedAllocations) {
  intrusive_ptr<ITracer> tracer = MakeTracer();
  ConfiguratorOf(tracer.get())->SetLevel(500);
  uint32_t level = 0;
  ConfiguratorOf(tracer.get())->GetLevel(&level);
  EXPECT_EQ(level, 500u);

  // A null buffer pointer makes AllocMessage a pure level query. With the level at 500, 600 is
  // prohibited and 500 is accepted.
  EXPECT_EQ(tracer->AllocMessage(600, nullptr, 0), kErrTraceLevelProhibited);
  EXPECT_EQ(tracer->AllocMessage(500, nullptr, 0), kErrTraceLevelOk);
  char* buffer = nullptr;
  // With a buffer pointer, a level above the limit gives kErrNotMatched and leaves the pointer
  // null.
  EXPECT_EQ(tracer->AllocMessage(600, &buffer, 100), kErrNotMatched);
  EXPECT_EQ(buffer, nullptr);

  // Growing an accepted message never checks the level again.
  ASSERT_EQ(tracer->AllocMessage(500, &buffer, 4), kOk);
  std::memcpy(buffer, "abc", 4);
  ConfiguratorOf(tracer.get())->SetLevel(0);
  // A non-null buffer is grown in place of a new allocation. Level 900 passes even with the limit
  // at 0, and the earlier text survives the growth.
  ASSERT_EQ(tracer->AllocMessage(900, &buffer, 100000), kOk);
  EXPECT_STREQ(buffer, "abc");
  // No channel: dropped with 1, and the buffer is freed (ASan would report it).
  EXPECT_EQ(tracer->WriteMessage(buffer, -1), kFalse);
}

TEST(TracerImpl, RecordCarriesLevelStampAndExactText) {
  intrusive_ptr<ITracer> tracer = MakeTracer();
  auto channel = MakeObject<RecordingChannel>();
  // A distinctive result shows that WriteMessage returns the channel's own result.
  channel->SetResult(7);
  ASSERT_EQ(ConfiguratorOf(tracer.get())->SetChannel(channel.get()), kOk);

  // The two stamps bracket both sends, on the same scale as the record's time_stamp.
  const int64_t before = datetime::FromPosixTime(datetime::posix::GetSystemTime());
  EXPECT_EQ(Send(tracer.get(), 750, "hello world"), 7);  // the channel's result
  EXPECT_EQ(Send(tracer.get(), 300, "hello world", 5), 7);
  const int64_t after = datetime::FromPosixTime(datetime::posix::GetSystemTime());

  const auto entries = channel->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].body, "hello world");
  EXPECT_EQ(entries[0].text, "hello world");
  EXPECT_EQ(entries[0].prefix, "");
  EXPECT_EQ(entries[0].extra, "");
  EXPECT_EQ(entries[0].level, 750u);
  EXPECT_EQ(entries[0].process_id, getpid());
  EXPECT_EQ(entries[0].thread_id, tracer::CurrentThreadId());
  EXPECT_EQ(entries[0].context_value, 0u);
  EXPECT_GE(entries[0].time_stamp, static_cast<uint64_t>(before));
  EXPECT_LE(entries[0].time_stamp, static_cast<uint64_t>(after));
  EXPECT_EQ(entries[1].body, "hello");
  EXPECT_EQ(entries[1].level, 300u);

  intrusive_ptr<tracer::IChannel> got;
  EXPECT_EQ(ConfiguratorOf(tracer.get())->GetChannel(got.Ref()), kOk);
  EXPECT_EQ(got.get(), static_cast<tracer::IChannel*>(channel.get()));
  // With the channel removed, sends return kFalse and the old channel receives nothing more.
  EXPECT_EQ(ConfiguratorOf(tracer.get())->SetChannel(nullptr), kOk);
  EXPECT_EQ(Send(tracer.get(), 100, "dropped"), kFalse);
  EXPECT_EQ(channel->Entries().size(), 2u);
}

// Replacing the channel while other threads write: every message lands in
// exactly one channel or is dropped with 1 while there is none.
TEST(TracerImpl, ChannelReplacedWhileWriting) {
  intrusive_ptr<ITracer> tracer = MakeTracer();
  auto config = ConfiguratorOf(tracer.get());
  auto a = MakeObject<RecordingChannel>();
  auto b = MakeObject<RecordingChannel>();
  std::atomic<uint32_t> written{0}, dropped{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  // Four writers of 500 messages each make 2000 in all.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // Anything other than kOk counts as dropped.
        const result_t r = Send(tracer.get(), 700, "m");
        (r == kOk ? written : dropped).fetch_add(1);
      }
    });
  }
  // The loop cycles through a, no channel, and b, so writers see all three states.
  tracer::IChannel* const order[] = {a.get(), nullptr, b.get()};
  for (int i = 0; !done; ++i) {
    ASSERT_EQ(config->SetChannel(order[i % 3]), kOk);
    // The switching only stops after all 2000 sends have returned, so it overlaps the writing for
    // its whole length.
    if (written + dropped == 2000) done = true;
    std::this_thread::yield();
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(written + dropped, 2000u);
  // Every message that returned kOk was recorded by exactly one of the two channels.
  EXPECT_EQ(a->Entries().size() + b->Entries().size(), written.load());
}

TEST(PrefixTracer, PrefixesEveryMessageInTheInnerBuffer) {
  intrusive_ptr<ITracer> inner = MakeTracer();
  auto channel = MakeObject<RecordingChannel>();
  ASSERT_EQ(ConfiguratorOf(inner.get())->SetChannel(channel.get()), kOk);
  // The wrapper puts "[scan] " in front of every body inside the inner tracer's buffer.
  auto prefixed = MakeObject<trace::PrefixTracer>(inner.get(), "[scan] ");
  EXPECT_EQ(prefixed->GetTracer(), inner.get());
  EXPECT_EQ(*prefixed->GetPrefix(), "[scan] ");

  ConfiguratorOf(inner.get())->SetLevel(500);
  // Level checks use the inner tracer's level.
  EXPECT_EQ(prefixed->AllocMessage(600, nullptr, 0), kErrTraceLevelProhibited);

  // An empty first allocation still leaves room for the prefix; growing
  // keeps what was written.
  char* buffer = nullptr;
  // A size of 0 still reserves room for the prefix. Growing to 9 bytes then holds "started" and
  // its terminator.
  ASSERT_EQ(prefixed->AllocMessage(400, &buffer, 0), kOk);
  ASSERT_EQ(prefixed->AllocMessage(400, &buffer, 9), kOk);
  std::memcpy(buffer, "started", 8);
  EXPECT_EQ(prefixed->WriteMessage(buffer, -1), kOk);
  const auto entries = channel->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].body, "[scan] started");
  EXPECT_EQ(entries[0].level, 400u);

  // Growing beyond what the prefix leaves of the size range fails and frees
  // the message (the leak check sees it otherwise); a new one is refused.
  buffer = nullptr;
  ASSERT_EQ(prefixed->AllocMessage(400, &buffer, 4), kOk);
  // The request plus the 7-byte prefix exceeds the 32-bit size range: 7 + 4294967292 = 4294967299
  // > 4294967295.
  EXPECT_EQ(prefixed->AllocMessage(400, &buffer, UINT32_MAX - 3), kErrOutOfMemory);
  EXPECT_EQ(buffer, nullptr);
  // With the pointer null this is a fresh allocation, and it is refused the same way.
  EXPECT_EQ(prefixed->AllocMessage(400, &buffer, UINT32_MAX), kErrOutOfMemory);
  EXPECT_EQ(buffer, nullptr);
}

}  // namespace
}  // namespace oxa
