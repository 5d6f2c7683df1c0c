// Locks, conditions, read-write locks, named semaphores and thread-local
// slots, including checks from several threads (run under TSan too).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fakes/engine_allocator.h"
#include "zemsdk/engine/runtime/runtime_services.h"

namespace zemsdk {
namespace engine {
namespace {

// Four threads with 2000 rounds each, so the counted totals below are kThreads * kRounds = 8000.
constexpr int kThreads = 4;
constexpr int kRounds = 2000;

template <typename Body>
void RunThreads(Body body) {
  // Starts kThreads threads, each calling body with its index 0 to 3, and joins them all, so
  // results written by reference are complete when it returns.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
  for (auto& t : threads) t.join();
}

TEST(LockFactory, MutexesSerialiseAPlainCounter) {
  fakes::EngineAllocator heap;
  // A factory on its own heap, unlike the shared one from GetLockFactory, lets the test check at
  // the end that every lock it made was freed.
  LockFactory* factory = CreateLockFactory(heap.get());
  ASSERT_NE(factory, nullptr);
  RuntimeMutex* mutex = factory->table->createMutex(factory, 0);
  RuntimeRecursiveMutex* recursive = factory->table->createRecursiveMutex(factory);
  ASSERT_NE(mutex, nullptr);
  ASSERT_NE(recursive, nullptr);
  long plain = 0, nested = 0;
  // Each thread increments both counters only while holding a lock, so any failure to exclude
  // would lose increments and leave a total below 8000. The recursive mutex is entered twice, by
  // lock and then lockAgain, and needs one unlock per entry.
  RunThreads([&](int) {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_EQ(mutex->table->lock(mutex), 0);
      ++plain;
      ASSERT_EQ(mutex->table->unlock(mutex), 0);
      ASSERT_EQ(recursive->table->lock(recursive), 0);
      ASSERT_EQ(recursive->table->lockAgain(recursive), 0);
      ++nested;
      ASSERT_EQ(recursive->table->unlock(recursive), 0);
      ASSERT_EQ(recursive->table->unlock(recursive), 0);
    }
  });
  EXPECT_EQ(plain, kThreads * kRounds);
  EXPECT_EQ(nested, kThreads * kRounds);
  // A mutex made recursive by its argument can be taken twice.
  RuntimeMutex* again = factory->table->createMutex(factory, 1);
  ASSERT_EQ(again->table->lock(again), 0);
  ASSERT_EQ(again->table->lock(again), 0);
  EXPECT_EQ(again->table->unlock(again), 0);
  EXPECT_EQ(again->table->unlock(again), 0);
  // The table's first reserved slot answers with 0x80000043.
  EXPECT_EQ(static_cast<uint32_t>(again->table->reserved[0](again)), 0x80000043u);
  // Everything made by the factory is freed before DestroyLockFactory; the recursive mutex goes
  // through deletingDestructor rather than release.
  again->table->release(again);
  mutex->table->release(mutex);
  recursive->table->deletingDestructor(recursive);
  DestroyLockFactory(factory);
  EXPECT_EQ(heap.live(), 0);
}

TEST(LockFactory, ConditionHandsWorkAcrossThreadsAndTimesOut) {
  // The shared factory from GetLockFactory is never destroyed here.
  LockFactory* factory = GetLockFactory();
  RuntimeCondition* c = factory->table->createCondition(factory);
  ASSERT_NE(c, nullptr);
  // Bounded hand-off: the main thread raises queued up to 8 and the consumer takes one item at a
  // time, both under the condition's own lock. Each side waits in a loop over its own predicate,
  // and broadcast wakes whichever side is waiting on this one condition.
  int queued = 0, taken = 0;
  std::thread consumer([&] {
    ASSERT_EQ(c->table->lock(c), 0);
    while (taken < kRounds) {
      while (queued == 0) ASSERT_EQ(c->table->wait(c), 0);
      --queued;
      ++taken;
      c->table->broadcast(c);
    }
    c->table->unlock(c);
  });
  for (int i = 0; i < kRounds; ++i) {
    c->table->lock(c);
    while (queued >= 8) c->table->wait(c);
    ++queued;
    c->table->broadcast(c);
    c->table->unlock(c);
  }
  consumer.join();
  EXPECT_EQ(taken, kRounds);
  ASSERT_EQ(c->table->lock(c), 0);
  // The lock is held and no thread broadcasts, so a timed wait of 20 must end with 0x80000221.
  EXPECT_EQ(static_cast<uint32_t>(c->table->timedWait(c, 20)), 0x80000221u);
  // A broadcast ends a timed wait before its deadline.
  bool signalled = false;
  std::thread signaller([&] {
    c->table->lock(c);
    signalled = true;
    c->table->broadcast(c);
    c->table->unlock(c);
  });
  while (!signalled) ASSERT_EQ(c->table->timedWait(c, 60000), 0);
  EXPECT_EQ(c->table->unlock(c), 0);
  signaller.join();
  c->table->release(c);
}

TEST(LockFactory, ReadWriteLockExcludesWritersAndReportsBusy) {
  LockFactory* factory = GetLockFactory();
  RuntimeRwLock* rw = factory->table->createRwLock(factory);
  ASSERT_NE(rw, nullptr);
  // Two read locks can be held at once while a write lock cannot be taken, and each lock held
  // needs its own unlock.
  ASSERT_EQ(rw->table->readLock(rw), 0);
  EXPECT_EQ(static_cast<uint32_t>(rw->table->tryWriteLock(rw)), 0xA0000010u);  // EBUSY
  EXPECT_EQ(rw->table->tryReadLock(rw), 0);
  EXPECT_EQ(rw->table->unlock(rw), 0);
  EXPECT_EQ(rw->table->unlock(rw), 0);
  long value = 0;
  std::atomic<long> mismatches{0};
  RunThreads([&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      // With (i + t) % 4 == 0, one round in four writes: 500 per thread and 2000 in all, each
      // adding 2, hence 4000. Readers touch value only under the read lock, so a run under TSan
      // flags any writer that is not excluded.
      if ((i + t) % 4 == 0) {
        rw->table->writeLock(rw);
        value += 2;
        rw->table->unlock(rw);
      } else {
        rw->table->readLock(rw);
        if (value % 2 != 0) ++mismatches;
        rw->table->unlock(rw);
      }
    }
  });
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(value, 2L * kThreads * kRounds / 4);
  void* out = nullptr;
  // Asking for the lock's own interface id gives back the same pointer, while id 1 is refused with
  // 0x8000004C.
  EXPECT_EQ(rw->table->queryInterface(rw, kRwLockInterfaceId, &out), 0);
  EXPECT_EQ(out, rw);
  EXPECT_EQ(static_cast<uint32_t>(rw->table->queryInterface(rw, 1, &out)), 0x8000004Cu);
  rw->table->release(rw);
}

TEST(LockFactory, QueryInterfaceAnswersBothFaces) {
  LockFactory* factory = GetLockFactory();
  void* out = nullptr;
  // Ids 2 and kLockFactoryInterfaceId both give the factory itself, while the second face id gives
  // the address of face2 inside it; id 3 is refused.
  EXPECT_EQ(factory->table->queryInterface(factory, 2, &out), 0);
  EXPECT_EQ(out, factory);
  EXPECT_EQ(factory->table->queryInterface(factory, kLockFactoryInterfaceId, &out), 0);
  EXPECT_EQ(out, factory);
  EXPECT_EQ(factory->table->queryInterface(factory, kLockFactorySecondFaceId, &out), 0);
  EXPECT_EQ(out, &factory->face2);
  EXPECT_EQ(static_cast<uint32_t>(factory->table->queryInterface(factory, 3, &out)), 0x8000004Cu);
  // noEffect hands back its argument.
  EXPECT_EQ(factory->table->noEffect(factory), factory);
}

bool ShmExists(const std::string& name) {
  // Looks for the file glibc keeps for a named semaphore, /dev/shm/sem.<name>, so this check holds
  // only on Linux with glibc.
  struct stat st;
  return stat(("/dev/shm/sem." + name).c_str(), &st) == 0;
}

TEST(NamedSemaphore, AppearsInShmIsSharedAndDisappears) {
  // The process id in the name keeps test processes that run at the same time from sharing one
  // semaphore.
  const std::string name = "vyl_rt_" + std::to_string(getpid());
  LockFactory* factory = GetLockFactory();
  RuntimeNamedSemaphore* first = nullptr;
  // Creating a new name returns 0 and opening an existing one returns 1; name() reports the name
  // with a leading slash.
  ASSERT_EQ(factory->table->createNamedSemaphore(factory, &first, name.c_str()), 0);
  EXPECT_TRUE(ShmExists(name));
  EXPECT_STREQ(first->table->name(first), ("/" + name).c_str());
  SemaphoreFace* second = nullptr;
  ASSERT_EQ(factory->table->openNamedSemaphore(factory, name.c_str(), &second), 1);
  // Through the factory's second face too.
  SemaphoreFace* third = nullptr;
  ASSERT_EQ(factory->face2->openNamedSemaphore(&factory->face2, name.c_str(), &third), 1);

  // Initial value 1: one wait passes, the next times out until a post.
  ASSERT_EQ(first->table->wait(first), 0);
  // All three handles share one count. The wait through first took the initial 1, so second times
  // out until third posts from another thread.
  EXPECT_EQ(static_cast<uint32_t>((*second)->timedWait(second, 20)), 0x80000221u);
  std::thread poster([&] { EXPECT_EQ((*third)->post(third), 0); });
  EXPECT_EQ((*second)->wait(second), 0);
  poster.join();
  // After a post, a timed wait on the same handle finds the count at 1 and passes.
  EXPECT_EQ(first->table->post(first), 0);
  EXPECT_EQ(first->table->timedWait(first, 1000), 0);

  void* out = nullptr;
  EXPECT_EQ(first->table->queryInterface(first, kSemaphoreSecondFaceId, &out), 0);
  EXPECT_EQ(out, &first->face2);
  EXPECT_EQ(static_cast<uint32_t>(first->table->queryInterface(first, 1, &out)), 0x8000004Cu);
  EXPECT_STREQ((*second)->name(second), ("/" + name).c_str());

  // Unlinking through second removes the file, and a second unlink through first finds no name and
  // gives 0x8000004C. Each handle is still released afterwards.
  EXPECT_EQ((*second)->unlink(second), 0);
  EXPECT_FALSE(ShmExists(name));
  EXPECT_EQ(static_cast<uint32_t>(first->table->unlink(first)), 0x8000004Cu);
  (*third)->release(third);
  (*second)->release(second);
  first->table->release(first);
}

TEST(NamedSemaphore, OneCreatorWhenThreadsRaceForTheName) {
  const std::string name = "vyl_rt_race_" + std::to_string(getpid());
  LockFactory* factory = GetLockFactory();
  // Four threads create the same name at once: exactly one must get 0 and the rest 1, and every
  // thread must get an object.
  RuntimeNamedSemaphore* made[kThreads] = {};
  ZemResult results[kThreads];
  RunThreads([&](int t) {
    results[t] = factory->table->createNamedSemaphore(factory, &made[t], name.c_str());
  });
  int created = 0, opened = 0;
  for (int t = 0; t < kThreads; ++t) {
    created += results[t] == 0;
    opened += results[t] == 1;
    ASSERT_NE(made[t], nullptr);
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(opened, kThreads - 1);
  // One unlink removes the name for all four objects, and each object is then released.
  EXPECT_EQ(made[0]->table->unlink(made[0]), 0);
  for (auto* sem : made) sem->table->release(sem);
  EXPECT_FALSE(ShmExists(name));
}

TEST(NamedSemaphore, RefusesBadArguments) {
  LockFactory* factory = GetLockFactory();
  RuntimeNamedSemaphore* sem = nullptr;
  // A null out pointer, an empty name and a null name each give 0x80000046, and sem stays nullptr
  // through every refusal.
  EXPECT_EQ(static_cast<uint32_t>(factory->table->createNamedSemaphore(factory, nullptr, "x")),
            0x80000046u);
  EXPECT_EQ(static_cast<uint32_t>(factory->table->createNamedSemaphore(factory, &sem, "")),
            0x80000046u);
  EXPECT_EQ(static_cast<uint32_t>(factory->table->createNamedSemaphore(factory, &sem, nullptr)),
            0x80000046u);
  // A name with a slash inside is refused by the system.
  EXPECT_LT(factory->table->createNamedSemaphore(factory, &sem, "a/b"), 0);
  EXPECT_EQ(sem, nullptr);
  fakes::EngineAllocator heap;
  // A private factory on a failing heap: the semaphore call reports 0x80000041, and the mutex and
  // read-write lock makers return nullptr.
  LockFactory* own = CreateLockFactory(heap.get());
  heap.FailAfter(0);
  EXPECT_EQ(static_cast<uint32_t>(own->table->createNamedSemaphore(own, &sem, "vyl_none")),
            0x80000041u);
  EXPECT_EQ(own->table->createMutex(own, 0), nullptr);
  EXPECT_EQ(own->table->createRwLock(own), nullptr);
  heap.FailAfter(-1);
  DestroyLockFactory(own);
  EXPECT_EQ(heap.live(), 0);
}

TEST(TlsService, SharedSlotsCountReferencesAndHoldPerThreadValues) {
  fakes::EngineAllocator heap;
  TlsService* tls = CreateTlsService(heap.get());
  ASSERT_NE(tls, nullptr);
  TlsSlot* slot = nullptr;
  ASSERT_EQ(tls->table->allocSlot(tls, &slot), 0);
  ASSERT_NE(slot, nullptr);
  TlsSlot* const made = slot;
  // Allocating again while the slot is alive hands back the same slot, which now holds two
  // references.
  ASSERT_EQ(tls->table->allocSlot(tls, &slot), 0);
  EXPECT_EQ(slot, made);
  int mine = 1;
  ASSERT_EQ(slot->table->setValue(slot, &mine), 0);
  EXPECT_EQ(tls->table->freeSlot(tls, &slot), 0);
  ASSERT_EQ(slot, made);  // one reference left: slot and value kept
  void* value = nullptr;
  ASSERT_EQ(slot->table->getValue(slot, &value), 0);
  EXPECT_EQ(value, &mine);
  // Each other thread starts with a null value in the slot, not the main thread's &mine, and sees
  // only what it set itself.
  RunThreads([&](int t) {
    void* seen = reinterpret_cast<void*>(1);
    EXPECT_EQ(slot->table->getValue(slot, &seen), 0);
    EXPECT_EQ(seen, nullptr);
    int own = t;
    EXPECT_EQ(slot->table->setValue(slot, &own), 0);
    EXPECT_EQ(slot->table->getValue(slot, &seen), 0);
    EXPECT_EQ(seen, &own);
  });
  // Dropping the last reference frees the slot and clears the caller's pointer. Freeing when slot
  // is already null, or allocating with no place to store the slot, gives 0x80000046.
  EXPECT_EQ(tls->table->freeSlot(tls, &slot), 0);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(static_cast<uint32_t>(tls->table->freeSlot(tls, &slot)), 0x80000046u);
  EXPECT_EQ(static_cast<uint32_t>(tls->table->allocSlot(tls, nullptr)), 0x80000046u);
  DestroyTlsService(tls);
  EXPECT_EQ(heap.live(), 0);
}

TEST(TlsService, ConcurrentAllocAndFreeKeepOneSlot) {
  // Each alloc is matched by a free in the same thread, so once all threads finish the shared
  // pointer is null again.
  TlsService* tls = CreateTlsService(GetRuntimeAllocator());
  TlsSlot* slot = nullptr;
  RunThreads([&](int) {
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(tls->table->allocSlot(tls, &slot), 0);
      ASSERT_EQ(tls->table->freeSlot(tls, &slot), 0);
    }
  });
  EXPECT_EQ(slot, nullptr);
  DestroyTlsService(tls);
}

}  // namespace
}  // namespace engine
}  // namespace zemsdk
