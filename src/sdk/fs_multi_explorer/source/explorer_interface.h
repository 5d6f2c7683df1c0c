// What producers and consumer handlers see of their explorer, and the records
// they pass through its queues.
#pragma once

#include <boost/regex.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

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

// Items a producer hands to one consumer in one go. A queue operation per
// item had every consumer wait for the queue's lock, and items made on the
// producer's thread were freed on the consumers', each free waiting for the
// producer's heap. So a listed object travels as text (its path and name in
// one buffer of the batch) beside its verified folder, and the consumer that
// takes it makes its item; error items and initial objects travel made.
class ItemBatch {
 public:
  // Objects per batch: enough to make the queue's lock rare, few enough that
  // consumers share the last folders of a walk.
  static constexpr std::size_t kCapacity = 32;

  std::size_t Size() const { return entries_.size(); }
  bool IsFull() const { return entries_.size() >= kCapacity; }

  void AddItem(std::shared_ptr<IFsExplorer::IFsItem> item) {
    entries_.push_back(Entry{std::move(item), 0, 0, 0, 0, 0, kNoFolder});
  }

  void AddObject(const std::string& path, const std::string& name, uint32_t type,
                 const std::shared_ptr<const VerifiedFolder>& folder) {
    const std::size_t path_at = text_.size();
    text_.append(path);
    // The name is nearly always the end of the path: stored once.
    std::size_t name_at = path_at + path.size() - name.size();
    if (name.size() > path.size() ||
        path.compare(path.size() - name.size(), name.size(), name) != 0) {
      name_at = text_.size();
      text_.append(name);
    }
    std::size_t folder_at = kNoFolder;
    if (folder) {
      if (folders_.empty() || folders_.back() != folder) folders_.push_back(folder);
      folder_at = folders_.size() - 1;
    }
    entries_.push_back(Entry{nullptr, path_at, path.size(), name_at, name.size(), type, folder_at});
  }

  // The item of entry `index`, made on the calling thread; `no_error` is the
  // error of ordinary items.
  std::shared_ptr<IFsExplorer::IFsItem> Take(std::size_t index,
                                             const std::shared_ptr<FsError>& no_error);

 private:
  static constexpr std::size_t kNoFolder = static_cast<std::size_t>(-1);
  struct Entry {
    std::shared_ptr<IFsExplorer::IFsItem> item;
    std::size_t path_at;
    std::size_t path_size;
    std::size_t name_at;
    std::size_t name_size;
    uint32_t type;
    std::size_t folder_at;
  };
  std::vector<Entry> entries_;
  std::string text_;
  std::vector<std::shared_ptr<const VerifiedFolder>> folders_;
};

// Bounded in batches: about as many objects wait as when they went one by one.
constexpr std::size_t kBatchQueueCapacity = 16;
using ItemQueue = SynchronizedQueue<std::unique_ptr<ItemBatch>, kBatchQueueCapacity, false>;

inline std::shared_ptr<IFsExplorer::IFsItem> ItemBatch::Take(
    std::size_t index, const std::shared_ptr<FsError>& no_error) {
  Entry& entry = entries_[index];
  if (entry.item) return std::move(entry.item);
  return std::make_shared<FsItemImpl>(
      text_.substr(entry.path_at, entry.path_size), text_.substr(entry.name_at, entry.name_size),
      entry.type, no_error, nullptr,
      entry.folder_at == kNoFolder ? nullptr : folders_[entry.folder_at]);
}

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
  // The next batch for a consumer; false when the walk is over and the item
  // queue is drained, or when stopped.
  virtual bool NextBatch(std::unique_ptr<ItemBatch>& batch) = 0;
  // Tells waiting producers that a directory was queued with TryPush.
  virtual void OnDirectoryQueued() = 0;
  // The run's cache of folder descriptors, shared by its producers and by the
  // folders of its items.
  virtual const std::shared_ptr<DescriptorCache>& GetDescriptorCache() = 0;
};

}  // namespace detail
}  // namespace fs_multi_explorer
