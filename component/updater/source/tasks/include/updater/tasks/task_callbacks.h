// The top classes of the callback chain for the update and recovery tasks:
// which category the primary index must belong to, what rollback.dat and
// recovery.dat record and when, how recovery.dat is read back, and how the
// update's final code reaches the observers.
//
// Same threading as the layers below: one run, the core's threads.
#pragma once

#include <atomic>
#include <memory>

#include "updater/tasks/component_checks.h"
#include "updater/tasks/downloading_callbacks.h"
#include "updater/tasks/error_statistics.h"
#include "updater/tasks/live_callbacks.h"
#include "updater/tasks/rollback_files.h"

namespace updater {

// The product's own component "Updater" brought a site list or a key list
// that does not read.
constexpr int32_t kErrOwnSiteList = static_cast<int32_t>(0xA042000Bu);
constexpr int32_t kErrOwnKeysFile = static_cast<int32_t>(0xA042000Cu);

// True when `categories` (";"-separated) is empty or names `wanted`
// (without regard to ASCII case).
bool IndexCategoryMatches(const VARNO::NoCaseString& categories, const char* wanted);

// The rollback or recovery record of the core's saved files; `copies` is
// the folder of the saved copies (for an MD5 the core did not give).
// Throws oxa::SystemException (kErrUnspecifiedError) when a replaced file
// has no 16-byte MD5.
RollbackInfo MakeRollbackInfo(const VARNO::FileList& files, const VARNO::NoCaseString& copies,
                              const VARNO::NoCaseString& indexDate, bool replacedAndAddedOnly);
// The core's files of a record read back.
VARNO::FileList FilesOfRollbackInfo(const RollbackInfo& info);

class UpdateTaskCallbacks : public LiveTaskCallbacks<DownloadingUpdaterTaskCallbacks> {
 public:
  UpdateTaskCallbacks(oxa::IServiceLocator* locator, const UpdaterSettings& settings,
                      const ExtendedTaskSettings& extended, const UpdateSettings& task,
                      oxa::IObject* observer, uint32_t flags, uint32_t extra);

  void publishMessage(VARNO::UpdateResult code, const VARNO::NoCaseString& text1,
                      const VARNO::NoCaseString& text2) override;
  // The download filter, the component checker, then the downloading
  // layer's check; 39 when a check fails.
  VARNO::UpdateResult checkFilesToDownload(VARNO::FileList& files,
                                           const VARNO::FileList& localFiles,
                                           ILocalIndexSignatureChecker& checker, bool& done,
                                           uint8_t passKind) override;
  // The component checker before installation. A component it refuses has
  // its files unmarked in the core's list (the pass leaves it out and goes
  // on); a failing check stops the run.
  using LiveTaskCallbacks::CheckComponents;
  bool CheckComponents(VARNO::FileList& files, uint8_t passKind) override;
  // Each installed component's record to the component-check service.
  void componentsInstalled(
      const std::map<VARNO::NoCaseString, VARNO::FileList, VARNO::NoCaseLess>& byCategory,
      bool flag) override;
  // Error statistics: components left out and the dates of their indexes.
  void componentsNotUpdated(const std::vector<VARNO::NoCaseString>& componentIds,
                            VARNO::UpdateResult reason, int32_t frameworkCode) override;
  void indexProcessed(const std::vector<VARNO::NoCaseString>& componentIds,
                      const VARNO::NoCaseString& newDate,
                      const VARNO::NoCaseString& localDate) override;
  // The product's own component: its site list and key list must read.
  int32_t applyComponent(const VARNO::NoCaseString& componentId, const VARNO::FileList& files,
                         bool failed, bool revert) override;
  // The primary index must be of the "Update" category.
  bool acceptIndex(const VARNO::NoCaseString& sourceIndexDate, const VARNO::FileInfo& updatePrimary,
                   const VARNO::FileInfo& retranslationPrimary) override;
  // rollback.dat when a rollback folder is set, then the observers; false
  // when rollback.dat could not be written.
  bool SaveRollbackInfo(const VARNO::FileList& files, bool noInvalidLocalFile, uint8_t passKind,
                        const VARNO::NoCaseString& indexDate) override;
  // recovery.dat of the replaced and added files; when none qualifies an
  // older recovery.dat is removed (success when it is gone); success when no
  // recovery folder is set.
  bool SaveRecoveryInfo(const VARNO::FileList& files, bool flag, uint8_t passKind,
                        const VARNO::NoCaseString& indexDate) override;
  // A success after a component was refused ends as "not all updated".
  void updateCompleted(VARNO::UpdateResult result) override;
  // The record of an installation that could not be finished, recovered
  // before the update compares anything (as the recovery task reads it).
  bool readRecoveryFiles(VARNO::FileList& out, uint8_t passKind) override;

  bool rollbackSaved() const noexcept { return rollbackSaved_.load(); }
  UpdateErrorStatisticsCollector* errorStatistics() noexcept { return errorStatistics_.get(); }

 private:
  ComponentCheckContext CheckContext() const;

  std::atomic<bool> rollbackSaved_{false};
  std::atomic<bool> componentsOk_{true};
  oxa::intrusive_ptr<IComponentChecker> checker_;            // the observer's, or null
  oxa::intrusive_ptr<IComponentCheckService> checkService_;  // the locator's, or null
  std::unique_ptr<UpdateErrorStatisticsCollector> errorStatistics_;
  // The selected components, fixed once the settings are applied: the
  // checks only read it.
  std::set<VARNO::NoCaseString, VARNO::NoCaseLess> requested_;
};

class RecoveryUpdaterTaskCallbacks : public LiveTaskCallbacks<ObservedUpdaterTaskCallbacks> {
 public:
  RecoveryUpdaterTaskCallbacks(oxa::IServiceLocator* locator, const UpdaterSettings& settings,
                               const ExtendedTaskSettings& extended, const RecoverySettings& task,
                               oxa::IObject* observer, uint32_t flags, uint32_t extra);

  // No recovery.dat: true with no files. A damaged one: false, no files.
  bool readRecoveryFiles(VARNO::FileList& out, uint8_t passKind) override;
};

class RollbackUpdaterTaskCallbacks : public LiveTaskCallbacks<ObservedUpdaterTaskCallbacks> {
 public:
  RollbackUpdaterTaskCallbacks(oxa::IServiceLocator* locator, const UpdaterSettings& settings,
                               const ExtendedTaskSettings& extended, const RollbackSettings& task,
                               oxa::IObject* observer, uint32_t flags, uint32_t extra);

  // rollback.dat of the last update; false (no files) when it is missing,
  // empty or damaged.
  bool readRollbackFiles(VARNO::FileList& out, uint8_t passKind) override;
  bool rollbackFinished(uint8_t) override { return true; }
  // The locator's rollback observer hears of the start (code 110), of each
  // restored component and of the end; an observer that asks for them gets
  // the restored components with the restore's result.
  void publishMessage(VARNO::UpdateResult code, const VARNO::NoCaseString& text1,
                      const VARNO::NoCaseString& text2) override;
  void rollbackSucceeded(const VARNO::FileList& restored, uint8_t passKind,
                         const VARNO::NoCaseString& indexDate) override;
  void restoreVerificationFailed(const VARNO::FileList& verified, int32_t value,
                                 const VARNO::NoCaseString& indexDate) override;
  void componentsInstalled(
      const std::map<VARNO::NoCaseString, VARNO::FileList, VARNO::NoCaseLess>& byCategory,
      bool flag) override;
  void rollbackCompleted(VARNO::UpdateResult result) override;

 private:
  void ObserveRestored(const VARNO::FileList& files, int32_t received);

  std::atomic<int32_t> received_{0};
  oxa::intrusive_ptr<IRollbackObserver> rollbackObserver_;  // the locator's, or null
};

}  // namespace updater
