// 100,000 no-op tasks through the framework's 8-worker thread pool (the
// SDK's settings) and, in the same run, through a plain hand-off: 8
// std::threads over one mutex, one condition variable and a deque.
// Reported per batch: tasks/s (first submit to last run) and the
// submit-to-run latency p50/p99 in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "oxa/services/allocator.h"
#include "oxa/threadpool/thread_manager.h"
#include "oxa/threadpool/thread_pool.h"
#include "oxa/threads/runnable.h"

namespace {

constexpr int kTasks = 100000;
constexpr int kWorkers = 8;
using Clock = std::chrono::steady_clock;

// One batch's record. The submitting thread writes submitted[i] before handing off task i, and
// only the worker that runs task i writes latency_ns[i].
struct Batch {
  std::vector<Clock::time_point> submitted = std::vector<Clock::time_point>(kTasks);
  std::vector<int64_t> latency_ns = std::vector<int64_t>(kTasks);
  std::atomic<int> done{0};
  std::mutex m;
  std::condition_variable all_done;

  void Ran(int i) {
    latency_ns[i] =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - submitted[i]).count();
    // fetch_add returns the old count, so only the last task sees old + 1 == kTasks. It notifies
    // under m so that WaitAll cannot check the predicate, miss the notify and then sleep.
    if (done.fetch_add(1) + 1 == kTasks) {
      std::lock_guard<std::mutex> lock(m);
      all_done.notify_all();
    }
  }
  void WaitAll() {
    std::unique_lock<std::mutex> lock(m);
    // The predicate covers a batch that finished before the wait began and also covers spurious
    // wakeups.
    all_done.wait(lock, [&] { return done.load() == kTasks; });
  }
  // With 100000 latencies, p50 is sorted[50000] and p99 is sorted[99000]. The manual iteration
  // time is first submit to last run, so creating tasks or threads beforehand and joining them
  // afterwards are left out.
  void Report(benchmark::State& state, Clock::duration elapsed) {
    std::vector<int64_t> sorted = latency_ns;
    std::sort(sorted.begin(), sorted.end());
    const double seconds = std::chrono::duration<double>(elapsed).count();
    state.SetIterationTime(seconds);
    // For example, 0.05 s for the batch gives 100000 / 0.05 = 2,000,000 tasks/s.
    state.counters["tasks_per_s"] = kTasks / seconds;
    state.counters["p50_us"] = sorted[sorted.size() / 2] / 1000.0;
    state.counters["p99_us"] = sorted[sorted.size() * 99 / 100] / 1000.0;
  }
};

// Traces nothing.
class NullTracer : public oxa::object::Ifaces<oxa::ITracer> {
 public:
  // Never hands out a buffer: it returns one of two result codes, choosing by whether buffer is
  // null.
  [[nodiscard]] oxa::result_t AllocMessage(uint32_t, char** buffer, uint32_t) noexcept override {
    return buffer == nullptr ? oxa::MakeResult(0x8000007Au) : oxa::MakeResult(0x8000004Au);
  }
  [[nodiscard]] oxa::result_t WriteMessage(char*, int32_t) noexcept override { return oxa::kOk; }
};

// Service locator offering an allocator, a tracer and one thread manager.
class Locator : public oxa::object::Ifaces<oxa::IServiceLocator> {
 public:
  // Looks up the service for the requested iid and returns it through that service's
  // QueryInterface. Any other iid is rejected.
  [[nodiscard]] oxa::result_t GetInterface(oxa::iid_t iid, uint32_t, void** out) noexcept override {
    oxa::IObject* service = nullptr;
    if (iid == oxa::IAllocator::kIid) service = allocator.get();
    if (iid == oxa::ITracer::kIid) service = tracer.get();
    if (iid == oxa::IThreadManager::kIid) service = manager.get();
    if (service == nullptr) return oxa::kErrInterfaceNotSupported;
    return service->QueryInterface(iid, out);
  }
  oxa::intrusive_ptr<oxa::IAllocator> allocator{oxa::MakeObject<oxa::services::Allocator>()};
  oxa::intrusive_ptr<oxa::ITracer> tracer{oxa::MakeObject<NullTracer>()};
  // Empty until BM_OxaThreadPool creates the manager into it through Ref().
  oxa::intrusive_ptr<oxa::IThreadManager> manager;
};

void BM_OxaThreadPool(benchmark::State& state) {
  auto locator = oxa::MakeObject<Locator>();
  if (oxa::Failed(oxa::threadpool::CreateThreadManagerInstance(locator.get(), oxa::IThreadManager::kIid,
                                                          locator->manager.Ref())))
    return state.SkipWithError("manager");
  oxa::ThreadManagerSettings ms{10000000u, 60000u};
  static_cast<void>(
      oxa::QueryInterfaceT<oxa::IThreadManagerConstruct>(locator->manager.get())->Construct(&ms));
  oxa::intrusive_ptr<oxa::IThreadPool> pool;
  static_cast<void>(
      oxa::services::CreateThreadPoolInstance(locator.get(), oxa::IThreadPool::kIid, pool.Ref()));
  oxa::ThreadPoolParams p;  // as the SDK registers it
  p.MinimumThreads = 0;
  p.MaximumThreads = kWorkers;
  // 0x1000000 is 16,777,216, well above the 100000 tasks one batch submits.
  p.TasksQueueMaxLen = 0x1000000u;
  p.MaxIdleTimeout = 100;
  static_cast<void>(pool->Initialize(&p, nullptr));
  for (auto _ : state) {
    Batch batch;
    std::vector<oxa::intrusive_ptr<oxa::IRunnable>> tasks;
    tasks.reserve(kTasks);
    // Tasks are built before start, so their allocation is not timed. They capture the batch by
    // reference.
    for (int i = 0; i < kTasks; ++i) tasks.push_back(oxa::MakeRunnable([&batch, i] { batch.Ran(i); }));
    const auto start = Clock::now();
    for (int i = 0; i < kTasks; ++i) {
      // Stamped just before AddTask, so each latency includes the submit call itself.
      batch.submitted[i] = Clock::now();
      if (pool->AddTask(tasks[i].get(), 0) != oxa::kOk) return state.SkipWithError("AddTask");
    }
    batch.WaitAll();
    batch.Report(state, Clock::now() - start);
    // Batch::WaitAll only shows that every Ran has counted; the pool's own WaitAll is called
    // before the batch and the tasks leave scope at the end of the iteration.
    static_cast<void>(pool->WaitAll());
  }
  // The pool is released first, then the manager is shut down and released.
  pool.reset();
  static_cast<void>(oxa::QueryInterfaceT<oxa::IShutdown>(locator->manager.get())->Shutdown());
  locator->manager.reset();
}

void BM_PlainHandoff(benchmark::State& state) {
  for (auto _ : state) {
    Batch batch;
    std::mutex m;
    std::condition_variable cv;
    std::deque<int> queue;
    bool stop = false;
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
      workers.emplace_back([&] {
        for (;;) {
          std::unique_lock<std::mutex> lock(m);
          cv.wait(lock, [&] { return stop || !queue.empty(); });
          // Returns only when stopped and the queue is empty, so indices still queued at stop are
          // run first.
          if (queue.empty()) return;
          const int i = queue.front();
          queue.pop_front();
          // Unlocks before running, so Ran and its notify happen outside the queue lock.
          lock.unlock();
          batch.Ran(i);
        }
      });
    const auto start = Clock::now();
    for (int i = 0; i < kTasks; ++i) {
      batch.submitted[i] = Clock::now();
      {
        std::lock_guard<std::mutex> lock(m);
        queue.push_back(i);
      }
      cv.notify_one();
    }
    batch.WaitAll();
    batch.Report(state, Clock::now() - start);
    {
      std::lock_guard<std::mutex> lock(m);
      // Set under m so that a worker between its predicate check and its wait cannot miss the
      // wakeup.
      stop = true;
    }
    cv.notify_all();
    for (auto& t : workers) t.join();
  }
}

// Each repetition is one batch; five repetitions are run and only their aggregates are shown.
BENCHMARK(BM_OxaThreadPool)->UseManualTime()->Iterations(1)->Repetitions(5)->DisplayAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainHandoff)->UseManualTime()->Iterations(1)->Repetitions(5)->DisplayAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
