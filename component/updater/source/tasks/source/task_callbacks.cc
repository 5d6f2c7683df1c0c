#include "updater/tasks/task_callbacks.h"

#include <string>

#include "oxa/exceptions.h"
#include "text_forms.h"
#include "trace_text.h"
#include "varno/base/md5.h"
#include "varno/base/result_codes.h"
#include "varno/base/text_ops.h"

namespace updater {
namespace {

using VARNO::NoCaseString;

// Task settings, then the product set into the update selection.
void ApplyTask(BasicUpdaterTaskCallbacks& callbacks, const UpdateSettings& task) {
  callbacks.SetUpdateTaskSettings(task, task.components, true);
  callbacks.ApplyProductSet(task, task.extraOption, false);
}

// The core's files of the record at `path`; false (no files) when it cannot
// be read. A missing file is no record when `missingIsEmpty`.
bool ReadRecord(BasicUpdaterTaskCallbacks& callbacks, const u16string_t& path, bool missingIsEmpty,
                VARNO::FileList& out, const char* method) {
  out.clear();
  try {
    if (missingIsEmpty && CheckFileExists(path) == oxa::kFalse) return true;
    RollbackInfo info;
    const oxa::result_t r = ReadRollbackInfoFile(callbacks.locator(), path, info);
    if (oxa::Failed(r)) throw oxa::SystemException(__FILE__, __LINE__, r);
    out = FilesOfRollbackInfo(info);
    return true;
  } catch (...) {
    out.clear();
    static_cast<void>(detail::TraceCurrentFailure(callbacks.locator(), callbacks.tracer(), method));
    return false;
  }
}

bool IsSuccessCode(VARNO::UpdateResult code) noexcept {
  return code == 0 || code == 10 || code == 11 || code == 12 || code == 35 || code == 37;
}

}  // namespace

bool IndexCategoryMatches(const NoCaseString& categories, const char* wanted) {
  if (categories.empty()) return true;
  for (const NoCaseString& part : VARNO::SplitAtAny(categories, ";")) {
    if (part == NoCaseString(wanted)) return true;  // NoCaseString ignores ASCII case
  }
  return false;
}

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
    if (status == VARNO::modified) {
      std::vector<uint8_t> md5 = file.transaction.contentMd5;
      if (md5.empty()) {
        const NoCaseString copy = VARNO::JoinBeneath(copies, file.relativeUrlPath);
        if (copy.empty() || !VARNO::CalculateFileMd5(copy + file.fileName, md5)) md5.clear();
      }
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
    entry.changeStatus = status >= 1 && status <= 3 ? status : 0;
    info.files.push_back(entry);
  }
  return info;
}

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
  ApplyTask(*this, task);
  mutableConfiguration().keepRollback = live().rollbackFolder().empty() ? 0 : 1;
  mutableConfiguration().keepRecovery = live().recoveryFolder().empty() ? 0 : 1;
  SetDownloadTaskSettings();
}

void UpdateTaskCallbacks::publishMessage(VARNO::UpdateResult code, const NoCaseString& text1,
                                         const NoCaseString& text2) {
  if (code == 100 || code == 101) componentsOk_ = true;
  if (code == 12 || code == 117) componentsOk_ = false;
  LiveTaskCallbacks::publishMessage(code, text1, text2);
}

bool UpdateTaskCallbacks::acceptIndex(const NoCaseString& sourceIndexDate,
                                      const VARNO::FileInfo& updatePrimary,
                                      const VARNO::FileInfo& retranslationPrimary) {
  if (!IndexCategoryMatches(updatePrimary.parameter("Category"), "Update")) return false;
  return LiveTaskCallbacks::acceptIndex(sourceIndexDate, updatePrimary, retranslationPrimary);
}

void UpdateTaskCallbacks::SaveRollbackInfo(const VARNO::FileList& files, bool noInvalidLocalFile,
                                           uint8_t passKind, const NoCaseString& indexDate) {
  LiveTaskCallbacks::SaveRollbackInfo(files, noInvalidLocalFile, passKind, indexDate);
  if (files.empty() || live().rollbackFolder().empty()) return;
  try {
    const RollbackInfo info = MakeRollbackInfo(files, live().rollbackFolder(), indexDate, false);
    const oxa::result_t r =
        WriteRollbackFile(locator(), detail::ToWideText(live().rollbackFolder()), info);
    if (oxa::Failed(r)) throw oxa::SystemException(__FILE__, __LINE__, r);
    rollbackSaved_ = true;
  } catch (...) {
    rollbackSaved_ = false;
    static_cast<void>(
        detail::TraceCurrentFailure(locator(), tracer(), "UpdateTaskCallbacks::SaveRollbackInfo"));
  }
}

bool UpdateTaskCallbacks::SaveRecoveryInfo(const VARNO::FileList& files, bool, uint8_t,
                                           const NoCaseString& indexDate) {
  if (live().recoveryFolder().empty()) return true;
  try {
    const RollbackInfo info = MakeRollbackInfo(files, live().recoveryFolder(), indexDate, true);
    if (info.files.empty()) return true;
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
  VARNO::UpdateResult published = result;
  if (IsSuccessCode(result) && !componentsOk_) published = VARNO::kUpdNotAllComponentsUpdated;
  publishTaskRes(published);
  publishResult(result);
}

RecoveryUpdaterTaskCallbacks::RecoveryUpdaterTaskCallbacks(oxa::IServiceLocator* locator,
                                                           const UpdaterSettings& settings,
                                                           const ExtendedTaskSettings& extended,
                                                           const RecoverySettings& task,
                                                           oxa::IObject* observer, uint32_t flags,
                                                           uint32_t extra)
    : LiveTaskCallbacks(locator, settings, extended, observer, flags, extra) {
  ApplyTask(*this, task);
  mutableConfiguration().keepRecovery = live().recoveryFolder().empty() ? 0 : 1;
}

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
}

bool RollbackUpdaterTaskCallbacks::readRollbackFiles(VARNO::FileList& out, uint8_t) {
  out.clear();
  if (live().rollbackFolder().empty()) return false;
  return ReadRecord(*this, JoinPath(detail::ToWideText(live().rollbackFolder()), kRollbackFileName),
                    false, out, "RollbackUpdaterTaskCallbacks::readRollbackFiles");
}

}  // namespace updater
