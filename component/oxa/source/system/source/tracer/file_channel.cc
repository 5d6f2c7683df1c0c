/*
 * Writes trace records to files by two routes. FileChannel writes each line straight through a
 * FileWriter under a mutex. FileChannelEx copies lines into a ring buffer under a lock and returns
 * at once; a writer thread started in its constructor drains the ring to the file, XOR-ing the
 * bytes with an optional mask. The same thread carries out the reopen and flush requests that
 * callers post through shared counters and then wait on. FileChannelFactory converts a UTF-16 path
 * and picks one of the two routes by Buffered().
 */
#include "oxa/tracer/file_channel.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <new>
#include <thread>
#include <vector>

#include "oxa/text/convert.h"
#include "oxa/tracer/trace_file_banner.h"

namespace oxa {
namespace tracer {

// ------------------------------------------------------------- FileWriter

FileWriter::~FileWriter() { Close(); }

result_t FileWriter::Open(const char* path, int accessFlags) {
  Close();
  // A missing file is created readable and writable by its owner only, and a final symbolic link
  // in the path makes the open fail instead of being followed.
  const int fd = ::open(path, accessFlags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd == -1) return posix::LastErrorResult();
  // Seeking to the end makes later writes append to the existing content, and size_ starts at the
  // existing length, e.g. 300 for a 300-byte file.
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end == static_cast<off_t>(-1)) {
    const result_t r = posix::LastErrorResult();
    ::close(fd);
    return r;
  }
  fd_ = fd;
  size_ = static_cast<uint64_t>(end);
  return kOk;
}

result_t FileWriter::Write(const void* data, size_t size) {
  if (fd_ == -1) return kErrInvalidState;
  const ssize_t n = ::write(fd_, data, size);
  if (n < 0) return posix::LastErrorResult();
  // size_ grows by the bytes actually written, which may be fewer than asked for; callers compare
  // sizes to detect a short write.
  size_ += static_cast<uint64_t>(n);
  return kOk;
}

result_t FileWriter::Sync() {
  if (fd_ == -1) return kErrInvalidState;
  return ::fsync(fd_) == 0 ? kOk : posix::LastErrorResult();
}

void FileWriter::Close() {
  if (fd_ != -1) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

void AppendRecordLine(const TraceRecord& record, std::string* out) {
  out->reserve(out->size() + record.prefix.size() + record.body.size() + 1);
  if (!record.prefix.empty()) out->append(record.prefix.begin, record.prefix.size());
  if (!record.body.empty()) out->append(record.body.begin, record.body.size());
  out->push_back('\n');
}

namespace {

std::string Banner(const char* header) {
  const types::string_t text = TraceFileBanner(GetModuleVersion().c_str(), header != nullptr ? header : "");
  return std::string(text.data(), text.size());
}

std::string Footer() {
  const types::string_t text = TraceFileFooter();
  return std::string(text.data(), text.size());
}

[[nodiscard]] result_t NativePath(const char16_t* path, std::string* out) {
  types::string_t native;
  const result_t r = filesystem::ToNativePath(types::u16string_t(path), native);
  if (Failed(r)) return r;
  out->assign(native.data(), native.size());
  return kOk;
}

}  // namespace

// ------------------------------------------------------------ FileChannel

FileChannel::~FileChannel() {
  if (writer_.IsOpen()) {
    try {
      const std::string footer = Footer();
      static_cast<void>(writer_.Write(footer.data(), footer.size()));
    } catch (...) {
      // The footer is a courtesy; the records are written already.
    }
  }
}

result_t FileChannel::Open(const char* path, const char* header) {
  const result_t r = writer_.Open(path, O_RDWR);
  if (Failed(r)) return r;
  try {
    const std::string banner = Banner(header);
    static_cast<void>(writer_.Write(banner.data(), banner.size()));
  } catch (...) {
    // Records still go in without a banner.
  }
  return kOk;
}

result_t FileChannel::Write(const TraceRecord& record) noexcept {
  if (Filtered(record.level)) return kFalse;
  try {
    std::string line;
    AppendRecordLine(record, &line);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return writer_.Write(line.data(), line.size());
  } catch (const std::bad_alloc&) {
    return kErrOutOfMemory;
  } catch (...) {
    return kErrUnspecifiedError;
  }
}

// ---------------------------------------------------------- FileChannelEx

struct FileChannelEx::State {
  // Lock order: writeMutex, reopenMutex or flushMutex before buffer.
  std::mutex writeMutex, reopenMutex, flushMutex, buffer;
  // work wakes the writer thread, progress tells blocked appenders that ring space was freed, and
  // reopened and flushed release the callers of Open and Flush.
  std::condition_variable work, progress, reopened, flushed;
  std::vector<uint8_t> ring = std::vector<uint8_t>(kRingSize);
  // rd is where the thread reads next and wr is where callers append; rd == wr means empty, so one
  // slot always stays unused to tell a full ring from an empty one.
  size_t rd = 0, wr = 0;
  bool workPending = false, stopping = false, flushRequested = false, reopenRequested = false;
  // A caller waits until the Done value reaches the Asked number it took, so a request made while
  // another is in progress is not answered early.
  uint64_t flushAsked = 0, flushDone = 0, reopenAsked = 0, reopenDone = 0;
  bool everOpened = false;
  std::string requestedPath;
  std::string header;
  std::vector<uint8_t> mask;
  // lastWrite holds the result of the most recent drained write and is what Write returns, so a
  // file error shows on a later record.
  result_t lastOpen = kOk, lastWrite = kOk;
  std::thread thread;

  // Owned by the writer thread: the header and mask of the open file,
  // copied from the requested ones when it reopens.
  FileWriter writer;
  std::string activeHeader;
  std::vector<uint8_t> activeMask;
  // maskPosition carries over between writes, so the mask continues where the previous bytes
  // stopped; it restarts at 0 for each newly opened file.
  size_t maskPosition = 0;

  void Run();
  [[nodiscard]] result_t WriteMasked(const uint8_t* data, size_t size);
  [[nodiscard]] result_t WriteText(const std::string& text) {
    return WriteMasked(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  void Drain(std::unique_lock<std::mutex>& lock);
  void CloseFile();
  void Append(std::unique_lock<std::mutex>& lock, const char* data, size_t size);
};

result_t FileChannelEx::State::WriteMasked(const uint8_t* data, size_t size) {
  if (!writer.IsOpen()) return kErrInvalidState;
  // Masking works on a copy, so the caller's bytes, which are the ring itself during Drain, stay
  // unchanged.
  std::vector<uint8_t> bytes(data, data + size);
  if (!activeMask.empty()) {
    for (uint8_t& b : bytes) {
      b ^= activeMask[maskPosition];
      maskPosition = (maskPosition + 1) % activeMask.size();
    }
  }
  const uint64_t before = writer.size();
  const result_t r = writer.Write(bytes.data(), bytes.size());
  if (Failed(r)) return r;
  // A short write leaves the file smaller than expected and is reported as kErrInvalidSize.
  return writer.size() - before == size ? kOk : kErrInvalidSize;
}

// Writes every buffered byte; the buffer lock is dropped around file writes.
void FileChannelEx::State::Drain(std::unique_lock<std::mutex>& lock) {
  while (rd != wr) {
    // Each pass writes one contiguous region: up to wr, or up to the ring's end when the data
    // wraps. In the wrapping case rd returns to 0 and a second pass writes the rest.
    const size_t end = wr > rd ? wr : kRingSize;
    const size_t n = end - rd;
    const uint8_t* region = ring.data() + rd;
    // Callers may keep appending during the file write, but they only fill free space and never
    // touch the rd..wr region being written, because rd advances only afterwards.
    lock.unlock();
    result_t r = writer.IsOpen() ? WriteMasked(region, n) : kErrInvalidState;
    lock.lock();
    // The region counts as consumed even if the write failed; the failure stays in lastWrite.
    rd = (rd + n) % kRingSize;
    lastWrite = r;
    progress.notify_all();
  }
}

void FileChannelEx::State::CloseFile() {
  if (!writer.IsOpen()) return;
  try {
    static_cast<void>(WriteText(Footer()));
  } catch (...) {
  }
  writer.Close();
}

void FileChannelEx::State::Run() {
  std::unique_lock<std::mutex> lock(buffer);
  for (;;) {
    work.wait(lock, [this] { return workPending || stopping; });
    workPending = false;
    // The flush state is captured before any draining, so the Sync below covers everything that
    // was buffered when the flush was asked.
    const bool flush = flushRequested;
    const uint64_t flushTarget = flushAsked;
    flushRequested = false;
    if (reopenRequested) {
      // Records buffered before the reopen request still go to the old file.
      Drain(lock);
      const std::string path = requestedPath;
      const std::string nextHeader = header;
      std::vector<uint8_t> nextMask = mask;
      lock.unlock();
      // The old file gets its footer and is closed before the new one opens.
      CloseFile();
      activeHeader = nextHeader;
      activeMask = std::move(nextMask);
      maskPosition = 0;
      result_t r = writer.Open(path.c_str(), O_WRONLY);
      if (Succeeded(r)) {
        try {
          r = WriteText(Banner(activeHeader.c_str()));
        } catch (const std::bad_alloc&) {
          r = kErrOutOfMemory;
        } catch (...) {
          r = kErrOutOfMemory;
        }
      }
      lock.lock();
      lastOpen = r;
      reopenRequested = false;
      // reopenDone jumps to the latest ask, so every Open waiting at that moment is released with
      // the same lastOpen.
      reopenDone = reopenAsked;
      reopened.notify_all();
    }
    Drain(lock);
    if (flush) {
      lock.unlock();
      // fsync runs without the buffer lock, so appenders are not stalled behind the disk.
      if (writer.IsOpen()) static_cast<void>(writer.Sync());
      lock.lock();
      // Only the flush captured at the top of the loop is confirmed; a newer one leaves
      // workPending set and is handled in the next round.
      flushDone = flushTarget;
      flushed.notify_all();
    }
    // The loop ends only once stopping is set, the ring is empty and no new request has arrived.
    if (stopping && rd == wr && !workPending) break;
  }
  lock.unlock();
  CloseFile();
}

void FileChannelEx::State::Append(std::unique_lock<std::mutex>& lock, const char* data, size_t size) {
  while (size > 0) {
    // Free space runs up to the ring's end or up to one byte before rd. With kRingSize 8: rd 0 and
    // wr 5 give 2; rd 3 and wr 5 give 3, after which wr wraps to 0; rd 3 and wr 1 give 1.
    size_t room = wr >= rd ? (rd == 0 ? kRingSize - 1 : kRingSize) - wr : rd - wr - 1;
    if (room == 0) {
      workPending = true;
      work.notify_one();
      // A full ring blocks the caller, which still holds writeMutex, until Drain frees space.
      progress.wait(lock);
      continue;
    }
    const size_t n = std::min(room, size);
    std::copy(data, data + n, ring.data() + wr);
    wr = (wr + n) % kRingSize;
    data += n;
    size -= n;
  }
}

FileChannelEx::FileChannelEx() : state_(new State) {
  state_->thread = std::thread([s = state_.get()] { s->Run(); });
}

FileChannelEx::~FileChannelEx() {
  {
    std::lock_guard<std::mutex> lock(state_->buffer);
    state_->stopping = true;
    state_->workPending = true;
  }
  state_->work.notify_one();
  state_->thread.join();
}

result_t FileChannelEx::Open(const char* path, const char* header, const ByteRange* mask) {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.buffer);
    // Header and mask are stored for the next reopen. If the path is unchanged, Open returns early
    // below and they do not reach the current file.
    s.header = header != nullptr ? header : "";
    s.mask.clear();
    if (mask != nullptr && mask->begin != nullptr && mask->end > mask->begin) {
      s.mask.assign(mask->begin, mask->end);
    }
  }
  std::lock_guard<std::mutex> reopen(s.reopenMutex);
  std::unique_lock<std::mutex> lock(s.buffer);
  if (s.everOpened && s.requestedPath == path) return kOk;
  s.everOpened = true;
  s.requestedPath = path;
  s.reopenRequested = true;
  const uint64_t target = ++s.reopenAsked;
  s.workPending = true;
  s.work.notify_one();
  // Blocks until the writer thread has closed the old file, opened the new one and written its
  // banner; lastOpen gives the outcome.
  s.reopened.wait(lock, [&] { return s.reopenDone >= target; });
  return s.lastOpen;
}

result_t FileChannelEx::Write(const TraceRecord& record) noexcept {
  if (Filtered(record.level)) return kFalse;
  State& s = *state_;
  // writeMutex keeps a record's three parts contiguous even when Append waits for space and drops
  // the buffer lock.
  std::lock_guard<std::mutex> serial(s.writeMutex);
  std::unique_lock<std::mutex> lock(s.buffer);
  s.Append(lock, record.prefix.begin, record.prefix.size());
  s.Append(lock, record.body.begin, record.body.size());
  s.Append(lock, "\n", 1);
  if (!s.workPending) {
    s.workPending = true;
    s.work.notify_one();
  }
  return s.lastWrite;
}

result_t FileChannelEx::Flush() noexcept {
  State& s = *state_;
  std::lock_guard<std::mutex> serial(s.flushMutex);
  std::unique_lock<std::mutex> lock(s.buffer);
  s.flushRequested = true;
  const uint64_t target = ++s.flushAsked;
  s.workPending = true;
  s.work.notify_one();
  s.flushed.wait(lock, [&] { return s.flushDone >= target; });
  return kOk;
}

// --------------------------------------------------------------- factories

result_t FileChannelFactory::CreateChannel(const char16_t* path, IChannel** out) noexcept {
  return CreateChannel(path, false, nullptr, nullptr, out);
}

result_t FileChannelFactory::CreateChannel(const char16_t* path, const char* header, IChannel** out) noexcept {
  return CreateChannel(path, false, header, nullptr, out);
}

result_t FileChannelFactory::CreateChannel(const char16_t* path, const char* header, const ByteRange* mask,
                                           IChannel** out) noexcept {
  return CreateChannel(path, false, header, mask, out);
}

result_t FileChannelFactory::CreateChannel(const char16_t* path, bool, const char* header, const ByteRange* mask,
                                           IChannel** out) noexcept {
  if (path == nullptr || out == nullptr) return kErrInvalidArgument;
  try {
    std::string native;
    result_t r = NativePath(path, &native);
    if (Failed(r)) return r;
    // Buffered() picks the threaded FileChannelEx; otherwise the direct FileChannel is used, and
    // the mask is not applied.
    if (Buffered()) {
      intrusive_ptr<Object<FileChannelEx>> channel(new Object<FileChannelEx>());
      r = channel->Open(native.c_str(), header, mask);
      if (Failed(r)) return r;
      *out = static_cast<IChannel*>(channel.Detach());
      return kOk;
    }
    intrusive_ptr<Object<FileChannel>> channel(new Object<FileChannel>());
    r = channel->Open(native.c_str(), header);
    if (Failed(r)) return r;
    *out = static_cast<IChannel*>(channel.Detach());
    return kOk;
  } catch (...) {
    return kErrOutOfMemory;
  }
}

}  // namespace tracer
}  // namespace oxa
