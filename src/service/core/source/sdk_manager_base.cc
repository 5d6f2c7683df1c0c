#include <stdexcept>

#include "service/core/sdk_manager.h"

namespace service {

void RunningCalls::End(const void* target) {
  const auto range = calls_.equal_range(target);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == std::this_thread::get_id()) {
      calls_.erase(it);
      break;
    }
  }
  ended_.notify_all();
}

void RunningCalls::WaitForOthers(std::unique_lock<std::mutex>& lock, const void* target) {
  const std::thread::id self = std::this_thread::get_id();
  ended_.wait(lock, [&] {
    const auto range = calls_.equal_range(target);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second != self) return false;
    return true;
  });
}

SdkManagerBase::SdkManagerBase() : observers_(std::make_shared<const ObserverSet>()) {}

void SdkManagerBase::Init() { throw std::runtime_error("not supported"); }

void SdkManagerBase::AddStatusObserver(IStatusObserver* observer) {
  const auto insert = [&] {
    auto next = std::make_shared<ObserverSet>(*observers_);
    next->insert(observer);
    observers_ = std::move(next);
  };
  if (!initialised_.load()) {
    std::lock_guard<std::mutex> lock(observerMutex_);
    // The flag changes under this lock: still unset, the publication to come
    // includes this observer.
    if (!initialised_.load()) {
      insert();
      return;
    }
  }
  // Published already, without this observer: the result comes first, before
  // any other notification reaches it. A copy: it may be edited meanwhile.
  const InitResult result = GetInitResult();
  observer->OnInitResult(&result);
  std::lock_guard<std::mutex> lock(observerMutex_);
  insert();
}

void SdkManagerBase::PublishInitResult() {
  std::shared_ptr<const ObserverSet> observers;
  {
    // The flag and the snapshot change together: an observer is either in
    // this pass or gets the result when it is added.
    std::lock_guard<std::mutex> lock(observerMutex_);
    initialised_.store(true);
    observers = observers_;
  }
  const InitResult result = GetInitResult();
  auto tell = [&](IStatusObserver* o) { o->OnInitResult(&result); };
  NotifyEach(*observers, tell);
}

void SdkManagerBase::RemoveStatusObserver(IStatusObserver* observer) {
  std::unique_lock<std::mutex> lock(observerMutex_);
  auto next = std::make_shared<ObserverSet>(*observers_);
  next->erase(observer);
  observers_ = std::move(next);
  calls_.WaitForOthers(lock, observer);
}

bool SdkManagerBase::BeginCall(IStatusObserver* observer) const {
  std::lock_guard<std::mutex> lock(observerMutex_);
  if (observers_->count(observer) == 0) return false;
  calls_.Begin(observer);
  return true;
}

void SdkManagerBase::EndCall(IStatusObserver* observer) const {
  std::lock_guard<std::mutex> lock(observerMutex_);
  calls_.End(observer);
}

std::shared_ptr<const SdkManagerBase::ObserverSet> SdkManagerBase::SnapshotObservers() const {
  std::lock_guard<std::mutex> lock(observerMutex_);
  return observers_;
}

ISdkManager::InitResult SdkManagerBase::GetInitResult() const {
  std::lock_guard<std::mutex> lock(initResultMutex_);
  return initResult_;
}

}  // namespace service
