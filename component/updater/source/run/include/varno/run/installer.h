// VARNO::Installer: puts a pass's downloaded files in place component by
// component, keeping rollback copies of what it replaces and, when asked,
// recovery copies taken before the first file of the pass is touched. A
// component that fails is reverted together with the components that share
// files with it (or every installed one when the product refuses a file).
// Fed with restore lists instead, it carries out rollback and recovery.
//
// Every file is put in place through a temporary file in its target folder,
// fsync and rename; targets are never followed through a link. Borrows all
// its collaborators; the run's thread only.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "varno/base/log.h"
#include "varno/base/progress.h"
#include "varno/formats/yield.h"
#include "varno/index/file_info.h"
#include "varno/run/callbacks.h"
#include "varno/run/signature_checker.h"
#include "varno/run/storage_manager.h"
#include "varno/transport/transports.h"

namespace VARNO {

// Journal events of installation and the runs.
enum : UpdateResult {
  kEventFolderCreateFailed = 1,
  kEventSourceSelected = 100,
  kEventManagementSourceSelected = 101,
  kEventNewFileInstalled = 105,
  kEventFileUpdated = 107,
  kEventFileRolledBack = 108,
  kEventTaskStarted = 110,
  kEventInstallStarted = 112,
  kEventRetranslationInstallStarted = 113,
  kEventRollbackCopyStarted = 114,
  kEventComponentNotUpdated = 117,
  kEventListFiles = 118,
};

// Change status of a restore record that deletes what an update added.
constexpr int32_t kChangeDelete = 3;
// Framework code of components reverted because another one failed.
constexpr int32_t kRevertedWithOther = static_cast<int32_t>(0xA0420010u);

// The tail of names of old files that could not be removed.
extern const char kRemoveOnNextRebootTail[];
// The journal's second text when an update left no rollback point.
extern const char kNoRollbackKept[];
// The journal's second text when an installation could neither finish nor
// be undone (event 53 naming the recovery folder).
extern const char kInstallationNotFinished[];

class Installer {
 public:
  enum class Mode { install, rollback, recovery };

  // `rollbackCopies`/`recoveryCopies`: folders for copies; empty keeps none.
  Installer(NoCaseString rollbackCopies, NoCaseString recoveryCopies, uint8_t passKind, Mode mode,
            IProgress::IRoom& progress, CallbackInterface& callbacks, RunJournal& journal,
            ICredit& credit, IYieldCpuContext& yield, Log& log);

  // Installs every changed record of `files`; 0, 11 when something was
  // installed despite failures, else the first failure.
  [[nodiscard]] UpdateResult install(FileList& files);

  // The update pass's storages: the files of a component that has one are
  // written into it (with their digests, hashed by `checker`) instead of
  // the file system. Both borrowed; either may be null.
  void setStorage(updater::StorageManager* storage, ISignatureChecker* checker) noexcept {
    storage_ = storage;
    checker_ = checker;
  }

  // An installation pass: install, then the rollback record (the callbacks'
  // SaveRollbackInfo) is written before the copies the previous record
  // names go. A record that cannot be written leaves no rollback: the
  // installation's answer stands, rollbackKept() turns false and the journal
  // says so (event 18 naming the rollback folder, kNoRollbackKept).
  [[nodiscard]] UpdateResult installAndRecord(FileList& files, bool noInvalidLocalFile);
  // False once an installation left no rollback point behind.
  bool rollbackKept() const noexcept { return rollbackKept_; }

  bool somethingInstalled() const noexcept { return somethingInstalled_; }
  // What a rollback needs to undo this installation: records of the
  // replaced files (MD5 of their saved copy) and of the added ones.
  const FileList& rollbackList() const noexcept { return rollbackList_; }
  const std::set<NoCaseString, NoCaseLess>& failedComponents() const noexcept { return failed_; }
  const NoCaseString& oldFileSuffix() const noexcept { return suffix_; }

 private:
  using Category = std::vector<FileInfo*>;
  using CategoryMap = std::map<NoCaseString, Category, NoCaseLess>;

  void installComponents(CategoryMap& categories);
  bool installComponent(const NoCaseString& id, Category& files);
  [[nodiscard]] UpdateResult installFiles(const NoCaseString& id, Category& files);
  bool storageInUse() const noexcept;
  // A storage-kept file the storage, not the file system, holds.
  bool inStorage(const FileInfo& file) const noexcept { return file.storageFlag && storageInUse(); }
  // Writes the component's changed storage files through its adaptor.
  [[nodiscard]] UpdateResult installStorageFiles(const NoCaseString& id, Category& files,
                                                 updater::IStorageAdaptor& adaptor);
  [[nodiscard]] UpdateResult putStorageItem(FileInfo& file, updater::IStorageAdaptor& adaptor);
  // Copies of the replaced and deleted files; `saved` (may be null) gets
  // their records with the copies' MD5, and with `withAdded` the added ones.
  [[nodiscard]] UpdateResult saveCopies(const Category& files, const NoCaseString& folder,
                                        FileList* saved, bool withAdded);
  // A durable copy (or link) of `source` at `target`; the entry in its folder
  // becomes durable with syncPutFolders.
  [[nodiscard]] UpdateResult putFile(const NoCaseString& source, const NoCaseString& target);
  // Syncs, once each, the folders putFile put files into since the last call;
  // the first failure (each is published).
  [[nodiscard]] UpdateResult syncPutFolders();
  [[nodiscard]] UpdateResult replaceFile(FileInfo& file, const NoCaseString& source,
                                         UpdateResult event);
  [[nodiscard]] UpdateResult moveAside(const NoCaseString& path, const NoCaseString& backup);
  // A link to the file at `target` beside it, taken before the pass first
  // replaces it: putting it back is a rename and needs no room. False when
  // a regular file is there that no link can be made to.
  bool keepOld(const NoCaseString& target);
  // Replaces `target` where keepOld could make no link: the new content is
  // put beside it, then the old file is renamed aside (kept as keepOld's
  // link would be) and the new one renamed in.
  [[nodiscard]] UpdateResult putInPlaceOfOld(const NoCaseString& source,
                                             const NoCaseString& target);
  // The kept file renamed back over `target` (21 when there is none).
  [[nodiscard]] UpdateResult putBackKept(const NoCaseString& target);
  void dropKept();
  bool revertAfterFailure(CategoryMap& categories, const NoCaseString& failedCategory,
                          UpdateResult code);
  void revertComponent(const NoCaseString& id, Category& files, UpdateResult code,
                       int32_t frameworkCode, bool failedFlag);
  bool createFolder(const NoCaseString& folder);
  // Puts the whole pass back from the recovery copies; false when some file
  // could not be restored.
  bool restoreFromRecoveryCopies(CategoryMap& categories);
  // Puts a saved copy over `target` (nothing when the target already has
  // `md5`); `mayMove` lets the copy itself move there as a last resort.
  [[nodiscard]] UpdateResult restoreCopy(const NoCaseString& copy, const NoCaseString& target,
                                         const std::vector<uint8_t>& md5, bool mayMove);
  void dropRecoveryCopies();
  // After the installation's rollback record was written (`recorded`), or
  // could not be: the previous installation's copies go; without a record
  // this one's go too.
  void finishRollbackCopies(bool recorded);
  // The saved copy of `file` beneath `folder`; "" when there is none.
  NoCaseString savedCopy(const NoCaseString& folder, const FileInfo& file) const;
  void record(UpdateResult code);
  NoCaseString backupFolder(const FileInfo& file) const;

  NoCaseString rollbackCopies_;
  NoCaseString recoveryCopies_;
  uint8_t passKind_;
  Mode mode_;
  IProgress::IRoom& progress_;
  CallbackInterface& callbacks_;
  RunJournal& journal_;
  ICredit& credit_;
  IYieldCpuContext& yield_;
  Log& log_;
  NoCaseString suffix_;
  bool somethingInstalled_ = false;
  bool productRejected_ = false;
  UpdateResult result_ = kUpdOk;
  std::set<NoCaseString, NoCaseLess> failed_;
  std::set<NoCaseString, NoCaseLess> installed_;
  FileList rollbackList_;
  FileList recoverySaved_;
  std::set<NoCaseString, NoCaseLess> targets_;
  std::set<NoCaseString, NoCaseLess> unsyncedFolders_;     // see putFile
  std::map<NoCaseString, NoCaseString, NoCaseLess> kept_;  // target -> link to its old file
  NoCaseString oldRollback_;
  // A file that could not be put back.
  bool inconsistent_ = false;
  bool rollbackKept_ = true;
  updater::StorageManager* storage_ = nullptr;
  ISignatureChecker* checker_ = nullptr;
};

// Where an installation keeps the previous rollback copies: "/a/b/" -> "/a/b_old/".
NoCaseString OldRollbackFolder(const NoCaseString& folder);
// A fresh "." + UUID + kRemoveOnNextRebootTail.
NoCaseString MakeOldFileSuffix();
// Removes files left with kRemoveOnNextRebootTail in `folder` (not below).
void RemoveLeftOldFiles(const NoCaseString& folder, Log& log);

}  // namespace VARNO
