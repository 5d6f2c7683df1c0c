/*
 * Hands out one dispatcher per request: each command builds a fresh dispatcher over the shared SDK
 * manager and returns it to the caller as a local object in a one-element reply.
 */
#include "service/ipc/service_manager_api.h"

#include "service/ipc/app_state_manager_dispatcher.h"
#include "service/ipc/sdk_manager_dispatcher.h"

namespace service {

// The reply's only element is the dispatcher wrapped as an object the caller can invoke; the
// dispatcher is moved into that call.
std::unique_ptr<IObjectArray> ReplyWithPassedObject(
    const IObjectArray& request, std::unique_ptr<zemsdk::ipc::IDispatcher> dispatcher) {
  std::unique_ptr<IObjectArray> reply = zemsdk::ipc::CreateObjectArray();
  reply->AddObject(request.CreateLocalObject(std::move(dispatcher)));
  return reply;
}

ServiceManagerApi::ServiceManagerApi(std::shared_ptr<ISdkManager> manager)
    : MethodTableDispatcher(manager->GetServiceLocator(), 2), manager_(std::move(manager)) {
  Bind(0, this, &ServiceManagerApi::GetSdkManager, "", kCallInline);
  Bind(1, this, &ServiceManagerApi::GetAppStateManager, "", kCallInline);
}

std::unique_ptr<IObjectArray> ServiceManagerApi::GetSdkManager(const IObjectArray& args) {
  // Each call makes a new dispatcher, so each client has its own observers while sharing manager_
  // and route_.
  return ReplyWithPassedObject(args, std::make_unique<SdkManagerDispatcher>(manager_, route_));
}

std::unique_ptr<IObjectArray> ServiceManagerApi::GetAppStateManager(const IObjectArray& args) {
  return ReplyWithPassedObject(args, std::make_unique<AppStateManagerDispatcher>(manager_, route_));
}

}  // namespace service
