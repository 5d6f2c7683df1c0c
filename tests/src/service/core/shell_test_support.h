// Shared by the shell facade's tests: the SDK manager fake with a project
// configuration in its locator, and recorders of the raw events the facade
// relays (the manager's own handlers and a shell observer).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_sdk_manager.h"
#include "fakes/framework_services.h"
#include "fakes/sdk_locator.h"
#include "fakes/temp_dir.h"
#include "fakes/test_service_locator.h"
#include "service/core/paths.h"
#include "service/core/vorkeln_sdk_manager.h"
#include "zemsdk/config/project_config.h"
#include "zemsdk/locator/service_locator.h"

namespace shell_testing {

using namespace service;

// Lines of text, appended from any thread.
class Lines {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(lines_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The manager's own scanner and updater handlers.
class RecordingHandlers : public scanner::IScannerObserver, public zemsdk::IUpdateEventsListener {
 public:
  Lines lines;
  void OnScanCompleted() override { lines.Add("completed"); }
  void OnScanEvent(const scanner::ScanEvent& e) override {
    lines.Add("scan " + e.objectName + " size=" + std::to_string(e.size));
  }
  void OnUpdateFinished(int32_t o) override { lines.Add("finished " + std::to_string(o)); }
  void OnSourceSelected(const std::string& s, bool f) override {
    lines.Add("source " + s + " " + std::to_string(f));
  }
  void OnNetworkError(const std::string& t, int32_t c) override {
    lines.Add("network " + t + " " + std::to_string(c));
  }
  void OnFileSystemError(const std::string& t) override { lines.Add("fs " + t); }
  void OnComponentError(const std::string& t) override { lines.Add("component " + t); }
  void OnProgress(const zemsdk::UpdateProgress& p) override {
    lines.Add("progress " + std::to_string(p.value2));
  }
  void OnFileEvent(int32_t k, const std::string& f) override {
    lines.Add("file " + std::to_string(k) + " " + f);
  }
  void OnComponentApplied(const std::string& c, int32_t r) override {
    lines.Add("applied " + c + " " + std::to_string(r));
  }
  void OnJournalEvent(int32_t c, const std::string& t, const std::string& t2) override {
    lines.Add("journal " + std::to_string(c) + " " + t + " " + t2);
  }
  void OnTaskResult(int32_t c, const std::string& t) override {
    lines.Add("task " + std::to_string(c) + " " + t);
  }
};

// A fake SDK manager whose locator holds a filled project configuration.
class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    SetServicePaths(dir_.path(), dir_.path() + "/settings");
    zemsdk::ProjectSettings s;
    s.productVersion = "1.3.0.33";
    s.applicationId = "VYLAUR";
    s.osName = "Vovuru";
    s.target = "7";
    s.componentIds = {"WUBAUR", "QSVCRL", "Updater"};
    // The configuration object comes from an SDK locator; the manager's
    // locator offers it as a service.
    ASSERT_EQ(zemsdk::RegisterProjectConfig(sdkLocator_.get(), s), oxa::kOk);
    oxa::intrusive_ptr<zemsdk::IProjectConfig> config;
    ASSERT_EQ(sdkLocator_->GetInterface(zemsdk::IProjectConfig::kIid, 0, config.Ref()), oxa::kOk);
    ASSERT_EQ(locator_.locator()->RegisterService(locator_.locator()->NextServiceId(), config.get(),
                                                  {zemsdk::IProjectConfig::kIid}),
              oxa::kOk);
  }
  void TearDown() override {
    static_cast<void>(zemsdk_helpers::ShutdownLocator(sdkLocator_.get()));
  }
  std::shared_ptr<VorkelnSdkManager> MakeFacade(
      std::chrono::milliseconds limit = VorkelnSdkManager::kDefaultReadyLimit) {
    return std::make_shared<VorkelnSdkManager>(manager_, handlers_, handlers_, dir_.path(), limit);
  }
  void StartUp(int32_t sdkCode = 0) {
    ISdkManager::InitResult result;
    result.sdk.code = sdkCode;
    manager_->FinishStartUp(result);
    manager_->Notify([&](ISdkManager::IStatusObserver* o) { o->OnInitResult(&result); });
  }

  fakes::TempDir dir_;
  oxa::intrusive_ptr<oxa::IServiceLocator> sdkLocator_ = fakes::MakeSdkLocator();
  fakes::FrameworkLocator locator_;
  std::shared_ptr<fakes::FakeSdkManager> manager_ =
      std::make_shared<fakes::FakeSdkManager>(locator_.get());
  RecordingHandlers handlers_;
};

}  // namespace shell_testing
