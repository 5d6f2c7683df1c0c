// The journal observer of one connection: the app-state object of that
// connection sends its journal requests on that observer's behalf, so each
// GUI gets the answers of its own requests. Shared by the objects one root
// hands out; thread-safe.
#pragma once

#include <mutex>

#include "service/core/sdk_manager.h"

namespace service {

class JournalRoute {
 public:
  using Observer = ISdkManager::IJournalEventsObserver;

  void Set(Observer* observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = observer;
  }
  // Only when it is still `observer`: another object may have taken over.
  void Clear(Observer* observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (observer_ == observer) observer_ = nullptr;
  }
  // Null while the connection has no journal observer.
  Observer* Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return observer_;
  }

 private:
  mutable std::mutex mutex_;
  Observer* observer_ = nullptr;
};

}  // namespace service
