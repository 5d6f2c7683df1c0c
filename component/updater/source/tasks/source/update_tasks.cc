/*
 * Builds and runs the updater's task objects. Each Create function makes a TaskImpl (update,
 * recovery, rollback, retranslation, sandbox) or a VerificationTaskImpl (three verifier kinds)
 * through CreateKind and hands out one interface of it. TaskBase keeps a private copy of the
 * settings, which the overlap, tune and tweak calls change, so those calls must come before Update
 * or Verify to take effect. Each run builds a callback chain of its kind, a signature-checker
 * factory and a core VARNO::Updater, then maps the core's outcome to a result code. Exceptions in
 * Update and Verify are traced and turned into codes.
 */
#include "updater/tasks/update_tasks.h"

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "oxa/exceptions.h"
#include "text_forms.h"
#include "trace_text.h"
#include "updater/tasks/further_callbacks.h"
#include "updater/tasks/observer_records.h"
#include "updater/tasks/result_code_map.h"
#include "updater/tasks/rollback_files.h"
#include "updater/tasks/signature_checkers.h"
#include "updater/tasks/storage_adapters.h"
#include "updater/tasks/task_callbacks.h"
#include "varno/base/local_file.h"
#include "varno/base/result_codes.h"
#include "varno/run/updater.h"

namespace updater {
namespace {

std::unique_ptr<VARNO::ISignatureCheckerFactory> MakeCheckerFactory(
    oxa::IServiceLocator* locator, uint32_t signatureType, BasicUpdaterTaskCallbacks& callbacks) {
  // Types 0 and 1 go to the nolt checker, with the value cast to the core's type, and type 2 goes
  // to qsv with the CRL mandatory. Any other value throws, and the caller's catch turns that into
  // a traced failure.
  switch (signatureType) {
    case 0:
    case 1:
      return signature_check::nolt::CreateFactory(static_cast<VARNO::SignatureType>(signatureType),
                                                  callbacks.yield(), &callbacks.log());
    case 2:
      return signature_check::qsv::CreateFactory(locator, signature_check::qsv::kCrlMandatory);
    default:
      throw oxa::SystemException(__FILE__, __LINE__, oxa::kErrNotSupported);
  }
}

// A kill while a state file was being replaced leaves "<name>.XXXXXX"
// beside it; the leftovers of copies and downloads are the core's to remove.
void RemoveStateFileLeftovers(BasicUpdaterTaskCallbacks& callbacks) {
  // ToCoreText can throw here, before any folder is touched.
  const std::vector<VARNO::NoCaseString> names{detail::ToCoreText(kRollbackFileName),
                                               detail::ToCoreText(kRecoveryFileName),
                                               detail::ToCoreText(kKeyListFileName)};
  std::vector<VARNO::NoCaseString> done;
  for (const VARNO::NoCaseString& folder :
       {callbacks.rollbackFolder(0), callbacks.recoveryFolder(0), callbacks.productFolder(0)}) {
    // Folders repeat when the settings point two roles at one place; for example, rollback and
    // recovery in the same folder are scanned once.
    if (std::find(done.begin(), done.end(), folder) != done.end()) continue;
    done.push_back(folder);
    // Cleanup is best effort, and its result does not stop the run.
    static_cast<void>(VARNO::RemoveLeftoverTemporaryFiles(folder, names, false, callbacks.log()));
  }
}

// The product's sensitive-data service (keeps secrets such as proxy
// credentials); the run holds it, none in this product registers one.
constexpr oxa::iid_t kSensitiveDataServiceIid = 0x5BD15AC2u;

// The product's sensitive-data service, or null.
oxa::intrusive_ptr<oxa::IObject> SensitiveDataService(oxa::IServiceLocator* locator) {
  oxa::intrusive_ptr<oxa::IObject> service;
  // A null locator and a failed lookup both give null, which is then passed to the core as is.
  if (locator == nullptr ||
      oxa::Failed(locator->GetInterface(kSensitiveDataServiceIid, 0, service.Ref()))) {
    return nullptr;
  }
  return service;
}

// The core's update pass over a downloading chain, with the product's
// updateable categories and its sensitive-data service.
VARNO::UpdateResult RunUpdatePass(oxa::IServiceLocator* locator, uint32_t signatureType,
                                  DownloadingUpdaterTaskCallbacks& callbacks) {
  // This runs before the core is made, so each pass starts with an earlier kill's leftovers gone.
  RemoveStateFileLeftovers(callbacks);
  UpdateableCategoriesInfoProvider categories(locator);
  auto factory = MakeCheckerFactory(locator, signatureType, callbacks);
  // The one callbacks object fills four of the core's roles. The factory and categories are
  // declared before core, so they are destroyed after it and outlive doUpdate.
  VARNO::Updater core(callbacks, callbacks, callbacks, callbacks, *factory, callbacks.yield(),
                      callbacks.log());
  core.setRunServices(&categories, SensitiveDataService(locator));
  return core.doUpdate();
}

// A run that could not even start still ends for the observer: with the
// outcome of a failed run, never with silence.
void ReportFailedRun(oxa::IObject* observer) noexcept {
  if (observer == nullptr) return;
  if (auto result = oxa::QueryInterfaceT<IVorkelnResultObserver>(observer)) {
    // Builds the outcome from an empty first argument and kUpdLogicError; the observer's answer is
    // ignored.
    const int32_t outcome = StatisticsUpdaterCallbacks::Outcome({}, VARNO::kUpdLogicError);
    static_cast<void>(result->OnResult(&outcome));
  }
}

// What every task kind shares: its settings, the overlapping locator, the
// tuning and tweaking faces.
template <class Settings, class... Faces>
class TaskBase
    : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
      public oxa::object::Ifaces<IServiceLocatorOverlaper, IUpdaterConfigTuner,
                                 ISettingsOverlapper2, ITaskSettingsTweaker2, Faces...> {
 public:
  using interfaces =
      oxa::InterfaceList<IServiceLocatorOverlaper, IUpdaterConfigTuner, ISettingsOverlapper2,
                         ISettingsOverlapper, ITaskSettingsTweaker2, ITaskSettingsTweaker,
                         Faces...>;

  TaskBase(oxa::IServiceLocator* locator, const UpdaterSettings& settings, const Settings& task)
      : locator_(locator), settings_(settings), task_(task) {
    // The locator is not checked here because CreateKind rejects null first. A tracer is required:
    // a failure throws, and CreateKind's catch returns that code.
    const oxa::result_t r = locator->GetInterface(oxa::ITracer::kIid, 0, tracer_.Ref());
    if (oxa::Failed(r)) throw oxa::SystemException(__FILE__, __LINE__, r);
  }

  oxa::result_t OverlapServiceLocator(oxa::IServiceLocator* locator) noexcept override {
    // Later runs use this locator. Passing null falls back to the one given at creation, as
    // locator() shows.
    overlapping_ = locator;
    return oxa::kOk;
  }
  oxa::result_t TuneConfig(uint64_t value) noexcept override {
    // The low half goes to flags_ and the high half to extra_; for example, 0x0000000500000003
    // gives flags_ 3 and extra_ 5.
    flags_ = static_cast<uint32_t>(value & 0xFFFFFFFFu);
    extra_ = static_cast<uint32_t>(value >> 32);
    return oxa::kOk;
  }
  oxa::result_t OverlapField(const std::vector<UpdaterSettings::Source>& sources) noexcept override {
    try {
      // Replaces the whole source list of this task's copy; the caller's UpdaterSettings is not
      // touched.
      settings_.sources = sources;
      return oxa::kOk;
    } catch (...) {
      return ManageTaskException(locator(), "OverlapField");
    }
  }
  // Replaces the primary index path used by later runs.
  oxa::result_t OverlapField(const u16string_t& primaryIndexPath) noexcept override {
    try {
      settings_.primaryIndexPath = primaryIndexPath;
      return oxa::kOk;
    } catch (...) {
      return ManageTaskException(locator(), "OverlapField");
    }
  }
  oxa::result_t OverlapField(uint32_t signatureType) noexcept override {
    // The value is stored unchecked, so an unsupported one fails only when a run makes the checker
    // factory.
    settings_.signatureType = signatureType;
    return oxa::kOk;
  }
  // The copy may throw; the catch turns that into a result code rather than letting it leave a
  // noexcept function.
  oxa::result_t Tweak(const ExtendedTaskSettings& settings) noexcept override {
    try {
      extended_ = settings;
      return oxa::kOk;
    } catch (...) {
      return ManageTaskException(locator(), "Tweak");
    }
  }
  // Returns the last Tweak, or a default-constructed ExtendedTaskSettings if none was made.
  oxa::result_t GetTweaked(ExtendedTaskSettings* out) noexcept override {
    if (out == nullptr) return oxa::kErrInvalidArgument;
    try {
      *out = extended_;
      return oxa::kOk;
    } catch (...) {
      return ManageTaskException(locator(), "GetTweaked");
    }
  }

 protected:
  ~TaskBase() = default;

  // Every run and every catch reads the locator through here, so an overlap takes effect from the
  // next call on.
  oxa::IServiceLocator* locator() const noexcept {
    return overlapping_ ? overlapping_.get() : locator_.get();
  }

  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
  oxa::intrusive_ptr<oxa::ITracer> tracer_;
  // A copy taken at construction, so overlaps change only this task.
  UpdaterSettings settings_;
  Settings task_;
  ExtendedTaskSettings extended_;
  // Both halves of TuneConfig reach every callback chain the runs build.
  uint32_t flags_ = 0;
  uint32_t extra_ = 0;
  // Held by reference, so an overlapping locator stays alive until it is replaced or the task
  // ends.
  oxa::intrusive_ptr<oxa::IServiceLocator> overlapping_;
};

template <class Settings>
class TaskImpl : public TaskBase<Settings, IUpdateTask, ICoreResultCodeProvider> {
  using Base = TaskBase<Settings, IUpdateTask, ICoreResultCodeProvider>;

 public:
  using Base::Base;

  oxa::result_t GetCoreResultCode(int32_t* code) noexcept override {
    if (code == nullptr) return oxa::kErrInvalidArgument;
    // -1 means no Update has reached Publish yet. A later Update that throws before Publish keeps
    // the previous code.
    if (coreResult_ == -1) return oxa::kErrUnexpected;
    *code = coreResult_;
    return oxa::kOk;
  }
  oxa::result_t Update(oxa::IObject* observer) noexcept override;

 protected:
  ~TaskImpl() = default;

 private:
  using Base::extended_;
  using Base::extra_;
  using Base::flags_;
  using Base::locator;
  using Base::settings_;
  using Base::task_;
  using Base::tracer_;

  void Publish(int32_t code, oxa::IObject* observer) {
    // Stored before the observer check, so GetCoreResultCode works without an observer.
    coreResult_ = code;
    if (observer == nullptr) return;
    if (auto face = oxa::QueryInterfaceT<ICoreResultCodeObserver>(observer)) {
      // A throw from this text conversion reaches Update's catch after the chain is built, so no
      // failed-run report follows.
      static_cast<void>(face->OnCoreResult(
          code, detail::ToWideText(VARNO::NoCaseString(VARNO::ResultCodeText(code)))));
    }
  }
  VARNO::UpdateResult Run(oxa::IObject* observer);

  int32_t coreResult_ = -1;
  // Update clears this, and each Run sets it right after its callback chain is constructed.
  bool chainBuilt_ = false;
};

template <>
VARNO::UpdateResult TaskImpl<UpdateSettings>::Run(oxa::IObject* observer) {
  UpdateTaskCallbacks callbacks(locator(), settings_, extended_, task_, observer, flags_, extra_);
  chainBuilt_ = true;  // from here on the chain reports the outcome
  return RunUpdatePass(locator(), settings_.signatureType, callbacks);
}

template <>
VARNO::UpdateResult TaskImpl<RecoverySettings>::Run(oxa::IObject* observer) {
  RecoveryUpdaterTaskCallbacks callbacks(locator(), settings_, extended_, task_, observer, flags_,
                                         extra_);
  chainBuilt_ = true;
  RemoveStateFileLeftovers(callbacks);
  VARNO::FileList saved;
  // When readRecoveryFiles answers false the core still runs; only a true answer with an empty
  // list skips it.
  if (callbacks.readRecoveryFiles(saved, 0) && saved.empty()) {
    // Nothing was left half installed: nothing to restore.
    return VARNO::kUpdOk;
  }
  auto factory = MakeCheckerFactory(locator(), settings_.signatureType, callbacks);
  // Unlike the update pass, the transport and yield roles go to the core's null providers here.
  VARNO::Updater core(callbacks, callbacks, callbacks, VARNO::GetNullTranportProvider(), *factory,
                      VARNO::NullYieldCpuContext(), callbacks.log());
  // Recovery passes no updateable categories, only the sensitive-data service.
  core.setRunServices(nullptr, SensitiveDataService(locator()));
  return core.doRecovery(0);
}

template <>
VARNO::UpdateResult TaskImpl<RollbackSettings>::Run(oxa::IObject* observer) {
  RollbackUpdaterTaskCallbacks callbacks(locator(), settings_, extended_, task_, observer, flags_,
                                         extra_);
  chainBuilt_ = true;
  RemoveStateFileLeftovers(callbacks);
  auto factory = MakeCheckerFactory(locator(), settings_.signatureType, callbacks);
  // Rollback sets no run services at all.
  VARNO::Updater core(callbacks, callbacks, callbacks, VARNO::GetNullTranportProvider(), *factory,
                      VARNO::NullYieldCpuContext(), callbacks.log());
  return core.doRollback(0);
}

template <>
VARNO::UpdateResult TaskImpl<RetranslationSettings>::Run(oxa::IObject* observer) {
  RetranslationTaskCallbacks callbacks(locator(), settings_, extended_, task_, observer, flags_,
                                       extra_);
  chainBuilt_ = true;
  return RunUpdatePass(locator(), settings_.signatureType, callbacks);
}

// A verification writes no journal.
class EmptyJournal final : public VARNO::RunJournal {
 public:
  void publishMessage(VARNO::UpdateResult, const VARNO::NoCaseString&,
                      const VARNO::NoCaseString&) override {}
};

// The core's verification pass (walk mode 0) over a chain that downloads
// nothing; `found` as the core answered.
VARNO::FileList RunVerificationPass(oxa::IServiceLocator* locator, uint32_t signatureType,
                                    BasicUpdaterTaskCallbacks& callbacks, uint8_t passKind,
                                    uint8_t checkLevel, bool& found) {
  // Declared before core, so the journal and factory outlive it.
  EmptyJournal journal;
  // An unsupported signature type throws here, before the core exists.
  auto factory = MakeCheckerFactory(locator, signatureType, callbacks);
  VARNO::Updater core(callbacks, callbacks, journal, VARNO::GetNullTranportProvider(), *factory,
                      VARNO::NullYieldCpuContext(), callbacks.log());
  VARNO::FileList files;
  // The core fills files and answers found; passKind and checkLevel pass through unchanged.
  found = core.doVerification(files, passKind, 0, checkLevel);
  return files;
}

template <>
VARNO::UpdateResult TaskImpl<SandboxSettings>::Run(oxa::IObject* observer) {
  VARNO::FileList enumerated;
  const SandboxSubtaskSettings& enumerate = task_.enumerateSettings;
  // With no environment variables the enumeration pass is skipped, and an empty list is copied.
  if (!enumerate.environmentVars.empty()) {
    SandboxEnumerateCallbacks callbacks(locator(), settings_, extended_, enumerate,
                                        enumerate.components, enumerate.environmentVars,
                                        task_.indexRelativePathOnSource, task_.indexLocalPath,
                                        observer, flags_, extra_);
    bool found = false;
    // found is not consulted; only the enumerated files are kept.
    enumerated = RunVerificationPass(locator(), settings_.signatureType, callbacks, 0, 0, found);
  }
  SandboxUpdateCallbacks callbacks(locator(), settings_, extended_, task_, observer, flags_,
                                   extra_);
  // Set only after the second chain exists, so a failure during enumeration still gets
  // ReportFailedRun.
  chainBuilt_ = true;
  static_cast<void>(callbacks.CopyEnumerated(enumerated));
  return RunUpdatePass(locator(), settings_.signatureType, callbacks);
}

template <class Settings>
const char* MethodName() noexcept {
  if (std::is_same_v<Settings, UpdateSettings>) return "UpdateTaskImpl::Update";
  if (std::is_same_v<Settings, RecoverySettings>) return "RecoveryTaskImpl::Update";
  if (std::is_same_v<Settings, RetranslationSettings>) return "RetranslationTaskImpl::Update";
  if (std::is_same_v<Settings, SandboxSettings>) return "SandboxUpdateTaskImpl::Update";
  // Any other Settings, rollback included, gets the rollback name.
  return "RollbackTaskImpl::Update";
}

template <class Settings>
oxa::result_t TaskImpl<Settings>::Update(oxa::IObject* observer) noexcept {
  const char* method = MethodName<Settings>();
  // Reset on each call, so a second Update does not inherit the flag from the first.
  chainBuilt_ = false;
  try {
    // Run picks the specialization for Settings, and each one builds its own chain, factory and
    // core.
    const VARNO::UpdateResult code = Run(observer);
    Publish(code, observer);
    // The core code is reinterpreted as unsigned and mapped to a framework result by
    // MapCoreResult.
    return MapCoreResult(static_cast<uint32_t>(code));
  } catch (...) {
    // Traces a line such as "UpdateTaskImpl::Update failed: 0x..." and returns the exception's
    // code.
    const oxa::result_t code = detail::TraceCurrentFailure(locator(), tracer_.get(), method);
    // Only an observer that no chain ever saw gets the failed-run outcome.
    if (!chainBuilt_) ReportFailedRun(observer);
    return code;
  }
}

// What a verification tells its observer about the verified files.
oxa::result_t PublishVerification(const VARNO::FileList& files, const VARNO::FileInfo& primary,
                                  bool retranslation, oxa::IObject* observer) {
  // Without an observer there is nothing to publish, so 0 is returned.
  if (observer == nullptr) return 0;
  bool useLocalDate = false;
  if (auto option = oxa::QueryInterfaceT<IVerificationDateOption>(observer)) {
    // A failing option query counts as false.
    if (oxa::Failed(option->UseLocalDate(&useLocalDate))) useLocalDate = false;
  }
  const std::vector<VARNO::FileInfo> list(files.begin(), files.end());
  oxa::result_t answer = 0;
  bool accepted = false;
  if (auto dates = oxa::QueryInterfaceT<IVerificationUpdateDateObserver>(observer)) {
    // By default this is the newest index date over all files. With the local date, only the index
    // whose name matches primary counts: the last match wins, and the date is 0 when none matches.
    int64_t date = NewestIndexUpdateDate(list);
    if (useLocalDate) {
      date = 0;
      for (const VARNO::FileInfo& file : list) {
        if (file.isIndex() && file.fileName == primary.fileName) {
          date = NewestIndexUpdateDate({file});
        }
      }
    }
    answer = dates->OnUpdateDate(date);
    // A negative answer stops publication and is returned as it is.
    if (answer < 0) return answer;
    // Only an answer of exactly 1 marks acceptance, and later answers cannot undo it.
    accepted = answer == 1;
  }
  if (auto blackList = oxa::QueryInterfaceT<IVerificationBlackListDateObserver>(observer)) {
    int64_t newest = 0;
    for (const VARNO::FileInfo& file : list) {
      // The newest black-list date among index files, or 0 when there are none.
      if (file.isIndex()) newest = std::max(newest, ParseBasesDate(file.blackListDate));
    }
    answer = blackList->OnBlackListDate(newest);
    if (answer < 0) return answer;
  }
  // For example, date answer 1 then black-list answer 0 gives 1, while date answer 0 then
  // black-list answer 2 gives 2.
  oxa::result_t result = accepted ? 1 : answer;
  if (auto filesObserver = oxa::QueryInterfaceT<IVerificationFilesObserver>(observer)) {
    // Reserved up front; each core record becomes one observer record, in the same order.
    std::vector<FileInfo> records;
    records.reserve(list.size());
    for (const VARNO::FileInfo& file : list) {
      FileInfo record;
      // One file that cannot be filled abandons the whole publication with an exception.
      if (!FillFileInfoPlain(file, retranslation, record)) {
        throw oxa::SystemException(__FILE__, __LINE__, oxa::kErrUnspecifiedError);
      }
      records.push_back(std::move(record));
    }
    answer = filesObserver->OnVerifiedFiles(records);
    if (answer < 0) return answer;
    result = accepted ? 1 : answer;
  }
  return result;
}

template <class Settings>
uint8_t VerifiedPass() noexcept {
  // 1 only for retranslation verification. It selects the core pass, the primary index and the
  // retranslation flag of PublishVerification.
  return std::is_same_v<Settings, RetranslationVerifierSettings> ? 1 : 0;
}

// The verification chain of each kind.
std::unique_ptr<BasicUpdaterTaskCallbacks> MakeVerificationCallbacks(
    oxa::IServiceLocator* locator, const UpdaterSettings& settings,
    const ExtendedTaskSettings& extended, const BasesVerifierSettings& task,
    oxa::IObject* observer, uint32_t flags, uint32_t extra) {
  // Bases verification is not retranslation, so the path is empty.
  return std::make_unique<VerificationUpdaterTaskCallbacks>(
      locator, settings, extended, task, false, oxa::types::u16string_t(), observer, flags, extra);
}
std::unique_ptr<BasicUpdaterTaskCallbacks> MakeVerificationCallbacks(
    oxa::IServiceLocator* locator, const UpdaterSettings& settings,
    const ExtendedTaskSettings& extended, const RetranslationVerifierSettings& task,
    oxa::IObject* observer, uint32_t flags, uint32_t extra) {
  // Retranslation verification passes its own path through.
  return std::make_unique<VerificationUpdaterTaskCallbacks>(
      locator, settings, extended, task, true, task.retranslationPath, observer, flags, extra);
}
std::unique_ptr<BasicUpdaterTaskCallbacks> MakeVerificationCallbacks(
    oxa::IServiceLocator* locator, const UpdaterSettings& settings,
    const ExtendedTaskSettings& extended, const SandboxVerifierSettings& task,
    oxa::IObject* observer, uint32_t flags, uint32_t extra) {
  // Sandbox verification reuses the enumeration chain with an empty component list.
  return std::make_unique<SandboxEnumerateCallbacks>(
      locator, settings, extended, task, oxa::types::vector_t<oxa::types::u16string_t>(),
      task.environmentVars, task.indexRelativePathOnSource, task.indexLocalPath, observer, flags,
      extra);
}

// The verification kinds: no core result, IVerificationTask in place of
// IUpdateTask.
template <class Settings>
class VerificationTaskImpl : public TaskBase<Settings, IVerificationTask> {
  using Base = TaskBase<Settings, IVerificationTask>;

 public:
  using Base::Base;

  oxa::result_t Verify(oxa::IObject* observer) noexcept override {
    try {
      // Only types 0 to 2 pass, so the later uint8_t cast is lossless.
      if (this->task_.verificationType > 2) {
        throw oxa::SystemException(__FILE__, __LINE__, oxa::kErrUnexpected);
      }
      auto callbacks = MakeVerificationCallbacks(this->locator(), this->settings_,
                                                 this->extended_, this->task_, observer,
                                                 this->flags_, this->extra_);
      const uint8_t passKind = VerifiedPass<Settings>();
      bool found = false;
      const VARNO::FileList files =
          RunVerificationPass(this->locator(), this->settings_.signatureType, *callbacks,
                              passKind, static_cast<uint8_t>(this->task_.verificationType),
                              found);
      if constexpr (!std::is_same_v<Settings, SandboxVerifierSettings>) {
        const int32_t recorded =
            static_cast<VerificationUpdaterTaskCallbacks&>(*callbacks).verificationResult();
        if (recorded != 0) return recorded;
      }
      // When nothing is found, 1 is returned and the observer hears nothing.
      if (!found) return 1;
      return PublishVerification(files, callbacks->primaryIndex(passKind), passKind == 1,
                                 observer);
    } catch (...) {
      return detail::TraceCurrentFailure(this->locator(), this->tracer_.get(), "Verify");
    }
  }

 protected:
  ~VerificationTaskImpl() = default;
};

template <template <class> class Impl, class Interface, class Settings>
oxa::result_t CreateKind(oxa::IServiceLocator* locator, const UpdaterSettings& settings,
                         const Settings& task, Interface** out) noexcept {
  // A null out or locator is rejected before construction, which lets TaskBase's constructor
  // dereference the locator.
  if (out == nullptr || locator == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  try {
    auto object = oxa::MakeObject<Impl<Settings>>(locator, settings, task);
    // The result of QueryInterface is the creation result.
    return object->QueryInterface(Interface::kIid, reinterpret_cast<void**>(out));
  } catch (...) {
    oxa::intrusive_ptr<oxa::ITracer> tracer;
    const oxa::result_t code = ManageTaskException(locator, "UpdaterTaskBase::Init");
    // The tracer is fetched afresh because the object, and its tracer_, never finished
    // construction.
    if (oxa::Succeeded(locator->GetInterface(oxa::ITracer::kIid, 0, tracer.Ref()))) {
      detail::TraceText(tracer.get(), oxa::kTraceLevelError,
                        "Exception during object construction: " + std::to_string(code));
    }
    return code;
  }
}

template <class Settings>
oxa::result_t Create(oxa::IServiceLocator* locator, const UpdaterSettings& settings,
                     const Settings& task, IUpdateTask** out) noexcept {
  // Every IUpdateTask kind is a TaskImpl; the verifier kinds go through CreateKind with
  // VerificationTaskImpl instead.
  return CreateKind<TaskImpl>(locator, settings, task, out);
}

}  // namespace

oxa::result_t CreateRetranslationTask(oxa::IServiceLocator* locator,
                                      const UpdaterSettings& settings,
                                      const RetranslationSettings& task,
                                      IUpdateTask** out) noexcept {
  return Create(locator, settings, task, out);
}

oxa::result_t CreateSandboxUpdateTask(oxa::IServiceLocator* locator,
                                      const UpdaterSettings& settings, const SandboxSettings& task,
                                      IUpdateTask** out) noexcept {
  return Create(locator, settings, task, out);
}

oxa::result_t CreateBasesVerificationTask(oxa::IServiceLocator* locator,
                                          const UpdaterSettings& settings,
                                          const BasesVerifierSettings& task,
                                          IVerificationTask** out) noexcept {
  return CreateKind<VerificationTaskImpl>(locator, settings, task, out);
}

oxa::result_t CreateRetranslationVerificationTask(oxa::IServiceLocator* locator,
                                                  const UpdaterSettings& settings,
                                                  const RetranslationVerifierSettings& task,
                                                  IVerificationTask** out) noexcept {
  return CreateKind<VerificationTaskImpl>(locator, settings, task, out);
}

oxa::result_t CreateSandboxVerificationTask(oxa::IServiceLocator* locator,
                                            const UpdaterSettings& settings,
                                            const SandboxVerifierSettings& task,
                                            IVerificationTask** out) noexcept {
  return CreateKind<VerificationTaskImpl>(locator, settings, task, out);
}

oxa::result_t CreateRollbackTask(oxa::IServiceLocator* locator, const UpdaterSettings& settings,
                                 const RollbackSettings& task, IUpdateTask** out) noexcept {
  return Create(locator, settings, task, out);
}

oxa::result_t CreateUpdateTask(oxa::IServiceLocator* locator, const UpdaterSettings& settings,
                               const UpdateSettings& task, IUpdateTask** out) noexcept {
  return Create(locator, settings, task, out);
}

oxa::result_t CreateRecoveryTask(oxa::IServiceLocator* locator, const UpdaterSettings& settings,
                                 const RecoverySettings& task, IUpdateTask** out) noexcept {
  return Create(locator, settings, task, out);
}

}  // namespace updater
