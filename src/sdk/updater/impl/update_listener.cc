/*
 * Bridges an update task's callbacks to the SDK caller. Each event is converted from UTF-16 and
 * passed to the optional events listener. Component installs and removals go to the product's
 * appliers, or to the external component handler. The files the task installs are registered with
 * the bases archive: a component's files in Install, the remainder under the index tag in
 * OnResult, which also moves the recorded index date to the one kept by OnIndexDate. An applier's
 * out-of-space answer is remembered and becomes the final outcome; RecoveryListener only collects
 * the files it restores.
 */
#include "zemsdk/updater/update_listener.h"

#include <algorithm>
#include <ctime>
#include <exception>

#include "oxa/exceptions.h"
#include "text.h"
#include "zemsdk/utils/errors.h"

namespace zemsdk {
namespace {

using updater_text::ToMultibyte;

// Journal codes the service core hears of; the others stay in the updater.
bool IsReportedJournalCode(int32_t code) {
  // Only these codes reach the events listener in OnJournalMessage; any other code is dropped.
  static constexpr int32_t kCodes[] = {12, 17, 107, 108, 110, 112, 117, 120};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

// Files of this component are registered with its id as the tag; every other component's files get
// an empty tag.
bool IsTaggedComponent(const std::string& id) { return id == kTaggedComponent; }

// Bases dates are 100 ns ticks since 1601.
constexpr int64_t kTicksPerSecond = 10000000;
// One day of ticks; OnResult lets a recorded date run this far ahead of the clock before
// overriding it.
constexpr int64_t kClockSlackTicks = 86400 * kTicksPerSecond;

// Unix seconds scaled to 100 ns, plus the named 1601-to-1970 offset, so a clock reading of 0 gives
// exactly kUnixEpochTicks.
int64_t TicksNow() {
  constexpr int64_t kUnixEpochTicks = 116444736000000000;
  return static_cast<int64_t>(std::time(nullptr)) * kTicksPerSecond + kUnixEpochTicks;
}

// `path` + "/" + `name`, without a doubled or leading separator; `folder`
// stands for an empty path.
std::u16string FullName(const updater::FileInfo& file, const std::u16string& folder) {
  // Example: path "", filename "a.dat", folder "/d/b" gives "/d/b/a.dat"; path "/x/" with filename
  // "y" gives "/x/y"; an empty filename returns the path alone.
  std::u16string name(file.path.c_str(), file.path.size());
  if (name.empty()) name = folder;
  if (!file.filename.empty()) {
    if (!name.empty() && name.back() != u'/') name.push_back(u'/');
    name.append(file.filename.c_str(), file.filename.size());
  }
  return name;
}

}  // namespace

// Turns any exception from `body` into the traced result for `operation`, so the noexcept
// callbacks never throw into the updater.
template <class Body>
oxa::result_t UpdateListener::Guarded(const char* operation, Body&& body) noexcept {
  try {
    body();
    return oxa::kOk;
  } catch (...) {
    return oxa::TraceCurrentException(GetServiceLocator(), operation);
  }
}

UpdateListener::UpdateListener(oxa::IServiceLocator* locator)
    : ObjectRootEx(locator), basesArchive_(CreateBasesArchive()) {}

// A successful lookup that yields null counts as unsupported and goes to FormatResultCodeMessage;
// RunUpdate turns any std::exception from here into an interface-not-supported failure.
void UpdateListener::FetchAppliersHolder() {
  oxa::intrusive_ptr<IAppliersProviderHolder> holder;
  oxa::result_t r =
      GetServiceLocator()->GetInterface(IAppliersProviderHolder::kIid, 0, holder.Ref());
  if (oxa::Succeeded(r) && !holder) r = oxa::kErrInterfaceNotSupported;
  if (oxa::Failed(r)) {
    utils::FormatResultCodeMessage(
        nullptr, __LINE__, "oxa::GetInterface(GetServiceLocator(), m_appliersProvider.Ref())", r,
        false);
  }
  appliersHolder_ = std::move(holder);
}

oxa::result_t UpdateListener::OnResult(const int32_t* outcome) noexcept {
  try {
    if (outcome == nullptr) return oxa::kErrInvalidArgument;
    const int32_t c = *outcome;
    oxa::result_t answer = oxa::kOk;
    // The unsigned cast makes negative codes huge, so only outcomes 0 and 1 record anything.
    if (static_cast<uint32_t>(c) <= 1u) {
      // The release heard of is the installed one only now that the run
      // ended well (installed, or found up to date); the date never goes back.
      const int64_t before = basesArchive_->GetPrimaryIndexDate();
      // A recorded date well ahead of the clock (a mis-dated release) gives
      // way to the release installed now, which the updater took because
      // it is not ahead of the clock itself.
      const bool dateMoves =
          !outOfSpace_ && heardDate_ > 0 &&
          (heardDate_ > before || (c == 0 && before > TicksNow() + kClockSlackTicks));
      // Example: recorded 100, heard 150 writes 150; heard 80 keeps 100 unless the outcome is 0
      // and 100 lies more than a day past now. Out of space or no dated index leaves it alone.
      if (dateMoves) basesArchive_->SetPrimaryIndexDate(heardDate_);
      // Files not claimed by any component (Install removed its own from the list) are registered
      // under the index tag.
      const BasesArchiveResult recorded = basesArchive_->RegisterFiles(installedFiles_, kIndexTag);
      installedFiles_.clear();
      if (recorded.code != 0) {
        // A failed registration restores the old date, so the date never claims a release whose
        // files went unrecorded.
        if (dateMoves) basesArchive_->SetPrimaryIndexDate(before);
        answer = oxa::kErrUnspecifiedError;
      }
    }
    // Cancellation overrides every other outcome, even after the files above were recorded.
    if (!ShouldContinue()) {
      if (eventsListener_ != nullptr) eventsListener_->OnUpdateFinished(kUpdateCancelled);
      return oxa::kErrOperationCancelled;
    }
    if (eventsListener_ != nullptr) {
      // Out of space replaces the task's code; a failed registration changes only the returned
      // result, not what the caller hears.
      eventsListener_->OnUpdateFinished(outOfSpace_ ? kUpdateOutOfSpace : c);
    }
    return answer;
  } catch (...) {
    return oxa::TraceCurrentException(GetServiceLocator(), "UpdateListener::OnResult: ");
  }
}

oxa::result_t UpdateListener::OnComponentError(const oxa::types::u16string_t& text) noexcept {
  return Guarded("UpdateListener::OnComponentError: ", [&] {
    if (eventsListener_ != nullptr) eventsListener_->OnComponentError(ToMultibyte(text));
  });
}

oxa::result_t UpdateListener::OnNetworkError(const oxa::types::u16string_t& text,
                                             int32_t code) noexcept {
  return Guarded("UpdateListener::OnNetworkError: ", [&] {
    if (eventsListener_ != nullptr) {
      eventsListener_->OnNetworkError(ToMultibyte(text), code);
    }
  });
}

oxa::result_t UpdateListener::OnFileSystemError(const oxa::types::u16string_t& text) noexcept {
  return Guarded("UpdateListener::OnFileSystemError: ", [&] {
    if (eventsListener_ != nullptr) eventsListener_->OnFileSystemError(ToMultibyte(text));
  });
}

oxa::result_t UpdateListener::OnProgress(const updater::UpdateProgress& progress,
                                         const oxa::types::u16string_t&) noexcept {
  return Guarded("UpdateListener::OnProgress: ", [&] {
    UpdateProgress converted;
    // Task stages 0 to 4 become 1 to 5 and anything else 0: stage 2 gives 3, stage 7 or -1 gives
    // 0.
    converted.stage = progress.stage >= 0 && progress.stage <= 4 ? progress.stage + 1 : 0;
    converted.value1 = progress.value1;
    converted.value2 = progress.value2;
    converted.value3 = progress.value3;
    if (eventsListener_ != nullptr) eventsListener_->OnProgress(converted);
  });
}

oxa::result_t UpdateListener::OnSourceSelected(
    const updater::UpdaterSettings::Source& source) noexcept {
  return Guarded("UpdateListener::OnSourceSelected: ", [&] {
    if (eventsListener_ != nullptr) {
      eventsListener_->OnSourceSelected(ToMultibyte(source.url), source.flags);
    }
  });
}

oxa::result_t UpdateListener::OnDownloadStarted(const oxa::types::u16string_t& text) noexcept {
  return Guarded("UpdateListener::OnDownloadStarted: ", [&] {
    if (eventsListener_ != nullptr) {
      eventsListener_->OnFileEvent(kFileDownloadStarted, ToMultibyte(text));
    }
  });
}

oxa::result_t UpdateListener::OnFileDownloaded(const oxa::types::u16string_t& text) noexcept {
  return Guarded("UpdateListener::OnFileDownloaded: ", [&] {
    if (eventsListener_ != nullptr) {
      eventsListener_->OnFileEvent(kFileDownloaded, ToMultibyte(text));
    }
  });
}

oxa::result_t UpdateListener::OnFileInstalled(const oxa::types::u16string_t& text, bool) noexcept {
  try {
    // Only collected here; Install takes out each component's files and OnResult registers what is
    // left.
    installedFiles_.push_back(ToMultibyte(text));
    return oxa::kOk;
  } catch (const std::exception&) {
    return oxa::kErrUnspecifiedError;
  }
}

// Several connections are always allowed; only a null pointer is refused.
oxa::result_t UpdateListener::AllowMultipleConnections(bool* allowed) noexcept {
  if (allowed == nullptr) return oxa::kErrInvalidArgument;
  *allowed = true;
  return oxa::kOk;
}

oxa::result_t UpdateListener::OnComponentInstalled(const updater::UpdateInfo& component) noexcept {
  try {
    // Both component callbacks share Install and map any exception to an unspecified error without
    // tracing it.
    return Install(component, true);
  } catch (...) {
    return oxa::kErrUnspecifiedError;
  }
}

oxa::result_t UpdateListener::OnComponentRemoved(const updater::UpdateInfo& component) noexcept {
  try {
    return Install(component, false);
  } catch (...) {
    return oxa::kErrUnspecifiedError;
  }
}

// The first file's path serves as the component's folder for both the applier and the external
// handler.
oxa::result_t UpdateListener::Install(const updater::UpdateInfo& component, bool installed) {
  const std::string id = ToMultibyte(component.component);
  // The updater never sends a component without files; there is no folder
  // to apply then.
  if (component.files.empty()) return oxa::kErrInvalidArgument;
  const updater::FileInfo& first = component.files[0];
  update_appliers::IApplier* applier = nullptr;
  if (appliersHolder_ && appliersHolder_->GetProvider() != nullptr) {
    applier = appliersHolder_->GetProvider()->GetApplier(id);
  }
  if (applier == nullptr) {
    // With no applier the id must be among the extra components given to RunUpdate: an unknown id
    // fails, a known one with no handler reads as corrupted bases.
    if (std::find(extraComponents_.begin(), extraComponents_.end(), id) == extraComponents_.end()) {
      return oxa::kErrUnspecifiedError;
    }
    if (componentHandler_ == nullptr) return oxa::kErrBasesCorrupted;
    const int32_t handled = componentHandler_->HandleComponent(
        std::u16string(component.component.c_str(), component.component.size()),
        std::u16string(first.path.c_str(), first.path.size()), installed ? 1 : 0);
    // The handler gets 1 for an install and 0 for a removal; any nonzero answer becomes corrupted
    // bases.
    return handled == 0 ? oxa::kOk : oxa::kErrBasesCorrupted;
  }
  std::string folder = ToMultibyte(first.path);
  // A component whose files come without their folder (files outside a
  // storage) lives in the bases folder, as all of the product's do.
  const bool inBasesFolder = folder.empty();
  if (inBasesFolder) folder = basesArchive_->GetBasesFolder();
  const oxa::result_t result =
      installed ? applier->OnInstalled(folder) : applier->OnRemoved(folder);
  // The caller hears every install's applier result, failures included; removals are not reported.
  if (installed && eventsListener_ != nullptr) eventsListener_->OnComponentApplied(id, result);
  if (result == oxa::kErrOutOfSpace) {
    // Remembered so OnResult reports out of space and leaves the index date unchanged.
    outOfSpace_ = true;
    return result;
  }
  if (result != oxa::kOk) return result;
  std::vector<std::string> files;
  const oxa::types::u16string_t converted =
      inBasesFolder ? updater_text::ToUtf16(folder) : oxa::types::u16string_t();
  const std::u16string wideFolder(converted.c_str(), converted.size());
  for (const updater::FileInfo& file : component.files) {
    const std::u16string full = FullName(file, wideFolder);
    files.push_back(ToMultibyte(full.c_str(), full.size()));
    // Taken out of installedFiles_ so OnResult does not register the same file again under the
    // index tag.
    installedFiles_.erase(std::remove(installedFiles_.begin(), installedFiles_.end(), files.back()),
                          installedFiles_.end());
  }
  const BasesArchiveResult recorded =
      basesArchive_->RegisterFiles(files, IsTaggedComponent(id) ? id : std::string());
  return recorded.code == 0 ? oxa::kOk : oxa::kErrUnspecifiedError;
}

oxa::result_t UpdateListener::OnIndexDate(int64_t date, const oxa::types::u16string_t&) noexcept {
  // Only kept: the index is accepted, its release not installed yet (a
  // refusal, a failure or a kill may still end the run). An undated one (0)
  // never clears the date of the bases installed.
  heardDate_ = date;
  return oxa::kOk;
}

oxa::result_t UpdateListener::OnJournalMessage(int32_t code, const oxa::types::u16string_t& text1,
                                               const oxa::types::u16string_t& text2,
                                               const oxa::types::u16string_t&) noexcept {
  return Guarded("UpdateListener::OnJournalMessage: ", [&] {
    if (eventsListener_ != nullptr && IsReportedJournalCode(code)) {
      eventsListener_->OnJournalEvent(code, ToMultibyte(text1), ToMultibyte(text2));
    }
  });
}

oxa::result_t UpdateListener::OnTaskResult(int32_t code,
                                           const oxa::types::u16string_t& codeText) noexcept {
  return Guarded("UpdateListener::OnTaskResult: ", [&] {
    if (eventsListener_ != nullptr) eventsListener_->OnTaskResult(code, ToMultibyte(codeText));
  });
}

// RunRecovery registers these files with the archive after the recovery task ends.
oxa::result_t RecoveryListener::OnFileInstalled(const oxa::types::u16string_t& text,
                                                bool) noexcept {
  try {
    restoredFiles_.push_back(ToMultibyte(text));
    return oxa::kOk;
  } catch (const std::exception&) {
    return oxa::kErrUnspecifiedError;
  }
}

// `out` receives whatever was made, also on failure, and the factory's code is returned, so
// callers check the code before using `out`.
oxa::result_t CreateUpdateListener(
    oxa::IServiceLocator* locator,
    oxa::intrusive_ptr<oxa::Object<UpdateListener, oxa::LocatorObjectFactory>>& out) noexcept {
  oxa::Object<UpdateListener, oxa::LocatorObjectFactory>* made = nullptr;
  const oxa::result_t r = oxa::LocatorObjectFactory::CreateObject<UpdateListener>(locator, &made);
  out = oxa::intrusive_ptr<oxa::Object<UpdateListener, oxa::LocatorObjectFactory>>(made, false);
  return r;
}

oxa::result_t CreateRecoveryListener(
    oxa::IServiceLocator* locator,
    oxa::intrusive_ptr<oxa::Object<RecoveryListener, oxa::LocatorObjectFactory>>& out) noexcept {
  oxa::Object<RecoveryListener, oxa::LocatorObjectFactory>* made = nullptr;
  const oxa::result_t r = oxa::LocatorObjectFactory::CreateObject<RecoveryListener>(locator, &made);
  out = oxa::intrusive_ptr<oxa::Object<RecoveryListener, oxa::LocatorObjectFactory>>(made, false);
  return r;
}

}  // namespace zemsdk
