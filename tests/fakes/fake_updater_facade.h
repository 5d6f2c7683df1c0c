// An updater facade that runs nothing: it records the requests it gets and
// answers recoveries with a preset result, calling a hook first (tests look
// at the folders at that moment).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "oxa/object.h"
#include "zemsdk/interfaces/updater_facade.h"

namespace fakes {

class FakeUpdaterFacade : public zemsdk::IUpdaterFacadeInternal {
 public:
  // Shared by the test and every facade a maker hands out.
  struct Record {
    std::mutex mutex;
    std::vector<zemsdk::UpdateRequest> recoveries;
    std::vector<zemsdk::UpdateParameters> updates;
    int32_t recoveryResult = 0;
    std::function<void()> onRecovery;
  };

  explicit FakeUpdaterFacade(std::shared_ptr<Record> record) : record_(std::move(record)) {}

  void Update(const zemsdk::UpdateParameters& parameters,
              zemsdk::IUpdateEventsListener*) override {
    std::lock_guard<std::mutex> hold(record_->mutex);
    record_->updates.push_back(parameters);
  }
  int64_t GetPrimaryIndexDate() override { return 0; }
  void CancelUpdate() override {}
  void RunUpdate(const zemsdk::UpdateRequest&, const std::vector<std::string>&,
                 zemsdk::IUpdateEventsListener*, zemsdk::IExternalComponentHandler*) override {}
  int32_t RunRecovery(const zemsdk::UpdateRequest& request) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> hold(record_->mutex);
      record_->recoveries.push_back(request);
      hook = record_->onRecovery;
    }
    if (hook) hook();
    std::lock_guard<std::mutex> hold(record_->mutex);
    return record_->recoveryResult;
  }

  // A maker for zemsdk::SdkEnvironment::updaterFacadeMaker.
  static std::function<std::unique_ptr<zemsdk::IUpdaterFacadeInternal>(oxa::IServiceLocator*)>
  Maker(std::shared_ptr<Record> record) {
    return [record](oxa::IServiceLocator*) -> std::unique_ptr<zemsdk::IUpdaterFacadeInternal> {
      return std::make_unique<FakeUpdaterFacade>(record);
    };
  }

 private:
  std::shared_ptr<Record> record_;
};

}  // namespace fakes
