/*
 * Exposes one command, which creates a new VorkelnSdkManagerDispatcher over the shared manager and
 * returns it through ReplyWithPassedObject. MakeVorkelnDispatcherFactory builds a factory from
 * that same manager.
 */
#include "service/ipc/vorkeln_api.h"

#include "service/ipc/service_manager_api.h"
#include "service/ipc/vorkeln_sdk_manager_dispatcher.h"

namespace service {

VorkelnApi::VorkelnApi(std::shared_ptr<VorkelnSdkManager> manager)
    : MethodTableDispatcher(manager->GetServiceLocator(), 1), manager_(std::move(manager)) {
  Bind(0, this, &VorkelnApi::GetVorkelnSdkManager, "", kCallInline);
}

std::unique_ptr<IObjectArray> VorkelnApi::GetVorkelnSdkManager(const IObjectArray& args) {
  // Unlike the service manager's dispatchers, this one receives no journal route.
  return ReplyWithPassedObject(args, std::make_unique<VorkelnSdkManagerDispatcher>(manager_));
}

std::unique_ptr<zemsdk::ipc::IDispatcherFactory> MakeVorkelnDispatcherFactory(
    std::shared_ptr<VorkelnSdkManager> manager) {
  return std::make_unique<VorkelnDispatcherFactory>(std::move(manager));
}

}  // namespace service
