// The scanner: walks the configured paths with the file-system explorer and
// scans every file with the anti-virus engine on N consumer threads,
// deleting what the engine detects and reporting every step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "scanner/files_counter.h"
#include "scanner/scan_events.h"

namespace bases_storage {
class IBasesReader;
}
namespace zemsdk {
namespace crash_protection {
class CrashProtection;
}
}  // namespace zemsdk

namespace scanner {

// Scan modes.
constexpr int32_t kScanEveryFile = 0;
constexpr int32_t kScanElfOnly = 1;

// Settings apply to the next start. REQUIRES: not changed while a start is
// preparing its run.
class IScannerSettings {
 public:
  virtual ~IScannerSettings() = default;
  virtual void ClearPaths() = 0;
  virtual void AddPath(const std::string& path) = 0;
  // Throws std::invalid_argument for a fragment that is not a regular
  // expression (it is then not added).
  virtual void AddExclusion(const std::string& pattern) = 0;
  virtual void SetConsumersCount(uint32_t n) = 0;
  virtual void SetRootItemSkipped(bool value) = 0;
  // 0..4 select the type bits 1, 2, 4, 8, 16; other kinds change nothing.
  virtual void SetSkipType(uint32_t kind) = 0;
};

class IScanner {
 public:
  virtual ~IScanner() = default;
  // Starts and returns at once; `observer` (may be null, must outlive the
  // run) gets every event and one OnScanCompleted. Throws what the
  // explorer's start throws ("FsExplorer is already started", "No consumers
  // provided", "Bases reader should not be null", ...).
  virtual void Start(int32_t mode, IScannerObserver* observer) = 0;
  // As Start, returning when every thread of the run has ended.
  virtual void StartAndWait(int32_t mode, IScannerObserver* observer) = 0;
  virtual void Stop() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  virtual IScannerSettings* GetSettings() = 0;
};

class IFactory {
 public:
  virtual ~IFactory() = default;
  // The destructor of a scanner neither stops nor waits for its run.
  virtual std::unique_ptr<IScanner> CreateScanner(uint32_t consumersCount) = 0;
  virtual std::unique_ptr<IFilesCounter> CreateFilesCounter() = 0;
};

// Where each start takes its bases reader; the process-wide facade's when
// empty.
using BasesReaderSource = std::function<bases_storage::IBasesReader*()>;

// The consumers' supervisors register with `protection` (not owned; must
// outlive every scanner of the factory), the process-wide crash protection
// when null.
std::unique_ptr<IFactory> CreateFactory(
    BasesReaderSource readers = {},
    zemsdk::crash_protection::CrashProtection* protection = nullptr);

}  // namespace scanner
