/*
 * Gives a BasicUpdaterTaskCallbacks the live side effects of component updates. At construction it
 * resolves the rollback and recovery folders from the settings and looks up an optional update
 * events storage and sync factory. It then serves per-component exclusive locks, reports each
 * component's install or removal step, publishes changed files and removes the recovery record. A
 * component step goes to a pre-installed observer when the callbacks' observer offers one,
 * otherwise to the storage. The storage path is transactional through IComponentStorageUpdate, or
 * falls back to plain install and remove events.
 */
#include "updater/tasks/live_callbacks.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "oxa/exceptions.h"
#include "result_check.h"
#include "text_forms.h"
#include "trace_text.h"
#include "updater/tasks/observer_records.h"
#include "updater/tasks/rollback_files.h"
#include "varno/base/text_ops.h"

namespace updater {
namespace {

using VARNO::NoCaseString;

using detail::Check;

// Returns empty when no folder is configured or expansion fails, which disables whatever depends
// on that folder. A trailing '/' is added before expansion.
NoCaseString ExpandedFolder(BasicUpdaterTaskCallbacks& callbacks,
                            const oxa::types::u16string_t& folder) {
  if (folder.empty()) return NoCaseString();
  NoCaseString text = detail::ToCoreText(folder);
  if (!text.endsWith("/")) text += "/";
  if (!VARNO::ExpandFolderPath(text, &callbacks)) return NoCaseString();
  return text;
}

template <class I>
oxa::intrusive_ptr<I> Query(oxa::IObject* object) {
  return object != nullptr ? oxa::QueryInterfaceT<I>(object) : oxa::intrusive_ptr<I>();
}

bool Marked(const VARNO::FileInfo& file) noexcept {
  return file.transaction.changeStatus != VARNO::unchanged;
}

}  // namespace

LiveComponents::LiveComponents(BasicUpdaterTaskCallbacks& callbacks)
    : callbacks_(callbacks),
      rollbackFolder_(ExpandedFolder(callbacks, callbacks.settings().extraFolder1)),
      recoveryFolder_(ExpandedFolder(callbacks, callbacks.settings().extraFolder2)) {
  oxa::IServiceLocator* locator = callbacks.locator();
  // A failed lookup also clears the pointer, so storage_ is non-null only on success.
  if (oxa::Failed(locator->GetInterface(IUpdateEvents::kIid, 0, storage_.Ref()))) storage_.reset();
  if (storage_) {
    storageUpdate_ = Query<IComponentStorageUpdate>(storage_.get());
    // IUpdateEvents2 is queried only when the transactional interface is absent, so at most one of
    // the two is ever set.
    if (!storageUpdate_) storageCheck_ = Query<IUpdateEvents2>(storage_.get());
  }
  if (oxa::Failed(locator->GetInterface(oxa::ISyncFactory::kIid, 0, syncFactory_.Ref()))) {
    syncFactory_.reset();
  }
}

LiveComponents::~LiveComponents() = default;

// Returns false when there is no recovery folder or no record, checked with lstat so a dangling
// link still counts as present. A record that cannot be removed is renamed with a hex microsecond
// suffix, unless that name already exists. The 24-byte buffer fits "." plus 16 hex digits and the
// terminator.
bool LiveComponents::DropRecoveryRecord() {
  if (recoveryFolder_.empty()) return false;
  const std::string path =
      detail::ToCoreText(RecoveryFilePath(detail::ToWideText(recoveryFolder_))).str();
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  if (::remove(path.c_str()) == 0) return true;
  // Out of the way under a name no start reads again.
  const uint64_t ticks =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  char suffix[24];
  std::snprintf(suffix, sizeof(suffix), ".%llx", static_cast<unsigned long long>(ticks));
  const std::string aside = path + suffix;
  struct stat target;
  if (lstat(aside.c_str(), &target) == 0) return false;
  return ::rename(path.c_str(), aside.c_str()) == 0;
}

// Each component reuses one named RW lock, created on first use. Failures are traced, not thrown,
// and a lock that cannot be created or taken is not recorded.
void LiveComponents::Lock(const NoCaseString& component) {
  if (!syncFactory_) return;
  try {
    auto found = locks_.find(component);
    if (found != locks_.end()) {
      Check(found->second->LockExclusive());
      return;
    }
    oxa::intrusive_ptr<oxa::IRWLock> lock;
    const oxa::types::u16string_t name = detail::ToWideText(component);
    Check(syncFactory_->CreateRWLock(name.c_str(), lock.Ref()));
    Check(lock->LockExclusive());
    locks_.emplace(component, lock);
  } catch (...) {
    static_cast<void>(detail::TraceCurrentFailure(callbacks_.locator(), callbacks_.tracer(),
                                                  "UpdateTaskCallbacks::lockComponentForUpdate"));
  }
}

// Does nothing for a component that was never successfully locked.
void LiveComponents::Unlock(const NoCaseString& component) {
  if (!syncFactory_) return;
  auto found = locks_.find(component);
  if (found == locks_.end()) return;
  // The lock stays in the map for the component's next step.
  static_cast<void>(found->second->Unlock());
}

// Any exception from the step is traced and reported as kErrComponentRecord.
int32_t LiveComponents::CheckPreInstalledComponent(const NoCaseString& component,
                                                   const VARNO::FileList& files, bool removing,
                                                   bool keepGoing) {
  try {
    return Step(component, files, removing, keepGoing);
  } catch (...) {
    static_cast<void>(detail::TraceCurrentFailure(callbacks_.locator(), callbacks_.tracer(),
                                                  "checkPreInstalledComponent"));
    return kErrComponentRecord;
  }
}

// The pre-installed observer, when present, takes the step alone and storage is not told. Without
// an observer or storage the step succeeds with 0.
int32_t LiveComponents::Step(const NoCaseString& component, const VARNO::FileList& files,
                             bool removing, bool keepGoing) {
  const FileInfoPathChoice choice{false, true};
  const auto noTemp = [](const VARNO::FileInfo&) { return NoCaseString(); };
  const auto keepAll = [](const VARNO::FileInfo&) { return false; };
  std::vector<VARNO::FileInfo> list(files.begin(), files.end());
  if (auto observer = Query<IPreInstalledComponentObserver>(callbacks_.observer())) {
    UpdateInfo info;
    if (!FillUpdateInfoEx(component, list, choice, noTemp, keepAll, info, callbacks_.tracer())) {
      return kErrComponentRecord;
    }
    return observer->CheckComponent(info);
  }
  if (!storage_) return 0;
  UpdateInfo info;
  if (!FillUpdateInfoEx(component, list, choice, noTemp, keepAll, info, callbacks_.tracer())) {
    return kErrComponentRecord;
  }
  oxa::result_t result = oxa::kOk;
  if (storageUpdate_) {
    if (!removing) {
      // Each install begins a fresh transaction, dropping any still held; a positive BeginUpdate
      // answer counts as a refusal.
      transaction_.reset();
      result = storageUpdate_->BeginUpdate(info, transaction_.Ref());
      if (result > 0) result = kErrComponentRefused;
    } else if (transaction_) {
      result = transaction_->Remove(info);
    }
  } else if (!removing) {
    result = storage_->OnComponentInstalled(info);
  } else if (storageCheck_) {
    result = storageCheck_->OnComponentRemoved(info);
  }
  // On failure without keepGoing the step is not finished, and any open transaction stays held for
  // a later step.
  if (oxa::Succeeded(result) || keepGoing) {
    if (storageUpdate_) {
      if (transaction_) static_cast<void>(transaction_->Finish(result));
      transaction_.reset();
    } else {
      static_cast<void>(storage_->OnComponentStepFinished(result));
    }
  }
  return result;
}

// Only files whose change status is not unchanged are reported, and a file whose record cannot be
// filled is skipped. Observer answers are ignored.
void LiveComponents::PublishComponents(const VARNO::FileList& files, bool removed) {
  auto observer = Query<IComponentFilesObserver>(callbacks_.observer());
  if (!observer) return;
  const FileInfoPathChoice choice{false, true};
  for (const VARNO::FileInfo& file : files) {
    if (!Marked(file)) continue;
    FileInfo record;
    if (!FillFileInfo(file, choice, NoCaseString(), record, callbacks_.tracer())) continue;
    static_cast<void>(removed ? observer->OnFileRemoved(record)
                              : observer->OnFileInstalled(record));
  }
}

}  // namespace updater
