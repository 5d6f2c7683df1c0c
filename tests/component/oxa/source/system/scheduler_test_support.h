// Shared pieces of the scheduler tests and their child process: a scheduler
// over an XML storage (a file or a string), a manual clock, a recording
// receiver and a timer double that fires only when the test says so.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/framework_services.h"
#include "fakes/schedule_storage.h"
#include "oxa/object/factory.h"
#include "oxa/scheduler/next_run.h"
#include "oxa/scheduler/scheduler.h"
#include "oxa/serialization/module.h"
#include "oxa/serialization/xml_storage.h"
#include "oxa/system/datetime/posix/datetime.h"
#include "oxa/timer.h"

namespace scheduler_test {

using oxa::intrusive_ptr;
using oxa::result_t;
using oxa::datetime::kTicksPerSecond;

inline oxa::scheduler::ReceiverId Rid(uint8_t n) {
  oxa::scheduler::ReceiverId id;
  for (uint8_t i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(n + i);
  return id;
}

inline intrusive_ptr<oxa::IXmlStorageFactory> XmlFactory() {
  intrusive_ptr<oxa::IObjectFactory> factory;
  if (oxa::serialization::GetObjectFactory(nullptr, oxa::serialization::kClsidXmlStorageFactory,
                                           factory.Ref()) != oxa::kOk) {
    return nullptr;
  }
  intrusive_ptr<oxa::IXmlStorageFactory> xml;
  if (factory->CreateInstance(nullptr, oxa::IXmlStorageFactory::kIid, xml.Ref()) != oxa::kOk)
    return nullptr;
  return xml;
}

inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class ManualClock {
 public:
  explicit ManualClock(int64_t t) : now_(t) {}
  int64_t operator()() const { return now_.load(); }
  void Set(int64_t t) { now_.store(t); }
  void Advance(int64_t ticks) { now_.fetch_add(ticks); }
  oxa::scheduler::Clock AsClock() {
    return [this] { return now_.load(); };
  }

 private:
  std::atomic<int64_t> now_;
};

class RecordingReceiver : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                          public oxa::object::Ifaces<oxa::scheduler::IScheduleReceiver> {
 public:
  result_t OnSchedule(uint32_t scheduleId) noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[scheduleId];
    ++total_;
    changed_.notify_all();
    return oxa::kOk;
  }
  int Count(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[id];
  }
  // Waits (up to 10 s) until `n` deliveries in all were seen.
  bool WaitTotal(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return total_ >= n; });
  }

 protected:
  ~RecordingReceiver() = default;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint32_t, int> counts_;
  int total_ = 0;
};

// Holds what the scheduler arms; Fire runs the armed task in the caller's
// thread, as the timer's pool would.
class ManualTimer : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                    public oxa::object::Ifaces<oxa::ITimer> {
 public:
  result_t ScheduleOnce(oxa::IRunnable* task, uint32_t delay_ms) noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    task_ = task;
    delays_.push_back(delay_ms);
    return oxa::kOk;
  }
  result_t SchedulePeriodic(oxa::IRunnable*, uint32_t) noexcept override {
    return oxa::kErrNotImplemented;
  }
  result_t SchedulePeriodicUntil(oxa::IRunnable*, uint32_t, uint32_t) noexcept override {
    return oxa::kErrNotImplemented;
  }
  result_t Cancel(oxa::IRunnable* task) noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (task_.get() != task) return oxa::kFalse;
    task_.reset();
    return oxa::kOk;
  }
  // As the framework timer: waits for a run in progress, unless called
  // from that run.
  result_t CancelAndWait(oxa::IRunnable* task) noexcept override {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool scheduled = task_.get() == task;
    if (scheduled) task_.reset();
    const bool waits = running_ == task && runner_ != std::this_thread::get_id();
    if (waits) {
      ++cancelling_;
      ended_.notify_all();
    }
    ended_.wait(lock, [&] { return running_ != task || runner_ == std::this_thread::get_id(); });
    if (waits) --cancelling_;
    return scheduled ? oxa::kOk : oxa::kFalse;
  }
  // Waits (up to 10 s) until a CancelAndWait waits for a run in progress.
  bool WaitCancelling() {
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_.wait_for(lock, std::chrono::seconds(10), [&] { return cancelling_ > 0; });
  }

  bool Fire() {
    intrusive_ptr<oxa::IRunnable> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ended_.wait(lock, [&] { return running_ == nullptr; });  // one run at a time
      task = task_;
      if (!task) return false;
      running_ = task.get();
      runner_ = std::this_thread::get_id();
    }
    static_cast<void>(task->Run());
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = nullptr;
    ended_.notify_all();
    return true;
  }
  bool Armed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return task_ != nullptr;
  }
  std::vector<uint32_t> Delays() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delays_;
  }

 protected:
  ~ManualTimer() = default;

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  oxa::IRunnable* running_ = nullptr;
  std::thread::id runner_;
  int cancelling_ = 0;  // CancelAndWait calls waiting for a run
  intrusive_ptr<oxa::IRunnable> task_;
  std::vector<uint32_t> delays_;
};

// A framework locator with the schedule storage (an XML document in a file
// or in `text`) and, optionally, a manual timer.
class SchedulerServices {
 public:
  // `path` empty: the document lives in text().
  // `xml` is the string document's first content.
  explicit SchedulerServices(const std::string& path = std::string(), bool withTimer = true,
                             const std::string& xmlText = std::string()) {
    const std::u16string wide = Wide(xmlText);
    text_ = oxa::types::u16string_t(std::u16string_view(wide));
    intrusive_ptr<oxa::IXmlStorageFactory> xml = XmlFactory();
    const result_t r = path.empty() ? xml->OpenString(&text_, false, storage_.Ref())
                                    : xml->OpenFile(Wide(path).c_str(), false, storage_.Ref());
    if (r != oxa::kOk) throw oxa::CheckResultFailedException(__FILE__, __LINE__, r);
    storageId_ = fakes::RegisterScheduleStorage(locator_.locator(), storage_.get());
    if (withTimer) {
      timer_ = oxa::MakeObject<ManualTimer>();
      static_cast<void>(locator_.locator()->RegisterService(locator_.locator()->NextServiceId(),
                                                            timer_.get(), {oxa::ITimer::kIid}));
    }
  }

  oxa::IServiceLocator* get() const { return locator_.get(); }
  fakes::TestServiceLocator* locator() const { return locator_.locator(); }
  oxa::IStorage* storage() const { return storage_.get(); }
  ManualTimer* timer() const { return timer_.get(); }
  uint32_t storageId() const { return storageId_; }
  std::string text() const {
    std::string narrow;
    for (char16_t c : text_.view()) narrow += static_cast<char>(c);
    return narrow;
  }

 private:
  fakes::FrameworkLocator locator_;
  oxa::types::u16string_t text_;
  intrusive_ptr<oxa::IStorage> storage_;
  intrusive_ptr<oxa::Object<ManualTimer>> timer_;
  uint32_t storageId_ = 0;
};

inline intrusive_ptr<oxa::scheduler::IScheduler> MakeScheduler(oxa::IServiceLocator* locator,
                                                               oxa::scheduler::Clock clock,
                                                               result_t* code = nullptr) {
  intrusive_ptr<oxa::scheduler::IScheduler> s;
  const result_t r = oxa::scheduler::CreateScheduler(locator, std::move(clock),
                                                     oxa::scheduler::IScheduler::kIid, s.Ref());
  if (code != nullptr) *code = r;
  return s;
}

inline oxa::scheduler::SecondsSchedule Every(uint32_t seconds) {
  oxa::scheduler::SecondsSchedule s;
  s.timeType = 1;
  s.periodInSeconds = seconds;
  return s;
}

}  // namespace scheduler_test
