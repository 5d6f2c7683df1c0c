// fs_walk: walks roots with the file-system explorer.
//   fs_walk [--count] [--producers N] [--consumers N] [--exclude REGEX]
//           [--list] [--open] ROOT...
// Count mode prints the totals; consume mode with --list prints one
// NUL-terminated record per consumed item ("F path" for items with the File
// bit, "D path" for items with the Directory bit, "E<errno> path" for error
// items). The last record is "S files=N dirs=N finished=N". --open opens every
// file item the way a scanner does (beneath its verified folder), which must
// never block.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fs_multi_explorer/fs_explorer.h"
#include "fs_multi_explorer/regular_file.h"

namespace {

using fs_multi_explorer::IFsExplorer;

// Builds this consumer's records in its own vector; main joins all consumers' vectors after the
// run.
class RecordingConsumer : public IFsExplorer::Consumer {
 public:
  RecordingConsumer(bool list, bool open) : list_(list), open_(open) {}

  void Consume(std::shared_ptr<IFsExplorer::IFsItem> item, IFsExplorer::OperationController&) override {
    const auto error = item->GetError();
    // Error items with a nonzero code get only an E record and are not opened.
    if (error && error->GetCode() != 0) {
      if (list_) records_.push_back("E" + std::to_string(error->GetCode()) + " " + item->GetPath());
      return;
    }
    const uint32_t type = item->GetType();
    // The two type bits are tested separately, so an item carrying both gets an F and a D record.
    if (type & fs_multi_explorer::File) {
      if (list_) records_.push_back("F " + item->GetPath());
      if (open_) {
        int fd = -1;
        // A file that cannot be opened is skipped without a record; a one-byte read is enough to
        // show the open gave a usable descriptor.
        if (fs_multi_explorer::OpenItemFile(*item, &fd, nullptr) == 0) {
          char byte;
          if (read(fd, &byte, 1) < 0) std::perror("read");
          close(fd);
        }
      }
    }
    if ((type & fs_multi_explorer::Directory) && list_) records_.push_back("D " + item->GetPath());
  }
  void OnStop() override {}

  std::vector<std::string> records_;

 private:
  const bool list_;
  const bool open_;
};

// Answers the explorer's queries from plain fields. It reports no extra paths and no initial
// objects, a skip mask of 0, and skipped root items.
class Settings : public IFsExplorer::ISettings {
 public:
  uint32_t GetProducersCount() override { return producers; }
  void GetRoots(std::unordered_set<std::string>& out) override { out.insert(roots.begin(), roots.end()); }
  void GetExclusionPattern(std::string& out) override { out = exclusion; }
  void GetExtraPaths(std::unordered_set<std::string>&) override {}
  void GetInitialObjects(std::vector<IFsExplorer::Attachment>&) override {}
  uint32_t GetSkipTypeMask() override { return 0; }
  bool IsRootItemSkipped() override { return true; }
  void GetConsumers(std::vector<std::shared_ptr<IFsExplorer::Consumer>>& out) override {
    out.insert(out.end(), consumers.begin(), consumers.end());
  }

  uint32_t producers = 1;
  std::vector<std::string> roots;
  std::string exclusion;
  std::vector<std::shared_ptr<IFsExplorer::Consumer>> consumers;
};

class Observer : public IFsExplorer::IOperationStatusObserver {
 public:
  void OnOperationStarted() override {}
  void OnOperationFinished() override { ++finished; }
  std::atomic<int> finished{0};
};

int Usage() {
  std::fprintf(stderr,
               "usage: fs_walk [--count] [--producers N] [--consumers N] [--exclude REGEX] "
               "[--list] [--open] ROOT...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  bool count = false, list = false, open = false;
  unsigned consumers = 1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--count") {
      count = true;
    } else if (arg == "--list") {
      list = true;
    } else if (arg == "--open") {
      open = true;
    } else if (arg == "--producers" && i + 1 < argc) {
      // The number is not validated; "--producers 0" reaches the explorer, which refuses it, and
      // the error is printed through the catch below.
      settings.producers = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--consumers" && i + 1 < argc) {
      consumers = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--exclude" && i + 1 < argc) {
      settings.exclusion = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage();
    } else {
      settings.roots.push_back(arg);
    }
  }
  if (settings.roots.empty()) return Usage();
  std::vector<std::shared_ptr<RecordingConsumer>> recorders;
  // Count mode registers no consumers, so no records are produced and only the totals are printed.
  if (!count) {
    for (unsigned i = 0; i < consumers; ++i) {
      recorders.push_back(std::make_shared<RecordingConsumer>(list, open));
      settings.consumers.push_back(recorders.back());
    }
  }
  Observer observer;
  auto explorer = fs_multi_explorer::CreateFsExplorer(settings);
  try {
    explorer->StartAndWait(count ? fs_multi_explorer::kWalkModeCount : fs_multi_explorer::kWalkModeConsume,
                           &observer);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fs_walk: %s\n", e.what());
    return 1;
  }
  std::string out;
  // Records are grouped by consumer, not by walk order.
  for (const auto& recorder : recorders) {
    for (const auto& record : recorder->records_) {
      out += record;
      out += '\0';
    }
  }
  out += "S files=" + std::to_string(explorer->GetFilesCount()) +
         " dirs=" + std::to_string(explorer->GetDirectoriesCount()) +
         " finished=" + std::to_string(observer.finished.load());
  // The summary ends with NUL only in listing consume mode, where every record is NUL-terminated;
  // otherwise it ends the line.
  out += count || !list ? '\n' : '\0';
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
