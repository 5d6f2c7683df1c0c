// The explorer: one run at a time, producers walking into a bounded item
// queue, consumer handlers taking items one consumer at a time.
//
// Locks: take lock (one consumer waits for an item at a time) before walk
// lock (run state, counts) before queue locks; the controller has its own.
// Worker threads hold shared references to their producer or handler, and
// their finishing call (OnProducerFinished / OnConsumerFinished) is their last
// access to the explorer, so the explorer may be started again, or destroyed,
// as soon as OnOperationFinished has been called.
#pragma once

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "explorer_interface.h"
#include "fs_multi_explorer/fs_explorer.h"
#include "producer.h"

namespace fs_multi_explorer {
namespace detail {

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Run() = 0;
};

// Runs one consumer on its thread, with an alternate signal stack of its own
// so that a crash report can still be written when the thread's stack is
// exhausted.
class HandlerImpl : public Handler {
 public:
  static constexpr std::size_t kSignalStackSize = 8192;

  HandlerImpl(FsExplorerInterface& explorer, std::shared_ptr<IFsExplorer::Consumer> consumer,
              OperationControllerImpl& controller)
      : explorer_(explorer), consumer_(std::move(consumer)), controller_(controller) {}
  HandlerImpl(const HandlerImpl&) = delete;
  HandlerImpl& operator=(const HandlerImpl&) = delete;

  void Run() override {
    stack_t stack = {};
    stack.ss_sp = signal_stack_;
    stack.ss_size = sizeof(signal_stack_);
    stack.ss_flags = 0;
    stack_t previous = {};
    if (sigaltstack(&stack, &previous) != 0) {
      // A consumer without its crash stack must not scan; there is nobody to
      // report to on this thread.
      std::fprintf(stderr, "sigstack() errno=%d\n", errno);
      std::abort();
    }
    try {
      ConsumeBatches();
    } catch (...) {
      // Out of memory making an item: this consumer ends, the others go on.
    }
    // The buffer may go with the handler once the run is over.
    sigaltstack(&previous, nullptr);
    explorer_.OnConsumerFinished();
  }

 private:
  void ConsumeBatches() {
    // Ordinary items of this thread share this thread's error record.
    const std::shared_ptr<FsError> no_error = MakeFsError(0);
    std::unique_ptr<ItemBatch> batch;
    std::size_t next = 0;
    while (controller_.CanContinue()) {
      if (!batch || next == batch->Size()) {
        batch.reset();
        next = 0;
        if (!explorer_.NextBatch(batch)) break;
        continue;
      }
      std::shared_ptr<IFsExplorer::IFsItem> item = batch->Take(next++, no_error);
      try {
        consumer_->Consume(std::move(item), controller_);
      } catch (...) {
        // A consumer's result is not used; one bad item must not end the walk.
      }
    }
  }

  FsExplorerInterface& explorer_;
  std::shared_ptr<IFsExplorer::Consumer> consumer_;
  OperationControllerImpl& controller_;
  alignas(16) char signal_stack_[kSignalStackSize] = {};
};

template <class ProducerT, class ProviderT, class HandlerT>
class FsExplorerImpl : public IFsExplorer, public FsExplorerInterface {
 public:
  explicit FsExplorerImpl(IFsExplorer::ISettings& settings) : settings_(settings) {}
  FsExplorerImpl(const FsExplorerImpl&) = delete;
  FsExplorerImpl& operator=(const FsExplorerImpl&) = delete;

  // IFsExplorer
  void Start(int32_t mode, IOperationStatusObserver* observer) override {
    StartRun(mode, observer, /*wait=*/false);
  }
  void StartAndWait(int32_t mode, IOperationStatusObserver* observer) override {
    StartRun(mode, observer, /*wait=*/true);
  }

  void Stop() override {
    std::lock_guard<std::mutex> lock(walk_mutex_);
    walk_done_ = true;
    controller_.Stop();
    item_queue_.Interrupt();
    producer_queue_.Interrupt();
    producer_queue_.Clear();
    item_queue_.Clear();
    for (const auto& consumer : consumers_) consumer->OnStop();
    walk_changed_.notify_all();
  }

  void Pause() override { controller_.Pause(); }
  void Resume() override { controller_.Resume(); }
  int32_t GetDirectoriesCount() override { return total_directories_.load(); }
  int32_t GetFilesCount() override { return total_files_.load(); }

  // FsExplorerInterface
  const std::unordered_set<std::string>& GetRoots() override { return roots_; }
  const boost::regex& GetExclusion() override { return exclusion_; }
  const std::unordered_set<std::string>& GetExtraPaths() override { return extra_paths_; }
  int32_t GetMode() override { return mode_; }
  bool IsRootItemSkipped() override { return skip_root_items_; }
  uint32_t GetProducersCount() override { return producers_count_; }
  const uint32_t& GetSkipTypeMask() override { return skip_type_mask_; }
  ProducerQueue& GetProducerQueue() override { return producer_queue_; }
  ItemQueue& GetItemQueue() override { return item_queue_; }
  const std::shared_ptr<DescriptorCache>& GetDescriptorCache() override { return cache_; }

  void OnConsumerFinished() override {
    IOperationStatusObserver* finished = nullptr;
    {
      std::lock_guard<std::mutex> take(take_mutex_);
      std::lock_guard<std::mutex> lock(walk_mutex_);
      ++finished_consumers_;
      finished = TakeFinishLocked();
    }
    if (finished != nullptr) finished->OnOperationFinished();
  }

  void OnProducerFinished(int32_t directories, int32_t files) override {
    IOperationStatusObserver* finished = nullptr;
    {
      std::lock_guard<std::mutex> lock(walk_mutex_);
      ++finished_producers_;
      total_directories_.fetch_add(directories);
      total_files_.fetch_add(files);
      if (!walk_done_) {
        // Ended early (after an error): it queues nothing more, so it counts
        // as idle; the walk ends when nobody is left to take queued folders.
        ++idle_producers_;
        if (idle_producers_ >= producers_count_ &&
            (producer_queue_.IsEmpty() || finished_producers_ >= producers_count_)) {
          EndWalkLocked();
        } else {
          walk_changed_.notify_all();
        }
      }
      finished = TakeFinishLocked();
    }
    if (finished != nullptr) finished->OnOperationFinished();
  }

  bool NextDirectory(ProducerItem& item) override {
    std::unique_lock<std::mutex> lock(walk_mutex_);
    if (walk_done_) return false;
    if (producer_queue_.TryPop(item)) return true;
    ++idle_producers_;
    for (;;) {
      if (producer_queue_.TryPop(item)) {
        --idle_producers_;
        return true;
      }
      if (idle_producers_ >= producers_count_) {
        EndWalkLocked();
        return false;
      }
      if (walk_done_) return false;
      walk_changed_.wait(lock);
    }
  }

  bool NextBatch(std::unique_ptr<ItemBatch>& item) override {
    if (!controller_.CanContinue()) return false;
    // A batch already queued is handed out at once: only a consumer that
    // finds the queue empty needs the take and walk locks.
    if (item_queue_.TryPop(item)) return true;
    std::lock_guard<std::mutex> take(take_mutex_);
    bool done;
    {
      std::lock_guard<std::mutex> lock(walk_mutex_);
      done = walk_done_;
    }
    if (done && item_queue_.IsEmpty()) return false;
    try {
      item = item_queue_.Pop();
      return true;
    } catch (const SyncQueueInterruptedException&) {
      return false;
    }
  }

  void OnDirectoryQueued() override {
    std::lock_guard<std::mutex> lock(walk_mutex_);
    walk_changed_.notify_one();
  }

 private:
  void StartRun(int32_t mode, IOperationStatusObserver* observer, bool wait) {
    bool expected = false;
    if (!started_.compare_exchange_strong(expected, true)) {
      throw std::runtime_error("FsExplorer is already started");
    }
    try {
      PrepareRun(mode, observer);
      if (observer != nullptr) observer->OnOperationStarted();
      if (mode != kWalkModeCount && consumers_.empty()) {
        throw std::runtime_error("No consumers provided");
      }
      for (const std::string& root : roots_) {
        producer_queue_.PushUnbounded(
            ProducerItem{root, producers_.front()->GetProvider().GetObjectType(root), true, nullptr});
      }
      std::unique_ptr<ItemBatch> batch;
      for (auto& object : initial_objects_) {
        if (!batch) batch = std::make_unique<ItemBatch>();
        batch->AddItem(std::make_shared<FsItemImpl>(std::string(), std::string(), 0, nullptr,
                                                    std::move(object)));
        if (batch->IsFull()) item_queue_.PushUnbounded(std::move(batch));
      }
      if (batch) item_queue_.PushUnbounded(std::move(batch));
      initial_objects_.clear();
    } catch (...) {
      started_.store(false);
      throw;
    }
    LaunchThreads(mode, wait);
  }

  void PrepareRun(int32_t mode, IOperationStatusObserver* observer) {
    std::lock_guard<std::mutex> lock(walk_mutex_);
    mode_ = mode;
    observer_ = observer;
    total_directories_.store(0);
    total_files_.store(0);
    idle_producers_ = 0;
    finished_producers_ = 0;
    finished_consumers_ = 0;
    finish_reported_ = false;
    producers_count_ = settings_.GetProducersCount();
    skip_type_mask_ = settings_.GetSkipTypeMask();
    skip_root_items_ = settings_.IsRootItemSkipped();
    walk_done_ = false;
    controller_.Reset();
    item_queue_.Reset();
    producer_queue_.Reset();
    item_queue_.Clear();
    producer_queue_.Clear();
    roots_.clear();
    producers_.clear();
    extra_paths_.clear();
    consumers_.clear();
    initial_objects_.clear();
    // Handlers of earlier runs are held by their own threads while they end.
    handlers_.clear();
    if (producers_count_ == 0) throw std::runtime_error("Bad producers count");
    // A new cache per run: items of an earlier run keep theirs.
    cache_ = std::make_shared<DescriptorCache>(DescriptorCache::DefaultCapacity());
    for (uint32_t i = 0; i < producers_count_; ++i) {
      producers_.push_back(std::make_shared<ProducerT>(*this, controller_));
    }
    settings_.GetRoots(roots_);
    std::string pattern;
    settings_.GetExclusionPattern(pattern);
    exclusion_ = boost::regex(pattern);
    settings_.GetExtraPaths(extra_paths_);
    settings_.GetConsumers(consumers_);
    settings_.GetInitialObjects(initial_objects_);
    for (auto it = roots_.begin(); it != roots_.end();) {
      if (boost::regex_match(*it, exclusion_)) {
        it = roots_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void LaunchThreads(int32_t mode, bool wait) {
    std::vector<std::thread> producer_threads;
    std::vector<std::thread> consumer_threads;
    const char* failure = "Failed to create a producer thread";
    try {
      for (const auto& producer : producers_) {
        producer_threads.emplace_back([producer] { producer->Run(); });
      }
      if (mode != kWalkModeCount) {
        failure = "Failed to create a consumer thread";
        for (const auto& consumer : consumers_) {
          auto handler = std::make_shared<HandlerT>(*this, consumer, controller_);
          handlers_.push_back(handler);
          consumer_threads.emplace_back([handler] { handler->Run(); });
        }
      }
    } catch (const std::system_error& e) {
      // The run cannot finish without its threads: stop the ones that exist.
      Stop();
      for (auto& t : producer_threads) t.join();
      for (auto& t : consumer_threads) t.join();
      started_.store(false);
      throw FsException(failure, MakeFsError(e.code().value()));
    }
    if (!wait) {
      for (auto& t : producer_threads) t.detach();
      for (auto& t : consumer_threads) t.detach();
      return;
    }
    try {
      for (auto& t : producer_threads) Join(t);
      for (auto& t : consumer_threads) Join(t);
    } catch (...) {
      for (auto& t : producer_threads) if (t.joinable()) t.detach();
      for (auto& t : consumer_threads) if (t.joinable()) t.detach();
      throw;
    }
  }

  static void Join(std::thread& thread) {
    try {
      thread.join();
    } catch (const std::system_error& e) {
      if (e.code().value() != ESRCH) {
        throw FsException("Failed to join thread", MakeFsError(e.code().value()));
      }
      if (thread.joinable()) thread.detach();
    }
  }

  // REQUIRES: walk_mutex_ held.
  void EndWalkLocked() {
    walk_done_ = true;
    item_queue_.Interrupt();
    producer_queue_.Interrupt();
    walk_changed_.notify_all();
  }

  // The observer to notify when this call completes the run, else null.
  // REQUIRES: walk_mutex_ held.
  IOperationStatusObserver* TakeFinishLocked() {
    if (finish_reported_ || finished_producers_ < producers_count_) return nullptr;
    if (mode_ != kWalkModeCount && finished_consumers_ < consumers_.size()) return nullptr;
    finish_reported_ = true;
    IOperationStatusObserver* observer = observer_;
    started_.store(false);
    return observer;
  }

  IFsExplorer::ISettings& settings_;
  std::atomic<int32_t> total_directories_{0};
  std::atomic<int32_t> total_files_{0};
  uint32_t idle_producers_ = 0;
  uint32_t finished_producers_ = 0;
  uint32_t finished_consumers_ = 0;
  uint32_t producers_count_ = 0;
  bool finish_reported_ = false;
  std::shared_ptr<DescriptorCache> cache_;
  std::vector<std::shared_ptr<ProducerT>> producers_;
  std::vector<std::shared_ptr<HandlerT>> handlers_;
  // A producer blocked on the full item queue resumes when half of it is
  // taken, not for every single batch.
  ItemQueue item_queue_{kBatchQueueCapacity / 2};
  ProducerQueue producer_queue_;
  IOperationStatusObserver* observer_ = nullptr;
  std::unordered_set<std::string> roots_;
  boost::regex exclusion_;
  std::unordered_set<std::string> extra_paths_;
  std::vector<Attachment> initial_objects_;
  std::vector<std::shared_ptr<Consumer>> consumers_;
  uint32_t skip_type_mask_ = 0;
  bool skip_root_items_ = false;
  int32_t mode_ = kWalkModeConsume;
  OperationControllerImpl controller_;
  bool walk_done_ = false;
  std::mutex walk_mutex_;
  std::condition_variable walk_changed_;
  std::mutex take_mutex_;
  std::atomic<bool> started_{false};
};

using DefaultFsExplorer = FsExplorerImpl<ProducerImpl<ProviderImpl>, ProviderImpl, HandlerImpl>;

}  // namespace detail
}  // namespace fs_multi_explorer
