/*
 * Runs one background thread that drains a queue of SaveRequests through SavePreferences, turning
 * every exception into a log line. Enqueue appends under mutex_ and wakes the thread on wake_. Run
 * takes the newest request, drops the lock while writing and sets writing_ around the write. This
 * lets WaitUntilIdle wait on idle_ until the queue is empty and no write is running. Once Stop
 * sets stop_, Run keeps writing until the queue is empty, and Enqueue writes new requests on the
 * caller's thread.
 */
#include "preferences_manager.h"

#include <exception>

#include "preferences_log.h"

namespace hux {
namespace {

// Both catch arms end here, so one failed save never unwinds out of Run and ends the thread.
void SaveNoThrow(const SaveRequest& request) noexcept {
  // A failure to build the log text must not end the save thread either.
  try {
    SavePreferences(request);
  } catch (const std::exception& e) {
    try {
      LogPreferencesEvent(PreferencesLogLevel::kError, std::string("save failed: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
    LogPreferencesEvent(PreferencesLogLevel::kError, "save failed");
  }
}

}  // namespace

PreferencesManager& PreferencesManager::Instance() {
  static PreferencesManager manager;
  return manager;
}

PreferencesManager::PreferencesManager() : thread_(&PreferencesManager::Run, this) {}

PreferencesManager::~PreferencesManager() { Stop(); }

void PreferencesManager::Enqueue(const SaveRequest& request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After Stop the thread may already have ended, so a queued request could stay unwritten; it
    // is written synchronously below instead, outside the lock.
    if (!stop_) {
      queue_.push_back(request);
      wake_.notify_all();
      return;
    }
  }
  SaveNoThrow(request);
}

void PreferencesManager::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    wake_.notify_all();
  }
  // join_mutex_ lets only one concurrent Stop join; later calls find the thread no longer
  // joinable. The id check keeps a Stop running on the save thread itself from joining its own
  // thread, which std::thread rejects with an exception.
  std::lock_guard<std::mutex> join(join_mutex_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void PreferencesManager::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.clear();
  // While a write runs, Run sends the idle notice after it finishes, so waiters are not released
  // too early.
  if (!writing_) idle_.notify_all();
}

void PreferencesManager::WaitUntilIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

void PreferencesManager::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    // Queued requests are written even when stopping.
    if (queue_.empty()) return;
    // Taking the back writes the newest request first; older requests for the same store then find
    // saved_revision_ at or above their revision in SavePreferences and return without writing.
    SaveRequest request = std::move(queue_.back());
    queue_.pop_back();
    writing_ = true;
    lock.unlock();
    SaveNoThrow(request);
    lock.lock();
    writing_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

void WaitForQueuedSaves() { PreferencesManager::Instance().WaitUntilIdle(); }

}  // namespace hux
