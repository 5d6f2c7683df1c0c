// Read-write locks for the threads of one process.
//
// The wrappers hand back EBUSY, EDEADLK and ETIMEDOUT as POSIX numbers (the
// lock was NOT taken) and throw oxa::ResultCodeException for any other
// error. oxa::RWLock is writer-preferring (readers wait while a writer
// waits) and not recursive; its guards throw when a lock is not taken, so
// code under a guard never runs unlocked.
#pragma once

#include <pthread.h>

#include "oxa/result_codes.h"

namespace oxa {
namespace detail {

// pthread_rwlock_wrlock: 0, EBUSY, EDEADLK or ETIMEDOUT; other errors throw
// oxa::ResultCodeException (source system/sync/lock_traits, line 59).
int RwLockWriteLock(pthread_rwlock_t* lock);
// The same with pthread_rwlock_rdlock.
int RwLockReadLock(pthread_rwlock_t* lock);
// pthread_rwlock_unlock; an error throws as above.
void RwLockUnlock(pthread_rwlock_t* lock);

}  // namespace detail

// Thread-safety: any thread may lock; Unlock comes from the holding thread.
class RWLock {
 public:
  RWLock() = default;
  ~RWLock();
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  // Creates the lock (writer-preferring); 0 or the errno translation.
  // REQUIRES: called once, before any other operation.
  [[nodiscard]] result_t Init() noexcept;

  // Throw oxa::ResultCodeException when the lock cannot be taken (a
  // recursive attempt gives the code of EDEADLK).
  void LockShared();
  void LockExclusive();
  void Unlock();

  pthread_rwlock_t* native() noexcept { return &lock_; }

 private:
  pthread_rwlock_t lock_{};
  bool initialized_ = false;
};

class ReadLockGuard {
 public:
  explicit ReadLockGuard(RWLock& lock) : lock_(lock) { lock_.LockShared(); }
  ~ReadLockGuard() { lock_.Unlock(); }
  ReadLockGuard(const ReadLockGuard&) = delete;
  ReadLockGuard& operator=(const ReadLockGuard&) = delete;

 private:
  RWLock& lock_;
};

class WriteLockGuard {
 public:
  explicit WriteLockGuard(RWLock& lock) : lock_(lock) { lock_.LockExclusive(); }
  ~WriteLockGuard() { lock_.Unlock(); }
  WriteLockGuard(const WriteLockGuard&) = delete;
  WriteLockGuard& operator=(const WriteLockGuard&) = delete;

 private:
  RWLock& lock_;
};

}  // namespace oxa
