// A producer walks directories on its own thread: it takes directories from
// the explorer, lists them, hands files and folders to the item queue,
// descends into subdirectories (sharing them with other producers while the
// producer queue has room) and reports errors as items. One run only.
#pragma once

#include <climits>
#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "fs_multi_explorer/explorer_interface.h"
#include "fs_multi_explorer/fs_utils.h"

namespace fs_multi_explorer {
namespace detail {

template <class ProviderT>
class Producer {
 public:
  virtual ~Producer() = default;
  // The thread body.
  virtual void Run() = 0;
  virtual ProviderT& GetProvider() = 0;
};

template <class ProviderT>
class ProducerImpl : public Producer<ProviderT> {
 public:
  ProducerImpl(FsExplorerInterface& explorer, OperationControllerImpl& controller)
      : explorer_(explorer),
        item_queue_(explorer.GetItemQueue()),
        producer_queue_(explorer.GetProducerQueue()),
        controller_(controller) {}
  ProducerImpl(const ProducerImpl&) = delete;
  ProducerImpl& operator=(const ProducerImpl&) = delete;

  void Run() override {
    ProducerItem item;
    std::string current;
    try {
      no_error_ = FsUtilsImpl().MakeError(0);
      while (!stop_after_error_ && controller_.CanContinue() && explorer_.NextDirectory(item)) {
        current = item.path;
        ProcessDirectory(item.path, provider_.GetFileName(item.path), item.type, item.isRoot);
      }
    } catch (const std::bad_alloc&) {
      ReportErrorNoThrow(current, ENOMEM);
    } catch (...) {
      ReportErrorNoThrow(current, EIO);
    }
    open_.clear();
    explorer_.OnProducerFinished(directories_, files_);
  }

  ProviderT& GetProvider() override { return provider_; }

 private:
  bool IsExcluded(const std::string& path) {
    return boost::regex_match(path, explorer_.GetExclusion());
  }

  // Walks the directory and everything below it, depth first. The open
  // folders are kept on a stack of the producer's own, not the thread's, so a
  // deep tree cannot overflow the thread's stack.
  void ProcessDirectory(const std::string& path, const std::string& name, uint32_t type,
                        bool is_root) {
    EnterDirectory(path, name, type, is_root, nullptr);
    while (!open_.empty()) {
      Provider::Dir& dir = *open_.back();
      if (stop_after_error_ || !controller_.CanContinue() || !dir.Next()) {
        open_.pop_back();
        continue;
      }
      if (dir.IsValid()) ProcessEntry(dir.GetPath(), dir.GetName(), dir.GetObjectType(), dir);
    }
  }

  // Opens the directory, puts its own item and leaves it on the stack of open
  // folders for ProcessDirectory to list; a file is handed on at once.
  // `parent`: the open folder the directory was listed in, if any.
  void EnterDirectory(const std::string& path, const std::string& name, uint32_t type,
                      bool is_root, Provider::Dir* parent) {
    if (type & File) {
      ProcessFile(path, name, type);
      return;
    }
    auto dir = parent != nullptr ? provider_.OpenSubDir(*parent, name, path) : provider_.OpenDir(path);
    if (!CheckDirectoryError(path, dir->GetError())) return;
    if (IsExcluded(path)) return;
    if (!(is_root && explorer_.IsRootItemSkipped())) PutItem(path, name, type);
    open_.push_back(std::move(dir));
  }

  // True: go on listing the directory.
  bool CheckDirectoryError(const std::string& path, const std::shared_ptr<FsError>& error) {
    if (!error || error->GetCode() == 0) return true;
    if (!error->IsAccessDenied()) {
      if (error->GetCode() != ENOENT) ReportError(path, error);
      return false;
    }
    // Unreadable: walk the first extra path that lies below it instead.
    for (const std::string& extra : explorer_.GetExtraPaths()) {
      if (extra.size() > path.size() && extra.compare(0, path.size(), path) == 0) {
        ProcessSubdirectory(extra, provider_.GetFileName(extra), provider_.GetObjectType(extra));
        break;
      }
    }
    return false;
  }

  void ProcessEntry(const std::string& path, const std::string& name, uint32_t type,
                    Provider::Dir& parent) {
    if (type == StatFailed || type == NoKind) return;
    if ((type & Directory) && !(type & (Link | Other))) {
      bool allowed = false;
      try {
        allowed = provider_.IsSubDirFileSystemAllowed(parent, name, path);
      } catch (const FsException& e) {
        ReportError(path, e.GetError());
        return;
      }
      if (allowed && !IsExcluded(path)) ProcessSubdirectory(path, name, type, &parent);
      return;
    }
    if (type & File) ProcessFile(path, name, type);
  }

  void ProcessSubdirectory(const std::string& path, const std::string& name, uint32_t type,
                           Provider::Dir* parent = nullptr) {
    // A folder too deep to open by its path stays with the producer that has
    // its parent open.
    if (explorer_.GetProducersCount() != 1 && (parent == nullptr || path.size() < PATH_MAX)) {
      if (producer_queue_.TryPush(ProducerItem{path, type, false})) {
        explorer_.OnDirectoryQueued();
        return;
      }
    }
    if (controller_.CanContinue()) EnterDirectory(path, name, type, false, parent);
  }

  void ProcessFile(const std::string& path, const std::string& name, uint32_t type) {
    if (IsExcluded(path)) return;
    PutItem(path, name, type);
  }

  void PutItem(const std::string& path, const std::string& name, uint32_t type) {
    if (type & explorer_.GetSkipTypeMask()) return;
    if (explorer_.GetMode() != kWalkModeCount) {
      try {
        item_queue_.Push(std::make_shared<FsItemImpl>(path, name, type, no_error_, nullptr));
      } catch (const SyncQueueInterruptedException&) {
        // Stopped: the item is dropped.
      }
    }
    if (type & File) ++files_;
    if (type & Directory) ++directories_;
  }

  void ReportError(const std::string& path, std::shared_ptr<FsError> error) {
    auto item = std::make_shared<FsItemImpl>(path, std::string(), 0, std::move(error), nullptr);
    stop_after_error_ = true;
    if (explorer_.GetMode() == kWalkModeCount) {
      // Nobody takes items in count mode: never wait for room.
      item_queue_.TryPush(item);
      return;
    }
    try {
      item_queue_.Push(std::move(item));
    } catch (const SyncQueueInterruptedException&) {
    }
  }

  void ReportErrorNoThrow(const std::string& path, int32_t code) {
    try {
      ReportError(path, MakeFsError(code));
    } catch (...) {
      stop_after_error_ = true;
    }
  }

  FsExplorerInterface& explorer_;
  ItemQueue& item_queue_;
  ProducerQueue& producer_queue_;
  ProviderT provider_;
  std::shared_ptr<FsError> no_error_;
  // Folders being listed on this thread, innermost last.
  std::vector<std::shared_ptr<Provider::Dir>> open_;
  OperationControllerImpl& controller_;
  int32_t directories_ = 0;
  int32_t files_ = 0;
  bool stop_after_error_ = false;
};

}  // namespace detail
}  // namespace fs_multi_explorer
