/*
 * Relays the update engine's callbacks to an observer object. The observer is queried once for
 * several optional interfaces, and each event goes only to the interfaces it implements.
 * publishMessage is the main path: under a recursive lock it first gives the event to the
 * OnMessage hook, which StatisticsUpdaterCallbacks overrides, then FanOut turns the code into
 * progress, journal, state and error notifications. Every observer reply passes through Answer,
 * which turns a cancel reply into cancellation of the task. StatisticsUpdaterCallbacks keeps
 * per-run flags and a quality record fed by the same messages and byte counts, and derives from
 * them one outcome number that is published once, at the latest from its destructor.
 */
#include "updater/tasks/observed_callbacks.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <string>

#include "oxa/exceptions.h"
#include "text_forms.h"
#include "trace_text.h"
#include "updater/tasks/observer_records.h"
#include "varno/base/paths.h"
#include "varno/base/result_codes.h"
#include "zemsdk/interfaces/update_events_listener.h"

namespace updater {
namespace {

using oxa::types::u16string_t;
using VARNO::NoCaseString;

u16string_t Wide(const NoCaseString& text) { return detail::ToWideText(text); }

// Maps a message code to a phase number. Codes not listed keep the phase passed in, so code 6 with
// current phase 2 returns 2 and a later 108 moves the phase to 4.
int32_t PhaseOf(int32_t code, int32_t current) noexcept {
  switch (code) {
    case 118:
      return 1;
    case 103:
    case 104:
      return 2;
    case 105:
    case 107:
    case 112:
    case 113:
      return 3;
    case 108:
      return 4;
    default:
      return current;
  }
}

// Steady-clock time in microseconds. It is monotonic but has no fixed epoch, so only differences
// between two readings carry meaning.
uint64_t NowMicroseconds() noexcept {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

ObservedUpdaterTaskCallbacks::ObservedUpdaterTaskCallbacks(oxa::IServiceLocator* locator,
                                                           const UpdaterSettings& settings,
                                                           const ExtendedTaskSettings& extended,
                                                           oxa::IObject* observer, uint32_t flags,
                                                           uint32_t extra)
    : CreditedUpdaterTaskCallbacks(locator, settings, extended, observer, flags, extra) {
  // The observer's interfaces are queried here at construction, so events sent before any later
  // SetObserver call already reach them.
  SetObserver(observer);
}

// Re-queries every observer slot, so passing null clears all five. The credit is replaced only
// when the new observer offers IUpdateCredentials; a null or credential-less observer leaves the
// previous credit in place.
void ObservedUpdaterTaskCallbacks::SetObserver(oxa::IObject* observer) {
  taskObserver_ = observer;
  // The lambda takes the interface type from the slot's intrusive_ptr element_type, so one body
  // serves every slot.
  auto query = [&](auto& slot) {
    using I = typename std::remove_reference_t<decltype(slot)>::element_type;
    slot = observer != nullptr ? oxa::QueryInterfaceT<I>(observer) : oxa::intrusive_ptr<I>();
  };
  query(stateObserver_);
  query(errorObserver_);
  query(journalObserver_);
  query(progressObserver_);
  query(cancelObserver_);
  if (observer != nullptr) {
    if (auto credentials = oxa::QueryInterfaceT<IUpdateCredentials>(observer)) {
      SetCredit(std::make_unique<ObserverCredit>(credentials.get()));
    }
  }
}

// Only the observer-cancel result has an effect; every other reply, failures included, is ignored.
// stop is called only when MarkCancelled reports true.
void ObservedUpdaterTaskCallbacks::Answer(oxa::result_t result) {
  if (result == kErrCancelledByObserver && MarkCancelled()) stop(result);
}

// Only counts stop requests; the argument is unused.
void ObservedUpdaterTaskCallbacks::stop(int32_t) { ++stops_; }

bool ObservedUpdaterTaskCallbacks::isCancelled() {
  // The cancel observer is polled only while the task is not yet cancelled. An exception it throws
  // is traced and does not count as a cancel.
  if (!BasicUpdaterTaskCallbacks::isCancelled() && cancelObserver_) {
    try {
      if (!cancelObserver_->ShouldContinue()) Answer(kErrCancelledByObserver);
    } catch (...) {
      static_cast<void>(detail::TraceCurrentFailure(locator(), tracer(),
                                                    "ObservedUpdaterTaskCallbacks::isCancelled"));
    }
  }
  // The base flag is read again after polling, so it reflects anything Answer marked during this
  // call.
  return BasicUpdaterTaskCallbacks::isCancelled();
}

void ObservedUpdaterTaskCallbacks::publishMessage(VARNO::UpdateResult code,
                                                  const NoCaseString& text1,
                                                  const NoCaseString& text2) {
  // The recursive mutex lets an observer or OnMessage that publishes again on the same thread
  // re-enter without deadlock, and it keeps the flags OnMessage writes consistent with acceptIndex
  // and publishResult, which take the same lock.
  std::lock_guard<std::recursive_mutex> lock(messageLock_);
  try {
    // OnMessage runs first so statistics see the event even when no observer is attached. If it
    // throws, FanOut is skipped for this message and the exception is only traced.
    OnMessage(code, text1, text2);
    FanOut(code, text1, text2);
  } catch (...) {
    static_cast<void>(detail::TraceCurrentFailure(locator(), tracer(),
                                                  "ObservedUpdaterTaskCallbacks::publishMessage"));
  }
}

void ObservedUpdaterTaskCallbacks::FanOut(VARNO::UpdateResult code, const NoCaseString& typed1,
                                          const NoCaseString& text2) {
  // A selected source goes out to be shown and logged: without its password.
  const NoCaseString text1 = code == 100 || code == 101 ? VARNO::MaskUrlPassword(typed1) : typed1;
  // phase_.exchange is evaluated before the progressObserver_ test, so the stored phase is updated
  // even when no progress observer exists. A progress event is sent only when the phase actually
  // changes.
  const int32_t phase = PhaseOf(code, phase_.load());
  if (phase != phase_.exchange(phase) && progressObserver_) {
    UpdateProgress progress;
    progress.stage = phase;
    Answer(progressObserver_->OnProgress(progress, Wide(text1)));
  }
  if (journalObserver_) {
    // For code 120 the journal gets an empty second text instead of text2.
    const u16string_t second = code == 120 ? u16string_t() : Wide(text2);
    Answer(journalObserver_->OnJournalMessage(code, Wide(text1), second,
                                              Wide(NoCaseString(VARNO::ResultCodeText(code)))));
  }
  if (stateObserver_) {
    switch (code) {
      case 100:
      case 101: {
        UpdaterSettings::Source source;
        source.url = Wide(text1);
        Answer(stateObserver_->OnSourceSelected(source));
        break;
      }
      case 103:
        Answer(stateObserver_->OnDownloadStarted(Wide(text1)));
        break;
      case 104:
        Answer(stateObserver_->OnFileDownloaded(Wide(text1)));
        break;
      case 105:
      case 107:
        // Both codes report an installed file; the flag is true only for 105.
        Answer(stateObserver_->OnFileInstalled(Wide(text1), code == 105));
        break;
      default:
        break;
    }
  }
  if (errorObserver_) {
    switch (code) {
      case 2:
      case 3:
      case 4:
      case 18:
        // Observers that do not implement an interface for a code get nothing; codes outside these
        // lists reach no error callback.
        Answer(errorObserver_->OnFileSystemError(Wide(text1)));
        break;
      case 6:
      case 28:
      case 29:
      case 30:
      case 32:
      case 38:
      case 40:
        Answer(errorObserver_->OnNetworkError(Wide(text1), code));
        break;
      case 12:
      case 117:
      case 119:
        Answer(errorObserver_->OnComponentError(Wide(text1)));
        break;
      default:
        break;
    }
  }
}

// Reports the current phase together with the last percent stored by onPercent, with no text.
void ObservedUpdaterTaskCallbacks::SendProgress(const u16string_t& text) {
  if (!progressObserver_) return;
  UpdateProgress progress;
  progress.stage = phase_.load();
  progress.value1 = static_cast<int32_t>(percent_.load());
  Answer(progressObserver_->OnProgress(progress, text));
}

void ObservedUpdaterTaskCallbacks::onPercent(uint32_t percent) {
  // The percent is stored before sending, so a progress event caused by a phase change in FanOut
  // also carries it.
  percent_.store(percent);
  try {
    SendProgress(u16string_t());
  } catch (...) {
    static_cast<void>(detail::TraceCurrentFailure(locator(), tracer(),
                                                  "ObservedUpdaterTaskCallbacks::onPercent"));
  }
}

void ObservedUpdaterTaskCallbacks::registerShutdownHandler(oxa::IObject* handler) {
  auto observer = Face<IShutdownObserver>();
  // Without an IShutdownObserver nothing is sent at all.
  if (!observer) return;
  oxa::intrusive_ptr<IShutdowner> shutdowner;
  if (handler != nullptr) {
    auto target = oxa::QueryInterfaceT<IShutdowner>(handler);
    // A null handler, a handler without IShutdowner or a failed CreateShutdowner all leave the
    // pointer empty, so the observer receives null and its shutdowner is cleared.
    if (target && oxa::Failed(CreateShutdowner(target.get(), shutdowner.Ref()))) shutdowner.reset();
  }
  Answer(observer->SetShutdowner(shutdowner.get()));
}

bool ObservedUpdaterTaskCallbacks::acceptIndex(const NoCaseString& sourceIndexDate,
                                               const VARNO::FileInfo& updatePrimary,
                                               const VARNO::FileInfo&) {
  if (auto observer = Face<IPrimaryIndexDateObserver>()) {
    try {
      // NewestIndexUpdateDate yields 0 when updatePrimary is not an index file. The retranslation
      // primary is not reported.
      Answer(observer->OnIndexDate(NewestIndexUpdateDate({updatePrimary}), Wide(sourceIndexDate)));
    } catch (...) {
      static_cast<void>(
          detail::TraceCurrentFailure(locator(), tracer(), "OnPrimaryIndexDownloaded"));
    }
  }
  // Reads only the base cancel flag and does not poll the cancel observer, so a decline passed
  // back by Answer above takes effect here.
  return !BasicUpdaterTaskCallbacks::isCancelled();
}

void ObservedUpdaterTaskCallbacks::indexDateInstalled(const NoCaseString& indexDate) {
  if (auto observer = Face<IPrimaryIndexDateObserver>()) {
    try {
      // A placeholder index-type file carries the installed date, so that NewestIndexUpdateDate
      // parses it the same way as a downloaded index.
      VARNO::FileInfo dated("", "", VARNO::index, false);
      dated.updateDate = indexDate;
      Answer(observer->OnIndexInstalled(NewestIndexUpdateDate({dated}), Wide(indexDate)));
    } catch (...) {
      static_cast<void>(
          detail::TraceCurrentFailure(locator(), tracer(), "OnPrimaryIndexInstalled"));
    }
  }
}

void ObservedUpdaterTaskCallbacks::componentsSelected(const std::vector<NoCaseString>& components) {
  // One try block covers both observers, so a throw while sending the names also skips the
  // categories.
  try {
    if (auto observer = Face<IComponentsSelectedObserver>()) {
      std::vector<u16string_t> names;
      for (const auto& c : components) names.push_back(Wide(c));
      Answer(observer->OnNames(names));
    }
    if (auto observer = Face<IComponentCategoriesObserver>()) {
      std::vector<u16string_t> categories;
      for (const auto& c : components) {
        u16string_t category = Wide(c);
        if (IUpdateableCategoriesProvider* provider = categoriesProvider()) {
          u16string_t out;
          // A component the provider cannot map, or any component when no provider exists, is
          // reported under its own name as its category.
          if (oxa::Succeeded(provider->GetCategoryForComponent(category, &out))) category = out;
        }
        categories.push_back(category);
      }
      Answer(observer->OnNames(categories));
    }
  } catch (...) {
    static_cast<void>(detail::TraceCurrentFailure(locator(), tracer(), "componentsSelected"));
  }
}

bool ObservedUpdaterTaskCallbacks::SaveRollbackInfo(const VARNO::FileList& files, bool, uint8_t,
                                                    const NoCaseString&) {
  try {
    auto filesFace = Face<IReceivedFilesObserver>();
    auto componentsFace = Face<IReceivedComponentsObserver>();
    // With neither observer present nothing is built, and the call still reports success.
    if (!filesFace && !componentsFace) return true;
    const FileInfoPathChoice choice{false, true};
    if (filesFace) {
      std::vector<FileInfo> records;
      for (const VARNO::FileInfo& file : files) {
        FileInfo record;
        // Files whose record cannot be filled are left out; the rest are still sent.
        if (FillFileInfo(file, choice, NoCaseString(), record, tracer())) records.push_back(record);
      }
      Answer(filesFace->OnFilesReceived(records));
    }
    if (componentsFace) {
      // Flag bit 4 keeps index files in the per-component lists; without it they are skipped.
      const bool keepIndexes = (flags() & 4u) != 0;
      std::map<NoCaseString, std::vector<VARNO::FileInfo>, VARNO::NoCaseLess> byComponent;
      for (const VARNO::FileInfo& file : files) {
        // A file listed under several components appears under each of them, and a file with no
        // component id reaches only the files observer. The case-insensitive key merges ids that
        // differ only in case.
        for (const NoCaseString& id : file.componentIds) byComponent[id].push_back(file);
      }
      std::vector<UpdateInfo> infos;
      const auto skip = [keepIndexes](const VARNO::FileInfo& file) {
        return (!keepIndexes && file.fileType == VARNO::index) || file.fileType == 4 ||
               file.fileType == 5;
      };
      for (const auto& [component, list] : byComponent) {
        UpdateInfo info;
        // A component is dropped if filling fails or every file was skipped. The folder function
        // returns an empty text; FillUpdateInfoEx calls it only when the choice asks for full
        // paths.
        if (FillUpdateInfoEx(
                component, list, choice, [](const VARNO::FileInfo&) { return NoCaseString(); },
                skip, info, tracer()) &&
            !info.files.empty()) {
          infos.push_back(info);
        }
      }
      Answer(componentsFace->OnComponentsReceived(infos));
    }
  } catch (...) {
    static_cast<void>(detail::TraceCurrentFailure(
        locator(), tracer(), "ObservedUpdaterTaskCallbacks::SaveRollbackInfo"));
  }
  return true;  // the observers keep no record
}

void ObservedUpdaterTaskCallbacks::publishTaskRes(VARNO::UpdateResult code) {
  if (!journalObserver_) return;
  try {
    // Sends only the result code and its text; the run statistics are published separately by
    // publishResult.
    Answer(journalObserver_->OnTaskResult(code, Wide(NoCaseString(VARNO::ResultCodeText(code)))));
  } catch (...) {
    static_cast<void>(detail::TraceCurrentFailure(locator(), tracer(), "publishTaskRes"));
  }
}

StatisticsUpdaterCallbacks::StatisticsUpdaterCallbacks(oxa::IServiceLocator* locator,
                                                       const UpdaterSettings& settings,
                                                       const ExtendedTaskSettings& extended,
                                                       oxa::IObject* observer, uint32_t flags,
                                                       uint32_t extra)
    : ObservedUpdaterTaskCallbacks(locator, settings, extended, observer, flags, extra),
      quality_(locator) {}

StatisticsUpdaterCallbacks::~StatisticsUpdaterCallbacks() {
  // A run that ended without a published result is reported as a logic error before the statistics
  // are sent.
  if (!flags_[kPublished]) publishResult(VARNO::kUpdLogicError);
  // Best effort: a run without the statistics service sends nothing.
  static_cast<void>(quality_.Send(configuration().localRegion));
}

// Flags are checked in a fixed order: a source problem (-10) outranks an install problem (-6),
// then a download problem with a download-type code (-5), then a failed check (-4). For example
// code 22 with a download problem gives -5, and so does code 22 with no flags. Code 10 gives 1,
// code 0 gives 1 only with nothing to install and 2 if refused, and all other codes give -3.
int32_t StatisticsUpdaterCallbacks::Outcome(const std::array<bool, kFlagCount>& flags,
                                            VARNO::UpdateResult code) {
  const bool downloadCode =
      code == 6 || code == 11 || code == 17 || code == 22 || VARNO::isNetworkError(code);
  if (flags[kSourceProblem]) return -10;
  if (flags[kInstallProblem]) return -6;
  if (flags[kDownloadProblem] && downloadCode) return -5;
  if (flags[kCheckFailed]) return -4;
  if (code == 22) return -5;
  switch (code) {
    case VARNO::kUpdNotAllComponentsUpdated:
    case VARNO::kUpdComponentRejected:
    case VARNO::kUpdRetranslationFailed:
      // Some components stayed old: the service must not report a success.
      return zemsdk::kUpdateNotAllInstalled;
    case 0:
    case 10:
    case 35:
      if (flags[kRefused]) return 2;
      return flags[kNothingToInstall] || code == 10 ? 1 : 0;
    default:
      return -3;
  }
}

void StatisticsUpdaterCallbacks::publishResult(VARNO::UpdateResult code) {
  std::lock_guard<std::recursive_mutex> lock(messageLock());
  const int32_t outcome = Outcome(flags_, code);
  // kPublished is set before the observer is asked, so the destructor does not publish again even
  // when no observer exists or the call throws.
  flags_[kPublished] = true;
  if (auto observer = Face<IVorkelnResultObserver>()) {
    try {
      Answer(observer->OnResult(&outcome));
    } catch (...) {
      static_cast<void>(ManageTaskException(locator(), "publishResult"));
    }
  }
}

bool StatisticsUpdaterCallbacks::acceptIndex(const NoCaseString& sourceIndexDate,
                                             const VARNO::FileInfo& updatePrimary,
                                             const VARNO::FileInfo& retranslationPrimary) {
  {
    std::lock_guard<std::recursive_mutex> lock(messageLock());
    // Marks that the index arrived, so that a later code 6 counts as a download problem rather
    // than a source problem. It is written under the message lock that OnMessage runs under.
    indexDownloaded_ = true;
  }
  return ObservedUpdaterTaskCallbacks::acceptIndex(sourceIndexDate, updatePrimary,
                                                   retranslationPrimary);
}

void StatisticsUpdaterCallbacks::CountReceived(uint32_t bytes) {
  std::lock_guard<std::recursive_mutex> lock(messageLock());
  // The record keeps a signed 32-bit count: a larger total stays at its
  // maximum rather than overflowing.
  int32_t& total = quality_.current().info.bytesReceived;
  // Example: a total of 2,147,483,000 plus 1,000 bytes becomes 2,147,483,647 and stays there.
  total = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(total) + bytes,
                                                 std::numeric_limits<int32_t>::max()));
}

void StatisticsUpdaterCallbacks::bytesTransferred(uint32_t bytes) {
  // Bytes are counted in the statistics before the base class handles them.
  CountReceived(bytes);
  ObservedUpdaterTaskCallbacks::bytesTransferred(bytes);
}

void StatisticsUpdaterCallbacks::bytesTransferred(uint32_t bytes, uint64_t microseconds) {
  CountReceived(bytes);
  ObservedUpdaterTaskCallbacks::bytesTransferred(bytes, microseconds);
}

void StatisticsUpdaterCallbacks::OnMessage(VARNO::UpdateResult code, const NoCaseString& text1,
                                           const NoCaseString& text2) {
  // The first switch classifies the run for Outcome. The second records details for the current
  // source in the quality record.
  switch (code) {
    case 6:
      // Code 6 is a source problem before the index is downloaded and a download problem after it.
      // During installation it sets neither flag.
      if (!indexDownloaded_) {
        flags_[kSourceProblem] = true;
      } else if (!installing_) {
        flags_[kDownloadProblem] = true;
      }
      break;
    case 17:
    case 22:
      if (!installing_) flags_[kDownloadProblem] = true;
      break;
    case 100:
      // Selecting a source with code 100 clears the download problem and the index mark for the
      // new attempt, but never clears an earlier source problem. A text1 that begins with a
      // backslash sets the source problem.
      flags_[kDownloadProblem] = false;
      indexDownloaded_ = false;
      if (text1.str().rfind("\\", 0) == 0) flags_[kSourceProblem] = true;
      break;
    case 112:
    case 113:
      installing_ = true;
      break;
    case 117:
    case 119:
      // The same component error counts against installation once code 112 or 113 has been seen,
      // and against the download before that.
      flags_[installing_ ? kInstallProblem : kDownloadProblem] = true;
      break;
    default:
      if (VARNO::isNetworkError(code)) flags_[kDownloadProblem] = true;
      break;
  }
  // These message codes are mapped to fixed numbers in the current source's errorCode; a later
  // error overwrites an earlier one.
  UpdateQualityCollector::Current& current = quality_.current();
  switch (code) {
    case 28:
      current.info.errorCode = 10053;
      break;
    case 29:
    case 40:
      current.info.errorCode = 10054;
      break;
    case 30:
      current.info.errorCode = 10060;
      break;
    case 33:
      current.info.errorCode = 10064;
      break;
    case 38:
      current.info.errorCode = 10051;
      break;
    case 100:
      // text2 of code 100 names the source that the following records are collected under.
      quality_.SwitchSource(text2);
      break;
    case 102:
      current.proxyUsed = true;
      break;
    case 103:
      current.downloadStart = NowMicroseconds();
      break;
    case 104:
      // Time is added only for a 104 that follows a 103. A 104 with no pending start is neither
      // timed nor counted, and the start is reset so a repeated 104 does not count twice.
      if (current.downloadStart != 0) {
        current.downloadTime += NowMicroseconds() - current.downloadStart;
        current.downloadStart = 0;
        ++current.info.numDownloadedFiles;
      }
      break;
    case 120:
      try {
        // A failure to record the host is traced and does not stop the message from reaching
        // FanOut.
        quality_.RecordHost(text1, text2);
      } catch (...) {
        detail::TraceText(tracer(), oxa::kTraceLevelError, "ConnectingToHost failed");
      }
      break;
    default:
      break;
  }
}

}  // namespace updater
