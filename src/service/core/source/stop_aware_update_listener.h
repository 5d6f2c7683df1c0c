// Forwards an update run's events to the run's listener and, once a stop was
// asked for, cancels the run through its facade at the first event. A stop
// that comes after the manager's last look and before the facade has its run
// would otherwise be dropped by the facade, which cancels only a run in
// progress.
//
// Ownership: borrows the target, the facade and the flag; lives on the run's
// stack. Thread-safety: events come one at a time (the updater's contract);
// the flag is read atomically.
#pragma once

#include <atomic>
#include <string>

#include "zemsdk/interfaces/update_events_listener.h"
#include "zemsdk/interfaces/updater_facade.h"

namespace service {

class StopAwareUpdateListener : public zemsdk::IUpdateEventsListener {
 public:
  StopAwareUpdateListener(zemsdk::IUpdateEventsListener& target, zemsdk::IUpdaterFacade& facade,
                          const std::atomic<bool>& stopRequested)
      : target_(target), facade_(facade), stopRequested_(stopRequested) {}

  void OnUpdateFinished(int32_t outcome) override { target_.OnUpdateFinished(outcome); }
  void OnSourceSelected(const std::string& source, bool flag) override {
    Poke();
    target_.OnSourceSelected(source, flag);
  }
  void OnNetworkError(const std::string& text, int32_t code) override {
    Poke();
    target_.OnNetworkError(text, code);
  }
  void OnFileSystemError(const std::string& text) override {
    Poke();
    target_.OnFileSystemError(text);
  }
  void OnComponentError(const std::string& text) override {
    Poke();
    target_.OnComponentError(text);
  }
  void OnProgress(const zemsdk::UpdateProgress& progress) override {
    Poke();
    target_.OnProgress(progress);
  }
  void OnFileEvent(int32_t kind, const std::string& file) override {
    Poke();
    target_.OnFileEvent(kind, file);
  }
  void OnComponentApplied(const std::string& component, int32_t result) override {
    Poke();
    target_.OnComponentApplied(component, result);
  }
  void OnJournalEvent(int32_t code, const std::string& text, const std::string& text2) override {
    Poke();
    target_.OnJournalEvent(code, text, text2);
  }
  void OnTaskResult(int32_t code, const std::string& text) override {
    target_.OnTaskResult(code, text);
  }

 private:
  void Poke() {
    if (cancelled_ || !stopRequested_.load()) return;
    cancelled_ = true;
    facade_.CancelUpdate();
  }

  zemsdk::IUpdateEventsListener& target_;
  zemsdk::IUpdaterFacade& facade_;
  const std::atomic<bool>& stopRequested_;
  bool cancelled_ = false;
};

}  // namespace service
