// The update run: folders, sources in order, and one source's steps.
#include "varno/run/updater.h"

#include "varno/base/local_file.h"
#include "varno/base/text_ops.h"
#include "varno/run/installer.h"
#include "varno/run/temp_file_cache.h"

namespace VARNO {
namespace {

bool TriesNextSource(UpdateResult r) {
  return isNetworkError(r) || r == kUpdInvalidSignature || r == kUpdIndexDamaged ||
         r == kUpdNoPermission || r == kUpdNoSuchFile || r == kUpdFileNotOnSource;
}

// Lets the product have a local index proven by the run's checker.
class LocalIndexChecker : public CallbackInterface::ILocalIndexSignatureChecker {
 public:
  LocalIndexChecker(ISignatureChecker& checker, CallbackInterface& callbacks)
      : checker_(checker), callbacks_(callbacks) {}
  bool checkSignature(const FileInfo& file) override {
    const FileContext* context = FileContextOf(file);
    if (context == nullptr) return false;
    FileInfo copy(file);
    NoCaseString text;
    return CheckFileContextData(*context, copy, checker_, text, kInsideForIndexes, callbacks_,
                                false, nullptr);
  }

 private:
  ISignatureChecker& checker_;
  CallbackInterface& callbacks_;
};

}  // namespace

const char* GetUpdaterVersion() noexcept { return "30.1082.0.160"; }

UpdateResult AdjustPassResult(UpdateResult result, const PassContext& context) {
  if ((result == kUpdOk || result == kUpdAllUpToDate) && !context.excluded.empty())
    return kUpdNotAllComponentsUpdated;
  return result;
}

Updater::Updater(DownloadProgress& progress, CallbackInterface& callbacks, RunJournal& journal,
                 ITransportsProvider& transports, ISignatureCheckerFactory& factory,
                 IYieldCpuContext& yield, Log& log)
    : progress_(progress),
      callbacks_(callbacks),
      journal_(journal),
      transports_(transports),
      factory_(factory),
      yield_(yield),
      log_(log),
      credit_(callbacks.credit() != nullptr ? callbacks.credit() : &NullCredit::instance()) {
  userAgent_.texts[0] = NoCaseString("vyl-updater/") + GetUpdaterVersion();
}

Updater::~Updater() = default;

bool Updater::cancelled() { return !ignoreCancel_ && progress_.isCancelled(); }

void Updater::reportFolderError(const NoCaseString& folder) {
  journal_.publishMessage(kEventFolderCreateFailed, folder, NoCaseString());
}

std::unique_ptr<Transport> Updater::makeTransport(IDownloadContext& context,
                                                  JournalInterface& journal,
                                                  UserAgentHolder& userAgent) {
  return std::make_unique<Transport>(callbacks_.configuration(), context, journal, *credit_,
                                     callbacks_, transports_, userAgent, nullptr);
}

UpdateResult Updater::checkFolders() {
  const UpdaterConfiguration& config = callbacks_.configuration();
  updateDone_ = config.updateObjects.empty();
  updateResult_ = kUpdOk;
  if (updateDone_) {
    updateResult_ = kUpdNothingRequested;
    return kUpdNothingRequested;
  }
  const NoCaseString temporary = callbacks_.temporaryFolder();
  if (temporary.empty() || !CreateFolderRecursively(temporary)) {
    reportFolderError(temporary);
    updateResult_ = kUpdFolderCreateFailed;
    return kUpdFolderCreateFailed;
  }
  const NoCaseString product = callbacks_.productFolder(0);
  if (product.empty() || !CreateFolderRecursively(product)) {
    reportFolderError(product);
    updateResult_ = kUpdFolderCreateFailed;
    return kUpdFolderCreateFailed;
  }
  return kUpdOk;
}

UpdateResult Updater::doUpdate() {
  UpdateResult result = checkFolders();
  if (result == kUpdOk) {
    processSources();
    result = updateResult_;
  }
  progress_.onPercent(100);
  const UpdaterConfiguration& config = callbacks_.configuration();
  if (!config.updateObjects.empty()) journal_.updateCompleted(result);
  if (config.clearTemporaryOnSuccess != 0 &&
      (result == kUpdOk || result == kUpdAllUpToDate)) {
    callbacks_.runFinishedClearTemporary();
    (void)RemoveFolderRecursively(callbacks_.temporaryFolder(), log_);
  } else {
    callbacks_.runFinishedKeepTemporary();
  }
  local_.files.clear();
  return result;
}

void Updater::processSources() {
  journal_.publishMessage(kEventTaskStarted, NoCaseString(), NoCaseString());
  sources_ = callbacks_.configuration().sources;
  sources_.reset();
  if (sources_.empty()) {
    updateResult_ = kUpdNoValidSource;
    updateDone_ = true;
    return;
  }
  restartCount_ = 0;
  transport_ = makeTransport(progress_, journal_, userAgent_);
  selectCurrentSource();
  bool exhausted = true;
  while (sources_.current() != nullptr) {
    const SourceOutcome outcome = updateFromSource();
    if (updateDone_) {
      exhausted = false;
      break;
    }
    if (outcome.restart) {
      fetched_.clear();
      continue;
    }
    if (!TriesNextSource(updateResult_)) {
      exhausted = false;
      break;
    }
    if (outcome.indexAccepted && indexDateChanged()) {
      acceptedIndexDate_ = sourceIndexDate_;
      ++restartCount_;
      fetched_.clear();
      continue;
    }
    if (!sources_.next()) break;
    restartCount_ = 0;
    selectCurrentSource();
    acceptedIndexDate_.clear();
    updateResult_ = kUpdOk;
  }
  if (exhausted && !updateDone_ && updateResult_ == kUpdOk) updateResult_ = kUpdNoValidSource;
  transport_.reset();
}

void Updater::selectCurrentSource() {
  fetched_.clear();
  fetchedParts_.clear();
  updateDone_ = callbacks_.configuration().updateObjects.empty();
  const Source* source = sources_.current();
  if (source == nullptr) return;
  if (source->type == kSourceManagement || source->type == kSourceManagementMaster) {
    journal_.publishMessage(kEventManagementSourceSelected, NoCaseString(), NoCaseString());
  } else {
    journal_.publishMessage(kEventSourceSelected, source->url, NoCaseString());
  }
  journal_.sourceSelected(source->url, false);
}

bool Updater::indexDateChanged() const {
  return sourceIndexDate_ != acceptedIndexDate_ && restartCount_ < 3;
}

Updater::SourceOutcome Updater::updateFromSource() {
  SourceOutcome outcome;
  if (cancelled()) {
    updateResult_ = kUpdCancelled;
    updateDone_ = true;
    return outcome;
  }
  missingDifferences_.store(0);
  const Source& source = *sources_.current();
  const bool maker = source.type == kSourceMaker || source.type == kSourceMakerSecure ||
                     source.type == kSourceMakerSpecial;
  checker_ = factory_.create(maker ? 1 : 0);
  if (!checker_) {
    updateResult_ = kUpdLogicError;
    return outcome;
  }
  IProgress::IRoom* room = progress_.createRoom(500);
  PassContext context(nullptr, callbacks_.configuration().updateObjects, *checker_, 0, callbacks_,
                      *room, yield_, journal_, log_);
  const UpdateResult set = transport_->setSource(source, {});
  if (set != kUpdOk) {
    updateResult_ = set;
    return outcome;
  }
  if (!localChecked_) {
    journal_.publishMessage(kEventListFiles, NoCaseString(), NoCaseString());
    (void)verifyLocalFiles();
    localChecked_ = true;
  }
  UpdateResult result = downloadPrimaryIndex(context);
  if (result == kUpdAllUpToDate || result == kUpdNothingRequested) {
    updateResult_ = result;
    updateDone_ = true;
    return outcome;
  }
  if (result != kUpdOk) {
    updateResult_ = result;
    return outcome;
  }
  if (!callbacks_.acceptIndex(sourceIndexDate_, context.files.back(),
                              FileInfo("", "", index, false))) {
    updateResult_ = kUpdIndexDamaged;
    return outcome;
  }
  outcome.indexAccepted = true;
  acceptedIndexDate_ = sourceIndexDate_;

  result = indexPass(context, outcome.restart);
  updateResult_ = AdjustPassResult(result, context);
  if (result == kUpdAllUpToDate || result == kUpdNothingRequested) updateDone_ = true;
  if (updateDone_ || outcome.restart || result != kUpdOk) return outcome;
  callbacks_.updateFilesDownloaded(context);

  LocalIndexChecker localChecker(*checker_, callbacks_);
  bool done = false;
  result = callbacks_.checkFilesToDownload(context.files, local_.files, localChecker, done, 0);
  if (result != kUpdOk || done) {
    updateResult_ = result;
    updateDone_ = true;
    return outcome;
  }
  result = downloadList(context);
  updateResult_ = result;
  if (!isSuccess(result)) return outcome;
  transport_->closeAll();
  journal_.publishMessage(kEventInstallStarted, NoCaseString(), NoCaseString());
  updateResult_ = installPass(context);
  updateDone_ = true;
  return outcome;
}

UpdateResult Updater::downloadFileOnce(FileInfo& file) {
  const std::string key = (file.relativeUrlPath + file.fileName).str();
  auto it = fetched_.find(key);
  if (it != fetched_.end()) {
    file.transaction.locationLists = fetchedParts_[key];
    return it->second;
  }
  FileDownloader downloader(*transport_, callbacks_, *checker_, missingDifferences_,
                            yield_, log_);
  const UpdateResult result = downloader.downloadFile(file);
  fetched_[key] = result;
  if (result == kUpdOk) fetchedParts_[key] = file.transaction.locationLists;
  return result;
}

bool Updater::leaveOut(PassContext& context, const FileInfo& file, UpdateResult code) {
  if (context.componentFilesAccepted(file)) {
    context.excludeComponentsCascade(file.componentIds, code);
    return true;
  }
  context.excludeComponents(file.componentIds, code);
  return false;
}

UpdateResult Updater::installPass(PassContext& context) {
  if (!callbacks_.CheckComponents(context.files, 0)) return kUpdAbortedAfterCheck;
  Installer installer(callbacks_.rollbackFolderIfKept(0), callbacks_.recoveryFolderIfKept(0), 0,
                      Installer::Mode::install, context.restRoom(), callbacks_, journal_,
                      NullCredit::instance(), yield_, log_);
  const UpdateResult result = installer.install(context.files);
  if (isSuccess(result) && installer.somethingInstalled()) {
    callbacks_.SaveRollbackInfo(installer.rollbackList(), !HasInvalidLocalFile(local_.files), 0,
                                GetIndexUpdateDate(context.files));
  }
  return AdjustPassResult(result, context);
}

}  // namespace VARNO
