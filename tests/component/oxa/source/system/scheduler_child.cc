// Child process of the scheduler tests: writes a schedule table to an XML
// file through a scheduler and exits, so that the test reloads it in
// another process. Usage: scheduler_child write FILE
#include <cstdio>
#include <cstring>

#include "scheduler_test_support.h"

using namespace scheduler_test;
using namespace oxa::scheduler;

namespace {

constexpr int64_t kStart = 1781085600LL * kTicksPerSecond;  // 2026-06-10 10:00 UTC

int Write(const char* path) {
  SchedulerServices services(path);
  ManualClock clock(kStart);
  result_t code = oxa::kOk;
  intrusive_ptr<IScheduler> scheduler = MakeScheduler(services.get(), clock.AsClock(), &code);
  if (!scheduler) return 10;
  intrusive_ptr<RecordingReceiver> receiver(oxa::MakeObject<RecordingReceiver>());
  if (scheduler->RegisterReceiver(Rid(5), receiver.get()) != oxa::kOk) return 11;

  SecondsSchedule seconds = Every(300);
  seconds.executionCount = 5;
  DailySchedule daily;
  daily.timeType = 1;
  daily.periodInDays = 2;
  daily.timeOfDay = 3600;
  ExactTimeSchedule exact;
  exact.timeType = 1;
  exact.exactTime = oxa::datetime::FromPosixTime(kStart + 7200 * kTicksPerSecond);
  if (scheduler->SetSchedule(Rid(5), 1, &seconds) != oxa::kOk) return 12;
  if (scheduler->SetSchedule(Rid(5), 2, &daily) != oxa::kOk) return 13;
  if (scheduler->SetSchedule(Rid(5), 3, &exact) != oxa::kOk) return 14;
  // One delivery, so that the stored row carries its last run.
  clock.Set(kStart + 300 * kTicksPerSecond);
  if (scheduler->ProcessDue() != oxa::kOk || receiver->Count(1) != 1) return 15;

  intrusive_ptr<oxa::IShutdown> shutdown;
  if (scheduler->QueryInterface(oxa::IShutdown::kIid, shutdown.Ref()) != oxa::kOk) return 16;
  return shutdown->Shutdown() == oxa::kOk ? 0 : 17;  // the shutdown saves
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "write") == 0) return Write(argv[2]);
  std::fprintf(stderr, "usage: scheduler_child write FILE\n");
  return 2;
}
