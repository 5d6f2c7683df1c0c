// Prints every scan event of a run, one line each, and the run's totals;
// shared by the command-line tools that scan.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>

#include "scanner/scan_events.h"

namespace tools {

class ScanPrinter : public scanner::IScannerObserver {
 public:
  explicit ScanPrinter(bool quiet) : quiet_(quiet) {}
  void OnScanEvent(const scanner::ScanEvent& e) override {
    if (e.kind == scanner::FileDone) files_.fetch_add(1, std::memory_order_relaxed);
    if (e.kind == scanner::Detected) detected_.fetch_add(1, std::memory_order_relaxed);
    if (e.kind == scanner::ObjectDeleted && e.result == 0) deleted_.fetch_add(1, std::memory_order_relaxed);
    if (quiet_ && e.kind != scanner::Detected && e.kind != scanner::ObjectDeleted) return;
    // Every consumer thread reports: one line at a time.
    std::lock_guard<std::mutex> hold(mutex_);
    printf("%s result=%d depth=%d size=%llu archive=%d path=%s", scanner::ScanEventKindName(e.kind),
           e.result, e.depth, static_cast<unsigned long long>(e.size), e.isArchive ? 1 : 0,
           e.filePath.c_str());
    if (!e.objectName.empty()) printf(" object=%s", e.objectName.c_str());
    if (!e.detect.virusName.empty())
      printf(" virus=%s record=%d", e.detect.virusName.c_str(), e.detect.recordId);
    if (e.errorCode != 0) printf(" errno=%d", e.errorCode);
    printf("\n");
  }
  void OnScanCompleted() override {
    std::lock_guard<std::mutex> hold(mutex_);
    printf("ScanCompleted files=%llu detected=%llu deleted=%llu\n", files_.load(), detected_.load(),
           deleted_.load());
  }

 private:
  std::mutex mutex_;
  bool quiet_;
  std::atomic<unsigned long long> files_{0}, detected_{0}, deleted_{0};
};

}  // namespace tools
