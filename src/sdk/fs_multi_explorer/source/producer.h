// A producer walks directories on its own thread: it takes directories from
// the explorer, lists them, hands files and folders to the item queue,
// descends into subdirectories (sharing them with other producers while the
// producer queue has room) and reports errors as items. Every subfolder is
// opened beneath its verified parent (verified_folder.h); a folder that
// changed or cannot be opened is reported and skipped, and the walk goes on.
// One run only.
#pragma once

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "explorer_interface.h"
#include "fs_utils.h"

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
        controller_(controller) {
    provider_.SetDescriptorCache(explorer.GetDescriptorCache());
  }
  ProducerImpl(const ProducerImpl&) = delete;
  ProducerImpl& operator=(const ProducerImpl&) = delete;

  void Run() override {
    ProducerItem item;
    try {
      while (controller_.CanContinue()) {
        // Consumers get what is listed before this thread may wait for a
        // directory.
        Flush();
        if (!explorer_.NextDirectory(item)) break;
        current_ = item.path;
        ProcessDirectory(item);
        item = ProducerItem();
      }
    } catch (const std::bad_alloc&) {
      ReportErrorNoThrow(current_, ENOMEM);
    } catch (...) {
      ReportErrorNoThrow(current_, EIO);
    }
    FlushNoThrow();
    frames_.clear();
    explorer_.OnProducerFinished(directories_, files_);
  }

  ProviderT& GetProvider() override { return provider_; }

 private:
  // A folder being listed on this thread: its path is path_ up to `length`
  // (ending with "/"), so a deep walk keeps one path, not one per level.
  struct Frame {
    std::shared_ptr<Provider::Dir> dir;
    std::size_t length;
  };

  bool IsExcluded(const std::string& path) {
    return boost::regex_match(path, explorer_.GetExclusion());
  }

  // Walks a directory taken from the explorer and everything below it, depth
  // first, on a stack of the producer's own (not the thread's), so a deep
  // tree cannot overflow the thread's stack. A listed folder holds no
  // descriptor, so neither can it exhaust descriptors.
  void ProcessDirectory(const ProducerItem& item) {
    if (item.folder) {
      EnterSubdirectory(item.path, item.type, item.folder);
    } else {
      ProcessByPath(item.path, item.type, item.isRoot);
    }
    while (!frames_.empty()) {
      Frame& top = frames_.back();
      if (!controller_.CanContinue() || !top.dir->Next()) {
        frames_.pop_back();
        continue;
      }
      if (!top.dir->IsValid()) continue;
      // The frame may move while the entry pushes folders.
      const std::shared_ptr<Provider::Dir> dir = top.dir;
      path_.resize(top.length);
      const std::string name = dir->GetName();
      const std::string path = path_ + name;
      // One entry that fails in an unexpected way is reported; the walk goes on.
      try {
        ProcessEntry(*dir, path, name);
      } catch (const std::bad_alloc&) {
        ReportError(path, MakeFsError(ENOMEM));
      } catch (const std::exception&) {
        ReportError(path, MakeFsError(EIO));
      }
    }
  }

  // A root or an extra path: configured, so opened by its path.
  void ProcessByPath(const std::string& path, uint32_t type, bool is_root) {
    const std::string name = provider_.GetFileName(path);
    if (type & File) {
      ProcessRootFile(path, name, type);
      return;
    }
    Enter(path, name, type, is_root, nullptr, provider_.OpenDir(path));
  }

  // A subfolder recorded while its parent was listed: opened beneath the
  // verified parent, its identity checked.
  void EnterSubdirectory(const std::string& path, uint32_t type,
                         const std::shared_ptr<const VerifiedFolder>& folder) {
    Enter(path, folder->GetName(), type, false, folder->GetParent(), provider_.OpenSubDir(folder));
  }

  // Checks the opened directory, puts its own item (listed in `parent`) and
  // leaves it on the stack for ProcessDirectory to list.
  void Enter(const std::string& path, const std::string& name, uint32_t type, bool is_root,
             const std::shared_ptr<const VerifiedFolder>& parent, std::shared_ptr<Provider::Dir> dir) {
    if (!CheckDirectoryError(path, dir->GetError())) return;
    if (IsExcluded(path)) return;
    if (!(is_root && explorer_.IsRootItemSkipped())) PutItem(path, name, type, parent);
    path_.assign(path);
    if (path_.empty() || path_.back() != '/') path_ += '/';
    frames_.push_back(Frame{std::move(dir), path_.size()});
  }

  // True: go on listing the directory. A folder that cannot be opened or
  // listed is reported and skipped, and the walk goes on: renaming or
  // swapping a folder must not end a scan.
  bool CheckDirectoryError(const std::string& path, const std::shared_ptr<FsError>& error) {
    if (!error || error->GetCode() == 0) return true;
    if (!error->IsAccessDenied()) {
      ReportFolderError(path, error);
      return false;
    }
    // Unreadable: walk the first extra path that lies below it instead.
    for (const std::string& extra : explorer_.GetExtraPaths()) {
      if (extra.size() > path.size() && extra.compare(0, path.size(), path) == 0) {
        const uint32_t type = provider_.GetObjectType(extra);
        if (!QueueDirectory(ProducerItem{extra, type, false, nullptr})) ProcessByPath(extra, type, false);
        break;
      }
    }
    return false;
  }

  void ProcessEntry(Provider::Dir& dir, const std::string& path, const std::string& name) {
    const uint32_t type = dir.GetObjectType();
    if (type == StatFailed || type == NoKind) return;
    if ((type & Directory) && !(type & (Link | Other))) {
      bool allowed = false;
      try {
        allowed = provider_.IsSubDirFileSystemAllowed(dir, name, path);
      } catch (const FsException& e) {
        ReportFolderError(path, e.GetError());
        return;
      }
      if (!allowed || IsExcluded(path)) return;
      std::shared_ptr<const VerifiedFolder> folder;
      const int32_t error = provider_.IdentifySubDir(dir, name, &folder);
      if (error != 0) {
        // Not reachable from a folder that may be listed but not searched:
        // handled like a folder that cannot be opened.
        CheckDirectoryError(path, MakeFsError(error));
        return;
      }
      if (!QueueDirectory(ProducerItem{path, type, false, folder}) && controller_.CanContinue()) {
        EnterSubdirectory(path, type, folder);
      }
      return;
    }
    if (type & File) ProcessFile(path, name, type, dir.GetFolder());
  }

  // Shares the directory with the other producers while the queue has room.
  bool QueueDirectory(const ProducerItem& item) {
    if (explorer_.GetProducersCount() == 1 || !producer_queue_.TryPush(item)) return false;
    explorer_.OnDirectoryQueued();
    return true;
  }

  // A root (or extra path) that is a file: handed on with its configured
  // folder, so that consumers open it like any other file.
  void ProcessRootFile(const std::string& path, const std::string& name, uint32_t type) {
    if (IsExcluded(path)) return;
    std::shared_ptr<const VerifiedFolder> folder;
    const int32_t error = provider_.OpenFolder(ParentPath(path), &folder);
    if (error != 0) {
      ReportFolderError(path, MakeFsError(error));
      return;
    }
    PutItem(path, name, type, folder);
  }

  void ProcessFile(const std::string& path, const std::string& name, uint32_t type,
                   const std::shared_ptr<const VerifiedFolder>& folder) {
    if (IsExcluded(path)) return;
    PutItem(path, name, type, folder);
  }

  // The folder part of a path, as dirname gives it.
  static std::string ParentPath(const std::string& path) {
    const std::size_t last = path.find_last_not_of('/');
    if (last == std::string::npos) return "/";
    const std::size_t slash = path.rfind('/', last);
    if (slash == std::string::npos) return ".";
    const std::size_t end = path.find_last_not_of('/', slash);
    return end == std::string::npos ? "/" : path.substr(0, end + 1);
  }

  void PutItem(const std::string& path, const std::string& name, uint32_t type,
               const std::shared_ptr<const VerifiedFolder>& folder) {
    if (type & explorer_.GetSkipTypeMask()) return;
    if (explorer_.GetMode() != kWalkModeCount) {
      Batch().AddObject(path, name, type, folder);
      if (batch_->IsFull()) Flush();
    }
    if (type & File) ++files_;
    if (type & Directory) ++directories_;
  }

  ItemBatch& Batch() {
    if (!batch_) batch_ = std::make_unique<ItemBatch>();
    return *batch_;
  }

  // Hands the batch being filled to the consumers, waiting for room.
  void Flush() {
    if (!batch_) return;
    try {
      item_queue_.Push(std::move(batch_));
    } catch (const SyncQueueInterruptedException&) {
      // Stopped: the items are dropped.
    }
    batch_.reset();
  }

  void FlushNoThrow() {
    try {
      Flush();
    } catch (...) {
    }
  }

  // A folder that vanished (ENOENT) is skipped silently; any other failure is
  // reported.
  void ReportFolderError(const std::string& path, std::shared_ptr<FsError> error) {
    if (error->GetCode() != ENOENT) ReportError(path, std::move(error));
  }

  void ReportError(const std::string& path, std::shared_ptr<FsError> error) {
    auto item = std::make_shared<FsItemImpl>(path, std::string(), 0, std::move(error), nullptr);
    if (explorer_.GetMode() == kWalkModeCount) {
      // Nobody takes items in count mode: never wait for room.
      auto single = std::make_unique<ItemBatch>();
      single->AddItem(std::move(item));
      item_queue_.TryPush(std::move(single));
      return;
    }
    // In line with the objects listed before it.
    Batch().AddItem(std::move(item));
    if (batch_->IsFull()) Flush();
  }

  void ReportErrorNoThrow(const std::string& path, int32_t code) {
    try {
      ReportError(path, MakeFsError(code));
    } catch (...) {
    }
  }

  FsExplorerInterface& explorer_;
  ItemQueue& item_queue_;
  ProducerQueue& producer_queue_;
  ProviderT provider_;
  // Objects listed and not yet handed on.
  std::unique_ptr<ItemBatch> batch_;
  // Folders being listed on this thread, innermost last.
  std::vector<Frame> frames_;
  // The path of the innermost folder being listed, ending with "/".
  std::string path_;
  // The directory taken from the explorer, for an error that ends the run.
  std::string current_;
  OperationControllerImpl& controller_;
  int32_t directories_ = 0;
  int32_t files_ = 0;
};

}  // namespace detail
}  // namespace fs_multi_explorer
