// The process's save thread. Requests are written newest first, so a burst of
// asynchronous commits to one store costs one write. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "preferences/preferences_registry.h"

namespace hux {

class PreferencesManager {
 public:
  // Created (and its thread started) on first use; stopped at process exit.
  static PreferencesManager& Instance();

  PreferencesManager(const PreferencesManager&) = delete;
  PreferencesManager& operator=(const PreferencesManager&) = delete;

  // Queues a copy of `request`. After Stop the request is written at once on
  // the calling thread instead.
  void Enqueue(const SaveRequest& request);
  // Writes everything still queued, then ends the save thread and waits for
  // it (unless called on it). Idempotent.
  void Stop();
  // Drops every queued request.
  void Clear();
  // Returns once nothing is queued or being written: a caller that removes a
  // store's folder waits for the writes its commits queued.
  void WaitUntilIdle();

 private:
  PreferencesManager();
  ~PreferencesManager();
  void Run();

  std::mutex mutex_;
  std::deque<SaveRequest> queue_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  bool writing_ = false;
  bool stop_ = false;
  std::mutex join_mutex_;
  std::thread thread_;
};

}  // namespace hux
