// What the GUI's observers of the service were told, as lines a test waits
// for: one line per notification ("scanProgress 30", "rows 12"). Thread-safe:
// notifications arrive on the GUI locator's pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "service/core/sdk_manager.h"

namespace client_testing {

class Recorder {
 public:
  using Limit = std::chrono::seconds;

  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  bool WaitFor(const std::string& line, Limit limit = Limit(20)) {
    return WaitCount(line, 1, limit);
  }
  // Waits until `line` was recorded `count` times.
  bool WaitCount(const std::string& line, size_t count, Limit limit = Limit(20)) {
    return WaitMatches([&](const std::string& l) { return l == line; }, count, limit);
  }
  // Waits until `count` lines starting with `prefix` were recorded.
  bool WaitPrefixCount(const std::string& prefix, size_t count, Limit limit = Limit(20)) {
    return WaitMatches(
        [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; }, count,
        limit);
  }
  // How many lines were recorded so far: a mark for WaitSince.
  size_t Mark() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }
  // Waits for a line that starts with `prefix` recorded after `mark`; that
  // line, or "" when none came in time.
  std::string WaitSince(size_t mark, const std::string& prefix, Limit limit = Limit(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string found;
    cv_.wait_for(lock, limit, [&] {
      for (size_t k = mark; k < lines_.size(); ++k) {
        if (lines_[k].compare(0, prefix.size(), prefix) == 0) {
          found = lines_[k];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  template <typename Match>
  bool WaitMatches(Match match, size_t count, Limit limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      size_t n = 0;
      for (const auto& l : lines_) n += match(l);
      return n >= count;
    });
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class RecordingStatusObserver : public service::ISdkManager::IStatusObserver {
 public:
  using Sdk = service::ISdkManager;
  void OnInitResult(const Sdk::InitResult* r) override {
    log.Add("init " + std::to_string(r->sdk.code) + " " + r->journal.message);
  }
  void OnScanStarted(service::AppTaskInfo::EventInitiator i) override {
    log.Add("scanStarted " + std::to_string(i));
  }
  void OnScanProgress(unsigned int p) override { log.Add("scanProgress " + std::to_string(p)); }
  // Files scanned, threats found, the first deleted file.
  void OnScanFinished(const Sdk::ScanReport& r) override {
    log.Add("scanFinished " + std::to_string(r.filesScanned) + " " +
            std::to_string(r.threatsFound) + " " +
            (r.deletedFiles.empty() ? "" : r.deletedFiles[0]));
  }
  void OnThreatProcessed(const Sdk::ThreatInfo& t) override {
    log.Add("threat " + t.fileName + " " + t.detect.virusName);
  }
  void OnThreatDetected(const Sdk::ThreatInfo&) override { log.Add("detected"); }
  void OnUpdateStarted(service::AppTaskInfo::EventInitiator i, int32_t s,
                       const std::string& a) override {
    log.Add("updateStarted " + std::to_string(i) + " " + std::to_string(s) + " " + a);
  }
  void OnUpdateFinished(const Sdk::UpdateReport& r) override {
    log.Add("updateFinished " + std::to_string(r.result) + " " + std::to_string(r.basesDate));
  }
  void OnUpdateProgress(int32_t p) override { log.Add("updateProgress " + std::to_string(p)); }
  void OnTaskDelayed(const std::string& n, int32_t r, int32_t l) override {
    log.Add("delayed " + n + " " + std::to_string(r) + " " + std::to_string(l));
  }
  void OnStayOfflineReminder() override { log.Add("offline"); }
  Recorder log;
};

class RecordingJournalObserver final : public service::ISdkManager::IJournalEventsObserver {
 public:
  void OnNewEvent(const zemsdk::journal::Event& e) override {
    log.Add("new " + std::to_string(e.type) + " " + std::to_string(e.start));
  }
  void OnEventsFetched(const std::vector<zemsdk::journal::Event>& events,
                       uint64_t position) override {
    std::string line = "fetched " + std::to_string(position);
    for (const auto& e : events) line += " " + std::to_string(e.type);
    {
      std::lock_guard<std::mutex> lock(fetchedMutex_);
      fetched_ = events;
    }
    log.Add(line);
  }
  // The events of the last page fetched, whole.
  std::vector<zemsdk::journal::Event> LastFetched() {
    std::lock_guard<std::mutex> lock(fetchedMutex_);
    return fetched_;
  }
  void OnRowsCount(uint64_t count) override { log.Add("rows " + std::to_string(count)); }
  void OnLastEvent(const zemsdk::journal::Event& e) override {
    {
      std::lock_guard<std::mutex> lock(fetchedMutex_);
      last_ = e;
    }
    log.Add("last " + std::to_string(e.type));
  }
  // The last event answered, whole.
  zemsdk::journal::Event Last() {
    std::lock_guard<std::mutex> lock(fetchedMutex_);
    return last_;
  }
  Recorder log;

 private:
  std::mutex fetchedMutex_;
  std::vector<zemsdk::journal::Event> fetched_;
  zemsdk::journal::Event last_;
};

}  // namespace client_testing
