// What producers and consumer handlers see of their explorer, and the records
// they pass through its queues.
#pragma once

#include <boost/regex.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "fs_multi_explorer/fs_explorer.h"
#include "synchronized_queue.h"

namespace fs_multi_explorer {
namespace detail {

constexpr std::size_t kQueueCapacity = 300;

// A directory waiting for a producer: a root or an extra path (opened by
// its path), or a subfolder a producer listed (opened beneath its verified
// parent, identity checked).
struct ProducerItem {
  std::string path;
  uint32_t type = 0;
  bool isRoot = false;
  // Null for roots and extra paths.
  std::shared_ptr<const VerifiedFolder> folder;
};

using ItemQueue = SynchronizedQueue<std::shared_ptr<IFsExplorer::IFsItem>, kQueueCapacity, false>;
using ProducerQueue = SynchronizedQueue<ProducerItem, kQueueCapacity, false>;

class FsItemImpl : public IFsExplorer::IFsItem {
 public:
  FsItemImpl(std::string path, std::string name, uint32_t type, std::shared_ptr<FsError> error,
             IFsExplorer::Attachment attachment, std::shared_ptr<const VerifiedFolder> folder = nullptr)
      : path_(std::move(path)),
        name_(std::move(name)),
        type_(type),
        error_(std::move(error)),
        attachment_(std::move(attachment)),
        folder_(std::move(folder)) {}
  const std::string& GetPath() const override { return path_; }
  const std::string& GetName() const override { return name_; }
  uint32_t GetType() const override { return type_; }
  std::shared_ptr<FsError> GetError() const override { return error_; }
  IFsExplorer::Attachment GetAttachment() const override { return attachment_; }
  std::shared_ptr<const VerifiedFolder> GetFolder() const override { return folder_; }

 private:
  const std::string path_;
  const std::string name_;
  const uint32_t type_;
  const std::shared_ptr<FsError> error_;
  const IFsExplorer::Attachment attachment_;
  const std::shared_ptr<const VerifiedFolder> folder_;
};

// The explorer's shared state as its workers reach it. The accessors return
// values fixed for the run; the other operations are thread-safe.
class FsExplorerInterface {
 public:
  virtual ~FsExplorerInterface() = default;
  virtual const std::unordered_set<std::string>& GetRoots() = 0;
  virtual const boost::regex& GetExclusion() = 0;
  virtual const std::unordered_set<std::string>& GetExtraPaths() = 0;
  virtual int32_t GetMode() = 0;
  virtual bool IsRootItemSkipped() = 0;
  virtual uint32_t GetProducersCount() = 0;
  virtual const uint32_t& GetSkipTypeMask() = 0;
  // The last call of a consumer thread into the explorer.
  virtual void OnConsumerFinished() = 0;
  // The last call of a producer thread into the explorer.
  virtual void OnProducerFinished(int32_t directories, int32_t files) = 0;
  virtual ProducerQueue& GetProducerQueue() = 0;
  virtual ItemQueue& GetItemQueue() = 0;
  // The next directory to walk; waits while other producers may still queue
  // one. False when the walk is over or stopped.
  virtual bool NextDirectory(ProducerItem& item) = 0;
  // The next item for a consumer; false when the walk is over and the item
  // queue is drained, or when stopped.
  virtual bool NextItem(std::shared_ptr<IFsExplorer::IFsItem>& item) = 0;
  // Tells waiting producers that a directory was queued with TryPush.
  virtual void OnDirectoryQueued() = 0;
  // The run's cache of folder descriptors, shared by its producers and by the
  // folders of its items.
  virtual const std::shared_ptr<DescriptorCache>& GetDescriptorCache() = 0;
};

}  // namespace detail
}  // namespace fs_multi_explorer
