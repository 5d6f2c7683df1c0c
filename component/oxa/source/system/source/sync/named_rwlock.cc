/*
 * Implements a reader/writer lock shared between processes by flock on a file named after the lock
 * in the data folder. Open opens that file twice, and flock treats separate opens as independent
 * locks, so a LOCK_EX on the exclusive descriptor conflicts with a LOCK_SH held through this same
 * process's shared descriptor. Inside the process, shared holders are counted under a recursive
 * mutex so that only the first takes the flock and only the last drops it, while exclusive callers
 * queue on a mutex before calling flock. Open must succeed before any lock call;
 * SyncFactory::CreateRWLock ensures this by releasing the object when Open fails.
 */
#include "oxa/system/sync/named_rwlock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <exception>
#include <string>

#include "oxa/exceptions.h"
#include "oxa/format/trace_stream.h"
#include "oxa/object/factory.h"
#include "oxa/system/environment.h"
#include "oxa/system/file/file_handle.h"
#include "oxa/text/convert.h"

namespace oxa {
namespace services {
namespace {

// flock, repeated while interrupted; 0 or the errno translation.
[[nodiscard]] result_t FlockRetrying(int32_t fd, int operation) noexcept {
  // EINTR means a signal interrupted the wait before the lock changed, so the call is reissued;
  // any other error is returned translated.
  for (;;) {
    if (flock(fd, operation) == 0) return kOk;
    if (errno != EINTR) return posix::LastErrorResult();
  }
}

// A lock name becomes part of a file name inside the data folder.
bool IsValidLockName(const char16_t* name) noexcept {
  // Null, empty, "." and ".." are refused, and the '/' check keeps the name to one path component
  // inside the data folder.
  if (name == nullptr || name[0] == 0) return false;
  const std::u16string_view n(name);
  if (n == u"." || n == u"..") return false;
  return n.find(u'/') == std::u16string_view::npos;
}

void CloseIfOpen(int32_t* fd) noexcept {
  // Resetting to -1 makes a second call a no-op, so the destructor may run after a failed or
  // partial Open.
  if (*fd != -1) static_cast<void>(detail::CloseFileDescriptor(*fd));
  *fd = -1;
}

// Composed in the tracer's own buffer: tracing an exception (out of memory
// among them) must not allocate or throw.
void TraceLine(ITracer* tracer, const char* prefix, const char* text) noexcept {
  detail::TraceMessage record{nullptr, tracer};
  // When the tracer gives no buffer, the line is dropped rather than reported, since the caller is
  // already handling an error.
  if (Failed(tracer->AllocMessage(kTraceLevelError, &record.buffer, detail::TraceStream::kInitialCapacity)) ||
      record.buffer == nullptr) {
    return;
  }
  detail::TraceStream stream(&record);
  stream << prefix << text;
  static_cast<void>(stream.Flush());
}

}  // namespace

NamedRWLock::NamedRWLock(IServiceLocator* locator)
    : ObjectRootEx(locator), name_(abi_v1_allocator(GetAllocator())) {}

// Releasing a lock still held is allowed: closing the files drops the
// flocks, and the exclusive side's mutex (held since LockExclusive, by the
// thread that releases it) must not be destroyed locked.
NamedRWLock::~NamedRWLock() {
  if (exclusive_) {
    exclusive_ = false;
    exclusive_mutex_.unlock();
  }
  CloseIfOpen(&exclusive_fd_);
  CloseIfOpen(&shared_fd_);
}

// A registered IDataFolder service is preferred. When the locator has none or returns a null one,
// the folder comes from expanding %Data% through IEnvironment, and a failed IEnvironment lookup is
// returned.
result_t NamedRWLock::FindDataFolder(types::u16string_t* folder) {
  intrusive_ptr<IDataFolder> data_folder;
  if (Succeeded(GetServiceLocator()->GetInterface(IDataFolder::kIid, 0, data_folder.Ref())) &&
      data_folder) {
    return data_folder->GetDataFolder(folder);
  }
  intrusive_ptr<IEnvironment> environment;
  const result_t r = GetServiceLocator()->GetInterface(IEnvironment::kIid, 0, environment.Ref());
  if (Failed(r)) return r;
  return environment->ExpandEnvironmentVars(u"%Data%", folder);
}

result_t NamedRWLock::Open(const char16_t* name) noexcept {
  if (!IsValidLockName(name)) return kErrInvalidArgument;
  try {
    types::u16string_t path{abi_v1_allocator(GetAllocator())};
    result_t r = FindDataFolder(&path);
    if (Failed(r)) return r;
    // A separator is appended only when missing, so "/data" and "/data/" both give "/data/" before
    // the prefix and name.
    if (path.empty() || path[path.size() - 1] != u'/') path.append(u"/", 1);
    // Each byte of the prefix is widened to one UTF-16 unit.
    for (const char* p = kNamedLockFilePrefix; *p != 0; ++p) {
      const char16_t unit = static_cast<char16_t>(*p);
      path.append(&unit, 1);
    }
    path.append(name, static_cast<uint32_t>(std::char_traits<char16_t>::length(name)));

    types::string_t native{abi_v1_allocator(GetAllocator())};
    r = filesystem::ToNativePath(path, native);
    if (Failed(r)) return r;
    // Close-on-exec: a child that outlives us must not keep our locks.
    posix::FileHandle shared;
    // Only this first open creates the file, with owner-only permissions; the second open below
    // reuses it.
    r = shared.Open(native.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (Failed(r)) return r;
    // Ownership moves to the member at once, so the destructor closes the descriptor even if a
    // later step fails.
    shared_fd_ = shared.Release();
    posix::FileHandle exclusive;
    // A second open, not a dup, gives a separate open file description, so its flock is
    // independent of the shared one.
    r = exclusive.Open(native.c_str(), O_RDWR | O_CLOEXEC);
    if (Failed(r)) return r;
    exclusive_fd_ = exclusive.Release();
    name_.assign(name);
    return kOk;
  } catch (const std::exception& e) {
    // Only exceptions derived from std::exception carry text to trace; both handlers return the
    // result mapped from the current exception.
    TraceLine(GetTracer(), "nrwl\t", e.what());
    return GetCurrentExceptionResult();
  } catch (...) {
    return GetCurrentExceptionResult();
  }
}

result_t NamedRWLock::LockShared() noexcept {
  // The recursive mutex orders count changes with the flock call. A second thread arriving while
  // the first is still blocked in LOCK_SH waits here instead of returning before the lock is held.
  std::lock_guard<std::recursive_mutex> lock(shared_mutex_);
  if (shared_fd_ == -1) return kErrInvalidState;
  // Only the step from 0 takes the flock: three nested LockShared calls make one LOCK_SH and leave
  // the count at 3. On failure the count returns to 0, so the next call tries again.
  if (shared_count_++ == 0) {
    const result_t r = FlockRetrying(shared_fd_, LOCK_SH);
    if (Failed(r)) {
      shared_count_ = 0;
      return r;
    }
  }
  return kOk;
}

result_t NamedRWLock::TryLockShared() noexcept { return kErrNotImplemented; }

result_t NamedRWLock::LockExclusive() noexcept {
  if (exclusive_fd_ == -1) return kErrInvalidState;
  // Threads of this process queue on the mutex first, because flock on the one descriptor would
  // let a second thread succeed while the first holds the lock.
  exclusive_mutex_.lock();
  const result_t r = FlockRetrying(exclusive_fd_, LOCK_EX);
  if (Failed(r)) {
    exclusive_mutex_.unlock();
    return r;
  }
  // Set last, so Unlock takes the exclusive path only once both locks are held.
  exclusive_ = true;
  return kOk;
}

result_t NamedRWLock::TryLockExclusive() noexcept { return kErrNotImplemented; }

result_t NamedRWLock::Unlock() noexcept {
  // An exclusive hold is released first and the shared count is left alone. If LOCK_UN fails, the
  // state stays locked so the caller may retry.
  if (exclusive_) {
    const result_t r = FlockRetrying(exclusive_fd_, LOCK_UN);
    if (Succeeded(r)) {
      exclusive_ = false;
      exclusive_mutex_.unlock();
    }
    return r;
  }
  std::lock_guard<std::recursive_mutex> lock(shared_mutex_);
  // Without a shared hold there is nothing to drop.
  if (shared_count_ <= 0) return kErrNotLocked;
  // Only the last holder drops the flock. A count of 2 becomes 1 with no system call; a count of 1
  // unlocks, and the count is restored to 1 if that fails.
  if (shared_count_-- == 1) {
    const result_t r = FlockRetrying(shared_fd_, LOCK_UN);
    if (Failed(r)) {
      shared_count_ = 1;
      return r;
    }
  }
  return kOk;
}

result_t SyncFactory::CreateRWLock(const char16_t* name, IRWLock** out) noexcept {
  if (out == nullptr) return kErrInvalidArgument;
  *out = nullptr;
  Object<NamedRWLock, LocatorObjectFactory>* lock = nullptr;
  // The object starts without open files; Open below attaches them. On failure the only reference
  // taken here is released and out stays null.
  result_t r = LocatorObjectFactory::CreateObject<NamedRWLock>(GetServiceLocator(), &lock);
  if (Failed(r)) return r;
  r = lock->Open(name);
  if (Failed(r)) {
    lock->Release();
    return r;
  }
  *out = lock;
  return kOk;
}

}  // namespace services
}  // namespace oxa
