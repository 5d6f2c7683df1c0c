/*
 * Builds and runs the service's IPC server. The constructor sets the service paths, configures and
 * creates the SDK and registers its QSV and scheduler-holder services. It then builds one
 * SdkManagerImpl with a file watcher and the D-Bus wake lock, registers the two dispatcher roots
 * on the framework, and starts listening. Run loops until the framework's Run returns false, and
 * Stop is forwarded to the framework.
 */
#include "ipc_host.h"

#include <pthread.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "oxa/posix/thread_name.h"
#include "oxa/rtl/error_handling.h"
#include "service/core/paths.h"
#include "service/core/sdk_manager_impl.h"
#include "service/core/signal_handler.h"
#include "service/core/vorkeln_sdk_manager.h"
#include "service/ipc/service_manager_api.h"
#include "service/ipc/vorkeln_api.h"
#include "zemsdk/dbus/dbus_service.h"
#include "zemsdk/locator/service_locator.h"
#include "zemsdk/qsv/register_qsv_services.h"
#include "zemsdk/scheduler/scheduler_holder.h"
#include "zemsdk/sdk.h"
#include "zemsdk/watchers/wake_lock.h"
#include "zemsdk/watchers/watcher_files.h"

namespace service {
namespace {

// The socket is reached by the GUI, another local user of the product.
constexpr int kSocketFileMode = 0666;

// The GUI's root and the diagnostic shell's; both behind the token check.
void RegisterRoots(zemsdk::ipc::IIpcServerFramework& framework,
                   const std::shared_ptr<SdkManagerImpl>& manager) {
  // Both roots wrap the same SdkManagerImpl, so the GUI and the shell act on one SDK instance.
  static_cast<void>(framework.RegisterDispatcherFactory(
      std::make_unique<ServiceManagerDispatcherFactory>(manager)));
  static_cast<void>(framework.RegisterDispatcherFactory(
      MakeVorkelnDispatcherFactory(VorkelnSdkManager::Create(manager))));
}

class IpcHostImpl final : public IIpcHost {
 public:
  explicit IpcHostImpl(const std::string& socketPath) {
    // The paths are set first because the settings store the manager reads lives under them.
    SetServicePaths(kAppDataFolder, kSettingsFolder);
    zemsdk::SdkSettings sdkSettings;
    sdkSettings.SetBasesPaths(kBasesArchivePath, kBasesUnpackFolder)
        .SetDataPath(kDataFolder)
        .SetProductVersion(kProductVersion);
    // Its connections are bounded by the descriptor limit the service starts
    // with, well below it.
    framework_ = zemsdk::ipc::CreateIpcServerFramework(socketPath);
    std::unique_ptr<zemsdk::ISdk> sdk = zemsdk::CreateSdk(sdkSettings);
    {
      // Each locator reference is scoped so that it is released as soon as its registration is
      // done.
      oxa::intrusive_ptr<oxa::IServiceLocator> locator = sdk->GetServiceLocator();
      zemsdk_helpers::RegisterQsvServices(locator.get(), kBasesUnpackFolder);
    }
    {
      oxa::intrusive_ptr<oxa::IServiceLocator> locator = sdk->GetServiceLocator();
      OXA_CHECK_RESULT(zemsdk_helpers::RegisterStaticService(
          locator.get(), zemsdk::kSchedulerHolderClassId, {zemsdk::ISchedulerHolder::kIid},
          &zemsdk::GetSchedulerHolderObjectFactory, 0));
    }
    auto fileWatcher = watcher_files::CreateWatcherFiles();
    wake_lock::IWakeLock& wakeLock = wake_lock::DBusWakeLockImpl::Instance();
    auto manager =
        std::make_shared<SdkManagerImpl>(std::move(sdk), std::move(fileWatcher), wakeLock);
    RegisterRoots(*framework_, manager);
    // Read once: a change takes effect at the next start.
    const bool anonymous = manager->IsAnonymousIpcAllowed();
    // A false return from Start becomes std::runtime_error, and the members built so far are
    // released as the constructor unwinds.
    if (!framework_->Start(zemsdk::CreateDBusService(anonymous), kSocketFileMode)) {
      throw std::runtime_error("Failed to init IPC framework");
    }
  }
  // The framework is stopped before it is released, so no loop is still running when it goes.
  ~IpcHostImpl() override {
    Stop();
    framework_.reset();
  }

  void Run() override {
    while (framework_->Run()) {
    }
  }
  void Stop() override {
    if (framework_) framework_->Stop();
  }

 private:
  std::unique_ptr<zemsdk::ipc::IIpcServerFramework> framework_;
};

}  // namespace

std::unique_ptr<IIpcHost> CreateIpcHost(const std::string& socketPath) {
  return std::make_unique<IpcHostImpl>(socketPath);
}

// The alternate signal stack and the thread name are set on the calling thread before Run, so they
// apply to the thread that serves IPC.
void RunIpcHostThread(IIpcHost* host) {
  UseAlternateSignalStack();
  oxa::posix::SetThisThreadName(kIpcHostThreadName);
  host->Run();
}

}  // namespace service
