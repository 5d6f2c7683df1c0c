// The two lowest layers of a task's callback chain over the updater core:
// BasicUpdaterTaskCallbacks answers the configuration (filled from the
// updater settings), path variables, index descriptions, the component set,
// the Internet check, background jobs and the cancel state;
// CreditedUpdaterTaskCallbacks adds the credit behind the update servers'
// authorization tokens.
//
// One object per core run, built by its task and destroyed when the core
// returns. The core calls it from its run thread and its download workers:
// the variables map is guarded, the cancel flag is atomic, everything else
// is written only during construction.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/system/environment.h"
#include "updater/tasks/categories.h"
#include "updater/tasks/settings.h"
#include "updater/tasks/task_support.h"
#include "varno/base/progress.h"
#include "varno/formats/yield.h"
#include "varno/run/callbacks.h"
#include "varno/transport/transports.h"

namespace updater {

// Services a product may offer through the locator; each is optional.

// The device's network state; bit 1 (value 2) means the Internet is there.
class INetworkState : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xF36907D8u;
  [[nodiscard]] virtual oxa::result_t GetState(uint32_t* state) = 0;

 protected:
  ~INetworkState() = default;
};

// Whether SETP is in force: the flag the configuration keeps.
class ISetpPolicy : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x29E4137Eu;
  [[nodiscard]] virtual oxa::result_t GetSetpFlag(uint32_t* flag) = 0;

 protected:
  ~ISetpPolicy() = default;
};

// One authorization token: Check answers a non-negative code while it holds.
class IUpdateToken : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xE5DB9698u;
  [[nodiscard]] virtual oxa::result_t Check() = 0;

 protected:
  ~IUpdateToken() = default;
};

class ITokenProvider : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xE5DB9697u;
  [[nodiscard]] virtual oxa::result_t GetFirstToken(IUpdateToken** out) = 0;
  [[nodiscard]] virtual oxa::result_t GetSecondToken(IUpdateToken** out) = 0;

 protected:
  ~ITokenProvider() = default;
};

// The task observer's credentials face.
class IUpdateCredentials : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xD468212Bu;
  [[nodiscard]] virtual oxa::result_t CheckFirst(uint32_t a, uint32_t b) = 0;
  [[nodiscard]] virtual oxa::result_t CheckSecond(uint32_t a, uint32_t b) = 0;

 protected:
  ~IUpdateCredentials() = default;
};

// The category-storage service kept in the configuration for the core.
constexpr uint32_t kCategoryStorageServiceId = 0xAC439675u;
constexpr oxa::iid_t kCategoryStorageIid = 0x2F9AA482u;

class BasicUpdaterTaskCallbacks : public VARNO::CallbackInterface, public VARNO::DownloadProgress {
 public:
  // Throws oxa::SystemException when the filtering subsystem cannot be
  // made (its code) or the signature type is not 0, 1 or 2
  // (kErrNotSupported); optional services missing never fail it.
  BasicUpdaterTaskCallbacks(oxa::IServiceLocator* locator, const UpdaterSettings& settings,
                            const ExtendedTaskSettings& extended, oxa::IObject* observer,
                            uint32_t flags, uint32_t extra);
  ~BasicUpdaterTaskCallbacks() override;

  const VARNO::UpdaterConfiguration& configuration() override { return configuration_; }
  VARNO::FileInfo primaryIndex(uint8_t passKind) override;
  VARNO::FileInfo secondSiteListFile() override;
  VARNO::FileInfo firstSiteListFile() override;
  // True when every component of the file is one the task may touch.
  bool checkComponentFile(const VARNO::FileInfo& file, uint8_t passKind) override;
  // True when the component is not one the task may touch.
  bool rejectDuplicateFiles(const VARNO::NoCaseString& component, uint8_t passKind) override;
  bool readRollbackFiles(VARNO::FileList& out, uint8_t passKind) override;
  bool rollbackFinished(uint8_t passKind) override;
  bool SaveRollbackInfo(const VARNO::FileList& files, bool noInvalidLocalFile, uint8_t passKind,
                        const VARNO::NoCaseString& indexDate) override;
  int32_t applyComponent(const VARNO::NoCaseString& componentId, const VARNO::FileList& files,
                         bool failed, bool revert) override;
  void storageManagerChanged(VARNO::IStorageManager* manager) override {
    storageManager_.store(manager);
  }
  // Path variables: the registered value, else the environment service's
  // expansion of %name% (kept for the next call).
  bool environmentVariable(const VARNO::NoCaseString& name, VARNO::NoCaseString& value) override;
  bool getEnvironmentString(const VARNO::NoCaseString& name, VARNO::NoCaseString& value) override {
    return environmentVariable(name, value);
  }
  bool isInternetAvailable() override;
  // On the task's own pool when it has one, else on a thread of the core.
  std::unique_ptr<VARNO::IAsyncController> runAsync(std::function<void()> job) override;
  bool isCancelled() override { return cancelled_.load(std::memory_order_acquire) != 0; }
  virtual void stop(int32_t /*code*/) {}
  virtual void componentsSelected(const std::vector<VARNO::NoCaseString>& /*components*/) {}

  // Task-settings application: priority and options into the configuration,
  // the categories provider settled (when `settleProvider`), the component
  // set filled with categories expanded.
  void SetUpdateTaskSettings(const TaskSettingsBase& task,
                             const oxa::types::vector_t<oxa::types::u16string_t>& components,
                             bool settleProvider);
  // Builds the update part's (or, for `retranslation`, the retranslation
  // part's) selection and matcher from the product-set text; publishes the
  // selected components. Throws oxa::SystemException on a parse failure.
  void ApplyProductSet(const TaskSettingsBase& task, bool extraOption, bool retranslation);

  const UpdaterSettings& settings() const noexcept { return settings_; }
  const ExtendedTaskSettings& extendedSettings() const noexcept { return extended_; }
  const std::set<VARNO::NoCaseString, VARNO::NoCaseLess>& components() const noexcept {
    return components_;
  }
  const LegacyUpdateableCategoriesProviderAdapter& categoriesAdapter() const noexcept {
    return *categoriesAdapter_;
  }
  // The adapter, or the locator's provider; null until settled or when none.
  IUpdateableCategoriesProvider* categoriesProvider() const noexcept {
    return categoriesProvider_.get();
  }
  bool hasThreadPool() const noexcept { return static_cast<bool>(threadPool_); }
  VARNO::IStorageManager* storageManager() const noexcept { return storageManager_.load(); }
  oxa::IServiceLocator* locator() const noexcept { return locator_.get(); }
  oxa::ITracer* tracer() const noexcept { return tracer_.get(); }
  VARNO::Log& log() noexcept { return log_; }
  VARNO::IYieldCpuContext& yield() noexcept { return *yield_; }
  uint32_t flags() const noexcept { return flags_; }
  uint32_t extra() const noexcept { return extra_; }
  oxa::IObject* observer() const noexcept { return observer_.get(); }

 protected:
  // For the layers above, during their construction only.
  VARNO::UpdaterConfiguration& mutableConfiguration() noexcept { return configuration_; }
  // Sets the cancel flag once; true the first time.
  bool MarkCancelled() noexcept;
  void RegisterVariable(const VARNO::NoCaseString& name, const VARNO::NoCaseString& value);

 private:
  friend void AddSandboxEnvironmentVariables(
      BasicUpdaterTaskCallbacks& callbacks,
      const oxa::types::vector_t<SandboxEnvironmentVar>& variables);

  void ApplySettings();
  VARNO::FileInfo IndexFile(const oxa::types::u16string_t& path, bool primary);

  UpdaterSettings settings_;
  ExtendedTaskSettings extended_;
  VARNO::UpdaterConfiguration configuration_;
  oxa::intrusive_ptr<oxa::Object<LegacyUpdateableCategoriesProviderAdapter>> categoriesAdapter_;
  oxa::intrusive_ptr<IUpdateableCategoriesProvider> categoriesProvider_;
  std::atomic<VARNO::IStorageManager*> storageManager_{nullptr};
  std::atomic<int32_t> cancelled_{0};
  uint32_t flags_;
  uint32_t extra_;
  oxa::intrusive_ptr<oxa::ITracer> tracer_;
  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
  oxa::intrusive_ptr<oxa::IObject> observer_;
  oxa::intrusive_ptr<oxa::IObject> threadPool_;  // an oxa::IThreadPool
  oxa::intrusive_ptr<oxa::IEnvironment> environment_;
  std::unique_ptr<VARNO::IYieldCpuContext> yield_;
  UpdaterLog log_;
  std::mutex variablesMutex_;
  std::map<VARNO::NoCaseString, VARNO::NoCaseString, VARNO::NoCaseLess> variables_;
  std::set<VARNO::NoCaseString, VARNO::NoCaseLess> components_;
};

class CreditedUpdaterTaskCallbacks : public BasicUpdaterTaskCallbacks {
 public:
  // The face of a credit this layer keeps and hands to the core.
  class UpdaterCreditImpl {
   public:
    virtual ~UpdaterCreditImpl() = default;
    virtual VARNO::ICredit* credit() noexcept = 0;
  };

  CreditedUpdaterTaskCallbacks(oxa::IServiceLocator* locator, const UpdaterSettings& settings,
                               const ExtendedTaskSettings& extended, oxa::IObject* observer,
                               uint32_t flags, uint32_t extra);
  // The credit goes before the layers below it.
  ~CreditedUpdaterTaskCallbacks() override { credit_.reset(); }

  // Null without a credit (the core then takes nothing).
  VARNO::ICredit* credit() override { return credit_ ? credit_->credit() : nullptr; }

 protected:
  void SetCredit(std::unique_ptr<UpdaterCreditImpl> credit) { credit_ = std::move(credit); }

 private:
  std::unique_ptr<UpdaterCreditImpl> credit_;
};

// The core's credit answers 0 when it holds and 1 when it does not: acquire
// is the first check, release the second (both with no arguments).

// Over the locator's (or a given) token provider: the two tokens it gives;
// a token it does not give holds, and a missing provider is no failure.
class UpdaterCredit : public VARNO::ICredit {
 public:
  // `provider` null: the locator's. The second token is asked for only
  // when the first came; when it does not come, the first is dropped too.
  UpdaterCredit(oxa::IServiceLocator* locator, ITokenProvider* provider);
  bool CheckFirst(uint32_t a, uint32_t b);
  bool CheckSecond(uint32_t a, uint32_t b);
  int32_t acquire() override { return CheckFirst(0, 0) ? 0 : 1; }
  int32_t release() override { return CheckSecond(0, 0) ? 0 : 1; }

 private:
  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
  oxa::intrusive_ptr<IUpdateToken> first_;
  oxa::intrusive_ptr<IUpdateToken> second_;
};

// The token-provider credit as the credited layer keeps it.
class TokenProviderCredit final : public UpdaterCredit,
                                  public CreditedUpdaterTaskCallbacks::UpdaterCreditImpl {
 public:
  using UpdaterCredit::UpdaterCredit;
  VARNO::ICredit* credit() noexcept override { return this; }
};

// Over the task observer's credentials, which get the two arguments:
// without them nothing holds.
class ObserverCredit final : public VARNO::ICredit,
                             public CreditedUpdaterTaskCallbacks::UpdaterCreditImpl {
 public:
  explicit ObserverCredit(IUpdateCredentials* credentials) : credentials_(credentials) {}
  bool CheckFirst(uint32_t a, uint32_t b);
  bool CheckSecond(uint32_t a, uint32_t b);
  int32_t acquire() override { return CheckFirst(0, 0) ? 0 : 1; }
  int32_t release() override { return CheckSecond(0, 0) ? 0 : 1; }
  VARNO::ICredit* credit() noexcept override { return this; }

 private:
  oxa::intrusive_ptr<IUpdateCredentials> credentials_;
};

// Registers each (name, value) as a path variable of `callbacks`, in
// order; a later pair of the same name replaces an earlier one.
void AddSandboxEnvironmentVariables(BasicUpdaterTaskCallbacks& callbacks,
                                    const oxa::types::vector_t<SandboxEnvironmentVar>& variables);

}  // namespace updater
