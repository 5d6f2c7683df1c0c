/*
 * Groups update files by component and passes each group to observers or checkers. Group builds a
 * FilesByCategory from the requested set and the category provider, and Record turns one group
 * into an UpdateInfo. The public functions hand these records to an observer or checker; depending
 * on the answer, they set changeStatus to 0 on a group's files, which withdraws them. The index
 * component, found by IsIndexComponent, is checked first in CheckComponents, and the download-list
 * observer cannot withdraw it. Every public entry point catches exceptions, traces them and
 * reports failure instead of throwing.
 */
#include "updater/tasks/component_checks.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "trace_text.h"
#include "updater/tasks/observer_records.h"
#include "updater/tasks/rollback_files.h"

namespace updater {
namespace {

using VARNO::NoCaseString;

// A nonzero changeStatus marks a file as part of this update.
bool ToInstall(const VARNO::FileInfo* file) { return file->transaction.changeStatus != 0; }

// The index component: its list, read from the start, holds only index
// descriptions, black lists and signature files until a black list.
bool IsIndexComponent(const std::vector<VARNO::FileInfo*>& list) {
  for (const VARNO::FileInfo* file : list) {
    // This relies on the fileType values between index and signature6PublicKey being the allowed
    // kinds. The first file outside that range rejects the list, and a list with no black list is
    // also rejected.
    if (file->fileType < VARNO::index || file->fileType > VARNO::signature6PublicKey) return false;
    if (file->isBlackList()) return true;
  }
  return false;
}

VARNO::FilesByCategory Group(VARNO::FileList& files, const ComponentCheckContext& context) {
  VARNO::FilesByCategory groups;
  // Without a requested set, the grouping keeps its default set.
  if (context.requested != nullptr) groups.requestedComponents = *context.requested;
  groups.provider = context.categories;
  groups.addFileList(files);
  return groups;
}

bool Record(const NoCaseString& name, const std::vector<VARNO::FileInfo*>& list,
            const ComponentCheckContext& context, UpdateInfo& out) {
  std::vector<VARNO::FileInfo> copies;
  // FillUpdateInfoEx takes FileInfo values, so the pointed-to files are copied; noTemp gives every
  // file an empty temporary path.
  for (const VARNO::FileInfo* file : list) copies.push_back(*file);
  const auto noTemp = [](const VARNO::FileInfo&) { return NoCaseString(); };
  return FillUpdateInfoEx(name, copies, FileInfoPathChoice{false, true}, noTemp, nullptr, out,
                          context.tracer);
}

// 0 passes, a negative value fails.
int32_t CheckOne(const NoCaseString& name, const std::vector<VARNO::FileInfo*>& list, bool first,
                 IComponentChecker& checker, ComponentCheck operation, bool keepFiles,
                 const ComponentCheckContext& context, bool& checkFailed) {
  bool any = false;
  for (const VARNO::FileInfo* file : list) any |= ToInstall(file);
  // The early returns of 0 pass a group unchecked when it has no changed file, when its extended
  // info or record cannot be built, or when the record has no component name.
  if (!any) return 0;
  oxa::intrusive_ptr<IExtendedComponentInfo> info;
  if (oxa::Failed(CreateExtendedComponentInfo(context.locator, first, list, info.Ref()))) return 0;
  UpdateInfo record;
  if (!Record(name, list, context, record)) return 0;
  if (record.component.empty()) return 0;
  // With keepFiles false, the checker sees the component without its file list.
  if (!keepFiles) record.files.clear();
  const oxa::result_t answer = operation == ComponentCheck::kBeforeDownload
                                   ? checker.CheckBeforeDownload(record, info.get())
                                   : checker.CheckBeforeInstall(record, info.get());
  // A negative answer stops the whole check. A positive answer, for example 1, withdraws this
  // group and sets checkFailed, but returns 0 so that the other groups are still checked.
  if (answer < 0) {
    checkFailed = true;
    return answer;
  }
  if (answer > 0) {
    checkFailed = true;
    for (VARNO::FileInfo* file : list) file->transaction.changeStatus = 0;
  }
  return 0;
}

}  // namespace

bool CheckDownloadListWithObserver(VARNO::FileList& files, IDownloadListObserver& observer,
                                   const ComponentCheckContext& context) noexcept {
  try {
    VARNO::FilesByCategory groups = Group(files, context);
    std::vector<DownloadListEntry> entries;
    for (const auto& [name, list] : groups.categories) {
      DownloadListEntry entry;
      // A record that cannot be built throws, which lands in the catch and makes the whole call
      // return false.
      if (!Record(name, list, context, entry.component)) throw std::runtime_error("record");
      entry.isIndex = IsIndexComponent(list);
      // For other components, blackListDate is the latest parsed date among their index files that
      // have a non-empty black-list date; the index component keeps the default.
      if (!entry.isIndex) {
        for (const VARNO::FileInfo* file : list) {
          if (!file->isIndex() || file->blackListDate.empty()) continue;
          entry.blackListDate = std::max(entry.blackListDate, ParseBasesDate(file->blackListDate));
        }
      }
      entries.push_back(std::move(entry));
    }
    const oxa::result_t answer = observer.CheckDownloadList(entries);
    // A negative answer returns false with nothing changed. An answer of 1 withdraws every
    // non-index component. Any other answer keeps the files as they are.
    if (answer < 0) return false;
    if (answer == 1) {
      for (const auto& [name, list] : groups.categories) {
        if (IsIndexComponent(list)) continue;
        for (VARNO::FileInfo* file : list) file->transaction.changeStatus = 0;
      }
    }
    return true;
  } catch (...) {
    static_cast<void>(detail::TraceCurrentFailure(context.locator, context.tracer,
                                                  "checkFilesToDownloadWithObserver"));
    return false;
  }
}

namespace {

// One record per component of the files; throws when one cannot be built.
std::vector<UpdateInfo> ReceivedRecords(const VARNO::FileList& files,
                                        const ComponentCheckContext& context) {
  // The grouping runs over a copy, so the caller's list is not handed to it; the pointers in
  // groups refer into copy, and they are used only before it goes out of scope.
  VARNO::FileList copy = files;
  VARNO::FilesByCategory groups = Group(copy, context);
  std::vector<UpdateInfo> records;
  for (const auto& [name, list] : groups.categories) {
    UpdateInfo record;
    if (!Record(name, list, context, record)) throw std::runtime_error("record");
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

void ReportReceivedUpdates(const VARNO::FileList& files, IReceivedUpdatesObserver& observer,
                           bool rollbackSaved, const ComponentCheckContext& context) noexcept {
  try {
    // The observer's result is ignored; an exception here, including a failed record, is only
    // traced.
    static_cast<void>(observer.OnUpdatesReceived(ReceivedRecords(files, context), rollbackSaved));
  } catch (...) {
    static_cast<void>(detail::TraceCurrentFailure(context.locator, context.tracer,
                                                  "processReceivedFilesWithObserver"));
  }
}

void ReportRestoredFiles(const VARNO::FileList& files, IRestoredFilesObserver& observer,
                         int32_t received, const ComponentCheckContext& context) noexcept {
  try {
    static_cast<void>(observer.OnFilesRestored(ReceivedRecords(files, context), received));
  } catch (...) {
    static_cast<void>(
        detail::TraceCurrentFailure(context.locator, context.tracer, "observeReceivedFiles"));
  }
}

std::vector<UpdateInfo> InstalledComponentRecords(
    const std::map<NoCaseString, VARNO::FileList, VARNO::NoCaseLess>& byCategory,
    oxa::ITracer* tracer) {
  std::vector<UpdateInfo> records;
  const auto noTemp = [](const VARNO::FileInfo&) { return NoCaseString(); };
  // Unlike ReceivedRecords, this function does not throw on a record that cannot be built; it
  // skips that component, and also skips components without a changed file or whose record has no
  // files.
  for (const auto& [name, list] : byCategory) {
    bool any = false;
    for (const VARNO::FileInfo& file : list) any |= file.transaction.changeStatus != 0;
    if (!any) continue;
    UpdateInfo info;
    std::vector<VARNO::FileInfo> copies(list.begin(), list.end());
    if (!FillUpdateInfoEx(name, copies, FileInfoPathChoice{false, true}, noTemp, nullptr, info,
                          tracer) ||
        info.files.empty()) {
      continue;
    }
    records.push_back(std::move(info));
  }
  return records;
}

ComponentCheckResult CheckComponents(VARNO::FileList& files, IComponentChecker& checker,
                                     ComponentCheck operation, bool keepFiles,
                                     const ComponentCheckContext& context) noexcept {
  ComponentCheckResult result;
  try {
    VARNO::FilesByCategory groups = Group(files, context);
    const NoCaseString* indexName = nullptr;
    // At most one index component is checked, with first set to true, and it is checked before
    // every other group.
    for (const auto& [name, list] : groups.categories) {
      if (!IsIndexComponent(list)) continue;
      indexName = &name;
      if (CheckOne(name, list, true, checker, operation, keepFiles, context, result.checkFailed) <
          0) {
        result.passed = false;
        // Groups already withdrawn by earlier positive answers stay withdrawn when a negative
        // answer stops the check.
        return result;
      }
      break;
    }
    for (const auto& [name, list] : groups.categories) {
      // The index group is skipped by comparing the address of its map key. Files without a
      // component, under the empty name, are never checked.
      if (&name == indexName || name.empty()) continue;
      if (CheckOne(name, list, false, checker, operation, keepFiles, context, result.checkFailed) <
          0) {
        result.passed = false;
        return result;
      }
    }
  } catch (...) {
    static_cast<void>(detail::TraceCurrentFailure(context.locator, context.tracer,
                                                  "UpdateTaskCallbacks::CheckComponents"));
    // On an exception, checkFailed keeps whatever earlier groups set.
    result.passed = false;
  }
  return result;
}

}  // namespace updater
