// What the scanner and the files counter share: the settings they hand to
// their explorer and the explorer made over them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fs_multi_explorer/fs_explorer.h"
#include "scanner/exclusion_pattern.h"

namespace scanner {

template <class Observer>
class BaseImpl : public fs_multi_explorer::IFsExplorer::IOperationStatusObserver,
                 public fs_multi_explorer::IFsExplorer::ISettings {
 public:
  BaseImpl(const BaseImpl&) = delete;
  BaseImpl& operator=(const BaseImpl&) = delete;

  // ISettings
  uint32_t GetProducersCount() override { return producersCount; }
  void GetRoots(std::unordered_set<std::string>& roots) override { roots.insert(paths.begin(), paths.end()); }
  void GetExclusionPattern(std::string& pattern) override { pattern = BuildExclusionPattern(exclusions); }
  void GetExtraPaths(std::unordered_set<std::string>& out) override {
    out.insert(extraPaths.begin(), extraPaths.end());
  }
  void GetInitialObjects(std::vector<fs_multi_explorer::IFsExplorer::Attachment>&) override {}
  uint32_t GetSkipTypeMask() override { return skipTypeMask; }
  bool IsRootItemSkipped() override { return rootItemSkipped; }

  // IOperationStatusObserver
  void OnOperationStarted() override {}

 protected:
  BaseImpl() : explorer(fs_multi_explorer::CreateFsExplorer(*this)) {}

  void DoClearPaths() { paths.clear(); }
  void DoAddPath(const std::string& path) { paths.push_back(path); }
  void DoAddExclusion(const std::string& pattern) {
    if (exclusions.count(pattern) != 0) return;
    ValidateExclusion(pattern);
    exclusions.insert(pattern);
  }

  int32_t startMode = 0;
  // Given to a start, taken (and cleared) by the thread that ends the run.
  std::atomic<Observer*> observer{nullptr};
  std::shared_ptr<fs_multi_explorer::IFsExplorer> explorer;
  std::vector<std::string> paths;
  std::set<std::string> exclusions;
  std::vector<std::string> extraPaths;
  uint32_t skipTypeMask = 0;
  uint32_t consumersCount = 1;
  uint32_t producersCount = 1;
  bool rootItemSkipped = true;
};

}  // namespace scanner
