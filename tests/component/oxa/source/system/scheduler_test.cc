// The framework scheduler: adding and replacing schedules, deliveries and
// execution counts, missed runs, on-start schedules, timer arming, the
// stored table (rate-limited saves, reload across processes, duplicates),
// the conditions checker, the concurrent mode and shutdown.
#include "oxa/scheduler/scheduler.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/exec_wrapper.h"
#include "fakes/scoped_time_zone.h"
#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"
#include "oxa/system/class_ids.h"
#include "oxa/system/module.h"
#include "scheduler_test_support.h"
#include "test_paths.h"

namespace oxa {
namespace scheduler {
namespace {

using namespace scheduler_test;
using datetime::FromPosixTime;

// kDay is 86400 seconds of ticks; the timer cases below use it for delays longer than 32 bits of
// milliseconds can hold.
constexpr int64_t kSecond = kTicksPerSecond;
constexpr int64_t kDay = 86400 * kSecond;

// Takes a month from 1 to 12 and passes it to MakeTime 0-based; false here, against true for local
// time elsewhere, reads the fields as UTC.
int64_t Utc(int y, int mon, int d, int h = 0, int mi = 0, int s = 0) {
  return MakeTime(false, y, mon - 1, d, h, mi, s);
}
// Computed during static initialisation, before any fixture sets the zone, so it relies on Utc not
// reading local time.
const int64_t kT0 = Utc(2026, 6, 10, 10);

// Uses EXPECT_EQ because gtest's ASSERT macros can only return from functions returning void.
intrusive_ptr<IShutdown> ShutdownOf(IScheduler* s) {
  intrusive_ptr<IShutdown> shutdown;
  EXPECT_EQ(kOk, s->QueryInterface(IShutdown::kIid, shutdown.Ref()));
  return shutdown;
}

// Several tests below expect nextRun to be -1 when a schedule has no run pending; the 0 returned
// here only follows a failure already recorded.
int64_t NextRunOf(IScheduler* s, const ReceiverId& r, uint32_t id) {
  std::vector<ScheduleDescriptor> all;
  EXPECT_EQ(kOk, s->GetSchedules(r, &all));
  for (const ScheduleDescriptor& d : all) {
    if (d.scheduleId == id) return d.nextRun;
  }
  ADD_FAILURE() << "no schedule " << id;
  return 0;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Searching again from one past each hit counts every occurrence, overlapping ones included.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class SchedulerTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, zone, clock, services, and destroyed in reverse, so
  // the scheduler made in SetUp is released before the services it uses.
  SchedulerTest() : zone_("UTC"), clock_(kT0) {}
  void SetUp() override {
    result_t code = kOk;
    scheduler_ = MakeScheduler(services_.get(), clock_.AsClock(), &code);
    ASSERT_TRUE(scheduler_) << std::hex << code;
  }
  void TearDown() override {
    // A test that resets scheduler_ itself skips this; the result is ignored because a test may
    // already have shut down, and a second Shutdown returns kFalse.
    if (scheduler_) static_cast<void>(ShutdownOf(scheduler_.get())->Shutdown());
  }
  intrusive_ptr<RecordingReceiver> Register(const ReceiverId& id) {
    intrusive_ptr<RecordingReceiver> r(MakeObject<RecordingReceiver>());
    EXPECT_EQ(kOk, scheduler_->RegisterReceiver(id, r.get()));
    return r;
  }

  fakes::ScopedTimeZone zone_;
  ManualClock clock_;
  SchedulerServices services_;
  intrusive_ptr<IScheduler> scheduler_;
};

TEST_F(SchedulerTest, NewSchedulesStartNowWithTheWholeDayWindow) {
  SecondsSchedule a = Every(60);
  ASSERT_EQ(kOk, scheduler_->SetSchedule(Rid(1), 7, &a));
  SecondsSchedule b = Every(60);
  b.conditions.duration = 3600;
  ASSERT_EQ(kOk, scheduler_->SetSchedule(Rid(1), 8, &b));

  anyptr_t got;
  ASSERT_EQ(kOk, scheduler_->GetSchedule(Rid(1), 7, &got));
  EXPECT_EQ(FromPosixTime(kT0), got.get_as<SecondsSchedule>()->conditions.scheduleFrom);
  // 86399 seconds, a day less one, is the window a schedule gets when it gives no duration; the
  // explicit 3600 is kept.
  EXPECT_EQ(86399u, got.get_as<SecondsSchedule>()->conditions.duration);
  ASSERT_EQ(kOk, scheduler_->GetSchedule(Rid(1), 8, &got));
  EXPECT_EQ(3600u, got.get_as<SecondsSchedule>()->conditions.duration);
  // The first run comes one period after creation, not at creation.
  EXPECT_EQ(FromPosixTime(kT0 + 60 * kSecond), NextRunOf(scheduler_.get(), Rid(1), 7));

  // A replacement without a start keeps the earlier start and the window.
  clock_.Advance(10 * kSecond);
  SecondsSchedule c = Every(30);
  ASSERT_EQ(kOk, scheduler_->SetSchedule(Rid(1), 7, &c));
  ASSERT_EQ(kOk, scheduler_->GetSchedule(Rid(1), 7, &got));
  EXPECT_EQ(30u, got.get_as<SecondsSchedule>()->periodInSeconds);
  EXPECT_EQ(FromPosixTime(kT0), got.get_as<SecondsSchedule>()->conditions.scheduleFrom);
  EXPECT_EQ(86399u, got.get_as<SecondsSchedule>()->conditions.duration);
  // The replacement comes 10 s after creation, and its next run is worked out from the kept start:
  // kT0 + 30 s, not now + 30 s.
  EXPECT_EQ(FromPosixTime(kT0 + 30 * kSecond), NextRunOf(scheduler_.get(), Rid(1), 7));

  std::vector<ScheduleDescriptor> all;
  ASSERT_EQ(kOk, scheduler_->GetSchedules(Rid(1), &all));
  EXPECT_EQ(2u, all.size());
  EXPECT_EQ(kErrNotFound, scheduler_->GetSchedule(Rid(2), 7, &got));
  // A null schedule is refused.
  EXPECT_EQ(kErrInvalidArgument, scheduler_->SetSchedule(Rid(1), 9, nullptr));

  ASSERT_EQ(kOk, scheduler_->RemoveSchedule(Rid(1), 7));
  // Removing an absent schedule still returns kOk, so removals can be repeated.
  ASSERT_EQ(kOk, scheduler_->RemoveSchedule(Rid(1), 7));  // absent: still 0
  EXPECT_EQ(kErrNotFound, scheduler_->GetSchedule(Rid(1), 7, &got));
}

TEST_F(SchedulerTest, ReceiversAreKeptInIdOrder) {
  auto a = Register(Rid(9));
  auto b = Register(Rid(2));
  auto c = Register(Rid(200));
  std::vector<ReceiverId> ids;
  ASSERT_EQ(kOk, scheduler_->GetReceivers(&ids));
  ASSERT_EQ(3u, ids.size());
  // Registration order was 9, 2, 200; the list comes back sorted by id.
  EXPECT_EQ(2, ids[0].bytes[0]);
  EXPECT_EQ(9, ids[1].bytes[0]);
  EXPECT_EQ(200, ids[2].bytes[0]);
  intrusive_ptr<IScheduleReceiver> got;
  ASSERT_EQ(kOk, scheduler_->GetReceiver(Rid(9), got.Ref()));
  // GetReceiver hands back the registered object itself.
  EXPECT_EQ(static_cast<IScheduleReceiver*>(a.get()), got.get());
  ASSERT_EQ(kOk, scheduler_->UnregisterReceiver(Rid(9)));
  EXPECT_EQ(kErrNotFound, scheduler_->GetReceiver(Rid(9), got.Ref()));
}

class ExecutionCountTest : public SchedulerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ExecutionCountTest, DeliveredThatOftenThenDisabledOrFreed) {
  const bool deleteWhenDone = GetParam();
  auto receiver = Register(Rid(1));
  SecondsSchedule s = Every(60);
  s.executionCount = 3;
  // With flag value 8 the schedule is removed once its count is used up; without it the schedule
  // stays but has no next run.
  s.flags = deleteWhenDone ? 8u : 0u;
  ASSERT_EQ(kOk, scheduler_->SetSchedule(Rid(1), 4, &s));
  for (int i = 1; i <= 5; ++i) {
    clock_.Set(kT0 + i * 60 * kSecond);
    ASSERT_EQ(kOk, scheduler_->ProcessDue());
    // The count caps deliveries at three, so the fourth and fifth passes deliver nothing.
    EXPECT_EQ(std::min(i, 3), receiver->Count(4)) << i;
  }
  anyptr_t got;
  if (deleteWhenDone) {
    EXPECT_EQ(kErrNotFound, scheduler_->GetSchedule(Rid(1), 4, &got));
  } else {
    ASSERT_EQ(kOk, scheduler_->GetSchedule(Rid(1), 4, &got));
    EXPECT_EQ(-1, NextRunOf(scheduler_.get(), Rid(1), 4));
  }
}

INSTANTIATE_TEST_SUITE_P(Flags, ExecutionCountTest, ::testing::Bool());

TEST_F(SchedulerTest, RunForAnAbsentReceiverIsMissedUntilItRegisters) {
  SecondsSchedule s = Every(60);
  s.executionCount = 3;
  ASSERT_EQ(kOk, scheduler_->SetSchedule(Rid(3), 1, &s));
  clock_.Set(kT0 + 60 * kSecond);
  ASSERT_EQ(kOk, scheduler_->ProcessDue());
  // With no receiver the due run is missed and the schedule waits with no next run.
  EXPECT_EQ(-1, NextRunOf(scheduler_.get(), Rid(3), 1));  // waiting for its receiver

  clock_.Set(kT0 + 90 * kSecond);
  auto receiver = Register(Rid(3));
  EXPECT_EQ(0, receiver->Count(1));
  // Registering at 90 s delivers nothing at once; the next run snaps to 120 s, the next period
  // boundary from the start, rather than 90 + 60 s.
  EXPECT_EQ(FromPosixTime(kT0 + 120 * kSecond), NextRunOf(scheduler_.get(), Rid(3), 1));
  // The missed run counted: two of three runs are left.
  for (int i = 2; i <= 4; ++i) {
    clock_.Set(kT0 + i * 60 * kSecond);
    ASSERT_EQ(kOk, scheduler_->ProcessDue());
  }
  // Passes at 120, 180 and 240 s deliver only twice, because the missed run used up one of the
  // three executions.
  EXPECT_EQ(2, receiver->Count(1));
}

TEST_F(SchedulerTest, OnStartScheduleRunsAfterTheNextCreationOnly) {
  OnStartSchedule s;
  s.timeType = 1;
  s.delayInSeconds = 30;
  auto early = Register(Rid(4));
  ASSERT_EQ(kOk, scheduler_->SetSchedule(Rid(4), 1, &s));
  clock_.Set(kT0 + 100 * kSecond);
  ASSERT_EQ(kOk, scheduler_->ProcessDue());
  EXPECT_EQ(0, early->Count(1));
  // An on-start schedule set on a running scheduler never runs there, even past its delay.
  EXPECT_EQ(-1, NextRunOf(scheduler_.get(), Rid(4), 1));
  ASSERT_EQ(kOk, ShutdownOf(scheduler_.get())->Shutdown());

  const int64_t t1 = kT0 + 1000 * kSecond;
  clock_.Set(t1);
  // The new scheduler uses the same services and so loads the table saved at shutdown; creation at
  // t1 starts the 30 s delay.
  scheduler_ = MakeScheduler(services_.get(), clock_.AsClock());
  ASSERT_TRUE(scheduler_);
  auto receiver = Register(Rid(4));
  EXPECT_EQ(FromPosixTime(t1 + 30 * kSecond), NextRunOf(scheduler_.get(), Rid(4), 1));
  clock_.Set(t1 + 29 * kSecond);
  ASSERT_EQ(kOk, scheduler_->ProcessDue());
  EXPECT_EQ(0, receiver->Count(1));
  for (int64_t at : {30, 31, 500}) {
    clock_.Set(t1 + at * kSecond);
    ASSERT_EQ(kOk, scheduler_->ProcessDue());
  }
  // Passes at 30, 31 and 500 s deliver exactly once, at the first of them; nothing is delivered
  // one second before.
  EXPECT_EQ(1, receiver->Count(1));
}

TEST_F(SchedulerTest, ReplacedScheduleStartsAfreshWhateverItsPredecessorWaitedFor) {
  // An on-start schedule waits for the next creation; its replacement by a
  // periodic one runs now.
  OnStartSchedule onStart;
  onStart.timeType = 1;
  onStart.delayInSeconds = 5;
  ASSERT_EQ(kOk, scheduler_->SetSchedule(Rid(7), 1, &onStart));
  EXPECT_EQ(-1, NextRunOf(scheduler_.get(), Rid(7), 1));
  SecondsSchedule every = Every(60);
  ASSERT_EQ(kOk, scheduler_->SetSchedule(Rid(7), 1, &every));
  EXPECT_EQ(FromPosixTime(kT0 + 60 * kSecond), NextRunOf(scheduler_.get(), Rid(7), 1));

  // A schedule waiting for its receiver is replaced the same way.
  clock_.Set(kT0 + 60 * kSecond);
  ASSERT_EQ(kOk, scheduler_->ProcessDue());
  // No receiver is registered, so the run due at 60 s is missed and the schedule is waiting again.
  EXPECT_EQ(-1, NextRunOf(scheduler_.get(), Rid(7), 1));
  ASSERT_EQ(kOk, scheduler_->SetSchedule(Rid(7), 1, &every));
  // The replacement's next run is 120 s, one period from now, and not left waiting.
  EXPECT_EQ(FromPosixTime(kT0 + 120 * kSecond), NextRunOf(scheduler_.get(), Rid(7), 1));
  auto receiver = Register(Rid(7));
  clock_.Set(kT0 + 120 * kSecond);
  ASSERT_EQ(kOk, scheduler_->ProcessDue());
  EXPECT_EQ(1, receiver->Count(1));
}

TEST(SchedulerTimer, DelayForTheNextWake) {
  const int64_t now = Utc(2026, 6, 10);
  struct Case {
    int64_t wake;
    uint32_t ms;
  };
  const Case cases[] = {
      {now - kSecond, 100},
      {now, 100},
      {now + 500000, 100},
      {now + 999999, 100},
      {now + 1000000, 100},
      {now + 5 * kSecond, 5000},
      {now + 49 * kDay, 4233600000u},
      {now + 70 * kDay, 0xFFFFFFFFu},
  };
  // With 10000 ticks per millisecond, as the 50 ms case below uses, 1000000 ticks is 100 ms, so
  // any shorter delay, including a past wake, is raised to 100; 49 days is 4233600000 ms, which
  // fits in 32 bits; 70 days would be 6048000000 ms and is capped at 0xFFFFFFFF.
  for (const Case& c : cases) EXPECT_EQ(c.ms, TimerDelayMs(c.wake, now)) << (c.wake - now);
}

TEST_F(SchedulerTest, StartArmsTheTimerForTheEarliestRun) {
  auto receiver = Register(Rid(6));
  ExactTimeSchedule soon;
  soon.timeType = 1;
  soon.exactTime = FromPosixTime(kT0 + 50 * 10000);  // 50 ms ahead
  ASSERT_EQ(kOk, scheduler_->SetSchedule(Rid(6), 1, &soon));
  // A due schedule alone does not arm the timer; only Start does.
  EXPECT_FALSE(services_.timer()->Armed());  // nothing runs before Start
  ASSERT_EQ(kOk, scheduler_->Start());
  ASSERT_TRUE(services_.timer()->Armed());
  // 50 ms ahead is below the 100 ms floor of TimerDelayMs.
  EXPECT_EQ(100u, services_.timer()->Delays().back());

  clock_.Set(kT0 + kSecond);
  // The clock is moved past the run before the timer task runs, so the task finds it due and
  // delivers.
  ASSERT_TRUE(services_.timer()->Fire());
  EXPECT_EQ(1, receiver->Count(1));

  ExactTimeSchedule far;
  far.timeType = 1;
  far.exactTime = FromPosixTime(kT0 + 70 * kDay);
  ASSERT_EQ(kOk, scheduler_->SetSchedule(Rid(6), 2, &far));
  ASSERT_TRUE(services_.timer()->Armed());
  // While started, SetSchedule re-arms the timer; the 70-day run gets the capped delay.
  EXPECT_EQ(0xFFFFFFFFu, services_.timer()->Delays().back());

  ASSERT_EQ(kOk, scheduler_->Stop());
  EXPECT_FALSE(services_.timer()->Armed());
}

TEST_F(SchedulerTest, ChangesAreSavedAtMostOnceAMinute) {
  const std::string empty = services_.text();
  SecondsSchedule s = Every(600);
  ASSERT_EQ(kOk, scheduler_->SetSchedule(Rid(1), 1, &s));
  clock_.Set(kT0 + 30 * kSecond);
  ASSERT_EQ(kOk, scheduler_->SetSchedule(Rid(1), 2, &s));
  // The 30 s change falls within the first minute, so nothing reaches storage yet.
  EXPECT_EQ(empty, services_.text());

  // The first reschedule a minute after creation writes both.
  clock_.Set(kT0 + 60 * kSecond);
  ASSERT_EQ(kOk, scheduler_->ProcessDue());
  EXPECT_EQ(2u, Count(services_.text(), "<descriptor"));

  for (int64_t at : {61, 100, 119}) {
    clock_.Set(kT0 + at * kSecond);
    ASSERT_EQ(kOk, scheduler_->SetSchedule(Rid(1), static_cast<uint32_t>(at), &s));
    // These changes fall within a minute of the save at 60 s, so the stored table still holds two
    // rows.
    EXPECT_EQ(2u, Count(services_.text(), "<descriptor")) << at;
  }
  clock_.Set(kT0 + 120 * kSecond);
  ASSERT_EQ(kOk, scheduler_->ProcessDue());
  // At 120 s a save is due again, and all five schedules are written.
  EXPECT_EQ(5u, Count(services_.text(), "<descriptor"));

  // Nothing changed: nothing written.
  const std::string saved = services_.text();
  clock_.Set(kT0 + 300 * kSecond);
  ASSERT_EQ(kOk, scheduler_->ProcessDue());
  // With nothing changed since 120 s, the pass at 300 s leaves the stored text exactly as it was.
  EXPECT_EQ(saved, services_.text());

  // A removal reaches the storage at the next due save, or at shutdown.
  ASSERT_EQ(kOk, scheduler_->RemoveSchedule(Rid(1), 61));
  // The last write was at 120 s, so a save is due and the removal itself writes the table: five
  // rows become four.
  EXPECT_EQ(4u, Count(services_.text(), "<descriptor"));
  clock_.Set(kT0 + 301 * kSecond);
  ASSERT_EQ(kOk, scheduler_->RemoveSchedule(Rid(1), 100));
  ASSERT_EQ(kOk, ShutdownOf(scheduler_.get())->Shutdown());
  // The removal at 301 s comes a second after that write and waits; Shutdown writes it, leaving
  // three rows.
  EXPECT_EQ(3u, Count(services_.text(), "<descriptor"));
  // Resetting here keeps TearDown from shutting down a second time.
  scheduler_.reset();
}

TEST_F(SchedulerTest, ReloadKeepsTheFirstOfRepeatedIds) {
  SecondsSchedule a = Every(60), b = Every(120);
  ASSERT_EQ(kOk, scheduler_->SetSchedule(Rid(1), 1, &a));
  ASSERT_EQ(kOk, scheduler_->SetSchedule(Rid(1), 2, &b));
  ASSERT_EQ(kOk, ShutdownOf(scheduler_.get())->Shutdown());
  scheduler_.reset();
  std::string text = services_.text();

  // Append a copy of the first row with another period.
  const size_t begin = text.find("<descriptor");
  // end is looked up only from begin and covers the closing tag, so copy spans one whole row.
  const size_t end = text.find("</descriptor>", begin) + std::string("</descriptor>").size();
  ASSERT_NE(std::string::npos, begin);
  std::string copy = text.substr(begin, end - begin);
  const std::string sixty = "periodInSeconds=\"60\"";
  const size_t period = copy.find(sixty);
  ASSERT_NE(std::string::npos, period) << copy;
  copy.replace(period, sixty.size(), "periodInSeconds=\"999\"");
  const size_t last = text.rfind("</descriptor>") + std::string("</descriptor>").size();
  // The copy goes after the last row, so on reload the row with period 60 comes first and the copy
  // repeats its id later.
  text.insert(last, copy);
  ASSERT_EQ(3u, Count(text, "<descriptor"));

  SchedulerServices reloaded(std::string(), true, text);
  intrusive_ptr<IScheduler> s = MakeScheduler(reloaded.get(), clock_.AsClock());
  ASSERT_TRUE(s);
  std::vector<ScheduleDescriptor> all;
  ASSERT_EQ(kOk, s->GetSchedules(Rid(1), &all));
  // The repeated id is loaded once, and the first row's period 60 wins over the appended 999.
  ASSERT_EQ(2u, all.size());
  anyptr_t got;
  ASSERT_EQ(kOk, s->GetSchedule(Rid(1), 1, &got));
  EXPECT_EQ(60u, got.get_as<SecondsSchedule>()->periodInSeconds);
  ASSERT_EQ(kOk, ShutdownOf(s.get())->Shutdown());
}

TEST(SchedulerPersistence, TableWrittenByAChildProcessLoadsHere) {
  fakes::TempDir dir;
  const std::string path = dir / "schedules.xml";
  const std::string command =
      fakes::ExecWrapperPrefix() + SCHEDULER_CHILD + " write '" + path + "'";
  // Status 0 means every step of the child's Write succeeded; each failing step there returns its
  // own code from 10 to 17.
  ASSERT_EQ(0, fakes::RunShell(command, false).status);

  fakes::ScopedTimeZone zone("UTC");
  // The same instant as the child's start, so run times written there line up with this clock.
  const int64_t childStart = Utc(2026, 6, 10, 10);
  ManualClock clock(childStart + 400 * kSecond);
  SchedulerServices services(path);
  intrusive_ptr<IScheduler> s = MakeScheduler(services.get(), clock.AsClock());
  ASSERT_TRUE(s);
  std::vector<ScheduleDescriptor> all;
  ASSERT_EQ(kOk, s->GetSchedules(Rid(5), &all));
  ASSERT_EQ(3u, all.size());
  const auto* seconds = all[0].schedule.get_as<SecondsSchedule>();
  EXPECT_EQ(300u, seconds->periodInSeconds);
  // The child delivered one of the five executions before shutting down, so four remain in the
  // stored row.
  EXPECT_EQ(4u, seconds->executionCount);  // one of five runs was delivered there
  // That delivery was at 300 s, so the next run is one 300 s period later, at 600 s.
  EXPECT_EQ(FromPosixTime(childStart + 600 * kSecond), all[0].nextRun);
  const auto* daily = all[1].schedule.get_as<DailySchedule>();
  EXPECT_EQ(2u, daily->periodInDays);
  EXPECT_EQ(3600u, daily->timeOfDay);
  EXPECT_EQ(FromPosixTime(childStart + 7200 * kSecond),
            all[2].schedule.get_as<ExactTimeSchedule>()->exactTime);
  EXPECT_EQ(FromPosixTime(childStart + 7200 * kSecond), all[2].nextRun);

  // And the reloaded table delivers.
  intrusive_ptr<RecordingReceiver> receiver(MakeObject<RecordingReceiver>());
  ASSERT_EQ(kOk, s->RegisterReceiver(Rid(5), receiver.get()));
  clock.Set(childStart + 600 * kSecond);
  ASSERT_EQ(kOk, s->ProcessDue());
  // With the clock at 600 s the reloaded schedule is due and delivers on the first pass.
  EXPECT_EQ(1, receiver->Count(1));
  ASSERT_EQ(kOk, ShutdownOf(s.get())->Shutdown());
}

TEST_F(SchedulerTest, ShutdownSavesAndRefusesLaterCalls) {
  SecondsSchedule s = Every(60);
  ASSERT_EQ(kOk, scheduler_->SetSchedule(Rid(1), 1, &s));
  intrusive_ptr<IShutdown> shutdown = ShutdownOf(scheduler_.get());
  ASSERT_EQ(kOk, shutdown->Shutdown());
  // Shutdown writes at once, without waiting for the one-minute pacing.
  EXPECT_EQ(1u, Count(services_.text(), "<descriptor"));
  // A second Shutdown returns kFalse, and from then on the scheduler refuses calls with
  // kErrInvalidState.
  EXPECT_EQ(kFalse, shutdown->Shutdown());
  EXPECT_EQ(kErrInvalidState, scheduler_->SetSchedule(Rid(1), 2, &s));
  EXPECT_EQ(kErrInvalidState, scheduler_->ProcessDue());
  std::vector<ReceiverId> ids;
  EXPECT_EQ(kErrInvalidState, scheduler_->GetReceivers(&ids));
  // Resetting keeps TearDown from calling Shutdown again.
  scheduler_.reset();
}

TEST_F(SchedulerTest, ConditionsCheckerInUtc) {
  intrusive_ptr<IScheduleConditionsChecker> checker;
  ASSERT_EQ(kOk, scheduler_->QueryInterface(IScheduleConditionsChecker::kIid, checker.Ref()));
  ScheduleConditions window;
  // The window opens at 09:00 and lasts an hour.
  window.from = 9 * 3600;
  window.duration = 3600;
  ScheduleConditions ended = window;
  ended.scheduleTo = FromPosixTime(Utc(2026, 6, 10, 9, 30));
  const ScheduleConditions none;
  struct Case {
    const ScheduleConditions* c;
    int64_t t;
    result_t result;
    int64_t out;
  };
  const Case cases[] = {
      {&none, Utc(2026, 6, 10, 3), kOk, Utc(2026, 6, 10, 3)},
      {&window, Utc(2026, 6, 10, 8), kFalse, Utc(2026, 6, 10, 9)},
      {&window, Utc(2026, 6, 10, 9, 30), kOk, Utc(2026, 6, 10, 9, 30)},
      {&window, Utc(2026, 6, 10, 10, 30), kFalse, Utc(2026, 6, 11, 9)},
      {&ended, Utc(2026, 6, 10, 9, 30), kErrNotMatched, 0},
      {&ended, Utc(2026, 6, 10, 9, 10), kOk, Utc(2026, 6, 10, 9, 10)},
  };
  for (const Case& c : cases) {
    const int64_t t = FromPosixTime(c.t);
    int64_t out = 0;
    // Before the window: kFalse with the next opening; inside: kOk with the same time; after it:
    // kFalse with the next day's opening; at exactly scheduleTo: kErrNotMatched, so the end is
    // excluded, and then out is not checked.
    EXPECT_EQ(c.result, checker->Check(&t, c.c, &out)) << c.t;
    if (c.result != kErrNotMatched) {
      EXPECT_EQ(FromPosixTime(c.out), out) << c.t;
    }
  }
}

TEST(SchedulerLocalTime, RunInsideALocalWindowIsDelivered) {
  // The window of a local-time schedule is its own local time, also when
  // the run is checked at delivery.
  fakes::ScopedTimeZone zone("Europe/Berlin");
  // MakeTime takes its month 0-based here, unlike Utc; true reads the fields as local time in the
  // zone set just above.
  const int64_t start = MakeTime(true, 2026, 5, 10, 8, 0, 0);
  ManualClock clock(start);
  SchedulerServices services;
  intrusive_ptr<IScheduler> s = MakeScheduler(services.get(), clock.AsClock());
  ASSERT_TRUE(s);
  intrusive_ptr<RecordingReceiver> receiver(MakeObject<RecordingReceiver>());
  ASSERT_EQ(kOk, s->RegisterReceiver(Rid(1), receiver.get()));
  DailySchedule daily;
  // timeType 0 makes this a local-time schedule: 09:00 and the 09:00 to 10:00 window are read in
  // the zone's local time, not in UTC.
  daily.timeType = 0;
  daily.periodInDays = 1;
  daily.timeOfDay = 9 * 3600;
  daily.conditions.from = 9 * 3600;
  daily.conditions.duration = 3600;
  // Starting a day earlier means the schedule is already in force at the first 09:00.
  daily.conditions.scheduleFrom = FromPosixTime(start - kDay);
  ASSERT_EQ(kOk, s->SetSchedule(Rid(1), 1, &daily));
  const int64_t nine = MakeTime(true, 2026, 5, 10, 9, 0, 0);
  // The first run is today's local 09:00, which lies inside the window.
  EXPECT_EQ(FromPosixTime(nine), NextRunOf(s.get(), Rid(1), 1));
  clock.Set(nine + 5 * kSecond);
  ASSERT_EQ(kOk, s->ProcessDue());
  EXPECT_EQ(1, receiver->Count(1));
  // After the delivery the next run moves on by one period of a day.
  EXPECT_EQ(FromPosixTime(nine + kDay), NextRunOf(s.get(), Rid(1), 1));
  ASSERT_EQ(kOk, ShutdownOf(s.get())->Shutdown());
}

TEST_F(SchedulerTest, ConcurrentModeDeliversOnThePool) {
  intrusive_ptr<ISchedulerConstruct> construct;
  ASSERT_EQ(kOk, scheduler_->QueryInterface(ISchedulerConstruct::kIid, construct.Ref()));
  // true sets asyncConcurrentSchedulesProcessing, which GetSettings then reports back.
  const SchedulerSettings settings{true};
  ASSERT_EQ(kOk, construct->Construct(&settings));
  intrusive_ptr<ISchedulerSettings> read;
  ASSERT_EQ(kOk, scheduler_->QueryInterface(ISchedulerSettings::kIid, read.Ref()));
  SchedulerSettings back{false};
  ASSERT_EQ(kOk, read->GetSettings(&back));
  EXPECT_TRUE(back.asyncConcurrentSchedulesProcessing);

  auto receiver = Register(Rid(1));
  SecondsSchedule s = Every(60);
  for (uint32_t id = 1; id <= 8; ++id) ASSERT_EQ(kOk, scheduler_->SetSchedule(Rid(1), id, &s));
  clock_.Set(kT0 + 60 * kSecond);
  ASSERT_EQ(kOk, scheduler_->ProcessDue());
  // In this mode deliveries run on the pool after ProcessDue returns, so the test waits for the
  // total rather than counting at once.
  ASSERT_TRUE(receiver->WaitTotal(8));
  clock_.Set(kT0 + 120 * kSecond);
  ASSERT_EQ(kOk, scheduler_->ProcessDue());
  ASSERT_TRUE(receiver->WaitTotal(16));
  ASSERT_EQ(kOk, scheduler_->Stop());
  // Stop comes before the per-id counts, and each of the eight schedules was delivered once per
  // pass.
  for (uint32_t id = 1; id <= 8; ++id) EXPECT_EQ(2, receiver->Count(id)) << id;
}

TEST_F(SchedulerTest, CallsFromManyThreadsAndShutdownInBetween) {
  auto receiver = Register(Rid(1));
  ASSERT_EQ(kOk, scheduler_->Start());
  std::atomic<bool> unexpected{false};
  auto ok = [&](result_t r) {
    // kErrInvalidState is allowed because the shutdown thread may finish before the other threads'
    // calls.
    if (r != kOk && r != kErrInvalidState) unexpected = true;
  };
  std::vector<std::thread> threads;
  for (uint8_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      SecondsSchedule s = Every(1);
      for (uint32_t i = 0; i < 150; ++i) {
        // Each writer uses its own seven ids, t * 1000 plus 0 to 6, so threads add and remove only
        // their own schedules.
        ok(scheduler_->SetSchedule(Rid(1), t * 1000 + i % 7, &s));
        std::vector<ScheduleDescriptor> all;
        ok(scheduler_->GetSchedules(Rid(1), &all));
        if (i % 3 == 0) ok(scheduler_->RemoveSchedule(Rid(1), t * 1000 + i % 7));
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 150; ++i) {
      clock_.Advance(kSecond);
      ok(scheduler_->ProcessDue());
      // Advancing the clock a second per step makes the one-second schedules due on each pass and
      // timer run.
      services_.timer()->Fire();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      intrusive_ptr<RecordingReceiver> other(MakeObject<RecordingReceiver>());
      ok(scheduler_->RegisterReceiver(Rid(2), other.get()));
      ok(scheduler_->UnregisterReceiver(Rid(2)));
    }
    // Shutdown while the others are still calling.
    ok(ShutdownOf(scheduler_.get())->Shutdown());
  });
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(unexpected);
  // After Shutdown, Start is refused as well.
  EXPECT_EQ(kErrInvalidState, scheduler_->Start());
  scheduler_.reset();
}

// Once armed, holds the next thread that passes until Open.
class Gate {
 public:
  void Arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Only the first pass after Arm is held; clearing armed_ lets later passes through.
    if (!armed_) return;
    armed_ = false;
    held_ = true;
    changed_.notify_all();
    // The notify wakes WaitHeld before this thread blocks; open_ is never cleared, so after Open
    // any later pass goes straight through.
    changed_.wait(lock, [&] { return open_; });
  }
  // Waits (up to 10 s) until a thread is held.
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns false on timeout; the test asserts on that only after joining its threads, since
    // destroying a joinable std::thread calls std::terminate.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool held_ = false;
  bool open_ = false;
};

// The schedule storage, looked up through `gate` (the scheduler looks it up
// for every save).
class GatedStorageService final : public IObject {
 public:
  GatedStorageService(IStorage* storage, std::shared_ptr<Gate> gate)
      : storage_(storage), gate_(std::move(gate)) {}
  // The count starts at 0 and the first owner's AddRef brings it to 1.
  uint32_t AddRef() noexcept override { return static_cast<uint32_t>(refs_.fetch_add(1) + 1); }
  uint32_t Release() noexcept override {
    const int32_t n = refs_.fetch_sub(1) - 1;
    // The destructor is private, so the object is deleted only here, when the last reference is
    // released.
    if (n == 0) delete this;
    return static_cast<uint32_t>(n);
  }
  [[nodiscard]] result_t QueryInterface(iid_t iid, void** out) noexcept override {
    *out = nullptr;
    if (iid != kScheduleStorageIid) return kErrInterfaceNotSupported;
    gate_->Pass();
    // The storage interface is requested under IStorage::kIid after the gate, so the caller
    // receives the real storage.
    return storage_->QueryInterface(IStorage::kIid, out);
  }

 private:
  ~GatedStorageService() = default;

  std::atomic<int32_t> refs_{0};
  intrusive_ptr<IStorage> storage_;
  std::shared_ptr<Gate> gate_;
};

class GatedReceiver : public RecordingReceiver {
 public:
  explicit GatedReceiver(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  result_t OnSchedule(uint32_t scheduleId) noexcept override {
    // Holding before the count is recorded keeps the count at 0 while the pass is held.
    gate_->Pass();
    return RecordingReceiver::OnSchedule(scheduleId);
  }

 protected:
  ~GatedReceiver() = default;

 private:
  std::shared_ptr<Gate> gate_;
};

// A timer run that finds a pass in progress re-arms the timer itself; held
// on its way (at the save before arming) while Shutdown stops the scheduler
// and waits for it, it must not arm the task again once Shutdown withdrew
// it: the timer would run it into the freed scheduler.
TEST_F(SchedulerTest, TimerRunReArmingDuringShutdownLeavesNothingArmed) {
  auto delivering = std::make_shared<Gate>();
  auto saving = std::make_shared<Gate>();
  intrusive_ptr<IObject> gated(new GatedStorageService(services_.storage(), saving));
  ASSERT_EQ(kOk, services_.locator()->UnregisterService(services_.storageId()));
  // The gated service replaces the real one under the same id, so every save made after this
  // passes the saving gate.
  ASSERT_EQ(kOk, services_.locator()->RegisterService(services_.storageId(), gated.get(),
                                                      {kScheduleStorageIid}));
  intrusive_ptr<GatedReceiver> receiver(MakeObject<GatedReceiver>(delivering));
  ASSERT_EQ(kOk, scheduler_->RegisterReceiver(Rid(1), receiver.get()));
  SecondsSchedule s = Every(1);
  ASSERT_EQ(kOk, scheduler_->SetSchedule(Rid(1), 1, &s));
  ASSERT_EQ(kOk, scheduler_->Start());
  ASSERT_TRUE(services_.timer()->Armed());
  clock_.Set(kT0 + 61 * kSecond);  // a run is due, and so is a save

  delivering->Arm();
  std::thread pass([&] { EXPECT_EQ(kOk, scheduler_->ProcessDue()); });
  // The pass is now held inside the delivery, so it is still in progress when the timer runs.
  const bool delivered = delivering->WaitHeld();
  saving->Arm();
  std::thread timerRun([&] { EXPECT_TRUE(services_.timer()->Fire()); });
  // The timer run finds a pass in progress and goes on to its save before re-arming; it is held at
  // the storage lookup.
  const bool saved = delivered && saving->WaitHeld();
  std::thread shutdown([&] { EXPECT_EQ(kOk, ShutdownOf(scheduler_.get())->Shutdown()); });
  // Opening the delivery lets the pass end, so Shutdown can stop the scheduler and start
  // withdrawing the timer task.
  delivering->Open();  // the pass ends, then Shutdown stops the scheduler
  // The && chains mean nothing waits on a later step once an earlier one failed; WaitCancelling
  // returns once Shutdown is withdrawing the timer task.
  const bool waited = saved && services_.timer()->WaitCancelling();
  // Released only now, the held timer run resumes after the withdrawal, which is the order under
  // test.
  saving->Open();
  pass.join();
  timerRun.join();
  shutdown.join();
  ASSERT_TRUE(delivered);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(waited);
  EXPECT_FALSE(services_.timer()->Armed());
  // The held pass delivered exactly once.
  EXPECT_EQ(1, receiver->Count(1));
}

TEST(SchedulerModule, ClassIdCreatesTheSchedulerOrFailsWithoutItsStorage) {
  {
    fakes::FrameworkLocator bare;
    intrusive_ptr<IObjectFactory> factory;
    ASSERT_EQ(kOk, system::GetObjectFactory(bare.get(), system::kClsidScheduler, factory.Ref()));
    intrusive_ptr<IScheduler> s;
    // A locator with no schedule storage makes creation fail, and the out pointer stays null.
    EXPECT_NE(kOk, factory->CreateInstance(bare.get(), IScheduler::kIid, s.Ref()));
    EXPECT_FALSE(s);
  }
  SchedulerServices services;
  intrusive_ptr<IObjectFactory> factory;
  ASSERT_EQ(kOk, system::GetObjectFactory(services.get(), system::kClsidScheduler, factory.Ref()));
  intrusive_ptr<IScheduler> s;
  ASSERT_EQ(kOk, factory->CreateInstance(services.get(), IScheduler::kIid, s.Ref()));
  SecondsSchedule every = Every(60);
  EXPECT_EQ(kOk, s->SetSchedule(Rid(1), 1, &every));
  ASSERT_EQ(kOk, ShutdownOf(s.get())->Shutdown());
  // A scheduler made through the class factory saves its table at shutdown like one from
  // MakeScheduler.
  EXPECT_EQ(1u, Count(services.text(), "<descriptor"));
}

}  // namespace
}  // namespace scheduler
}  // namespace oxa
