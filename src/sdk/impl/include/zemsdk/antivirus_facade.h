// The anti-virus facade: the SDK's handle on scanning. It binds the
// process-wide bases facade and the SDK's scanner factory to the SDK's
// folders, loads the bases on the locator's thread pool and hands out
// scanners and file counters.
//
// Ownership: the facade holds one reference on the locator; the bases facade
// and the scanner factory are not owned and must outlive it (the SDK object
// owns the factory). Thread-safety: InitAsync reports on a pool thread;
// CreateScanner and CreateFilesCounter may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "oxa/object.h"
#include "scanner/scanner.h"

class IBasesFacade;

namespace zemsdk {

// The bases manifest inside the component folder.
extern const char kBasesManifestName[];  // "zembase.mft"

class IAntivirusStatusObserver {
 public:
  virtual ~IAntivirusStatusObserver() = default;
  // Called once per InitAsync, on a pool thread.
  virtual void OnInitCompleted(int status, std::string message) = 0;
};

class IAntivirusFacade {
 public:
  virtual ~IAntivirusFacade() = default;
  // Queues the loading of the bases and returns. The observer gets the bases
  // facade's result (0: loaded), -1 without a bases facade, -13 with the
  // text of a std::exception, or -2 one second after any other exception.
  // Throws oxa::CheckResultFailedException when the task cannot be queued.
  // REQUIRES: the facade and `observer` stay alive until OnInitCompleted ran.
  virtual void InitAsync(IAntivirusStatusObserver* observer) = 0;
  virtual std::unique_ptr<scanner::IScanner> CreateScanner(int count) = 0;
  virtual std::unique_ptr<scanner::IFilesCounter> CreateFilesCounter() = 0;
};

// `componentPath`: the folder of the prepared engine bases; `basesRoot`: the
// bases unpack folder (the engine's temporary root). `basesFacade` may be null.
std::unique_ptr<IAntivirusFacade> MakeAntivirusFacade(const std::string& componentPath,
                                                      const std::string& basesRoot,
                                                      IBasesFacade* basesFacade,
                                                      scanner::IFactory* scannerFactory,
                                                      oxa::IServiceLocator* locator);

}  // namespace zemsdk
