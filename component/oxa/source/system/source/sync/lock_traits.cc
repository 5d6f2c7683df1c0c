/*
 * Wraps pthread read-write lock calls so that 0, EBUSY, EDEADLK and ETIMEDOUT are handed back as
 * numbers and any other error is thrown as a result-code exception. RWLock builds on these: Init
 * sets up a writer-preferring non-recursive lock, and its lock methods treat any handed-back
 * nonzero number as not acquired and throw.
 */
#include "oxa/system/sync/lock_traits.h"

#include <cerrno>

#include "oxa/exceptions.h"

namespace oxa {
namespace detail {
namespace {

constexpr char kLockTraitsSource[] = "system/sync/lock_traits";
constexpr int32_t kLockTraitsLine = 59;

int HandBackOrThrow(int error) {
  if (error == 0 || error == EBUSY || error == EDEADLK || error == ETIMEDOUT) return error;
  throw ResultCodeException(kLockTraitsSource, kLockTraitsLine,
                            ErrnoToResultCode(static_cast<unsigned>(error)));
}

}  // namespace

int RwLockWriteLock(pthread_rwlock_t* lock) { return HandBackOrThrow(pthread_rwlock_wrlock(lock)); }

int RwLockReadLock(pthread_rwlock_t* lock) { return HandBackOrThrow(pthread_rwlock_rdlock(lock)); }

// Unlike the lock wrappers, any unlock error throws.
void RwLockUnlock(pthread_rwlock_t* lock) {
  const int error = pthread_rwlock_unlock(lock);
  if (error != 0) {
    throw ResultCodeException(kLockTraitsSource, kLockTraitsLine,
                              ErrnoToResultCode(static_cast<unsigned>(error)));
  }
}

}  // namespace detail

namespace {

// The wrappers' hand-back numbers mean "not locked": refuse to go on.
void ThrowNotTaken(int error) {
  throw ResultCodeException("system/sync/lock_traits", 59,
                            ErrnoToResultCode(static_cast<unsigned>(error)));
}

}  // namespace

RWLock::~RWLock() {
  if (initialized_) pthread_rwlock_destroy(&lock_);
}

result_t RWLock::Init() noexcept {
  pthread_rwlockattr_t attr;
  int error = pthread_rwlockattr_init(&attr);
  if (error != 0) return ErrnoToResultCode(static_cast<unsigned>(error));
  // Uses the glibc extension; a failure here skips pthread_rwlock_init but still destroys the
  // attribute.
  error = pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (error == 0) error = pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
  if (error != 0) return ErrnoToResultCode(static_cast<unsigned>(error));
  // Set only on success so the destructor never destroys an uninitialized lock.
  initialized_ = true;
  return kOk;
}

void RWLock::LockShared() {
  const int error = detail::RwLockReadLock(&lock_);
  if (error != 0) ThrowNotTaken(error);
}

void RWLock::LockExclusive() {
  const int error = detail::RwLockWriteLock(&lock_);
  if (error != 0) ThrowNotTaken(error);
}

void RWLock::Unlock() { detail::RwLockUnlock(&lock_); }

}  // namespace oxa
