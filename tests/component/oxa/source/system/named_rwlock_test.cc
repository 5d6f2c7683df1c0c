/*
 * Tests named reader-writer locks made by the sync factory, where each name maps to a file
 * "oxa_lock_<name>" in the data folder and holds are flock locks on that file. The fixture gives
 * each test a fresh temporary root with a "d" folder, a locator rooted there and a factory. Holds
 * are checked from outside through a separate open of the lock file, through the flock utility and
 * through a forked child. Other tests cover name checks, a missing folder, a data-folder service,
 * running out of memory, hold counting and thread exclusion. A last test covers the in-process
 * RWLock wrappers and guards.
 */
#include "oxa/system/sync/named_rwlock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/framework_services.h"
#include "fakes/inspecting_allocator.h"
#include "fakes/recording_tracer.h"
#include "fakes/shell_command.h"
#include "fakes/test_environment.h"
#include "oxa/exceptions.h"
#include "oxa/object/factory.h"
#include "oxa/system/class_ids.h"
#include "oxa/system/environment.h"
#include "oxa/system/sync/lock_traits.h"

// Passed to posix_spawnp so the spawned flock inherits this process's environment.
extern char** environ;

namespace oxa {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kDone(10000);   // an operation that should finish
constexpr milliseconds kStays(200);    // an operation that should keep waiting

class NamedRWLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so each test gets its own root.
    char tmpl[] = "/tmp/named_rwlock_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    folder_ = root_ + "/d";
    ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
    locator_ = std::make_unique<fakes::FrameworkLocator>(root_);
    ASSERT_EQ(CreateObjectInstance(locator_->get(), system::kClsidSyncFactory, factory_), kOk);
  }
  void TearDown() override {
    // The lock objects' owners go first, and only then is the directory tree removed.
    factory_.reset();
    locator_.reset();
    fakes::RunShell("rm -rf '" + root_ + "'", false);
  }

  intrusive_ptr<IRWLock> Make(const char16_t* name) {
    intrusive_ptr<IRWLock> lock;
    EXPECT_EQ(factory_->CreateRWLock(name, lock.Ref()), kOk);
    return lock;
  }
  std::string LockFile(const std::string& name) const { return folder_ + "/oxa_lock_" + name; }

  // Whether another open file of the lock file could take `operation` now.
  bool CanFlock(const std::string& name, int operation) const {
    // A separate open gives its own open file description, so flock through it conflicts with the
    // lock object's holds even inside this process.
    const int fd = open(LockFile(name).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    // LOCK_NB keeps the probe from blocking; EWOULDBLOCK is the only failure expected.
    const bool ok = flock(fd, operation | LOCK_NB) == 0;
    if (!ok) {
      EXPECT_EQ(errno, EWOULDBLOCK);
    }
    // Closing drops any lock the probe took, so the file is left as it was found.
    close(fd);
    return ok;
  }

  std::string root_, folder_;
  std::unique_ptr<fakes::FrameworkLocator> locator_;
  intrusive_ptr<ISyncFactory> factory_;
};

TEST_F(NamedRWLockTest, NamesStayInsideTheFolder) {
  struct Case {
    const char16_t* name;
    result_t expected;
  } cases[] = {{u"", kErrInvalidArgument},     {u".", kErrInvalidArgument},
               {u"..", kErrInvalidArgument},   {u"a/b", kErrInvalidArgument},
               {u"../../x", kErrInvalidArgument}, {u"/etc", kErrInvalidArgument},
               {u"upd.idx", kOk},               {u"..a", kOk}};
  for (const Case& c : cases) {
    intrusive_ptr<IRWLock> lock;
    EXPECT_EQ(factory_->CreateRWLock(c.name, lock.Ref()), c.expected);
    EXPECT_EQ(lock != nullptr, c.expected == kOk);
  }
  // A null name is refused even with a null output pointer.
  EXPECT_EQ(factory_->CreateRWLock(nullptr, nullptr), kErrInvalidArgument);
  struct stat st;
  ASSERT_EQ(stat(LockFile("upd.idx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the two valid names was created.
  EXPECT_EQ(fakes::RunShell("test $(ls -A '" + folder_ + "' | wc -l) -eq 2", false).status, 0);
  EXPECT_EQ(fakes::RunShell("test -z \"$(ls -A '" + root_ + "' | grep -v '^d$')\"", false).status,
            0);
}

TEST_F(NamedRWLockTest, MissingDataFolderFailsWithoutAFile) {
  // Without the folder, creation fails, and the check below shows the folder is not recreated.
  ASSERT_EQ(rmdir(folder_.c_str()), 0);
  intrusive_ptr<IRWLock> lock;
  EXPECT_EQ(factory_->CreateRWLock(u"x", lock.Ref()), kErrFileNotFound);
  EXPECT_EQ(lock, nullptr);
  EXPECT_NE(access(folder_.c_str(), F_OK), 0);
}

// A data-folder service with a fixed answer.
class FixedDataFolder : public ObjectRootEx<NoServiceStrategy>, public object::Ifaces<IDataFolder> {
 public:
  FixedDataFolder(std::u16string folder, result_t result) : folder_(std::move(folder)), result_(result) {}
  [[nodiscard]] result_t GetDataFolder(types::u16string_t* out) noexcept override {
    // A failing result is returned as it is, and the output is left untouched.
    if (Failed(result_)) return result_;
    out->assign(folder_.data(), static_cast<uint32_t>(folder_.size()));
    return kOk;
  }

 protected:
  // Protected, so the object is destroyed only through its reference count.
  ~FixedDataFolder() = default;

 private:
  std::u16string folder_;
  result_t result_;
};

// The data-folder service, when offered, names the folder instead of
// "%Data%"; a folder text that ends with '/' gets no second one, and the
// service's failure is the lock's.
TEST_F(NamedRWLockTest, DataFolderServiceWins) {
  const std::string other = root_ + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  struct Case {
    std::string folder;
    result_t service_result;
    result_t expected;
  } cases[] = {{other, kOk, kOk}, {other + "/", kOk, kOk}, {other, kErrAccessDenied, kErrAccessDenied}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    // A fresh id for each case; it is unregistered at the end of the case, so the next case sees
    // only its own service.
    const uint32_t id = locator_->locator()->NextServiceId();
    ASSERT_EQ(locator_->locator()->RegisterService(
                  id, MakeObject<FixedDataFolder>(std::u16string(c.folder.begin(), c.folder.end()),
                                                  c.service_result).get()),
              kOk);
    intrusive_ptr<IRWLock> lock;
    EXPECT_EQ(factory_->CreateRWLock(u"f", lock.Ref()), c.expected);
    EXPECT_EQ(lock != nullptr, c.expected == kOk);
    // The lock file appears under the service's folder exactly when creation succeeds, with or
    // without the trailing '/'.
    EXPECT_EQ(access((other + "/oxa_lock_f").c_str(), F_OK) == 0, c.expected == kOk);
    ASSERT_EQ(locator_->locator()->UnregisterService(id), kOk);
    // Releasing the lock and deleting its file keeps the next case's existence check clean.
    lock.reset();
    unlink((other + "/oxa_lock_f").c_str());
  }
  // Nothing went to the "%Data%" folder.
  EXPECT_NE(access(LockFile("f").c_str(), F_OK), 0);
}

// Memory running out at any step of making a lock gives a code and leaves
// no block behind; an exception on the way is traced with "nrwl\t".
TEST_F(NamedRWLockTest, OutOfMemoryAtEveryStep) {
  auto heap = MakeObject<fakes::InspectingAllocator>();
  auto tracer = MakeObject<fakes::RecordingTracer>();
  auto locator = fakes::MakeTestServiceLocator();
  // Allocator, tracer and environment sit on a bare locator, so each allocation made by this
  // factory goes through the inspecting heap.
  ASSERT_EQ(locator->RegisterService(1, heap.get(), {IAllocator::kIid}), kOk);
  ASSERT_EQ(locator->RegisterService(2, tracer.get(), {ITracer::kIid}), kOk);
  ASSERT_EQ(locator->RegisterService(3, MakeObject<fakes::TestEnvironment>(root_).get(), {IEnvironment::kIid}),
            kOk);
  intrusive_ptr<ISyncFactory> factory;
  ASSERT_EQ(LocatorObjectFactory::CreateInstance<services::SyncFactory>(locator.get(), ISyncFactory::kIid,
                                                                      factory.Ref()),
            kOk);
  // Live blocks once the factory exists; every failed attempt must return to this count.
  const int32_t base = heap->Live();
  bool made = false, traced = false;
  // n is how many allocations succeed before the heap starts failing; the loop stops at the first
  // complete creation.
  for (int32_t n = 0; n < 32 && !made; ++n) {
    SCOPED_TRACE(n);
    heap->FailAfter(n);
    intrusive_ptr<IRWLock> lock;
    // A long name, so the name's copies need heap blocks and not just short in-object buffers.
    const result_t r = factory->CreateRWLock(u"a name long enough to outgrow short buffers", lock.Ref());
    // Failure injection is switched off before the checks, so they cannot fail on their own.
    heap->FailAfter(-1);
    made = Succeeded(r);
    EXPECT_EQ(lock != nullptr, made);
    if (!made) {
      EXPECT_EQ(r, kErrOutOfMemory);
      EXPECT_EQ(heap->Live(), base);
    }
    // traced accumulates over all attempts; rfind at position 0 tests the "nrwl\t" prefix.
    for (const auto& m : tracer->Messages()) traced = traced || m.text.rfind("nrwl\t", 0) == 0;
  }
  EXPECT_TRUE(made);
  EXPECT_TRUE(traced);
  factory.reset();
  locator->Clear();
  // Once the factory and locator are gone, no block may remain.
  EXPECT_EQ(heap->Live(), 0);
}

// Releasing a lock object that still holds the file lock drops it.
TEST_F(NamedRWLockTest, ReleasingAHeldLockDropsIt) {
  for (bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive);
    auto lock = Make(u"r");
    ASSERT_EQ(exclusive ? lock->LockExclusive() : lock->LockShared(), kOk);
    // An exclusive probe conflicts with both shared and exclusive holds.
    EXPECT_FALSE(CanFlock("r", LOCK_EX));
    lock.reset();
    EXPECT_TRUE(CanFlock("r", LOCK_EX));
  }
}

TEST_F(NamedRWLockTest, TryOperationsAreNotOffered) {
  auto lock = Make(u"t");
  EXPECT_EQ(lock->TryLockShared(), kErrNotImplemented);
  EXPECT_EQ(lock->TryLockExclusive(), kErrNotImplemented);
  // The refused Try calls leave no file lock behind.
  EXPECT_TRUE(CanFlock("t", LOCK_EX));
}

TEST_F(NamedRWLockTest, SharedHoldsAreCounted) {
  auto lock = Make(u"s");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(lock->LockShared(), kOk);
  // A shared probe still succeeds while only shared holds exist.
  EXPECT_TRUE(CanFlock("s", LOCK_SH));
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(lock->Unlock(), kOk);
    // Two of the three holds remain, so the file lock stays.
    EXPECT_FALSE(CanFlock("s", LOCK_EX));
  }
  ASSERT_EQ(lock->Unlock(), kOk);
  EXPECT_TRUE(CanFlock("s", LOCK_EX));
  // An Unlock beyond the held count is refused.
  EXPECT_EQ(lock->Unlock(), kErrNotLocked);

  ASSERT_EQ(lock->LockExclusive(), kOk);
  // An exclusive hold blocks even a shared probe.
  EXPECT_FALSE(CanFlock("s", LOCK_SH));
  ASSERT_EQ(lock->Unlock(), kOk);
  EXPECT_TRUE(CanFlock("s", LOCK_EX));
}

// Shared holds from many threads of one object: the file lock is taken by
// the first and dropped by the last.
TEST_F(NamedRWLockTest, SharedHoldsFromManyThreads) {
  auto lock = Make(u"many");
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (lock->LockShared() != kOk) ++errors;
        if (lock->Unlock() != kOk) ++errors;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  // After the last Unlock of all 1600, the file is free.
  EXPECT_TRUE(CanFlock("many", LOCK_EX));
}

TEST_F(NamedRWLockTest, ExclusiveHoldExcludesTheProcessThreads) {
  auto lock = Make(u"e");
  ASSERT_EQ(lock->LockExclusive(), kOk);
  // The second exclusive request comes from another thread on the same object; it must wait even
  // though both share the object's open file.
  auto other = std::async(std::launch::async, [&] {
    const result_t r = lock->LockExclusive();
    // The waiting thread drops its own hold, so the returned code covers both steps.
    return r == kOk ? lock->Unlock() : r;
  });
  EXPECT_EQ(other.wait_for(kStays), std::future_status::timeout);
  ASSERT_EQ(lock->Unlock(), kOk);
  ASSERT_EQ(other.wait_for(kDone), std::future_status::ready);
  EXPECT_EQ(other.get(), kOk);
}

// flock(1) holds the file shared until its standard input closes.
TEST_F(NamedRWLockTest, WorksAgainstUtilLinuxFlock) {
  auto lock = Make(u"peer");
  int to_child[2], from_child[2];
  // O_CLOEXEC keeps the pipes out of the child except for the dup2 copies on its standard input
  // and output.
  ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  const std::string file = LockFile("peer");
  // flock -s holds the file shared while sh runs; sh prints "held", then waits on read until its
  // input closes.
  const char* argv[] = {"flock", "-s", file.c_str(), "sh", "-c", "echo held; read x; exit 0", nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawnp(&pid, "flock", &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent keeps only the ends it uses.
  close(to_child[0]);
  close(from_child[1]);
  char buf[8] = {};
  // Waiting for "held" ensures the shared hold is in place before the lock is tried.
  ASSERT_GT(read(from_child[0], buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf, 4), "held");

  auto shared = std::async(std::launch::async, [&] { return lock->LockShared(); });
  ASSERT_EQ(shared.wait_for(kDone), std::future_status::ready);
  EXPECT_EQ(shared.get(), kOk);
  ASSERT_EQ(lock->Unlock(), kOk);

  // The exclusive hold is taken and dropped by one thread, as it must be.
  std::promise<result_t> taken;
  std::promise<void> drop;
  auto exclusive = std::async(std::launch::async, [&] {
    taken.set_value(lock->LockExclusive());
    drop.get_future().wait();
    return lock->Unlock();
  });
  auto taken_result = taken.get_future();
  // The request still waits while flock's shared hold lasts.
  EXPECT_EQ(taken_result.wait_for(kStays), std::future_status::timeout);
  close(to_child[1]);  // flock's command ends, the file lock goes
  ASSERT_EQ(taken_result.wait_for(kDone), std::future_status::ready);
  EXPECT_EQ(taken_result.get(), kOk);
  // The hold is on the file itself, so the separate open's shared probe fails.
  EXPECT_FALSE(CanFlock("peer", LOCK_SH));
  drop.set_value();
  EXPECT_EQ(exclusive.get(), kOk);
  int status = 0;
  // Exit status 0 means sh's read saw end of input and flock ended normally.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(from_child[0]);
}

TEST_F(NamedRWLockTest, ChildProcessLockIsSeenByTheParent) {
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    close(go[1]);
    // The child's own lock object: its own open files of the lock file.
    intrusive_ptr<IRWLock> lock;
    int code = 1;
    if (factory_->CreateRWLock(u"family", lock.Ref()) == kOk && lock->LockExclusive() == kOk) {
      // Sends "L" only once the exclusive hold is taken; the write's result is deliberately
      // discarded.
      static_cast<void>(!write(ready[1], "L", 1));
      char c;
      // Blocks until the parent closes go[1], keeping the hold until then.
      while (read(go[0], &c, 1) > 0) {
      }
      // Exit codes: 0 for success, 1 if creating or locking failed, 2 if unlocking failed.
      code = lock->Unlock() == kOk ? 0 : 2;
    }
    // _exit keeps the child from running gtest's and static objects' exit handlers.
    _exit(code);
  }
  close(ready[1]);
  close(go[0]);
  char c = 0;
  // Waiting for "L" ensures the child holds the lock before any probe.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  auto lock = Make(u"family");
  EXPECT_FALSE(CanFlock("family", LOCK_SH));
  auto shared = std::async(std::launch::async, [&] { return lock->LockShared(); });
  EXPECT_EQ(shared.wait_for(kStays), std::future_status::timeout);
  // Closing go[1] lets the child unlock, so the parent's pending shared request can complete.
  close(go[1]);
  ASSERT_EQ(shared.wait_for(kDone), std::future_status::ready);
  EXPECT_EQ(shared.get(), kOk);
  EXPECT_EQ(lock->Unlock(), kOk);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ready[0]);
}

TEST(ProcessRWLock, WrappersHandBackDeadlockAndGuardsRefuseIt) {
  RWLock lock;
  ASSERT_EQ(lock.Init(), kOk);
  {
    WriteLockGuard guard(lock);
    // pthread reports a recursive write lock as EDEADLK: handed back, not thrown.
    EXPECT_EQ(detail::RwLockWriteLock(lock.native()), EDEADLK);
    try {
      // The same error through the lock's own method is thrown as a ResultCodeException carrying
      // the converted code.
      lock.LockExclusive();
      ADD_FAILURE() << "a guard went on without the lock";
    } catch (const ResultCodeException& e) {
      EXPECT_EQ(e.code(), ErrnoToResultCode(EDEADLK));
    }
  }
  { ReadLockGuard a(lock), b(lock); }
}

}  // namespace
}  // namespace oxa
