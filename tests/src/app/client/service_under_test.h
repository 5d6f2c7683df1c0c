// The service as the GUI's client meets it: the real "ServiceManagerApi"
// root over the real served objects, on a server framework whose host
// thread loops in the test, with a recording SDK manager and the real
// settings store. Stop closes every connection as a service exit would;
// Start serves again on the same socket with a new manager (a restarted
// service). The client's token client asks this service for its tokens.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client_scenarios.h"
#include "fakes/fake_sdk_manager.h"
#include "fakes/framework_services.h"
#include "fakes/temp_dir.h"
#include "ipc_test_support.h"
#include "preferences_manager.h"
#include "service/core/paths.h"
#include "service/ipc/service_manager_api.h"
#include "vyl_vovuru/service_client.h"

namespace client_testing {

using zemsdk::ipc::testing_support::ClientHost;
using zemsdk::ipc::testing_support::Gate;
using zemsdk::ipc::testing_support::LambdaFactory;
using zemsdk::ipc::testing_support::ServerHost;
using zemsdk::ipc::testing_support::TableDispatcher;

class ServiceUnderTest {
 public:
  ServiceUnderTest() { service::SetServicePaths(dir_.path(), dir_.path() + "/settings"); }
  // The settings store saves on the process's save thread, which outlives the
  // service: what it still holds is written before the folder goes, and later
  // saves (of later services in this process) are written at once.
  ~ServiceUnderTest() {
    Stop();
    hux::PreferencesManager::Instance().Stop();
  }

  // REQUIRES: stopped. A new manager, finished with `init` unless null;
  // `configure` sets its answers before anything can ask for them. The
  // first `refusedBinds` binds of the service's root fail on a live
  // connection.
  void Start(const service::ISdkManager::InitResult* init = nullptr,
             const std::function<void(fakes::FakeSdkManager&)>& configure = nullptr,
             int refusedBinds = 0) {
    auto manager = std::make_shared<fakes::FakeSdkManager>(locator_.get());
    if (init) manager->FinishStartUp(*init);
    if (configure) configure(*manager);
    std::vector<std::unique_ptr<zemsdk::ipc::IDispatcherFactory>> factories;
    auto root = std::make_shared<service::ServiceManagerDispatcherFactory>(manager);
    auto refusals = std::make_shared<std::atomic<int>>(refusedBinds);
    factories.push_back(std::make_unique<LambdaFactory>(
        service::kServiceManagerApiName,
        [root, refusals]() -> std::unique_ptr<zemsdk::ipc::IDispatcher> {
          if (refusals->fetch_sub(1) > 0) return nullptr;
          return root->Create();
        }));
    hangEntered_ = std::make_shared<Gate>();
    hangRelease_ = std::make_shared<Gate>();
    factories.push_back(std::make_unique<LambdaFactory>(
        "TestHang", [this, entered = hangEntered_, release = hangRelease_] {
          zemsdk::ipc::MethodEntry hang;
          hang.handler = [entered, release](const zemsdk::ipc::IObjectArray&) {
            entered->Open();
            static_cast<void>(release->WaitOpen());
            return std::unique_ptr<zemsdk::ipc::IObjectArray>();
          };
          hang.flags = zemsdk::ipc::kInline;
          return std::make_unique<TableDispatcher>(
              locator_.get(), std::map<int32_t, zemsdk::ipc::MethodEntry>{{0, hang}});
        }));
    auto host = std::make_unique<ServerHost>(SocketPath(), std::move(factories));
    std::lock_guard<std::mutex> lock(mutex_);
    managers_.push_back(manager);
    host_ = std::move(host);
  }
  void Stop() {
    std::unique_ptr<ServerHost> host;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      host.swap(host_);
    }
    if (!host) return;
    // A hung loop ends at its next turn, before it reads what waits.
    host->server->Stop();
    hangRelease_->Open();
    host.reset();
    hangClient_.reset();
    if (hangCall_.valid()) hangCall_.get();
  }
  // The service hangs: its loop is held inside a call of another client, so
  // requests are read by nobody; Stop then closes every connection.
  void Freeze() {
    hangClient_ = std::make_unique<ClientHost>(SocketPath(), IssueToken());
    ASSERT_TRUE(hangClient_->Start());
    std::shared_ptr<zemsdk::ipc::IObject> root = hangClient_->client->BindRoot("TestHang");
    ASSERT_NE(nullptr, root);
    hangCall_ = std::async(std::launch::async, [root] {
      static_cast<void>(root->Call(zemsdk::ipc::MakeObjectArray(0)));
    });
    ASSERT_TRUE(hangEntered_->WaitOpen());
  }
  // The manager of the latest start.
  fakes::FakeSdkManager& Manager() {
    std::lock_guard<std::mutex> lock(mutex_);
    return *managers_.back();
  }
  // A valid token of the running service, or "" when none runs.
  std::string IssueToken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return host_ ? host_->tokens->Issue() : std::string();
  }
  std::string SocketPath() const { return dir_ / "s"; }

  // Client settings aimed at this service; `script` may replace the tokens.
  vyl_vovuru::ConnectionSettings ClientSettings(ScriptedTokenClient::Script script = nullptr) {
    vyl_vovuru::ConnectionSettings settings;
    settings.socketPath = SocketPath();
    if (!script) script = [this](int) { return IssueToken(); };
    settings.tokenClient = [script, requests = tokenRequests] {
      return std::make_unique<ScriptedTokenClient>(script, requests);
    };
    return settings;
  }
  std::shared_ptr<std::atomic<int>> tokenRequests = std::make_shared<std::atomic<int>>(0);

 private:
  fakes::TempDir dir_;
  fakes::FrameworkLocator locator_;  // the service's thread pool
  std::mutex mutex_;
  std::unique_ptr<ServerHost> host_;
  // Earlier managers stay: their served objects may still be winding down.
  std::vector<std::shared_ptr<fakes::FakeSdkManager>> managers_;
  std::shared_ptr<Gate> hangEntered_ = std::make_shared<Gate>();
  std::shared_ptr<Gate> hangRelease_ = std::make_shared<Gate>();
  std::unique_ptr<ClientHost> hangClient_;
  std::future<void> hangCall_;
};

}  // namespace client_testing
