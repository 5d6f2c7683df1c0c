// The top classes of the callback chain for the retranslation task and the
// sandbox update: the category the primary index must belong to, and for a
// sandbox its own path variables, where its primary index lies and which
// files it may download (only those whose folder names sandbox variables).
//
// Same threading as the layers below; the sandbox's folder answers are
// kept under a lock since download workers may ask.
#pragma once

#include <map>
#include <mutex>
#include <set>

#include "updater/tasks/downloading_callbacks.h"
#include "updater/tasks/update_tasks.h"

namespace updater {

class RetranslationTaskCallbacks : public DownloadingUpdaterTaskCallbacks {
 public:
  RetranslationTaskCallbacks(oxa::IServiceLocator* locator, const UpdaterSettings& settings,
                             const ExtendedTaskSettings& extended,
                             const RetranslationSettings& task, oxa::IObject* observer,
                             uint32_t flags, uint32_t extra);

  // Runs the retranslation pass alone; its primary index must be of the
  // "Retranslation" category.
  bool acceptIndex(const VARNO::NoCaseString& sourceIndexDate, const VARNO::FileInfo& updatePrimary,
                   const VARNO::FileInfo& retranslationPrimary) override;
  // Nothing is made live by a retranslation.
  int32_t applyComponent(const VARNO::NoCaseString&, const VARNO::FileList&, bool,
                         bool) override {
    return oxa::kErrUnspecifiedError;
  }
  void retranslationCompleted(VARNO::UpdateResult result) override {
    publishTaskRes(result);
    publishResult(result);
  }
};

// True when `folder` (unexpanded) is not empty and every name between a
// pair of '%' is in `names`; a last '%' without a partner is ignored.
bool SandboxFolderAllowed(const VARNO::NoCaseString& folder,
                          const std::set<VARNO::NoCaseString, VARNO::NoCaseLess>& names);

// The primary index of a sandbox: `base` moved to the sandbox's path on
// the source and, when named, its local folder (kept unexpanded, and
// expanded and canonical through `variables` as the folder used).
VARNO::FileInfo SandboxPrimaryIndex(VARNO::FileInfo base, const VARNO::NoCaseString& onSource,
                                    const VARNO::NoCaseString& localPath,
                                    VARNO::IVariableSource* variables);
// The second or third index of a sandbox: `base` looked for in the
// sandbox's data folder, expanded through `variables` when that succeeds,
// else as written.
VARNO::FileInfo SandboxSecondaryIndex(VARNO::FileInfo base, const VARNO::NoCaseString& dataFolder,
                                      VARNO::IVariableSource* variables);
// The sandbox's data folder: its local index folder when named, else the
// task's data folder.
VARNO::NoCaseString SandboxDataFolder(const VARNO::NoCaseString& indexLocalPath,
                                      const UpdaterSettings& settings);

// The chain of a verification run: nothing is downloaded; every checked
// file may be judged by the observer (IVerifiedFileObserver).
class VerificationUpdaterTaskCallbacks : public BasicUpdaterTaskCallbacks {
 public:
  // `retranslation`: the retranslated bases in `retranslationPath`.
  VerificationUpdaterTaskCallbacks(oxa::IServiceLocator* locator, const UpdaterSettings& settings,
                                   const ExtendedTaskSettings& extended,
                                   const TaskSettingsBase& task, bool retranslation,
                                   const oxa::types::u16string_t& retranslationPath,
                                   oxa::IObject* observer, uint32_t flags, uint32_t extra);

  bool checkComponentFile(const VARNO::FileInfo& file, uint8_t passKind) override;
  bool checkFileCustomActions(const VARNO::FileInfo& file) override;
  bool acceptFileCheckResult(const VARNO::FileInfo& file, int32_t value,
                             oxa::IObject* dataStorage) override;
  int32_t applyComponent(const VARNO::NoCaseString&, const VARNO::FileList&, bool,
                         bool) override {
    return 0;
  }
  // A code the observer gave during the pass (0 when none).
  int32_t verificationResult() const noexcept { return result_; }

 private:
  // The file's categories (in first-seen order) with its components in each.
  std::vector<std::pair<oxa::types::u16string_t, std::vector<oxa::types::u16string_t>>> Categories(
      const VARNO::FileInfo& file);

  oxa::intrusive_ptr<oxa::IObject> observer_;
  oxa::intrusive_ptr<IVerifiedFileObserver> fileObserver_;
  oxa::intrusive_ptr<IVerifiedFileFlagObserver> flagObserver_;
  oxa::intrusive_ptr<IVerificationCustomActions> customActions_;
  int32_t result_ = 0;
};

// The chain that enumerates a sandbox's installed set: the sandbox's own
// path variables and primary index, nothing downloaded or installed.
class SandboxEnumerateCallbacks : public BasicUpdaterTaskCallbacks {
 public:
  SandboxEnumerateCallbacks(oxa::IServiceLocator* locator, const UpdaterSettings& settings,
                            const ExtendedTaskSettings& extended, const TaskSettingsBase& task,
                            const oxa::types::vector_t<oxa::types::u16string_t>& components,
                            const oxa::types::vector_t<SandboxEnvironmentVar>& variables,
                            const oxa::types::u16string_t& indexRelativePathOnSource,
                            const oxa::types::u16string_t& indexLocalPath, oxa::IObject* observer,
                            uint32_t flags, uint32_t extra);

  VARNO::FileInfo primaryIndex(uint8_t passKind) override;
  VARNO::FileInfo secondSiteListFile() override;
  VARNO::FileInfo firstSiteListFile() override;
  int32_t applyComponent(const VARNO::NoCaseString&, const VARNO::FileList&, bool,
                         bool) override {
    return 0;
  }

 private:
  VARNO::NoCaseString indexRelativePathOnSource_;
  VARNO::NoCaseString indexLocalPath_;
};

class SandboxUpdateCallbacks : public DownloadingUpdaterTaskCallbacks {
 public:
  SandboxUpdateCallbacks(oxa::IServiceLocator* locator, const UpdaterSettings& settings,
                         const ExtendedTaskSettings& extended, const SandboxSettings& sandbox,
                         oxa::IObject* observer, uint32_t flags, uint32_t extra);

  // The sandbox's index path and local folder when it names them.
  VARNO::FileInfo primaryIndex(uint8_t passKind) override;
  // The second and third index in the sandbox's data folder.
  VARNO::FileInfo secondSiteListFile() override;
  VARNO::FileInfo firstSiteListFile() override;
  // The primary index must be of the "Selfupdate" category.
  bool acceptIndex(const VARNO::NoCaseString& sourceIndexDate, const VARNO::FileInfo& updatePrimary,
                   const VARNO::FileInfo& retranslationPrimary) override;
  // Files outside the sandbox's folders are not downloaded; 39 on failure.
  VARNO::UpdateResult checkFilesToDownload(VARNO::FileList& files,
                                           const VARNO::FileList& localFiles,
                                           ILocalIndexSignatureChecker& checker, bool& done,
                                           uint8_t passKind) override;
  // Installed components stay as the observer decides; without it, they may.
  int32_t applyComponent(const VARNO::NoCaseString& componentId, const VARNO::FileList& files,
                         bool failed, bool revert) override;

  bool FolderAllowed(const VARNO::NoCaseString& folder);
  // Copies each enumerated file whose folder this sandbox allows to where
  // its variables place it, when that differs and the file is not there
  // yet; the number of files copied. Missing sources are skipped.
  size_t CopyEnumerated(const VARNO::FileList& enumerated);

 private:
  VARNO::NoCaseString indexRelativePathOnSource_;
  VARNO::NoCaseString indexLocalPath_;
  std::set<VARNO::NoCaseString, VARNO::NoCaseLess> names_;
  std::mutex foldersMutex_;
  std::map<VARNO::NoCaseString, bool, VARNO::NoCaseLess> folders_;
};

}  // namespace updater
