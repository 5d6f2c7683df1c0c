/*
 * Bridges updater services to the yield, async and file I/O interfaces used elsewhere. A yield
 * adapter is chosen once per task. An observer that answers the IYieldCpuObserver query gets its
 * YieldCpu called on each yieldCpu; otherwise the task's lowPriority setting picks between two
 * adapters that do nothing here. A thread-pool controller embeds its runnable and queues it when
 * created, so wait blocks on that same task. LazyBackendSource opens its file on first use and
 * closes it after a successful Flush, and DataSourceToIoAdapter turns that positional source into
 * a read-only stream with its own cursor.
 */
#include "updater/tasks/async_adapters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "oxa/threads/runnable.h"

namespace updater {
namespace {

// Reads errno as it is now, so it must be called right after the failing system call, before
// anything else can change errno.
oxa::result_t LastError() noexcept { return oxa::ErrnoToResultCode(static_cast<unsigned>(errno)); }

// Chosen when no usable observer is found and the task is not low priority; both yields return at
// once.
class NullAdapter final : public IYieldCpuAdapter {
 public:
  void yieldCpu() override {}
  void secondaryYield() override {}
};

// The core's legacy yield gives nothing away on this platform.
class LegacyAdapter final : public IYieldCpuAdapter {
 public:
  void yieldCpu() override {}
  void secondaryYield() override {}
};

// Forwards each primary yield to the observer with both arguments zero and ignores the secondary
// yield; it holds the observer through an intrusive pointer.
class ObserverAdapter final : public IYieldCpuAdapter {
 public:
  explicit ObserverAdapter(detail::IYieldCpuObserver* observer) : observer_(observer) {}
  void yieldCpu() override { observer_->YieldCpu(0, 0); }
  void secondaryYield() override {}

 private:
  oxa::intrusive_ptr<detail::IYieldCpuObserver> observer_;
};

// Lives inside its controller, so counting does nothing.
class RunnableAdapter final : public oxa::IRunnable {
 public:
  explicit RunnableAdapter(std::function<void()> job) : job_(std::move(job)) {}
  uint32_t AddRef() noexcept override { return 0; }
  uint32_t Release() noexcept override { return 0; }
  // Answers only for IObject and IRunnable, handing out the same IRunnable pointer for both; for
  // any other interface *out is left untouched.
  oxa::result_t QueryInterface(oxa::iid_t iid, void** out) noexcept override {
    if (iid == oxa::IObject::kIid || iid == oxa::IRunnable::kIid) {
      *out = static_cast<oxa::IRunnable*>(this);
      return oxa::kOk;
    }
    return oxa::kErrInterfaceNotSupported;
  }
  // Returns kOk whether or not the job threw, so the pool never sees a failure that comes from the
  // job itself.
  oxa::result_t Run() noexcept override {
    try {
      job_();  // an empty job throws std::bad_function_call, swallowed too
    } catch (...) {
      // A core job reports through the run; nothing may reach the pool thread.
    }
    return oxa::kOk;
  }

 private:
  std::function<void()> job_;
};

// Holds the runnable by value and queues that member's address; queue is not virtual and is called
// only by the factory below, right after construction.
class ThreadPoolAsyncController final : public VARNO::IAsyncController {
 public:
  ThreadPoolAsyncController(oxa::IThreadPool* pool, std::function<void()> job)
      : pool_(pool), runnable_(std::move(job)) {}
  oxa::result_t queue() noexcept { return pool_->AddTask(&runnable_, 0); }
  oxa::result_t wait() override { return pool_->WaitTask(&runnable_); }

 private:
  oxa::intrusive_ptr<oxa::IThreadPool> pool_;
  // The pool receives this member's address, so the controller must stay alive until the task has
  // run or wait has returned.
  RunnableAdapter runnable_;
};

}  // namespace

std::unique_ptr<IYieldCpuAdapter> CreateNullAdapter() { return std::make_unique<NullAdapter>(); }
std::unique_ptr<IYieldCpuAdapter> CreateLegacyAdapter() {
  return std::make_unique<LegacyAdapter>();
}
std::unique_ptr<IYieldCpuAdapter> CreateObserverAdapter(detail::IYieldCpuObserver* observer) {
  return std::make_unique<ObserverAdapter>(observer);
}

// Prefers the observer when it exposes IYieldCpuObserver; otherwise lowPriority selects the legacy
// adapter and anything else selects the null one. Example: a null observer with lowPriority false
// gives a NullAdapter.
std::unique_ptr<IYieldCpuAdapter> CreateYieldCpuAdapter(const TaskSettingsBase& settings,
                                                        oxa::IObject* observer) {
  if (observer != nullptr) {
    oxa::intrusive_ptr<detail::IYieldCpuObserver> face;
    // A successful query that still yields a null pointer falls through to the settings-based
    // choice.
    if (oxa::Succeeded(observer->QueryInterface(detail::IYieldCpuObserver::kIid, face.Ref())) &&
        face.get() != nullptr)
      return CreateObserverAdapter(face.get());
  }
  return settings.lowPriority ? CreateLegacyAdapter() : CreateNullAdapter();
}

// Returns null when there is no pool or the pool refuses the task, which lets callers fall back to
// another runner; a returned controller is already queued.
std::unique_ptr<VARNO::IAsyncController> CreateThreadPoolAsyncController(
    oxa::IThreadPool* pool, std::function<void()> job) {
  if (pool == nullptr) return nullptr;
  auto controller = std::make_unique<ThreadPoolAsyncController>(pool, std::move(job));
  // On failure the controller is destroyed here, before anything can wait on it.
  if (oxa::Failed(controller->queue())) return nullptr;
  return controller;
}

LazyBackendSource::~LazyBackendSource() {
  if (fd_ >= 0) static_cast<void>(::close(fd_));  // flushed by the owner when it mattered
}

// A failed open is remembered in openResult_ and returned on every later call without retrying.
// Flush clears opened_ only when a descriptor is open, so that failure sticks for the object's
// lifetime.
oxa::result_t LazyBackendSource::Open() noexcept {
  if (fd_ >= 0) return oxa::kOk;
  if (opened_ && oxa::Failed(openResult_)) return openResult_;
  opened_ = true;
  // Creates the file with owner-only permissions if it is absent; O_NOFOLLOW makes the open fail
  // when the final path component is a symbolic link.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  openResult_ = fd_ >= 0 ? oxa::kOk : LastError();
  return openResult_;
}

// Reads up to the range's length at position and shrinks range->end to the bytes actually read, so
// at or past end of file it returns kOk with an empty range. Example: a 100-byte range at position
// 950 of a 1000-byte file ends with end = begin + 50.
oxa::result_t LazyBackendSource::Read(uint64_t position, oxa::DataRange* range) noexcept {
  // An inverted range is rejected; an empty one is accepted and reads nothing.
  if (range == nullptr || range->end < range->begin) return oxa::kErrInvalidArgument;
  const oxa::result_t r = Open();
  if (oxa::Failed(r)) return r;
  const ssize_t n = ::pread(fd_, range->begin, static_cast<size_t>(range->end - range->begin),
                            static_cast<off_t>(position));
  if (n < 0) return LastError();
  range->end = range->begin + n;
  return oxa::kOk;
}

oxa::result_t LazyBackendSource::Write(uint64_t position,
                                       const oxa::ConstDataRange* range) noexcept {
  if (range == nullptr || range->end < range->begin) return oxa::kErrInvalidArgument;
  const oxa::result_t r = Open();
  if (oxa::Failed(r)) return r;
  const size_t size = static_cast<size_t>(range->end - range->begin);
  const ssize_t n = ::pwrite(fd_, range->begin, size, static_cast<off_t>(position));
  if (n < 0) return LastError();
  // One pwrite with no retry, so a short write is reported as out of space. Example: 4096 bytes
  // requested and 1024 written gives kErrOutOfSpace.
  return static_cast<size_t>(n) == size ? oxa::kOk : oxa::kErrOutOfSpace;
}

// Syncs and then closes the descriptor, so the next access reopens the file. With nothing open it
// succeeds at once, and if fsync fails the descriptor stays open.
oxa::result_t LazyBackendSource::Flush() noexcept {
  if (fd_ < 0) return oxa::kOk;
  const oxa::result_t r = ::fsync(fd_) == 0 ? oxa::kOk : LastError();
  if (oxa::Failed(r)) return r;
  static_cast<void>(::close(fd_));  // synced above; nothing left to lose
  fd_ = -1;
  opened_ = false;
  return oxa::kOk;
}

oxa::result_t LazyBackendSource::GetSize(uint64_t* size) noexcept {
  if (size == nullptr) return oxa::kErrInvalidArgument;
  struct stat st {};
  // When nothing is open and the path cannot be stat'ed, the size is reported as 0 without
  // creating the file; otherwise Open runs and the size comes from fstat on its descriptor.
  if (fd_ < 0 && ::stat(path_.c_str(), &st) != 0) {
    *size = 0;
    return oxa::kOk;
  }
  const oxa::result_t r = Open();
  if (oxa::Failed(r)) return r;
  if (::fstat(fd_, &st) != 0) return LastError();
  *size = static_cast<uint64_t>(st.st_size);
  return oxa::kOk;
}

oxa::result_t LazyBackendSource::SetSize(uint64_t size) noexcept {
  const oxa::result_t r = Open();
  if (oxa::Failed(r)) return r;
  // A size with the top bit set would turn negative as off_t and is rejected, though Open has
  // already run by then.
  if (static_cast<int64_t>(size) < 0) return oxa::kErrInvalidArgument;
  return ::ftruncate(fd_, static_cast<off_t>(size)) == 0 ? oxa::kOk : LastError();
}

// Reads from the cursor and advances it by the bytes read. *read is zeroed first, so a failure
// reports nothing read, and a short read at end of file still succeeds with a smaller count.
oxa::result_t DataSourceToIoAdapter::Read(uint8_t* buffer, uint32_t size, uint32_t* read) noexcept {
  if (read == nullptr) return oxa::kErrInvalidArgument;
  *read = 0;
  oxa::DataRange range{buffer, buffer + size};
  const oxa::result_t r = source_->Read(position_, &range);
  if (oxa::Failed(r)) return r;
  *read = static_cast<uint32_t>(range.end - range.begin);
  position_ += *read;
  return r;
}

// The adapter is read-only: every write fails with kErrNotImplemented and reports zero bytes
// written.
oxa::result_t DataSourceToIoAdapter::Write(const uint8_t*, uint32_t, uint32_t* written) noexcept {
  if (written != nullptr) *written = 0;
  return oxa::kErrNotImplemented;
}

// The origin argument is ignored, so every offset counts from the start and a negative one is
// rejected. Example: Seek(any origin, 512, &p) sets both position_ and p to 512.
oxa::result_t DataSourceToIoAdapter::Seek(int32_t, int64_t offset, uint64_t* newPosition) noexcept {
  if (offset < 0) return oxa::kErrInvalidArgument;
  position_ = static_cast<uint64_t>(offset);
  if (newPosition != nullptr) *newPosition = position_;
  return oxa::kOk;
}

oxa::result_t DataSourceToIoAdapter::GetPosition(uint64_t* position) noexcept {
  if (position == nullptr) return oxa::kErrInvalidArgument;
  *position = position_;
  return oxa::kOk;
}

// Size, truncation and flush go straight to the source and leave position_ unchanged.
oxa::result_t DataSourceToIoAdapter::GetSize(uint64_t* size) noexcept {
  return source_->GetSize(size);
}
oxa::result_t DataSourceToIoAdapter::SetSize(uint64_t size) noexcept {
  return source_->SetSize(size);
}
oxa::result_t DataSourceToIoAdapter::Flush() noexcept { return source_->Flush(); }

}  // namespace updater
