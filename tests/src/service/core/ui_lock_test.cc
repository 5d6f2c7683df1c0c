// The UI lock as GUIs take it over the socket: held for the connection that
// asked, refused to a second GUI and to other processes meanwhile, handed on
// when the holding connection goes, with no descriptor opened per request.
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

TEST_F(UiLockTest, HeldForTheAskingConnectionUntilItGoes) {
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
  EXPECT_EQ("b:0", second->Lock());  // a second GUI is refused
  EXPECT_EQ(fakes::OpenDescriptors(), descriptors);
  EXPECT_EQ("refused\n", Probe());

  // The holder goes: the lock passes to the next GUI that asks (the closing
  // connection is torn down on the host's thread; each ask is a round trip).
  first.reset();
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while ((answer = second->Lock()) != "b:1" && std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_EQ("b:1", answer);
  EXPECT_EQ("refused\n", Probe());
  second.reset();
  host.reset();
  // Every holder gone: another process may take it.
  EXPECT_EQ("taken\n", Probe());
}

}  // namespace
}  // namespace service
