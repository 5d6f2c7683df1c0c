// A POSIX mutex of a chosen type and its scope guard.
#pragma once

#include <pthread.h>

namespace zemsdk {
namespace utils {

class Mutex {
 public:
  explicit Mutex(int type = PTHREAD_MUTEX_DEFAULT);
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  int Lock();
  bool TryLock();
  int Unlock();

 private:
  pthread_mutex_t mutex_;
};

class MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) : mutex_(&mutex) { mutex_->Lock(); }
  ~MutexLock() { mutex_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* mutex_;
};

}  // namespace utils
}  // namespace zemsdk
