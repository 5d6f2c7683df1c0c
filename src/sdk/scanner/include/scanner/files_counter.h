// The files counter: walks the scan roots with the scan's exclusions and only
// counts files and folders, giving the total that scan progress is measured
// against.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace scanner {

class IFilesCounterObserver {
 public:
  // Once per started count, on the walking thread that ends it.
  virtual void OnFilesCounted(int32_t files, int32_t directories) = 0;
  virtual ~IFilesCounterObserver() = default;
};

// Settings apply to the next start. REQUIRES: not changed while a start is
// preparing its run.
class IFilesCounterSettings {
 public:
  virtual ~IFilesCounterSettings() = default;
  virtual void ClearPaths() = 0;
  virtual void AddPath(const std::string& path) = 0;
  // Adds a regular-expression fragment matched against whole paths (once per
  // distinct text). Throws std::invalid_argument for an invalid expression,
  // which is then not added.
  virtual void AddExclusion(const std::string& pattern) = 0;
};

class IFilesCounter {
 public:
  virtual ~IFilesCounter() = default;
  // Starts counting and returns at once; `observer` (may be null, must
  // outlive the count) is told the totals once, then forgotten. Throws
  // std::runtime_error "FsExplorer is already started" while a count runs;
  // that count keeps its own observer.
  virtual void Start(IFilesCounterObserver* observer) = 0;
  // Counts on the calling thread's behalf and returns the totals; tells no
  // observer.
  virtual void CountAndWait(int32_t& files, int32_t& directories) = 0;
  // Ends a running count early; its observer is still told.
  virtual void Stop() = 0;
  virtual IFilesCounterSettings* GetSettings() = 0;
};

// The destructor stops a running count and waits for its end (its observer
// is still told). REQUIRES: not destroyed from its observer's OnFilesCounted.
std::unique_ptr<IFilesCounter> CreateFilesCounter();

}  // namespace scanner
