// The update run: folders, sources in order, and one source's steps.
#include "varno/run/updater.h"

#include <algorithm>

#include "varno/base/local_file.h"
#include "varno/base/paths.h"
#include "varno/base/text_ops.h"
#include "varno/run/difference_folders.h"
#include "varno/run/installer.h"
#include "varno/run/temp_file_cache.h"

namespace VARNO {
namespace {

// Results that send the run on to the next source: network errors, bad signatures, damaged
// indexes, permission errors and missing files.
bool TriesNextSource(UpdateResult r) {
  return isNetworkError(r) || r == kUpdInvalidSignature || r == kUpdIndexDamaged ||
         r == kUpdNoPermission || r == kUpdNoSuchFile || r == kUpdFileNotOnSource;
}

// A source's answer when it offers nothing later than the installed bases.
bool OffersNothingLater(UpdateResult r) {
  return r == kUpdAllUpToDate || r == kUpdIndexOlder || r == kUpdIndexInFuture;
}

// Lets the product have a local index proven by the run's checker.
class LocalIndexChecker : public CallbackInterface::ILocalIndexSignatureChecker {
 public:
  LocalIndexChecker(ISignatureChecker& checker, CallbackInterface& callbacks)
      : checker_(checker), callbacks_(callbacks) {}
  // Checks a copy, so the product's FileInfo is left unchanged. A file without a context fails.
  // The check uses the inside-for-indexes policy and does not store hashes.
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

// A pass that succeeded, or was up to date, but excluded some components reports
// kUpdNotAllComponentsUpdated instead.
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

void Updater::setRunServices(IUpdateableCategoriesProvider* categories,
                             oxa::intrusive_ptr<oxa::IObject> sensitiveData) {
  categories_ = categories;
  sensitiveData_ = std::move(sensitiveData);
}

// ignoreCancel_ suppresses cancellation; otherwise the progress object decides.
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

// Pass 0 is the update and pass 1 the retranslation. A pass with no objects to handle counts as
// done from the start.
void Updater::resetDoneFlags() {
  const UpdaterConfiguration& config = callbacks_.configuration();
  passes_[0].requested = !config.updateObjects.empty();
  passes_[1].requested = !config.retranslationObjects.empty();
  for (PassRun& run : passes_) run.done = !run.requested;
}

// Both results are reset to kUpdOk first. When nothing is requested, only the update pass carries
// kUpdNothingRequested. If the temporary folder cannot be made, both passes fail. A retranslation
// folder failure ends only that pass. A product folder failure ends the run with the update pass
// failed, and the retranslation pass failed too if it was still pending.
UpdateResult Updater::checkFolders() {
  resetDoneFlags();
  for (PassRun& run : passes_) run.result = kUpdOk;
  if (allDone()) {
    passes_[0].result = kUpdNothingRequested;
    return kUpdNothingRequested;
  }
  const NoCaseString temporary = callbacks_.temporaryFolder();
  if (temporary.empty() || !CreateFolderRecursively(temporary)) {
    reportFolderError(temporary);
    for (PassRun& run : passes_) run.result = kUpdFolderCreateFailed;
    return kUpdFolderCreateFailed;
  }
  (void)credit_->acquire();
  PassRun& mirror = passes_[1];
  if (!mirror.done) {
    const NoCaseString folder = callbacks_.productFolder(1);
    if (folder.empty() || !CreateFolderRecursively(folder)) {
      reportFolderError(folder);
      mirror.done = true;
      mirror.result = kUpdFolderCreateFailed;
    }
  }
  (void)credit_->release();
  PassRun& update = passes_[0];
  if (!update.done) {
    const NoCaseString product = callbacks_.productFolder(0);
    if (product.empty() || !CreateFolderRecursively(product)) {
      reportFolderError(product);
      update.result = kUpdFolderCreateFailed;
      if (!mirror.done) mirror.result = kUpdFolderCreateFailed;
      return kUpdFolderCreateFailed;
    }
  }
  return kUpdOk;
}

void Updater::removeLeftoverTemporaries(const std::vector<NoCaseString>& more) {
  // A temporary file is garbage once no run is going: the one writing it
  // is this run, and it has not written anything yet.
  std::vector<NoCaseString> trees{callbacks_.baseFolder(),      callbacks_.productFolder(0),
                                  callbacks_.workFolder(),      callbacks_.rollbackFolder(0),
                                  callbacks_.recoveryFolder(0), callbacks_.rollbackFolder(1),
                                  callbacks_.recoveryFolder(1)};
  // The retranslation product folder is swept only when a retranslation folder is configured.
  if (!callbacks_.configuration().retranslationFolder.empty())
    trees.push_back(callbacks_.productFolder(1));
  std::vector<NoCaseString> done;
  // Skips empty and already-swept folders, so a folder listed twice is swept once, using the flag
  // of its first listing.
  const auto once = [&done](const NoCaseString& folder) {
    if (folder.empty() || std::find(done.begin(), done.end(), folder) != done.end()) return false;
    done.push_back(folder);
    return true;
  };
  for (const NoCaseString& folder : trees) {
    if (once(folder)) (void)RemoveLeftoverTemporaryFiles(folder, {}, true, log_);
  }
  for (const NoCaseString& folder : more) {
    if (once(folder)) (void)RemoveLeftoverTemporaryFiles(folder, {}, false, log_);
  }
}

// Having no storage source configured is not an error: storage_ stays null and the run continues
// without storages. A construction failure is logged and reported as false.
bool Updater::openStorageManager(std::unique_ptr<StorageManagerHolder>& holder) {
  if (!callbacks_.configuration().storageSource) return true;
  try {
    holder = std::make_unique<StorageManagerHolder>(callbacks_, categories_, log_);
    storage_ = &holder->manager();
    return true;
  } catch (const std::exception& e) {
    log_.write(NoCaseString("cannot open the storages: ") + e.what());
  }
  return false;
}

// A storage failure ends every pass. Only passes still pending get kUpdLogicError, so a pass
// already finished keeps its own result.
bool Updater::openStorages(std::unique_ptr<StorageManagerHolder>& holder) {
  if (openStorageManager(holder)) return true;
  for (PassRun& run : passes_) {
    if (!run.done) run.result = kUpdLogicError;
    run.done = true;
  }
  return false;
}

updater::IStoredBasesTransform* Updater::storageTransform() const {
  if (storage_ == nullptr || storage_->keptInterface() == nullptr) return nullptr;
  updater::IStoredBasesTransform* transform = nullptr;
  // The manager keeps the object alive for the run; no reference is held.
  if (oxa::Failed(storage_->keptInterface()->QueryInterface(
          updater::IStoredBasesTransform::kIid, reinterpret_cast<void**>(&transform))) ||
      transform == nullptr)
    return nullptr;
  transform->Release();
  return transform;
}

namespace {

bool StorageReady(updater::IDataStorageUpdateable& storage) {
  const auto readiness = oxa::QueryInterfaceT<updater::IDataStorageReadiness>(&storage);
  // A storage without a readiness interface counts as ready.
  return !readiness || readiness->isReady();
}

}  // namespace

// A background job starts only if some storage is not ready. When it runs, it refreshes those
// storages that are still not ready.
void Updater::startStorageUpdate() {
  if (storage_ == nullptr) return;
  std::vector<oxa::intrusive_ptr<updater::IDataStorageUpdateable>> storages;
  storage_->collectStorages(storages);
  const bool needed = std::any_of(storages.begin(), storages.end(),
                                  [](const auto& s) { return s && !StorageReady(*s); });
  if (!needed) return;
  // The job holds its own references: it may outlive nothing but the run.
  storageJob_ = callbacks_.runAsync([storages] {
    for (const auto& storage : storages) {
      if (storage && !StorageReady(*storage)) static_cast<void>(storage->refresh());
    }
  });
}

// Blocks until the refresh finishes, then drops the job, so a second call returns at once.
void Updater::waitForStorageJob() {
  if (!storageJob_) return;
  static_cast<void>(storageJob_->wait());
  storageJob_.reset();
}

// Runs the folder check, the leftover sweep, recovery of an interrupted run, the storages and then
// the sources. Result assembly and the handling of the temporary folder come afterwards, whichever
// of those steps stopped the run.
UpdateResult Updater::doUpdate() {
  std::unique_ptr<StorageManagerHolder> storages;
  UpdateResult result = checkFolders();
  if (result == kUpdOk) removeLeftoverTemporaries({});
  if (result != kUpdOk) {
    for (PassRun& run : passes_) run.done = true;
  } else if (!recoverInterrupted()) {
    // The folder holds two releases: nothing is compared with it.
  } else if (openStorages(storages)) {
    if (callbacks_.configuration().doNotUseStorage == 0 && passes_[0].requested) {
      startStorageUpdate();
    }
    processSources();
  }
  // The refresh job is joined before any result is read.
  waitForStorageJob();
  // A cancellation seen in either pass marks every pass that is still pending as cancelled.
  if (passes_[0].result == kUpdCancelled || passes_[1].result == kUpdCancelled) {
    for (PassRun& run : passes_) {
      if (!run.done) run.result = kUpdCancelled;
    }
  }
  progress_.onPercent(100);
  const PassRun& update = passes_[0];
  const PassRun& mirror = passes_[1];
  // A successful retranslation on its own becomes kUpdRetranslationOnly; if the update pass was
  // requested too, its result replaces this one below.
  if (mirror.requested) {
    result = mirror.result == kUpdOk && !update.requested ? kUpdRetranslationOnly : mirror.result;
    journal_.retranslationCompleted(mirror.result);
  }
  if (update.requested) {
    result = update.result;
    // Example: update kUpdAllUpToDate with retranslation kUpdOk gives kUpdOk. A successful update
    // with a failed retranslation gives kUpdRetranslationFailed and a journal message.
    if (mirror.requested) {
      if (isSuccess(update.result) && !isSuccess(mirror.result)) {
        journal_.publishMessage(kUpdRetranslationFailed, NoCaseString(), NoCaseString());
        result = kUpdRetranslationFailed;
      } else if (update.result == kUpdAllUpToDate && mirror.result == kUpdOk) {
        result = kUpdOk;
      }
    }
    journal_.updateCompleted(update.result);
  }
  if (!update.requested && !mirror.requested) result = kUpdNothingRequested;
  const UpdaterConfiguration& config = callbacks_.configuration();
  // The temporary folder is deleted only on success with clearTemporaryOnSuccess set. Otherwise it
  // is kept, and only the difference work folders may be removed.
  if (config.clearTemporaryOnSuccess != 0 &&
      (result == kUpdOk || result == kUpdAllUpToDate || result == kUpdRetranslationOnly)) {
    callbacks_.runFinishedClearTemporary();
    (void)RemoveFolderRecursively(callbacks_.temporaryFolder(), log_);
  } else {
    callbacks_.runFinishedKeepTemporary();
    if (config.forDiffFolders != 0) RemoveDifferenceWorkFolders(callbacks_.temporaryFolder(), log_);
  }
  for (PassRun& run : passes_) run.local.files.clear();
  // The holder that owns the manager is destroyed when this function returns, so storage_ must not
  // keep pointing at it.
  storage_ = nullptr;
  return result;
}

// Walks the sources until every pass is done or none remain. After each source the loop stops,
// retries the same source (on a restart, or on a changed index date), or moves on, adding
// anti-blocking sources if no server has answered yet. fetched_ is cleared before any retry, so
// files are fetched again.
void Updater::processSources() {
  journal_.publishMessage(kEventTaskStarted, NoCaseString(), NoCaseString());
  buildSourceList();
  if (sources_.empty()) {
    for (PassRun& run : passes_) {
      if (run.done) continue;
      run.result = kUpdNoValidSource;
      run.done = true;
    }
    return;
  }
  restartCount_ = 0;
  sourceAnswered_ = false;
  // stale holds each pass's best "nothing later" answer so far; kUpdOk means none has been seen
  // yet.
  for (PassRun& run : passes_) run.stale = kUpdOk;
  transport_ = makeTransport(progress_, journal_, userAgent_);
  selectCurrentSource();
  // exhausted stays true only when the loop ends by running out of sources.
  bool exhausted = true;
  while (sources_.current() != nullptr) {
    const SourceOutcome outcome = updateFromSource();
    // A source that offers nothing later than the installed bases (a stale
    // mirror, a refused release) is passed over like an unreachable one: a
    // later source may still have the release.
    const bool passOver = offeredNothingLater();
    if (passOver) {
      sourceAnswered_ = true;
    } else if (allDone()) {
      exhausted = false;
      break;
    }
    if (!passOver && outcome.restart) {
      fetched_.clear();
      continue;
    }
    bool another = passOver;
    // The run moves on only if this source offered nothing later, or some pending pass failed in a
    // way another source might fix.
    for (const PassRun& run : passes_) another |= !run.done && TriesNextSource(run.result);
    if (!another) {
      exhausted = false;
      break;
    }
    // An accepted index whose date differs from the last accepted one reruns the same source, at
    // most three times in a row per source.
    if (!passOver && outcome.indexAccepted && indexDateChanged()) {
      acceptedIndexDate_ = sourceIndexDate_;
      ++restartCount_;
      fetched_.clear();
      continue;
    }
    // Copied before next() so that addAntiBlockingSources receives the source just tried.
    const Source tried = *sources_.current();
    (void)sources_.next();
    // Servers that answered are not blocked: no anti-blocking sources then.
    if (!sourceAnswered_) addAntiBlockingSources(tried);
    if (sources_.current() == nullptr) break;
    restartCount_ = 0;
    selectCurrentSource();
    // A new source starts with no accepted date, and its pending passes are reset to kUpdOk.
    acceptedIndexDate_.clear();
    for (PassRun& run : passes_) {
      if (!run.done) run.result = kUpdOk;
    }
  }
  // Example: the update pass got kUpdIndexOlder from one source and a network error from the last
  // one; its stored kUpdIndexOlder replaces the error.
  if (exhausted) {
    for (PassRun& run : passes_) {
      // No source offered a later release: what the ones that answered said.
      if (run.requested && run.stale != kUpdOk &&
          (run.result == kUpdOk || OffersNothingLater(run.result) || TriesNextSource(run.result))) {
        run.result = run.stale;
        run.done = true;
      }
      // A pass that never got an answer and still holds kUpdOk ends as kUpdNoValidSource.
      if (!run.done && run.result == kUpdOk) run.result = kUpdNoValidSource;
    }
  }
  transport_.reset();
}

// True only when at least one requested pass offered nothing later, and every other requested pass
// is pending with a result that tries the next source. Passes that offered nothing later are
// reopened so the next source is tried for them too.
bool Updater::offeredNothingLater() {
  bool stale = false;
  for (const PassRun& run : passes_) {
    if (!run.requested) continue;
    if (OffersNothingLater(run.result)) {
      stale = true;
    } else if (run.done || !TriesNextSource(run.result)) {
      return false;
    }
  }
  if (!stale) return false;
  for (PassRun& run : passes_) {
    if (!run.requested || !OffersNothingLater(run.result)) continue;
    // Up to date somewhere says more than a refusal; among refusals the first stands.
    if (run.stale == kUpdOk || run.result == kUpdAllUpToDate) run.stale = run.result;
    run.done = false;
  }
  return true;
}

// Clears the per-source download memory and recomputes the done flags from the configuration, so a
// pass finished at the previous source is pending again.
void Updater::selectCurrentSource() {
  fetched_.clear();
  fetchedParts_.clear();
  resetDoneFlags();
  const Source* source = sources_.current();
  if (source == nullptr) return;
  proxies_.clear();
  if (source->useProxy) {
    // The answer's form is the product's; only what the list holds counts.
    static_cast<void>(progress_.resolveProxy(source->url, proxies_));
    // The URL is logged with its password masked.
    if (proxies_.empty()) log_.write("no proxy resolved for " + MaskUrlPassword(source->url));
  }
  // Management sources publish their own event. Other sources publish their URL, and maker sources
  // add an origin tag.
  if (source->type == kSourceManagement || source->type == kSourceManagementMaster) {
    journal_.publishMessage(kEventManagementSourceSelected, NoCaseString(), NoCaseString());
  } else {
    const bool maker = source->type == kSourceMaker || source->type == kSourceMakerSecure ||
                       source->type == kSourceMakerSpecial;
    journal_.publishMessage(
        kEventSourceSelected, source->url,
        maker ? NoCaseString(source->origin == kOriginGenerated ? "DGA" : "XJ") : NoCaseString());
  }
  journal_.sourceSelected(source->url, !proxies_.empty());
}

// A date restart is allowed while fewer than three have happened at this source. An accepted date
// cleared by a source switch differs from any non-empty source date.
bool Updater::indexDateChanged() const {
  return sourceIndexDate_ != acceptedIndexDate_ && restartCount_ < 3;
}

// A pass that is done or has already failed is skipped, and true is returned so the next step
// runs. Otherwise false, which stops this source, follows a restart, a cancellation, or any error
// that sends the run to another source.
bool Updater::listPass(PassContext& context, SourceOutcome& outcome) {
  PassRun& run = pass(context.passKind());
  if (run.done || run.result != kUpdOk) return true;
  const UpdateResult result = indexPass(context, outcome.restart);
  run.result = AdjustPassResult(result, context);
  if (result == kUpdAllUpToDate || result == kUpdNothingRequested) run.done = true;
  if (outcome.restart) return false;
  return !(result == kUpdCancelled || isNetworkError(result) || TriesNextSource(result));
}

// Takes one source through several steps, each applied only to pending passes: primary index
// fetch, a one-time local check, the product's acceptance of the index, listing, the product's
// file selection, download and installation. A failing step returns early, leaving its failure in
// the pass results for processSources to read.
Updater::SourceOutcome Updater::updateFromSource() {
  SourceOutcome outcome;
  if (cancelled()) {
    for (PassRun& run : passes_) {
      if (!run.done) run.result = kUpdCancelled;
      run.done = true;
    }
    return outcome;
  }
  missingDifferences_.store(0);
  const Source& source = *sources_.current();
  const bool maker = source.type == kSourceMaker || source.type == kSourceMakerSecure ||
                     source.type == kSourceMakerSpecial;
  // A new checker is made for each source: maker sources request kind 1, all others kind 0.
  // Without a checker, every pass fails with kUpdLogicError.
  checker_ = factory_.create(maker ? 1 : 0);
  if (!checker_) {
    for (PassRun& run : passes_) run.result = kUpdLogicError;
    return outcome;
  }
  const UpdaterConfiguration& config = callbacks_.configuration();
  // Contexts and rooms exist for both passes; a pass that is done leaves its own untouched.
  PassContext update(storage_, config.updateObjects, *checker_, 0, callbacks_,
                     *progress_.createRoom(500), yield_, journal_, log_);
  PassContext mirror(nullptr, config.retranslationObjects, *checker_, 1, callbacks_,
                     *progress_.createRoom(500), yield_, journal_, log_);
  PassContext* contexts[2] = {&update, &mirror};
  const UpdateResult set = transport_->setSource(source, proxies_);
  if (set != kUpdOk) {
    for (PassRun& run : passes_) run.result = set;
    return outcome;
  }

  // Primary indexes: fetched for both pending passes, the update pass first.
  UpdateResult fetchedPrimary = kUpdOk;
  // After the first failure the loop skips the rest, so a failed update index leaves the
  // retranslation index unfetched.
  for (uint8_t kind : {uint8_t{0}, uint8_t{1}}) {
    PassRun& run = pass(kind);
    if (run.done || !isSuccess(fetchedPrimary)) continue;
    FileInfo primary = primaryIndexFile(kind);
    fetchedPrimary = downloadFileOnce(primary);
    if (fetchedPrimary == kUpdAllUpToDate) {
      run.done = true;
      run.result = kUpdAllUpToDate;
    }
  }
  if (!isSuccess(fetchedPrimary)) {
    for (PassRun& run : passes_) {
      if (!run.done) run.result = fetchedPrimary;
    }
    return outcome;
  }
  if (allDone()) return outcome;
  // Local files are verified once per run, not once per source; the configuration decides whether
  // signatures are checked.
  if (!localChecked_) {
    journal_.publishMessage(kEventListFiles, NoCaseString(), NoCaseString());
    for (uint8_t kind : {uint8_t{1}, uint8_t{0}}) {
      if (!pass(kind).done)
        (void)verifyLocalFiles(kind, 1, callbacks_.configuration().signatureCheck != 0 ? 1 : 0);
    }
    localChecked_ = true;
  }
  for (uint8_t kind : {uint8_t{1}, uint8_t{0}}) {
    PassRun& run = pass(kind);
    if (run.done) continue;
    // Retranslation goes first. If it fails, the failure is also set on the update pass when that
    // pass is pending, and this source ends.
    const UpdateResult result = downloadPrimaryIndex(*contexts[kind]);
    if (result == kUpdAllUpToDate || result == kUpdNothingRequested) {
      run.result = result;
      run.done = true;
    } else if (result != kUpdOk) {
      run.result = result;
      if (kind == 1 && !passes_[0].done) passes_[0].result = result;
      return outcome;
    }
  }
  if (allDone()) return outcome;

  // The last file of each pass is taken as its primary index; a pass with no files passes an empty
  // index record.
  static const FileInfo kNoIndex("", "", index, false);
  const FileInfo& updatePrimary = update.files.empty() ? kNoIndex : update.files.back();
  const FileInfo& mirrorPrimary = mirror.files.empty() ? kNoIndex : mirror.files.back();
  // A refusal marks both passes as having a damaged index, which sends the run to the next source.
  if (!callbacks_.acceptIndex(sourceIndexDate_, updatePrimary, mirrorPrimary)) {
    for (PassRun& run : passes_) run.result = kUpdIndexDamaged;
    return outcome;
  }
  outcome.indexAccepted = true;
  acceptedIndexDate_ = sourceIndexDate_;
  // Passes still pending start listing with kUpdOk, dropping earlier errors.
  for (PassRun& run : passes_) {
    if (!run.done && run.result != kUpdAllUpToDate && run.result != kUpdNothingRequested)
      run.result = kUpdOk;
  }

  // Retranslation lists first; a false from either listing stops this source.
  if (!listPass(mirror, outcome)) return outcome;
  if (!listPass(update, outcome)) return outcome;
  if (!passes_[0].done && passes_[0].result == kUpdOk) callbacks_.updateFilesDownloaded(update);

  for (uint8_t kind : {uint8_t{1}, uint8_t{0}}) {
    PassRun& run = pass(kind);
    if (run.done || run.result != kUpdOk) continue;
    LocalIndexChecker localChecker(*checker_, callbacks_);
    bool done = false;
    const UpdateResult checked = callbacks_.checkFilesToDownload(
        contexts[kind]->files, run.local.files, localChecker, done, kind);
    // The product may say there is nothing left to do, or fail the pass; either way the pass ends
    // with the returned result.
    if (checked != kUpdOk || done) {
      run.result = checked;
      run.done = true;
    }
  }

  for (uint8_t kind : {uint8_t{0}, uint8_t{1}}) {
    PassRun& run = pass(kind);
    if (run.done || !isSuccess(run.result)) continue;
    run.result = downloadList(*contexts[kind]);
    // Only cancellation or a network error stops here. Other download errors leave the pass
    // failed, and installation skips it.
    if (run.result == kUpdCancelled || isNetworkError(run.result)) return outcome;
  }

  const auto installable = [](const PassRun& run) { return !run.done && isSuccess(run.result); };
  bool closeFirst = true;
  // Connections are closed before installing only when every pass is either done or ready to
  // install.
  for (const PassRun& run : passes_) closeFirst &= run.done || installable(run);
  if (closeFirst) transport_->closeAll();
  if (installable(passes_[1])) {
    journal_.publishMessage(kEventRetranslationInstallStarted, NoCaseString(), NoCaseString());
    passes_[1].result = installPass(mirror);
    passes_[1].done = true;
  }
  if (installable(passes_[0])) {
    // The refresh job works on the storages the installation writes to.
    waitForStorageJob();
    journal_.publishMessage(kEventInstallStarted, NoCaseString(), NoCaseString());
    // The record goes first: a run killed in the installation must not leave
    // a date ahead of the clock without the floor it may never lower.
    const UpdateResult recorded = recordIndexDates();
    passes_[0].result = recorded == kUpdOk ? installPass(update) : recorded;
    passes_[0].done = true;
    // The copy of the dates is written only after a successful installation.
    if (isSuccess(passes_[0].result)) recordIndexDatesCopy();
  }
  return outcome;
}

// Results are memoised per source by the file's relative URL path plus its name. A repeat request
// returns the earlier result and restores the file's location lists. Failures are memoised too, so
// they are not retried until fetched_ is cleared.
UpdateResult Updater::downloadFileOnce(FileInfo& file) {
  const std::string key = (file.relativeUrlPath + file.fileName).str();
  auto it = fetched_.find(key);
  if (it != fetched_.end()) {
    file.transaction.locationLists = fetchedParts_[key];
    return it->second;
  }
  FileDownloader downloader(*transport_, callbacks_, *checker_, missingDifferences_, yield_, log_);
  downloader.setTransform(storageTransform());
  const UpdateResult result = downloader.downloadFile(file);
  fetched_[key] = result;
  if (result == kUpdOk) fetchedParts_[key] = file.transaction.locationLists;
  return result;
}

// If the file's components were already accepted, the cascading exclusion is used and true is
// returned; otherwise only those components are excluded.
bool Updater::leaveOut(PassContext& context, const FileInfo& file, UpdateResult code) {
  if (context.componentFilesAccepted(file)) {
    context.excludeComponentsCascade(file.componentIds, code);
    return true;
  }
  context.excludeComponents(file.componentIds, code);
  return false;
}

UpdateResult Updater::installPass(PassContext& context) {
  const uint8_t kind = context.passKind();
  std::vector<bool> marked;
  marked.reserve(context.files.size());
  // The change marks are saved before the product's check, so files it unmarks can be found
  // afterwards.
  for (const FileInfo& file : context.files) marked.push_back(file.isChanged());
  if (!callbacks_.CheckComponents(context.files, kind)) return kUpdAbortedAfterCheck;
  // What the product unmarked is left out, and the pass says so.
  std::vector<NoCaseString> refused;
  size_t i = 0;
  for (const FileInfo& file : context.files) {
    const bool wasMarked = i < marked.size() && marked[i];
    ++i;
    // Only files marked before the check and unmarked after it count, and each component id is
    // listed once. For example, an unmarked file with components A and B excludes both with
    // kUpdComponentRejected.
    if (!wasMarked || file.isChanged()) continue;
    for (const NoCaseString& id : file.componentIds) {
      if (std::find(refused.begin(), refused.end(), id) == refused.end()) refused.push_back(id);
    }
  }
  if (!refused.empty()) context.excludeComponents(refused, kUpdComponentRejected);
  Installer installer(callbacks_.rollbackFolderIfKept(kind), callbacks_.recoveryFolderIfKept(kind),
                      kind, Installer::Mode::install, context.restRoom(), callbacks_, journal_,
                      kind == 1 ? *credit_ : NullCredit::instance(), yield_, log_);
  // Only the update pass writes to the storages.
  if (kind == 0) installer.setStorage(storage_, checker_.get());
  const UpdateResult result =
      installer.installAndRecord(context.files, !HasInvalidLocalFile(pass(kind).local.files));
  return AdjustPassResult(result, context);
}

}  // namespace VARNO
