#include "varno/run/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "varno/base/local_file.h"
#include "varno/base/md5.h"
#include "varno/base/paths.h"
#include "varno/index/index_reader.h"
#include "varno/run/difference_folders.h"
#include "varno/run/local_files.h"
#include "varno/run/memory_io.h"

namespace VARNO {

const char kRemoveOnNextRebootTail[] = "_2553_4126.removeOnNextReboot";
const char kNoRollbackKept[] = "The bases were updated; no rollback point was kept";
const char kInstallationNotFinished[] =
    "The installation could not be finished; the previous bases are put back before the next "
    "update";

namespace {

constexpr UpdateResult kEventComponentRejected = 12;

NoCaseString TargetPath(const FileInfo& file) {
  return file.transaction.currentLocation + file.fileName;
}

// Where a saved copy of `file` lives beneath `folder`; "" when the file's
// path would leave it.
NoCaseString CopyFolder(const NoCaseString& folder, const FileInfo& file) {
  return JoinBeneath(folder, RelativePathOrEmpty(file.relativeUrlPath));
}

bool Exists(const NoCaseString& path, Log& log) { return LocalFile(path, log).exists(); }

// The "UpdateDate" of an installed index, for a record that carries none.
NoCaseString InstalledIndexDate(const FileInfo& file, Log& log) {
  std::vector<uint8_t> bytes;
  if (LocalFile(TargetPath(file), log).readAll(bytes) != kUpdOk) return NoCaseString();
  return ReadIndexRootValue(
      0, NoCaseString(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Links `source` (a regular file) to `target` under a private name beside
// it, then renames that over the target: a reader sees the old or the new
// file and the target is never followed. False (nothing changed) when the
// link cannot be made, e.g. across file systems.
bool LinkInto(const NoCaseString& source, const NoCaseString& target, Log& log) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Named as a temporary file of a copy, so a killed run's link goes with
  // the next run's clean-up.
  const NoCaseString temp = NameBeside(target, ".tmp." + RandomUuidText().substr(0, 6));
  if (LocalFile(source, log).hardLink(temp, false) != kUpdOk) return false;
  // The source may have changed between the two looks; the link is what counts.
  const int fd = ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat linked {};
  const bool good = fd >= 0 && ::fstat(fd, &linked) == 0 && S_ISREG(linked.st_mode) &&
                    detail::FileOpFault(detail::FileOp::fsync, temp.c_str()) == 0 &&
                    ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!good || LocalFile(temp, log).rename(target) != kUpdOk) {
    ::unlink(temp.c_str());
    return false;
  }
  return SyncFolder(GetFolderFromPath(target)) == kUpdOk;
}

bool SameMd5(const NoCaseString& path, const std::vector<uint8_t>& md5) {
  std::vector<uint8_t> digest;
  return !md5.empty() && CalculateFileMd5(path, digest) && digest == md5;
}

}  // namespace

NoCaseString OldRollbackFolder(const NoCaseString& folder) {
  NoCaseString trimmed = folder;
  if (trimmed.endsWith("/")) trimmed.resize(trimmed.size() - 1);
  return trimmed + "_old/";
}

NoCaseString MakeOldFileSuffix() { return "." + RandomUuidText() + kRemoveOnNextRebootTail; }

void RemoveLeftOldFiles(const NoCaseString& folder, Log& log) {
  std::vector<NoCaseString> entries;
  (void)ListFolder(folder, entries, log, false);
  for (const auto& path : entries) {
    // Only this folder's own entries: ListFolder walks deeper too.
    const bool direct =
        path.size() > folder.size() && path.find('/', folder.size()) == NoCaseString::npos;
    if (!direct || !path.endsWith(kRemoveOnNextRebootTail)) continue;
    if (LocalFile(path, log).remove() != kUpdOk) log.write("cannot remove old file " + path);
  }
}

Installer::Installer(NoCaseString rollbackCopies, NoCaseString recoveryCopies, uint8_t passKind,
                     Mode mode, IProgress::IRoom& progress, CallbackInterface& callbacks,
                     RunJournal& journal, ICredit& credit, IYieldCpuContext& yield, Log& log)
    : rollbackCopies_(std::move(rollbackCopies)),
      recoveryCopies_(std::move(recoveryCopies)),
      passKind_(passKind),
      mode_(mode),
      progress_(progress),
      callbacks_(callbacks),
      journal_(journal),
      credit_(credit),
      yield_(yield),
      log_(log),
      suffix_(MakeOldFileSuffix()) {}

void Installer::record(UpdateResult code) {
  if (result_ == kUpdOk && !isSuccess(code)) result_ = code;
}

bool Installer::createFolder(const NoCaseString& folder) {
  if (!folder.empty() && CreateFolderRecursively(folder)) return true;
  journal_.publishMessage(kEventFolderCreateFailed, folder, NoCaseString());
  return false;
}

NoCaseString Installer::savedCopy(const NoCaseString& folder, const FileInfo& file) const {
  if (folder.empty()) return NoCaseString();
  const NoCaseString into = CopyFolder(folder, file);
  if (into.empty() || !Exists(into + file.fileName, log_)) return NoCaseString();
  return into + file.fileName;
}

NoCaseString Installer::backupFolder(const FileInfo& file) const {
  return CopyFolder(callbacks_.temporaryFolder(), file);
}

UpdateResult Installer::install(FileList& files) {
  FilesByCategory grouped;
  grouped.addFileList(files);
  CategoryMap categories;
  for (auto& [name, list] : grouped.categories) {
    bool changed = false;
    for (FileInfo* f : list) {
      if (f->transaction.changeStatus == unchanged) continue;
      changed = true;
      targets_.insert(f->transaction.currentLocation);
    }
    if (changed) categories.emplace(name, std::move(list));
  }
  for (const auto& folder : targets_) RemoveLeftOldFiles(folder, log_);

  const bool recovering = !recoveryCopies_.empty() && mode_ == Mode::install;
  if (recovering) {
    // Copies of everything the pass replaces are taken before the first
    // file is touched, so an interruption anywhere is undone as a whole. An
    // older record goes before the copies it names.
    (void)callbacks_.recoveryCheckpoint(passKind_);
    (void)RemoveFolderRecursively(recoveryCopies_, log_);
    if (!createFolder(recoveryCopies_)) return kUpdFolderCreateFailed;
    Category all;
    for (auto& f : files) all.push_back(&f);
    UpdateResult copied = saveCopies(all, recoveryCopies_, &recoverySaved_, true);
    if (copied == kUpdOk &&
        !callbacks_.SaveRecoveryInfo(recoverySaved_, true, passKind_, GetIndexUpdateDate(files))) {
      copied = kUpdFileOperationFailure;
    }
    if (copied != kUpdOk) {
      dropRecoveryCopies();
      return copied;
    }
  }
  if (!rollbackCopies_.empty()) {
    // The previous copies, with the record naming them, wait beside until
    // this installation has a record of its own. Copies into a folder that
    // still holds them would be taken for this installation's.
    oldRollback_ = OldRollbackFolder(rollbackCopies_);
    if (!RemoveFolderRecursively(oldRollback_, log_) ||
        (Exists(rollbackCopies_, log_) &&
         LocalFile(rollbackCopies_, log_).rename(oldRollback_) != kUpdOk)) {
      journal_.publishMessage(kUpdFileOperationFailure, rollbackCopies_, NoCaseString());
      if (recovering) dropRecoveryCopies();
      return kUpdFileOperationFailure;
    }
  }

  installComponents(categories);

  bool restoreAll = inconsistent_;
  if (somethingInstalled_) {
    // The new tree must be durable before the undo copies (or the restore
    // record naming the files put back) may go.
    for (const auto& folder : targets_) {
      const UpdateResult synced = SyncFolder(folder);
      if (synced == kUpdOk) continue;
      journal_.publishMessage(synced, folder, NoCaseString());
      record(synced);
      restoreAll = true;
    }
  }
  if (recovering && restoreAll) {
    if (!restoreFromRecoveryCopies(categories)) {
      // Mixed: the copies and their record stay for the recovery run, which
      // comes before the next update and at the next start.
      journal_.publishMessage(kUpdBasesInconsistent, recoveryCopies_, kInstallationNotFinished);
      dropKept();
      result_ = kUpdBasesInconsistent;
      return result_;
    }
    // The old tree is back: the run failed, and nothing of it stays.
    somethingInstalled_ = false;
    if (isSuccess(result_) || result_ == kUpdBasesInconsistent) result_ = kUpdFileOperationFailure;
  }

  if (passKind_ == 0 && storageInUse()) {
    const oxa::result_t storages = mode_ == Mode::rollback
                                       ? (isSuccess(result_) ? storage_->completeAll() : oxa::kOk)
                                       : (somethingInstalled_ ? storage_->applyAll() : oxa::kOk);
    if (storages != oxa::kOk) record(kUpdLogicError);
  }

  if (somethingInstalled_) {
    std::map<NoCaseString, FileList, NoCaseLess> byCategory;
    for (const auto& [name, list] : categories) {
      for (const FileInfo* f : list) byCategory[name].push_back(*f);
    }
    callbacks_.componentsInstalled(byCategory, true);
    // An installation's earlier copies go once its own record is written
    // (finishRollbackCopies).
    if (mode_ != Mode::install) finishRollbackCopies(true);
    // A restore is whole or failed: its record must stay for the next try.
    if (!isSuccess(result_) && mode_ == Mode::install) result_ = kUpdNotAllComponentsUpdated;
  } else if (!rollbackCopies_.empty() && !(inconsistent_ && !recovering)) {
    (void)RemoveFolderRecursively(rollbackCopies_, log_);
    if (Exists(oldRollback_, log_)) (void)LocalFile(oldRollback_, log_).rename(rollbackCopies_);
    oldRollback_.clear();
  }
  // The tree in place is durable (or a revert failed): the old files'
  // links have served.
  dropKept();
  if (recovering) dropRecoveryCopies();
  return result_;
}

UpdateResult Installer::installAndRecord(FileList& files, bool noInvalidLocalFile) {
  const UpdateResult result = install(files);
  // A mixed tree waits for its recovery, which puts the earlier copies back.
  if (!somethingInstalled_ || result == kUpdBasesInconsistent) return result;
  const bool recorded =
      !isSuccess(result) || callbacks_.SaveRollbackInfo(rollbackList_, noInvalidLocalFile,
                                                        passKind_, GetIndexUpdateDate(files));
  // The new bases are in place either way: a missing record costs the
  // rollback, not the update (rollbackKept tells).
  finishRollbackCopies(recorded);
  return result;
}

void Installer::dropRecoveryCopies() {
  // The record first: it must never name copies that are gone.
  (void)callbacks_.recoveryCheckpoint(passKind_);
  (void)RemoveFolderRecursively(recoveryCopies_, log_);
}

void Installer::finishRollbackCopies(bool recorded) {
  if (!recorded) rollbackKept_ = false;
  if (oldRollback_.empty()) return;
  if (!recorded) {
    // Copies without a record restore nothing; the earlier ones belong to
    // bases that are gone.
    journal_.publishMessage(kUpdFileOperationFailure, rollbackCopies_, kNoRollbackKept);
    (void)RemoveFolderRecursively(rollbackCopies_, log_);
  }
  (void)RemoveFolderRecursively(oldRollback_, log_);
  oldRollback_.clear();
}

UpdateResult Installer::restoreCopy(const NoCaseString& copy, const NoCaseString& target,
                                    const std::vector<uint8_t>& md5, bool mayMove) {
  if (SameMd5(target, md5)) return kUpdOk;
  if (copy.empty() || !Exists(copy, log_)) return kUpdRollbackFilesAbsent;
  // A link needs no room on a full disk and keeps the copy; the copy itself
  // moved into place is the last resort (a recovery then finds the file
  // already restored).
  if (LinkInto(copy, target, log_)) return kUpdOk;
  const UpdateResult copied = LocalFile(copy, log_).copyTo(target, true);
  if (copied == kUpdOk || !mayMove) return copied;
  const UpdateResult moved = LocalFile(copy, log_).rename(target);
  return moved == kUpdOk ? SyncFolder(GetFolderFromPath(target)) : moved;
}

bool Installer::restoreFromRecoveryCopies(CategoryMap& categories) {
  bool restored = true;
  for (const FileInfo& saved : recoverySaved_) {
    const NoCaseString target = TargetPath(saved);
    UpdateResult r = kUpdOk;
    if (saved.transaction.changeStatus == added) {
      if (Exists(target, log_) && LocalFile(target, log_).remove() != kUpdOk)
        r = moveAside(target, backupFolder(saved));
    } else {
      const NoCaseString folder = CopyFolder(recoveryCopies_, saved);
      (void)putBackKept(target);  // the saved MD5 below proves it
      r = restoreCopy(folder.empty() ? folder : folder + saved.fileName, target,
                      saved.transaction.contentMd5, true);
    }
    journal_.publishMessage(r == kUpdOk ? kEventFileRolledBack : r, target, NoCaseString());
    restored &= r == kUpdOk;
  }
  for (const auto& folder : targets_) restored &= SyncFolder(folder) == kUpdOk;
  if (!restored) return false;
  // The product hears of every component it was told of as installed.
  for (const NoCaseString& id : std::set<NoCaseString, NoCaseLess>(installed_)) {
    auto it = categories.find(id);
    if (it == categories.end()) continue;
    FileList list;
    for (const FileInfo* f : it->second) list.push_back(*f);
    if (passKind_ == 0 && mode_ == Mode::install) {
      callbacks_.componentReverted(list);
      (void)callbacks_.applyComponent(id, list, true, true);
    }
    failed_.insert(id);
  }
  installed_.clear();
  for (auto& entry : categories) {
    for (FileInfo* f : entry.second) f->transaction.transactionValue = false;
  }
  return true;
}

void Installer::installComponents(CategoryMap& categories) {
  uint32_t units = 0;
  for (const auto& entry : categories) units += static_cast<uint32_t>(entry.second.size());
  progress_.setTotal(units);
  for (auto& [id, files] : categories) {
    if (failed_.count(id) != 0) continue;
    productRejected_ = false;
    if (installComponent(id, files)) {
      somethingInstalled_ = true;
      if (passKind_ == 0 && mode_ == Mode::install) {
        for (const FileInfo* f : files) {
          if (!f->flags) continue;
          callbacks_.indexDateInstalled(f->updateDate.empty() ? InstalledIndexDate(*f, log_)
                                                              : f->updateDate);
          break;
        }
      }
      continue;
    }
    if (productRejected_) record(kUpdComponentRejected);
    if (!revertAfterFailure(categories, id, result_ == kUpdOk ? kUpdLogicError : result_)) break;
  }
}

bool Installer::storageInUse() const noexcept {
  return storage_ != nullptr && callbacks_.configuration().doNotUseStorage == 0;
}

bool Installer::installComponent(const NoCaseString& id, Category& files) {
  oxa::intrusive_ptr<updater::IStorageAdaptor> adaptor;
  if (passKind_ == 0 && storageInUse() && mode_ == Mode::install) {
    adaptor = oxa::QueryInterfaceT<updater::IStorageAdaptor>(storage_->findStorage(id).get());
  }
  if (!rollbackCopies_.empty() && mode_ != Mode::recovery) {
    const UpdateResult copied = saveCopies(files, rollbackCopies_, &rollbackList_, false);
    if (copied != kUpdOk) {
      record(copied);
      return false;
    }
  }
  if (adaptor) {
    const UpdateResult written = installStorageFiles(id, files, *adaptor);
    if (written != kUpdOk) {
      record(written);
      return false;
    }
  }
  const UpdateResult done = installFiles(id, files);
  if (done != kUpdOk) {
    record(done);
    return false;
  }
  installed_.insert(id);
  if (adaptor) {
    FileList list;
    for (const FileInfo* f : files) list.push_back(*f);
    callbacks_.componentInstalled(list);
    if (storage_->applyUpdate(id) != oxa::kOk) {
      productRejected_ = true;
      callbacks_.componentReverted(list);
      return false;
    }
    return true;
  }
  if (passKind_ != 0 || mode_ == Mode::recovery) return true;
  bool payload = false;
  for (const FileInfo* f : files) payload |= !f->isIndex() && f->fileType != signature6Registry;
  if (!payload) return true;
  FileList list;
  for (const FileInfo* f : files) list.push_back(*f);
  callbacks_.componentInstalled(list);
  if (callbacks_.applyComponent(id, list, false, false) < 0) {
    productRejected_ = true;
    journal_.publishMessage(kEventComponentRejected, id, NoCaseString());
    return false;
  }
  return true;
}

UpdateResult Installer::installFiles(const NoCaseString& id, Category& files) {
  for (FileInfo* f : files) {
    if (!f->isChanged() || f->transaction.transactionValue || !f->transaction.sharedObject)
      continue;
    const UpdateResult finished =
        std::static_pointer_cast<ICachedFileSource>(f->transaction.sharedObject)->finish();
    if (finished != kUpdOk) return finished;
    if (passKind_ == 1 && callbacks_.configuration().allowEveryoneReadTemp != 0) {
      // The product lets other users read the retranslated copies.
      const NoCaseString temporary = f->transaction.newLocation + f->fileName;
      struct stat st {};
      if (::stat(temporary.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        (void)::chmod(temporary.c_str(), (st.st_mode & 07777) | 0444);
      }
    }
  }
  (void)credit_.acquire();
  bool locked = false;
  UpdateResult result = kUpdOk;
  // A restore puts every saved file back before it deletes anything: one
  // that cannot be restored stops it with nothing deleted.
  Category ordered(files);
  if (mode_ != Mode::install) {
    std::stable_partition(ordered.begin(), ordered.end(), [](const FileInfo* f) {
      return f->transaction.changeStatus != kChangeDelete;
    });
  }
  for (FileInfo* f : ordered) {
    if (f->transaction.transactionValue || f->transaction.changeStatus == unchanged) continue;
    yield_.yieldCpu();
    if (!locked && passKind_ == 0) {
      callbacks_.lockComponentForUpdate(id.empty() ? NoCaseString("UPDATER_primary") : id);
      locked = true;
    }
    const NoCaseString target = TargetPath(*f);
    const NoCaseString source = f->transaction.newLocation + f->fileName;
    switch (f->transaction.changeStatus) {
      case modified:
        f->transaction.transactionValue = true;
        result = replaceFile(*f, source, kEventFileUpdated);
        break;
      case added:
        if (!createFolder(f->transaction.currentLocation)) {
          result = kUpdFolderCreateFailed;
          break;
        }
        f->transaction.transactionValue = true;
        result = putFile(source, target);
        if (result == kUpdOk) {
          journal_.publishMessage(kEventNewFileInstalled, target, NoCaseString());
          if (mode_ == Mode::install) rollbackList_.push_back(*f);
        } else {
          journal_.publishMessage(result, target, NoCaseString());
        }
        break;
      case kChangeDelete:
        f->transaction.transactionValue = true;
        result = LocalFile(target, log_).remove();
        if (result != kUpdOk) result = moveAside(target, backupFolder(*f));
        journal_.publishMessage(result == kUpdOk ? kEventFileRolledBack : result, target,
                                NoCaseString());
        break;
      default:
        result = kUpdLogicError;
    }
    if (result == kUpdOk && passKind_ == 1 && mode_ == Mode::install &&
        f->transaction.changeStatus != kChangeDelete) {
      if (callbacks_.configuration().forDiffFolders != 0) {
        KeepDifferences(callbacks_, *f, source, log_);
      } else {
        RemoveOldDifferences(callbacks_, *f, log_);
      }
    }
    progress_.advance(1);
    if (result != kUpdOk) break;
  }
  // The component's files are durable before the product hears of them.
  const UpdateResult synced = syncPutFolders();
  if (result == kUpdOk) result = synced;
  if (locked) callbacks_.unlockComponent(id.empty() ? NoCaseString("UPDATER_primary") : id);
  (void)credit_.release();
  return result;
}

UpdateResult Installer::installStorageFiles(const NoCaseString& id, Category& files,
                                            updater::IStorageAdaptor& adaptor) {
  bool marked = false;
  for (FileInfo* f : files) {
    if (!f->storageFlag || !f->isChanged() || f->transaction.transactionValue) continue;
    yield_.yieldCpu();
    const UpdateResult written = putStorageItem(*f, adaptor);
    if (written != kUpdOk) return written;
    f->transaction.transactionValue = true;
    NoCaseString folder;
    if (!storage_->getPath(id, folder)) {
      journal_.publishMessage(
          f->transaction.changeStatus == added ? kEventNewFileInstalled : kEventFileUpdated,
          folder + f->fileName, NoCaseString());
    }
    if (!marked) {
      if (storage_->markModified(id) != oxa::kOk) return kUpdLogicError;
      marked = true;
    }
    progress_.advance(1);
  }
  return kUpdOk;
}

UpdateResult Installer::putStorageItem(FileInfo& file, updater::IStorageAdaptor& adaptor) {
  const NoCaseString source = file.transaction.newLocation + file.fileName;
  std::vector<uint8_t> bytes;
  if (file.isInlined() && !Exists(source, log_)) {
    bytes = file.inlineContent;
  } else {
    const UpdateResult read = LocalFile(source, log_).readAll(bytes);
    if (read != kUpdOk) return read;
  }
  uint8_t digests[updater::kDigestRecordSize] = {};
  std::vector<uint8_t> hash;
  if (file.signature.size() == 32) {
    hash = file.signature;
  } else if (checker_ == nullptr ||
             !checker_->calculateHash(bytes.data(), bytes.size(), file.fileName, hash)) {
    log_.write("cannot hash the storage file " + file.fileName);
    return kUpdLogicError;
  }
  std::copy_n(hash.begin(), std::min<size_t>(hash.size(), 32), digests);
  uint8_t md5[16];
  CalculateMd5(bytes.data(), bytes.size(), md5);
  std::copy_n(md5, 16, digests + 32);
  oxa::intrusive_ptr<oxa::IIO> content;
  if (CreateMemoryIo(bytes, content) != oxa::kOk) return kUpdLogicError;
  updater::StorageItem item;
  item.name = file.fileName;
  item.auxiliaryPath = file.auxiliaryPath;
  item.temporaryPath = file.isInlined() ? NoCaseString() : source;
  item.content = content.get();
  item.digests = digests;
  item.file = &file;
  const oxa::result_t put = adaptor.putItem(item);
  if (put != oxa::kOk) {
    journal_.publishMessage(kUpdLogicError, file.fileName, NoCaseString());
    return kUpdLogicError;
  }
  return kUpdOk;
}

UpdateResult Installer::saveCopies(const Category& files, const NoCaseString& folder,
                                   FileList* saved, bool withAdded) {
  for (const FileInfo* f : files) {
    if (inStorage(*f)) continue;  // the storage keeps its own state
    const int32_t status = f->transaction.changeStatus;
    if (status != modified && status != kChangeDelete) {
      if (status == added && withAdded) saved->push_back(*f);  // undone by deleting it
      continue;
    }
    const NoCaseString into = CopyFolder(folder, *f);
    if (into.empty() || !createFolder(into)) return kUpdFolderCreateFailed;
    const NoCaseString copy = into + f->fileName;
    if (Exists(copy, log_)) continue;
    const UpdateResult copied = putFile(TargetPath(*f), copy);
    if (copied != kUpdOk) {
      journal_.publishMessage(copied, copy, NoCaseString());
      return copied;
    }
    if (saved == nullptr) continue;
    FileInfo entry(*f);
    entry.transaction.sharedObject.reset();
    entry.transaction.changeStatus = modified;
    if (!CalculateFileMd5(copy, entry.transaction.contentMd5)) return kUpdFileOperationFailure;
    saved->push_back(std::move(entry));
  }
  // Durable before a record names them and before the originals change.
  return syncPutFolders();
}

UpdateResult Installer::putFile(const NoCaseString& source, const NoCaseString& target) {
  const UpdaterConfiguration& config = callbacks_.configuration();
  const bool hardLinks =
      passKind_ == 1 ? config.retranslationObjects.hardLinks : config.updateObjects.hardLinks;
  if (hardLinks && LinkInto(source, target, log_)) return kUpdOk;
  // copyTo writes a private temporary file beside the target, fsyncs it and
  // renames it over the target: a reader sees the old or the new file. The
  // folder is synced once for all the files of a step put into it.
  const UpdateResult put = LocalFile(source, log_).copyTo(target, false);
  if (put == kUpdOk) unsyncedFolders_.insert(GetFolderFromPath(target));
  return put;
}

UpdateResult Installer::syncPutFolders() {
  UpdateResult result = kUpdOk;
  for (const NoCaseString& folder : unsyncedFolders_) {
    const UpdateResult synced = SyncFolder(folder);
    if (synced == kUpdOk) continue;
    journal_.publishMessage(synced, folder, NoCaseString());
    if (result == kUpdOk) result = synced;
  }
  unsyncedFolders_.clear();
  return result;
}

UpdateResult Installer::replaceFile(FileInfo& file, const NoCaseString& source,
                                    UpdateResult event) {
  const NoCaseString target = TargetPath(file);
  const LocalFile old(target, log_);
  LocalFile::Attributes attributes;
  const bool hadOld = old.getAttributes(attributes);
  // Where no link can be made (FAT and some FUSE file systems have none),
  // the old file itself goes aside, so a revert is still a rename.
  const bool linked = keepOld(target);
  UpdateResult result = linked ? putFile(source, target) : putInPlaceOfOld(source, target);
  if (result == kUpdNoPermission && hadOld && linked) {
    // The old file cannot be replaced in place: move it aside first.
    result = moveAside(target, backupFolder(file));
    if (result == kUpdOk) result = putFile(source, target);
  }
  if (result == kUpdOk && hadOld) (void)LocalFile(target, log_).setAttributes(attributes);
  // putInPlaceOfOld keeps the old file once it moved it: without that, the
  // old file never left its name and a revert has nothing to put back (a
  // copy put back from elsewhere might need room the disk no longer has).
  if (result != kUpdOk && !linked && kept_.count(target) == 0)
    file.transaction.transactionValue = false;
  journal_.publishMessage(result == kUpdOk ? event : result, target, NoCaseString());
  return result;
}

bool Installer::keepOld(const NoCaseString& target) {
  // The first version of the pass is the one a revert wants back.
  if (kept_.count(target) != 0) return true;
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  // Named like an old file that could not be removed, so a killed run's
  // link goes with the next run's clean-up.
  const NoCaseString keep = NameBeside(target, MakeOldFileSuffix());
  if (LocalFile(target, log_).hardLink(keep, false) != kUpdOk) return false;
  kept_.emplace(target, keep);
  return true;
}

UpdateResult Installer::putInPlaceOfOld(const NoCaseString& source, const NoCaseString& target) {
  // The new content waits durable beside the target before the old file
  // moves; both names go with the next run's clean-up if the run dies.
  const NoCaseString staged = NameBeside(target, MakeOldFileSuffix());
  UpdateResult result = putFile(source, staged);
  if (result != kUpdOk) {
    (void)LocalFile(staged, log_).remove();
    return result;
  }
  const NoCaseString keep = NameBeside(target, MakeOldFileSuffix());
  result = LocalFile(target, log_).rename(keep);
  if (result != kUpdOk) {
    (void)LocalFile(staged, log_).remove();
    return result;
  }
  // From here the revert renames it back, whatever fails next.
  kept_.emplace(target, keep);
  unsyncedFolders_.insert(GetFolderFromPath(target));
  result = LocalFile(staged, log_).rename(target);
  if (result != kUpdOk) (void)LocalFile(staged, log_).remove();
  return result;
}

UpdateResult Installer::putBackKept(const NoCaseString& target) {
  const auto it = kept_.find(target);
  if (it == kept_.end()) return kUpdRollbackFilesAbsent;
  const UpdateResult moved = LocalFile(it->second, log_).rename(target);
  if (moved != kUpdOk) return moved;
  // A rename onto another name of the same file leaves both names.
  (void)LocalFile(it->second, log_).remove();
  kept_.erase(it);
  return SyncFolder(GetFolderFromPath(target));
}

void Installer::dropKept() {
  for (const auto& entry : kept_) {
    if (LocalFile(entry.second, log_).remove() != kUpdOk)
      log_.write("left for the next run: " + entry.second);
  }
  kept_.clear();
}

UpdateResult Installer::moveAside(const NoCaseString& path, const NoCaseString& backup) {
  const NoCaseString renamed = NameBeside(path, suffix_);
  UpdateResult result = LocalFile(path, log_).rename(renamed);
  if (result != kUpdOk) return result;
  NoCaseString where = renamed;
  if (!backup.empty() && CreateFolderRecursively(backup)) {
    const NoCaseString moved = backup + GetFileNameFromPath(renamed);
    if (LocalFile(renamed, log_).rename(moved) == kUpdOk) where = moved;
  }
  // A file that cannot be removed keeps its name and goes at the next run.
  if (LocalFile(where, log_).remove() != kUpdOk) log_.write("left for the next run: " + where);
  return kUpdOk;
}

bool Installer::revertAfterFailure(CategoryMap& categories, const NoCaseString& failedCategory,
                                   UpdateResult code) {
  suffix_ = MakeOldFileSuffix();
  std::set<NoCaseString, NoCaseLess> work{failedCategory};
  std::set<NoCaseString, NoCaseLess> seen;
  auto revert = [&](const NoCaseString& name, Category& files) {
    const bool isFailed = name == failedCategory;
    revertComponent(name, files, code, isFailed ? 0 : kRevertedWithOther, isFailed);
  };
  while (!work.empty()) {
    const NoCaseString name = *work.begin();
    work.erase(work.begin());
    if (!seen.insert(name).second) continue;
    auto it = categories.find(name);
    if (it == categories.end()) continue;
    for (FileInfo* f : it->second) {
      if (!callbacks_.checkComponentFile(*f, passKind_)) {
        // The product cannot live with a partial set: undo everything from
        // the failed component back to the first.
        somethingInstalled_ = false;
        auto from = categories.find(failedCategory);
        for (auto r = std::make_reverse_iterator(std::next(from)); r != categories.rend(); ++r) {
          if (r->second.empty() || failed_.count(r->first) != 0) continue;
          revert(r->first, r->second);
        }
        return false;
      }
      for (const auto& id : f->componentIds) {
        if (failed_.count(id) == 0) work.insert(id);
      }
    }
    if (NoCaseLess()(failedCategory, name)) {
      failed_.insert(name);
      for (FileInfo* f : it->second) f->transaction.changeStatus = unchanged;
    } else if (failed_.count(name) == 0) {
      revert(name, it->second);
    }
  }
  return true;
}

void Installer::revertComponent(const NoCaseString& id, Category& files, UpdateResult code,
                                int32_t frameworkCode, bool failedFlag) {
  (void)credit_.acquire();
  journal_.publishMessage(kEventComponentNotUpdated, id, NoCaseString());
  std::set<NoCaseString, NoCaseLess> ids;
  for (const FileInfo* f : files) ids.insert(f->componentIds.begin(), f->componentIds.end());
  journal_.componentsNotUpdated(std::vector<NoCaseString>(ids.begin(), ids.end()), code,
                                frameworkCode);
  failed_.insert(id);
  if (passKind_ == 0) callbacks_.lockComponentForUpdate(id);
  bool reached = false;
  bool allBack = true;
  for (FileInfo* f : files) {
    if (f->transaction.changeStatus == unchanged || !f->transaction.transactionValue) continue;
    reached = true;
    if (passKind_ == 0 && inStorage(*f)) continue;  // undone by the storage
    const NoCaseString target = TargetPath(*f);
    UpdateResult restored = kUpdOk;
    if (f->transaction.changeStatus == added) {
      // A removal needs no room; a new name for the file might.
      if (Exists(target, log_) && LocalFile(target, log_).remove() != kUpdOk)
        restored = moveAside(target, backupFolder(*f));
      if (restored == kUpdOk) journal_.publishMessage(kEventFileRolledBack, target, NoCaseString());
    } else {
      // The old file itself, linked beside it (a rename: no room needed,
      // whatever file system the copies are on); else the rollback copy,
      // else the recovery copy (kept for the whole pass).
      NoCaseString copy = savedCopy(rollbackCopies_, *f);
      const bool ownCopy = !copy.empty();
      if (!ownCopy && mode_ == Mode::install) copy = savedCopy(recoveryCopies_, *f);
      restored = putBackKept(target);
      // Its own copy may move into place (it goes afterwards anyway).
      if (restored != kUpdOk)
        restored = copy.empty() ? kUpdBasesInconsistent : restoreCopy(copy, target, {}, ownCopy);
      journal_.publishMessage(restored == kUpdOk ? kEventFileRolledBack : restored, target,
                              NoCaseString());
      if (restored == kUpdOk && ownCopy) (void)LocalFile(copy, log_).remove();
    }
    if (restored != kUpdOk) {
      journal_.publishMessage(kUpdBasesInconsistent, target, NoCaseString());
      record(kUpdBasesInconsistent);
      inconsistent_ = true;
      allBack = false;
      continue;
    }
    f->transaction.transactionValue = false;
  }
  if (passKind_ == 0) callbacks_.unlockComponent(id);
  const bool known = passKind_ == 0 && storageInUse() &&
                     storage_->completeUpdate(id) != updater::kErrStorageNotFound;
  // A component only partly put back stays as the product loaded it: it
  // hears of the revert once the recovery copies have put the whole pass
  // back, or never when that fails too (the folder is mixed).
  if (passKind_ == 0 && !known && reached && allBack && installed_.count(id) != 0 &&
      mode_ != Mode::recovery) {
    FileList list;
    for (const FileInfo* f : files) list.push_back(*f);
    callbacks_.componentReverted(list);
    (void)callbacks_.applyComponent(id, list, failedFlag, true);
    installed_.erase(id);
  }
  for (FileInfo* f : files) f->transaction.changeStatus = unchanged;
  (void)credit_.release();
}

}  // namespace VARNO
