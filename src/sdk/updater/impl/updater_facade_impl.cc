/*
 * Runs SDK update and recovery runs on the calling thread. Update fills an UpdateRequest from the
 * project configuration and first recovers an unfinished installation. RunUpdate then turns the
 * request into settings, makes the run's folders and locator, wires an UpdateListener to the
 * caller's listener and lets the task report its outcome through it. A mutex guards the run count,
 * the cancel flag and the last run's listener, so CancelUpdate from another thread reaches a run
 * whose listener is not yet made. Each run's locator is shut down before the run count drops, so
 * the destructor's wait covers it too.
 */
#include "zemsdk/updater/updater_facade_impl.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "oxa/exceptions.h"
#include "oxa/intrusive_ptr.h"
#include "text.h"
#include "updater/tasks/observed_callbacks.h"
#include "updater/tasks/observers.h"
#include "updater/tasks/record_descriptors.h"
#include "updater/tasks/rollback_files.h"
#include "updater/tasks/update_events.h"
#include "updater/tasks/update_tasks.h"
#include "varno/base/result_codes.h"
#include "zemsdk/bases_archive/bases_archive.h"
#include "zemsdk/project_config.h"
#include "zemsdk/updater/update_listener.h"
#include "zemsdk/updater/updater_service_locator.h"
#include "zemsdk/utils/arch.h"

namespace zemsdk {
namespace {

// Source name that Check puts, with the calling line, into the CheckResultFailedException thrown
// for any failed code.
constexpr char kSource[] = "src/sdk/updater/impl/updater_facade_impl";

void Check(int32_t line, oxa::result_t result) {
  if (oxa::Failed(result)) throw oxa::CheckResultFailedException(kSource, line, result);
}

std::string Text(const oxa::types::string_t& text) { return std::string(text.data(), text.size()); }

// `root` + "/" + `name`; no second "/" after a root ending in one, none
// after an empty root.
oxa::types::u16string_t Subfolder(const oxa::types::u16string_t& root, const char16_t* name) {
  // Example: root "/data" or "/data/" with u"b" gives "/data/b"; an empty root gives just "b".
  oxa::types::u16string_t folder = root;
  if (!folder.empty() && folder[folder.size() - 1] != u'/') folder.push_back(u'/');
  folder.append(name);
  return folder;
}

// Where the run keeps its recovery record and copies, under the data root.
constexpr char16_t kRecoverySubfolder[] = u"r";

// A factory registered on the SDK locator wins; a failed query or a null answer falls back to a
// new default factory, and that creation's failure throws.
oxa::intrusive_ptr<IUpdaterLocatorFactory> GetLocatorFactory(oxa::IServiceLocator* sdkLocator) {
  oxa::intrusive_ptr<IUpdaterLocatorFactory> factory;
  if (oxa::Succeeded(sdkLocator->GetInterface(IUpdaterLocatorFactory::kIid, 0, factory.Ref())) &&
      factory) {
    return factory;
  }
  factory.reset();
  Check(__LINE__, CreateDefaultUpdaterLocatorFactory(sdkLocator, factory.Ref()));
  return factory;
}

// The run's folders under the data root, private to the service; the root
// itself must exist. The updater writes its records into them.
void MakeRunFolders(const updater::UpdaterSettings& settings) {
  for (const oxa::types::u16string_t* folder :
       {&settings.basesFolder, &settings.dataFolder, &settings.tempFolder, &settings.extraFolder1,
        &settings.extraFolder2}) {
    const std::string path = updater_text::ToMultibyte(*folder);
    // Only absolute paths are made, one level each, private to the owner; the mkdir result is
    // ignored, so a folder that already exists passes.
    if (!path.empty() && path[0] == '/') static_cast<void>(::mkdir(path.c_str(), 0700));
  }
}

// Ends the run's locator once the run is over: its members refer back to it.
struct LocatorShutdown {
  // Declared after RunScope and before the listener, so the listener's pointers are released first
  // and Shutdown runs before the run count drops.
  ~LocatorShutdown() {
    if (locator) locator->Shutdown();
  }
  oxa::intrusive_ptr<IUpdaterServiceLocator> locator;
};

class UpdaterFacadeImpl : public IUpdaterFacadeInternal {
 public:
  explicit UpdaterFacadeImpl(oxa::IServiceLocator* sdkLocator) : sdkLocator_(sdkLocator) {}
  UpdaterFacadeImpl(const UpdaterFacadeImpl&) = delete;
  UpdaterFacadeImpl& operator=(const UpdaterFacadeImpl&) = delete;

  // Waits for idle_, which is signalled when runs_ returns to 0, then drops the last run's
  // listener under the lock.
  ~UpdaterFacadeImpl() override {
    std::unique_lock<std::mutex> hold(mutex_);
    idle_.wait(hold, [this] { return runs_ == 0; });
    listener_.reset();
  }

  void Update(const UpdateParameters& parameters, IUpdateEventsListener* listener) override {
    oxa::intrusive_ptr<IProjectConfig> config;
    // Only the source and index choice come from the caller; the rest of the request comes from
    // the project configuration, and a missing configuration throws.
    Check(__LINE__, sdkLocator_->GetInterface(IProjectConfig::kIid, 0, config.Ref()));
    UpdateRequest request;
    request.customSource = parameters.customSource;
    request.customSourceFromShell = parameters.customSourceFromShell;
    request.updateIndex = parameters.updateIndex;
    request.dataRoot = Text(config->GetDataRoot());
    request.identity = MakeIdentityString(sdkLocator_.get());
    request.productCode = config->GetProductCode();
    request.sessionId = 1;
    request.installationId = Text(config->GetInstallationId());
    request.productVersion = Text(config->GetProductVersion());
    request.reservedString = Text(config->GetReservedString());
    request.runKind = UpdateRequest::kRunUpdate;
    // Runs first, on this thread; a failed recovery is traced, and the update still runs.
    RecoverUnfinished(request);
    RunUpdate(request, {}, listener, nullptr);
  }

  int64_t GetPrimaryIndexDate() override { return CreateBasesArchive()->GetPrimaryIndexDate(); }

  void CancelUpdate() override {
    std::lock_guard<std::mutex> hold(mutex_);
    // Only a run in progress is cancelled; its listener may not exist yet.
    if (runs_ == 0) return;
    // The flag lets RunUpdate cancel a listener it has not yet published; a published listener is
    // cancelled here at once.
    cancelled_ = true;
    if (listener_) listener_->Cancel();
  }

  void RunUpdate(const UpdateRequest& request, const std::vector<std::string>& extraComponents,
                 IUpdateEventsListener* eventsListener,
                 IExternalComponentHandler* handler) override {
    // Taken first, so the count spans the whole run, locator shutdown included.
    const RunScope scope(*this);
    updater::UpdaterSettings settings;
    updater::UpdateSettings task;
    LocatorShutdown locator{Configure(request, settings, task)};

    oxa::intrusive_ptr<oxa::Object<UpdateListener, oxa::LocatorObjectFactory>> listener;
    Check(__LINE__, CreateUpdateListener(locator.locator.get(), listener));
    try {
      listener->FetchAppliersHolder();
    } catch (const std::exception&) {
      Check(__LINE__, oxa::kErrInterfaceNotSupported);
    }
    listener->SetEventsListener(eventsListener);
    listener->SetComponentHandler(handler);
    listener->SetExtraComponents(extraComponents);
    {
      // Publishing and the flag check share CancelUpdate's lock, so a cancel arriving before or
      // after this block still reaches the listener.
      std::lock_guard<std::mutex> hold(mutex_);
      listener_ = listener;
      if (cancelled_) listener->Cancel();
    }
    // The one listener is both the task's event sink and the observer of the final outcome.
    const auto events = oxa::QueryInterfaceT<updater::IUpdateEvents2>(listener.get());
    if (!events) Check(__LINE__, oxa::kErrInterfaceNotSupported);
    const auto result = oxa::QueryInterfaceT<updater::IVorkelnResultObserver>(listener.get());
    if (!result) Check(__LINE__, oxa::kErrInterfaceNotSupported);

    oxa::intrusive_ptr<updater::IUpdateTask> run;
    if (oxa::Failed(locator.locator->CreateUpdateTask(settings, task, events.get(), run.Ref())) ||
        !run) {
      // The caller still hears that the run failed (as a task that cannot
      // start reports it).
      const int32_t outcome =
          updater::StatisticsUpdaterCallbacks::Outcome({}, VARNO::kUpdLogicError);
      static_cast<void>(result->OnResult(&outcome));
      return;
    }
    // The outcome reaches the caller through the listener.
    static_cast<void>(run->Update(result.get()));
  }

  // Creation failures are returned as codes and plumbing failures thrown; otherwise the task's own
  // code is returned.
  int32_t RunRecovery(const UpdateRequest& request) override {
    const RunScope scope(*this);
    updater::UpdaterSettings settings;
    updater::UpdateSettings task;
    LocatorShutdown locator{Configure(request, settings, task)};
    oxa::intrusive_ptr<oxa::Object<RecoveryListener, oxa::LocatorObjectFactory>> listener;
    Check(__LINE__, CreateRecoveryListener(locator.locator.get(), listener));
    updater::RecoverySettings recovery;
    // Only the UpdateSettings part is copied in; the recovery-specific fields keep their defaults.
    static_cast<updater::UpdateSettings&>(recovery) = task;
    oxa::intrusive_ptr<updater::IUpdateTask> run;
    const oxa::result_t made = locator.locator->CreateRecoveryTask(settings, recovery, run.Ref());
    if (oxa::Failed(made)) return made;
    // A creation that reports success but yields no task returns kErrUnexpected.
    if (!run) return oxa::kErrUnexpected;
    const auto observer = oxa::QueryInterfaceT<updater::IUpdateStateObserver>(listener.get());
    if (!observer) Check(__LINE__, oxa::kErrInterfaceNotSupported);
    const oxa::result_t code = run->Update(observer.get());
    // The records follow the files put back; the run's code stands whatever
    // the archive answers.
    const BasesArchiveResult recorded =
        CreateBasesArchive()->RegisterFilesInFolder(listener->RestoredFiles(), request.dataRoot);
    static_cast<void>(recorded);
    return code;
  }

 private:
  // Counts one run in progress; the destructor waits until none is left, so
  // two overlapping runs on one facade both end before it goes.
  class RunScope {
   public:
    explicit RunScope(UpdaterFacadeImpl& facade) : facade_(facade) {
      std::lock_guard<std::mutex> hold(facade_.mutex_);
      // Only the first of overlapping runs clears cancelled_, so a cancel stays in force for a run
      // started alongside.
      if (facade_.runs_++ == 0) facade_.cancelled_ = false;
    }
    ~RunScope() {
      std::lock_guard<std::mutex> hold(facade_.mutex_);
      if (--facade_.runs_ == 0) facade_.idle_.notify_all();
    }

   private:
    UpdaterFacadeImpl& facade_;
  };

  // An installation that could neither finish nor be undone is recovered
  // (its files registered with the archive) before the update compares
  // anything. A recovery that fails leaves its record: the update run
  // tries again and answers that the bases are not consistent.
  void RecoverUnfinished(const UpdateRequest& update) {
    if (!HasUnfinishedInstallation(update.dataRoot)) return;
    // Only the data root and run kind are set; every other field keeps its default.
    UpdateRequest request;
    request.dataRoot = update.dataRoot;
    request.runKind = UpdateRequest::kRunRecovery;
    try {
      static_cast<void>(RunRecovery(request));
    } catch (...) {
      static_cast<void>(oxa::TraceCurrentException(sdkLocator_.get(), "Recovery before update: "));
    }
  }

  oxa::intrusive_ptr<IUpdaterServiceLocator> Configure(const UpdateRequest& request,
                                                       updater::UpdaterSettings& settings,
                                                       updater::UpdateSettings& task) {
    // Settings come first because the folders are taken from them; the record descriptors are
    // registered before the locator and its task exist.
    ConfigureSettings(request, settings, task);
    MakeRunFolders(settings);
    // The run's records (rollback, recovery, keys) are written by descriptor.
    Check(__LINE__, updater::RegisterTaskRecordDescriptors(sdkLocator_.get()));
    oxa::intrusive_ptr<IUpdaterServiceLocator> locator;
    Check(__LINE__, GetLocatorFactory(sdkLocator_.get())
                        ->CreateLocator(sdkLocator_.get(), request, locator.Ref()));
    return locator;
  }

  const oxa::intrusive_ptr<oxa::IServiceLocator> sdkLocator_;
  std::mutex mutex_;
  std::condition_variable idle_;
  // Runs in progress, nested ones included, such as the recovery inside Update.
  int runs_ = 0;
  bool cancelled_ = false;
  // Kept after the run ends and replaced by the next run.
  oxa::intrusive_ptr<oxa::Object<UpdateListener, oxa::LocatorObjectFactory>> listener_;
};

}  // namespace

// Example: component ids {"a","b"} end the string with ":ComponentID=a;b", and no ids end it with
// ":ComponentID="; Arch and SysArch carry the same name.
std::string MakeIdentityString(oxa::IServiceLocator* sdkLocator) {
  oxa::intrusive_ptr<IProjectConfig> config;
  Check(__LINE__, sdkLocator->GetInterface(IProjectConfig::kIid, 0, config.Ref()));
  const std::string arch = utils::GetUpdateArchName(utils::GetCurrentArchitecture());
  std::string identity;
  identity.reserve(256);
  identity += "Arch=" + arch + ":SysArch=" + arch + ":Lang=" + Text(config->GetLanguage()) +
              ":App=" + Text(config->GetApplicationId()) + ":OS=" + Text(config->GetOsName()) +
              ":Target=" + Text(config->GetTarget()) + ":ComponentID=";
  const auto& ids = config->GetComponentIds();
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) identity += ';';
    identity += Text(ids[i]);
  }
  return identity;
}

void ConfigureSettings(const UpdateRequest& request, updater::UpdaterSettings& settings,
                       updater::UpdateSettings& task) {
  // Only updateIndex 1 selects the first index with signature type 0; any other value selects the
  // second with type 1.
  if (request.updateIndex == 1) {
    settings.primaryIndexPath = u"index/u0607ga.xml";
    settings.signatureType = 0;
  } else {
    settings.primaryIndexPath = u"index/um1901g.xml";
    settings.signatureType = 1;
  }
  settings.secondIndexPath = u"updcfg.xml";
  // The bases and their patches (the core's kinds 1 and 2): with none asked
  // for, the core ends every run with "nothing requested".
  settings.updateKinds = 3;
  if (!request.customSource.empty()) {
    updater::UpdaterSettings::Source source;
    // The shell flag picks the source type; a custom source replaces the list with exactly one
    // entry, and without one the sources stay as constructed.
    source.type = request.customSourceFromShell ? 3 : 6;
    source.url = updater_text::ToUtf16(request.customSource);
    source.flags = false;
    settings.sources.assign(1, source);
  }
  const oxa::types::u16string_t root = updater_text::ToUtf16(request.dataRoot);
  // Example: data root "/z" gives "/z/b", "/z/d", "/z/t", "/z/bk" and "/z/r";
  // HasUnfinishedInstallation looks under the same recovery subfolder.
  settings.basesFolder = Subfolder(root, u"b");
  settings.dataFolder = Subfolder(root, u"d");
  settings.tempFolder = Subfolder(root, u"t");
  settings.extraFolder1 = Subfolder(root, u"bk");
  settings.extraFolder2 = Subfolder(root, kRecoverySubfolder);
  task.productSet = updater_text::ToUtf16(request.identity);
  task.lowPriority = false;
  task.matcherOption2 = false;
  task.coreOption = false;
  task.extraOption = false;
}

bool HasUnfinishedInstallation(const std::string& dataRoot) {
  // An empty root never has a record; otherwise the record path is built under the recovery
  // subfolder that ConfigureSettings uses.
  if (dataRoot.empty()) return false;
  const std::string record = updater_text::ToMultibyte(
      updater::RecoveryFilePath(Subfolder(updater_text::ToUtf16(dataRoot), kRecoverySubfolder)));
  struct stat st {};
  // Any existing entry counts, even a link; every lstat failure, not only a missing file, reads as
  // nothing unfinished.
  return ::lstat(record.c_str(), &st) == 0;
}

std::unique_ptr<IUpdaterFacadeInternal> CreateUpdaterFacade(oxa::IServiceLocator* sdkLocator) {
  return std::make_unique<UpdaterFacadeImpl>(sdkLocator);
}

}  // namespace zemsdk
