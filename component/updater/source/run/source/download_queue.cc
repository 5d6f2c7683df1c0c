/*
 * Lets worker threads hand journal and progress calls to a consumer as queued closures. SyncQueue
 * appends under a mutex and wakes waiters. takeAll blocks until at least one message exists, then
 * moves the whole backlog out at once. The async wrappers copy their arguments into closures that
 * refer to the wrapped journal or progress object, so those objects must outlive every queued
 * message.
 */
#include "varno/run/download_queue.h"

namespace VARNO {

void SyncQueue::push(Message message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(message));
  }
  // Notifies after the lock is released, so a woken waiter need not block on it again.
  event_.notify_all();
}

void SyncQueue::takeAll(std::deque<Message>& out) {
  std::unique_lock<std::mutex> lock(mutex_);
  event_.wait(lock, [this] { return !items_.empty(); });
  // Clearing out first means the swap leaves the queue empty instead of handing it out's old
  // contents.
  out.clear();
  out.swap(items_);
}

void JournalInterfaceAsync::publishMessage(UpdateResult code, const NoCaseString& text1,
                                           const NoCaseString& text2) {
  // Texts are captured by value, so callers may drop theirs before the message runs.
  queue_.push([&journal = journal_, code, text1, text2] {
    journal.publishMessage(code, text1, text2);
  });
}

void JournalInterfaceAsync::fileDownloaded(const NoCaseString& path, uint32_t size) {
  // The path is copied into the closure, as in publishMessage.
  queue_.push([&journal = journal_, path, size] { journal.fileDownloaded(path, size); });
}

void JournalInterfaceAsync::fileMissing(const NoCaseString& path) {
  queue_.push([&journal = journal_, path] { journal.fileMissing(path); });
}

void AsyncDownloadProgress::transferStarted() { started_ = std::chrono::steady_clock::now(); }

void AsyncDownloadProgress::transferStopped() {
  // A stop without a matching start (default time point) reports nothing.
  if (started_ == std::chrono::steady_clock::time_point{}) return;
  const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - started_)
                         .count();
  // Reset so that a second stop without a new start is a no-op.
  started_ = {};
  // Zero elapsed time is not reported.
  if (spent <= 0) return;
  // Workers overlap: each reports its share of the wall time.
  const uint64_t share = static_cast<uint64_t>(spent) / workers_;
  queue_.push([&progress = progress_, share] { progress.addTime(share); });
}

void AsyncDownloadProgress::bytesTransferred(uint32_t bytes) {
  queue_.push([&progress = progress_, bytes] { progress.bytesTransferred(bytes); });
}

void AsyncDownloadProgress::bytesTransferred(uint32_t bytes, uint64_t microseconds) {
  // Both the byte count and the measured time are forwarded unchanged.
  queue_.push([&progress = progress_, bytes, microseconds] {
    progress.bytesTransferred(bytes, microseconds);
  });
}

}  // namespace VARNO
