// A journal reader callback that a benchmark waits on for one page at a
// time: the answer's row count and position. The benchmark owns it (no
// reference counting).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "zemsdk/journal/journal.h"

namespace bench_journal {

using zemsdk::journal::Event;

class PageCallback final : public zemsdk::journal::IJournalReaderCallback {
 public:
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  [[nodiscard]] oxa::result_t QueryInterface(oxa::iid_t, void** out) noexcept override {
    *out = nullptr;
    return oxa::kErrInterfaceNotSupported;
  }
  void OnAllEvents(const std::vector<Event>&) override {}
  void OnEventsFetched(const std::vector<Event>& events, uint64_t position) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rows = events.size();
    m_position = position;
    m_done = true;
    m_cv.notify_all();
  }
  void OnRowsCount(uint64_t) override {}
  void OnLastEvent(const Event&) override {}
  uint64_t position() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_position;
  }
  size_t Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_done; }))
      throw std::runtime_error("no page");
    m_done = false;
    return m_rows;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_done = false;
  size_t m_rows = 0;
  uint64_t m_position = 0;
};

}  // namespace bench_journal
