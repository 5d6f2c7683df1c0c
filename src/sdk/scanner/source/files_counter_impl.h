// The files counter over the explorer's count-only walk.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base_impl.h"
#include "scanner/files_counter.h"

namespace scanner {

class FilesCounterImpl : public BaseImpl<IFilesCounterObserver>,
                         public IFilesCounter,
                         public IFilesCounterSettings {
 public:
  FilesCounterImpl() = default;
  // Stops a count still running and waits for its end: its threads call this
  // object (and its observer) until then.
  ~FilesCounterImpl() override;

  // IFilesCounter
  void Start(IFilesCounterObserver* observer) override;
  void CountAndWait(int32_t& files, int32_t& directories) override;
  void Stop() override;
  IFilesCounterSettings* GetSettings() override { return this; }

  // IFilesCounterSettings
  void ClearPaths() override { DoClearPaths(); }
  void AddPath(const std::string& path) override { DoAddPath(path); }
  void AddExclusion(const std::string& pattern) override { DoAddExclusion(pattern); }

  // The explorer's side
  void GetConsumers(std::vector<std::shared_ptr<fs_multi_explorer::IFsExplorer::Consumer>>&) override {}
  void OnOperationStarted() override;
  void OnOperationFinished() override;

 private:
  void EndRun();

  std::mutex runMutex_;
  std::condition_variable runEnded_;
  bool running_ = false;
};

}  // namespace scanner
