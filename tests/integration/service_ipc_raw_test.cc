// The service's "ServiceManagerApi" seen by the independent raw client
// (tests/tools/ipc_raw.py, another process): the objects it hands out, the
// start-up notification ahead of the subscription's reply, and a scan's
// notifications byte for byte.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fakes/fake_sdk_manager.h"
#include "fakes/framework_services.h"
#include "fakes/shell_command.h"
#include "fakes/temp_dir.h"
#include "fakes/test_tree.h"
#include "ipc_test_support.h"
#include "service/ipc/service_manager_api.h"
#include "test_paths.h"

namespace {

using namespace service;
using namespace zemsdk::ipc::testing_support;

TEST(ServiceIpcRawClient, SdkManagerObjectAsTheGuiDrivesIt) {
  fakes::TempDir dir;
  fakes::FrameworkLocator locator;
  auto manager = std::make_shared<fakes::FakeSdkManager>(locator.get());
  ISdkManager::InitResult init;
  init.antivirus = {-1, "no bases", "x"};
  manager->FinishStartUp(init);
  manager->state = ISdkManager::SdkState::Scanning;
  manager->onStartScan = [raw = manager.get()] {
    raw->Notify([](ISdkManager::IStatusObserver* o) {
      o->OnScanStarted(AppTaskInfo::User);
      o->OnScanProgress(50);
      o->OnScanFinished({1, 132, 10, 9, 1, {"/a", "/b"}, true});
    });
  };
  std::vector<std::unique_ptr<zemsdk::ipc::IDispatcherFactory>> factories;
  factories.push_back(std::make_unique<ServiceManagerDispatcherFactory>(manager));
  ServerHost host(dir / "s", std::move(factories));
  const fakes::CommandResult r =
      fakes::RunShell(std::string("python3 ") + VYL_IPC_RAW + " service " + (dir / "s") + " " +
                      fakes::ShellQuote(host.tokens->Issue()));
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_TRUE(manager->WaitFor("StartScan 1 [/] null"));
}

}  // namespace
