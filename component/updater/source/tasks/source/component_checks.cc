#include "updater/tasks/component_checks.h"

#include <vector>

#include "trace_text.h"
#include "updater/tasks/observer_records.h"

namespace updater {
namespace {

using VARNO::NoCaseString;

bool ToInstall(const VARNO::FileInfo* file) { return file->transaction.changeStatus != 0; }

// The index component: its list, read from the start, holds only index
// descriptions, black lists and signature files until a black list.
bool IsIndexComponent(const std::vector<VARNO::FileInfo*>& list) {
  for (const VARNO::FileInfo* file : list) {
    if (file->fileType < VARNO::index || file->fileType > VARNO::signature6PublicKey) return false;
    if (file->isBlackList()) return true;
  }
  return false;
}

// 0 passes, a negative value fails.
int32_t CheckOne(const NoCaseString& name, const std::vector<VARNO::FileInfo*>& list, bool first,
                 IComponentChecker& checker, ComponentCheck operation, bool keepFiles,
                 const ComponentCheckContext& context, bool& checkFailed) {
  bool any = false;
  for (const VARNO::FileInfo* file : list) any |= ToInstall(file);
  if (!any) return 0;
  oxa::intrusive_ptr<IExtendedComponentInfo> info;
  if (oxa::Failed(CreateExtendedComponentInfo(context.locator, first, list, info.Ref()))) return 0;
  std::vector<VARNO::FileInfo> copies;
  for (const VARNO::FileInfo* file : list) copies.push_back(*file);
  UpdateInfo record;
  const auto noTemp = [](const VARNO::FileInfo&) { return NoCaseString(); };
  if (!FillUpdateInfoEx(name, copies, FileInfoPathChoice{false, true}, noTemp, nullptr, record,
                        context.tracer)) {
    return 0;
  }
  if (record.component.empty()) return 0;
  if (!keepFiles) record.files.clear();
  const oxa::result_t answer = operation == ComponentCheck::kBeforeDownload
                                   ? checker.CheckBeforeDownload(record, info.get())
                                   : checker.CheckBeforeInstall(record, info.get());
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

ComponentCheckResult CheckComponents(VARNO::FileList& files, IComponentChecker& checker,
                                     ComponentCheck operation, bool keepFiles,
                                     const ComponentCheckContext& context) noexcept {
  ComponentCheckResult result;
  try {
    VARNO::FilesByCategory groups;
    if (context.requested != nullptr) groups.requestedComponents = *context.requested;
    groups.provider = context.categories;
    groups.addFileList(files);
    const NoCaseString* indexName = nullptr;
    for (const auto& [name, list] : groups.categories) {
      if (!IsIndexComponent(list)) continue;
      indexName = &name;
      if (CheckOne(name, list, true, checker, operation, keepFiles, context, result.checkFailed) <
          0) {
        result.passed = false;
        return result;
      }
      break;
    }
    for (const auto& [name, list] : groups.categories) {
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
    result.passed = false;
  }
  return result;
}

}  // namespace updater
