// A loaded test engine, an observer recording every event and the helpers
// the scan tests share.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bases_storage/bases_facade.h"
#include "engine_bases.h"
#include "fakes/temp_dir.h"
#include "scanner/scanner.h"

namespace scantest {

// In a folder of its own, or under `root` (which it leaves in place: a death
// test's child never removes anything).
struct LoadedBases {
  std::unique_ptr<fakes::TempDir> dir;
  std::string folder;
  std::string temp;
  std::unique_ptr<bases_storage::IBasesReader> reader = bases_storage::CreateBasesReader();
  explicit LoadedBases(const std::string& extra = "", std::string root = "") {
    if (root.empty()) {
      dir = std::make_unique<fakes::TempDir>();
      root = dir->path();
    }
    folder = MakeScanBases(root + "/b", extra);
    temp = root + "/t";
    mkdir(temp.c_str(), 0700);
    EXPECT_EQ(reader->Load(folder, kDbName, temp), 0);
  }
};

// "Kind result depth name" per event, grouped by file.
class Recorder : public scanner::IScannerObserver {
 public:
  std::function<void(const scanner::ScanEvent&)> hook;

  void OnScanEvent(const scanner::ScanEvent& e) override {
    if (hook) hook(e);
    std::lock_guard<std::mutex> hold(mutex_);
    std::string line = std::string(scanner::ScanEventKindName(e.kind)) + " " +
                       std::to_string(e.result) + " " + std::to_string(e.depth);
    if (!e.objectName.empty()) line += " " + e.objectName;
    byFile_[e.filePath].push_back(line);
    events_.push_back(e);
  }
  void OnScanCompleted() override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++completed_;
    eventsAtCompletion_ = events_.size();
    done_.notify_all();
  }
  // Waits (a generous guard, not a pace) for the run's completion.
  bool WaitCompleted() {
    std::unique_lock<std::mutex> hold(mutex_);
    return done_.wait_for(hold, std::chrono::seconds(60), [this] { return completed_ > 0; });
  }
  size_t EventsAtCompletion() {
    std::lock_guard<std::mutex> hold(mutex_);
    return eventsAtCompletion_;
  }
  std::vector<std::string> Of(const std::string& path) {
    std::lock_guard<std::mutex> hold(mutex_);
    return byFile_[path];
  }
  std::map<std::string, std::vector<std::string>> All() {
    std::lock_guard<std::mutex> hold(mutex_);
    return byFile_;
  }
  std::vector<scanner::ScanEvent> Events() {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }
  int Completed() {
    std::lock_guard<std::mutex> hold(mutex_);
    return completed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::map<std::string, std::vector<std::string>> byFile_;
  std::vector<scanner::ScanEvent> events_;
  int completed_ = 0;
  size_t eventsAtCompletion_ = 0;
};

// Runs one scan of `paths` with `consumers` consumers to its end.
inline void Scan(bases_storage::IBasesReader* reader, const std::vector<std::string>& paths,
                 Recorder& recorder, uint32_t consumers = 1,
                 int32_t mode = scanner::kScanEveryFile) {
  auto factory = scanner::CreateFactory([reader] { return reader; });
  auto scan = factory->CreateScanner(consumers);
  for (const auto& p : paths) scan->GetSettings()->AddPath(p);
  scan->StartAndWait(mode, &recorder);
}

}  // namespace scantest
