// The product's say on whole components during an update: a component
// checker given to the update task (asked before the download and before
// installation), the locator's component-check service (told when the task
// starts, what was installed, and whether rollback.dat was saved), and the
// observer's acceptance of the run.
//
// All of it is called from the update task's run thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "oxa/object.h"
#include "updater/tasks/component_information.h"
#include "varno/index/file_info.h"
#include "zemsdk/updater/update_info.h"

namespace updater {

// Given to the update task by the product (may be absent). Each answer:
// 0 the component passes, a positive value it passes with its files left
// uninstalled, a negative value the check fails.
class IComponentChecker : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x3B0F7A21u;
  virtual oxa::result_t CheckBeforeDownload(const UpdateInfo& component,
                                            IExtendedComponentInfo* info) = 0;
  virtual oxa::result_t CheckBeforeInstall(const UpdateInfo& component,
                                           IExtendedComponentInfo* info) = 0;

 protected:
  ~IComponentChecker() = default;
};

// The locator's component-check service (optional).
class IComponentCheckService : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xD88596DAu;
  virtual oxa::result_t OnTaskStarted() = 0;
  virtual oxa::result_t OnComponentInstalled(const UpdateInfo& component) = 0;
  virtual oxa::result_t OnUpdateFinished(bool rollbackSaved) = 0;

 protected:
  ~IComponentCheckService() = default;
};

// Offered by an observer that may refuse the run's result.
class IUpdateAcceptance : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x991324EDu;
  // False refuses the run (outcome "observer refused").
  virtual bool IsAccepted() = 0;

 protected:
  ~IUpdateAcceptance() = default;
};

// One component of the download list as the observer sees it.
struct DownloadListEntry {
  UpdateInfo component;
  bool isIndex = false;       // the component of the index descriptions
  int64_t blackListDate = 0;  // newest black-list date of its files (not the index's)
};

// Offered by an observer that vets the whole download list: a negative
// answer stops the run, 1 keeps only the index component.
class IDownloadListObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xE0B33D8Du;
  virtual oxa::result_t CheckDownloadList(const std::vector<DownloadListEntry>& components) = 0;

 protected:
  ~IDownloadListObserver() = default;
};

// Offered by an observer that wants each received component, with whether
// rollback.dat was saved for them.
class IReceivedUpdatesObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xB873CED7u;
  virtual oxa::result_t OnUpdatesReceived(const std::vector<UpdateInfo>& components,
                                          bool rollbackSaved) = 0;

 protected:
  ~IReceivedUpdatesObserver() = default;
};

// The locator's rollback observer (optional): told when a rollback starts,
// of every component it puts back and of its end.
class IRollbackObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xC8717F41u;
  virtual oxa::result_t OnTaskStarted() = 0;
  virtual oxa::result_t OnComponentRestored(const UpdateInfo& component) = 0;
  // `received`: 1 when the restored files were received, else the value
  // the restore reported; `code`: the rollback's core code.
  virtual oxa::result_t OnRollbackFinished(int32_t received, int32_t code) = 0;

 protected:
  ~IRollbackObserver() = default;
};

// Offered by an observer that wants the components a rollback restored.
class IRestoredFilesObserver : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xF7B234CBu;
  virtual oxa::result_t OnFilesRestored(const std::vector<UpdateInfo>& components,
                                        int32_t received) = 0;

 protected:
  ~IRestoredFilesObserver() = default;
};

enum class ComponentCheck { kBeforeDownload, kBeforeInstall };

struct ComponentCheckContext {
  oxa::IServiceLocator* locator = nullptr;
  oxa::ITracer* tracer = nullptr;
  const std::set<VARNO::NoCaseString, VARNO::NoCaseLess>* requested = nullptr;  // null: every id
  VARNO::IUpdateableCategoriesInfoProvider* categories = nullptr;
};

struct ComponentCheckResult {
  bool passed = true;
  bool checkFailed = false;  // some component was refused or failed
};

// Groups `files` by component and asks `checker` about each component that
// has files to install: the index component first (first mark set), then
// the others in name order. A component the checker refuses has its files
// unmarked; the first failure stops. With `keepFiles` false the record
// passed carries no file list. Never throws (a failure is traced and fails).
ComponentCheckResult CheckComponents(VARNO::FileList& files, IComponentChecker& checker,
                                     ComponentCheck operation, bool keepFiles,
                                     const ComponentCheckContext& context) noexcept;

// The download list put to `observer`; false (traced) when it stops the run.
bool CheckDownloadListWithObserver(VARNO::FileList& files, IDownloadListObserver& observer,
                                   const ComponentCheckContext& context) noexcept;
// The received components' records to `observer`.
void ReportReceivedUpdates(const VARNO::FileList& files, IReceivedUpdatesObserver& observer,
                           bool rollbackSaved, const ComponentCheckContext& context) noexcept;
// The restored components' records to `observer`.
void ReportRestoredFiles(const VARNO::FileList& files, IRestoredFilesObserver& observer,
                         int32_t received, const ComponentCheckContext& context) noexcept;
// The record of every installed component that has a file to install and
// lists files; components whose record cannot be built are left out.
std::vector<UpdateInfo> InstalledComponentRecords(
    const std::map<VARNO::NoCaseString, VARNO::FileList, VARNO::NoCaseLess>& byCategory,
    oxa::ITracer* tracer);

}  // namespace updater
