/*
 * Exercises the settings store returned by GetPreferences. Each test builds a
 * PreferencesChangeSet, commits it to the store, and then checks stored values, listener calls or
 * the file on disk. The fixture gives every test a fresh store file inside its own temporary
 * folder, and its Commit helper wraps the build-then-commit sequence. RecordingListener logs each
 * notified key under a mutex and can run a hook that reads or commits from inside a notification.
 * The load tests use a FIFO to hold up the loader, and use reloads with right and wrong passwords.
 */
#include "preferences/preferences.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <mutex>

#include "preferences/preferences_change_set.h"
#include "preferences/preferences_registry.h"
#include "prefs_test_util.h"

namespace hux {
namespace {

using prefs_test::TempDir;

// Logs every key it is notified about; the mutex makes calls() return a consistent copy of the
// log.
class RecordingListener : public PreferencesListener {
 public:
  void OnPreferenceChanged(const std::string& key) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(key);
    // The hook runs while the non-recursive mutex is held, so it must not cause another
    // notification to this same listener; here the nested commit only touches "derived", which
    // this listener is not registered for.
    if (on_change_) on_change_(key);
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Optional hook run after the key is recorded; tests use it to read and commit from inside a
  // notification.
  std::function<void(const std::string&)> on_change_;

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Returns 0 when stat fails; the tests treat an unchanged inode as showing that the store did not
// rewrite its file.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class PreferencesTest : public ::testing::Test {
 protected:
  // Each test gets a store backed by a file named "store" in its own temporary folder, so nothing
  // carries over between tests.
  void SetUp() override { store_ = GetPreferences(dir_.File("store")); }
  void Commit(const std::function<void(PreferencesChangeSet&)>& edit) {
    PreferencesChangeSet changes;
    edit(changes);
    changes.Commit(store_);
  }

  TempDir dir_;
  std::shared_ptr<Preferences> store_;
};

TEST_F(PreferencesTest, OnlyRealChangesNotifyAndWrite) {
  RecordingListener listener;
  store_->AddListener(&listener, "k");
  Commit([](PreferencesChangeSet& c) { c.Set("k", 1); });
  // The first real commit must have created the file, so its inode is nonzero.
  const ino_t written = Inode(store_->main_path());
  ASSERT_NE(0u, written);

  Commit([](PreferencesChangeSet& c) { c.Set("k", 1); });  // equal: nothing
  EXPECT_EQ(written, Inode(store_->main_path()));
  EXPECT_EQ(1u, listener.calls().size());

  // 1LL is the long long alternative while 1 was int, so the value counts as changed although it
  // is numerically equal; afterwards Get<int> throws bad_get on the type mismatch, and an absent
  // key throws out_of_range instead.
  Commit([](PreferencesChangeSet& c) { c.Set("k", 1LL); });  // other alternative
  EXPECT_EQ(2u, listener.calls().size());
  EXPECT_EQ(1LL, store_->Get<long long>("k"));
  EXPECT_THROW(store_->Get<int>("k"), boost::bad_get);
  EXPECT_THROW(store_->Get<int>("missing"), std::out_of_range);
  EXPECT_NE(written, Inode(store_->main_path()));

  // NaN never equals itself, so it always counts as a change.
  Commit([](PreferencesChangeSet& c) { c.Set("k", std::nanf("")); });
  // Both NaN commits notify, taking the count from 2 to 4.
  Commit([](PreferencesChangeSet& c) { c.Set("k", std::nanf("")); });
  EXPECT_EQ(4u, listener.calls().size());

  // Removing a key that is absent is not a change, so no listener is called.
  Commit([](PreferencesChangeSet& c) { c.Remove("not there"); });
  EXPECT_EQ(4u, listener.calls().size());
}

// Only the last edit of each key in one change set counts: "a" is set and then removed, so it ends
// absent, while "b" is removed and then set, so it ends as "back".
TEST_F(PreferencesTest, LastEditOfAKeyWins) {
  Commit([](PreferencesChangeSet& c) {
    c.Set("a", 1);
    c.Set("b", 2);
  });
  Commit([](PreferencesChangeSet& c) {
    c.Set("a", 10);
    c.Remove("a");
    c.Remove("b");
    c.SetString("b", "back");
  });
  EXPECT_FALSE(store_->Contains("a"));
  EXPECT_EQ("back", store_->Get<std::string>("b"));
}

// A listener registered twice for a key is called twice per change, and a listener may read the
// store and commit another change set from inside its callback.
TEST_F(PreferencesTest, ListenersAreCalledPerRegistrationAndMayCommit) {
  RecordingListener twice, other, chained;
  store_->AddListener(&twice, "k");
  store_->AddListener(&twice, "k");
  store_->AddListener(&other, "other");
  store_->AddListener(&chained, "k");
  int seen = 0;
  // When this runs the store already holds 21, and the nested commit writes 42 under "derived"
  // before the outer Commit returns.
  chained.on_change_ = [&](const std::string&) {
    seen = store_->Get<int>("k");  // the new value is visible
    PreferencesChangeSet nested;
    nested.Set("derived", seen * 2);
    nested.Commit(store_);
  };
  Commit([](PreferencesChangeSet& c) { c.Set("k", 21); });
  EXPECT_EQ(2u, twice.calls().size());
  EXPECT_TRUE(other.calls().empty());
  EXPECT_EQ(21, seen);
  EXPECT_EQ(42, store_->Get<int>("derived"));

  // RemoveListener drops both registrations of twice, and ClearListeners drops the rest, so the
  // later commits leave every count where it was.
  store_->RemoveListener(&twice);
  chained.on_change_ = nullptr;
  Commit([](PreferencesChangeSet& c) { c.Set("k", 22); });
  EXPECT_EQ(2u, twice.calls().size());
  EXPECT_EQ(2u, chained.calls().size());
  store_->ClearListeners();
  Commit([](PreferencesChangeSet& c) { c.Set("k", 23); });
  EXPECT_EQ(2u, chained.calls().size());
}

TEST(PreferencesLoadTest, ReadsWaitForTheLoad) {
  TempDir dir;
  const std::string path = dir.File("fifo");
  ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
  // The loader blocks opening the FIFO until a writer comes.
  std::shared_ptr<Preferences> store = GetPreferences(path);
  // Contains must wait for the load; opening the FIFO for writing lets the loader's open return,
  // and the close then gives it end of file, so the store loads empty.
  auto read = std::async(std::launch::async, [&] { return store->Contains("k"); });
  EXPECT_EQ(std::future_status::timeout, read.wait_for(std::chrono::milliseconds(50)));
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(std::future_status::ready, read.wait_for(std::chrono::seconds(20)));
  EXPECT_FALSE(read.get());
}

TEST(PreferencesLoadTest, ReloadReadsTheFileAgain) {
  TempDir dir;
  const std::string path = dir.File("store");
  std::shared_ptr<Preferences> store = GetPreferences(path, "pw-one");
  PreferencesChangeSet changes;
  changes.Set("k", 5);
  changes.Commit(store);
  // Reloading with the same password reads back 5, and a commit made after a reload still reaches
  // the file, as the second reload reads 6.
  store->Reload("pw-one");
  EXPECT_EQ(5, store->Get<int>("k"));
  changes.Set("k", 6);
  changes.Commit(store);  // still written after the reload
  store->Reload("pw-one");
  EXPECT_EQ(6, store->Get<int>("k"));
  store->Reload("another password");  // cannot decrypt: empty, file kept aside
  EXPECT_FALSE(store->Contains("k"));
  EXPECT_TRUE(prefs_test::Exists(path + ".damaged"));
}

}  // namespace
}  // namespace hux
