// A journal reader callback over four callables, one per answer kind. A slot
// whose callable is empty throws std::bad_function_call.
#pragma once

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

  void OnAllEvents(const std::vector<Event>& events) override { onAllEvents(events); }
  void OnEventsFetched(const std::vector<Event>& events, uint64_t position) override {
    onEventsFetched(events, position);
  }
  void OnRowsCount(uint64_t count) override { onRowsCount(count); }
  void OnLastEvent(const Event& event) override { onLastEvent(event); }

 protected:
  ~JournalReaderCallbackAdapter() = default;
};

}  // namespace journal
}  // namespace zemsdk
