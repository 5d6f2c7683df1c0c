// The GUI's observer dispatchers on their own, fed argument arrays as the
// service posts them: the progress filter and its reset by a new scan, the
// stored start-up result for observers added later, a journal answer with
// no journal observer, a hostile event count, a journal observer replaced
// while an answer runs, notifications that arrive after the proxy went, and
// progress from racing pool tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/framework_services.h"
#include "service/ipc/records.h"
#include "service_under_test.h"
#include "vyl_vovuru/client_sdk_manager.h"

namespace {

using namespace client_testing;
using service::ISdkManager;
using vyl_vovuru::ClientSdkManagerImpl;
using vyl_vovuru::JournalObserverDispatcher;
using vyl_vovuru::SdkObserverDispatcher;
using zemsdk::ipc::IDispatcher;
using zemsdk::ipc::IObjectArray;
using zemsdk::ipc::MakeObjectArray;

class DispatcherTest : public ::testing::Test {
 protected:
  // An unbound proxy: registrations send nothing.
  void SetUp() override {
    sdk_ = std::make_shared<ClientSdkManagerImpl>(locator_.get(), nullptr);
    sdk_->AddStatusObserver(&status_);
    status_ptr_ = std::make_unique<SdkObserverDispatcher>(locator_.get(), sdk_);
    journal_ptr_ = std::make_unique<JournalObserverDispatcher>(locator_.get(), sdk_);
  }
  void TearDown() override {
    if (sdk_) {
      sdk_->RemoveStatusObserver(&status_);
      sdk_->SetJournalObserver(nullptr);
    }
  }
  static void Run(const IDispatcher& dispatcher, const IObjectArray& args) {
    const zemsdk::ipc::MethodEntry* entry = dispatcher.GetEntry(args.GetInt32(0));
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(zemsdk::ipc::kNoResult, entry->flags);  // on the pool, no result
    EXPECT_EQ(nullptr, entry->handler(args));
  }
  void Status(int32_t index, int32_t value) {
    auto args = MakeObjectArray(index);
    args->AddInt32(value);
    Run(*status_ptr_, *args);
  }

  fakes::FrameworkLocator locator_;
  std::shared_ptr<ClientSdkManagerImpl> sdk_;
  RecordingStatusObserver status_;
  RecordingJournalObserver journal_;
  std::unique_ptr<SdkObserverDispatcher> status_ptr_;
  std::unique_ptr<JournalObserverDispatcher> journal_ptr_;
};

TEST_F(DispatcherTest, ProgressOnlyRisesWithinAScan) {
  Status(4, 55);
  Status(4, 40);  // arrived late: dropped
  Status(4, 55);  // equal: dropped
  Status(4, 56);
  Status(1, 1);  // a new scan resets the filter
  Status(4, 1);
  EXPECT_EQ((std::vector<std::string>{"scanProgress 55", "scanProgress 56", "scanStarted 1",
                                      "scanProgress 1"}),
            status_.log.Lines());
}

// Records, then holds the progress value `held` until the test opens
// `release`.
class HoldingObserver final : public RecordingStatusObserver {
 public:
  explicit HoldingObserver(unsigned int held) : held_(held) {}
  void OnScanProgress(unsigned int p) override {
    RecordingStatusObserver::OnScanProgress(p);
    if (p != held_) return;
    entered.Open();
    static_cast<void>(release.WaitOpen());
  }
  Gate entered;
  Gate release;

 private:
  const unsigned int held_;
};

// Two progress tasks at once: 66 arrives while 33 is still being handed to
// the observers. Every observer still sees 33 before 66, never 66 then 33.
TEST_F(DispatcherTest, RacingProgressReachesEveryObserverInRisingOrder) {
  struct {
    HoldingObserver first{33};  // told first: the set is ordered by address
    RecordingStatusObserver second;
  } o;
  sdk_->AddStatusObserver(&o.first);
  sdk_->AddStatusObserver(&o.second);
  std::thread slow([&] { Status(4, 33); });
  ASSERT_TRUE(o.first.entered.WaitOpen());
  Status(4, 66);
  o.first.release.Open();
  slow.join();
  const std::vector<std::string> rising = {"scanProgress 33", "scanProgress 66"};
  EXPECT_TRUE(o.second.log.WaitCount("scanProgress 66", 1));
  EXPECT_EQ(rising, o.first.log.Lines());
  EXPECT_EQ(rising, o.second.log.Lines());
  sdk_->RemoveStatusObserver(&o.first);
  sdk_->RemoveStatusObserver(&o.second);
}

TEST_F(DispatcherTest, StartUpResultIsKeptForLaterObservers) {
  ISdkManager::InitResult init;
  init.sdk.code = -4;
  init.journal.message = "damaged";
  auto args = MakeObjectArray(int32_t{0});
  service::PackInitResult(init, *args);
  Run(*status_ptr_, *args);
  EXPECT_TRUE(status_.log.WaitFor("init -4 damaged"));
  RecordingStatusObserver later;
  sdk_->AddStatusObserver(&later);
  EXPECT_EQ(std::vector<std::string>{"init -4 damaged"}, later.log.Lines());
  sdk_->RemoveStatusObserver(&later);
  EXPECT_EQ(nullptr, status_ptr_->GetEntry(9));
  EXPECT_EQ(nullptr, status_ptr_->GetEntry(-1));
  EXPECT_EQ(nullptr, journal_ptr_->GetEntry(4));
}

TEST_F(DispatcherTest, JournalAnswersNeedAJournalObserver) {
  auto rows = MakeObjectArray(int32_t{2});
  rows->AddInt64(77);
  Run(*journal_ptr_, *rows);  // no observer: nothing happens
  sdk_->SetJournalObserver(&journal_);
  Run(*journal_ptr_, *rows);
  EXPECT_EQ(std::vector<std::string>{"rows 77"}, journal_.log.Lines());

  // A count far beyond the events present stops at the events present.
  auto fetched = MakeObjectArray(int32_t{1});
  fetched->AddInt64(3);
  fetched->AddInt64(int64_t{1} << 40);
  zemsdk::journal::Event event;
  event.type = app::journal::event_type::Enum{4};
  service::PackJournalEvent(event, *fetched);
  Run(*journal_ptr_, *fetched);
  EXPECT_EQ((std::vector<std::string>{"rows 77", "fetched 3 4"}), journal_.log.Lines());
}

// The GUI replaces (or clears) its journal observer and destroys the old one
// on return: a journal answer still running on a pool thread ends first, and
// nothing reaches the old observer afterwards.
TEST_F(DispatcherTest, ReplacingTheJournalObserverWaitsForItsRunningCall) {
  class BlockingObserver final : public ISdkManager::IJournalEventsObserver {
   public:
    void OnNewEvent(const zemsdk::journal::Event&) override {}
    void OnEventsFetched(const std::vector<zemsdk::journal::Event>&, uint64_t) override {}
    void OnRowsCount(uint64_t) override {
      std::unique_lock<std::mutex> lock(mutex);
      ++calls;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    }
    void OnLastEvent(const zemsdk::journal::Event&) override {}
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    bool released = false;
  } blocking;
  sdk_->SetJournalObserver(&blocking);
  auto rows = MakeObjectArray(int32_t{2});
  rows->AddInt64(5);
  std::thread pool([&] { Run(*journal_ptr_, *rows); });
  {
    std::unique_lock<std::mutex> lock(blocking.mutex);
    blocking.changed.wait(lock, [&] { return blocking.calls == 1; });
  }
  std::atomic<bool> replaced{false};
  std::thread gui([&] {
    sdk_->SetJournalObserver(&journal_);
    replaced = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(replaced.load());
  {
    std::lock_guard<std::mutex> lock(blocking.mutex);
    blocking.released = true;
  }
  blocking.changed.notify_all();
  gui.join();
  pool.join();
  Run(*journal_ptr_, *rows);
  EXPECT_EQ(1, blocking.calls);
  EXPECT_EQ(std::vector<std::string>{"rows 5"}, journal_.log.Lines());
}

TEST_F(DispatcherTest, NotificationsAfterTheProxyWentDoNothing) {
  sdk_->RemoveStatusObserver(&status_);
  sdk_->AddStatusObserver(&status_);
  Status(7, 10);
  sdk_->RemoveStatusObserver(&status_);
  sdk_.reset();
  Status(7, 20);
  auto rows = MakeObjectArray(int32_t{2});
  rows->AddInt64(1);
  Run(*journal_ptr_, *rows);
  EXPECT_EQ(std::vector<std::string>{"updateProgress 10"}, status_.log.Lines());
}

}  // namespace
