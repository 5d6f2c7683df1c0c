#include "preferences/preferences_registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "crypto_device.h"
#include "fakes/shell_command.h"
#include "preferences/preferences_change_set.h"
#include "preferences_log.h"
#include "preferences_manager.h"
#include "prefs_test_util.h"
#include "prefs_value_util.h"
#include "protected_preferences_storage.h"
#include "zemsdk/utils.h"

namespace hux {
namespace {

using fakes::ShellOutput;
using prefs_test::Exists;
using prefs_test::FileMode;
using prefs_test::ReadFile;
using prefs_test::TempDir;
using prefs_test::WriteFile;

// Collects what the store logs.
class LogCapture {
 public:
  LogCapture() {
    SetPreferencesLogSink([this](PreferencesLogLevel, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(text);
    });
  }
  ~LogCapture() { SetPreferencesLogSink(nullptr); }
  bool Contains(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& line : lines_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  size_t Count(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const std::string& line : lines_) count += line.find(part) != std::string::npos;
    return count;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The storage a store at `path` uses, keyed with its stored password.
ProtectedPreferencesStorage StorageOf(const std::string& path) {
  return ProtectedPreferencesStorage(path,
                                     zemsdk::utils::GetOrCreateStoredPassword(path + "-crypto"));
}

PreferenceValueMap LoadFile(const std::string& store_path, const std::string& file) {
  PreferenceValueMap values;
  StorageOf(store_path).ForPath(file)->Load(values);
  return values;
}

TEST(PreferencesRegistryTest, OneStorePerPath) {
  TempDir dir;
  const std::string path = dir.File("store");
  std::shared_ptr<Preferences> a, b;
  std::thread t1([&] { a = GetPreferences(path); });
  std::thread t2([&] { b = GetPreferences(path, "ignored"); });
  t1.join();
  t2.join();
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(GetPreferences(dir.File("other")).get(), a.get());
}

TEST(PreferencesRegistryTest, EveryKindSurvivesARestart) {
  TempDir dir;
  const std::string path = dir.File("vylst.dat");
  const PreferenceValueMap values = prefs_test::EveryKind();
  const mode_t old = ::umask(0);
  ASSERT_EQ(0, prefs_test::RunChild({"every-kind", path}));
  ::umask(old);
  EXPECT_EQ(0600u, FileMode(path));
  EXPECT_EQ(0600u, FileMode(path + "-crypto"));
  EXPECT_FALSE(Exists(path + ".backup"));
  std::shared_ptr<Preferences> store = GetPreferences(path);
  std::unique_lock<std::mutex> lock(store->value_mutex());
  store->WaitUntilLoaded(lock);
  lock.unlock();
  prefs_test::ExpectSameValues(values, LoadFile(path, path));
  EXPECT_EQ(std::numeric_limits<unsigned long long>::max(),
            store->Get<unsigned long long>("uint64.max"));
  EXPECT_EQ(std::string("a b\n\0\xff 12 x", 11), store->Get<std::string>("string.bytes"));
}

TEST(PreferencesRegistryTest, LoadsAVersion17File) {
  TempDir dir;
  const std::string path = dir.File("sdkstt.dat");
  {
    const std::string text = prefs_test::kVersion17Archive;
    crypto::CryptoDevice device(path, O_WRONLY | O_CREAT | O_TRUNC,
                                ProtectedPreferencesStorage::DeriveFileKey(
                                    zemsdk::utils::GetOrCreateStoredPassword(path + "-crypto")),
                                0600);
    device.write(text.data(), static_cast<std::streamsize>(text.size()));
    device.close();
  }
  std::shared_ptr<Preferences> store = GetPreferences(path);
  EXPECT_EQ(-42, store->Get<int>("a"));
  EXPECT_EQ(1.5f, store->Get<float>("c"));
  EXPECT_EQ(0.1, store->Get<double>("d"));
  EXPECT_EQ((std::vector<std::string>{"x", "", "a b c"}),
            store->Get<std::vector<std::string>>("h"));
  EXPECT_FALSE(Exists(path + ".damaged"));
}

TEST(PreferencesRegistryTest, DamagedMainFileGivesWayToTheBackup) {
  TempDir dir;
  LogCapture log;
  const std::string path = dir.File("store");
  StorageOf(path).Save({{"k", std::string("new")}});
  StorageOf(path).ForPath(path + ".backup")->Save({{"k", std::string("old")}});
  std::string damaged = ReadFile(path);
  damaged[60] ^= 0x40;
  damaged.resize(damaged.size() - 10);
  WriteFile(path, damaged);

  std::shared_ptr<Preferences> store = GetPreferences(path);
  EXPECT_EQ("old", store->Get<std::string>("k"));
  EXPECT_EQ(damaged, ReadFile(path + ".damaged"));  // kept, not deleted
  EXPECT_TRUE(log.Contains("moved unreadable " + path));
  EXPECT_TRUE(Exists(path + ".backup"));

  PreferencesChangeSet changes;
  changes.Set("k2", 2);
  changes.Commit(store);
  EXPECT_FALSE(Exists(path + ".backup"));
  const PreferenceValueMap saved = LoadFile(path, path);
  EXPECT_EQ("old", boost::get<std::string>(saved.at("k")));
  EXPECT_EQ(2, boost::get<int>(saved.at("k2")));
}

TEST(PreferencesRegistryTest, IntactMainFileWinsOverALeftoverBackup) {
  // Main files are replaced atomically, so a readable one is complete and
  // never older than a backup left by an interrupted save.
  TempDir dir;
  const std::string path = dir.File("store");
  StorageOf(path).Save({{"k", 2}});
  StorageOf(path).ForPath(path + ".backup")->Save({{"k", 1}});
  EXPECT_EQ(2, GetPreferences(path)->Get<int>("k"));
}

TEST(PreferencesRegistryTest, NothingUnreadableIsDeleted) {
  TempDir dir;
  LogCapture log;
  const std::string path = dir.File("store");
  WriteFile(path, "garbage main");
  WriteFile(path + ".backup", "garbage backup");
  std::shared_ptr<Preferences> store = GetPreferences(path);
  EXPECT_FALSE(store->Contains("k"));
  PreferencesChangeSet changes;
  changes.Set("k", 1);
  changes.Commit(store);
  EXPECT_EQ("garbage main", ReadFile(path + ".damaged"));
  EXPECT_EQ("garbage backup", ReadFile(path + ".backup.damaged"));
  EXPECT_EQ(1, boost::get<int>(LoadFile(path, path).at("k")));
  EXPECT_TRUE(log.Contains("cannot read " + path));
}

TEST(PreferencesRegistryTest, AStoreOpenedThroughALinkUsesTheTargetsPassword) {
  // Whether the target was written before the link was opened or is first
  // written through it, its values stay readable through its own path.
  for (const bool target_exists : {true, false}) {
    SCOPED_TRACE(target_exists ? "existing target" : "target written through the link");
    TempDir dir;
    ASSERT_EQ(0, ::mkdir(dir.File("real").c_str(), 0700));
    const std::string real = dir.File("real/s.dat");
    const std::string link = dir.File("l.dat");
    ASSERT_EQ(0, ::symlink("real/s.dat", link.c_str()));
    if (target_exists) StorageOf(real).Save({{"a", 1}});

    std::shared_ptr<Preferences> store = GetPreferences(link);
    EXPECT_EQ(target_exists, store->Contains("a"));
    PreferencesChangeSet changes;
    changes.Set("b", 2);
    changes.Commit(store);

    const PreferenceValueMap values = LoadFile(real, real);
    EXPECT_EQ(target_exists ? 2u : 1u, values.size());
    EXPECT_EQ(1u, values.count("b"));
    EXPECT_FALSE(Exists(real + ".damaged"));
    EXPECT_FALSE(Exists(link + "-crypto"));
    EXPECT_EQ(2, GetPreferences(real)->Get<int>("b"));
  }
}

TEST(PreferencesRegistryTest, AThrowingListenerDoesNotStopTheSave) {
  TempDir dir;
  const std::string path = dir.File("store");
  std::shared_ptr<Preferences> store = GetPreferences(path);
  struct Throwing : PreferencesListener {
    void OnPreferenceChanged(const std::string&) override { throw std::runtime_error("busy"); }
  } listener;
  store->AddListener(&listener, "k");
  PreferencesChangeSet changes;
  changes.Set("k", 1);
  EXPECT_THROW(changes.Commit(store), std::runtime_error);
  EXPECT_EQ(1, boost::get<int>(LoadFile(path, path).at("k")));
  changes.Set("k", 2);
  EXPECT_THROW(changes.CommitAsync(store), std::runtime_error);
  EXPECT_EQ(2, store->Get<int>("k"));
  store->RemoveListener(&listener);
  changes.Set("k", 3);
  changes.Commit(store);  // newer than the queued request, which is then skipped
}

TEST(PreferencesRegistryTest, ACommitThatChangesNothingWritesNothingAfterAFailedSave) {
  TempDir dir;
  LogCapture log;
  const std::string path = dir.File("store");
  std::shared_ptr<Preferences> store = GetPreferences(path);
  PreferencesChangeSet changes;
  changes.Set("k", 1);
  changes.Commit(store);
  // A folder in place of the main file: its backup copy, and so the save, fails.
  ASSERT_EQ(0, ::rename(path.c_str(), (path + ".saved").c_str()));
  ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
  changes.Set("k", 2);
  changes.Commit(store);
  EXPECT_TRUE(log.Contains("cannot back up before saving"));
  EXPECT_EQ(1u, log.Count("cannot back up"));
  changes.Set("k", 2);
  changes.Commit(store);
  EXPECT_EQ(1u, log.Count("cannot back up"));

  // Once the file is back, the next change writes everything.
  ASSERT_EQ(0, ::rmdir(path.c_str()));
  ASSERT_EQ(0, ::rename((path + ".saved").c_str(), path.c_str()));
  changes.Set("other", 3);
  changes.Commit(store);
  const PreferenceValueMap saved = LoadFile(path, path);
  EXPECT_EQ(2, boost::get<int>(saved.at("k")));
  EXPECT_EQ(3, boost::get<int>(saved.at("other")));
}

TEST(PreferencesRegistryTest, APasswordThatCannotBeKeptLeavesTheFilesAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::string& side_file)> damage;
  } const cases[] = {
      {"short key file", [](const std::string& f) { WriteFile(f, "12345"); }},
      {"unreadable key file",
       [](const std::string& f) {
         ASSERT_EQ(0, ::unlink(f.c_str()));
         ASSERT_EQ(0, ::mkdir(f.c_str(), 0700));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogCapture log;
    const std::string path = dir.File("store");
    const std::string side_file = path + "-crypto";
    StorageOf(path).Save({{"k", 1}});
    const std::string side = ReadFile(side_file);
    const std::string before = ReadFile(path);
    c.damage(side_file);

    std::shared_ptr<Preferences> store = GetPreferences(path);
    EXPECT_FALSE(store->Contains("k"));
    PreferencesChangeSet changes;
    changes.Set("k", 2);
    changes.Commit(store);
    EXPECT_EQ(2, store->Get<int>("k"));
    EXPECT_EQ(before, ReadFile(path));
    EXPECT_FALSE(Exists(path + ".damaged"));
    EXPECT_FALSE(Exists(path + ".backup"));
    EXPECT_TRUE(log.Contains("cannot be read back from its key file"));

    // With the key file repaired, the old content is all there.
    ShellOutput("rm -rf '" + side_file + "'");
    WriteFile(side_file, side);
    EXPECT_EQ(1, boost::get<int>(LoadFile(path, path).at("k")));
  }
}

TEST(PreferencesRegistryTest, RemovingTheLastKeyIsSaved) {
  TempDir dir;
  const std::string path = dir.File("store");
  std::shared_ptr<Preferences> store = GetPreferences(path);
  PreferencesChangeSet changes;
  changes.Set("only", 1);
  changes.Commit(store);
  changes.Remove("only");
  changes.Commit(store);
  EXPECT_TRUE(LoadFile(path, path).empty());
}

TEST(PreferencesRegistryTest, RacingCommitsLeaveTheNewestSnapshotInTheFile) {
  TempDir dir;
  const std::string path = dir.File("store");
  std::shared_ptr<Preferences> store = GetPreferences(path);
  auto writer = [&](int id, bool async) {
    PreferencesChangeSet changes;
    for (int i = 0; i < 40; ++i) {
      changes.Set("w" + std::to_string(id), i);
      changes.Set("shared", id * 1000 + i);
      if (async)
        changes.CommitAsync(store);
      else
        changes.Commit(store);
    }
  };
  std::thread a(writer, 1, true), b(writer, 2, false), c(writer, 3, true);
  a.join();
  b.join();
  c.join();
  PreferencesChangeSet last;
  last.Set("final", true);
  last.Commit(store);  // newest revision: every queued request is older
  const PreferenceValueMap saved = LoadFile(path, path);
  EXPECT_EQ(5u, saved.size());
  EXPECT_TRUE(boost::get<bool>(saved.at("final")));
  for (const char* key : {"w1", "w2", "w3", "shared"}) {
    EXPECT_EQ(store->Get<int>(key), boost::get<int>(saved.at(key))) << key;
  }
  EXPECT_EQ(39, boost::get<int>(saved.at("w1")));
  EXPECT_EQ(39, boost::get<int>(saved.at("w3")));
}

// Holds the save thread inside a save of a store whose file is a FIFO,
// so that later requests queue up behind it.
class BlockedSaveThread {
 public:
  explicit BlockedSaveThread(const std::string& fifo) {
    // The store is loaded (no file yet) before the FIFO takes the file's
    // place, so the save thread is the only one ever to open it: it does so
    // to keep a backup before saving, and waits there for a writer.
    EXPECT_FALSE(GetPreferences(fifo)->Contains("x"));
    EXPECT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    SaveRequest request;
    request.main_path = fifo;
    request.backup_path = fifo + ".backup";
    request.snapshot = {{"x", 1}};
    request.changed = true;
    request.revision = 1;
    PreferencesManager::Instance().Enqueue(request);
    // Returns only once the save thread has taken this request and opened the
    // FIFO: a writer can open it without blocking only while a reader has it
    // open. Holding the write end keeps the reader waiting for its end of file,
    // so requests queued from here on are all behind the blocked one.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((writer_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
           errno == ENXIO && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(writer_, 0) << "the save thread never opened " << fifo;
  }
  ~BlockedSaveThread() { Release(); }
  void Release() {
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }

 private:
  int writer_ = -1;
};

// Counts renames onto a file name in a folder (each save is one).
class RenameCounter {
 public:
  RenameCounter(const std::string& folder, std::string name) : name_(std::move(name)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO), 0);
  }
  ~RenameCounter() { ::close(fd_); }
  // Waits until at least `count` renames were seen (or the timeout passed).
  int WaitFor(int count, std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (seen_ < count && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 100);
      Drain();
    }
    Drain();
    return seen_;
  }

 private:
  void Drain() {
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        if (event->len > 0 && name_ == event->name) ++seen_;
        p += sizeof(inotify_event) + event->len;
      }
    }
  }
  std::string name_;
  int fd_ = -1;
  int seen_ = 0;
};

// One test, since stopping the save thread is for the whole process.
TEST(PreferencesManagerTest, QueuedCommitsEndInOneWriteAndWaitingAndStopFlushThem) {
  TempDir dir;
  const std::string path = dir.File("store");
  std::shared_ptr<Preferences> store = GetPreferences(path);
  PreferencesChangeSet changes;
  {
    // Waiting for the queue returns once what was queued is on disk.
    BlockedSaveThread blocked(dir.File("fifo-wait"));
    changes.Set("k", -1);
    changes.CommitAsync(store);
    int written = 0;
    std::thread waiter([&] {
      WaitForQueuedSaves();
      written = boost::get<int>(LoadFile(path, path).at("k"));
    });
    blocked.Release();
    waiter.join();
    EXPECT_EQ(-1, written);
  }
  RenameCounter renames(dir.path(), "store");
  BlockedSaveThread blocked(dir.File("fifo"));
  for (int i = 1; i <= 3; ++i) {
    changes.Set("k", i);
    changes.CommitAsync(store);
  }
  EXPECT_EQ(3, store->Get<int>("k"));  // in memory at once
  std::thread stopper([] { PreferencesManager::Instance().Stop(); });
  blocked.Release();
  stopper.join();  // returns once the queue is written
  EXPECT_EQ(1, renames.WaitFor(2, std::chrono::seconds(0)));
  EXPECT_EQ(3, boost::get<int>(LoadFile(path, path).at("k")));

  // After the stop, asynchronous commits are written at once.
  changes.Set("k", 4);
  changes.CommitAsync(store);
  EXPECT_EQ(4, boost::get<int>(LoadFile(path, path).at("k")));
}

TEST(PreferencesRegistryTest, KillDuringCommitsLeavesOldOrNewValues) {
  TempDir dir;
  const std::string work = dir.File("work");
  ASSERT_EQ(0, ::mkdir(work.c_str(), 0700));
  std::mt19937 random(12345);
  constexpr int kKeys = prefs_test::kLoopKeys;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t pid =
        prefs_test::SpawnChild({"commit-loop", work + "/store", std::to_string(ready[1])});
    ASSERT_GE(pid, 0);
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(1, ::read(ready[0], &byte, 1));  // at least one commit is on disk
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    // A fresh copy of the folder, opened as a new store, as after a restart.
    const std::string copy = dir.File("copy" + std::to_string(round));
    ShellOutput("cp -a " + work + " " + copy);
    std::shared_ptr<Preferences> store = GetPreferences(copy + "/store");
    const long long i = store->Get<long long>("k0");
    ASSERT_GE(i, 1);
    for (int k = 1; k < kKeys; ++k) EXPECT_EQ(i, store->Get<long long>("k" + std::to_string(k)));
    EXPECT_EQ(prefs_test::LoopTextSize(i), store->Get<std::string>("text").size());
    EXPECT_EQ(i % 5 != 0, store->Contains("odd"));
    EXPECT_FALSE(Exists(copy + "/store.damaged"));
    EXPECT_EQ("", ShellOutput("ls " + copy + " | grep tmp || true"));  // leftovers cleaned
  }
}

}  // namespace
}  // namespace hux
