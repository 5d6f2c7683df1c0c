/*
 * Wraps a pthread mutex of the requested type; Lock and Unlock return pthread error codes and
 * TryLock is true only when it acquired the lock.
 */
#include "zemsdk/utils/mutex.h"

namespace zemsdk {
namespace utils {

Mutex::Mutex(int type) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, type);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}

Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }

int Mutex::Lock() { return pthread_mutex_lock(&mutex_); }

bool Mutex::TryLock() { return pthread_mutex_trylock(&mutex_) == 0; }

int Mutex::Unlock() { return pthread_mutex_unlock(&mutex_); }

}  // namespace utils
}  // namespace zemsdk
