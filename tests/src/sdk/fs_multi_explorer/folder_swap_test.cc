// Walks whose folders are swapped for links, other folders or files while
// they run: nothing outside the roots is listed, handed on, read or deleted,
// and the walk goes on past every changed folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "explorer_fixtures.h"
#include "fs_multi_explorer/regular_file.h"
#include "fakes/test_tree.h"

namespace fs_multi_explorer {
namespace {

using testing::Observer;
using testing::Settings;
using TempDir = fakes::WalkableTempDir;

// Takes every item, opens every file the way a scan does and reads it.
class ReadingConsumer : public IFsExplorer::Consumer {
 public:
  struct Record {
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<std::string> contents;
    std::vector<std::pair<int32_t, std::string>> errors;
    std::vector<int32_t> open_errors;
  };

  explicit ReadingConsumer(Record& record) : record_(record) {}

  void Consume(std::shared_ptr<IFsExplorer::IFsItem> item, IFsExplorer::OperationController&) override {
    std::shared_lock<std::shared_mutex> held;
    if (gate != nullptr) held = std::shared_lock<std::shared_mutex>(*gate);
    if (before_open) before_open(*item);
    const auto error = item->GetError();
    if (error && error->GetCode() != 0) {
      std::lock_guard<std::mutex> lock(record_.mutex);
      record_.errors.emplace_back(error->GetCode(), item->GetPath());
      return;
    }
    std::string content;
    int32_t open_error = 0;
    if (item->GetType() == File) {
      int fd = -1;
      FileId scanned;
      open_error = OpenItemFile(*item, &fd, &scanned);
      if (open_error == 0) {
        char buffer[32];
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        close(fd);
        content.assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
        if (after_read) after_read(*item, scanned);
      }
    }
    std::lock_guard<std::mutex> lock(record_.mutex);
    record_.names.push_back(item->GetName());
    if (!content.empty()) record_.contents.push_back(content);
    if (open_error != 0) record_.open_errors.push_back(open_error);
  }
  void OnStop() override {}

  std::function<void(const IFsExplorer::IFsItem&)> before_open;
  std::function<void(const IFsExplorer::IFsItem&, const FileId&)> after_read;
  // Held shared for each item; a test that must see no folder pinned by a
  // consumer takes it exclusively.
  std::shared_mutex* gate = nullptr;

 private:
  Record& record_;
};

bool Outside(const std::string& text) { return text.find("OUTSIDE") != std::string::npos; }

// Nothing listed or read came from outside the root.
void ExpectNothingOutside(const ReadingConsumer::Record& record) {
  for (const auto& name : record.names) EXPECT_FALSE(Outside(name)) << name;
  for (const auto& content : record.contents) EXPECT_FALSE(Outside(content)) << content;
}

int CountNamed(const ReadingConsumer::Record& record, const std::string& prefix) {
  int n = 0;
  for (const auto& name : record.names) n += name.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
  return n;
}

void Rename(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) std::perror(("rename " + from).c_str());
}

// R/k0..k3/keep0..9, R/V/{g, W/w0..w19}; O/{OUTSIDE-g, W/OUTSIDE-w0..19},
// files holding "inside" or "OUTSIDE".
void BuildSwapTree(const TempDir& tmp) {
  fakes::MakeDir(tmp / "R");
  for (int k = 0; k < 4; ++k) {
    const std::string dir = tmp / ("R/k" + std::to_string(k));
    fakes::MakeDir(dir);
    for (int f = 0; f < 10; ++f) fakes::MakeFile(dir + "/keep" + std::to_string(f), "inside");
  }
  fakes::MakeDir(tmp / "R/V");
  fakes::MakeFile(tmp / "R/V/g", "inside");
  fakes::MakeDir(tmp / "R/V/W");
  fakes::MakeDir(tmp / "O");
  fakes::MakeFile(tmp / "O/OUTSIDE-g", "OUTSIDE");
  fakes::MakeDir(tmp / "O/W");
  for (int f = 0; f < 20; ++f) {
    fakes::MakeFile(tmp / ("R/V/W/w" + std::to_string(f)), "inside");
    fakes::MakeFile(tmp / ("O/W/OUTSIDE-w" + std::to_string(f)), "OUTSIDE");
  }
}

// A folder swapped between the listing that saw it and its opening is never
// entered: a link, another folder or a file in its place is reported and
// skipped, a vanished one skipped silently, and the rest of the tree is
// walked. Queued folders (several producers) are opened beneath their
// verified parent, so a parent swapped for a link leads nowhere either.
TEST(FolderSwap, SwappedFolderIsNeverEntered) {
  struct Case {
    const char* opened;  // the folder whose opening triggers the swap
    const char* change;
    bool evict;          // the run's idle descriptors closed at the swap
    int32_t error;       // reported for `opened`; 0: none
    int walked_w;        // files of V/W handed on
  } cases[] = {
      {"R/V", "V to link", false, ELOOP, 0},
      {"R/V", "V to folder", false, ESTALE, 0},
      {"R/V", "V to file", false, ENOTDIR, 0},
      {"R/V", "V gone", false, 0, 0},
      {"R/V/W", "V to link", false, 0, 20},  // W opened beneath V's open descriptor
      {"R/V/W", "V to link", true, ELOOP, 0},
      {"R/V/W", "W to link", true, ELOOP, 0},
  };
  for (const Case& c : cases) {
    for (uint32_t producers : {1u, 4u}) {
      SCOPED_TRACE(::testing::Message() << "opening " << c.opened << ", " << c.change
                                        << (c.evict ? ", evicted" : "") << ", " << producers << " producers");
      TempDir tmp;
      BuildSwapTree(tmp);
      Settings settings;
      settings.producers = producers;
      settings.roots = {tmp / "R"};
      ReadingConsumer::Record record;
      // A consumer opening V's file pins V's descriptor, which eviction then
      // keeps open: the swap happens while no consumer is inside an item.
      std::shared_mutex gate;
      for (int i = 0; i < 4; ++i) {
        auto consumer = std::make_shared<ReadingConsumer>(record);
        consumer->gate = &gate;
        settings.consumers.push_back(consumer);
      }
      testing::HookedExplorer explorer(settings);
      const std::string opened = tmp / c.opened;
      const std::string change = c.change;
      std::atomic<int> fired{0};
      testing::HookedProvider::Hook() = [&](const std::string& path) {
        if (path != opened || fired++ != 0) return;
        std::unique_lock<std::shared_mutex> no_consumer(gate);
        const std::string V = tmp / "R/V";
        const std::string target = change == "W to link" ? V + "/W" : V;
        Rename(target, target + ".old");
        if (change == "V to link") fakes::MakeSymlink(tmp / "O", V);
        if (change == "W to link") fakes::MakeSymlink(tmp / "O/W", V + "/W");
        if (change == "V to folder") {
          fakes::MakeDir(V);
          fakes::MakeFile(V + "/OUTSIDE-planted", "OUTSIDE");
        }
        if (change == "V to file") fakes::MakeFile(V, "OUTSIDE");
        if (c.evict) explorer.GetDescriptorCache()->Trim();
      };
      Observer observer;
      explorer.StartAndWait(kWalkModeConsume, &observer);
      testing::HookedProvider::Hook() = nullptr;

      EXPECT_EQ(fired.load(), 1);
      EXPECT_EQ(observer.Finished(), 1);
      ExpectNothingOutside(record);
      EXPECT_EQ(CountNamed(record, "keep"), 40);
      EXPECT_EQ(CountNamed(record, "w"), c.walked_w);
      if (c.error == 0) {
        EXPECT_TRUE(record.errors.empty());
      } else {
        ASSERT_EQ(record.errors.size(), 1u);
        EXPECT_EQ(record.errors[0], std::make_pair(c.error, opened));
      }
    }
  }
}

// A consumer opens and deletes files only beneath the folder the walk
// verified: once that folder is swapped for a link to a folder of files with
// the same names, every open and every delete either reaches the file that
// was listed or fails; the files the link leads to are never read or deleted.
TEST(FolderSwap, ConsumersNeverReadOrDeleteThroughASwappedFolder) {
  for (bool evict : {false, true}) {
    SCOPED_TRACE(evict ? "evicted" : "cached");
    TempDir tmp;
    fakes::MakeDir(tmp / "R");
    fakes::MakeDir(tmp / "R/P");
    fakes::MakeDir(tmp / "O");
    for (int f = 0; f < 1000; ++f) {
      fakes::MakeFile(tmp / ("R/P/f" + std::to_string(f)), "inside");
      fakes::MakeFile(tmp / ("O/f" + std::to_string(f)), "OUTSIDE");
    }
    Settings settings;
    settings.roots = {tmp / "R"};
    ReadingConsumer::Record record;
    std::atomic<int> deleted{0}, refused{0};
    std::once_flag swapped;
    testing::HookedExplorer explorer(settings);
    for (int i = 0; i < 4; ++i) {
      auto consumer = std::make_shared<ReadingConsumer>(record);
      consumer->before_open = [&](const IFsExplorer::IFsItem& item) {
        if (item.GetType() != File) return;
        std::call_once(swapped, [&] {
          Rename(tmp / "R/P", tmp / "R/P.old");
          fakes::MakeSymlink(tmp / "O", tmp / "R/P");
          // Evicted: every open has to reach the folder again from the root.
          if (evict) explorer.GetDescriptorCache()->Trim();
        });
      };
      consumer->after_read = [&](const IFsExplorer::IFsItem& item, const FileId& scanned) {
        (DeleteItemFile(item, scanned) == 0 ? deleted : refused)++;
      };
      settings.consumers.push_back(consumer);
    }
    Observer observer;
    explorer.StartAndWait(kWalkModeConsume, &observer);
    EXPECT_EQ(observer.Finished(), 1);
    ExpectNothingOutside(record);
    EXPECT_EQ(CountNamed(record, "f"), 1000);
    // Every file was opened after the swap: through the folder's descriptor
    // still open (the listed files), or not at all.
    EXPECT_EQ(record.contents.size(), evict ? 0u : 1000u);
    EXPECT_EQ(record.open_errors, std::vector<int32_t>(evict ? 1000 : 0, ELOOP));
    EXPECT_EQ(deleted.load(), static_cast<int>(record.contents.size()));
    for (int f = 0; f < 1000; ++f) {
      struct stat st;
      ASSERT_EQ(lstat((tmp / ("O/f" + std::to_string(f))).c_str(), &st), 0) << f;
    }
  }
}

// Files and folders are created, deleted, renamed and swapped for links to
// an outside folder while 4 producers and 8 consumers walk the tree again and
// again: no run lists, hands on, reads or deletes anything outside, none
// crashes or hangs, and every run ends with exactly one notice.
TEST(FolderSwap, ChurnNeverLeadsOutside) {
  TempDir tmp;
  const std::string R = tmp / "R";
  const std::string O = tmp / "O";
  fakes::MakeDir(R);
  fakes::MakeDir(O);
  fakes::MakeDir(O + "/OUTSIDE-dir");
  for (int f = 0; f < 20; ++f) {
    fakes::MakeFile(O + "/OUTSIDE-" + std::to_string(f), "OUTSIDE");
    fakes::MakeFile(O + "/OUTSIDE-dir/OUTSIDE-" + std::to_string(f), "OUTSIDE");
  }
  for (int d = 0; d < 8; ++d) {
    const std::string dir = R + "/s" + std::to_string(d);
    fakes::MakeDir(dir);
    fakes::MakeDir(dir + "/sub");
    for (int f = 0; f < 15; ++f) {
      fakes::MakeFile(dir + "/f" + std::to_string(f), "inside");
      fakes::MakeFile(dir + "/sub/g" + std::to_string(f), "inside");
    }
  }
  std::atomic<bool> done{false};
  std::thread churn([&] {
    std::minstd_rand random(7);
    for (unsigned n = 0; !done.load(); ++n) {
      const std::string dir = R + "/s" + std::to_string(random() % 8);
      const std::string name = std::to_string(n);
      switch (random() % 6) {
        case 0:  // a folder swapped for a link outside, and back
          if (rename(dir.c_str(), (dir + ".away").c_str()) == 0) {
            const std::string target = random() % 2 ? O : O + "/OUTSIDE-dir";
            if (symlink(target.c_str(), dir.c_str()) != 0) std::perror("symlink");
            std::this_thread::yield();
            unlink(dir.c_str());
            rename((dir + ".away").c_str(), dir.c_str());
          }
          break;
        case 1:  // a subfolder swapped for a link
          if (rename((dir + "/sub").c_str(), (dir + "/sub.away").c_str()) == 0) {
            if (symlink(O.c_str(), (dir + "/sub").c_str()) != 0) std::perror("symlink");
            std::this_thread::yield();
            unlink((dir + "/sub").c_str());
            rename((dir + "/sub.away").c_str(), (dir + "/sub").c_str());
          }
          break;
        case 2:  // files come and go
          if (FILE* file = std::fopen((dir + "/new" + name).c_str(), "w")) {
            std::fputs("inside", file);
            std::fclose(file);
          }
          unlink((dir + "/new" + std::to_string(n - 3)).c_str());
          break;
        case 3:  // folders come and go
          mkdir((dir + "/d" + name).c_str(), 0755);
          rmdir((dir + "/d" + std::to_string(n - 3)).c_str());
          break;
        case 4:  // files renamed over each other
          rename((dir + "/f" + std::to_string(random() % 15)).c_str(),
                 (dir + "/f" + std::to_string(random() % 15)).c_str());
          break;
        default:  // a folder renamed within the root
          rename((dir + "/sub").c_str(), (dir + "/sub2").c_str());
          rename((dir + "/sub2").c_str(), (dir + "/sub").c_str());
          break;
      }
    }
  });
  Settings settings;
  settings.producers = 4;
  settings.roots = {R};
  ReadingConsumer::Record record;
  for (int i = 0; i < 8; ++i) {
    auto consumer = std::make_shared<ReadingConsumer>(record);
    consumer->after_read = [&](const IFsExplorer::IFsItem& item, const FileId& scanned) {
      // Files made by the churn are deleted as detections would be.
      if (item.GetName().compare(0, 3, "new") == 0)
        static_cast<void>(DeleteItemFile(item, scanned));
    };
    settings.consumers.push_back(consumer);
  }
  std::shared_ptr<IFsExplorer> explorer = CreateFsExplorer(settings);
  Observer observer;
  constexpr int kRuns = 12;
  for (int run = 1; run <= kRuns; ++run) {
    explorer->Start(kWalkModeConsume, &observer);
    ASSERT_TRUE(observer.WaitFinished(run)) << "run " << run;
  }
  done = true;
  churn.join();
  EXPECT_EQ(observer.Finished(), kRuns);
  ExpectNothingOutside(record);
  EXPECT_GT(record.names.size(), static_cast<size_t>(kRuns) * 100);
  for (const auto& error : record.errors) EXPECT_FALSE(Outside(error.second)) << error.second;
  // Nothing outside was deleted.
  for (int f = 0; f < 20; ++f) {
    struct stat st;
    EXPECT_EQ(lstat((O + "/OUTSIDE-" + std::to_string(f)).c_str(), &st), 0);
    EXPECT_EQ(lstat((O + "/OUTSIDE-dir/OUTSIDE-" + std::to_string(f)).c_str(), &st), 0);
  }
}

}  // namespace
}  // namespace fs_multi_explorer
