// Settings, consumers, observers and a fault-injecting provider for explorer
// tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fs_multi_explorer/fs_explorer.h"
#include "fs_explorer_impl.h"

namespace fs_multi_explorer {
namespace testing {

// Bounds every wait in these fixtures, so a run that hangs fails its test after 20 seconds instead
// of blocking it.
constexpr auto kWaitLimit = std::chrono::seconds(20);

// A one-shot event.
class Gate {
 public:
  // The flag is set under the mutex before notifying, so a Wait that checks its predicate cannot
  // miss the opening; opening twice has no further effect.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns true once opened and false if the limit passes first; after Open, every later Wait
  // returns true at once.
  bool Wait(std::chrono::seconds limit = kWaitLimit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class Settings : public IFsExplorer::ISettings {
 public:
  // The getters append to out instead of replacing it, except GetExclusionPattern, which assigns.
  uint32_t GetProducersCount() override { return producers; }
  void GetRoots(std::unordered_set<std::string>& out) override { out.insert(roots.begin(), roots.end()); }
  void GetExclusionPattern(std::string& out) override { out = exclusion; }
  void GetExtraPaths(std::unordered_set<std::string>& out) override { out.insert(extra.begin(), extra.end()); }
  void GetInitialObjects(std::vector<IFsExplorer::Attachment>& out) override {
    out.insert(out.end(), initial.begin(), initial.end());
  }
  uint32_t GetSkipTypeMask() override { return skip_mask; }
  bool IsRootItemSkipped() override { return skip_root_items; }
  void GetConsumers(std::vector<std::shared_ptr<IFsExplorer::Consumer>>& out) override {
    out.insert(out.end(), consumers.begin(), consumers.end());
  }

  // Public fields read through the getters above; set them before an explorer is built from these
  // settings.
  uint32_t producers = 1;
  std::vector<std::string> roots;
  std::string exclusion;
  std::vector<std::string> extra;
  std::vector<IFsExplorer::Attachment> initial;
  uint32_t skip_mask = 0;
  bool skip_root_items = true;
  std::vector<std::shared_ptr<IFsExplorer::Consumer>> consumers;
};

// Everything consumed, in one place for all consumers of a run.
struct Journal {
  // Guards the four vectors; consumed and stops are atomics and are updated outside it.
  std::mutex mutex;
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  std::vector<std::pair<int32_t, std::string>> errors;
  std::vector<IFsExplorer::Attachment> attachments;
  std::atomic<int> consumed{0};
  std::atomic<int> stops{0};
};

class RecordingConsumer : public IFsExplorer::Consumer {
 public:
  // Holds only a reference, so the Journal must outlive every consumer made from it.
  explicit RecordingConsumer(Journal& journal) : journal_(journal) {}
  void Consume(std::shared_ptr<IFsExplorer::IFsItem> item, IFsExplorer::OperationController&) override {
    // Counted before the lock, so n is this item's place in the shared count across all consumers
    // of the journal.
    const int n = ++journal_.consumed;
    {
      std::lock_guard<std::mutex> lock(journal_.mutex);
      auto error = item->GetError();
      // Each item goes to one list at most: a nonzero error first, then an attachment, otherwise
      // by its type bits; an item with both File and Directory bits goes to both lists.
      if (error && error->GetCode() != 0) {
        journal_.errors.emplace_back(error->GetCode(), item->GetPath());
      } else if (item->GetAttachment()) {
        journal_.attachments.push_back(item->GetAttachment());
      } else {
        if (item->GetType() & File) journal_.files.push_back(item->GetPath());
        if (item->GetType() & Directory) journal_.dirs.push_back(item->GetPath());
      }
    }
    // Runs after the lock is released, so the callback may block or take the journal's mutex
    // itself.
    if (on_item) on_item(n);
  }
  void OnStop() override {
    ++journal_.stops;
    if (on_stop) on_stop();
  }

  std::function<void(int)> on_item;
  std::function<void()> on_stop;

 private:
  Journal& journal_;
};

class Observer : public IFsExplorer::IOperationStatusObserver {
 public:
  void OnOperationStarted() override { ++started; }
  void OnOperationFinished() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // finished is guarded by mutex_ because the predicate in WaitFinished reads it; started is
    // atomic and needs no lock.
    ++finished;
    cv_.notify_all();
  }
  // Counts add up across runs, so for the nth run of a reused explorer, pass n; returns false on
  // timeout.
  bool WaitFinished(int count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWaitLimit, [&] { return finished >= count; });
  }
  std::atomic<int> started{0};
  int Finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int finished = 0;
};

// A directory that failed to open.
class FailedDir : public detail::Provider::Dir {
 public:
  explicit FailedDir(int code) : error_(MakeFsError(code)) {}
  // Next returns false at once, so the folder lists nothing and only its error reaches the walk.
  bool Next() override { return false; }
  std::shared_ptr<FsError> GetError() override { return error_; }
  uint32_t GetObjectType() override { throw std::runtime_error("GetObjectType on null dirent"); }
  const std::string& GetName() override { return empty_; }
  const std::string& GetPath() override { return empty_; }
  bool IsValid() override { return false; }
  std::shared_ptr<const VerifiedFolder> GetFolder() override { return nullptr; }

 private:
  std::shared_ptr<FsError> error_;
  std::string empty_;
};

// The real provider, except that folders listed in Faults() fail to open
// with the given error number. Set the faults before starting a run.
class FaultyProvider : public detail::ProviderImpl {
 public:
  // A function-local static shared by every FaultyProvider; keys must match the path exactly, and
  // entries stay until a test removes them.
  static std::map<std::string, int>& Faults() {
    static std::map<std::string, int> faults;
    return faults;
  }
  // Both ways of opening are checked, so a fault hits a folder opened by its path as well as a
  // subfolder opened from its verified parent.
  std::shared_ptr<Dir> OpenDir(const std::string& path) override {
    auto it = Faults().find(path);
    if (it != Faults().end()) return std::make_shared<FailedDir>(it->second);
    return detail::ProviderImpl::OpenDir(path);
  }
  std::shared_ptr<Dir> OpenSubDir(const std::shared_ptr<const VerifiedFolder>& folder) override {
    auto it = Faults().find(folder->GetPath());
    if (it != Faults().end()) return std::make_shared<FailedDir>(it->second);
    return detail::ProviderImpl::OpenSubDir(folder);
  }
};

using FaultyExplorer =
    detail::FsExplorerImpl<detail::ProducerImpl<FaultyProvider>, FaultyProvider, detail::HandlerImpl>;

// The real provider, except that Hook() (when set) is called with the path
// of every subfolder just before it is opened: the moment a swap does the
// most harm. Set the hook before starting a run and clear it after.
class HookedProvider : public detail::ProviderImpl {
 public:
  static std::function<void(const std::string&)>& Hook() {
    static std::function<void(const std::string&)> hook;
    return hook;
  }
  std::shared_ptr<Dir> OpenSubDir(const std::shared_ptr<const VerifiedFolder>& folder) override {
    // The hook runs synchronously on the walking thread before the real open, so whatever it
    // changes on disk is what that open finds.
    if (Hook()) Hook()(folder->GetPath());
    return detail::ProviderImpl::OpenSubDir(folder);
  }
};

using HookedExplorer =
    detail::FsExplorerImpl<detail::ProducerImpl<HookedProvider>, HookedProvider, detail::HandlerImpl>;

}  // namespace testing
}  // namespace fs_multi_explorer
