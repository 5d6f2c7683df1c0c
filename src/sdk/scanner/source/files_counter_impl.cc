#include "files_counter_impl.h"

namespace scanner {
namespace {

// The observer of the start in progress on this thread. The explorer accepts
// a start with OnOperationStarted on the starting thread; only then does the
// observer replace that of a count still running, so a refused start leaves
// the running count's observer alone.
thread_local IFilesCounterObserver* t_starting_count_observer = nullptr;
// Whether the explorer accepted the start in progress on this thread.
thread_local bool t_run_started = false;

}  // namespace

void FilesCounterImpl::Start(IFilesCounterObserver* counter_observer) {
  t_starting_count_observer = counter_observer;
  t_run_started = false;
  try {
    explorer->Start(fs_multi_explorer::kWalkModeCount, this);
  } catch (...) {
    // Accepted, then failed before any thread of it ran (a thread could not
    // be made): no run is left to end, and the destructor must not wait for
    // one.
    if (t_run_started) EndRun();
    throw;
  }
}

void FilesCounterImpl::CountAndWait(int32_t& files, int32_t& directories) {
  t_starting_count_observer = nullptr;
  explorer->StartAndWait(fs_multi_explorer::kWalkModeCount, this);
  files = explorer->GetFilesCount();
  directories = explorer->GetDirectoriesCount();
}

void FilesCounterImpl::Stop() { explorer->Stop(); }

FilesCounterImpl::~FilesCounterImpl() {
  explorer->Stop();
  std::unique_lock<std::mutex> lock(runMutex_);
  runEnded_.wait(lock, [this] { return !running_; });
}

void FilesCounterImpl::OnOperationStarted() {
  {
    std::lock_guard<std::mutex> lock(runMutex_);
    running_ = true;
  }
  t_run_started = true;
  observer.store(t_starting_count_observer);
}

void FilesCounterImpl::OnOperationFinished() {
  IFilesCounterObserver* counted = observer.exchange(nullptr);
  if (counted != nullptr) counted->OnFilesCounted(explorer->GetFilesCount(), explorer->GetDirectoriesCount());
  // The run's last touch of this object.
  EndRun();
}

void FilesCounterImpl::EndRun() {
  std::lock_guard<std::mutex> lock(runMutex_);
  running_ = false;
  runEnded_.notify_all();
}

std::unique_ptr<IFilesCounter> CreateFilesCounter() { return std::make_unique<FilesCounterImpl>(); }

}  // namespace scanner
