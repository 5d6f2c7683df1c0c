#include <stdexcept>

#include "service/core/sdk_manager.h"

namespace service {

SdkManagerBase::SdkManagerBase() : observers_(std::make_shared<const ObserverSet>()) {}

void SdkManagerBase::Init() { throw std::runtime_error("not supported"); }

void SdkManagerBase::AddStatusObserver(IStatusObserver* observer) {
  if (initialised_.load()) {
    // A copy: the result may be edited while the observer reads it.
    const InitResult result = GetInitResult();
    observer->OnInitResult(&result);
  }
  std::lock_guard<std::mutex> lock(observerMutex_);
  auto next = std::make_shared<ObserverSet>(*observers_);
  next->insert(observer);
  observers_ = std::move(next);
}

void SdkManagerBase::RemoveStatusObserver(IStatusObserver* observer) {
  std::lock_guard<std::mutex> lock(observerMutex_);
  auto next = std::make_shared<ObserverSet>(*observers_);
  next->erase(observer);
  observers_ = std::move(next);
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
