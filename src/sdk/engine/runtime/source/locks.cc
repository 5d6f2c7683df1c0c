// Lock factory and its lock objects over pthreads and POSIX named semaphores.
#include <errno.h>
#include <fcntl.h>
#include <sys/time.h>

#include <cstring>
#include <new>

#include "object_helpers.h"
#include "zemsdk/engine/runtime/runtime_services.h"

namespace zemsdk {
namespace engine {
namespace {

// Absolute realtime deadline `milliseconds` from now.
timespec DeadlineAfter(uint32_t milliseconds) {
  timeval now{};
  gettimeofday(&now, nullptr);
  timespec deadline{};
  // Splitting the milliseconds into whole seconds and a sub-second remainder keeps the nanosecond
  // sum under two seconds, so one carry is enough. For example, tv_usec 999500 with 1500 ms gives
  // 999500000 + 500000000 = 1499500000 ns, so tv_sec grows by 1 + 1 and tv_nsec becomes 499500000.
  // The deadline is read from the wall clock, which is the clock that both default
  // pthread_cond_timedwait and sem_timedwait measure against.
  int64_t nanoseconds = static_cast<int64_t>(now.tv_usec) * 1000 +
                        static_cast<int64_t>(milliseconds % 1000) * 1000000;
  deadline.tv_sec = now.tv_sec + static_cast<time_t>(milliseconds / 1000) +
                    static_cast<time_t>(nanoseconds / 1000000000);
  deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
  return deadline;
}

// ---- plain and recursive mutexes ----

bool InitMutex(pthread_mutex_t* mutex, bool recursive) {
  // Returns true only when attribute setup and pthread_mutex_init all succeed. Because of the
  // short-circuit, a failed settype means pthread_mutex_init never ran. On false the mutex was
  // never initialised, so callers free the record without calling pthread_mutex_destroy, as
  // CreateMutexOp and CreateConditionOp do.
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return false;
  // A plain mutex spins a little before it sleeps: the runtime's mutexes
  // guard a few instructions at a time, so sleeping and waking on one would
  // cost more than the work it guards.
  bool ok = pthread_mutexattr_settype(&attributes, recursive ? PTHREAD_MUTEX_RECURSIVE
                                                             : PTHREAD_MUTEX_ADAPTIVE_NP) == 0 &&
            pthread_mutex_init(mutex, &attributes) == 0;
  // The attribute object is only needed while pthread_mutex_init runs, so it is destroyed whether
  // or not the mutex was made.
  pthread_mutexattr_destroy(&attributes);
  return ok;
}

// The allocator is copied out before the table's destructor runs, so the free does not depend on
// the record's fields after destruction. The destructor slot releases only the OS resource (the
// pthread object, or the semaphore handle and name), never the record's own memory.
template <typename T>
void DestroyAndFree(T* self) {
  ZemAllocator* allocator = self->allocator;
  self->table->destructor(self);
  Free(allocator, self);
}
// Fills the release slot of every lock table. These objects keep no reference count, so one
// release destroys and frees the object and always reports kZemOk.
template <typename T>
[[nodiscard]] ZemResult ReleaseObject(T* self) {
  DestroyAndFree(self);
  return kZemOk;
}

// The mutex slots pass pthread's return value straight to MapSystemError, because pthread
// functions return an error number instead of setting errno.
void MutexDestructor(RuntimeMutex* self) { pthread_mutex_destroy(&self->mutex); }
[[nodiscard]] ZemResult MutexLock(RuntimeMutex* self) {
  return MapSystemError(pthread_mutex_lock(&self->mutex));
}
[[nodiscard]] ZemResult MutexUnlock(RuntimeMutex* self) {
  return MapSystemError(pthread_mutex_unlock(&self->mutex));
}
// The slots follow RuntimeMutexTable order: release, lock, unlock, four reserved slots that answer
// kZemNotImplemented, then the plain and the deleting destructor.
const RuntimeMutexTable kMutexTable = {
    ReleaseObject<RuntimeMutex>, MutexLock, MutexUnlock,
    {NotImplementedOp, NotImplementedOp, NotImplementedOp, NotImplementedOp},
    MutexDestructor, DestroyAndFree<RuntimeMutex>,
};

void RecursiveDestructor(RuntimeRecursiveMutex* self) { pthread_mutex_destroy(&self->mutex); }
[[nodiscard]] ZemResult RecursiveLock(RuntimeRecursiveMutex* self) {
  return MapSystemError(pthread_mutex_lock(&self->mutex));
}
[[nodiscard]] ZemResult RecursiveUnlock(RuntimeRecursiveMutex* self) {
  return MapSystemError(pthread_mutex_unlock(&self->mutex));
}
// RecursiveLock fills two consecutive slots, so both lock the same recursive mutex. A thread may
// lock it again while holding it and must unlock once for each lock.
const RuntimeRecursiveMutexTable kRecursiveTable = {
    ReleaseObject<RuntimeRecursiveMutex>, RecursiveLock, RecursiveLock, RecursiveUnlock,
    {NotImplementedOp, NotImplementedOp, NotImplementedOp, NotImplementedOp},
    RecursiveDestructor, DestroyAndFree<RuntimeRecursiveMutex>,
};

// ---- condition ----

void ConditionDestructor(RuntimeCondition* self) {
  pthread_cond_destroy(&self->condition);
  pthread_mutex_destroy(&self->mutex);
}
[[nodiscard]] ZemResult ConditionLock(RuntimeCondition* self) {
  return MapSystemError(pthread_mutex_lock(&self->mutex));
}
[[nodiscard]] ZemResult ConditionUnlock(RuntimeCondition* self) {
  return MapSystemError(pthread_mutex_unlock(&self->mutex));
}
[[nodiscard]] ZemResult ConditionBroadcast(RuntimeCondition* self) {
  return MapSystemError(pthread_cond_broadcast(&self->condition));
}
// The caller must hold self->mutex, taken with ConditionLock. pthread_cond_wait gives the mutex up
// while waiting and holds it again on return. Spurious wakeups are allowed, so waiters recheck
// their predicate after every return.
[[nodiscard]] ZemResult ConditionWait(RuntimeCondition* self) {
  return MapSystemError(pthread_cond_wait(&self->condition, &self->mutex));
}
// A timeout comes back as ETIMEDOUT through MapSystemError, like any other error, and the mutex is
// held again either way. A wait of 0 ms uses a deadline that has already passed, so it times out
// without blocking for long.
[[nodiscard]] ZemResult ConditionTimedWait(RuntimeCondition* self, uint32_t milliseconds) {
  const timespec deadline = DeadlineAfter(milliseconds);
  return MapSystemError(pthread_cond_timedwait(&self->condition, &self->mutex, &deadline));
}
// The table offers broadcast but no single-waiter signal, so every waiter wakes and must recheck
// its condition.
const RuntimeConditionTable kConditionTable = {
    ReleaseObject<RuntimeCondition>, ConditionLock, ConditionUnlock, ConditionBroadcast,
    ConditionWait, ConditionTimedWait,
    {NotImplementedOp, NotImplementedOp, NotImplementedOp, NotImplementedOp},
    ConditionDestructor, DestroyAndFree<RuntimeCondition>,
};

// ---- read-write lock ----

void RwDestructor(RuntimeRwLock* self) { pthread_rwlock_destroy(&self->lock); }
// Many threads may hold the read lock at once, while the write lock excludes everyone. RwUnlock
// releases whichever kind the calling thread holds.
[[nodiscard]] ZemResult RwRead(RuntimeRwLock* self) {
  return MapSystemError(pthread_rwlock_rdlock(&self->lock));
}
[[nodiscard]] ZemResult RwWrite(RuntimeRwLock* self) {
  return MapSystemError(pthread_rwlock_wrlock(&self->lock));
}
[[nodiscard]] ZemResult RwUnlock(RuntimeRwLock* self) {
  return MapSystemError(pthread_rwlock_unlock(&self->lock));
}
// The try forms return EBUSY at once instead of waiting, and MapSystemError turns that into a
// result code.
[[nodiscard]] ZemResult RwTryRead(RuntimeRwLock* self) {
  return MapSystemError(pthread_rwlock_tryrdlock(&self->lock));
}
[[nodiscard]] ZemResult RwTryWrite(RuntimeRwLock* self) {
  return MapSystemError(pthread_rwlock_trywrlock(&self->lock));
}
// Only kRwLockInterfaceId answers, with the object itself. Any other id stores null and yields
// kZemNotFound through AnswerQuery.
[[nodiscard]] ZemResult RwQueryInterface(RuntimeRwLock* self, uint32_t id, void** out) {
  return AnswerQuery(out, id == kRwLockInterfaceId ? self : nullptr);
}
const RuntimeRwLockTable kRwLockTable = {
    ReleaseObject<RuntimeRwLock>, RwRead, RwWrite, RwUnlock, RwTryRead, RwTryWrite,
    RwQueryInterface, RwDestructor, DestroyAndFree<RuntimeRwLock>,
};

// ---- named semaphore ----

RuntimeNamedSemaphore* FromFace(SemaphoreFace* face) {
  // face2 is a field inside RuntimeNamedSemaphore. Subtracting its offset from a pointer to it
  // gives back the enclosing record, which is how every SemaphoreFace slot reaches its semaphore.
  return ContainerOf<RuntimeNamedSemaphore>(face, offsetof(RuntimeNamedSemaphore, face2));
}

// Both null and SEM_FAILED are checked before sem_close. The fields are nulled afterwards, so
// running this twice does nothing more. Closing does not remove the name system-wide; only
// SemUnlink does that.
void SemDestructor(RuntimeNamedSemaphore* self) {
  if (self->handle != nullptr && self->handle != SEM_FAILED) sem_close(self->handle);
  self->handle = nullptr;
  if (self->name != nullptr) Free(self->allocator, self->name);
  self->name = nullptr;
}
// A semaphore call repeated while a signal interrupts it.
template <typename Call>
[[nodiscard]] ZemResult Uninterrupted(Call call) {
  // The semaphore calls return -1 and set errno. The loop retries only on EINTR, and any other
  // failure is mapped from errno right away.
  int rc;
  do {
    rc = call();
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? kZemOk : MapSystemError(errno);
}

[[nodiscard]] ZemResult SemWait(RuntimeNamedSemaphore* self) {
  return Uninterrupted([&] { return sem_wait(self->handle); });
}
// sem_post never blocks, so it is not wrapped in Uninterrupted.
[[nodiscard]] ZemResult SemPost(RuntimeNamedSemaphore* self) {
  return sem_post(self->handle) == 0 ? kZemOk : MapSystemError(errno);
}
// The deadline is computed once, before the retry loop. A wait restarted after EINTR therefore
// only waits out the remaining time, not the full period again.
[[nodiscard]] ZemResult SemTimedWait(RuntimeNamedSemaphore* self, uint32_t milliseconds) {
  const timespec deadline = DeadlineAfter(milliseconds);
  return Uninterrupted([&] { return sem_timedwait(self->handle, &deadline); });
}
// Removes the "/"-prefixed name. Handles already open in this or other processes stay usable until
// they are closed.
[[nodiscard]] ZemResult SemUnlink(RuntimeNamedSemaphore* self) {
  return sem_unlink(self->name) == 0 ? kZemOk : MapSystemError(errno);
}
const char* SemName(RuntimeNamedSemaphore* self) { return self->name; }
[[nodiscard]] ZemResult SemQueryInterface(RuntimeNamedSemaphore* self, uint32_t id, void** out) {
  // Only kSemaphoreSecondFaceId answers, with the address of this object's face2 field.
  return AnswerQuery(out, id == kSemaphoreSecondFaceId ? &self->face2 : nullptr);
}

const RuntimeNamedSemaphoreTable kSemaphoreTable = {
    ReleaseObject<RuntimeNamedSemaphore>, SemWait, SemPost,
    {NotImplementedOp, NotImplementedOp, NotImplementedOp, NotImplementedOp},
    SemDestructor, DestroyAndFree<RuntimeNamedSemaphore>, SemTimedWait, SemUnlink, SemName,
    SemQueryInterface,
};
// Each lambda turns the face pointer back into the semaphore with FromFace and forwards the call.
// The release slot therefore frees the whole semaphore, not just the face.
const SemaphoreFaceTable kSemaphoreFaceTable = {
    [](SemaphoreFace* f) { return ReleaseObject(FromFace(f)); },
    [](SemaphoreFace* f) { return SemWait(FromFace(f)); },
    [](SemaphoreFace* f) { return SemPost(FromFace(f)); },
    [](SemaphoreFace* f, uint32_t ms) { return SemTimedWait(FromFace(f), ms); },
    [](SemaphoreFace* f) { return SemUnlink(FromFace(f)); },
    [](SemaphoreFace* f) { return SemName(FromFace(f)); },
    [](SemaphoreFace* f, uint32_t id, void** out) {
      return SemQueryInterface(FromFace(f), id, out);
    },
};

// Builds "/" + name in a buffer that doubles from 16 bytes until it fits.
bool SetSemaphoreName(RuntimeNamedSemaphore* sem, const char* name) {
  // length counts the name's terminating NUL. For "abc", length is 4 and capacity stays 16 because
  // 16 >= 5, so 17 bytes are allocated and hold "/abc\0". For a 20-character name, length is 21,
  // capacity doubles to 32 and 33 bytes are allocated. The bound rejects names whose length would
  // not fit the uint32_t fields.
  const size_t length = strlen(name) + 1;
  if (length > 0xFFFFFFF0u) return false;
  uint32_t capacity = 16;
  while (capacity < length + 1) capacity *= 2;
  char* text = static_cast<char*>(Allocate(sem->allocator, capacity + 1));
  if (text == nullptr) return false;
  text[0] = '/';
  memcpy(text + 1, name, length);  // with its NUL
  sem->name = text;
  sem->length = static_cast<uint32_t>(length);
  sem->capacity = capacity;
  return true;
}

// Creates the semaphore or opens an existing one: 0 new, 1 existing.
[[nodiscard]] ZemResult MakeNamedSemaphore(LockFactory* factory, const char* name,
                                           RuntimeNamedSemaphore** out) {
  // out is cleared right after it is known non-null, so every later failure leaves the caller with
  // null.
  if (out == nullptr) return kZemInvalidArgument;
  *out = nullptr;
  if (name == nullptr || *name == '\0') return kZemInvalidArgument;
  auto* sem = NewObject<RuntimeNamedSemaphore>(factory->allocator);
  if (sem == nullptr) return kZemOutOfMemory;
  sem->table = &kSemaphoreTable;
  sem->face2 = &kSemaphoreFaceTable;
  sem->allocator = factory->allocator;
  if (!SetSemaphoreName(sem, name)) {
    Free(sem->allocator, sem);
    return kZemOutOfMemory;
  }
  // A semaphore removed between the two opens is created again; the retries
  // are bounded so that a hostile peer cannot spin us forever.
  for (int attempt = 0; attempt < 64; ++attempt) {
    // O_CREAT | O_EXCL creates the semaphore, with mode 0644 and a count of 1, only if no one else
    // has. EEXIST means the name is already taken.
    sem_t* handle = sem_open(sem->name, O_CREAT | O_EXCL, 0644, 1);
    if (handle != SEM_FAILED) {
      sem->handle = handle;
      *out = sem;
      return 0;
    }
    // Any failure other than EEXIST ends the loop, and its errno becomes the result.
    if (errno != EEXIST) break;
    // Opening without flags joins the existing semaphore and leaves its count as it is; the
    // initial count of 1 applies only to creation.
    handle = sem_open(sem->name, 0);
    if (handle != SEM_FAILED) {
      sem->handle = handle;
      *out = sem;
      return 1;
    }
    // ENOENT here means the name was unlinked between the two opens, so the loop tries to create
    // it again. After 64 such rounds, ENOENT is what gets reported.
    if (errno != ENOENT) break;
  }
  // errno is read before the release, because the free inside ReleaseObject could change it.
  const ZemResult result = MapSystemError(errno);
  // Releasing the half-made semaphore always succeeds; the open's failure is the answer.
  static_cast<void>(ReleaseObject(sem));
  return result;
}

// ---- factory ----

template <typename T, typename Table>
T* MakeLockObject(LockFactory* self, const Table* table) {
  // NewObject zero-fills the record, so fields not set here start at zero. If setting up the
  // pthread object then fails, the caller must free the record with Free, not through the table's
  // release, because the destructor would destroy an uninitialised object.
  T* object = NewObject<T>(self->allocator);
  if (object == nullptr) return nullptr;
  object->table = table;
  object->allocator = self->allocator;
  return object;
}

RuntimeMutex* CreateMutexOp(LockFactory* self, uint32_t recursive) {
  auto* m = MakeLockObject<RuntimeMutex>(self, &kMutexTable);
  // recursive only chooses the pthread mutex type; the object keeps kMutexTable either way.
  if (m != nullptr && !InitMutex(&m->mutex, recursive != 0)) {
    Free(self->allocator, m);
    return nullptr;
  }
  return m;
}
RuntimeRecursiveMutex* CreateRecursiveMutexOp(LockFactory* self) {
  auto* m = MakeLockObject<RuntimeRecursiveMutex>(self, &kRecursiveTable);
  if (m != nullptr && !InitMutex(&m->mutex, true)) {
    Free(self->allocator, m);
    return nullptr;
  }
  return m;
}
RuntimeCondition* CreateConditionOp(LockFactory* self) {
  auto* c = MakeLockObject<RuntimeCondition>(self, &kConditionTable);
  if (c == nullptr) return nullptr;
  // Setup unwinds in reverse order: a failed condition init destroys the mutex that was already
  // made before the record is freed.
  if (!InitMutex(&c->mutex, false)) {
    Free(self->allocator, c);
    return nullptr;
  }
  if (pthread_cond_init(&c->condition, nullptr) != 0) {
    pthread_mutex_destroy(&c->mutex);
    Free(self->allocator, c);
    return nullptr;
  }
  return c;
}
RuntimeRwLock* CreateRwLockOp(LockFactory* self) {
  auto* l = MakeLockObject<RuntimeRwLock>(self, &kRwLockTable);
  if (l != nullptr && pthread_rwlock_init(&l->lock, nullptr) != 0) {
    Free(self->allocator, l);
    return nullptr;
  }
  return l;
}
[[nodiscard]] ZemResult CreateNamedSemaphoreOp(LockFactory* self, RuntimeNamedSemaphore** out,
                                               const char* name) {
  // Passes on MakeNamedSemaphore's result unchanged: 0 for a created semaphore, 1 for an opened
  // one, or an error.
  return MakeNamedSemaphore(self, name, out);
}
[[nodiscard]] ZemResult OpenNamedSemaphoreOp(LockFactory* self, const char* name,
                                             SemaphoreFace** out) {
  // out is checked here because it is written below even when MakeNamedSemaphore fails. sem stays
  // null on failure, so *out becomes null. On success the caller holds face2, and releasing
  // through that face frees the whole semaphore.
  if (out == nullptr) return kZemInvalidArgument;
  RuntimeNamedSemaphore* sem = nullptr;
  const ZemResult result = MakeNamedSemaphore(self, name, &sem);
  *out = sem != nullptr ? &sem->face2 : nullptr;
  return result;
}
[[nodiscard]] ZemResult FactoryQueryInterface(LockFactory* self, uint32_t id, void** out) {
  // Ids 2 and kLockFactoryInterfaceId both answer with the factory itself.
  // kLockFactorySecondFaceId answers with the face2 field, from which kFactoryFaceTable recovers
  // the factory.
  void* face = id == 2 || id == kLockFactoryInterfaceId ? static_cast<void*>(self)
               : id == kLockFactorySecondFaceId        ? static_cast<void*>(&self->face2)
                                                       : nullptr;
  return AnswerQuery(out, face);
}
void* FactorySelf(LockFactory* self) { return self; }
// Only factories made by CreateLockFactory have owned set and get freed. The static instance from
// GetLockFactory has owned false, so deleting it does nothing.
void FactoryDelete(LockFactory* self) {
  if (self->owned) Free(self->allocator, self);
}

const LockFactoryTable kFactoryTable = {
    CreateMutexOp, CreateRecursiveMutexOp, CreateConditionOp, CreateNamedSemaphoreOp,
    FactoryQueryInterface, CreateRwLockOp, FactorySelf, FactoryDelete, OpenNamedSemaphoreOp,
};
const LockFactoryFaceTable kFactoryFaceTable = {
    [](LockFactoryFace* face, const char* name, SemaphoreFace** out) {
      // Recovers the factory from its face2 field the same way FromFace recovers a semaphore, then
      // opens the semaphore and hands back its SemaphoreFace.
      return OpenNamedSemaphoreOp(ContainerOf<LockFactory>(face, offsetof(LockFactory, face2)),
                                  name, out);
    },
};

}  // namespace

LockFactory* GetLockFactory() {
  // A function-local static is initialised once, even under concurrent first calls, and every lock
  // it creates draws memory from the runtime allocator.
  static LockFactory instance{&kFactoryTable, &kFactoryFaceTable, GetRuntimeAllocator(), false};
  return &instance;
}

LockFactory* CreateLockFactory(ZemAllocator* allocator) {
  // NewObject also returns null for a null allocator, so a null allocator yields no factory.
  auto* factory = NewObject<LockFactory>(allocator);
  if (factory == nullptr) return nullptr;
  factory->table = &kFactoryTable;
  factory->face2 = &kFactoryFaceTable;
  factory->allocator = allocator;
  factory->owned = true;
  return factory;
}

void DestroyLockFactory(LockFactory* factory) {
  // Goes through the deleting-destructor slot, FactoryDelete, which frees only owned factories; a
  // null factory is ignored.
  if (factory != nullptr) factory->table->deletingDestructor(factory);
}

}  // namespace engine
}  // namespace zemsdk
