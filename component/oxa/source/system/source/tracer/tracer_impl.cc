/*
 * Implements a tracer whose messages live in malloc blocks with a hidden four-byte header holding
 * the level, placed just before the pointer handed to callers. AllocMessage creates or grows such
 * a block and admits new messages only at or below the threshold. WriteMessage reads the level
 * back from the header, passes the text to the current channel and frees the block. A non-null
 * buffer from AllocMessage must therefore end in WriteMessage, which frees it whatever the
 * outcome, and must never be passed to free directly.
 */
#include "oxa/tracer/tracer_impl.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "guarded_channel.h"
#include "oxa/rtl/error_handling.h"
#include "oxa/system/datetime/posix/datetime.h"

namespace oxa {
namespace tracer {
namespace {

constexpr uint32_t kHeaderSize = sizeof(uint32_t);

char* BlockOf(char* text) noexcept { return text - kHeaderSize; }

}  // namespace

int64_t CurrentThreadId() noexcept { return static_cast<int64_t>(syscall(SYS_gettid)); }

TracerImpl::TracerImpl() { OXA_CHECK_RESULT(lock_.Init()); }

result_t TracerImpl::AllocMessage(uint32_t level, char** buffer, uint32_t size) noexcept {
  const uint32_t threshold = threshold_.load(std::memory_order_relaxed);
  // A null buffer only asks whether the level would pass; nothing is allocated.
  if (buffer == nullptr) return level <= threshold ? kErrTraceLevelOk : kErrTraceLevelProhibited;
  // This guards the header addition against wrapping. An existing buffer is freed, so on this
  // error the caller's message is gone and *buffer is null.
  if (size > UINT32_MAX - kHeaderSize) {
    if (*buffer != nullptr) {
      std::free(BlockOf(*buffer));
      *buffer = nullptr;
    }
    return kErrOutOfMemory;
  }
  if (*buffer == nullptr) {
    // A refused level returns kErrNotMatched and leaves *buffer null.
    if (level > threshold) return kErrNotMatched;
    char* block = static_cast<char*>(std::malloc(size_t{size} + kHeaderSize));
    if (block == nullptr) return kErrOutOfMemory;
    std::memcpy(block, &level, kHeaderSize);
    *buffer = block + kHeaderSize;
    return kOk;
  }
  // Growing an accepted message: the level was checked when it was made.
  char* old_block = BlockOf(*buffer);
  char* block = static_cast<char*>(std::realloc(old_block, size_t{size} + kHeaderSize));
  if (block == nullptr) {
    // Unlike plain realloc, a failure here also frees the old message, so the caller never holds a
    // stale pointer.
    std::free(old_block);
    *buffer = nullptr;
    return kErrOutOfMemory;
  }
  *buffer = block + kHeaderSize;
  return kOk;
}

result_t TracerImpl::WriteMessage(char* text, int32_t length) noexcept {
  if (text == nullptr) return kErrInvalidArgument;
  char* const block = BlockOf(text);
  result_t r = kFalse;
  try {
    intrusive_ptr<IChannel> channel;
    {
      ReadLockGuard guard(lock_);
      // Copying the intrusive pointer under the lock keeps the channel alive for the Write below
      // without holding lock_ during that call.
      channel = channel_;
    }
    if (channel) {
      // A negative length means the text is NUL-terminated.
      const size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
      TraceRecord record;
      record.text = {text, text + n};
      record.body = record.text;
      std::memcpy(&record.level, block, kHeaderSize);
      record.process_id = static_cast<int32_t>(getpid());
      record.thread_id = CurrentThreadId();
      record.context_value = 0;
      record.time_stamp =
          static_cast<uint64_t>(datetime::FromPosixTime(datetime::posix::GetSystemTime()));
      r = channel->Write(record);
    }
  } catch (...) {
    r = CurrentExceptionToResultCode();
  }
  std::free(block);
  return r;
}

result_t TracerImpl::SetChannel(IChannel* channel) noexcept {
  return SetGuardedChannel(lock_, channel_, channel);
}

result_t TracerImpl::GetChannel(IChannel** out) noexcept {
  if (out == nullptr) return kErrInvalidArgument;
  return GetGuardedChannel(lock_, channel_, out);
}

void TracerImpl::SetLevel(uint32_t level) noexcept { threshold_.store(level, std::memory_order_relaxed); }

void TracerImpl::GetLevel(uint32_t* level) noexcept {
  if (level != nullptr) *level = threshold_.load(std::memory_order_relaxed);
}

}  // namespace tracer
}  // namespace oxa
