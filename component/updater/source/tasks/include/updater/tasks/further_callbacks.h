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

namespace updater {

class RetranslationTaskCallbacks : public DownloadingUpdaterTaskCallbacks {
 public:
  RetranslationTaskCallbacks(oxa::IServiceLocator* locator, const UpdaterSettings& settings,
                             const ExtendedTaskSettings& extended,
                             const RetranslationSettings& task, oxa::IObject* observer,
                             uint32_t flags, uint32_t extra);

  // The primary index must be of the "Retranslation" category.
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

class SandboxUpdateCallbacks : public DownloadingUpdaterTaskCallbacks {
 public:
  SandboxUpdateCallbacks(oxa::IServiceLocator* locator, const UpdaterSettings& settings,
                         const ExtendedTaskSettings& extended, const SandboxSettings& sandbox,
                         oxa::IObject* observer, uint32_t flags, uint32_t extra);

  // The sandbox's index path and local folder when it names them.
  VARNO::FileInfo primaryIndex(uint8_t passKind) override;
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

 private:
  VARNO::NoCaseString indexRelativePathOnSource_;
  VARNO::NoCaseString indexLocalPath_;
  std::set<VARNO::NoCaseString, VARNO::NoCaseLess> names_;
  std::mutex foldersMutex_;
  std::map<VARNO::NoCaseString, bool, VARNO::NoCaseLess> folders_;
};

}  // namespace updater
