// bench_fs_walk [--producers N] [--consumers N] [--open] [--no-default-exclusions] ROOT...
// Walks the roots with the explorer and the scanner's exclusion pattern and
// prints "<files> <folders> <context switches>". Without --consumers it runs
// the count mode; with it, the consume mode with that many consumers, which
// take every item and, with --open, open each file beneath its verified
// folder and read its first byte, as a scan does.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "fs_multi_explorer/fs_explorer.h"
#include "fs_multi_explorer/regular_file.h"
#include "scanner/exclusion_pattern.h"

namespace {

using fs_multi_explorer::IFsExplorer;

class Consumer : public IFsExplorer::Consumer {
 public:
  explicit Consumer(bool open) : open_(open) {}
  void Consume(std::shared_ptr<IFsExplorer::IFsItem> item, IFsExplorer::OperationController&) override {
    if (!open_ || !(item->GetType() & fs_multi_explorer::File)) return;
    int fd = -1;
    if (fs_multi_explorer::OpenItemFile(*item, &fd, nullptr) != 0) return;
    char byte;
    if (read(fd, &byte, 1) < 0) std::perror("read");
    close(fd);
  }
  void OnStop() override {}

 private:
  const bool open_;
};

class Settings : public IFsExplorer::ISettings {
 public:
  uint32_t GetProducersCount() override { return producers; }
  void GetRoots(std::unordered_set<std::string>& out) override { out.insert(roots.begin(), roots.end()); }
  void GetExclusionPattern(std::string& out) override { out = pattern; }
  void GetExtraPaths(std::unordered_set<std::string>&) override {}
  void GetInitialObjects(std::vector<IFsExplorer::Attachment>&) override {}
  uint32_t GetSkipTypeMask() override { return 0; }
  bool IsRootItemSkipped() override { return true; }
  void GetConsumers(std::vector<std::shared_ptr<IFsExplorer::Consumer>>& out) override {
    out.insert(out.end(), consumers.begin(), consumers.end());
  }

  uint32_t producers = 1;
  std::vector<std::string> roots;
  std::string pattern = scanner::BuildExclusionPattern({});
  std::vector<std::shared_ptr<IFsExplorer::Consumer>> consumers;
};

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  unsigned consumers = 0;
  bool open = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--producers" && i + 1 < argc) {
      settings.producers = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--consumers" && i + 1 < argc) {
      consumers = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--open") {
      open = true;
    } else if (arg == "--no-default-exclusions") {
      settings.pattern.clear();
    } else {
      settings.roots.push_back(arg);
    }
  }
  if (settings.roots.empty()) {
    std::fprintf(stderr,
                 "usage: bench_fs_walk [--producers N] [--consumers N] [--open] [--no-default-exclusions] "
                 "ROOT...\n");
    return 2;
  }
  for (unsigned i = 0; i < consumers; ++i) settings.consumers.push_back(std::make_shared<Consumer>(open));
  auto explorer = fs_multi_explorer::CreateFsExplorer(settings);
  explorer->StartAndWait(consumers == 0 ? fs_multi_explorer::kWalkModeCount : fs_multi_explorer::kWalkModeConsume,
                         nullptr);
  struct rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%d %d %ld\n", explorer->GetFilesCount(), explorer->GetDirectoriesCount(),
              usage.ru_nvcsw + usage.ru_nivcsw);
  return 0;
}
