// Rollback and recovery runs: the saved copies of one pass put back.
#include <memory>
#include <vector>

#include "varno/base/local_file.h"
#include "varno/base/paths.h"
#include "varno/run/installer.h"
#include "varno/run/local_files.h"
#include "varno/run/restore.h"
#include "varno/run/updater.h"

namespace VARNO {
namespace {

// The run's storage manager lives only as long as its holder.
class StorageReset {
 public:
  explicit StorageReset(updater::StorageManager*& storage) : storage_(storage) {}
  ~StorageReset() { storage_ = nullptr; }
  StorageReset(const StorageReset&) = delete;
  StorageReset& operator=(const StorageReset&) = delete;

 private:
  updater::StorageManager*& storage_;
};

}  // namespace

UpdateResult Updater::restorePass(uint8_t passKind, bool rollback) {
  if (cancelled()) return kUpdCancelled;
  const UpdateResult folders = checkFolders();
  if (!isSuccess(folders)) return folders;
  FileList saved;
  if (rollback && callbacks_.readRecoveryFiles(saved, passKind) && !saved.empty()) {
    // An interrupted installation comes first: its recovery would put back
    // files over what the rollback restored.
    journal_.publishMessage(kUpdRollbackFilesAbsent, callbacks_.recoveryFolder(passKind),
                            NoCaseString());
    return kUpdRollbackFilesAbsent;
  }
  const bool read = rollback ? callbacks_.readRollbackFiles(saved, passKind)
                             : callbacks_.readRecoveryFiles(saved, passKind);
  std::vector<NoCaseString> places;
  for (const FileInfo& entry : saved) places.push_back(entry.transaction.currentLocation);
  removeLeftoverTemporaries(places);
  if (!read || saved.empty()) {
    journal_.publishMessage(kUpdRollbackFilesAbsent, NoCaseString(), NoCaseString());
    return kUpdRollbackFilesAbsent;
  }
  if (cancelled()) return kUpdCancelled;
  const NoCaseString folder =
      rollback ? callbacks_.rollbackFolder(passKind) : callbacks_.recoveryFolder(passKind);
  FileList files;
  UpdateResult result = PrepareRestoreFiles(saved, files, folder, journal_, log_, !rollback);
  if (result != kUpdOk) return result;
  if (rollback) journal_.publishMessage(kEventRollbackCopyStarted, NoCaseString(), NoCaseString());
  const NoCaseString temporary = rollback ? callbacks_.rollbackTemporaryFolder(passKind)
                                          : callbacks_.recoveryTemporaryFolder(passKind);
  // Storage-kept files have no saved copies: each storage undoes its own
  // changes, so the run opens them to close their updates and to prove
  // their items in the verification below.
  std::unique_ptr<StorageManagerHolder> storages;
  const StorageReset forget(storage_);
  if (passKind == 0 && !openStorageManager(storages)) return kUpdLogicError;
  IProgress::IRoom* room = progress_.createRoom(1000);
  Installer installer(temporary, NoCaseString(), passKind,
                      rollback ? Installer::Mode::rollback : Installer::Mode::recovery, *room,
                      callbacks_, journal_, NullCredit::instance(), yield_, log_);
  if (passKind == 0) installer.setStorage(storage_, checker_.get());
  result = installer.install(files);
  if (isSuccess(result)) {
    // The restored set must hold together: its indexes read, and for a
    // rollback with signature checks every file proven. A cancel now would
    // leave that unanswered.
    const uint8_t level = rollback && callbacks_.configuration().signatureCheck != 0 ? 2 : 0;
    ignoreCancel_ = true;
    FileList verified;
    const bool passed = doVerification(verified, passKind, 0, level);
    ignoreCancel_ = false;
    const NoCaseString date = GetIndexUpdateDate(verified);
    if (!passed) {
      callbacks_.restoreVerificationFailed(verified, 0, date);
    } else if (rollback) {
      callbacks_.rollbackSucceeded(files, passKind, date);
    } else {
      callbacks_.recoverySucceeded(files, passKind, date);
    }
  }
  if (rollback) {
    (void)callbacks_.rollbackFinished(passKind);
  } else if (isSuccess(result)) {
    // An installation stopped before its end kept the previous rollback
    // copies (with their record) beside its own unfinished ones: with the
    // old bases back, they are the rollback again.
    const NoCaseString copies = callbacks_.rollbackFolder(passKind);
    const NoCaseString old = copies.empty() ? copies : OldRollbackFolder(copies);
    if (!old.empty() && LocalFile(old, log_).exists() &&
        (!RemoveFolderRecursively(copies, log_) || LocalFile(old, log_).rename(copies) != kUpdOk ||
         SyncFolder(GetFolderFromPath(copies.endsWith("/") ? copies.substr(0, copies.size() - 1)
                                                           : copies)) != kUpdOk)) {
      // The record stays, so the next recovery tries again.
      journal_.publishMessage(kUpdFileOperationFailure, copies, NoCaseString());
      result = kUpdFileOperationFailure;
    } else {
      // Every file the record names is back and durable: only now may it go.
      (void)callbacks_.recoveryCheckpoint(passKind);
    }
  }
  // A cancel noticed now keeps the saved copies: the run may be repeated.
  // So does a failure: the copies (and their record) are what a later run
  // restores from; a failed rollback undid what it changed, a failed
  // recovery keeps what it put back.
  if (cancelled()) return isSuccess(result) ? kUpdOk : result;
  if (!isSuccess(result)) return result;
  (void)RemoveFolderRecursively(folder, log_);
  (void)RemoveFolderRecursively(temporary, log_);
  return kUpdOk;
}

bool Updater::recoverInterrupted() {
  if (callbacks_.configuration().keepRecovery == 0) return true;
  for (uint8_t kind : {uint8_t{0}, uint8_t{1}}) {
    FileList saved;
    if (!passes_[kind].requested || !callbacks_.readRecoveryFiles(saved, kind) || saved.empty())
      continue;
    if (isSuccess(restorePass(kind, false))) continue;
    journal_.publishMessage(kUpdBasesInconsistent, callbacks_.recoveryFolder(kind),
                            kInstallationNotFinished);
    for (PassRun& run : passes_) {
      if (!run.done) run.result = kUpdBasesInconsistent;
      run.done = true;
    }
    return false;
  }
  return true;
}

UpdateResult Updater::doRollback(uint8_t passKind) {
  journal_.publishMessage(kEventTaskStarted, NoCaseString(), NoCaseString());
  const UpdateResult result = restorePass(passKind, true);
  progress_.onPercent(100);
  journal_.rollbackCompleted(result);
  return result;
}

UpdateResult Updater::doRecovery(uint8_t passKind) {
  journal_.publishMessage(kEventTaskStarted, NoCaseString(), NoCaseString());
  const UpdateResult result = restorePass(passKind, false);
  progress_.onPercent(100);
  return result;
}

}  // namespace VARNO
