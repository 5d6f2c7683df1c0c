/*
 * Tests the provider of thread-shared contexts, made through the object factory on a fake
 * framework locator. AcquireContext gives every caller the same context and counts its users.
 * ReleaseContext drops one use and nulls the caller's pointer only when the last use goes. The
 * context keeps one pointer value per thread, through SetValue and GetValue.
 */
#include "oxa/services/thread_shared_context.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fakes/framework_services.h"
#include "oxa/object/factory.h"
#include "oxa/system/class_ids.h"

namespace oxa {
namespace {

class ThreadSharedContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, so no test runs with a null provider_.
    ASSERT_EQ(CreateObjectInstance(locator_.get(), system::kClsidThreadSharedContextProvider, provider_), kOk);
  }
  fakes::FrameworkLocator locator_;
  intrusive_ptr<IThreadSharedContextProvider> provider_;
};

TEST_F(ThreadSharedContextTest, TheLastReleaseDeletesTheSlot) {
  IThreadSharedContext* slot = nullptr;
  ASSERT_EQ(provider_->AcquireContext(&slot), kOk);
  ASSERT_NE(slot, nullptr);
  IThreadSharedContext* first = slot;
  ASSERT_EQ(provider_->AcquireContext(&slot), kOk);
  EXPECT_EQ(slot, first);  // a second user shares the context

  int here = 0;
  ASSERT_EQ(slot->SetValue(&here), kOk);
  ASSERT_EQ(provider_->ReleaseContext(&slot), kOk);
  ASSERT_EQ(slot, first);  // still alive for the other user
  void* value = nullptr;
  ASSERT_EQ(slot->GetValue(&value), kOk);
  EXPECT_EQ(value, &here);
  ASSERT_EQ(provider_->ReleaseContext(&slot), kOk);
  EXPECT_EQ(slot, nullptr);
}

TEST_F(ThreadSharedContextTest, ValuesArePerThread) {
  IThreadSharedContext* slot = nullptr;
  ASSERT_EQ(provider_->AcquireContext(&slot), kOk);
  int mine = 0;
  ASSERT_EQ(slot->SetValue(&mine), kOk);
  void* seen = &mine;
  std::thread other([&] {
    // This thread never set a value, so it must read null although the main thread stored &mine;
    // its own SetValue must not change what the main thread reads below.
    static_cast<void>(slot->GetValue(&seen));
    int theirs = 0;
    static_cast<void>(slot->SetValue(&theirs));
  });
  other.join();
  EXPECT_EQ(seen, nullptr);
  void* value = nullptr;
  ASSERT_EQ(slot->GetValue(&value), kOk);
  EXPECT_EQ(value, &mine);
  ASSERT_EQ(provider_->ReleaseContext(&slot), kOk);
}

TEST_F(ThreadSharedContextTest, ConcurrentUsersGetOneContext) {
  IThreadSharedContext* slot = nullptr;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (provider_->AcquireContext(&slot) != kOk) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);
  IThreadSharedContext* first = slot;
  // 8 threads × 200 acquires make 1600 uses: the first 1599 releases keep the context alive, and
  // only the 1600th clears the pointer.
  for (int i = 0; i < 8 * 200 - 1; ++i) {
    ASSERT_EQ(provider_->ReleaseContext(&slot), kOk);
    ASSERT_EQ(slot, first);
  }
  ASSERT_EQ(provider_->ReleaseContext(&slot), kOk);
  EXPECT_EQ(slot, nullptr);
}

TEST_F(ThreadSharedContextTest, NoFreeKeyGivesInsufficientResources) {
  std::vector<pthread_key_t> taken;
  pthread_key_t key;
  while (pthread_key_create(&key, nullptr) == 0) taken.push_back(key);
  IThreadSharedContext* slot = nullptr;
  // With every pthread key taken the acquire must fail and leave slot null; once the keys are
  // freed the provider works again.
  EXPECT_EQ(provider_->AcquireContext(&slot), kErrInsufficientResources);
  EXPECT_EQ(slot, nullptr);
  for (pthread_key_t k : taken) pthread_key_delete(k);
  ASSERT_EQ(provider_->AcquireContext(&slot), kOk);
  ASSERT_EQ(provider_->ReleaseContext(&slot), kOk);
}

}  // namespace
}  // namespace oxa
