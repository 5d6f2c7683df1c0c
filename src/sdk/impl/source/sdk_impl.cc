// The SDK object (see sdk.h).
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "bases_storage/bases_facade.h"
#include "device_identity.h"
#include "oxa/exceptions.h"
#include "preferences/preferences.h"
#include "preferences/preferences_change_set.h"
#include "preferences/preferences_registry.h"
#include "scanner/scanner.h"
#include "sdk_status.h"
#include "varno/transport/http_client.h"
#include "zemsdk/bases_archive/bases_archive.h"
#include "zemsdk/bases_archive/prepare_bases.h"
#include "zemsdk/config/project_config.h"
#include "zemsdk/crash_protection/crash_protection.h"
#include "zemsdk/locator/locator_factory.h"
#include "zemsdk/locator/service_locator.h"
#include "zemsdk/sdk.h"
#include "zemsdk/updater/update_info.h"
#include "zemsdk/updater/updater_facade_impl.h"
#include "zemsdk/utils/crypto.h"
#include "zemsdk/utils/files.h"
#include "zemsdk/utils/oxa_utils.h"
#include "zemsdk/utils/random.h"
#ifdef VYL_SDK_MAIN_LOOP
#include "zemsdk/dbus/main_loop.h"
#endif

namespace zemsdk {
namespace {

constexpr char kSource[] = "src/sdk/impl/sdk_impl";
constexpr char kStateFileName[] = "sdkstt.dat";
constexpr char kInstallationIdKey[] = "instId";
constexpr char kHardwareIdKey[] = "hdwrId";
// Debian's bundle of the roots the system trusts.
constexpr char kSystemRootsFile[] = "/etc/ssl/certs/ca-certificates.crt";

void Check(oxa::result_t result, int32_t line) {
  if (oxa::Failed(result)) throw oxa::CheckResultFailedException(kSource, line, result);
}

// The folder itself, 0700; an existing path of any kind is accepted.
// The settings with every relative path made absolute against the folder the
// process is in now, once: the updater builds and records paths under these
// folders, and a relative one would later be read against another folder.
SdkSettings Resolved(SdkSettings settings) {
  for (std::string* path :
       {&settings.dataPath, &settings.basesArchivePath, &settings.basesUnpackPath}) {
    if (path->empty() || (*path)[0] == '/') continue;
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(*path, error);
    if (error) throw std::runtime_error("Failed to resolve path: " + *path);
    *path = absolute.string();
  }
  return settings;
}

void CreateFolder(const std::string& path, const char* message) {
  if (path.empty()) throw std::runtime_error(message);
  if (utils::FileExists(path)) return;
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("Failed to create folder: " + path);
  }
}

oxa::result_t GetJournalFactory(oxa::IServiceLocator* locator, oxa::clsid_t clsid,
                                oxa::IObjectFactory** out) noexcept {
  if (out == nullptr) return oxa::kErrInvalidArgument;
  *out = nullptr;
  if (clsid != journal::kJournalClassId) return oxa::kErrNotImplemented;
  return journal::MakeJournalFactory(locator, out);
}

std::string ReadString(const std::shared_ptr<hux::Preferences>& state, const std::string& key) {
  return state->Contains(key) ? state->Get<std::string>(key) : std::string();
}

void StoreString(const std::shared_ptr<hux::Preferences>& state, const std::string& key,
                 const std::string& value) {
  hux::PreferencesChangeSet change;
  change.SetString(key, value);
  change.Commit(state);
}

class SdkImpl : public ISdk {
 public:
  SdkImpl(const SdkSettings& settings, SdkEnvironment environment)
      : settings_(Resolved(settings)), environment_(std::move(environment)) {
    if (settings_.basesArchivePath.empty()) {
      throw std::runtime_error("Sdk bases archive path is not specified");
    }
    CreateFolder(settings_.basesUnpackPath, "Sdk bases unpack path is not specified");
    CreateFolder(settings_.dataPath, "Sdk data path not specified");
    utils::InitCryptoLibrary();
    oxa::intrusive_ptr<oxa::IObjectFactory> factory;
    Check(GetSdkLocatorObjectFactory(nullptr, kSdkLocatorClassId, factory.Ref()), __LINE__);
    Check(factory->CreateInstance(nullptr, oxa::IServiceLocator::kIid, locator_.Ref()), __LINE__);
    try {
      // The update description records, creatable by type id for the updater.
      Check(updater::RegisterUpdateInfoDescriptors(locator_.get()), __LINE__);
      RegisterNetworkServices();
      scanner::BasesReaderSource readers;
      if (environment_.basesFacade != nullptr) {
        IBasesFacade* facade = environment_.basesFacade;
        readers = [facade] { return facade->GetBasesReader(); };
      }
      scannerFactory_ = scanner::CreateFactory(std::move(readers), environment_.crashProtection);
    } catch (...) {
      // No destructor runs for a half-made SDK: its locator goes here.
      static_cast<void>(zemsdk_helpers::ShutdownLocator(locator_.get()));
      throw;
    }
#ifdef VYL_SDK_MAIN_LOOP
    if (environment_.startMainLoop) GlobalDefaultMainLoop::AddListener(nullptr);
#endif
  }

  ~SdkImpl() override {
    {
      // A queued initialisation uses this object until its report is done.
      std::unique_lock<std::mutex> hold(pending_->mutex);
      pending_->idle.wait(hold, [this] { return pending_->count == 0; });
    }
    {
      std::lock_guard<std::mutex> hold(mutex_);
      qsvHandler_.reset();
      basesComponentPath_.clear();
      basesRootFolder_.clear();
    }
    // The journal and other services hold the locator: it goes only once
    // its services are gone.
    static_cast<void>(zemsdk_helpers::ShutdownLocator(locator_.get()));
    locator_.reset();
    scannerFactory_.reset();
    state_.reset();
  }

  void InitAsync(ISdkStatusObserver* observer) override {
    pending_->Add(1);
    try {
      oxa_utils::RunInThreadPool(locator_.get(), [this, observer, pending = pending_] {
        ReportOnce(RunReportingStatus([this] { return Initialise(); }),
                   [this, observer](int status, std::string message) {
                     observer->OnInitCompleted(this, status, std::move(message));
                   });
        pending->Add(-1);
      });
    } catch (...) {
      pending_->Add(-1);
      throw;
    }
  }

  oxa::intrusive_ptr<oxa::IServiceLocator> GetServiceLocator() override { return locator_; }

  std::unique_ptr<IUpdaterFacade> CreateUpdaterFacade() override { return MakeUpdaterFacade(); }

  std::unique_ptr<IAntivirusFacade> CreateAntivirusFacade() override {
    std::string componentPath, rootFolder;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      componentPath = basesComponentPath_;
      rootFolder = basesRootFolder_;
    }
    if (componentPath.empty()) throw std::runtime_error("Bases component path is empty");
    IBasesFacade* facade = environment_.basesFacade != nullptr ? environment_.basesFacade
                                                               : &bases_storage::GetBasesFacade();
    return MakeAntivirusFacade(componentPath, rootFolder, facade, scannerFactory_.get(),
                               locator_.get());
  }

  oxa::result_t InitJournal(const journal::JournalParams& params) override {
    try {
      oxa::intrusive_ptr<journal::IJournalConstruct> journal;
      const oxa::result_t found =
          locator_->GetInterface(journal::IJournalConstruct::kIid, 0, journal.Ref());
      if (oxa::Failed(found)) return found;
      if (!params.password.empty()) return journal->Construct(params);
      const std::string path(params.databasePath.data(), params.databasePath.size());
      if (!utils::EnsureFileExists(path)) return oxa::kErrUnspecifiedError;
      std::string password = utils::GetOrCreateStoredPassword(path + "-crypto");
      journal::JournalParams withPassword;
      withPassword.databasePath = params.databasePath;
      withPassword.password.assign(password.data(), password.size());
      const oxa::result_t result = journal->Construct(withPassword);
      // The password stays in memory no longer than needed.
      OPENSSL_cleanse(&password[0], password.size());
      OPENSSL_cleanse(withPassword.password.data(), withPassword.password.size());
      return result;
    } catch (...) {
      return oxa::CurrentExceptionToResultCode();
    }
  }

  std::shared_ptr<IQsvHandler> GetQsvHandler() override {
    std::lock_guard<std::mutex> hold(mutex_);
    return qsvHandler_;
  }

 private:
  std::unique_ptr<IUpdaterFacadeInternal> MakeUpdaterFacade() {
    if (!environment_.updaterFacadeMaker) return zemsdk::CreateUpdaterFacade(locator_.get());
    auto facade = environment_.updaterFacadeMaker(locator_.get());
    if (!facade) throw std::runtime_error("Updater facade is not available");
    return facade;
  }

  // The initialisation task's steps; returns the status to report. One runs
  // at a time: two at once could each store their own installation id and
  // register the other's configuration, and the signature handler one of
  // them replaced would clear the process-wide roots folder the other set.
  int Initialise() {
    std::lock_guard<std::mutex> one(initMutex_);
    const std::shared_ptr<hux::Preferences> state =
        hux::GetPreferences(utils::JoinPath(settings_.dataPath, kStateFileName));
    {
      std::lock_guard<std::mutex> hold(mutex_);
      state_ = state;
    }
    if (ReadString(state, kInstallationIdKey).empty()) {
      StoreString(state, kInstallationIdKey, MakeUuidV4());
    }
    RegisterProjectConfiguration(state);

    const std::string& markerPath = environment_.crashMarkerPath.empty()
                                        ? crash_protection::GetCrashMarkerPath()
                                        : environment_.crashMarkerPath;
    int status = kSdkInitialised;
    int preparation = 0;
    switch (crash_protection::CheckPreviousRun(markerPath)) {
      case crash_protection::kVerdictBasesLoading:
        RunRecovery();
        status = kSdkRecoveredAfterBasesCrash;
        break;
      case crash_protection::kVerdictUnknown:
        status = kSdkCrashedInUnknownActivity;
        break;
      case crash_protection::kVerdictScanCrashes:
        preparation = 1;
        break;
      default:
        break;
    }
    // A kill, an out-of-memory kill or a power cut inside an installation
    // writes no crash marker; its recovery record tells. The old bases come
    // back before anything reads the folder.
    if (status != kSdkRecoveredAfterBasesCrash &&
        HasUnfinishedInstallation(settings_.basesUnpackPath) && !RecoverUnfinishedInstallation()) {
      // What could not be put back is taken from the archive again.
      preparation = static_cast<int>(BasesUnpackMode::RefreshBases);
    }

    const BasesPreparer preparer(locator_.get(), settings_.basesArchivePath,
                                 settings_.basesUnpackPath, preparation);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      basesComponentPath_ = preparer.GetFolder(BasesComponentType::Bases);
      basesRootFolder_ = settings_.basesUnpackPath;
    }
    Check(zemsdk_helpers::RegisterStaticService(
              locator_.get(), journal::kJournalClassId,
              {journal::IJournalConstruct::kIid, journal::IJournalReader::kIid,
               journal::IJournalWriter::kIid, journal::IJournalShrinker::kIid},
              &GetJournalFactory, 0),
          __LINE__);
    auto handler = std::make_shared<QsvHandlerImpl>(locator_.get());
    {
      // The roots folder is the newest handler's: an old one a caller still
      // holds leaves it alone when it goes.
      std::lock_guard<std::mutex> hold(mutex_);
      qsvHandler_ = handler;
    }
    handler->SetRootsFolder(settings_.basesUnpackPath);
    return status;
  }

  // The HTTP-client service the updater fetches https sources through; every
  // kind of client checks the server's certificate against these roots
  // (the anti-blocking client excepted, which trusts any by design).
  void RegisterNetworkServices() {
    namespace hc = network_services::http_client;
    const std::string roots = environment_.tlsRootsFile.empty() ? std::string(kSystemRootsFile)
                                                                : environment_.tlsRootsFile;
    oxa::intrusive_ptr<hc::INetworkServices> services =
        hc::CreateCurlNetworkServices(roots, {}, environment_.tlsRootsFile);
    Check(zemsdk_helpers::RegisterServiceHolder(
              locator_.get(), hc::kNetworkServicesClassId,
              {hc::INetworkServices::kIid, hc::IClientFactory::kIid}, services.get(), 0),
          __LINE__);
  }

  void RegisterProjectConfiguration(const std::shared_ptr<hux::Preferences>& state) {
    ProjectSettings project;
    project.productVersion = settings_.productVersion.c_str();
    project.productCode = 2183;
    project.applicationId = "VYLAUR";
    project.osName = "Vovuru";
    project.installationId = ReadString(state, kInstallationIdKey).c_str();
    project.dataRoot = settings_.basesUnpackPath.c_str();
    project.target = MakeTarget(GetHardwareId(state)).c_str();
    project.componentIds = {"WUBAUR", "QSVCRL", "Updater"};
    Check(RegisterProjectConfig(locator_.get(), project), __LINE__);
  }

  std::string GetHardwareId(const std::shared_ptr<hux::Preferences>& state) {
    std::string id = ReadString(state, kHardwareIdKey);
    if (!id.empty()) return id;
    id = MakeHardwareId(ReadFirstLine(environment_.machineIdPath));
    StoreString(state, kHardwareIdKey, id);
    return id;
  }

  int32_t Recover() {
    UpdateRequest request;
    request.dataRoot = settings_.basesUnpackPath;
    request.runKind = UpdateRequest::kRunRecovery;
    return MakeUpdaterFacade()->RunRecovery(request);
  }

  void RunRecovery() {
    const int32_t result = Recover();
    if (result < 0) throw oxa::CheckResultFailedException(kSource, __LINE__, result);
  }

  // False when the installation could not be undone.
  bool RecoverUnfinishedInstallation() {
    try {
      // The run journals and traces its own failures.
      return Recover() >= 0;
    } catch (...) {
      static_cast<void>(oxa::TraceCurrentException(locator_.get(), "Start-up recovery: "));
      return false;
    }
  }

  // Initialisations queued and not yet reported; shared with their tasks,
  // which touch nothing else once reported.
  struct Pending {
    void Add(int n) {
      std::lock_guard<std::mutex> hold(mutex);
      count += n;
      if (count == 0) idle.notify_all();
    }
    std::mutex mutex;
    std::condition_variable idle;
    int count = 0;
  };

  const SdkSettings settings_;
  const SdkEnvironment environment_;
  const std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
  std::mutex initMutex_;
  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
  std::unique_ptr<scanner::IFactory> scannerFactory_;
  // Written by the initialisation task, read by the accessors.
  std::mutex mutex_;
  std::shared_ptr<hux::Preferences> state_;
  std::string basesComponentPath_;
  std::string basesRootFolder_;
  std::shared_ptr<IQsvHandler> qsvHandler_;
};

}  // namespace

std::unique_ptr<ISdk> CreateSdk(const SdkSettings& settings) {
  return CreateSdk(settings, SdkEnvironment());
}

std::unique_ptr<ISdk> CreateSdk(const SdkSettings& settings, const SdkEnvironment& environment) {
  return std::make_unique<SdkImpl>(settings, environment);
}

}  // namespace zemsdk
