// Download of a pass's file list: one file after another on the run's
// transport, or spread over workers with transports of their own.
#include <algorithm>

#include "varno/run/download_queue.h"
#include "varno/run/updater.h"

namespace VARNO {
namespace {

constexpr uint32_t kMaxWorkers = 10;

// These are the results for which the pass may leave the failing file's components out and go on;
// any other failure ends the pass.
bool LeavesComponentOut(UpdateResult r) {
  return r == kUpdNoPermission || r == kUpdNoSuchFile || r == kUpdFileNotOnSource ||
         r == kUpdInvalidSignature || r == kUpdIndexDamaged;
}

// Builds the key into fetched_ and fetchedParts_ from the relative URL path and the file name run
// together.
std::string KeyOf(const FileInfo& file) { return (file.relativeUrlPath + file.fileName).str(); }

// Only changed records that are not indexes are fetched here.
bool NeedsDownload(const FileInfo& file) { return !file.isIndex() && file.isChanged(); }

// Holds one parallel job's state: its own transport and checker, the records dealt to it, and what
// became of them. The job's thread writes the result fields, and the pass thread reads them only
// after every started job has ended.
struct Worker {
  Worker(SyncQueue& queue, DownloadProgress& progress, JournalInterface& journal, uint32_t count)
      : context(queue, progress, count), journal(queue, journal) {}
  AsyncDownloadProgress context;
  JournalInterfaceAsync journal;
  UserAgentHolder userAgent;
  std::unique_ptr<Transport> transport;
  std::unique_ptr<ISignatureChecker> checker;
  std::vector<FileInfo*> files;
  // Stays kUpdLogicError if the job never ran.
  UpdateResult result = kUpdLogicError;
  std::unique_ptr<FileInfo> failed;  // a copy: cascades take records out of the list
  // The records this worker downloaded in full. The worker stops at its first failure, so the
  // records after that one stay in neither list.
  std::vector<FileInfo*> finished;
};

}  // namespace

UpdateResult Updater::downloadList(PassContext& context) {
  // Reset here, so it is nonzero only when a parallel round started in this call.
  lastWorkers_ = 0;
  const UpdaterConfiguration& config = callbacks_.configuration();
  // Parallel download runs only when connections are allowed, the pass permits more than one, and
  // the transport is not a management server. The worker count is capped at kMaxWorkers.
  if (config.simultaneousConnections != 0 && pass(context.passKind()).maxConnections > 1 &&
      transport_->kind() != Address::kManagementServer) {
    bool needSequential = false;
    const UpdateResult result =
        parallelPass(context, std::min(pass(context.passKind()).maxConnections, kMaxWorkers), needSequential);
    // A failure, or a parallel pass that did all the work, ends the download here; otherwise the
    // sequential pass takes the list.
    if (result != kUpdOk || !needSequential) return result;
  }
  return sequentialPass(context);
}

UpdateResult Updater::sequentialPass(PassContext& context) {
  IProgress::IRoom& room = context.entriesRoom();
  bool restart = true;
  while (restart) {
    restart = false;
    // On each restart the remaining work is recounted, because the list may have shrunk, and added
    // to what is already done.
    room.setTotal(room.current() + static_cast<uint32_t>(std::count_if(
                                       context.files.begin(), context.files.end(), NeedsDownload)));
    for (auto& file : context.files) {
      if (!NeedsDownload(file)) continue;
      if (cancelled()) return kUpdCancelled;
      const UpdateResult result = downloadFileOnce(file);
      if (result == kUpdOk) {
        room.advance(1);
        continue;
      }
      // Returns on a result outside LeavesComponentOut, or on any failure once the index date has
      // changed. Otherwise the file's components are left out and the scan starts over.
      if (!LeavesComponentOut(result) || indexDateChanged()) return result;
      if (!leaveOut(context, file, result)) return result;
      restart = true;  // the cascade took records out of the list
      break;
    }
  }
  return kUpdOk;
}

UpdateResult Updater::parallelPass(PassContext& context, size_t limit, bool& needSequential) {
  // Each round recomputes the pending set. A new round starts only when this one left components
  // out without another failure.
  for (;;) {
    std::vector<FileInfo*> pending;
    for (auto& file : context.files) {
      if (!NeedsDownload(file)) continue;
      // Records fetched in an earlier round are not queued again. A successful one gets back the
      // location lists saved then; a failed one is skipped.
      auto done = fetched_.find(KeyOf(file));
      if (done == fetched_.end()) {
        pending.push_back(&file);
      } else if (done->second == kUpdOk) {
        file.transaction.locationLists = fetchedParts_[KeyOf(file)];
      }
    }
    const size_t n = pending.size();
    // Takes about one worker per ten pending files: 15 give 2 and 25 give 3, while 14 give 1 and
    // fall back to the sequential pass. With a limit of 10, at least 95 files are needed for 10
    // workers.
    const size_t count = std::min((n + 5) / 10, limit);
    if (n + 5 <= 9 || count < 2) {
      needSequential = true;
      return kUpdOk;
    }
    lastWorkers_ = count;
    IProgress::IRoom& room = context.entriesRoom();
    room.setTotal(room.current() + static_cast<uint32_t>(n));

    SyncQueue queue;
    std::vector<std::unique_ptr<Worker>> workers;
    for (size_t i = 0; i < count; ++i) {
      auto w = std::make_unique<Worker>(queue, progress_, journal_, static_cast<uint32_t>(count));
      w->userAgent = userAgent_;
      w->transport = makeTransport(w->context, w->journal, w->userAgent);
      w->checker = checker_->clone();
      workers.push_back(std::move(w));
    }
    // Files are dealt round-robin, so with 3 workers the fourth file goes back to the first
    // worker.
    for (size_t i = 0; i < n; ++i) workers[i % count]->files.push_back(pending[i]);

    // Copied once here and again into each job's capture, so the jobs do not touch sources_ or
    // proxies_.
    const Source source = *sources_.current();
    const std::vector<ProxySettings> proxies = proxies_;
    size_t running = 0;
    size_t ended = 0;  // counted by the finished messages, on this thread
    std::vector<std::unique_ptr<IAsyncController>> jobs;
    for (auto& owned : workers) {
      Worker* w = owned.get();
      // Runs on a thread from runAsync. Progress and the job's end go through queue as messages
      // that only the pass thread runs, so room and ended are touched only there.
      auto job = [this, w, &queue, &room, &ended, source, proxies] {
        try {
          w->result = w->transport->setSource(source, proxies);
          if (w->result == kUpdOk) {
            FileDownloader downloader(*w->transport, callbacks_, *w->checker,
                                      missingDifferences_, yield_, log_);
            downloader.setTransform(storageTransform());
            for (FileInfo* file : w->files) {
              w->result = downloader.downloadFile(*file);
              if (w->result != kUpdOk) {
                w->failed = std::make_unique<FileInfo>(*file);
                break;
              }
              w->finished.push_back(file);
              queue.push([&room] { room.advance(1); });
            }
          }
        } catch (const std::exception&) {
          w->result = kUpdLogicError;
        }
        // Pushed after success, failure or a caught std::exception, so the drain loop gets one end
        // for each such job.
        queue.push([&ended] { ++ended; });
      };
      auto controller = callbacks_.runAsync(job);
      if (controller) {
        jobs.push_back(std::move(controller));
        ++running;
      } else {
        // A job that could not start is not counted in running, and its logic error ends the pass
        // below.
        w->result = kUpdLogicError;
      }
    }
    std::deque<SyncQueue::Message> batch;
    // Runs the queued messages on this thread until every started job has reported its end.
    while (ended < running) {
      queue.takeAll(batch);
      for (auto& message : batch) message();
    }
    for (auto& job : jobs) (void)job->wait();

    UpdateResult failure = kUpdOk;
    bool leftOut = false;
    // Results are saved for all workers before any leave-out, so the next round skips what was
    // already fetched.
    for (auto& w : workers) {
      for (FileInfo* f : w->finished) {
        fetched_[KeyOf(*f)] = kUpdOk;
        fetchedParts_[KeyOf(*f)] = f->transaction.locationLists;
      }
      if (w->result != kUpdOk && w->failed != nullptr) fetched_[KeyOf(*w->failed)] = w->result;
    }
    for (auto& w : workers) {
      if (w->result == kUpdOk) continue;
      if (LeavesComponentOut(w->result)) {
        // Without a failed record, as when setSource fails, there is nothing to leave out, so the
        // result ends the pass.
        if (indexDateChanged() || w->failed == nullptr) return w->result;
        if (!leaveOut(context, *w->failed, w->result)) return w->result;
        leftOut = true;
        continue;
      }
      // Only the first other failure is kept, and it is returned after every leave-out has been
      // done.
      if (failure == kUpdOk) failure = w->result;
    }
    if (failure != kUpdOk) return failure;
    // Components were left out, so the loop runs again over the shrunk list.
    if (!leftOut) return kUpdOk;
  }
}

}  // namespace VARNO
