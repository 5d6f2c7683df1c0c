// The UI lock as GUIs ask for it over the socket: the service process takes
// it at the first request and holds it for its life, so every connection that
// asks is told 1, whoever asked first and whoever has gone since, while other
// processes are refused the file; no descriptor is opened per request.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "fakes/shell_command.h"
#include "fakes/test_tree.h"
#include "fakes/counting_wake_lock.h"
#include "ipc_test_support.h"
#include "sdk_manager_test_support.h"
#include "service/ipc/service_manager_api.h"

namespace service {
namespace {

using namespace svctest;
using namespace zemsdk::ipc;
using namespace zemsdk::ipc::testing_support;

// A GUI: its connection and its app-state object.
struct Gui {
  Gui(const std::string& socket, std::string token) : host(socket, std::move(token)) {
    if (!host.Start()) return;
    root = host.client->BindRoot(kServiceManagerApiName);
    if (!root) return;
    auto reply = root->CallChecked(MakeObjectArray(1));
    if (reply && reply->GetCount() == 1) appState = reply->TakeObject(0);
  }
  // Command 42's answer as the raw client renders it.
  std::string Lock() {
    auto reply = appState->CallChecked(MakeObjectArray(42));
    return reply ? Render(*reply) : "no reply";
  }
  ClientHost host;
  std::unique_ptr<IObject> root;
  std::unique_ptr<IObject> appState;
};

class UiLockTest : public SdkManagerTestBase {
 protected:
  wake_lock::IWakeLock& WakeLock() override { return wakeLock_; }
  // Another process's non-blocking attempt at the same record lock.
  std::string Probe() {
    return fakes::ShellOutput(
        "python3 -c 'import fcntl,sys\nf=open(sys.argv[1],\"r+\")\ntry:\n"
        "  fcntl.lockf(f, fcntl.LOCK_EX|fcntl.LOCK_NB); print(\"taken\")\n"
        "except OSError: print(\"refused\")' " +
        fakes::ShellQuote(manager_->UiLockPath()));
  }
  fakes::CountingWakeLock wakeLock_;
};

TEST_F(UiLockTest, TheServicesOwnForItsLifeWhoeverAsks) {
  Start();
  // The manager outlives the host; the factory only borrows it.
  std::shared_ptr<ISdkManager> shared(std::shared_ptr<void>(), manager_.get());
  std::vector<std::unique_ptr<IDispatcherFactory>> factories;
  factories.push_back(std::make_unique<ServiceManagerDispatcherFactory>(shared));
  auto host = std::make_unique<ServerHost>(dir_ / "s", std::move(factories));
  auto first = std::make_unique<Gui>(dir_ / "s", host->tokens->Issue());
  auto second = std::make_unique<Gui>(dir_ / "s", host->tokens->Issue());
  ASSERT_NE(first->appState, nullptr);
  ASSERT_NE(second->appState, nullptr);

  EXPECT_EQ("b:1", first->Lock());
  const size_t descriptors = fakes::OpenDescriptors();
  for (int i = 0; i < 5; ++i) EXPECT_EQ("b:1", first->Lock());
  EXPECT_EQ("b:1", second->Lock());  // a second GUI is not kept out by the first
  EXPECT_EQ(fakes::OpenDescriptors(), descriptors);
  EXPECT_EQ("refused\n", Probe());

  // The first asker goes: the lock stays the service's, and a newcomer is told 1.
  first.reset();
  EXPECT_EQ("b:1", second->Lock());
  auto third = std::make_unique<Gui>(dir_ / "s", host->tokens->Issue());
  ASSERT_NE(third->appState, nullptr);
  EXPECT_EQ("b:1", third->Lock());
  third.reset();
  second.reset();
  host.reset();
  // Every connection gone: the service still holds it.
  EXPECT_EQ("refused\n", Probe());
}

}  // namespace
}  // namespace service
