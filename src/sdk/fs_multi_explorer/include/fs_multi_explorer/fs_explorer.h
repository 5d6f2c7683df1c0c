// The file-system explorer: walks directory trees with producer threads and
// hands every object, as an item, through a bounded queue to consumer
// threads. It knows nothing about what consumers do with the items.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "fs_multi_explorer/fs_error.h"
#include "fs_multi_explorer/object_type.h"
#include "fs_multi_explorer/operation_controller.h"
#include "fs_multi_explorer/verified_folder.h"

namespace fs_multi_explorer {

// Walk mode given to Start: count only (no items, no consumers) or consume.
constexpr int32_t kWalkModeConsume = 0;
constexpr int32_t kWalkModeCount = 1;

class IFsExplorer {
 public:
  using OperationController = detail::OperationController;
  // An initial object handed to consumers as the attachment of an item.
  using Attachment = std::shared_ptr<void>;

  class IFsItem {
   public:
    virtual ~IFsItem() = default;
    virtual const std::string& GetPath() const = 0;
    // Last path component; empty for error items and initial objects.
    virtual const std::string& GetName() const = 0;
    // Object-type bits; 0 for error items and initial objects.
    virtual uint32_t GetType() const = 0;
    // Code 0 for ordinary items; the error met for error items.
    virtual std::shared_ptr<FsError> GetError() const = 0;
    virtual Attachment GetAttachment() const = 0;
    // The verified folder the object was listed in (for a root that is a
    // file, the root's parent folder); the object is its entry GetName().
    // Null for error items, initial objects and the item of a root folder.
    // Consumers open and delete through it (regular_file.h), never by path.
    virtual std::shared_ptr<const VerifiedFolder> GetFolder() const = 0;
  };

  // Processes items on one consumer thread.
  class Consumer {
   public:
    // Called for every item this consumer takes; exceptions are swallowed.
    virtual void Consume(std::shared_ptr<IFsItem> item, OperationController& controller) = 0;
    // Called by Stop on the stopping thread, concurrently with Consume.
    virtual void OnStop() = 0;
    virtual ~Consumer() = default;
  };

  // The walk's description, read once at every start (on the starting thread).
  class ISettings {
   public:
    virtual ~ISettings() = default;
    virtual uint32_t GetProducersCount() = 0;
    virtual void GetRoots(std::unordered_set<std::string>& roots) = 0;
    // A regular expression (Perl syntax) matched against whole paths.
    virtual void GetExclusionPattern(std::string& pattern) = 0;
    // Paths inside unreadable folders that are walked instead of them.
    virtual void GetExtraPaths(std::unordered_set<std::string>& paths) = 0;
    virtual void GetInitialObjects(std::vector<Attachment>& objects) = 0;
    virtual uint32_t GetSkipTypeMask() = 0;
    // True: the root directories themselves produce no item.
    virtual bool IsRootItemSkipped() = 0;
    virtual void GetConsumers(std::vector<std::shared_ptr<Consumer>>& consumers) = 0;
  };

  class IOperationStatusObserver {
   public:
    virtual ~IOperationStatusObserver() = default;
    // On the starting thread, before any thread of the run exists.
    virtual void OnOperationStarted() = 0;
    // Once per run, on the thread of the run that ends last, after every
    // producer and consumer of the run has left its loop; the explorer may
    // be started again from here, and no lock of the explorer is held.
    virtual void OnOperationFinished() = 0;
  };

  // Starts a run and returns at once (threads detached). Throws
  // std::runtime_error "FsExplorer is already started", "Bad producers
  // count", "No consumers provided", the pattern compiler's error, or
  // FsException for thread failures; a failed start leaves the explorer
  // startable again. `observer` (may be null) must outlive the run.
  virtual void Start(int32_t mode, IOperationStatusObserver* observer) = 0;
  // As Start, but returns when every thread of the run has ended.
  virtual void StartAndWait(int32_t mode, IOperationStatusObserver* observer) = 0;
  // Ends the run early: queued work is dropped, every consumer's OnStop is
  // called, and the run still finishes with OnOperationFinished.
  virtual void Stop() = 0;
  // Threads wait at their next check until Resume or Stop.
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  // Totals of the run so far; complete once it has finished.
  virtual int32_t GetDirectoriesCount() = 0;
  virtual int32_t GetFilesCount() = 0;
  virtual ~IFsExplorer() = default;
};

// The explorer over the real file system. `settings` must outlive it; the
// owner keeps the explorer alive while a run is active. Thread-safe.
std::shared_ptr<IFsExplorer> CreateFsExplorer(IFsExplorer::ISettings& settings);

}  // namespace fs_multi_explorer
