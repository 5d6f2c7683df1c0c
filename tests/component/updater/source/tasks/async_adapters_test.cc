// Yield adapters, the thread-pool controller and the lazily opened backing
// file with its stream adapter.
#include "updater/tasks/async_adapters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "fakes/temp_dir.h"
#include "tasks_test_locator.h"

// Named, so that its helpers stay apart from the other test files built with it.
namespace async_adapters_test {
namespace {

using namespace updater;

class YieldObserver : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                      public oxa::object::Ifaces<detail::IYieldCpuObserver> {
 public:
  void YieldCpu(uint32_t, uint32_t) noexcept override { ++calls; }
  int calls = 0;
};

// An observer object that answers no yield face.
class PlainObserver : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                      public oxa::object::Ifaces<oxa::IObject> {};

// Checks how the adapter is chosen. When the observer exposes the yield face, the adapter forwards
// to it. When it does not, the adapter comes from the settings in both priority modes. A null
// observer still yields an adapter.
TEST(YieldAdapters, ChosenFromObserverThenSettings) {
  TaskSettingsBase settings;
  auto observer = oxa::MakeObject<YieldObserver>();
  auto adapter = CreateYieldCpuAdapter(settings, observer.get());
  adapter->yieldCpu();
  adapter->yieldCpu();
  // secondaryYield does not reach the observer's YieldCpu, so after two yieldCpu calls the count
  // stays at 2.
  adapter->secondaryYield();
  EXPECT_EQ(2, observer->calls);

  auto plain = oxa::MakeObject<PlainObserver>();
  // Both lowPriority values are tried because, without a yield face on the observer, the settings
  // decide which adapter is built; each must exist and accept both calls.
  for (bool low : {false, true}) {
    settings.lowPriority = low;
    auto other = CreateYieldCpuAdapter(settings, plain.get());
    ASSERT_NE(nullptr, other);
    other->yieldCpu();
    other->secondaryYield();
  }
  // Still 2: adapters built over the plain observer never reach the counting one.
  EXPECT_EQ(2, observer->calls);
  EXPECT_NE(nullptr, CreateYieldCpuAdapter(settings, nullptr));
}

// Fetches the framework thread pool (instance 0) from a fresh task locator, so every controller in
// a test queues onto the same pool.
class ThreadPoolController : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(oxa::kOk, locator_.get()->GetInterface(oxa::IThreadPool::kIid, 0, pool_.Ref()));
  }
  tasks_test::TaskLocator locator_;
  oxa::intrusive_ptr<oxa::IThreadPool> pool_;
};

TEST_F(ThreadPoolController, RunsTheJobAndWaitReturnsAfterIt) {
  std::atomic<int> runs{0};
  auto controller = CreateThreadPoolAsyncController(pool_.get(), [&] { ++runs; });
  ASSERT_NE(nullptr, controller);
  // wait blocks until the job has finished, so the counter is already 1 when it returns.
  EXPECT_TRUE(oxa::Succeeded(controller->wait()));
  EXPECT_EQ(1, runs.load());
}

// A job that throws and an empty std::function must both let wait return success; a third job run
// afterwards shows the pool still runs work after the exception.
TEST_F(ThreadPoolController, ThrowingAndEmptyJobsStillLetTheWaitReturn) {
  auto throwing =
      CreateThreadPoolAsyncController(pool_.get(), [] { throw std::runtime_error("job failed"); });
  auto empty = CreateThreadPoolAsyncController(pool_.get(), std::function<void()>());
  ASSERT_NE(nullptr, throwing);
  ASSERT_NE(nullptr, empty);
  // The job's exception is not rethrown through wait, which still reports success.
  EXPECT_TRUE(oxa::Succeeded(throwing->wait()));
  EXPECT_TRUE(oxa::Succeeded(empty->wait()));
  // The pool keeps working.
  std::atomic<bool> ran{false};
  auto after = CreateThreadPoolAsyncController(pool_.get(), [&] { ran = true; });
  ASSERT_NE(nullptr, after);
  EXPECT_TRUE(oxa::Succeeded(after->wait()));
  EXPECT_TRUE(ran.load());
}

// A pool that refuses every task.
class RefusingPool : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                     public oxa::object::Ifaces<oxa::IThreadPool> {
 public:
  oxa::result_t Initialize(const oxa::ThreadPoolParams*, oxa::ITPThreadContext*) noexcept override {
    return 0;
  }
  oxa::result_t GetParams(oxa::ThreadPoolParams*) noexcept override { return 0; }
  oxa::result_t SetParams(const oxa::ThreadPoolParams*) noexcept override { return 0; }
  // Both ways of queueing a task fail with kErrNotInitialized, so a controller can never get its
  // job running; the members that do not queue work answer 0.
  oxa::result_t AddTask(oxa::IRunnable*, int32_t) noexcept override {
    return oxa::kErrNotInitialized;
  }
  oxa::result_t AddUniqueTask(oxa::IRunnable*, int32_t) noexcept override {
    return oxa::kErrNotInitialized;
  }
  oxa::result_t WaitTask(oxa::IRunnable*) noexcept override { return oxa::kErrNotInitialized; }
  oxa::result_t CancelTask(oxa::IRunnable*) noexcept override { return 0; }
  oxa::result_t GetTaskState(oxa::IRunnable*, uint32_t*) noexcept override { return 0; }
  oxa::result_t WaitAll() noexcept override { return 0; }
  oxa::result_t CancelAllAndWait() noexcept override { return 0; }
};

// With no pool at all, or a pool that refuses the task, creation returns null instead of a
// controller, and the job is never run in either case.
TEST(ThreadPoolControllerRefused, NoControllerAndNoRun) {
  bool ran = false;
  EXPECT_EQ(nullptr, CreateThreadPoolAsyncController(nullptr, [&] { ran = true; }));
  auto pool = oxa::MakeObject<RefusingPool>();
  EXPECT_EQ(nullptr, CreateThreadPoolAsyncController(pool.get(), [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

// Each test gets its own temporary directory; Exists uses stat, so checking for a file never opens
// or creates it.
class BackendSource : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  static bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
  }
  fakes::TempDir dir_;
};

// GetSize on a file that does not exist yet succeeds with 0 and leaves the disk untouched; only
// the first Read creates the file, with mode 0600.
TEST_F(BackendSource, SizeOfAMissingFileIsZeroWithoutCreatingIt) {
  auto source = oxa::MakeObject<LazyBackendSource>(Path("cache"));
  uint64_t size = 5;
  EXPECT_EQ(oxa::kOk, source->GetSize(&size));
  EXPECT_EQ(0u, size);
  EXPECT_FALSE(Exists(Path("cache")));
  uint8_t buffer[4];
  oxa::DataRange range{buffer, buffer + sizeof(buffer)};
  EXPECT_EQ(oxa::kOk, source->Read(0, &range));  // the read creates it
  // The new file is empty, so the read returns no bytes and range.end is pulled back to the buffer
  // start.
  EXPECT_EQ(buffer, range.end);
  EXPECT_TRUE(Exists(Path("cache")));
  struct stat st {};
  ASSERT_EQ(0, stat(Path("cache").c_str(), &st));
  // Only the permission bits are compared; the mask drops the file-type bits that stat also puts
  // in st_mode.
  EXPECT_EQ(0600u, st.st_mode & 07777);
}

// Writes 16 bytes and flushes, which closes the file, then reads through the stream adapter. The
// seek from the end lands at position 10, the read returns the last 6 of the 16 bytes, and the
// position ends at 16.
TEST_F(BackendSource, WritesReadBackThroughTheStreamAdapter) {
  auto source = oxa::MakeObject<LazyBackendSource>(Path("data"));
  const uint8_t text[] = "0123456789abcdef";
  oxa::ConstDataRange in{text, text + 16};
  ASSERT_EQ(oxa::kOk, source->Write(0, &in));
  ASSERT_EQ(oxa::kOk, source->Flush());
  EXPECT_FALSE(source->isOpen());  // flushing closes; the next use opens again
  auto io = oxa::MakeObject<DataSourceToIoAdapter>(source.get());
  uint64_t position = 0;
  EXPECT_EQ(oxa::kOk, io->Seek(oxa::kSeekEnd, 10, &position));
  EXPECT_EQ(10u, position);
  uint8_t out[16] = {};
  uint32_t read = 0;
  ASSERT_EQ(oxa::kOk, io->Read(out, sizeof(out), &read));
  EXPECT_EQ(6u, read);
  EXPECT_EQ(0, memcmp(out, "abcdef", 6));
  ASSERT_EQ(oxa::kOk, io->GetPosition(&position));
  EXPECT_EQ(16u, position);
  uint64_t size = 0;
  EXPECT_EQ(oxa::kOk, io->GetSize(&size));
  EXPECT_EQ(16u, size);
  uint32_t written = 1;
  // The stream adapter is read-only for data: Write answers kErrNotImplemented. SetSize still
  // reaches the source and shrinks it from 16 to 4 bytes.
  EXPECT_EQ(oxa::kErrNotImplemented, io->Write(text, 1, &written));
  EXPECT_EQ(oxa::kOk, io->SetSize(4));
  EXPECT_EQ(oxa::kOk, io->GetSize(&size));
  EXPECT_EQ(4u, size);
}

// The parent directory is missing, so the first open fails. Later calls keep returning that same
// code, even after the directory exists, and the file is never created.
TEST_F(BackendSource, AFailedFirstOpeningIsNeverRetried) {
  auto source = oxa::MakeObject<LazyBackendSource>(Path("later/file"));
  uint8_t buffer[1];
  oxa::DataRange range{buffer, buffer + 1};
  const oxa::result_t first = source->Read(0, &range);
  EXPECT_TRUE(oxa::Failed(first));
  // Once the directory exists, a fresh open could succeed; that is what makes the repeated failure
  // show the first result is kept.
  ASSERT_EQ(0, mkdir(Path("later").c_str(), 0700));
  // The range is rebuilt so the second Read makes the same one-byte request as the first.
  range = oxa::DataRange{buffer, buffer + 1};
  EXPECT_EQ(first, source->Read(0, &range));
  EXPECT_EQ(first, source->SetSize(1));
  EXPECT_FALSE(Exists(Path("later/file")));
}

}  // namespace
}  // namespace async_adapters_test
