// What download workers tell the run's thread: a queue of messages that
// only the run's thread executes, and the journal and download context a
// worker's transport talks to, which post into that queue.
//
// push may be called from any thread; takeAll from the run's thread only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "varno/base/progress.h"
#include "varno/http/journal.h"

namespace VARNO {

class SyncQueue {
 public:
  using Message = std::function<void()>;

  void push(Message message);
  // Waits until something is queued, then moves everything into `out`.
  void takeAll(std::deque<Message>& out);

 private:
  std::mutex mutex_;
  std::condition_variable event_;
  std::deque<Message> items_;
};

// Journal events of a worker, executed against the run's journal.
class JournalInterfaceAsync : public JournalInterface {
 public:
  JournalInterfaceAsync(SyncQueue& queue, JournalInterface& journal)
      : queue_(queue), journal_(journal) {}
  void publishMessage(UpdateResult code, const NoCaseString& text1,
                      const NoCaseString& text2) override;
  void fileDownloaded(const NoCaseString& path, uint32_t size) override;
  void fileMissing(const NoCaseString& path) override;

 private:
  SyncQueue& queue_;
  JournalInterface& journal_;
};

// A worker's download context: byte counts and transfer times travel
// through the queue; cancel requests and proxy questions go straight to the
// run's progress, which must answer them from any thread.
class AsyncDownloadProgress : public IDownloadContext {
 public:
  AsyncDownloadProgress(SyncQueue& queue, DownloadProgress& progress, uint32_t workers)
      : queue_(queue), progress_(progress), workers_(workers == 0 ? 1 : workers) {}
  void transferStarted() override;
  void transferStopped() override;
  bool requestProxyCredentials(const NoCaseString& host, uint16_t port,
                               Credentials& credentials) override {
    return progress_.requestProxyCredentials(host, port, credentials);
  }
  int32_t resolveProxy(const NoCaseString& url, std::vector<ProxySettings>& proxies) override {
    return progress_.resolveProxy(url, proxies);
  }
  void registerShutdownHandler(oxa::IObject*) override {}
  bool isCancelled() override { return progress_.isCancelled(); }
  void bytesTransferred(uint32_t bytes) override;
  void bytesTransferred(uint32_t bytes, uint64_t microseconds) override;

 private:
  SyncQueue& queue_;
  DownloadProgress& progress_;
  uint32_t workers_;
  std::chrono::steady_clock::time_point started_{};
};

}  // namespace VARNO
