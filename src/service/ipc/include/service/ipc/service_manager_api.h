// The root a GUI binds by the name "ServiceManagerApi": method 0 hands out a
// new SDK manager object, method 1 a new app-state object, each registered
// on the calling connection as a passed object. The factory makes one root
// per bind; every root and object shares the one SDK manager.
#pragma once

#include <memory>

#include "service/core/sdk_manager.h"
#include "service/ipc/journal_route.h"
#include "service/ipc/method_table.h"

namespace service {

constexpr char kServiceManagerApiName[] = "ServiceManagerApi";

class ServiceManagerApi final : public MethodTableDispatcher {
 public:
  explicit ServiceManagerApi(std::shared_ptr<ISdkManager> manager);

 private:
  std::unique_ptr<IObjectArray> GetSdkManager(const IObjectArray& args);
  std::unique_ptr<IObjectArray> GetAppStateManager(const IObjectArray& args);

  std::shared_ptr<ISdkManager> manager_;
  // One per root, that is per connection: the objects it hands out share it.
  std::shared_ptr<JournalRoute> route_ = std::make_shared<JournalRoute>();
};

class ServiceManagerDispatcherFactory final : public zemsdk::ipc::IDispatcherFactory,
                                              zemsdk::noncopyable {
 public:
  explicit ServiceManagerDispatcherFactory(std::shared_ptr<ISdkManager> manager)
      : manager_(std::move(manager)) {}
  std::unique_ptr<zemsdk::ipc::IDispatcher> Create() override {
    return std::make_unique<ServiceManagerApi>(manager_);
  }
  const char* GetName() const override { return kServiceManagerApiName; }

 private:
  std::shared_ptr<ISdkManager> manager_;
};

// Registers `dispatcher` on the connection `request` arrived on and answers
// its handle as the one element of the reply.
std::unique_ptr<IObjectArray> ReplyWithPassedObject(
    const IObjectArray& request, std::unique_ptr<zemsdk::ipc::IDispatcher> dispatcher);

}  // namespace service
