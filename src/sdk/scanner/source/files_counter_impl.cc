#include "files_counter_impl.h"

namespace scanner {

void FilesCounterImpl::Start(IFilesCounterObserver* counter_observer) {
  observer.store(counter_observer);
  explorer->Start(fs_multi_explorer::kWalkModeCount, this);
}

void FilesCounterImpl::CountAndWait(int32_t& files, int32_t& directories) {
  observer.store(nullptr);
  explorer->StartAndWait(fs_multi_explorer::kWalkModeCount, this);
  files = explorer->GetFilesCount();
  directories = explorer->GetDirectoriesCount();
}

void FilesCounterImpl::Stop() { explorer->Stop(); }

void FilesCounterImpl::OnOperationFinished() {
  IFilesCounterObserver* counted = observer.exchange(nullptr);
  if (counted != nullptr) counted->OnFilesCounted(explorer->GetFilesCount(), explorer->GetDirectoriesCount());
}

std::unique_ptr<IFilesCounter> CreateFilesCounter() { return std::make_unique<FilesCounterImpl>(); }

}  // namespace scanner
