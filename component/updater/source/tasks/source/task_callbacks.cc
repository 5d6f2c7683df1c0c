/*
 * Provides the callbacks for update, recovery and rollback tasks on top of LiveTaskCallbacks, plus
 * helpers that turn a file list into a rollback record and back. UpdateTaskCallbacks filters and
 * checks files before download and install, validates its own site list and keys file, collects
 * error statistics, writes rollback and recovery records, and adjusts the published result. State
 * is shared across calls: publishMessage sets componentsOk_ and SaveRollbackInfo sets
 * rollbackSaved_, and updateCompleted reads both. RecoveryUpdaterTaskCallbacks reads the recovery
 * record back, and RollbackUpdaterTaskCallbacks reads the rollback record and reports restored
 * files and components to optional observers. Most overrides do their own work around a call to
 * the LiveTaskCallbacks version.
 */
#include "updater/tasks/task_callbacks.h"

#include <algorithm>
#include <string>

#include "oxa/exceptions.h"
#include "updater/tasks/identity_encoder.h"
#include "updater/tasks/observer_records.h"
#include "varno/sources/site_list.h"
#include "text_forms.h"
#include "trace_text.h"
#include "varno/base/md5.h"
#include "varno/base/paths.h"
#include "varno/base/result_codes.h"
#include "varno/base/text_ops.h"

namespace updater {
namespace {

using VARNO::NoCaseString;

// Task settings, then the product set into the update selection.
void ApplyTask(BasicUpdaterTaskCallbacks& callbacks, const UpdateSettings& task) {
  // The settings go in before the product set, and the constructors read the resulting
  // configuration as soon as this returns.
  callbacks.SetUpdateTaskSettings(task, task.components, true);
  callbacks.ApplyProductSet(task, task.extraOption, false);
}

// The core's files of the record at `path`; false (no files) when it cannot
// be read. A missing file is no record when `missingIsEmpty`.
bool ReadRecord(BasicUpdaterTaskCallbacks& callbacks, const u16string_t& path, bool missingIsEmpty,
                VARNO::FileList& out, const char* method) {
  // Clearing here and again in the catch means a failed read always leaves `out` empty.
  out.clear();
  try {
    // Without `missingIsEmpty`, the read is still attempted, and any failure it raises is traced
    // and turned into false.
    if (missingIsEmpty && CheckFileExists(path) == oxa::kFalse) return true;
    RollbackInfo info;
    const oxa::result_t r = ReadRollbackInfoFile(callbacks.locator(), path, info);
    // A failed result becomes an exception so that one catch handles tracing and the false return
    // for every kind of failure.
    if (oxa::Failed(r)) throw oxa::SystemException(__FILE__, __LINE__, r);
    out = FilesOfRollbackInfo(info);
    return true;
  } catch (...) {
    out.clear();
    // `method` labels the trace entry, and the trace call's own result is ignored.
    static_cast<void>(detail::TraceCurrentFailure(callbacks.locator(), callbacks.tracer(), method));
    return false;
  }
}

// Where the core put (or puts) the file.
NoCaseString InstalledPath(const VARNO::FileInfo& file) {
  // A non-empty auxiliaryPath wins over localPath. With auxiliaryPath "D:\aux", localPath
  // "D:\bases" and fileName "a.dat", the result is "a.dat" joined beneath "D:\aux".
  return VARNO::AppendPathComponent(
      file.auxiliaryPath.empty() ? file.localPath : file.auxiliaryPath, file.fileName);
}

// Returns the first file whose name matches case-insensitively and whose changeStatus is nonzero,
// so files this pass leaves unchanged never match. Returns null when there is no such file.
const VARNO::FileInfo* FindToInstall(const VARNO::FileList& files, const NoCaseString& name) {
  for (const VARNO::FileInfo& file : files) {
    if (file.fileName == name && file.transaction.changeStatus != 0) return &file;
  }
  return nullptr;
}

// These are the results updateCompleted may downgrade when componentsOk_ is false; every other
// code is published as it is.
bool IsSuccessCode(VARNO::UpdateResult code) noexcept {
  return code == 0 || code == 10 || code == 11 || code == 12 || code == 35 || code == 37;
}

// The custom action of a file that must be registered as a catalogue file;
// the records keep only that mark, the action has no parameters.
constexpr char kCatalogAction[] = "regcat";

// True when any custom action carries the catalogue name, compared without regard to case; the
// action's parameters are not looked at.
bool IsCatalogFile(const VARNO::FileInfo& file) {
  return std::any_of(file.customActions.begin(), file.customActions.end(),
                     [](const VARNO::CustomAction& action) {
                       return action.name == NoCaseString(kCatalogAction);
                     });
}

}  // namespace

// An empty category string accepts any wanted value. Otherwise it is split at ';' and one equal
// part is enough: "Retranslation;update" with wanted "Update" gives true, and "Retranslation"
// alone gives false.
bool IndexCategoryMatches(const NoCaseString& categories, const char* wanted) {
  if (categories.empty()) return true;
  for (const NoCaseString& part : VARNO::SplitAtAny(categories, ";")) {
    if (part == NoCaseString(wanted)) return true;  // NoCaseString ignores ASCII case
  }
  return false;
}

// Builds the record that FilesOfRollbackInfo turns back into a file list. With
// `replacedAndAddedOnly`, files that are neither modified nor added are left out, so the record
// can end up empty. Throws when a modified file's hash cannot be stored, and callers catch this.
RollbackInfo MakeRollbackInfo(const VARNO::FileList& files, const NoCaseString& copies,
                              const NoCaseString& indexDate, bool replacedAndAddedOnly) {
  RollbackInfo info;
  info.basesDate = ParseBasesDate(indexDate);
  for (const VARNO::FileInfo& file : files) {
    const int32_t status = file.transaction.changeStatus;
    if (replacedAndAddedOnly && status != VARNO::modified && status != VARNO::added) continue;
    RollbackFileInfo entry;
    entry.filename = detail::ToWideText(file.fileName);
    entry.relativeURLPath = detail::ToWideText(file.relativeUrlPath);
    entry.localPath = detail::ToWideText(file.transaction.currentLocation);
    // Only modified files carry a hash. When the transaction has none, it is computed from the
    // copy found under `copies` joined with relativeUrlPath, plus the file name.
    if (status == VARNO::modified) {
      std::vector<uint8_t> md5 = file.transaction.contentMd5;
      if (md5.empty()) {
        const NoCaseString copy = VARNO::JoinBeneath(copies, file.relativeUrlPath);
        // If there is no copy path or hashing fails, the hash is emptied. Whenever entry.md5 has a
        // nonzero size, the size check below then throws.
        if (copy.empty() || !VARNO::CalculateFileMd5(copy + file.fileName, md5)) md5.clear();
      }
      // The hash must exactly fill entry.md5; any other length throws and aborts the whole record,
      // not just this file.
      if (md5.size() != entry.md5.size()) {
        throw oxa::SystemException(__FILE__, __LINE__, oxa::kErrUnspecifiedError);
      }
      std::copy(md5.begin(), md5.end(), entry.md5.begin());
    }
    for (const NoCaseString& id : file.componentIds) {
      entry.components.push_back(detail::ToWideText(id));
    }
    entry.type = file.fileType;
    entry.updateDate = detail::ToWideText(file.date);
    // Statuses outside 1 to 3 are stored as 0, and FilesOfRollbackInfo clamps the same way when
    // reading.
    entry.changeStatus = status >= 1 && status <= 3 ? status : 0;
    // The catalogue mark is the only custom action that survives a round trip through the record.
    entry.isCatalogFile = IsCatalogFile(file);
    info.files.push_back(entry);
  }
  return info;
}

// Reverses MakeRollbackInfo. Both currentLocation and localPath come from the recorded localPath,
// a hash is restored only for modified entries, and the catalogue flag turns back into a single
// action with no parameters.
VARNO::FileList FilesOfRollbackInfo(const RollbackInfo& info) {
  VARNO::FileList files;
  for (const RollbackFileInfo& entry : info.files) {
    VARNO::FileInfo file(detail::ToCoreText(entry.filename),
                         detail::ToCoreText(entry.relativeURLPath),
                         static_cast<VARNO::FileType>(entry.type), false);
    file.transaction.currentLocation = detail::ToCoreText(entry.localPath);
    file.localPath = file.transaction.currentLocation;
    if (entry.changeStatus == VARNO::modified) {
      file.transaction.contentMd5.assign(entry.md5.begin(), entry.md5.end());
    }
    for (const auto& id : entry.components) file.componentIds.push_back(detail::ToCoreText(id));
    file.transaction.changeStatus =
        entry.changeStatus >= 1 && entry.changeStatus <= 3 ? entry.changeStatus : 0;
    file.date = detail::ToCoreText(entry.updateDate);
    if (entry.isCatalogFile) file.customActions.push_back({NoCaseString(kCatalogAction), {}});
    files.push_back(std::move(file));
  }
  return files;
}

UpdateTaskCallbacks::UpdateTaskCallbacks(oxa::IServiceLocator* locator,
                                         const UpdaterSettings& settings,
                                         const ExtendedTaskSettings& extended,
                                         const UpdateSettings& task, oxa::IObject* observer,
                                         uint32_t flags, uint32_t extra)
    : LiveTaskCallbacks(locator, settings, extended, observer, flags, extra) {
  // This must run before the configuration is read below, since it is what fills
  // updateObjects.components.
  ApplyTask(*this, task);
  const auto& selected = configuration().updateObjects.components;
  // The context passes requested_ to component checks as the set of components this task selected.
  requested_.insert(selected.begin(), selected.end());
  // Rollback and recovery are kept only when their folder is configured. SaveRollbackInfo and
  // SaveRecoveryInfo skip their records under the same empty-folder test.
  mutableConfiguration().keepRollback = live().rollbackFolder().empty() ? 0 : 1;
  mutableConfiguration().keepRecovery = live().recoveryFolder().empty() ? 0 : 1;
  SetDownloadTaskSettings();
  // checker_ may be null, and then neither the download-time check nor the install-time check
  // runs.
  checker_ = Face<IComponentChecker>();
  // The check service is optional. Resetting it on failure lets every later use be guarded by a
  // single null test.
  if (oxa::Failed(locator->GetInterface(IComponentCheckService::kIid, 0, checkService_.Ref()))) {
    checkService_.reset();
  }
  // Any failure while setting up statistics, including a failure while adding categories, leaves
  // errorStatistics_ null, and every later use tests for that.
  try {
    errorStatistics_ = std::make_unique<UpdateErrorStatisticsCollector>(locator);
    if (categoriesAdapter().hasCategories()) {
      // The case-insensitive key merges categories whose names differ only in case into one
      // component list.
      std::map<NoCaseString, std::vector<NoCaseString>, VARNO::NoCaseLess> byCategory;
      for (const UpdatableCategory& category : categoriesAdapter().categories()) {
        auto& names = byCategory[NoCaseString(std::string(category.name.begin(), category.name.end()).c_str())];
        for (const auto& component : category.components) {
          names.push_back(NoCaseString(std::string(component.begin(), component.end()).c_str()));
        }
      }
      errorStatistics_->AddCategories(byCategory);
    }
  } catch (...) {
    // No tracer: the run goes on without error statistics.
    errorStatistics_.reset();
  }
}

void UpdateTaskCallbacks::componentsNotUpdated(const std::vector<NoCaseString>& componentIds,
                                               VARNO::UpdateResult reason, int32_t frameworkCode) {
  // The base always runs first; statistics are an addition and never change what the base does.
  LiveTaskCallbacks::componentsNotUpdated(componentIds, reason, frameworkCode);
  if (errorStatistics_) {
    errorStatistics_->NoteComponentResult(componentIds, static_cast<uint32_t>(reason),
                                          frameworkCode);
  }
}

void UpdateTaskCallbacks::indexProcessed(const std::vector<NoCaseString>& componentIds,
                                         const NoCaseString& newDate,
                                         const NoCaseString& localDate) {
  LiveTaskCallbacks::indexProcessed(componentIds, newDate, localDate);
  if (errorStatistics_) errorStatistics_->NoteComponentTimestamps(componentIds, localDate, newDate);
}

// The context holds a pointer to requested_, so it is valid only while this object lives.
ComponentCheckContext UpdateTaskCallbacks::CheckContext() const {
  ComponentCheckContext context;
  context.locator = locator();
  context.tracer = tracer();
  context.requested = &requested_;
  return context;
}

VARNO::UpdateResult UpdateTaskCallbacks::checkFilesToDownload(
    VARNO::FileList& files, const VARNO::FileList& localFiles,
    ILocalIndexSignatureChecker& signatures, bool& done, uint8_t passKind) {
  // The filter gets a copy it may change, and the base below still receives the original
  // localFiles.
  VARNO::FileList local = localFiles;
  DownloadFilterLists lists;
  lists.newFiles = &files;
  lists.localFiles = &local;
  // The filter judges whether a file can be trusted only through the signature checker it was
  // handed.
  const auto trusted = [&signatures](const VARNO::FileInfo& f) {
    return signatures.checkSignature(f);
  };
  const int32_t filtered =
      FilterBasesWithDownloadFilter(locator(), lists, trusted, components(), nullptr);
  // A negative count aborts the pass. A count of zero sets the same failure flag but lets the pass
  // go on to the later checks.
  if (filtered < 0) {
    SetFlag(kCheckFailed);
    return VARNO::kUpdAbortedAfterCheck;
  }
  if (filtered == 0) SetFlag(kCheckFailed);
  // The same check runs again before install, through CheckComponents, with its boolean argument
  // set to true instead of false.
  if (checker_) {
    const ComponentCheckResult checked = updater::CheckComponents(
        files, *checker_, ComponentCheck::kBeforeDownload, false, CheckContext());
    if (checked.checkFailed) SetFlag(kCheckFailed);
    if (!checked.passed) return VARNO::kUpdAbortedAfterCheck;
  }
  // When the observer vetoes the list, the base method is never reached, so nothing is downloaded.
  if (auto observer = Face<IDownloadListObserver>()) {
    if (!CheckDownloadListWithObserver(files, *observer, CheckContext())) {
      return VARNO::kUpdBlackListFailed;  // the observer's veto
    }
  }
  return LiveTaskCallbacks::checkFilesToDownload(files, localFiles, signatures, done, passKind);
}

bool UpdateTaskCallbacks::CheckComponents(VARNO::FileList& files, uint8_t) {
  // Without a checker, every install passes and no flag is set.
  if (!checker_) return true;
  const ComponentCheckResult checked = updater::CheckComponents(
      files, *checker_, ComponentCheck::kBeforeInstall, true, CheckContext());
  if (checked.checkFailed) SetFlag(kCheckFailed);
  return checked.passed;
}

void UpdateTaskCallbacks::componentsInstalled(
    const std::map<NoCaseString, VARNO::FileList, VARNO::NoCaseLess>& byCategory, bool flag) {
  LiveTaskCallbacks::componentsInstalled(byCategory, flag);
  // The base always runs. Each installed-component record is then sent to the check service, and
  // failures from the service are ignored.
  if (!checkService_) return;
  for (const UpdateInfo& info : InstalledComponentRecords(byCategory, tracer())) {
    static_cast<void>(checkService_->OnComponentInstalled(info));
  }
}

int32_t UpdateTaskCallbacks::applyComponent(const NoCaseString& componentId,
                                            const VARNO::FileList& files, bool failed,
                                            bool revert) {
  // Only when the component named "Updater" is applied, and not reverted, are its own site list
  // and keys file validated before the base installs them.
  if (!revert && componentId == NoCaseString("Updater")) {
    const VARNO::FileInfo ownConfig = secondSiteListFile();
    if (const VARNO::FileInfo* siteList = FindToInstall(files, ownConfig.fileName)) {
      VARNO::SiteListUpdatePeriods periods(0, 0);
      int32_t ttl = 0;
      // An empty name for the own site list, or a site list at its installed path that cannot be
      // read, blocks the component. The periods and ttl are read only to prove the list parses.
      if (ownConfig.fileName.empty() ||
          !VARNO::ReadSiteList(InstalledPath(*siteList), periods, ttl, log())) {
        return kErrOwnSiteList;
      }
    }
    // When no verifier can be obtained, the keys file is accepted; only an explicit verification
    // failure blocks the component.
    if (FindToInstall(files, NoCaseString("uaspubkeys.dat")) != nullptr) {
      oxa::intrusive_ptr<IUpdateClientIdentityStringEncoderKeysFileVerifier> verifier;
      if (oxa::Succeeded(locator()->GetInterface(
              IUpdateClientIdentityStringEncoderKeysFileVerifier::kIid, 0, verifier.Ref())) &&
          verifier && oxa::Failed(verifier->VerifyKeysFile())) {
        return kErrOwnKeysFile;
      }
    }
  }
  return LiveTaskCallbacks::applyComponent(componentId, files, failed, revert);
}

void UpdateTaskCallbacks::publishMessage(VARNO::UpdateResult code, const NoCaseString& text1,
                                         const NoCaseString& text2) {
  // The check service is told the task started before the base publishes the message.
  if (code == 110 && checkService_) static_cast<void>(checkService_->OnTaskStarted());
  // These codes set componentsOk_ and start a new statistics round. Later codes can clear
  // componentsOk_ again, and the last value seen is what updateCompleted uses.
  if (code == 100 || code == 101) {
    componentsOk_ = true;
    if (errorStatistics_) {
      errorStatistics_->Reset(SettingsSourceKindOf(settings(), text1), false, *this);
    }
  }
  if (code == 12 || code == 117) componentsOk_ = false;
  LiveTaskCallbacks::publishMessage(code, text1, text2);
}

bool UpdateTaskCallbacks::acceptIndex(const NoCaseString& sourceIndexDate,
                                      const VARNO::FileInfo& updatePrimary,
                                      const VARNO::FileInfo& retranslationPrimary) {
  // The date is noted before the category test, so indexes that are then rejected still reach the
  // statistics.
  if (errorStatistics_) errorStatistics_->NoteNewIndexDate(updatePrimary.updateDate);
  // An index whose non-empty Category lacks "Update" is refused without asking the base.
  if (!IndexCategoryMatches(updatePrimary.parameter("Category"), "Update")) return false;
  return LiveTaskCallbacks::acceptIndex(sourceIndexDate, updatePrimary, retranslationPrimary);
}

bool UpdateTaskCallbacks::SaveRollbackInfo(const VARNO::FileList& files, bool noInvalidLocalFile,
                                           uint8_t passKind, const NoCaseString& indexDate) {
  // The record first: the observers hear whether a rollback is possible.
  bool written = true;
  // With no files or no rollback folder, no record is written and written stays true.
  // rollbackSaved_ then keeps whatever value it had before.
  if (!files.empty() && !live().rollbackFolder().empty()) {
    try {
      // Copies are looked for in the rollback folder itself, and every file goes in, not only
      // modified and added ones.
      const RollbackInfo info = MakeRollbackInfo(files, live().rollbackFolder(), indexDate, false);
      const oxa::result_t r =
          WriteRollbackFile(locator(), detail::ToWideText(live().rollbackFolder()), info);
      if (oxa::Failed(r)) throw oxa::SystemException(__FILE__, __LINE__, r);
      rollbackSaved_ = true;
    } catch (...) {
      written = false;
      rollbackSaved_ = false;
      static_cast<void>(detail::TraceCurrentFailure(locator(), tracer(),
                                                    "UpdateTaskCallbacks::SaveRollbackInfo"));
    }
  }
  static_cast<void>(  // the observers keep no record
      LiveTaskCallbacks::SaveRollbackInfo(files, noInvalidLocalFile, passKind, indexDate));
  // The observer is told whether a rollback record exists, which is why the record is written
  // before this report.
  if (auto observer = Face<IReceivedUpdatesObserver>()) {
    ReportReceivedUpdates(files, *observer, rollbackSaved_.load(), CheckContext());
  }
  return written;
}

bool UpdateTaskCallbacks::SaveRecoveryInfo(const VARNO::FileList& files, bool, uint8_t,
                                           const NoCaseString& indexDate) {
  // With no recovery folder configured, there is nothing to keep, and this counts as success.
  if (live().recoveryFolder().empty()) return true;
  try {
    // Only modified and added files go into the recovery record.
    const RollbackInfo info = MakeRollbackInfo(files, live().recoveryFolder(), indexDate, true);
    if (info.files.empty()) {
      // Nothing of this pass to recover: an older record must not outlive
      // the copies it names.
      static_cast<void>(live().DropRecoveryRecord());
      // Success here means the old record is really gone, whatever DropRecoveryRecord itself
      // returned.
      return CheckFileExists(RecoveryFilePath(detail::ToWideText(live().recoveryFolder()))) ==
             oxa::kFalse;
    }
    const oxa::result_t r =
        WriteRecoveryFile(locator(), detail::ToWideText(live().recoveryFolder()), info);
    if (oxa::Failed(r)) throw oxa::SystemException(__FILE__, __LINE__, r);
    return true;
  } catch (...) {
    static_cast<void>(
        detail::TraceCurrentFailure(locator(), tracer(), "UpdateTaskCallbacks::SaveRecoveryInfo"));
    return false;
  }
}

void UpdateTaskCallbacks::updateCompleted(VARNO::UpdateResult result) {
  // Statistics get the raw result, before any downgrade below.
  if (errorStatistics_) errorStatistics_->SendStatistics(static_cast<uint32_t>(result));
  if (auto acceptance = Face<IUpdateAcceptance>()) {
    if (!acceptance->IsAccepted()) SetFlag(kRefused);
  }
  if (checkService_) static_cast<void>(checkService_->OnUpdateFinished(rollbackSaved_.load()));
  VARNO::UpdateResult published = result;
  // A success result becomes kUpdNotAllComponentsUpdated when componentsOk_ is false. For example,
  // result 0 after code 12 gives a task result of kUpdNotAllComponentsUpdated.
  if (IsSuccessCode(result) && !componentsOk_) published = VARNO::kUpdNotAllComponentsUpdated;
  publishTaskRes(published);
  // publishResult always receives the unchanged result, while publishTaskRes gets the adjusted
  // one.
  publishResult(result);
}

bool UpdateTaskCallbacks::readRecoveryFiles(VARNO::FileList& out, uint8_t) {
  out.clear();
  // No recovery folder yields an empty list and true, and a missing record file is treated the
  // same way.
  if (live().recoveryFolder().empty()) return true;
  return ReadRecord(*this, RecoveryFilePath(detail::ToWideText(live().recoveryFolder())), true, out,
                    "UpdateTaskCallbacks::readRecoveryFiles");
}

RecoveryUpdaterTaskCallbacks::RecoveryUpdaterTaskCallbacks(oxa::IServiceLocator* locator,
                                                           const UpdaterSettings& settings,
                                                           const ExtendedTaskSettings& extended,
                                                           const RecoverySettings& task,
                                                           oxa::IObject* observer, uint32_t flags,
                                                           uint32_t extra)
    : LiveTaskCallbacks(locator, settings, extended, observer, flags, extra) {
  ApplyTask(*this, task);
  // Only keepRecovery is set here; this task does not set keepRollback.
  mutableConfiguration().keepRecovery = live().recoveryFolder().empty() ? 0 : 1;
}

// Works like UpdateTaskCallbacks::readRecoveryFiles: no folder or no record file means an empty
// list and success.
bool RecoveryUpdaterTaskCallbacks::readRecoveryFiles(VARNO::FileList& out, uint8_t) {
  out.clear();
  if (live().recoveryFolder().empty()) return true;
  return ReadRecord(*this, RecoveryFilePath(detail::ToWideText(live().recoveryFolder())), true, out,
                    "RecoveryUpdaterTaskCallbacks::readRecoveryFiles");
}

RollbackUpdaterTaskCallbacks::RollbackUpdaterTaskCallbacks(oxa::IServiceLocator* locator,
                                                           const UpdaterSettings& settings,
                                                           const ExtendedTaskSettings& extended,
                                                           const RollbackSettings& task,
                                                           oxa::IObject* observer, uint32_t flags,
                                                           uint32_t extra)
    : LiveTaskCallbacks(locator, settings, extended, observer, flags, extra) {
  ApplyTask(*this, task);
  // The rollback observer is optional; it is null after a failed lookup, and every use tests for
  // that.
  if (oxa::Failed(
          locator->GetInterface(IRollbackObserver::kIid, 0, rollbackObserver_.Ref()))) {
    rollbackObserver_.reset();
  }
}

void RollbackUpdaterTaskCallbacks::publishMessage(VARNO::UpdateResult code,
                                                  const NoCaseString& text1,
                                                  const NoCaseString& text2) {
  // The rollback observer is told the task started before the base publishes the message.
  if (code == 110 && rollbackObserver_) static_cast<void>(rollbackObserver_->OnTaskStarted());
  LiveTaskCallbacks::publishMessage(code, text1, text2);
}

// A successful rollback is reported with the value 1, and a failed verification reports the value
// it was given.
void RollbackUpdaterTaskCallbacks::rollbackSucceeded(const VARNO::FileList& restored, uint8_t,
                                                     const NoCaseString&) {
  ObserveRestored(restored, 1);
}

void RollbackUpdaterTaskCallbacks::restoreVerificationFailed(const VARNO::FileList& verified,
                                                             int32_t value, const NoCaseString&) {
  ObserveRestored(verified, value);
}

void RollbackUpdaterTaskCallbacks::ObserveRestored(const VARNO::FileList& files,
                                                   int32_t received) {
  // Stored so that rollbackCompleted can pass on the last reported value.
  received_ = received;
  if (auto observer = Face<IRestoredFilesObserver>()) {
    // Unlike CheckContext, this context carries no requested-component set.
    ComponentCheckContext context;
    context.locator = locator();
    context.tracer = tracer();
    ReportRestoredFiles(files, *observer, received, context);
  }
}

void RollbackUpdaterTaskCallbacks::componentsInstalled(
    const std::map<NoCaseString, VARNO::FileList, VARNO::NoCaseLess>& byCategory, bool flag) {
  // The base always runs. Each installed-component record then goes to the rollback observer as a
  // restored component, and failures are ignored.
  LiveTaskCallbacks::componentsInstalled(byCategory, flag);
  if (!rollbackObserver_) return;
  for (const UpdateInfo& info : InstalledComponentRecords(byCategory, tracer())) {
    static_cast<void>(rollbackObserver_->OnComponentRestored(info));
  }
}

void RollbackUpdaterTaskCallbacks::rollbackCompleted(VARNO::UpdateResult result) {
  if (rollbackObserver_) {
    // received_ holds the value from the last ObserveRestored call; if that never ran, it holds
    // the value it started with.
    static_cast<void>(rollbackObserver_->OnRollbackFinished(received_.load(), result));
  }
  publishTaskRes(result);
}

bool RollbackUpdaterTaskCallbacks::readRollbackFiles(VARNO::FileList& out, uint8_t) {
  out.clear();
  // Unlike recovery, a missing rollback folder is a failure. A missing record file is not treated
  // as empty either, so the read is attempted and any failure gives false.
  if (live().rollbackFolder().empty()) return false;
  return ReadRecord(*this, JoinPath(detail::ToWideText(live().rollbackFolder()), kRollbackFileName),
                    false, out, "RollbackUpdaterTaskCallbacks::readRollbackFiles");
}

}  // namespace updater
