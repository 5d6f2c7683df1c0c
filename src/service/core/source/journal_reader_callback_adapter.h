// A journal reader callback over four callables, one per answer kind. A slot
// whose callable is empty throws std::bad_function_call. The reader calls
// no slot for a read that failed (or was never posted): `onUnanswered` is
// called instead when the last reference goes without a slot called.
#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include "oxa/object.h"
#include "zemsdk/journal/journal.h"

namespace zemsdk {
namespace journal {

class JournalReaderCallbackAdapter : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                                     public oxa::object::Ifaces<IJournalReaderCallback> {
 public:
  std::function<void(const std::vector<Event>&)> onAllEvents;
  std::function<void(const std::vector<Event>&, uint64_t)> onEventsFetched;
  std::function<void(uint64_t)> onRowsCount;
  std::function<void(const Event&)> onLastEvent;
  // Set before the adapter is handed to the reader.
  std::function<void()> onUnanswered;

  void OnAllEvents(const std::vector<Event>& events) override {
    answered_ = true;
    onAllEvents(events);
  }
  void OnEventsFetched(const std::vector<Event>& events, uint64_t position) override {
    answered_ = true;
    onEventsFetched(events, position);
  }
  void OnRowsCount(uint64_t count) override {
    answered_ = true;
    onRowsCount(count);
  }
  void OnLastEvent(const Event& event) override {
    answered_ = true;
    onLastEvent(event);
  }

 protected:
  ~JournalReaderCallbackAdapter() {
    if (answered_ || !onUnanswered) return;
    try {
      onUnanswered();
    } catch (...) {
      // The reader's thread releases the adapter: nothing may escape there.
    }
  }

 private:
  std::atomic<bool> answered_{false};
};

}  // namespace journal
}  // namespace zemsdk
