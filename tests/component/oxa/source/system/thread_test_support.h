// Helpers of the thread, pool and timer tests: a minimal service locator,
// a thread manager set up in it, gates and counters with time limits.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "fakes/recording_tracer.h"
#include "fakes/task_wait.h"
#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/services/allocator.h"
#include "oxa/threadpool/thread_manager.h"
#include "oxa/threadpool/thread_pool.h"
#include "oxa/threadpool/thread_pool2.h"
#include "oxa/threads/runnable.h"

namespace oxa {
namespace testing_threads {

using namespace std::chrono_literals;

// A test double as a framework object whose counter uses sequentially
// consistent read-modify-writes only: worker threads often drop the last
// reference, and thread sanitizers do not follow standalone fences.
template <class T>
class TestObject final : public T {
 public:
  template <class... A>
  explicit TestObject(A&&... args) : T(std::forward<A>(args)...) {}
  uint32_t AddRef() noexcept override { return static_cast<uint32_t>(refs_.fetch_add(1) + 1); }
  uint32_t Release() noexcept override {
    const int32_t n = refs_.fetch_sub(1) - 1;
    if (n == 0) delete this;
    return static_cast<uint32_t>(n);
  }
  [[nodiscard]] result_t QueryInterface(iid_t iid, void** out) noexcept override {
    void* p = oxa::detail::InterfaceMap<TestObject, typename T::interfaces>::Find(this, iid);
    *out = p;
    if (p == nullptr) return kErrInterfaceNotSupported;
    refs_.fetch_add(1);
    return kOk;
  }
  int32_t GetRefCount() const noexcept { return refs_.load(); }

 private:
  std::atomic<int32_t> refs_{0};
};

template <class T, class... A>
intrusive_ptr<TestObject<T>> MakeTestObject(A&&... args) {
  return intrusive_ptr<TestObject<T>>(new TestObject<T>(std::forward<A>(args)...));
}

// Offers each registered object for the interface ids it was registered
// under (service id ignored).
class MiniLocator : public object::Ifaces<IServiceLocator> {
 public:
  [[nodiscard]] result_t GetInterface(iid_t iid, uint32_t, void** out) noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = services_.find(iid);
    if (it == services_.end()) return kErrInterfaceNotSupported;
    return it->second->QueryInterface(iid, out);
  }
  // The allocator and tracer every owner of threads takes at creation.
  void AddFrameworkServices() {
    Add(IAllocator::kIid, MakeObject<services::Allocator>().get());
    Add(ITracer::kIid, MakeObject<fakes::RecordingTracer>().get());
  }
  void Add(iid_t iid, IObject* object) {
    std::lock_guard<std::mutex> lock(mutex_);
    services_[iid] = intrusive_ptr<IObject>(object);
  }
  void Clear() {
    std::map<iid_t, intrusive_ptr<IObject>> gone;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gone.swap(services_);
    }
  }

 private:
  std::mutex mutex_;
  std::map<iid_t, intrusive_ptr<IObject>> services_;
};

// Blocks tasks until opened; a wait gives up after 10 s so that a fault
// fails the test instead of hanging it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool Pass() {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, 10s, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts events; waits for a number of them with a limit.
class Counter {
 public:
  void Add(int n = 1) {
    std::lock_guard<std::mutex> lock(m_);
    value_ += n;
    cv_.notify_all();
  }
  bool WaitFor(int n, std::chrono::milliseconds limit = 10000ms) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, limit, [&] { return value_ >= n; });
  }
  int value() {
    std::lock_guard<std::mutex> lock(m_);
    return value_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int value_ = 0;
};

inline std::string CurrentThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

inline std::string CurrentThreadId() {
  return std::to_string(static_cast<long>(syscall(SYS_gettid)));
}

// The name of thread `tid` of this process.
inline std::string ThreadName(const std::string& tid) {
  std::ifstream comm("/proc/self/task/" + tid + "/comm");
  std::string line;
  std::getline(comm, line);
  return line;
}

// Ids of this process's threads whose name is `name`.
inline std::set<std::string> ThreadsNamed(const std::string& name) {
  std::set<std::string> ids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (ThreadName(e->d_name) == name) ids.insert(e->d_name);
  }
  closedir(dir);
  return ids;
}

// Threads named `name` that are not among `before` (a ThreadsNamed snapshot).
// A thread that was joined can still be listed for a moment (under qemu-arm
// for longer), so a test counts the threads that came since its snapshot, not
// a total that an earlier pool's leaving worker may still be in.
inline int CountNewThreadsNamed(const std::string& name, const std::set<std::string>& before) {
  int n = 0;
  for (const std::string& id : ThreadsNamed(name)) n += before.count(id) == 0 ? 1 : 0;
  return n;
}

// Thread ids of this process.
inline std::set<std::string> ThreadIds() {
  std::set<std::string> ids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ids.insert(e->d_name);
  closedir(dir);
  return ids;
}

// Voluntary plus involuntary context switches of thread `tid`.
inline long ThreadSwitches(const std::string& tid) {
  long total = 0;
  std::ifstream status("/proc/self/task/" + tid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
        line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

// Whether thread `tid` of this process is asleep in a futex wait (where a
// condition variable or a contended lock puts it): its state is S and the
// kernel names the wait (futex_wait_queue_me, futex_wait_queue or
// futex_do_wait, by kernel version). A thread that waits for a CPU is R.
inline bool AsleepInFutexWait(const std::string& tid) {
  std::ifstream stat("/proc/self/task/" + tid + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t name_end = text.rfind(')');  // the name may hold spaces
  if (name_end == std::string::npos || name_end + 2 >= text.size() || text[name_end + 2] != 'S')
    return false;
#ifdef SYS_futex_time64
  return fakes::SleepsIn(tid, "futex_", SYS_futex, SYS_futex_time64);
#else
  return fakes::SleepsIn(tid, "futex_", SYS_futex);
#endif
}

// Polls `done` until it holds or `limit` runs out (for states that have no
// event to wait on, such as threads ending).
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A locator with a constructed thread manager.
struct ManagerFixture {
  explicit ManagerFixture(uint32_t max_threads = 1000, uint32_t idle_ms = 60000) {
    locator = MakeTestObject<MiniLocator>();
    locator->AddFrameworkServices();
    EXPECT_EQ(kOk, threadpool::CreateThreadManagerInstance(locator.get(), IThreadManager::kIid,
                                                           manager.Ref()));
    auto construct = QueryInterfaceT<IThreadManagerConstruct>(manager.get());
    ThreadManagerSettings s{max_threads, idle_ms};
    EXPECT_EQ(kOk, construct->Construct(&s));
    locator->Add(IThreadManager::kIid, manager.get());
    locator->Add(IThreadPoolFactory::kIid, manager.get());
  }
  ~ManagerFixture() {
    manager.reset();
    locator->Clear();
  }
  intrusive_ptr<IThreadPool> MakePool(const ThreadPoolParams& p) {
    intrusive_ptr<IThreadPool> pool;
    EXPECT_EQ(kOk, services::CreateThreadPoolInstance(locator.get(), IThreadPool::kIid, pool.Ref()));
    if (pool) {
      EXPECT_EQ(kOk, pool->Initialize(&p, nullptr));
    }
    return pool;
  }
  intrusive_ptr<IThreadPool2> MakePool2(const ThreadPoolSettings& s, result_t expect = kOk) {
    intrusive_ptr<IThreadPool2> pool;
    auto factory = QueryInterfaceT<IThreadPoolFactory>(manager.get());
    EXPECT_EQ(expect, factory->CreateThreadPool(&s, nullptr, pool.Ref()));
    return pool;
  }

  intrusive_ptr<TestObject<MiniLocator>> locator;
  intrusive_ptr<IThreadManager> manager;
};

inline ThreadPoolSettings Settings2(uint32_t min, uint32_t max, uint32_t queue, uint32_t idle) {
  ThreadPoolSettings s;
  s.minimumThreads = min;
  s.maximumThreads = max;
  s.taskQueueMaxLength = queue;
  s.idleTimeout = idle;
  return s;
}

inline ThreadPoolParams Params(uint32_t min, uint32_t max, uint32_t queue, uint32_t idle = 100) {
  ThreadPoolParams p;
  p.MinimumThreads = min;
  p.MaximumThreads = max;
  p.TasksQueueMaxLen = queue;
  p.MaxIdleTimeout = idle;
  return p;
}

}  // namespace testing_threads
}  // namespace oxa
