// A wake lock that only counts its holders and remembers the names given,
// for tests of its users. Thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "zemsdk/watchers/wake_lock.h"

namespace fakes {

class CountingWakeLock : public wake_lock::IWakeLock {
 public:
  void Acquire(const std::string& name) override { Adjust(1, name); }
  void Release(const std::string& name) override { Adjust(-1, name); }
  void Adjust(int32_t delta, const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    holders_ = std::max(0, holders_ + delta);
    names_.push_back(name);
    changed_.notify_all();
  }
  int Holders() {
    std::lock_guard<std::mutex> lock(mutex_);
    return holders_;
  }
  // Whether the count reached `count` within ten seconds.
  bool WaitForHolders(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return holders_ == count; });
  }
  // Whether `name` was given `count` times (acquires and releases) within
  // ten seconds.
  bool WaitForName(const std::string& name, long count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::count(names_.begin(), names_.end(), name) == count;
    });
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int holders_ = 0;
  std::vector<std::string> names_;
};

}  // namespace fakes
