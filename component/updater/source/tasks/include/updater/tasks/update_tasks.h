// The update task and the recovery task: each Update builds the run's
// callback chain, log and signature-checker factory, runs the updater core
// once on the calling thread, publishes the core's code and answers it
// mapped to a framework code.
//
// A task is adjusted (locator overlap, tuning, tweaking) before Update and
// never concurrently with it; Update may be called again and builds
// everything anew. Reference counts are atomic.
#pragma once

#include <cstdint>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/types/string.h"
#include "updater/tasks/settings.h"

namespace updater {

class IUpdateTask : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x0484DE90u;
  // The run's framework code; the observer (may be null) is the task
  // observer of the callback chain.
  [[nodiscard]] virtual oxa::result_t Update(oxa::IObject* observer) = 0;

 protected:
  ~IUpdateTask() = default;
};

// The core's own code of the last finished run.
class ICoreResultCodeProvider : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xBCAB2C30u;
  // kErrInvalidArgument for a null out; kErrUnexpected before any run.
  [[nodiscard]] virtual oxa::result_t GetCoreResultCode(int32_t* code) = 0;

 protected:
  ~ICoreResultCodeProvider() = default;
};

// Offered by an observer that wants the core's code and its text.
class ICoreResultCodeObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xB5001B4Bu;
  [[nodiscard]] virtual oxa::result_t OnCoreResult(int32_t code,
                                                   const oxa::types::u16string_t& text) = 0;

 protected:
  ~ICoreResultCodeObserver() = default;
};

class IServiceLocatorOverlaper : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x049CAB75u;
  // Null goes back to the creation locator.
  [[nodiscard]] virtual oxa::result_t OverlapServiceLocator(oxa::IServiceLocator* locator) = 0;

 protected:
  ~IServiceLocatorOverlaper() = default;
};

class IUpdaterConfigTuner : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xCD43BB6Eu;
  // Low half: the callbacks' flags; high half: their extra value.
  [[nodiscard]] virtual oxa::result_t TuneConfig(uint64_t value) = 0;

 protected:
  ~IUpdaterConfigTuner() = default;
};

class ITaskSettingsTweaker : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x11769B59u;
  [[nodiscard]] virtual oxa::result_t Tweak(const ExtendedTaskSettings& settings) = 0;
  [[nodiscard]] virtual oxa::result_t GetTweaked(ExtendedTaskSettings* out) = 0;

 protected:
  ~ITaskSettingsTweaker() = default;
};

// A task that checks the files already present.
class IVerificationTask : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x94E97198u;
  // kErrUnexpected for a verification type above 2.
  [[nodiscard]] virtual oxa::result_t Verify(oxa::IObject* observer) = 0;

 protected:
  ~IVerificationTask() = default;
};

// A new task (one reference in `*out`) or the creation's code.
[[nodiscard]] oxa::result_t CreateUpdateTask(oxa::IServiceLocator* locator,
                                             const UpdaterSettings& settings,
                                             const UpdateSettings& task,
                                             IUpdateTask** out) noexcept;
[[nodiscard]] oxa::result_t CreateRecoveryTask(oxa::IServiceLocator* locator,
                                               const UpdaterSettings& settings,
                                               const RecoverySettings& task,
                                               IUpdateTask** out) noexcept;

// Puts back what the last update replaced (its rollback.dat).
[[nodiscard]] oxa::result_t CreateRollbackTask(oxa::IServiceLocator* locator,
                                               const UpdaterSettings& settings,
                                               const RollbackSettings& task,
                                               IUpdateTask** out) noexcept;

// Further kinds, which no facade offers: a product creates them itself.
[[nodiscard]] oxa::result_t CreateRetranslationTask(oxa::IServiceLocator* locator,
                                                    const UpdaterSettings& settings,
                                                    const RetranslationSettings& task,
                                                    IUpdateTask** out) noexcept;
// An update of a separate sandbox set of bases. Without the enumerate
// settings' variables only the update pass runs; with them the sandbox
// would first be enumerated, which this core cannot do (kErrNotImplemented).
[[nodiscard]] oxa::result_t CreateSandboxUpdateTask(oxa::IServiceLocator* locator,
                                                    const UpdaterSettings& settings,
                                                    const SandboxSettings& task,
                                                    IUpdateTask** out) noexcept;
// Verification of bases, retranslated bases or a sandbox. Verify answers
// kErrUnexpected for a verification type above 2, else kErrNotImplemented:
// this core has no verification pass.
[[nodiscard]] oxa::result_t CreateBasesVerificationTask(oxa::IServiceLocator* locator,
                                                        const UpdaterSettings& settings,
                                                        const BasesVerifierSettings& task,
                                                        IVerificationTask** out) noexcept;
[[nodiscard]] oxa::result_t CreateRetranslationVerificationTask(
    oxa::IServiceLocator* locator, const UpdaterSettings& settings,
    const RetranslationVerifierSettings& task, IVerificationTask** out) noexcept;
[[nodiscard]] oxa::result_t CreateSandboxVerificationTask(oxa::IServiceLocator* locator,
                                                          const UpdaterSettings& settings,
                                                          const SandboxVerifierSettings& task,
                                                          IVerificationTask** out) noexcept;

}  // namespace updater
