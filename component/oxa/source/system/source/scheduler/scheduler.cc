// The scheduler facade and its implementation.
#include "oxa/scheduler/scheduler.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "metainfo/system_descriptors.h"
#include "oxa/exceptions.h"
#include "oxa/object/factory.h"
#include "oxa/object/service_strategy.h"
#include "oxa/scheduler/next_run.h"
#include "oxa/serialization/storage.h"
#include "oxa/system/datetime/posix/datetime.h"
#include "oxa/threadpool/thread_pool.h"
#include "oxa/timer.h"
#include "schedule_table.h"

namespace oxa {
namespace scheduler {
namespace {

// Sixty seconds in clock ticks. SaveIfDue writes a dirty table at most once per this gap.
constexpr int64_t kSaveInterval = 60 * datetime::kTicksPerSecond;

// Maps the exception currently being handled to a result code, so it is only meaningful inside a
// catch block.
[[nodiscard]] result_t CurrentCode() noexcept { return GetCurrentExceptionResult(); }

// The window check of a due run, in the schedule's own time (local or UTC).
[[nodiscard]] result_t CheckWindow(int64_t t, const ScheduleBase& base, int64_t* out) {
  // Duration 0 means no window, and t passes unchanged. Otherwise t at or past scheduleTo fails; t
  // before the window start returns kFalse with out set to that start; and t inside the window
  // returns kOk with t.
  const ScheduleConditions& c = base.conditions;
  if (c.duration == 0) {
    *out = t;
    return kOk;
  }
  // A scheduleTo of 0 or less sets no end.
  if (c.scheduleTo > 0 && t >= c.scheduleTo) return kErrNotMatched;
  int64_t start = 0;
  // WindowStart works in posix time, so t is converted to posix time and the start is converted
  // back for out.
  if (Failed(WindowStart(base, false, datetime::posix::ToPosixTime(t), &start)))
    return kErrNotMatched;
  if (datetime::posix::ToPosixTime(t) < start) {
    *out = datetime::FromPosixTime(start);
    return kFalse;
  }
  *out = t;
  return kOk;
}

// Internal interface through which pool tasks hand a due record back to the implementation. Its
// protected destructor forbids deletion through it.
class IProcessSchedule : public IObject {
 public:
  [[nodiscard]] virtual result_t ProcessSchedule(const DueRecord& due) = 0;

 protected:
  ~IProcessSchedule() = default;
};

class SchedulerImpl;

// Timer callback object. A single instance is made in Init and reused for every arming, which lets
// Cancel and CancelAndWait name it.
class SchedulerTimerTask : public ObjectRootEx<NoServiceStrategy>,
                           public object::Ifaces<IRunnable> {
 public:
  explicit SchedulerTimerTask(SchedulerImpl* impl) : impl_(impl) {}
  [[nodiscard]] result_t Run() noexcept override;

 protected:
  ~SchedulerTimerTask() = default;

 private:
  SchedulerImpl* impl_;  // outlives the task's runs: Stop waits for them
};

// Pool task for one due record in concurrent mode; it keeps its own copy of the record.
class SchedulerCallbackTask : public ObjectRootEx<NoServiceStrategy>,
                              public object::Ifaces<IRunnable> {
 public:
  SchedulerCallbackTask(SchedulerImpl* impl, const DueRecord& due) : impl_(impl), due_(due) {}
  [[nodiscard]] result_t Run() noexcept override;

 protected:
  ~SchedulerCallbackTask() = default;

 private:
  SchedulerImpl* impl_;
  DueRecord due_;
};

// Owns the table and the registry. Reached only through the facade and the
// two tasks, which hold it directly: it answers no interface id.
class SchedulerImpl : public ObjectRootEx<AllocatorTracerLocatorStrategy>, public IProcessSchedule {
 public:
  using interfaces = InterfaceList<>;

  explicit SchedulerImpl(IServiceLocator* locator) : ObjectRootEx(locator) {}

  // Stops and saves only after a successful Init. Holding processingMutex_ makes it wait for a
  // pass running on another thread to finish first, and any exception is swallowed.
  ~SchedulerImpl() {
    if (!loaded_) return;  // a failed creation leaves the storage as it was
    std::lock_guard<std::recursive_mutex> processing(processingMutex_);
    try {
      static_cast<void>(Stop());
      static_cast<void>(Save());
    } catch (...) {
    }
  }

  [[nodiscard]] result_t Init(Clock clock) noexcept {
    try {
      // An empty clock falls back to datetime::Now; every later time read goes through clock_.
      clock_ = clock ? std::move(clock) : Clock(&datetime::Now);
      const int64_t now = clock_();
      nextSave_ = now + kSaveInterval;
      // The table gets the same now that Load later computes runs against, so createdAt_ and the
      // first runs agree.
      table_ = std::make_unique<ScheduleTable>(GetAllocator(), &registry_, now);
      intrusive_ptr<IStorage> storage;
      intrusive_ptr<IStorageSerializer> serializer;
      result_t r = Services(&storage, &serializer);
      if (Failed(r)) return r;
      timerTask_ = MakeObject<SchedulerTimerTask>(this);
      r = table_->Load(storage.get(), serializer.get(), now);
      // kErrNotFound from Load counts as an empty store.
      if (r == kErrNotFound) r = kOk;
      // loaded_ gates the destructor's Stop and Save.
      loaded_ = Succeeded(r);
      return r;
    } catch (...) {
      return CurrentCode();
    }
  }

  // Runs on a pool thread. It delivers without a window check, then lets Reschedule re-arm the
  // timer for the new earliest run. Errors are dropped and kOk is always returned.
  [[nodiscard]] result_t ProcessSchedule(const DueRecord& due) noexcept override {
    try {
      Deliver(due);
      static_cast<void>(Reschedule(false));
    } catch (...) {
    }
    return kOk;
  }

  // armed_ is cleared first so the Reschedule below arms again. The timer is copied under the lock
  // and cancelled outside it, which drops any pending firing before the pass.
  void OnTimer() noexcept {
    try {
      intrusive_ptr<ITimer> timer;
      {
        std::lock_guard<std::recursive_mutex> lock(stateMutex_);
        timer = timer_;
        armed_ = false;
      }
      if (timer) static_cast<void>(timer->Cancel(timerTask_.get()));
      static_cast<void>(ProcessDue());
      static_cast<void>(Reschedule(false));
    } catch (...) {
    }
  }

  // --- operations behind the facade ---------------------------------------

  [[nodiscard]] result_t RegisterReceiver(const ReceiverId& id,
                                          IScheduleReceiver* receiver) noexcept {
    // Registering wakes rows parked for this id. The forced reschedule may then process them at
    // once when the scheduler is stopped and they are due.
    if (receiver == nullptr) return kErrInvalidArgument;
    return Guarded([&] {
      registry_.Register(id, receiver);
      table_->WakeWaiting(id, clock_());
      static_cast<void>(Reschedule(true));
      return kOk;
    });
  }

  [[nodiscard]] result_t UnregisterReceiver(const ReceiverId& id) noexcept {
    return Guarded([&] {
      registry_.Unregister(id);
      return Reschedule(true);
    });
  }

  [[nodiscard]] result_t GetReceivers(std::vector<ReceiverId>* out) noexcept {
    if (out == nullptr) return kErrInvalidArgument;
    return Guarded([&] {
      registry_.List(out);
      return kOk;
    });
  }

  [[nodiscard]] result_t GetReceiver(const ReceiverId& id, IScheduleReceiver** out) noexcept {
    return Guarded([&] {
      intrusive_ptr<IScheduleReceiver> found = registry_.Find(id);
      if (!found) return kErrNotFound;
      if (out != nullptr) *out = found.Detach();
      return kOk;
    });
  }

  [[nodiscard]] result_t SetSchedule(const ReceiverId& id, uint32_t scheduleId,
                                     const ScheduleBase* schedule) noexcept {
    if (schedule == nullptr) return kErrInvalidArgument;
    // The descriptor comes from the schedule's dynamic kind, so a kind without a descriptor is
    // refused before the table is touched.
    const SerObjDescriptor* type = FindSystemDescriptor(ScheduleKindTypeId(*schedule));
    if (type == nullptr) return kErrInvalidArgument;
    return Guarded([&] {
      table_->Set(id, scheduleId, *schedule, type, clock_());
      static_cast<void>(Reschedule(true));
      return kOk;
    });
  }

  [[nodiscard]] result_t RemoveSchedule(const ReceiverId& id, uint32_t scheduleId) noexcept {
    return Guarded([&] {
      table_->Remove(id, scheduleId);
      static_cast<void>(Reschedule(true));
      return kOk;
    });
  }

  [[nodiscard]] result_t GetSchedule(const ReceiverId& id, uint32_t scheduleId,
                                     anyptr_t* out) noexcept {
    return Guarded([&] { return table_->Get(id, scheduleId, out); });
  }

  [[nodiscard]] result_t GetSchedules(const ReceiverId& id,
                                      std::vector<ScheduleDescriptor>* out) noexcept {
    if (out == nullptr) return kErrInvalidArgument;
    return Guarded([&] {
      table_->List(id, out);
      return kOk;
    });
  }

  // Only arms the timer; due rows wait for its firing or for a ProcessDue call.
  [[nodiscard]] result_t Start() noexcept {
    return Guarded([&] {
      {
        std::lock_guard<std::recursive_mutex> lock(stateMutex_);
        running_ = true;
      }
      return Reschedule(false);
    });
  }

  // running_ is cleared under stateMutex_ before cancelling, so ArmTimer cannot re-arm afterwards.
  // The timer and pool are copied out and waited on without the lock, because OnTimer on the timer
  // thread takes stateMutex_ itself.
  [[nodiscard]] result_t Stop() noexcept {
    return Guarded([&] {
      intrusive_ptr<ITimer> timer;
      {
        std::lock_guard<std::recursive_mutex> lock(stateMutex_);
        running_ = false;
        timer = timer_;
      }
      if (timer) {
        static_cast<void>(timer->CancelAndWait(timerTask_.get()));
        std::lock_guard<std::recursive_mutex> lock(stateMutex_);
        armed_ = false;
      }
      intrusive_ptr<IThreadPool> pool;
      {
        std::lock_guard<std::recursive_mutex> lock(poolMutex_);
        pool = pool_;
      }
      if (pool) {
        static_cast<void>(pool->CancelAllAndWait());
        static_cast<void>(pool->WaitAll());
      }
      return kOk;
    });
  }

  // Unlike SetSettings, Construct also reschedules, which may run a due pass at once when the
  // scheduler is stopped.
  [[nodiscard]] result_t Construct(const SchedulerSettings* settings) noexcept {
    if (settings == nullptr) return kErrInvalidArgument;
    return Guarded([&] {
      {
        std::lock_guard<std::recursive_mutex> lock(stateMutex_);
        concurrent_ = settings->asyncConcurrentSchedulesProcessing;
      }
      return Reschedule(true);
    });
  }

  [[nodiscard]] result_t SetSettings(const SchedulerSettings* settings) noexcept {
    if (settings == nullptr) return kErrInvalidArgument;
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    concurrent_ = settings->asyncConcurrentSchedulesProcessing;
    return kOk;
  }

  [[nodiscard]] result_t GetSettings(SchedulerSettings* out) noexcept {
    if (out == nullptr) return kErrInvalidArgument;
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    out->asyncConcurrentSchedulesProcessing = concurrent_;
    return kOk;
  }

  [[nodiscard]] result_t ProcessDue() noexcept {
    // try_lock makes a caller on another thread return at once while a pass runs. On the same
    // thread the recursive mutex lets try_lock succeed, and inPass_ then turns the nested call
    // away.
    if (!processingMutex_.try_lock()) return kOk;  // a pass is running; it reschedules afterwards
    std::lock_guard<std::recursive_mutex> processing(processingMutex_, std::adopt_lock);
    // A receiver that changes schedules during the pass comes back here on
    // the same thread: the running pass picks the change up.
    if (inPass_) return kOk;
    inPass_ = true;
    // Guarded catches everything, so inPass_ is always cleared after the pass.
    const result_t r = Guarded([&] { return Pass(); });
    inPass_ = false;
    return r;
  }

 private:
  template <class F>
  [[nodiscard]] result_t Guarded(F f) noexcept {
    try {
      return f();
    } catch (...) {
      return CurrentCode();
    }
  }

  // Looks up storage and serializer on each call; if either is null the result is
  // kErrInterfaceNotSupported.
  [[nodiscard]] result_t Services(intrusive_ptr<IStorage>* storage,
                                  intrusive_ptr<IStorageSerializer>* serializer) {
    IServiceLocator* locator = GetServiceLocator();
    result_t r = locator->GetInterface(kScheduleStorageIid, 0, storage->Ref());
    if (Failed(r)) return r;
    r = locator->GetInterface(IStorageSerializer::kIid, 0, serializer->Ref());
    if (Failed(r)) return r;
    return *storage && *serializer ? kOk : kErrInterfaceNotSupported;
  }

  // One pass reads concurrent_ once, collects due rows, and hands each row to the pool or delivers
  // it here. In sequential mode a row outside its window, including one before its window start,
  // is marked not delivered rather than delivered.
  [[nodiscard]] result_t Pass() {
    bool concurrent;
    {
      std::lock_guard<std::recursive_mutex> lock(stateMutex_);
      concurrent = concurrent_;
    }
    const int64_t now = clock_();
    std::vector<DueRecord> due;
    table_->CollectDue(now, &due);
    if (concurrent) {
      intrusive_ptr<IThreadPool> pool;
      const result_t r = EnsurePool(&pool);
      if (Failed(r)) {
        // Nothing was handed out: the rows must not stay marked as on their way.
        for (const DueRecord& d : due) table_->MarkNotDelivered(d.row, now);
        return r;
      }
      // nextWake_ is set to the rebuilt earliest before deliveries. The closing Reschedule
      // therefore sees a change only if deliveries moved the earliest run.
      SetNextWake(table_->earliest());
      for (const DueRecord& d : due) {
        intrusive_ptr<IRunnable> task(MakeObject<SchedulerCallbackTask>(this, d));
        // A task the pool refuses is marked not delivered, so its row does not stay in delivery.
        if (Failed(pool->AddTask(task.get(), 0))) table_->MarkNotDelivered(d.row, now);
      }
      SetNextWake(table_->earliest());
    } else {
      SetNextWake(table_->earliest());
      for (const DueRecord& d : due) {
        int64_t ignored = 0;
        // ConditionsOf copies the base under the table's lock, and the window is checked against
        // now as a UTC stamp.
        if (CheckWindow(datetime::FromPosixTime(now), table_->ConditionsOf(d.row), &ignored) !=
            kOk) {
          table_->MarkNotDelivered(d.row, now);
        } else {
          Deliver(d);
        }
      }
    }
    return Reschedule(true);
  }

  void SetNextWake(int64_t t) {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    nextWake_ = t;
  }

  // The row is marked delivered before OnSchedule runs, so the callback sees its next run already
  // computed and may change its schedules. A receiver gone since collection leads to
  // MarkNotDelivered, which parks the row while the receiver stays unregistered.
  void Deliver(const DueRecord& d) {
    intrusive_ptr<IScheduleReceiver> receiver = registry_.Find(d.receiver);
    const int64_t now = clock_();
    if (!receiver) {
      table_->MarkNotDelivered(d.row, now);
      return;
    }
    table_->MarkDelivered(d.row, now);
    // The receiver's result is ignored. The counted pointer keeps the receiver alive through the
    // call even if it is unregistered meanwhile.
    static_cast<void>(receiver->OnSchedule(d.scheduleId));
  }

  // Creates the pool once, on the first concurrent pass, with up to 64 threads; later calls return
  // the same pool.
  [[nodiscard]] result_t EnsurePool(intrusive_ptr<IThreadPool>* out) {
    std::lock_guard<std::recursive_mutex> lock(poolMutex_);
    if (!pool_) {
      ThreadPoolParams p;
      p.MinimumThreads = 0;
      p.MaximumThreads = 64;
      p.DefaultThreadPriority = 0;
      p.AllowTerminating = false;
      p.TerminateTimeout = 0;
      p.YieldTimeout = 0;
      p.TasksQueueMaxLen = 0x1000000u;
      p.MaxIdleTimeout = 0;
      intrusive_ptr<IThreadPool> pool;
      const result_t r = services::CreateConstructedThreadPool(GetServiceLocator(), p, &pool);
      if (Failed(r)) return r;
      pool_ = pool;
    }
    *out = pool_;
    return kOk;
  }

  // If earliest is unchanged, the timer is armed only when running and not already armed. If
  // earliest changed, a running scheduler re-arms, and a stopped one processes inline only when
  // forced and already due. For example, stopped with earliest 500, now 600 and forced runs
  // ProcessDue. A save is attempted either way.
  [[nodiscard]] result_t Reschedule(bool forced) {
    bool arm = false;
    bool process = false;
    {
      std::lock_guard<std::recursive_mutex> lock(stateMutex_);
      const int64_t earliest = table_->earliest();
      if (earliest == nextWake_) {
        arm = running_ && !armed_;
      } else {
        nextWake_ = earliest;
        if (running_) {
          arm = true;
        } else {
          process = IsSetTime(earliest) && clock_() >= earliest;
        }
      }
    }
    result_t r = kOk;
    if (process && forced) r = ProcessDue();
    SaveIfDue();
    if (arm) return ArmTimer();
    return r;
  }

  [[nodiscard]] result_t ArmTimer() {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    // A run that decided to arm before Stop may get here after Stop withdrew
    // the task: arming now would fire the task into a stopped, perhaps
    // destroyed, scheduler. Stop clears running_ under this lock before it
    // cancels, so whatever is armed here is cancelled there.
    if (!running_) return kOk;
    // An armed timer is cancelled before scheduling again. The timer service is fetched from the
    // locator on first use.
    if (armed_) {
      static_cast<void>(timer_->Cancel(timerTask_.get()));
      armed_ = false;
    } else if (!timer_) {
      const result_t r = GetServiceLocator()->GetInterface(ITimer::kIid, 0, timer_.Ref());
      if (Failed(r)) return r;
      if (!timer_) return kErrInterfaceNotSupported;
    }
    // With no wake time the timer stays unarmed.
    if (!IsSetTime(nextWake_)) return kOk;
    // The delay comes from TimerDelayMs, which gives at least 100 for a due or near wake.
    const result_t r = timer_->ScheduleOnce(timerTask_.get(), TimerDelayMs(nextWake_, clock_()));
    if (Succeeded(r)) armed_ = true;
    return r;
  }

  void SaveIfDue() {
    {
      std::lock_guard<std::recursive_mutex> lock(stateMutex_);
      const int64_t now = clock_();
      // nextSave_ moves on before saving, so a failed save waits a full interval before the next
      // attempt.
      if (!table_->dirty() || now < nextSave_) return;
      nextSave_ = now + kSaveInterval;
    }
    static_cast<void>(Save());
  }

  [[nodiscard]] result_t Save() {
    intrusive_ptr<IStorage> storage;
    intrusive_ptr<IStorageSerializer> serializer;
    const result_t r = Services(&storage, &serializer);
    // The table's dirty flag is untouched here, so a later SaveIfDue retries.
    if (Failed(r)) return r;  // stays dirty
    return table_->Save(storage.get(), serializer.get());
  }

  // Time source for every now read in this class.
  Clock clock_;
  bool loaded_ = false;
  // Guards running_, timer_, armed_, concurrent_, nextWake_ and nextSave_.
  std::recursive_mutex stateMutex_;
  bool running_ = false;
  intrusive_ptr<ITimer> timer_;
  intrusive_ptr<Object<SchedulerTimerTask>> timerTask_;
  bool armed_ = false;
  bool concurrent_ = false;
  // The earliest run the timer was last set for; Reschedule compares the table's earliest with it.
  int64_t nextWake_ = kUnsetPosixTime;
  int64_t nextSave_ = 0;
  // Guards pool_ only.
  std::recursive_mutex poolMutex_;
  intrusive_ptr<IThreadPool> pool_;
  // Held for the length of a pass and by the destructor.
  std::recursive_mutex processingMutex_;
  bool inPass_ = false;  // guarded by processingMutex_
  ReceiverRegistry registry_;
  std::unique_ptr<ScheduleTable> table_;
};

result_t SchedulerTimerTask::Run() noexcept {
  impl_->OnTimer();
  return kOk;
}

result_t SchedulerCallbackTask::Run() noexcept { return impl_->ProcessSchedule(due_); }

using ImplObject = Object<SchedulerImpl, LocatorObjectFactory>;

// The facade: guards every call against shutdown and forwards it.
class Scheduler : public ObjectRootEx<AllocatorTracerLocatorStrategy>,
                  public object::Ifaces<IScheduler, ISchedulerConstruct, ISchedulerSettings,
                                        IScheduleConditionsChecker, IShutdown> {
 public:
  explicit Scheduler(IServiceLocator* locator) : ObjectRootEx(locator) {}

  // The implementation is created and initialised before impl_ is set, so no Call reaches a
  // half-initialised one. On failure it is released through hold.
  [[nodiscard]] result_t Init(Clock clock) noexcept {
    ImplObject* impl = nullptr;
    result_t r = LocatorObjectFactory::CreateObject<SchedulerImpl>(GetServiceLocator(), &impl);
    if (Failed(r)) return r;
    intrusive_ptr<ImplObject> hold(impl, false);
    r = impl->Init(std::move(clock));
    if (Failed(r)) return r;  // the new implementation goes with `hold`
    impl_ = std::move(hold);
    return kOk;
  }

  [[nodiscard]] result_t RegisterReceiver(const ReceiverId& id,
                                          IScheduleReceiver* receiver) noexcept override {
    return Call([&](SchedulerImpl* i) { return i->RegisterReceiver(id, receiver); });
  }
  [[nodiscard]] result_t UnregisterReceiver(const ReceiverId& id) noexcept override {
    return Call([&](SchedulerImpl* i) { return i->UnregisterReceiver(id); });
  }
  [[nodiscard]] result_t GetReceivers(std::vector<ReceiverId>* out) noexcept override {
    return Call([&](SchedulerImpl* i) { return i->GetReceivers(out); });
  }
  [[nodiscard]] result_t GetReceiver(const ReceiverId& id,
                                     IScheduleReceiver** out) noexcept override {
    return Call([&](SchedulerImpl* i) { return i->GetReceiver(id, out); });
  }
  [[nodiscard]] result_t SetSchedule(const ReceiverId& id, uint32_t scheduleId,
                                     const ScheduleBase* schedule) noexcept override {
    return Call([&](SchedulerImpl* i) { return i->SetSchedule(id, scheduleId, schedule); });
  }
  [[nodiscard]] result_t RemoveSchedule(const ReceiverId& id,
                                        uint32_t scheduleId) noexcept override {
    return Call([&](SchedulerImpl* i) { return i->RemoveSchedule(id, scheduleId); });
  }
  [[nodiscard]] result_t GetSchedule(const ReceiverId& id, uint32_t scheduleId,
                                     anyptr_t* out) noexcept override {
    return Call([&](SchedulerImpl* i) { return i->GetSchedule(id, scheduleId, out); });
  }
  [[nodiscard]] result_t GetSchedules(const ReceiverId& id,
                                      std::vector<ScheduleDescriptor>* out) noexcept override {
    return Call([&](SchedulerImpl* i) { return i->GetSchedules(id, out); });
  }
  [[nodiscard]] result_t Start() noexcept override {
    return Call([&](SchedulerImpl* i) { return i->Start(); });
  }
  [[nodiscard]] result_t Stop() noexcept override {
    return Call([&](SchedulerImpl* i) { return i->Stop(); });
  }
  [[nodiscard]] result_t ProcessDue() noexcept override {
    return Call([&](SchedulerImpl* i) { return i->ProcessDue(); });
  }
  [[nodiscard]] result_t Construct(const SchedulerSettings* settings) noexcept override {
    return Call([&](SchedulerImpl* i) { return i->Construct(settings); });
  }
  [[nodiscard]] result_t SetSettings(const SchedulerSettings* settings) noexcept override {
    return Call([&](SchedulerImpl* i) { return i->SetSettings(settings); });
  }
  [[nodiscard]] result_t GetSettings(SchedulerSettings* out) noexcept override {
    return Call([&](SchedulerImpl* i) { return i->GetSettings(out); });
  }
  // Checks a window with UTC conditions (timeType 1) and does not touch the table. Call serves
  // only as the shutdown gate.
  [[nodiscard]] result_t Check(const int64_t* t, const ScheduleConditions* conditions,
                               int64_t* out) noexcept override {
    if (t == nullptr || conditions == nullptr || out == nullptr) return kErrInvalidArgument;
    return Call([&](SchedulerImpl*) {
      try {
        ScheduleBase utc;
        utc.conditions = *conditions;
        utc.timeType = 1;
        return CheckWindow(*t, utc, out);
      } catch (...) {
        return CurrentCode();
      }
    });
  }

  [[nodiscard]] result_t Shutdown() noexcept override {
    // Only the first call proceeds; later calls return kFalse. It spins up to 1000 times, then
    // sleeps 1 ms, and repeats until no Call is in flight before releasing impl_.
    if (shutdown_.fetch_add(1) != 0) return kFalse;
    for (;;) {
      int spins = 0;
      while (active_.load() != 0 && spins < 1000) ++spins;
      if (active_.load() == 0) break;
      ::usleep(1000);
    }
    intrusive_ptr<ImplObject> impl = std::move(impl_);
    impl.reset();  // stops and saves
    return kOk;
  }

 protected:
  ~Scheduler() = default;

 private:
  template <class F>
  [[nodiscard]] result_t Call(F f) noexcept {
    // active_ is raised before shutdown_ is read. A call that passes the check is therefore
    // counted, and Shutdown waits for it before releasing impl_.
    active_.fetch_add(1);
    result_t r = kErrInvalidState;
    if (shutdown_.load() == 0 && impl_) r = f(impl_.get());
    active_.fetch_sub(1);
    return r;
  }

  std::atomic<int32_t> shutdown_{0};
  std::atomic<int32_t> active_{0};
  intrusive_ptr<ImplObject> impl_;
};

}  // namespace

// Returns distance/10000 as the delay, 100 for anything due or at most 999999 ticks away, and
// saturates at 0xFFFFFFFF. For example, a distance of 25,000,000 gives 2500.
uint32_t TimerDelayMs(int64_t nextWake, int64_t now) noexcept {
  if (nextWake <= now) return 100;
  const uint64_t distance = static_cast<uint64_t>(nextWake) - static_cast<uint64_t>(now);
  if (distance <= 999999) return 100;
  // Distances whose upper 32 bits exceed 9999 saturate before the division.
  if ((distance >> 32) > 9999) return 0xFFFFFFFFu;
  const uint64_t ms = distance / 10000;
  return ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(ms);
}

// The facade is created, initialised, then handed out for iid. A failed Init releases it and
// leaves out null.
result_t CreateScheduler(IServiceLocator* locator, Clock clock, iid_t iid, void** out) noexcept {
  if (out == nullptr) return kErrInvalidArgument;
  *out = nullptr;
  Object<Scheduler, LocatorObjectFactory>* facade = nullptr;
  result_t r = LocatorObjectFactory::CreateObject<Scheduler>(locator, &facade);
  if (Failed(r)) return r;
  r = facade->Init(std::move(clock));
  if (Failed(r)) {
    facade->Release();
    return r;
  }
  return detail::HandOut(facade, iid, out);
}

}  // namespace scheduler
}  // namespace oxa
