// bench_fs_walk [--producers N] [--no-default-exclusions] ROOT...
// Counts files and folders below the roots with the explorer's count mode and
// the scanner's exclusion pattern, and prints "<files> <folders>".
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "fs_multi_explorer/fs_explorer.h"
#include "scanner/exclusion_pattern.h"

namespace {

// Configuration the explorer reads back: producers, roots and pattern come from the fields main
// fills in from the command line, while extra paths, initial objects and consumers stay empty, the
// skip type mask is 0 and root items are reported as skipped.
class Settings : public fs_multi_explorer::IFsExplorer::ISettings {
 public:
  uint32_t GetProducersCount() override { return producers; }
  void GetRoots(std::unordered_set<std::string>& out) override { out.insert(roots.begin(), roots.end()); }
  void GetExclusionPattern(std::string& out) override { out = pattern; }
  void GetExtraPaths(std::unordered_set<std::string>&) override {}
  void GetInitialObjects(std::vector<fs_multi_explorer::IFsExplorer::Attachment>&) override {}
  uint32_t GetSkipTypeMask() override { return 0; }
  bool IsRootItemSkipped() override { return true; }
  void GetConsumers(std::vector<std::shared_ptr<fs_multi_explorer::IFsExplorer::Consumer>>&) override {}

  uint32_t producers = 1;
  std::vector<std::string> roots;
  // Starts as the scanner's pattern built from an empty list; --no-default-exclusions clears it.
  std::string pattern = scanner::BuildExclusionPattern({});
};

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The flag takes the next argument only if there is one; a trailing "--producers" falls
    // through and is added as a root. A non-numeric count parses as 0.
    if (arg == "--producers" && i + 1 < argc) {
      settings.producers = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--no-default-exclusions") {
      settings.pattern.clear();
    } else {
      // Anything else, unknown flags included, is taken as a root path.
      settings.roots.push_back(arg);
    }
  }
  if (settings.roots.empty()) {
    std::fprintf(stderr, "usage: bench_fs_walk [--producers N] [--no-default-exclusions] ROOT...\n");
    return 2;
  }
  auto explorer = fs_multi_explorer::CreateFsExplorer(settings);
  // Count mode; this call blocks until the walk ends, so the counts printed below are final.
  explorer->StartAndWait(fs_multi_explorer::kWalkModeCount, nullptr);
  std::printf("%d %d\n", explorer->GetFilesCount(), explorer->GetDirectoriesCount());
  return 0;
}
