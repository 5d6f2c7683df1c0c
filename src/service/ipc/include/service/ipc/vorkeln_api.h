// The root a diagnostic shell binds by the name "VorkelnApi": method 0 hands
// out a new shell SDK manager object, registered on the calling connection
// as a passed object. Like every root it is reached only by a connection
// whose token the service accepted.
#pragma once

#include <memory>

#include "service/core/vorkeln_sdk_manager.h"
#include "service/ipc/method_table.h"

namespace service {

constexpr char kVorkelnApiName[] = "VorkelnApi";

class VorkelnApi final : public MethodTableDispatcher {
 public:
  explicit VorkelnApi(std::shared_ptr<VorkelnSdkManager> manager);

 private:
  std::unique_ptr<IObjectArray> GetVorkelnSdkManager(const IObjectArray& args);

  std::shared_ptr<VorkelnSdkManager> manager_;
};

// One per IPC host: a new root per bind, all over the one shell facade.
class VorkelnDispatcherFactory final : public zemsdk::ipc::IDispatcherFactory,
                                       zemsdk::noncopyable {
 public:
  explicit VorkelnDispatcherFactory(std::shared_ptr<VorkelnSdkManager> manager)
      : manager_(std::move(manager)) {}
  std::unique_ptr<zemsdk::ipc::IDispatcher> Create() override {
    return std::make_unique<VorkelnApi>(manager_);
  }
  const char* GetName() const override { return kVorkelnApiName; }

 private:
  std::shared_ptr<VorkelnSdkManager> manager_;
};

// The factory the process entry registers with the IPC server framework.
std::unique_ptr<zemsdk::ipc::IDispatcherFactory> MakeVorkelnDispatcherFactory(
    std::shared_ptr<VorkelnSdkManager> manager);

}  // namespace service
