// An engine that burns the processor past the crash-protection limit while a
// consumer scans ends the process with the watchdog's message, on a thread
// named as a scanning one.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "consumer_impl.h"
#include "fakes/death_test_dir.h"
#include "fakes/exec_wrapper.h"
#include "scan_test_support.h"

namespace {

// Runs as the SIGABRT handler. It writes "aborted in " and the calling thread's name to standard
// error using write alone, and the death test's pattern matches that name against "ST-[0-9]+". The
// 16-byte buffer is the size a pthread name is limited to, terminator included.
void ReportAbort(int) {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  const char* prefix = "aborted in ";
  // If any write fails, the process exits with status 3 instead of dying by a signal, so the
  // expectation of death by SIGABRT then fails.
  if (write(2, prefix, strlen(prefix)) < 0 || write(2, name, strlen(name)) < 0 ||
      write(2, "\n", 1) < 0)
    _exit(3);
  // Resetting to the default action first makes the raised signal end the process rather than
  // enter this handler again.
  signal(SIGABRT, SIG_DFL);
  raise(SIGABRT);
}

// One root, one consumer over the given crash protection.
class OneConsumerWalk : public fs_multi_explorer::IFsExplorer::ISettings {
 public:
  // Neither pointer is owned, so the reader and the protection must outlive the walk. Each call to
  // GetConsumers builds a new consumer over them.
  OneConsumerWalk(bases_storage::IBasesReader* reader,
                  zemsdk::crash_protection::CrashProtection* protection, std::string root)
      : reader_(reader), protection_(protection), root_(std::move(root)) {}
  uint32_t GetProducersCount() override { return 1; }
  void GetRoots(std::unordered_set<std::string>& roots) override { roots.insert(root_); }
  void GetExclusionPattern(std::string& pattern) override { pattern = "/proc/?"; }
  void GetExtraPaths(std::unordered_set<std::string>&) override {}
  void GetInitialObjects(std::vector<fs_multi_explorer::IFsExplorer::Attachment>&) override {}
  uint32_t GetSkipTypeMask() override { return 0; }
  bool IsRootItemSkipped() override { return true; }
  void GetConsumers(
      std::vector<std::shared_ptr<fs_multi_explorer::IFsExplorer::Consumer>>& out) override {
    out.push_back(std::make_shared<scanner::ConsumerImpl>(reader_, 0, nullptr, protection_));
  }

 private:
  bases_storage::IBasesReader* reader_;
  zemsdk::crash_protection::CrashProtection* protection_;
  std::string root_;
};

TEST(ScanCrashGuardDeathTest, AnEngineBurningPastTheLimitEndsTheProcess) {
  fakes::UseThreadsafeDeathTests();
  fakes::DeathTestDir dir;
  // The body runs in the child. Only the watchdog's abort should end it, so reaching std::_Exit(0)
  // means the protection never fired and the expectation fails. The pattern needs the watchdog's
  // "Timeout expired" first, then the handler's line naming the thread.
  EXPECT_EXIT(
      {
        signal(SIGABRT, ReportAbort);
        scantest::LoadedBases bases("", dir.path());
        mkdir((dir / "scan").c_str(), 0700);
        fixtures::WriteFile(dir / "scan/burn", "VYL-TEST-BURN", 0600);
        zemsdk::crash_protection::CrashProtection protection(true, 1);
        OneConsumerWalk walk(bases.reader.get(), &protection, dir / "scan");
        fs_multi_explorer::CreateFsExplorer(walk)->StartAndWait(fs_multi_explorer::kWalkModeConsume,
                                                                nullptr);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "Timeout expired\n(.|\n)*aborted in ST-[0-9]+");
}

}  // namespace
