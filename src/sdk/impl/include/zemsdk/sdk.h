// The SDK object: the root of the SDK in the service process. Created once
// with its product version and folders, it initialises itself on the
// locator's thread pool (state file and device identifiers, project
// configuration, the previous run's crash verdict, bases preparation, event
// journal, signature handler) and then hands out the locator, updater and
// anti-virus facades, the journal and the signature handler.
//
// Ownership: the SDK owns its locator reference, the scanner factory and the
// state store; it shuts its locator down when it goes. Thread-safety: the
// accessors may be called from any thread; facades it hands out must go
// before it. Destruction waits for the initialisations already queued to
// report (REQUIRES: not from inside OnInitCompleted).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "zemsdk/antivirus_facade.h"
#include "zemsdk/interfaces/updater_facade.h"
#include "zemsdk/journal/journal.h"
#include "zemsdk/qsv/qsv_handler.h"

class IBasesFacade;

namespace zemsdk {
namespace crash_protection {
class CrashProtection;
}

class SdkSettings {
 public:
  SdkSettings& SetProductVersion(const std::string& version) {
    productVersion = version;
    return *this;
  }
  SdkSettings& SetDataPath(const std::string& path) {
    dataPath = path;
    return *this;
  }
  SdkSettings& SetBasesPaths(const std::string& archive, const std::string& unpackFolder) {
    basesArchivePath = archive;
    basesUnpackPath = unpackFolder;
    return *this;
  }

  std::string productVersion;
  std::string dataPath;
  std::string basesArchivePath;
  std::string basesUnpackPath;
};

// Statuses of the SDK's initialisation.
constexpr int kSdkInitialised = 0;
constexpr int kSdkRecoveredAfterBasesCrash = -59;
constexpr int kSdkCrashedInUnknownActivity = -60;
constexpr int kSdkInitFailed = -13;         // with the exception's text
constexpr int kSdkInitUnknownFailure = -2;  // with no text

class ISdk;

class ISdkStatusObserver {
 public:
  virtual ~ISdkStatusObserver() = default;
  // Called once per InitAsync, on a pool thread.
  virtual void OnInitCompleted(ISdk* sdk, int status, std::string message) = 0;
};

class ISdk {
 public:
  virtual ~ISdk() = default;
  // Queues the initialisation and returns. Throws
  // oxa::CheckResultFailedException when the task cannot be queued.
  // REQUIRES: `observer` stays alive until its OnInitCompleted ran.
  virtual void InitAsync(ISdkStatusObserver* observer) = 0;
  virtual oxa::intrusive_ptr<oxa::IServiceLocator> GetServiceLocator() = 0;
  // A new updater facade over the SDK's locator; throws std::runtime_error
  // when the environment's maker gives none.
  virtual std::unique_ptr<IUpdaterFacade> CreateUpdaterFacade() = 0;
  // Throws std::runtime_error "Bases component path is empty" before a
  // successful initialisation.
  virtual std::unique_ptr<IAntivirusFacade> CreateAntivirusFacade() = 0;
  // Opens the event journal at params.databasePath; without a password, the
  // one kept in the side file databasePath + "-crypto" (made on first use).
  [[nodiscard]] virtual oxa::result_t InitJournal(const journal::JournalParams& params) = 0;
  // Empty before initialisation.
  virtual std::shared_ptr<IQsvHandler> GetQsvHandler() = 0;
};

using UpdaterFacadeMaker =
    std::function<std::unique_ptr<IUpdaterFacadeInternal>(oxa::IServiceLocator* locator)>;

// Where the SDK meets the machine; the defaults are the device's.
struct SdkEnvironment {
  // Source of the hardware id.
  std::string machineIdPath = "/etc/machine-id";
  // The crash-marker file of the previous run; empty: crash protection's own.
  std::string crashMarkerPath;
  // Null: the process-wide bases facade.
  IBasesFacade* basesFacade = nullptr;
  // The scanners' crash protection; null: the process-wide one.
  crash_protection::CrashProtection* crashProtection = nullptr;
  // Makes the updater facades (the recovery after a crash while loading
  // bases runs through one). Empty: the SDK's own updater facade.
  UpdaterFacadeMaker updaterFacadeMaker;
  // Whether the constructor makes sure the process's GLib main loop runs.
  bool startMainLoop = true;
  // The roots an https update source's certificate must chain to (PEM);
  // empty: the system's roots.
  std::string tlsRootsFile;
};

// Throws std::runtime_error ("Sdk bases archive path is not specified", "Sdk
// bases unpack path is not specified", "Sdk data path not specified",
// "Failed to create folder: <path>") or oxa::CheckResultFailedException when
// the locator cannot be made. Folders are made 0700; parents must exist.
std::unique_ptr<ISdk> CreateSdk(const SdkSettings& settings);
std::unique_ptr<ISdk> CreateSdk(const SdkSettings& settings, const SdkEnvironment& environment);

}  // namespace zemsdk
