#include <stdexcept>

#include "service/core/sdk_manager.h"

namespace service {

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
    std::lock_guard<std::mutex> lock(observerMutex_);
    initialised_.store(true);
    observers = observers_;
  }
  const InitResult result = GetInitResult();
  for (IStatusObserver* observer : *observers) observer->OnInitResult(&result);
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
