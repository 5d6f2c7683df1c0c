/*
 * Adapts a file descriptor (CSorvIO) and an engine object (ReadObjectIo) to the CXjIO read
 * interface, and hands any CXjIO to the engine as a top object through a table of stream
 * callbacks. CSorvIO caches the file's first kHeadSize bytes, so repeated small reads at the
 * start, such as the magic checks, cost one pread; writes and resizes drop that cache.
 * ScanObjectIo creates a top object and attaches the callbacks with an ObjectStreamState on its
 * stack that points at the io. It then scans the object and releases it on every path.
 */
#include "scanner/io_adapters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fs_multi_explorer/regular_file.h"
#include "zemsdk/engine/host/engine_host.h"
#include "zemsdk/engine/result_codes.h"

namespace scanner {

namespace {

// Returned by ScanObjectIo when the context, top object, attach or naming fails, and for an error
// result other than cancellation.
constexpr int32_t kScanFailed = -3;

// A descriptor the walk handed on may still be in non-blocking mode
// (fs_multi_explorer::Blocking::kLeftToReader): a call that answers EAGAIN
// restores blocking mode and is made again, so it transfers what it would
// have in blocking mode.
template <class Call>
ssize_t Transfer(int fd, Call call) {
  for (;;) {
    const ssize_t n = call();
    if (n >= 0) return n;
    // A call interrupted by a signal is made again with the same arguments.
    if (errno == EINTR) continue;
    // When blocking mode cannot be restored, the EAGAIN surfaces as -1 instead of looping.
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && fs_multi_explorer::RestoreBlocking(fd)) continue;
    return -1;
  }
}

// A failing fstat is reported as kXjCannotOpen, the same code as a failed open.
int32_t StatSize(int fd, uint64_t* size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return kXjCannotOpen;
  *size = static_cast<uint64_t>(st.st_size);
  return kXjOk;
}

}  // namespace

int32_t CSorvIO::Open(const std::string& path, uint32_t access, bool mustExist) {
  if (path.empty()) return kXjMissingArgument;
  // Closes any previous descriptor first, so a reopened io never keeps two descriptors and a
  // failed open leaves it closed.
  Close();
  int flags = O_CLOEXEC;
  if (!mustExist) flags |= O_CREAT;
  if (access & kAccessAppend) flags |= O_APPEND;
  if ((access & kAccessRead) && (access & kAccessWrite)) {
    flags |= O_RDWR;
  } else if (access & kAccessRead) {
    flags |= O_RDONLY;
  } else if (access & kAccessWrite) {
    flags |= O_WRONLY;
  }
  int fd;
  do {
    fd = open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kXjCannotOpen;
  return Adopt(fd, path);
}

// Takes ownership of fd: when fstat fails it closes fd itself, so the caller must not close it
// again.
int32_t CSorvIO::Adopt(int fd, const std::string& name) {
  uint64_t size = 0;
  if (fd < 0 || StatSize(fd, &size) != kXjOk) {
    Close();
    if (fd >= 0) close(fd);
    return kXjCannotOpen;
  }
  return Adopt(fd, name, size);
}

// The size is taken as given and not checked against the file; if copying the name throws, fd is
// closed before the exception propagates.
int32_t CSorvIO::Adopt(int fd, const std::string& name, uint64_t size) {
  Close();
  if (fd < 0) return kXjCannotOpen;
  try {
    name_ = name;
  } catch (...) {
    close(fd);
    throw;
  }
  fd_ = fd;
  size_ = size;
  return kXjOk;
}

int32_t CSorvIO::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  // The next descriptor's head must be read afresh.
  headRead_ = false;
  return kXjOk;
}

bool CSorvIO::ReadHead(uint64_t offset, void* buffer, uint32_t count, uint32_t* read,
                       int32_t* result) {
  // Only a read lying wholly inside the first kHeadSize bytes is served from the cache; false
  // sends ReadAt to a direct pread, as for offset kHeadSize-2 with count 4.
  if (offset >= kHeadSize || count > kHeadSize - offset) return false;
  if (!headRead_) {
    // The head is read once per descriptor, from offset 0; an error returns false so the direct
    // read reports it.
    const ssize_t n = Transfer(fd_, [&] { return pread64(fd_, head_, kHeadSize, 0); });
    if (n < 0) return false;
    headLength_ = static_cast<uint32_t>(n);
    headRead_ = true;
  }
  // A head shorter than kHeadSize ended at the end of the file.
  if (offset >= headLength_) {
    *result = kXjNoData;
    return true;
  }
  // A head that ended early gives a partial copy: headLength_ 10, offset 8, count 4 copies 2
  // bytes.
  const uint32_t n = std::min<uint32_t>(count, headLength_ - static_cast<uint32_t>(offset));
  memcpy(buffer, head_ + offset, n);
  *read = n;
  *result = kXjOk;
  return true;
}

int32_t CSorvIO::ReadAt(uint64_t offset, void* buffer, uint32_t count, uint32_t* read) {
  if (read == nullptr || buffer == nullptr) return kXjMissingArgument;
  *read = 0;
  // A zero count is refused here, whereas ReadObjectIo::ReadAt returns kXjOk for it.
  if (count == 0) return kXjMissingArgument;
  int32_t result = kXjOk;
  if (ReadHead(offset, buffer, count, read, &result)) return result;
  const ssize_t n =
      Transfer(fd_, [&] { return pread64(fd_, buffer, count, static_cast<off64_t>(offset)); });
  // End of file gives kXjNoData with *read 0; a short read is kXjOk with the smaller count.
  if (n == 0) return kXjNoData;
  if (n < 0) return kXjIoError;
  *read = static_cast<uint32_t>(n);
  return kXjOk;
}

int32_t CSorvIO::WriteAt(uint64_t offset, const void* buffer, uint32_t count, uint32_t* written) {
  if (written == nullptr || buffer == nullptr) return kXjMissingArgument;
  *written = 0;
  if (count == 0) return kXjMissingArgument;
  // Drops the head cache so later reads see the written bytes.
  headRead_ = false;
  // A short write counts as an I/O error and leaves *written at 0.
  if (Transfer(fd_, [&] { return pwrite64(fd_, buffer, count, static_cast<off64_t>(offset)); }) !=
      static_cast<ssize_t>(count)) {
    return kXjIoError;
  }
  *written = count;
  return kXjOk;
}

int32_t CSorvIO::GetSize(uint64_t* size) {
  if (size == nullptr) return kXjMissingArgument;
  *size = size_;
  return kXjOk;
}

int32_t CSorvIO::SetSize(uint64_t size) {
  headRead_ = false;
  if (lseek64(fd_, static_cast<off64_t>(size), SEEK_SET) < 0 ||
      ftruncate64(fd_, static_cast<off64_t>(size)) != 0) {
    return kXjIoError;
  }
  return kXjOk;
}

ReadObjectIo::ReadObjectIo(void* object, const std::string& name) { Attach(object, name); }

void ReadObjectIo::Attach(void* object, const std::string& name) {
  name_ = name;
  object_ = object;
  // All ones marks the size as unknown: GetSize then returns kXjSizeUnknown and ReadAt has no
  // upper bound.
  size_ = ~uint64_t{0};
  uint64_t size = 0;
  if (object_ != nullptr && zemsdk_context_get_size(object_, &size) >= 0) size_ = size;
}

int32_t ReadObjectIo::ReadAt(uint64_t offset, void* buffer, uint32_t count, uint32_t* read) {
  if (buffer == nullptr || read == nullptr) return kXjMissingArgument;
  *read = 0;
  if (offset >= size_) return kXjNoData;
  if (count == 0) return kXjOk;
  // Clamped to the bytes left: size 100, offset 90, count 32 reads 10.
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, size_ - offset));
  uint32_t got = 0;
  if (zemsdk_context_read(object_, offset, buffer, n, &got) < 0) return kXjIoError;
  *read = got;
  return kXjOk;
}

int32_t ReadObjectIo::GetSize(uint64_t* size) {
  if (size == nullptr) return kXjMissingArgument;
  *size = size_;
  return size_ == ~uint64_t{0} ? kXjSizeUnknown : kXjOk;
}

namespace {

// True only when all four bytes are read and equal; the arrays hold five because of the string
// terminator, which is not compared.
bool StartsWith(CXjIO& io, const char (&magic)[5]) {
  unsigned char head[4];
  uint32_t got = 0;
  return io.ReadAt(0, head, 4, &got) == kXjOk && got == 4 && memcmp(head, magic, 4) == 0;
}

}  // namespace

bool StartsWithArchiveMagic(CXjIO& io) { return StartsWith(io, "PK\x03\x04"); }
bool StartsWithElfMagic(CXjIO& io) {
  return StartsWith(io,
                    "\x7F"
                    "ELF");
}

namespace {

// The cursor the engine's stream callbacks share; it lives on ScanObjectIo's stack for the
// duration of one scan.
struct ObjectStreamState {
  CXjIO* io;
  uint32_t pad;
  uint64_t position;
  uint64_t size;
};

ObjectStreamState* St(void* value) { return static_cast<ObjectStreamState*>(value); }

// Origin 0 is absolute and 1 relative, where a negative offset wraps the unsigned sum backwards;
// any other origin just reports the position.
[[nodiscard]] ZemResult IoSeek(void* value, int64_t offset, uint32_t origin, uint64_t* position) {
  ObjectStreamState* s = St(value);
  if (origin == 0) {
    s->position = static_cast<uint64_t>(offset);
  } else if (origin == 1) {
    s->position += static_cast<uint64_t>(offset);
  }
  if (position != nullptr) *position = s->position;
  return zemsdk::engine::kZemOk;
}

// Every failure, including kXjNoData at the end and any exception, becomes end of file, so no
// exception crosses into the engine.
[[nodiscard]] ZemResult IoRead(void* value, void* buffer, uint32_t length, uint32_t* count) {
  ObjectStreamState* s = St(value);
  if (count != nullptr) *count = 0;
  uint32_t n = 0;
  try {
    if (s->io->ReadAt(s->position, buffer, length, &n) != kXjOk)
      return zemsdk::engine::kZemEndOfFile;
  } catch (...) {
    return zemsdk::engine::kZemEndOfFile;
  }
  s->position += n;
  if (count != nullptr) *count = n;
  return zemsdk::engine::kZemOk;
}

[[nodiscard]] ZemResult IoWrite(void*, const void*, uint32_t, uint32_t*) {
  return zemsdk::engine::kZemNotImplemented;
}
// The size recorded by ScanObjectIo before the scan.
[[nodiscard]] ZemResult IoGetSize(void* value, uint64_t* size) {
  if (size != nullptr) *size = St(value)->size;
  return zemsdk::engine::kZemOk;
}
[[nodiscard]] ZemResult IoSetSize(void*, uint64_t) { return zemsdk::engine::kZemNotImplemented; }
[[nodiscard]] ZemResult IoFlush(void*) { return zemsdk::engine::kZemNotImplemented; }
[[nodiscard]] ZemResult IoSetMode(void*, uint32_t) { return zemsdk::engine::kZemNotImplemented; }
void IoClose(void*) {}

// Initialised by position, so the order must follow the fields of ZemObjectIoCallbacks.
const ZemObjectIoCallbacks kObjectIo = {IoSeek,    IoRead,  IoWrite,   IoGetSize,
                                        IoSetSize, IoFlush, IoSetMode, IoClose};

}  // namespace

int32_t ScanObjectIo(CXjIO& io, zemsdk::IBasesContext* context) {
  if (context == nullptr) return kScanFailed;
  ZemTopObject* top = nullptr;
  if (context->CreateTopObject(nullptr, &top) < 0 || top == nullptr) return kScanFailed;
  ObjectStreamState state{&io, 0, 0, 0};
  const int32_t sized = io.GetSize(&state.size);
  // An io whose size is unknown is not scanned; its own code is returned after the top object is
  // released.
  if (sized != kXjOk) {
    static_cast<void>(context->ReleaseTopObject(top));
    return sized;
  }
  if (context->AttachIo(top, &kObjectIo, &state) < 0 ||
      context->SetObjectName(top, io.GetName()) < 0) {
    static_cast<void>(context->ReleaseTopObject(top));
    return kScanFailed;
  }
  const ZemScanParams params{2, 0xFF, 0xFF, 0xFF, 0, 0, 0};
  ZemResult result;
  try {
    result = context->ScanTopObject(top, &params);
  } catch (...) {
    static_cast<void>(context->ReleaseTopObject(top));
    throw;
  }
  // The scan's own result is what the caller gets; a failed release changes nothing for it.
  static_cast<void>(context->ReleaseTopObject(top));
  // A cancelled scan counts as success (0), like any non-negative result.
  return result >= 0 || result == zemsdk::engine::kZemCancelled ? 0 : kScanFailed;
}

}  // namespace scanner
