// Helpers of the SDK object tests: bases archives of our own test engine,
// observers that wait for their one completion call, and small file probes.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "bases_storage/bases_facade.h"
#include "engine_bases.h"
#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"
#include "fixtures/sdk/engine/host/bases_folder.h"
#include "test_paths.h"
#include "zemsdk/antivirus_facade.h"
#include "zemsdk/crash_protection/crash_protection.h"
#include "zemsdk/sdk.h"

namespace sdktest {

// `scratch` receives the bases folder; the archive holds its files as
// "Bases/arm/<name>" (this build prepares the arm bases).
inline void MakeBasesArchive(const std::string& scratch, const std::string& archive) {
  scantest::MakeScanBases(scratch);
  static_cast<void>(fakes::ShellOutput("python3 " VYL_SOURCE_DIR "/tests/fixtures/sdk/make_bases_archive.py '" +
                         scratch + "' '" + archive + "'"));
}

// A temporary folder per test with a copy of the suite's bases archive
// (packing one starts Python, which is slow) and an SDK environment over it:
// a machine id, a crash marker path, the real bases facade and crash
// protection off. Deriving fixtures add their updater facade.
class SdkFolderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suiteDir_ = new fakes::TempDir();
    MakeBasesArchive(*suiteDir_ / "scratch", *suiteDir_ / "bases.aac");
  }
  static void TearDownTestSuite() {
    delete suiteDir_;
    suiteDir_ = nullptr;
  }
  void SetUp() override {
    std::filesystem::copy_file(*suiteDir_ / "bases.aac", archive_);
    fixtures::WriteFile(dir_ / "machine-id", std::string(kMachineId) + "\n", 0600);
    sdkEnvironment_.machineIdPath = dir_ / "machine-id";
    sdkEnvironment_.crashMarkerPath = dir_ / "crash-marker";
    sdkEnvironment_.basesFacade = bases_.get();
    sdkEnvironment_.crashProtection = &protection_;
  }

  static constexpr char kMachineId[] = "5c2a7e0f1d3b4a6980e7f1c2d3b4a5e6";
  static inline fakes::TempDir* suiteDir_ = nullptr;
  fakes::TempDir dir_;
  const std::string archive_ = dir_ / "bases.aac";
  zemsdk::SdkEnvironment sdkEnvironment_;
  zemsdk::crash_protection::CrashProtection protection_{false};
  std::unique_ptr<IBasesFacade> bases_ = bases_storage::CreateBasesFacade();
};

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
