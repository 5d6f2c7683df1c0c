/*
 * Runs IRunnables after a delay, periodically, or periodically up to a limit. A dedicated timer
 * thread sleeps on an event until the earliest due time, then hands each due task to a thread pool
 * inside a TimerTaskWrapper. tasks_ holds each task's schedule and times_ orders the same tasks by
 * due time, while runs_ tracks occurrences already handed to the pool; mutex_ guards all three.
 * Each wrapper reports back through OnRunEnd. An occurrence that falls due while the previous one
 * is still queued or running is merged, and it runs once more only if it was the final one. refs_
 * counts public references, and the last one calls Destroy; keep_ is also held by every live
 * wrapper, so the object outlives late reports from the pool.
 */
#include "oxa/timer.h"

#include <time.h>

#include <atomic>
#include <map>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "oxa/exceptions.h"
#include "oxa/object/factory.h"
#include "oxa/posix/event.h"
#include "oxa/posix/thread.h"
#include "oxa/threadpool/thread_pool.h"

namespace oxa {
namespace services {
namespace {

// All bits set: this means no end for periodic tasks and no deadline for sleep_until_.
constexpr uint64_t kNever = ~uint64_t{0};

uint64_t MonotonicNs() noexcept {
  timespec ts{};
  // A failed clock read returns 0 rather than an error.
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Multiplies in 64 bits before dividing, so even the largest delay of about 4.29e9 ms fits; e.g.
// 1500 ms gives 1.5e9 ns.
uint64_t MsToNs(uint32_t ms) noexcept { return uint64_t{ms} * 1000000000u / 1000u; }

class Timer;
[[noreturn]] void ThrowTimerFailure(const char* file, int32_t line, result_t code,
                                    const char16_t* message);
// Set on a pool thread while one of a timer's wrappers runs, so Destroy can tell it is being
// called from that timer's own task.
thread_local const Timer* t_running_timer = nullptr;

// One occurrence handed to the pool: runs the task, then reports back.
class TimerTaskWrapper final : public IRunnable {
 public:
  TimerTaskWrapper(Timer* timer, IRunnable* task) noexcept;
  uint32_t AddRef() noexcept override { return static_cast<uint32_t>(refs_.fetch_add(1) + 1); }
  uint32_t Release() noexcept override;
  [[nodiscard]] result_t QueryInterface(iid_t iid, void** out) noexcept override {
    if (iid == 0 || iid == IRunnable::kIid) {
      *out = static_cast<IRunnable*>(this);
      AddRef();
      return kOk;
    }
    *out = nullptr;
    return kErrInterfaceNotSupported;
  }
  [[nodiscard]] result_t Run() override;

 private:
  friend class Timer;
  std::atomic<int32_t> refs_{0};
  Timer* timer_;
  // A counted reference. OnRunEnd takes it over and clears it, so Release drops it only if it is
  // still set.
  IRunnable* task_;
};

class Timer final : public ITimer {
 public:
  explicit Timer(IServiceLocator* locator) noexcept : locator_(locator) {
    // Paired with ObjectModuleUnlock in the destructor.
    ObjectModuleLock();
    static_cast<void>(detail::InitMutex(&mutex_, 1));
  }
  // Starts the timer thread; throws SystemException when it cannot.
  void Start();
  void AttachPool(IThreadPool* pool) noexcept { pool_ = pool; }
  IServiceLocator* locator() const noexcept { return locator_.get(); }

  uint32_t AddRef() noexcept override { return static_cast<uint32_t>(refs_.fetch_add(1) + 1); }
  // The last public reference runs Destroy. The memory is freed only when keep_ also reaches zero,
  // which may be later, from a wrapper.
  uint32_t Release() noexcept override {
    const int32_t n = refs_.fetch_sub(1) - 1;
    if (n == 0) Destroy();
    return static_cast<uint32_t>(n);
  }
  [[nodiscard]] result_t QueryInterface(iid_t iid, void** out) noexcept override {
    if (out == nullptr) return kErrInvalidArgument;
    if (iid == 0 || iid == ITimer::kIid) {
      *out = static_cast<ITimer*>(this);
      AddRef();
      return kOk;
    }
    *out = nullptr;
    return kErrInterfaceNotSupported;
  }

  [[nodiscard]] result_t ScheduleOnce(IRunnable* task, uint32_t delay) noexcept override {
    return Schedule(task, delay, 0, false);
  }
  [[nodiscard]] result_t SchedulePeriodic(IRunnable* task, uint32_t period) noexcept override {
    return Schedule(task, period, 0, true);
  }
  // Passes periodic as false: a nonzero until makes Schedule build a bounded series, while until 0
  // gives a single run after period.
  [[nodiscard]] result_t SchedulePeriodicUntil(IRunnable* task, uint32_t period,
                                               uint32_t until) noexcept override {
    return Schedule(task, period, until, false);
  }
  [[nodiscard]] result_t Cancel(IRunnable* task) noexcept override;
  [[nodiscard]] result_t CancelAndWait(IRunnable* task) noexcept override;

  void OnRunEnd(TimerTaskWrapper* wrapper) noexcept;
  // keep_ starts at 1 for the public lifetime, which Destroy gives up; each wrapper adds one, so
  // delete waits for the last wrapper.
  void Keep() noexcept { keep_.fetch_add(1); }
  void Unkeep() noexcept {
    if (keep_.fetch_sub(1) == 1) delete this;
  }

 private:
  struct ScheduledTask {
    IRunnable* task;  // counted
    // Period and times are nanoseconds on the monotonic clock.
    uint64_t period;
    uint64_t end;  // 0 once; kNever without end; else repeat while due < end
    uint64_t due;
  };
  // queued is the wrapper handed to the pool and not yet reported back. finishing keeps the last
  // one that reported, so CancelAndWait can still wait on it.
  struct RunState {
    IRunnable* task = nullptr;  // counted
    TimerTaskWrapper* queued = nullptr;
    TimerTaskWrapper* finishing = nullptr;
    // Set when the final occurrence came due while queued was busy; OnRunEnd then posts it once
    // more.
    bool rerun = false;
  };
  // References to drop once the main mutex is released.
  struct Garbage {
    std::vector<IObject*> items;
    void Add(IObject* p) {
      if (p != nullptr) items.push_back(p);
    }
    // Each caller declares this before its MutexLock, so it is destroyed after the lock and the
    // releases run unlocked.
    ~Garbage() {
      for (IObject* p : items) p->Release();
    }
  };

  ~Timer();
  void Destroy() noexcept;
  [[nodiscard]] result_t Schedule(IRunnable* task, uint32_t first, uint32_t until,
                                  bool periodic) noexcept;
  [[nodiscard]] result_t RemoveScheduled(IRunnable* task, Garbage& garbage) noexcept;
  void PostRun(IRunnable* task, RunState* state, bool final) noexcept;
  bool Post(IRunnable* task, RunState& state) noexcept;
  uint32_t ThreadProc() noexcept;

  std::atomic<int32_t> refs_{0};
  std::atomic<int32_t> keep_{1};  // the public lifetime plus one per wrapper
  intrusive_ptr<IServiceLocator> locator_;
  // Set once by Destroy under mutex_; it ends the thread loop and blocks further posting.
  bool stopping_ = false;
  // times_ holds one (due, task) pair per entry of tasks_, and Schedule, RemoveScheduled and the
  // thread loop keep the two in step.
  std::map<IRunnable*, ScheduledTask> tasks_;
  std::set<std::pair<uint64_t, IRunnable*>> times_;
  posix::ThreadControlBlock* thread_ = nullptr;
  // The due time the thread last went to sleep for, which Schedule compares against to decide
  // whether to wake it.
  uint64_t sleep_until_ = kNever;
  posix::Event wake_{true};
  pthread_mutex_t mutex_;
  intrusive_ptr<IThreadPool> pool_;
  // One entry per task with an occurrence handed to the pool; each entry holds its own counted
  // task reference.
  std::map<IRunnable*, RunState> runs_;
};

// Each wrapper holds its task, one keep_ count on the timer and a module lock, and Release gives
// all of them back when refs_ reaches zero.
TimerTaskWrapper::TimerTaskWrapper(Timer* timer, IRunnable* task) noexcept
    : timer_(timer), task_(task) {
  task_->AddRef();
  timer_->Keep();
  ObjectModuleLock();
}

uint32_t TimerTaskWrapper::Release() noexcept {
  const int32_t n = refs_.fetch_sub(1) - 1;
  if (n == 0) {
    if (task_ != nullptr) task_->Release();
    Timer* timer = timer_;
    // The timer pointer is copied before delete this, so the Unkeep that follows may be what
    // deletes the timer.
    delete this;
    timer->Unkeep();
    ObjectModuleUnlock();
  }
  return static_cast<uint32_t>(n);
}

result_t TimerTaskWrapper::Run() {
  struct Reporter {
    TimerTaskWrapper* self;
    const Timer* outer;
    // Runs on every exit from Run, restoring whatever t_running_timer held before this run and
    // then reporting to the timer.
    ~Reporter() {
      t_running_timer = outer;
      self->timer_->OnRunEnd(self);
    }
  } reporter{this, t_running_timer};
  t_running_timer = timer_;
  // A throwing task is still reported back (then the pool sees the throw).
  static_cast<void>(task_->Run());
  return kOk;
}

void Timer::Start() {
  // The event is made before the thread that waits on it. Either failure throws, and MakeTimer's
  // hold then releases the timer.
  result_t r = wake_.InitCondition();
  if (Failed(r)) ThrowTimerFailure(OXA_FILE, __LINE__, r, u"Can't create timer event");
  auto* body = new detail::ThreadRunnableMemFn<Timer, uint32_t>(this, &Timer::ThreadProc);
  r = posix::CreateThread(&thread_, body);
  if (Failed(r)) ThrowTimerFailure(OXA_FILE, __LINE__, r, u"Can't create timer thread");
}

Timer::~Timer() {
  pthread_mutex_destroy(&mutex_);
  ObjectModuleUnlock();
}

// Teardown order: under the lock, mark stopping_, wake the thread and drop every schedule. Then
// release the thread handle and wait for the pool to drain unless called from this timer's own
// run. Then drop all run state and the pool, and finally give up the public keep_ count.
void Timer::Destroy() noexcept {
  {
    Garbage garbage;
    detail::MutexLock lock(&mutex_);
    stopping_ = true;
    // Setting an event only raises its flag and wakes waiters; it cannot fail.
    static_cast<void>(wake_.Set());
    times_.clear();
    for (auto& entry : tasks_) garbage.Add(entry.second.task);
    tasks_.clear();
  }
  posix::ReleaseThreadHandle(thread_);
  thread_ = nullptr;
  // From one of our own runs the pool cannot drain (that run is in it); the
  // wrappers keep this object alive until they have reported back.
  if (pool_ != nullptr && t_running_timer != this) static_cast<void>(pool_->WaitAll());
  {
    Garbage garbage;
    detail::MutexLock lock(&mutex_);
    for (auto& entry : runs_) {
      garbage.Add(entry.second.task);
      garbage.Add(entry.second.queued);
      garbage.Add(entry.second.finishing);
    }
    runs_.clear();
  }
  pool_.reset();
  Unkeep();
}

result_t Timer::Schedule(IRunnable* task, uint32_t first, uint32_t until, bool periodic) noexcept {
  // A zero delay is allowed only for a one-shot; periodic and bounded schedules need a nonzero
  // period.
  if (first == 0 && (periodic || until != 0)) return kErrInvalidArgument;
  const uint64_t now = MonotonicNs();
  const uint64_t period = MsToNs(first);
  const uint64_t due = now + period;
  uint64_t end = 0;
  // Bounded example: first 100, until 300 gives end now+201 ms, so occurrences run at 100, 200 and
  // 300 (the last final). Without the +1 the series would stop at 200.
  if (periodic)
    end = kNever;
  else if (until != 0)
    end = now + MsToNs(static_cast<uint32_t>(until - first + 1u));
  detail::MutexLock lock(&mutex_);
  // Rescheduling a known task replaces its times and keeps its one counted reference; only a new
  // task gains a reference.
  auto found = tasks_.find(task);
  const bool is_new = found == tasks_.end();
  ScheduledTask old{};
  try {
    if (is_new) {
      found = tasks_.emplace(task, ScheduledTask{task, period, end, due}).first;
      // The reference is taken after the emplace succeeds, so a throwing emplace has nothing to
      // release.
      task->AddRef();
    } else {
      old = found->second;
      times_.erase({old.due, task});
      found->second.period = period;
      found->second.end = end;
      found->second.due = due;
    }
    try {
      times_.emplace(due, task);
    } catch (...) {
      if (is_new) {
        tasks_.erase(found);
        task->Release();
      } else {
        found->second = old;
        times_.emplace(old.due, task);  // the node was just freed: fits again
      }
      throw;
    }
  } catch (const std::bad_alloc&) {
    return kErrOutOfMemory;
  } catch (...) {
    return kErrUnspecifiedError;
  }
  // The lock is still held here. E.g. with the thread sleeping until t+500 ms, a new task due at
  // t+200 ms wakes it; one due at t+900 ms is left for the thread to find when it wakes at t+500
  // ms.
  if (due < sleep_until_ || sleep_until_ == kNever || sleep_until_ < now) return wake_.Set();
  return kOk;
}

result_t Timer::RemoveScheduled(IRunnable* task, Garbage& garbage) noexcept {
  auto found = tasks_.find(task);
  // A task that is not in tasks_ returns MakeResult(1) and changes nothing.
  if (found == tasks_.end()) return MakeResult(1);
  times_.erase({found->second.due, task});
  garbage.Add(found->second.task);
  tasks_.erase(found);
  // Wakes the thread so it recomputes its sleep from the remaining times_.
  return wake_.Set();
}

result_t Timer::Cancel(IRunnable* task) noexcept {
  Garbage garbage;
  detail::MutexLock lock(&mutex_);
  return RemoveScheduled(task, garbage);
}

// Removes the schedule and then the run state, taking an extra reference on the queued wrapper (or
// else the last one that reported) so the wrapper can be cancelled or waited on after the lock and
// the garbage are gone.
result_t Timer::CancelAndWait(IRunnable* task) noexcept {
  TimerTaskWrapper* wrapper = nullptr;
  result_t r;
  {
    Garbage garbage;
    detail::MutexLock lock(&mutex_);
    r = RemoveScheduled(task, garbage);
    if (Failed(r)) return r;
    auto run = runs_.find(task);
    if (run != runs_.end()) {
      RunState& s = run->second;
      wrapper = s.queued != nullptr ? s.queued : s.finishing;
      if (wrapper != nullptr) wrapper->AddRef();
      garbage.Add(s.task);
      garbage.Add(s.queued);
      garbage.Add(s.finishing);
      runs_.erase(run);
    }
  }
  // The pool is called after mutex_ is released. The wrapper's own OnRunEnd takes mutex_, so
  // waiting while holding it would block that report.
  if (wrapper == nullptr) return r;
  result_t c = kOk;
  if (pool_ != nullptr) {
    c = pool_->CancelTask(wrapper);
    if (c == 1) static_cast<void>(pool_->WaitTask(wrapper));
  }
  wrapper->Release();
  return c;
}

// Reference counts: the wrapper goes from 0 to 1 for this call, to 2 when the pool accepts it and
// it is stored as state.queued, and back to 1. A refused wrapper drops from 1 to 0 and is deleted
// here.
bool Timer::Post(IRunnable* task, RunState& state) noexcept {
  auto* wrapper = new (std::nothrow) TimerTaskWrapper(this, task);
  if (wrapper == nullptr) return false;
  wrapper->AddRef();
  const bool posted = pool_ != nullptr && Succeeded(pool_->AddTask(wrapper, 0));
  if (posted) {
    wrapper->AddRef();
    if (state.queued != nullptr) state.queued->Release();
    state.queued = wrapper;
  }
  wrapper->Release();
  return posted;
}

// The thread loop calls this with state null: the task's existing RunState is reused, or a new one
// is made that holds its own task reference.
void Timer::PostRun(IRunnable* task, RunState* state, bool final) noexcept {
  if (stopping_) return;
  if (state != nullptr) {
    static_cast<void>(Post(task, *state));
    return;
  }
  auto run = runs_.find(task);
  if (run != runs_.end()) {
    if (run->second.queued != nullptr) {
      // Merged with the run in progress; a final occurrence runs once more.
      if (final) run->second.rerun = true;
      return;
    }
    static_cast<void>(Post(task, run->second));
    return;
  }
  // If the map insert throws, this occurrence is dropped.
  try {
    run = runs_.emplace(task, RunState{}).first;
  } catch (...) {
    return;
  }
  // The RunState's task reference is taken only after the insert succeeded, and both are undone if
  // the pool refuses the wrapper.
  task->AddRef();
  run->second.task = task;
  if (!Post(task, run->second)) {
    runs_.erase(run);
    task->Release();
  }
}

// Runs on the pool thread at the end of each wrapper's run. It takes over the wrapper's task
// reference, released through garbage after unlocking. If the wrapper is still the state's queued
// one, it is moved to finishing, and then either the pending rerun is posted or the state is
// erased.
void Timer::OnRunEnd(TimerTaskWrapper* wrapper) noexcept {
  IRunnable* task = wrapper->task_;
  wrapper->task_ = nullptr;
  Garbage garbage;
  garbage.Add(task);
  detail::MutexLock lock(&mutex_);
  auto run = runs_.find(task);
  // No state, or a state of a later occurrence while this run had been
  // withdrawn by CancelAndWait: nothing of this run is recorded.
  if (run == runs_.end() || run->second.queued != wrapper) return;
  RunState& s = run->second;
  // The wrapper that reported before this one is released, so finishing holds at most one.
  if (s.finishing != nullptr) garbage.Add(s.finishing);
  s.finishing = s.queued;
  s.queued = nullptr;
  // A pending rerun is posted unless the timer is stopping, and Post stores the new wrapper as
  // queued.
  if (s.rerun && !stopping_) {
    s.rerun = false;
    static_cast<void>(Post(task, s));
    return;
  }
  // Done with this task unless it was posted again meanwhile.
  if (s.queued == nullptr) {
    garbage.Add(s.task);
    garbage.Add(s.finishing);
    runs_.erase(run);
  } else if (s.finishing == wrapper) {
    garbage.Add(s.finishing);
    s.finishing = nullptr;
  }
}

// Holds mutex_ except while waiting. It takes due tasks from the front of times_ one at a time,
// reschedules or retires each, posts it, then sleeps until the next due time or a wake_ signal.
uint32_t Timer::ThreadProc() noexcept {
  try {
    pthread_mutex_lock(&mutex_);
    for (;;) {
      if (stopping_) break;
      const uint64_t now = MonotonicNs();
      uint64_t next = kNever;
      if (!tasks_.empty() && !times_.empty()) {
        const auto first = *times_.begin();
        next = first.first;
        if (now >= first.first) {
          IRunnable* task = first.second;
          ScheduledTask& s = tasks_.at(task);
          times_.erase(times_.begin());
          bool final;
          // Reschedules while the task is periodic, or while it is bounded and this occurrence is
          // due before end; a one-shot (end 0) is always final. Unbounded periodic tasks count
          // from now, so one woken 30 ms late with a period of 100 ms next falls due 130 ms after
          // its old due time.
          if (s.end == kNever || (s.end != 0 && s.due < s.end)) {
            // Limited runs follow their own grid, so a late wake-up neither
            // shifts nor eats the occurrences that remain before the limit.
            s.due = s.end == kNever ? now + s.period : s.due + s.period;
            times_.emplace(s.due, task);  // a throw ends the thread, nothing held
            // An extra reference keeps the task alive across PostRun; the final path reuses the
            // schedule's reference instead, and either one is dropped by the Release after
            // PostRun.
            task->AddRef();
            final = false;
          } else {
            tasks_.erase(task);  // the schedule's reference becomes ours
            final = true;
          }
          PostRun(task, nullptr, final);
          task->Release();
          continue;
        }
      }
      // Recorded before unlocking, so Schedule compares new due times against this sleep.
      sleep_until_ = next;
      pthread_mutex_unlock(&mutex_);
      result_t r;
      if (next == kNever) {
        r = wake_.Wait();
      } else {
        // Truncates to ms and adds 1 so a timeout does not end before the due time; e.g. 2.4e6 ns
        // gives 2.4 ms and a wait of 3 ms. Longer gaps are clamped to a fixed maximum.
        const double ms = static_cast<double>(next - now) / 1e9 * 1000.0;
        const uint32_t wait = ms < 1073741822.0 ? static_cast<uint32_t>(ms) + 1u : 0x3FFFFFFEu;
        r = wake_.TimedWait(wait);
      }
      pthread_mutex_lock(&mutex_);
      // A failed wait ends the thread, and the lock is released after the loop.
      if (Failed(r)) break;
    }
    pthread_mutex_unlock(&mutex_);
  } catch (...) {
    pthread_mutex_unlock(&mutex_);
  }
  return 0;
}

[[noreturn]] void ThrowTimerFailure(const char* file, int32_t line, result_t code,
                                    const char16_t* message) {
  throw SystemException(file, line, code, exception_string_t(message));
}

// A private priority pool made through its class factory.
intrusive_ptr<IThreadPool> CreateOwnThreadPool(IServiceLocator* locator) {
  ThreadPoolParams p;
  p.MinimumThreads = 1;
  p.MaximumThreads = 64;
  p.DefaultThreadPriority = 0;
  p.AllowTerminating = false;
  p.TerminateTimeout = 0;
  p.YieldTimeout = 0;
  p.TasksQueueMaxLen = 0x1000000u;
  p.MaxIdleTimeout = 1000;
  intrusive_ptr<IThreadPool> pool;
  ThreadPoolCreationStep step = ThreadPoolCreationStep::kFactory;
  // step reports how far creation got, and kTexts is indexed by its value to pick the message.
  const result_t r = CreateConstructedThreadPool(locator, p, &pool, &step);
  if (Failed(r)) {
    static const char16_t* const kTexts[] = {u"failed to get ThreadPool1 factory", u"failed to create ThreadPool1 instance",
                                             u"failed to get IThreadPool1Construct iface",
                                             u"failed to construct ThreadPool1 instance"};
    ThrowTimerFailure(OXA_FILE, __LINE__, r, kTexts[static_cast<int>(step)]);
  }
  return pool;
}

// Any throw from the thread start, pool creation or locator lookup becomes
// TraceConstructionFailure's result, and unwinding hold releases the timer so Destroy runs.
[[nodiscard]] result_t MakeTimer(IServiceLocator* locator, bool own_pool, iid_t iid,
                                 void** out) noexcept {
  if (out == nullptr) return kErrInvalidArgument;
  *out = nullptr;
  try {
    auto* timer = new Timer(locator);
    intrusive_ptr<ITimer> hold(timer);  // a failure below destroys it normally
    timer->Start();
    intrusive_ptr<IThreadPool> pool;
    if (own_pool) {
      pool = CreateOwnThreadPool(locator);
    } else {
      const result_t r = locator == nullptr
                             ? kErrInterfaceNotSupported
                             : locator->GetInterface(IThreadPool::kIid, 0, pool.Ref());
      if (Failed(r)) throw GetInterfaceException(IThreadPool::kIid, OXA_FILE, __LINE__, r);
    }
    timer->AttachPool(pool.get());
    // QueryInterface adds the caller's reference before hold drops its own.
    return timer->QueryInterface(iid, out);
  } catch (...) {
    return detail::TraceConstructionFailure(locator, kObjectConstructionFailedText);
  }
}

}  // namespace

// The two entry points differ only in where the pool comes from.
result_t CreateTimerWithOwnThreadPool(IServiceLocator* locator, iid_t iid, void** out) noexcept {
  return MakeTimer(locator, true, iid, out);
}

result_t CreateTimerWithServiceLocatorThreadPool(IServiceLocator* locator, iid_t iid,
                                                 void** out) noexcept {
  return MakeTimer(locator, false, iid, out);
}

}  // namespace services
}  // namespace oxa
