// The "ServiceManagerApi" root over a real connection: its two methods hand
// out new objects, other indices and posts create nothing, and a closed
// connection takes its objects (and their registrations) but not the SDK
// manager.
#include "service/ipc/service_manager_api.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dispatcher_test_support.h"
#include "fakes/fake_sdk_manager.h"
#include "fakes/framework_services.h"
#include "fakes/temp_dir.h"
#include "service/core/paths.h"

namespace {

using namespace service;
using namespace zemsdk::ipc;
using namespace zemsdk::ipc::testing_support;

class ServiceManagerApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetServicePaths(dir_.path(), dir_.path() + "/settings");
    std::vector<std::unique_ptr<IDispatcherFactory>> factories;
    factories.push_back(std::make_unique<ServiceManagerDispatcherFactory>(manager_));
    host_ = std::make_unique<ServerHost>(dir_ / "s", std::move(factories));
    gui_ = std::make_unique<ClientHost>(dir_ / "s", host_->tokens->Issue());
    ASSERT_TRUE(gui_->Start());
  }
  void TearDown() override {
    gui_.reset();
    host_.reset();
  }
  // The object handed out by method `index` of `root`, or null.
  static std::unique_ptr<IObject> Make(IObject& root, int32_t index) {
    auto reply = root.CallChecked(MakeObjectArray(index));
    if (!reply || reply->GetCount() != 1) return nullptr;
    return reply->TakeObject(0);
  }

  fakes::TempDir dir_;
  fakes::FrameworkLocator locator_;
  std::shared_ptr<fakes::FakeSdkManager> manager_ =
      std::make_shared<fakes::FakeSdkManager>(locator_.get());
  std::unique_ptr<ServerHost> host_;
  std::unique_ptr<ClientHost> gui_;
};

TEST_F(ServiceManagerApiTest, MethodsHandOutNewObjects) {
  auto root = gui_->client->BindRoot(kServiceManagerApiName);
  auto again = gui_->client->BindRoot(kServiceManagerApiName);
  ASSERT_NE(root, nullptr);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(2, manager_->LocatorRequests());  // two roots
  auto sdk1 = Make(*root, 0);
  auto sdk2 = Make(*again, 0);
  auto appState = Make(*root, 1);
  ASSERT_NE(sdk1, nullptr);
  ASSERT_NE(sdk2, nullptr);
  ASSERT_NE(appState, nullptr);
  EXPECT_EQ(5, manager_->LocatorRequests());
  // Each SDK manager object is its own observer.
  auto log = std::make_shared<service_testing::RecordingObject::Log>();
  for (IObject* sdk : {sdk1.get(), sdk2.get()}) {
    auto subscribe = MakeObjectArray(0);
    subscribe->AddObject(gui_->client->CreateLocalObject(
        std::make_unique<TableDispatcher>(locator_.get(), std::map<int32_t, MethodEntry>{})));
    ASSERT_NE(sdk->CallChecked(std::move(subscribe)), nullptr);
  }
  EXPECT_EQ(2u, manager_->StatusObserverCount());
  auto reply = appState->CallChecked(MakeObjectArray(15));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ("i:-1", Render(*reply));

  // Unknown indices and posts create nothing.
  for (int32_t index : {2, -1, 100}) {
    reply = root->CallChecked(MakeObjectArray(index));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(0u, reply->GetCount()) << index;
  }
  EXPECT_TRUE(root->Post(MakeObjectArray(0)));
  EXPECT_TRUE(root->Post(MakeObjectArray(1)));
  reply = root->CallChecked(MakeObjectArray(2));  // after the posts were handled
  EXPECT_EQ(5, manager_->LocatorRequests());

  // The connection goes: its objects end their registrations; the manager stays.
  gui_.reset();
  EXPECT_TRUE(manager_->WaitForObserverCount(0));
}

// Two GUIs at once, each with its journal observer: each one's journal
// requests are answered to its own observer (a connection without one asks
// for every observer). Both stay registered until their connection goes.
TEST_F(ServiceManagerApiTest, EachConnectionsJournalRequestsGoToItsOwnObserver) {
  ClientHost other(dir_ / "s", host_->tokens->Issue());
  ASSERT_TRUE(other.Start());
  ClientHost silent(dir_ / "s", host_->tokens->Issue());
  ASSERT_TRUE(silent.Start());
  struct Gui {
    std::unique_ptr<IObject> root, sdk, app;
  };
  auto open = [&](ClientHost& host, bool observe) {
    Gui gui;
    gui.root = host.client->BindRoot(kServiceManagerApiName);
    if (gui.root == nullptr) return gui;
    gui.sdk = Make(*gui.root, 0);
    gui.app = Make(*gui.root, 1);
    if (observe && gui.sdk) {
      auto list = CreateObjectArray();
      list->AddObject(host.client->CreateLocalObject(
          std::make_unique<TableDispatcher>(locator_.get(), std::map<int32_t, MethodEntry>{})));
      auto request = MakeObjectArray(2);
      request->AddVector(std::move(list));
      EXPECT_NE(gui.sdk->CallChecked(std::move(request)), nullptr);
    }
    return gui;
  };
  Gui first = open(*gui_, true);
  Gui second = open(other, true);
  Gui third = open(silent, false);
  for (Gui* gui : {&first, &second, &third}) {
    ASSERT_NE(gui->app, nullptr);
    ASSERT_NE(gui->sdk, nullptr);
  }
  EXPECT_EQ(2u, manager_->JournalObserverCount());
  auto lastOf = [](std::vector<int64_t> types) {
    auto request = MakeObjectArray(41);
    auto list = CreateObjectArray();
    for (int64_t type : types) list->AddInt64(type);
    request->AddVector(std::move(list));
    return request;
  };
  ASSERT_NE(third.app->CallChecked(MakeObjectArray(40)), nullptr);
  ASSERT_NE(second.app->CallChecked(MakeObjectArray(40)), nullptr);
  ASSERT_NE(first.app->CallChecked(lastOf({2, 3})), nullptr);
  ASSERT_NE(second.app->CallChecked(lastOf({})), nullptr);
  auto fetch = MakeObjectArray(39);
  fetch->AddInt64(5);
  fetch->AddInt64(2);
  ASSERT_NE(first.app->CallChecked(std::move(fetch)), nullptr);
  std::vector<std::string> journal;
  for (const std::string& call : manager_->Calls())
    if (call.find("Journal") != std::string::npos) journal.push_back(call);
  EXPECT_EQ(journal,
            (std::vector<std::string>{
                "SetJournalObserver set", "SetJournalObserver set", "RequestJournalRowsCount",
                "to 1 RequestJournalRowsCount", "to 0 RequestLastJournalEvent 2 3",
                "to 1 RequestLastJournalEvent", "to 0 FetchJournalEvents 5 2"}));
  // The second GUI leaves; the first keeps its observer.
  second = Gui();
  other.Shutdown();
  EXPECT_TRUE(manager_->WaitFor("SetJournalObserver null"));
  EXPECT_EQ(1u, manager_->JournalObserverCount());
  ASSERT_NE(first.app->CallChecked(MakeObjectArray(40)), nullptr);
  EXPECT_TRUE(manager_->WaitFor("to 0 RequestJournalRowsCount"));
}

}  // namespace
