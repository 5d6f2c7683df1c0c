// A recording SDK manager for the tests of the service's served objects: it
// keeps the status observers as the service does (SdkManagerBase), records
// every command it gets with its arguments, answers with values a test sets,
// and raises notifications on request. Thread-safe; WaitFor blocks until a
// recorded command appears.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/core/sdk_manager.h"

namespace fakes {

class FakeSdkManager : public service::SdkManagerBase {
 public:
  using AppTaskInfo = service::AppTaskInfo;

  explicit FakeSdkManager(oxa::IServiceLocator* locator = nullptr) : locator_(locator) {}

  // The lines recorded so far, e.g. "StartScan 2 [/] null".
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Waits until a recorded line equals `call`.
  bool WaitFor(const std::string& call, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& c : calls_)
        if (c == call) return true;
      return false;
    });
  }
  // Waits until the status observers number `count` (changes are recorded).
  bool WaitForObserverCount(size_t count, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return StatusObserverCount() == count; });
  }
  // The journal observer registered last; null when there is none.
  IJournalEventsObserver* JournalObserver() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return journals_.empty() ? nullptr : journals_.back();
  }
  size_t StatusObserverCount() const { return SnapshotObservers()->size(); }

  // Start-up finished with `result`: observers added later get it at once.
  void FinishStartUp(const InitResult& result) {
    EditInitResult([&](InitResult& r) { r = result; });
    SetInitialised();
  }
  template <class Call>
  void Notify(Call&& call) {
    NotifyStatusObservers(std::forward<Call>(call));
  }

  // Answers. `onStartScan` runs inside StartScan, on its caller's thread;
  // `onGetState` inside GetState once its answer is read, on its caller's.
  std::function<void()> onStartScan;
  std::function<void()> onGetState;
  bool taskPending = false;
  ScanReport lastScanReport;
  SdkState state = SdkState::Idle;
  int32_t lockResult = 1;
  // Non-empty: the signature checks throw std::runtime_error with this text.
  std::string verifyThrows;
  int32_t verifyResult = 0;
  int32_t verificationCode = 0;
  std::string verificationText;

  // How many objects asked for the locator (every served object does once).
  int LocatorRequests() const { return locatorRequests_.load(); }

  void Init() override { Record("Init"); }
  // Not recorded, but wakes WaitForObserverCount.
  void AddStatusObserver(IStatusObserver* observer) override {
    SdkManagerBase::AddStatusObserver(observer);
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_all();
  }
  void RemoveStatusObserver(IStatusObserver* observer) override {
    SdkManagerBase::RemoveStatusObserver(observer);
    Record("RemoveStatusObserver");
  }
  void SetJournalObserver(IJournalEventsObserver* observer) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      journals_.clear();
      if (observer) journals_.push_back(observer);
    }
    Record(observer ? "SetJournalObserver set" : "SetJournalObserver null");
  }
  // Several clients' observers, recorded as the single observer's calls.
  void AddJournalObserver(IJournalEventsObserver* observer) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (std::find(journals_.begin(), journals_.end(), observer) == journals_.end())
        journals_.push_back(observer);
    }
    Record("SetJournalObserver set");
  }
  void RemoveJournalObserver(IJournalEventsObserver* observer) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      journals_.erase(std::remove(journals_.begin(), journals_.end(), observer), journals_.end());
    }
    Record("SetJournalObserver null");
  }
  size_t JournalObserverCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return journals_.size();
  }
  bool IsJournalObserver(IJournalEventsObserver* observer) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(journals_.begin(), journals_.end(), observer) != journals_.end();
  }
  bool StartScan(AppTaskInfo::EventInitiator initiator, const std::vector<std::string>& roots,
                 scanner::IScannerObserver* observer) override {
    std::string line = "StartScan " + std::to_string(initiator) + " [";
    for (size_t k = 0; k < roots.size(); ++k) line += (k ? " " : "") + roots[k];
    Record(line + (observer ? "] observer" : "] null"));
    if (onStartScan) onStartScan();
    return true;
  }
  void StopScan() override { Record("StopScan"); }
  bool IsTaskPending(AppTaskInfo::TaskType type) override {
    Record("IsTaskPending " + std::to_string(type));
    return taskPending;
  }
  ScanReport GetLastScanReport() override { return lastScanReport; }
  oxa::IServiceLocator* GetServiceLocator() override {
    ++locatorRequests_;
    return locator_;
  }
  bool StartUpdate(AppTaskInfo::EventInitiator initiator,
                   zemsdk::IUpdateEventsListener* listener) override {
    Record("StartUpdate " + std::to_string(initiator) + (listener ? " listener" : " null"));
    return true;
  }
  void StopUpdate() override { Record("StopUpdate"); }
  SdkState GetState() override {
    const SdkState answer = state;
    if (onGetState) onGetState();
    return answer;
  }
  int32_t VerifyFileSignature(const std::string& path) override {
    Record("VerifyFileSignature " + path);
    if (!verifyThrows.empty()) throw std::runtime_error(verifyThrows);
    return verifyResult;
  }
  int32_t GetVerificationResult(int32_t flag, std::string& text) override {
    Record("GetVerificationResult " + std::to_string(flag));
    if (!verifyThrows.empty()) throw std::runtime_error(verifyThrows);
    text = verificationText;
    return verificationCode;
  }
  void RefreshScanSchedule(service::settings::Schedule, int32_t, int32_t, int32_t, int32_t,
                           bool) override {}
  void RefreshUpdateSchedule(service::settings::Schedule, int32_t, int32_t, int32_t) override {}
  void FetchJournalEvents(uint64_t start, uint64_t count) override {
    Record("FetchJournalEvents " + std::to_string(start) + " " + std::to_string(count));
  }
  void RequestJournalRowsCount() override { Record("RequestJournalRowsCount"); }
  void RequestLastJournalEvent(const std::vector<uint32_t>& types) override {
    std::string line = "RequestLastJournalEvent";
    for (uint32_t t : types) line += " " + std::to_string(t);
    Record(line);
  }
  void FetchJournalEventsFor(IJournalEventsObserver* to, uint64_t start, uint64_t count) override {
    Record(Target(to) + "FetchJournalEvents " + std::to_string(start) + " " +
           std::to_string(count));
  }
  void RequestJournalRowsCountFor(IJournalEventsObserver* to) override {
    Record(Target(to) + "RequestJournalRowsCount");
  }
  void RequestLastJournalEventFor(IJournalEventsObserver* to,
                                  const std::vector<uint32_t>& types) override {
    std::string line = Target(to) + "RequestLastJournalEvent";
    for (uint32_t t : types) line += " " + std::to_string(t);
    Record(line);
  }
  // How a targeted journal request is recorded: "to <n> " before the line, n
  // the observer's place among the journal observers (-1 when it is none).
  std::string Target(IJournalEventsObserver* to) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = std::find(journals_.begin(), journals_.end(), to);
    return "to " + std::to_string(it == journals_.end() ? -1 : it - journals_.begin()) + " ";
  }
  void Reserved() override {}
  int32_t LockFile() override {
    Record("LockFile");
    return lockResult;
  }
  bool IsAnonymousIpcAllowed() override { return true; }

 private:
  void Record(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(line);
    cv_.notify_all();
  }

  oxa::IServiceLocator* locator_;
  std::atomic<int> locatorRequests_{0};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<IJournalEventsObserver*> journals_;
};

}  // namespace fakes
