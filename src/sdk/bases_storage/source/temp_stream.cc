/*
 * Implements the engine's temporary-stream callbacks: a TempStream is a row of chunks of
 * chunkSize_ stream bytes each, and each chunk keeps its first limit_ bytes in memory and spills
 * the rest to its own file, made only when first needed. Open reads the limit, chunk size and
 * supervisor from the calling thread's scan proxy. Each later callback stops that supervisor's
 * clock for the duration of the stream work and turns any exception into a result code. TempStream
 * positions a chunk with Seek before each chunk Read or Write, which the chunk's file I/O relies
 * on.
 */
#include "temp_stream.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "zemsdk/engine/result_codes.h"
#include "zemsdk/utils/files.h"

namespace bases_storage {

const char kTempStreamFilePrefix[] = "tmpIO.";

namespace {

// Recorded in lastOperation_ by chunk reads and writes.
constexpr uint32_t kOpRead = 8;
constexpr uint32_t kOpWrite = 16;
// Size of each chunk file's stdio buffer.
constexpr size_t kIoBufferSize = 32768;
// Returned when a chunk file takes fewer bytes than asked.
constexpr ZemResult kWriteFailed = zemsdk::engine::MakeZemResult(0x800000CB);

// Stops the crash-protection clock while stream work runs, restarts it after.
class SupervisorPause {
 public:
  explicit SupervisorPause(zemsdk::IBasesStateNotifier* s) : s_(s) {
    // Stopping here and restarting in the destructor keeps stream I/O time out of the watched scan
    // time on every return path.
    if (s_ != nullptr) s_->OnScanFinished();
  }
  ~SupervisorPause() {
    if (s_ == nullptr) return;
    try {
      s_->OnScanStarted();
    } catch (...) {
      // The clock could not be read: the scan goes on unguarded.
    }
  }
  SupervisorPause(const SupervisorPause&) = delete;
  SupervisorPause& operator=(const SupervisorPause&) = delete;

 private:
  zemsdk::IBasesStateNotifier* s_;
};

// No exception leaves a stream function.
template <class F>
[[nodiscard]] ZemResult Guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return zemsdk::engine::kZemOutOfMemory;
  } catch (...) {
    return zemsdk::engine::kZemUnspecified;
  }
}

}  // namespace

TempStreamChunk::TempStreamChunk(const std::string& folder, uint32_t capacity, int32_t index)
    : ioBuffer_(kIoBufferSize),
      folder_(folder),
      capacity_(capacity),
      index_(index),
      memory_(new uint8_t[capacity == 0 ? 1 : capacity]) {
  // Only the name is made here; the file waits for EnsureFile.
  path_ = MakePath(index_);
}

TempStreamChunk::~TempStreamChunk() {
  // The file is unlinked only if this chunk made one; a chunk that never spilled leaves nothing
  // behind.
  if (file_ != nullptr) {
    fclose(file_);
    unlink(path_.c_str());
  }
}

std::string TempStreamChunk::MakePath(int32_t index) const {
  // Parts run together without separators: pid 10, tid 11, address A and index 2 give
  // "tmpIO.1011A-2"; the address keeps chunks of different streams on one thread apart.
  return zemsdk::utils::JoinPath(
      folder_, std::string(kTempStreamFilePrefix) + std::to_string(getpid()) +
                   std::to_string(static_cast<long>(syscall(SYS_gettid))) +
                   std::to_string(static_cast<int64_t>(reinterpret_cast<intptr_t>(this))) + "-" +
                   std::to_string(index));
}

void TempStreamChunk::EnsureFile() {
  if (file_ != nullptr) return;
  // Up to six attempts, 5 ms apart; retries use shifted indices, so index 2 tries its own name and
  // then 1002 through 1006.
  for (int attempt = 0; attempt <= 5; ++attempt) {
    if (attempt > 0) {
      usleep(5000);
      path_ = MakePath(index_ + 1000 + attempt - 1);
    }
    // A new private file; never an existing name or a link planted there.
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    // On fdopen failure the descriptor is closed and the just-made file removed before the next
    // attempt.
    file_ = fdopen(fd, "w+b");
    if (file_ == nullptr) {
      close(fd);
      unlink(path_.c_str());
      continue;
    }
    // The buffer is a member, so it outlives file_, which the destructor body closes before
    // members are destroyed.
    setvbuf(file_, ioBuffer_.data(), _IOFBF, ioBuffer_.size());
    lastOperation_ = kOpWrite;
    return;
  }
  throw std::runtime_error("Error creating tmp file");
}

ZemResult TempStreamChunk::Seek(int64_t offset) {
  if (offset < 0) return zemsdk::engine::kZemInvalidArgument;
  position_ = static_cast<uint64_t>(offset);
  uint64_t fileOffset = 0;
  // Offsets below capacity_ are in memory; an offset at or past it maps to offset minus capacity_
  // in the file, e.g. capacity 100 and offset 150 give file offset 50.
  if (position_ >= capacity_) {
    EnsureFile();
    fileOffset = position_ - capacity_;
  }
  // With a file present, even an in-memory offset seeks it to 0, so I/O crossing out of memory
  // continues at the file's start; the seek also satisfies stdio's rule that reads and writes on
  // one FILE be separated by a seek.
  if (file_ != nullptr) {
    if (fseeko(file_, static_cast<off_t>(fileOffset), SEEK_SET) != 0 || ftello(file_) < 0) {
      return zemsdk::engine::kZemInvalidArgument;
    }
  }
  return zemsdk::engine::kZemOk;
}

ZemResult TempStreamChunk::Read(void* buffer, uint32_t n, uint32_t* got) {
  lastOperation_ = kOpRead;
  *got = 0;
  // Reads end at dataSize_, the furthest byte written, not at capacity.
  if (position_ >= dataSize_) return zemsdk::engine::kZemOk;
  uint64_t e = std::min<uint64_t>(n, dataSize_ - position_);
  // Example: capacity 100, position 90, 200 bytes of data and n 50 take 10 bytes from memory and
  // 40 from the file, which Seek left at offset 0.
  const uint64_t share = position_ < capacity_ ? std::min<uint64_t>(e, capacity_ - position_) : 0;
  if (share != 0) memcpy(buffer, memory_.get() + position_, share);
  if (share < e) {
    EnsureFile();
    const size_t read = fread(static_cast<uint8_t*>(buffer) + share, 1, e - share, file_);
    // A short fread shortens the count instead of failing.
    if (read < e - share) e = share + read;
  }
  position_ += e;
  *got = static_cast<uint32_t>(e);
  return zemsdk::engine::kZemOk;
}

ZemResult TempStreamChunk::Write(const void* buffer, uint32_t n, uint32_t* got) {
  lastOperation_ = kOpWrite;
  *got = 0;
  const uint64_t share = position_ < capacity_ ? std::min<uint64_t>(n, capacity_ - position_) : 0;
  if (share != 0) memcpy(memory_.get() + position_, buffer, share);
  if (share < n) {
    EnsureFile();
    const size_t written = fwrite(static_cast<const uint8_t*>(buffer) + share, 1, n - share, file_);
    // On a short write nothing is counted and the position stays where it was.
    if (written < n - share) return kWriteFailed;
  }
  position_ += n;
  // dataSize_ only grows; rewriting earlier bytes leaves it unchanged.
  dataSize_ = std::max(dataSize_, position_);
  *got = n;
  return zemsdk::engine::kZemOk;
}

ZemResult TempStream::Seek(int64_t offset, uint32_t origin, uint64_t* position) {
  int64_t target = 0;
  // Origins 0, 1 and 2 count from the start, the current position and the end; any other origin
  // fails and leaves the position.
  switch (origin) {
    case 0:
      target = offset;
      break;
    case 1:
      target = static_cast<int64_t>(position_) + offset;
      break;
    case 2:
      target = static_cast<int64_t>(size_) + offset;
      break;
    default:
      *position = position_;
      return zemsdk::engine::kZemInvalidArgument;
  }
  if (target < 0) {
    *position = position_;
    return zemsdk::engine::kZemInvalidArgument;
  }
  // Targets past the end clamp to the size: size 100 with offset 50 from the end gives 100, so
  // reads and writes never start beyond the data.
  position_ = std::min<uint64_t>(static_cast<uint64_t>(target), size_);
  *position = position_;
  return zemsdk::engine::kZemOk;
}

ZemResult TempStream::Read(void* buffer, uint32_t n, uint32_t* count) {
  // Chunk index and in-chunk offset: chunk size 4096 and position 5000 give chunk 1, offset 904.
  uint64_t index = position_ / chunkSize_;
  uint64_t offset = position_ % chunkSize_;
  uint32_t total = 0;
  ZemResult result = zemsdk::engine::kZemOk;
  auto* out = static_cast<uint8_t*>(buffer);
  while (index < chunks_.size()) {
    TempStreamChunk& chunk = *chunks_[index];
    if (offset > chunk.DataSize()) break;
    // An offset equal to the chunk's data gives len 0, which moves on to the next chunk.
    const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(n, chunk.DataSize() - offset));
    result = chunk.Seek(static_cast<int64_t>(offset));
    if (result < 0) break;
    uint32_t got = 0;
    result = chunk.Read(out, len, &got);
    total += got;
    out += got;
    position_ += got;
    n -= got;
    // A failed or short chunk read ends the loop, with the bytes read so far counted.
    if (result < 0 || got != len || n == 0) break;
    ++index;
    offset = 0;
  }
  *count = total;
  return result;
}

ZemResult TempStream::Write(const void* buffer, uint32_t n, uint32_t* count) {
  uint64_t index = position_ / chunkSize_;
  uint64_t offset = position_ % chunkSize_;
  uint32_t total = 0;
  ZemResult result = zemsdk::engine::kZemOk;
  const auto* in = static_cast<const uint8_t*>(buffer);
  while (n != 0) {
    // Positions never pass the size, so at most one chunk is appended; an index further out stops
    // the write.
    if (index > chunks_.size()) break;
    if (index == chunks_.size()) {
      // Chunks keep limit_ of their chunkSize_ bytes in memory: with limit 1024 and chunk size
      // 4096, writing 5000 bytes at 0 puts 1024 in memory and 3072 in the file of chunk 0, and 904
      // in memory of chunk 1.
      chunks_.push_back(
          std::make_unique<TempStreamChunk>(folder_, limit_, static_cast<int32_t>(index)));
    }
    TempStreamChunk& chunk = *chunks_[index];
    if (offset > chunkSize_) break;
    const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(n, chunkSize_ - offset));
    result = chunk.Seek(static_cast<int64_t>(offset));
    if (result < 0) break;
    uint32_t got = 0;
    result = chunk.Write(in, len, &got);
    total += got;
    in += got;
    position_ += got;
    n -= got;
    if (result < 0 || got != len || n == 0) break;
    ++index;
    offset = 0;
  }
  // The size follows the furthest position reached, even after a partial write.
  size_ = std::max(size_, position_);
  *count = total;
  return result;
}

ZemResult TempStream::SetSize(uint64_t size) {
  // Only truncation to zero is supported; it destroys each chunk, which removes its file.
  if (size != 0) return zemsdk::engine::kZemInvalidArgument;
  Clear();
  return zemsdk::engine::kZemOk;
}

void TempStream::Clear() {
  chunks_.clear();
  size_ = 0;
  position_ = 0;
}

namespace {

TempStream* S(void* handle) { return static_cast<TempStream*>(handle); }

// The value is the ITempStreamSource the engine context registered, and the calling thread's scan
// proxy picks the memory share by nesting depth; the handle is cleared first so any failure leaves
// it null.
[[nodiscard]] ZemResult Open(void* value, void** handle) {
  if (handle == nullptr) return zemsdk::engine::kZemInvalidArgument;
  *handle = nullptr;
  return Guarded([&]() -> ZemResult {
    auto* source = static_cast<ITempStreamSource*>(value);
    if (source == nullptr) return zemsdk::engine::kZemInvalidArgument;
    const std::string folder = source->GetTempStreamFolder();
    zemsdk::IBaseScanProxy* proxy = source->GetScanProxy();
    if (proxy == nullptr) return zemsdk::engine::kZemInvalidArgument;
    const int32_t depth = proxy->GetDepth();
    const uint32_t limit = proxy->GetTempStreamLimit(depth);
    const uint32_t chunkSize = proxy->GetMaxValue();
    *handle = new TempStream(limit, chunkSize, folder, proxy->GetSupervisor());
    return zemsdk::engine::kZemOk;
  });
}

[[nodiscard]] ZemResult Seek(void* handle, int64_t offset, uint32_t origin, uint64_t* position) {
  if (handle == nullptr) return zemsdk::engine::kZemUnexpected;
  // Made outside Guarded, so the clock restarts only after the result is known, even when the
  // stream threw.
  SupervisorPause pause(S(handle)->Supervisor());
  return Guarded([&] { return S(handle)->Seek(offset, origin, position); });
}

[[nodiscard]] ZemResult Read(void* handle, void* buffer, uint32_t length, uint32_t* read) {
  if (handle == nullptr) return zemsdk::engine::kZemUnexpected;
  SupervisorPause pause(S(handle)->Supervisor());
  *read = 0;
  return Guarded([&] { return S(handle)->Read(buffer, length, read); });
}

[[nodiscard]] ZemResult Write(void* handle, const void* buffer, uint32_t length,
                              uint32_t* written) {
  if (handle == nullptr) return zemsdk::engine::kZemUnexpected;
  SupervisorPause pause(S(handle)->Supervisor());
  *written = 0;
  return Guarded([&] { return S(handle)->Write(buffer, length, written); });
}

[[nodiscard]] ZemResult GetSize(void* handle, uint64_t* size) {
  if (handle == nullptr) return zemsdk::engine::kZemUnexpected;
  SupervisorPause pause(S(handle)->Supervisor());
  *size = S(handle)->Size();
  return zemsdk::engine::kZemOk;
}

[[nodiscard]] ZemResult SetSize(void* handle, uint64_t size) {
  if (handle == nullptr) return zemsdk::engine::kZemUnexpected;
  SupervisorPause pause(S(handle)->Supervisor());
  return Guarded([&] { return S(handle)->SetSize(size); });
}

[[nodiscard]] ZemResult Close(void* handle) {
  if (handle == nullptr) return zemsdk::engine::kZemUnexpected;
  {
    // Clearing inside the pause removes the chunk files with the clock stopped; the pause ends
    // before the stream is freed.
    SupervisorPause pause(S(handle)->Supervisor());
    S(handle)->Clear();
  }
  delete S(handle);
  return zemsdk::engine::kZemOk;
}

// Aggregate initialization is by position, so this order must match the fields of
// ZemStreamCallbacks.
const ZemStreamCallbacks kCallbacks = {Open, Seek, Read, Write, GetSize, SetSize, Close};

}  // namespace

const ZemStreamCallbacks& TempStreamCallbacks() { return kCallbacks; }

}  // namespace bases_storage
