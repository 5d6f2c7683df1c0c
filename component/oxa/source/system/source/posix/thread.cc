#include "oxa/posix/thread.h"

#include <cxxabi.h>

#include <new>

namespace oxa {
namespace posix {
namespace {

void FreeBlock(ThreadControlBlock* block) noexcept { delete block; }

void* ThreadStart(void* arg) {
  auto* block = static_cast<ThreadControlBlock*>(arg);
  uint32_t result = 0;
  try {
    result = block->body->Run();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind on
  } catch (...) {
    // A throwing body ends its thread, not the process.
    result = static_cast<uint32_t>(kErrUnexpected);
  }
  block->body->Release();
  // Setting an event only raises its flag and wakes waiters; it cannot fail.
  static_cast<void>(block->finished.Set());
  if (block->ownership.exchange(0) == 0) FreeBlock(block);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

}  // namespace

result_t CreateThread(ThreadControlBlock** out, ThreadRunnableBase* body) noexcept {
  auto* block = new (std::nothrow) ThreadControlBlock();
  if (block == nullptr) {
    body->Release();
    return kErrOutOfMemory;
  }
  block->body = body;
  result_t r = block->finished.InitCondition();
  if (Failed(r)) {
    FreeBlock(block);
    body->Release();
    return r;
  }
  block->joinable = 1;
  const int e = pthread_create(&block->handle, nullptr, &ThreadStart, block);
  if (e != 0) {
    body->Release();
    FreeBlock(block);
    return ErrorCodeToResult(e);
  }
  *out = block;
  return kOk;
}

result_t JoinThread(ThreadControlBlock* block) noexcept {
  if (!block->joinable) return kOk;
  const int e = pthread_join(block->handle, nullptr);
  block->joinable = 0;
  return ErrorCodeToResult(e);
}

void ReleaseThreadHandle(ThreadControlBlock* block) noexcept {
  if (block == nullptr) return;
  // Nobody to report to; the ownership flag decides who frees the block either way.
  static_cast<void>(JoinThread(block));
  if (block->ownership.exchange(0) == 0) FreeBlock(block);
}

}  // namespace posix
}  // namespace oxa
