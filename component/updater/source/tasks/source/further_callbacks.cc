/*
 * Defines the task callbacks for retranslation, sandbox update, sandbox enumeration and
 * verification runs, each built on the downloading or basic updater callbacks. Each constructor
 * adjusts the shared updater configuration for its task and then hands over to the base behaviour.
 * The sandbox classes redirect the primary index and both site list files through free helpers
 * that expand `%NAME%` tokens with the callbacks themselves as the variable source. Sandbox
 * updates also gate every file by its folder's tokens before download and when copying enumerated
 * files. Verification forwards file and index check results to whichever optional observer
 * interfaces the observer object supports.
 */
#include "updater/tasks/further_callbacks.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "oxa/exceptions.h"
#include "text_forms.h"
#include "trace_text.h"
#include "updater/tasks/live_callbacks.h"
#include "oxa/serialization/binary_serializer.h"
#include "updater/tasks/observer_records.h"
#include "updater/tasks/rollback_files.h"
#include "updater/tasks/task_callbacks.h"
#include "varno/base/local_file.h"
#include "varno/base/paths.h"
#include "varno/base/result_codes.h"
#include "varno/base/text_ops.h"

namespace updater {

using VARNO::NoCaseString;

// Passes `true` to both settings helpers, unlike the sandbox classes, and empties the update
// object set so only the mirror named by the retranslation path is written.
RetranslationTaskCallbacks::RetranslationTaskCallbacks(
    oxa::IServiceLocator* locator, const UpdaterSettings& settings,
    const ExtendedTaskSettings& extended, const RetranslationSettings& task,
    oxa::IObject* observer, uint32_t flags, uint32_t extra)
    : DownloadingUpdaterTaskCallbacks(locator, settings, extended, observer, flags, extra) {
  SetUpdateTaskSettings(task, task.components, true);
  ApplyProductSet(task, task.extraOption, true);
  VARNO::UpdaterConfiguration& c = mutableConfiguration();
  c.retranslationFolder = detail::ToCoreText(task.retranslationPath);
  c.forDiffFolders = task.retranslateDiffs ? 1 : 0;
  // The three diff limits are narrowed to int32_t with static_cast, so a value above INT32_MAX
  // does not arrive as the same number.
  c.diffChainLengthLimit = static_cast<int32_t>(task.diffChainLengthLimit);
  c.diffAgeLimit = static_cast<int32_t>(task.diffAgeLimit);
  c.diffNetworkPenalty = static_cast<int32_t>(task.diffNetworkPenalty);
  // No rollback or recovery copies are kept, because nothing in the product folder is replaced.
  c.keepRollback = 0;
  c.keepRecovery = 0;
  // Only the mirror is brought up to date: the product folder is not this
  // task's to change.
  c.updateObjects = VARNO::ObjectSet();
  // Called only after every configuration field above has been set.
  SetDownloadTaskSettings();
}

// Rejects any index set whose retranslation primary lacks the "Retranslation" category before the
// base checks run; updatePrimary is not inspected here.
bool RetranslationTaskCallbacks::acceptIndex(const NoCaseString& sourceIndexDate,
                                             const VARNO::FileInfo& updatePrimary,
                                             const VARNO::FileInfo& retranslationPrimary) {
  // The retranslation pass's own primary index decides.
  if (!IndexCategoryMatches(retranslationPrimary.parameter("Category"), "Retranslation")) {
    return false;
  }
  return DownloadingUpdaterTaskCallbacks::acceptIndex(sourceIndexDate, updatePrimary,
                                                      retranslationPrimary);
}

// True when every `%NAME%` token in `folder` names a variable in `names`. An empty folder is
// refused, and a folder with no tokens is allowed. For example, with names {A, B}, "%A%/x/%B%/"
// passes, "%A%/%C%/" fails on C, and "a%b" passes because its single '%' has no partner. Names are
// looked up with the set's NoCaseLess ordering.
bool SandboxFolderAllowed(const NoCaseString& folder,
                          const std::set<NoCaseString, VARNO::NoCaseLess>& names) {
  if (folder.empty()) return false;
  const std::string text = folder.str();
  size_t open = text.find('%');
  while (open != std::string::npos) {
    // Scanning resumes after the closing '%', so "%A%%B%" yields the two tokens A and B rather
    // than the empty text between them.
    const size_t close = text.find('%', open + 1);
    if (close == std::string::npos) break;  // a last '%' without a partner
    const NoCaseString name(text.substr(open + 1, close - open - 1).c_str());
    if (names.count(name) == 0) return false;
    open = text.find('%', close + 1);
  }
  return true;
}

// Unlike the retranslation task, this passes `false` to both settings helpers and keeps a rollback
// copy.
SandboxUpdateCallbacks::SandboxUpdateCallbacks(oxa::IServiceLocator* locator,
                                               const UpdaterSettings& settings,
                                               const ExtendedTaskSettings& extended,
                                               const SandboxSettings& sandbox,
                                               oxa::IObject* observer, uint32_t flags,
                                               uint32_t extra)
    : DownloadingUpdaterTaskCallbacks(locator, settings, extended, observer, flags, extra),
      indexRelativePathOnSource_(detail::ToCoreText(sandbox.indexRelativePathOnSource)),
      indexLocalPath_(detail::ToCoreText(sandbox.indexLocalPath)) {
  const SandboxSubtaskSettings& task = sandbox.updateSettings;
  SetUpdateTaskSettings(task, task.components, false);
  ApplyProductSet(task, task.extraOption, false);
  mutableConfiguration().keepRollback = 1;
  AddSandboxEnvironmentVariables(*this, task.environmentVars);
  // names_ receives only these environment variable names, and FolderAllowed admits folders by
  // them alone. "DataFolder", registered just below, is not added to names_.
  for (const SandboxEnvironmentVar& variable : task.environmentVars)
    names_.insert(detail::ToCoreText(variable.name));
  // "DataFolder" is registered only when an index local path is given; otherwise a `%DataFolder%`
  // token is left to whatever source the base already provides.
  if (!indexLocalPath_.empty()) RegisterVariable("DataFolder", indexLocalPath_);
  SetDownloadTaskSettings();
}

namespace {

// `text` expanded and canonical; as written when a token stays unexpanded
// or the result would climb above its start.
NoCaseString ExpandedOrAsWritten(const NoCaseString& text, VARNO::IVariableSource* variables) {
  NoCaseString expanded = text;
  // Any '%' left after a reported success still counts as an unexpanded token, so the text is
  // returned exactly as written.
  if (!VARNO::ExpandFolderPath(expanded, variables) || expanded.find('%') != NoCaseString::npos)
    return text;
  return expanded;
}

}  // namespace

// Overrides only what the sandbox settings supply; an empty `onSource` or `localPath` leaves the
// base index's fields untouched. The trailing file name is cut from `onSource` by its length, and
// the rest becomes the relative URL path: if the file name is "index.xml", "bases/sb/index.xml"
// gives "bases/sb/".
VARNO::FileInfo SandboxPrimaryIndex(VARNO::FileInfo file, const NoCaseString& onSource,
                                    const NoCaseString& localPath,
                                    VARNO::IVariableSource* variables) {
  if (!onSource.empty()) {
    file.fileName = VARNO::GetFileNameFromPath(onSource);
    file.relativeUrlPath = onSource.substr(0, onSource.size() - file.fileName.size());
  }
  // originalLocalPath keeps the tokens so later folder checks see them, while localPath holds the
  // expanded form.
  if (!localPath.empty()) {
    file.originalLocalPath = localPath;
    file.localPath = ExpandedOrAsWritten(localPath, variables);
  }
  return file;
}

// Only the local path is replaced; the site list's name and source location stay as the base
// produced them.
VARNO::FileInfo SandboxSecondaryIndex(VARNO::FileInfo file, const NoCaseString& dataFolder,
                                      VARNO::IVariableSource* variables) {
  file.localPath = ExpandedOrAsWritten(dataFolder, variables);
  return file;
}

// The index's own local folder takes precedence over the data folder in the updater settings.
NoCaseString SandboxDataFolder(const NoCaseString& indexLocalPath,
                               const UpdaterSettings& settings) {
  return indexLocalPath.empty() ? detail::ToCoreText(settings.dataFolder) : indexLocalPath;
}

// Passes `this` as the variable source so the sandbox variables registered in the constructor take
// part in expansion.
VARNO::FileInfo SandboxUpdateCallbacks::primaryIndex(uint8_t passKind) {
  return SandboxPrimaryIndex(DownloadingUpdaterTaskCallbacks::primaryIndex(passKind),
                             indexRelativePathOnSource_, indexLocalPath_, this);
}

VARNO::FileInfo SandboxUpdateCallbacks::secondSiteListFile() {
  return SandboxSecondaryIndex(DownloadingUpdaterTaskCallbacks::secondSiteListFile(),
                               SandboxDataFolder(indexLocalPath_, settings()), this);
}

VARNO::FileInfo SandboxUpdateCallbacks::firstSiteListFile() {
  return SandboxSecondaryIndex(DownloadingUpdaterTaskCallbacks::firstSiteListFile(),
                               SandboxDataFolder(indexLocalPath_, settings()), this);
}

// The task's component list is passed as empty and the extra option as false; only the
// retranslation flag reaches ApplyProductSet.
VerificationUpdaterTaskCallbacks::VerificationUpdaterTaskCallbacks(
    oxa::IServiceLocator* locator, const UpdaterSettings& settings,
    const ExtendedTaskSettings& extended, const TaskSettingsBase& task, bool retranslation,
    const oxa::types::u16string_t& retranslationPath, oxa::IObject* observer, uint32_t flags,
    uint32_t extra)
    : BasicUpdaterTaskCallbacks(locator, settings, extended, observer, flags, extra) {
  SetUpdateTaskSettings(task, {}, true);
  ApplyProductSet(task, false, retranslation);
  VARNO::UpdaterConfiguration& c = mutableConfiguration();
  c.retranslationFolder = detail::ToCoreText(retranslationPath);
  // Switches the run to verification, with no rollback or recovery copies.
  c.verificationMode = 1;
  c.keepRollback = 0;
  c.keepRecovery = 0;
  // Each optional observer interface is queried once here; any may stay null, and the methods
  // below fall back to the base behaviour when the one they need is absent. observer_ stays unset
  // when no observer is given.
  if (observer != nullptr) {
    observer_ = observer;
    fileObserver_ = oxa::QueryInterfaceT<IVerifiedFileObserver>(observer);
    flagObserver_ = oxa::QueryInterfaceT<IVerifiedFileFlagObserver>(observer);
    customActions_ = oxa::QueryInterfaceT<IVerificationCustomActions>(observer);
  }
}

// Groups the file's components by category, with categories in order of first appearance. For
// example, if A and C map to X and B maps to itself, the result is [(X, [A, C])]. Empty without a
// categories provider; a component whose lookup fails or returns an empty category is also
// skipped.
std::vector<std::pair<u16string_t, std::vector<u16string_t>>>
VerificationUpdaterTaskCallbacks::Categories(const VARNO::FileInfo& file) {
  std::vector<std::pair<u16string_t, std::vector<u16string_t>>> out;
  IUpdateableCategoriesProvider* provider = categoriesProvider();
  if (provider == nullptr) return out;
  for (const NoCaseString& id : file.componentIds) {
    const u16string_t component = detail::ToWideText(id);
    u16string_t category;
    // A component that no category lists is answered with itself.
    if (oxa::Failed(provider->GetCategoryForComponent(component, &category)) ||
        category.empty() || category == component) {
      continue;
    }
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const auto& entry) { return entry.first == category; });
    // A new category is appended at the end, which keeps the first-appearance order.
    if (it == out.end()) it = out.insert(out.end(), {category, {}});
    it->second.push_back(component);
  }
  return out;
}

// Only change statuses 1 to 3 are passed through; any other value is reported as 0. The file
// passes only when the observer returns exactly 0.
bool VerificationUpdaterTaskCallbacks::checkComponentFile(const VARNO::FileInfo& file,
                                                          uint8_t passKind) {
  const auto check = oxa::QueryInterfaceT<IVerificationProductCheck>(observer_.get());
  if (!check) return BasicUpdaterTaskCallbacks::checkComponentFile(file, passKind);
  VerificationFileRecord record;
  record.name = detail::ToWideText(file.fileName);
  record.localPath = detail::ToWideText(file.localPath);
  const int32_t status = file.transaction.changeStatus;
  record.changeKind = status >= 1 && status <= 3 ? status : 0;
  return check->CheckProductFile(record) == 0;
}

// Returns false only when the observer answers 1. A file whose record cannot be filled passes
// without asking the observer.
bool VerificationUpdaterTaskCallbacks::checkFileCustomActions(const VARNO::FileInfo& file) {
  if (!customActions_) return BasicUpdaterTaskCallbacks::checkFileCustomActions(file);
  FileInfo record;
  if (!FillFileInfo(file, FileInfoPathChoice{false, false}, NoCaseString(), record, tracer())) {
    return true;
  }
  std::vector<u16string_t> names;
  for (const auto& entry : Categories(file)) names.push_back(entry.first);
  std::map<uint32_t, oxa::intrusive_ptr<oxa::IObject>> properties;
  oxa::intrusive_ptr<oxa::IObject> serializer;
  // The binary serializer is offered to the observer only when the locator has one; otherwise the
  // property map goes out empty.
  if (oxa::Succeeded(locator()->GetInterface(oxa::IBinarySerializer::kIid, 0, serializer.Ref()))) {
    properties[kVerificationSerializerProperty] = serializer;
  }
  return customActions_->CheckCustomActions(record, names, properties) != 1;
}

// Returning false stops acceptance of this file. The code keeps the first error in result_:
// cancellation overwrites it only while it is still 0, and a negative observer answer replaces it.
bool VerificationUpdaterTaskCallbacks::acceptFileCheckResult(const VARNO::FileInfo& file,
                                                             int32_t value,
                                                             oxa::IObject* dataStorage) {
  if (isCancelled()) {
    if (result_ == 0) result_ = VARNO::kUpdCancelled;
    return false;
  }
  const bool failed = value != 0;
  const auto categories = Categories(file);
  // An observer of the category count can veto the file by returning nonzero for the number of
  // categories found.
  if (!categories.empty()) {
    const auto count = oxa::QueryInterfaceT<IVerificationCategoryCount>(observer_.get());
    if (count && count->CheckCategoryCount(static_cast<uint32_t>(categories.size())) != 0) {
      return false;
    }
  }
  // The index observer is consulted only for index files; other files can reach only the flag or
  // plain file observer.
  const auto index = file.isIndex()
                         ? oxa::QueryInterfaceT<IVerifiedIndexObserver>(observer_.get())
                         : oxa::intrusive_ptr<IVerifiedIndexObserver>();
  const bool plainKind = file.fileType == VARNO::base || file.fileType == VARNO::patch ||
                         file.fileType == VARNO::blackList;
  // Observers are bypassed unless this is an index with an index observer, or a base, patch or
  // blacklist file with a file or flag observer.
  if (!index && !(plainKind && (flagObserver_ || fileObserver_))) {
    return BasicUpdaterTaskCallbacks::acceptFileCheckResult(file, value, dataStorage);
  }
  FileInfo record;
  if (!FillFileInfo(file, FileInfoPathChoice{false, false}, NoCaseString(), record, tracer())) {
    return false;
  }
  oxa::result_t answer = 0;
  // Priority runs index, then flag, then plain observer. The flag observer gets only pass or fail,
  // while the plain observer gets the raw check value.
  if (index) {
    answer = index->OnIndexChecked(record, ParseBasesDate(file.updateDate),
                                   ParseBasesDate(file.blackListDate),
                                   static_cast<uint32_t>(categories.size()));
  } else if (flagObserver_) {
    answer = flagObserver_->OnFileChecked(record, failed);
  } else {
    answer = fileObserver_->OnFileChecked(record, value);
  }
  // A cancellation raised during the callback overrides whatever the observer answered.
  if (isCancelled()) answer = VARNO::kUpdCancelled;
  if (answer < 0) {
    result_ = answer;
    return false;
  }
  // An answer of 1 accepts the file outright, skipping per-category notices and the base check.
  if (answer == 1) return true;
  if (const auto perCategory = oxa::QueryInterfaceT<IVerifiedCategoryObserver>(observer_.get())) {
    for (const auto& [category, keys] : categories) {
      // Per-category answers are discarded; they only inform the observer.
      static_cast<void>(perCategory->OnCategoryChecked(record, category, keys, failed));
    }
  }
  // Any other answer leaves the file to its check's own verdict: a mismatch
  // is never accepted on the observer's silence.
  return BasicUpdaterTaskCallbacks::acceptFileCheckResult(file, value, dataStorage);
}

// Builds on the basic callbacks, so nothing is downloaded, and unlike SandboxUpdateCallbacks it
// keeps no rollback copy and no folder allow-list.
SandboxEnumerateCallbacks::SandboxEnumerateCallbacks(
    oxa::IServiceLocator* locator, const UpdaterSettings& settings,
    const ExtendedTaskSettings& extended, const TaskSettingsBase& task,
    const oxa::types::vector_t<oxa::types::u16string_t>& components,
    const oxa::types::vector_t<SandboxEnvironmentVar>& variables,
    const oxa::types::u16string_t& indexRelativePathOnSource,
    const oxa::types::u16string_t& indexLocalPath, oxa::IObject* observer, uint32_t flags,
    uint32_t extra)
    : BasicUpdaterTaskCallbacks(locator, settings, extended, observer, flags, extra),
      indexRelativePathOnSource_(detail::ToCoreText(indexRelativePathOnSource)),
      indexLocalPath_(detail::ToCoreText(indexLocalPath)) {
  SetUpdateTaskSettings(task, components, false);
  ApplyProductSet(task, false, false);
  mutableConfiguration().keepRollback = 0;
  mutableConfiguration().keepRecovery = 0;
  AddSandboxEnvironmentVariables(*this, variables);
  if (!indexLocalPath_.empty()) RegisterVariable("DataFolder", indexLocalPath_);
}

VARNO::FileInfo SandboxEnumerateCallbacks::primaryIndex(uint8_t passKind) {
  return SandboxPrimaryIndex(BasicUpdaterTaskCallbacks::primaryIndex(passKind),
                             indexRelativePathOnSource_, indexLocalPath_, this);
}

VARNO::FileInfo SandboxEnumerateCallbacks::secondSiteListFile() {
  return SandboxSecondaryIndex(BasicUpdaterTaskCallbacks::secondSiteListFile(),
                               SandboxDataFolder(indexLocalPath_, settings()), this);
}

VARNO::FileInfo SandboxEnumerateCallbacks::firstSiteListFile() {
  return SandboxSecondaryIndex(BasicUpdaterTaskCallbacks::firstSiteListFile(),
                               SandboxDataFolder(indexLocalPath_, settings()), this);
}

// Mirrors the retranslation check, but tests the update primary for the "Selfupdate" category.
bool SandboxUpdateCallbacks::acceptIndex(const NoCaseString& sourceIndexDate,
                                         const VARNO::FileInfo& updatePrimary,
                                         const VARNO::FileInfo& retranslationPrimary) {
  if (!IndexCategoryMatches(updatePrimary.parameter("Category"), "Selfupdate")) return false;
  return DownloadingUpdaterTaskCallbacks::acceptIndex(sourceIndexDate, updatePrimary,
                                                      retranslationPrimary);
}

// Each folder's verdict is computed once and cached for the object's lifetime under foldersMutex_,
// so concurrent callers share a single result. The cache stays valid because names_ is filled only
// in the constructor.
bool SandboxUpdateCallbacks::FolderAllowed(const NoCaseString& folder) {
  std::lock_guard<std::mutex> lock(foldersMutex_);
  auto found = folders_.find(folder);
  if (found == folders_.end()) {
    found = folders_.emplace(folder, SandboxFolderAllowed(folder, names_)).first;
  }
  return found->second;
}

// Copies each enumerated file from where the run found it into its expanded target folder and
// returns how many copies succeeded. Every failing check or step skips only that file.
size_t SandboxUpdateCallbacks::CopyEnumerated(const VARNO::FileList& enumerated) {
  namespace fs = std::filesystem;
  size_t copied = 0;
  for (const VARNO::FileInfo& file : enumerated) {
    if (!FolderAllowed(file.originalLocalPath)) continue;
    NoCaseString target = file.originalLocalPath;
    if (!VARNO::ExpandFolderPath(target, this) || target.empty()) continue;
    std::string folder = target.str();
    // Both folders get a trailing '/' so "a/b" and "a/b/" compare equal; back() is reached only
    // after the empty target has been skipped.
    if (folder.back() != '/') folder += '/';
    std::string found = file.transaction.currentLocation.str();
    // Not found in the sandbox: its bare name would be looked up in the
    // working folder.
    if (found.empty()) continue;
    if (found.back() != '/') found += '/';
    // A file already in its target folder is not copied onto itself.
    if (NoCaseString(folder.c_str()) == NoCaseString(found.c_str())) continue;
    std::error_code error;
    // A link in the sandbox is never followed: its target may be any file
    // of the device.
    if (!fs::is_regular_file(fs::symlink_status(found + file.fileName.str(), error))) continue;
    // The error code is reused here; any failure to create the folder skips the file.
    fs::create_directories(folder, error);
    if (error) continue;
    if (oxa::Succeeded(VARNO::CopyFileContent(NoCaseString((found + file.fileName.str()).c_str()),
                                              NoCaseString((folder + file.fileName.str()).c_str()),
                                              true))) {
      ++copied;
    }
  }
  return copied;
}

// Files in folders outside the allow-list get changeStatus 0 before the base runs, so they are
// neither downloaded nor installed. Any exception, from either loop, is traced and reported as
// kUpdAbortedAfterCheck.
VARNO::UpdateResult SandboxUpdateCallbacks::checkFilesToDownload(
    VARNO::FileList& files, const VARNO::FileList& localFiles,
    ILocalIndexSignatureChecker& checker, bool& done, uint8_t passKind) {
  try {
    for (VARNO::FileInfo& file : files) {
      if (file.transaction.changeStatus == 0) continue;
      if (!FolderAllowed(file.originalLocalPath)) file.transaction.changeStatus = 0;
    }
    return DownloadingUpdaterTaskCallbacks::checkFilesToDownload(files, localFiles, checker, done,
                                                                 passKind);
  } catch (...) {
    static_cast<void>(detail::TraceCurrentFailure(locator(), tracer(),
                                                  "SandboxUpdateCallbacks::checkFilesToDownload"));
    return VARNO::kUpdAbortedAfterCheck;
  }
}

// The two trailing flags are ignored, and without a pre-installed component observer every
// component is accepted with 0. Unlike LiveComponents::Step, nullptr is passed as the keep
// predicate.
int32_t SandboxUpdateCallbacks::applyComponent(const NoCaseString& componentId,
                                               const VARNO::FileList& files, bool, bool) {
  auto observer = Face<IPreInstalledComponentObserver>();
  if (!observer) return 0;
  UpdateInfo info;
  std::vector<VARNO::FileInfo> list(files.begin(), files.end());
  const auto noTemp = [](const VARNO::FileInfo&) { return NoCaseString(); };
  if (!FillUpdateInfoEx(componentId, list, FileInfoPathChoice{false, true}, noTemp, nullptr, info,
                        tracer())) {
    return kErrComponentRecord;
  }
  return observer->CheckComponent(info);
}

}  // namespace updater
