// Helpers of the SDK object tests: bases archives of our own test engine,
// observers that wait for their one completion call, and small file probes.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "engine_bases.h"
#include "fakes/shell_command.h"
#include "test_paths.h"
#include "zemsdk/antivirus_facade.h"
#include "zemsdk/sdk.h"

namespace sdktest {

// `scratch` receives the bases folder; the archive holds its files as
// "Bases/arm/<name>" (this build prepares the arm bases).
inline void MakeBasesArchive(const std::string& scratch, const std::string& archive) {
  scantest::MakeScanBases(scratch);
  static_cast<void>(fakes::ShellOutput("python3 " VYL_SOURCE_DIR "/tests/fixtures/sdk/make_bases_archive.py '" +
                         scratch + "' '" + archive + "'"));
}

inline unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777u) : 0xFFFFu;
}

// Collects completion calls; Wait returns once the first one came.
class Completion {
 public:
  void Record(int status, std::string message) {
    std::lock_guard<std::mutex> hold(mutex_);
    ++calls_;
    status_ = status;
    message_ = std::move(message);
    done_.notify_all();
  }
  bool Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> hold(mutex_);
    return done_.wait_for(hold, limit, [this] { return calls_ > 0; });
  }
  int calls() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }
  int status() {
    std::lock_guard<std::mutex> hold(mutex_);
    return status_;
  }
  std::string message() {
    std::lock_guard<std::mutex> hold(mutex_);
    return message_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int calls_ = 0;
  int status_ = 0;
  std::string message_;
};

class SdkObserver : public zemsdk::ISdkStatusObserver, public Completion {
 public:
  void OnInitCompleted(zemsdk::ISdk* sdk, int status, std::string message) override {
    sdk_ = sdk;
    Record(status, std::move(message));
  }
  zemsdk::ISdk* sdk_ = nullptr;
};

class AvObserver : public zemsdk::IAntivirusStatusObserver, public Completion {
 public:
  void OnInitCompleted(int status, std::string message) override {
    Record(status, std::move(message));
  }
};

}  // namespace sdktest
