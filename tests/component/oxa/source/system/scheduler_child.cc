// Child process of the scheduler tests: writes a schedule table to an XML
// file through a scheduler and exits, so that the test reloads it in
// another process; or prints a local time's posix ticks, as a process with
// no history of its own computes it. Usage: scheduler_child write FILE |
// scheduler_child local PRIME Y M D h m s
#include <cstdio>
#include <cstdlib>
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

// Prints the posix ticks of a local wall time (month 1-12), after first
// asking for the local time `prime` months later (a history of the other
// daylight-saving state).
int Local(char** fields, int prime) {
  int v[6];
  for (int i = 0; i < 6; ++i) v[i] = std::atoi(fields[i]);
  static_cast<void>(MakeTime(true, v[0], v[1] - 1 + prime, 15, 12, 0, 0));
  std::printf("%lld\n",
              static_cast<long long>(MakeTime(true, v[0], v[1] - 1, v[2], v[3], v[4], v[5])));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "write") == 0) return Write(argv[2]);
  if (argc == 9 && std::strcmp(argv[1], "local") == 0) return Local(argv + 3, std::atoi(argv[2]));
  std::fprintf(stderr,
               "usage: scheduler_child write FILE | scheduler_child local PRIME Y M D h m s\n");
  return 2;
}
