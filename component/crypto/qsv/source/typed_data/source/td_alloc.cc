// The process-wide allocation pair and the type table.
#include <string.h>

#include <atomic>
#include <mutex>

#include "td_internal.h"

namespace crypto::qsv::typed_data {
namespace {

std::mutex g_installMutex;
std::atomic<TD_AllocateFn> g_allocate{nullptr};
std::atomic<TD_FreeFn> g_free{nullptr};
TD_LockFn g_lock = nullptr;  // guarded by g_installMutex
TD_LockFn g_unlock = nullptr;
void* g_lockUser = nullptr;

int Install(TD_AllocateFn allocate, TD_FreeFn release) {
  if (allocate == nullptr || release == nullptr) return 0;
  const TD_AllocateFn current = g_allocate.load(std::memory_order_acquire);
  if (current != nullptr)
    return current == allocate && g_free.load(std::memory_order_acquire) == release ? 1 : 0;
  g_free.store(release, std::memory_order_release);
  g_allocate.store(allocate, std::memory_order_release);
  return 1;
}

}  // namespace

void* Allocate(size_t size) {
  const TD_AllocateFn allocate = g_allocate.load(std::memory_order_acquire);
  if (allocate == nullptr) return nullptr;
  return allocate(size == 0 ? 1 : size);
}

void Release(void* block) {
  if (block == nullptr) return;
  const TD_FreeFn release = g_free.load(std::memory_order_acquire);
  if (release != nullptr) release(block);
}

void* DuplicateText(const void* data, uint32_t units, uint32_t unit) {
  const size_t bytes = static_cast<size_t>(units) * unit;
  if (bytes / unit != units || bytes + unit < bytes) return nullptr;
  auto* copy = static_cast<unsigned char*>(Allocate(bytes + unit));
  if (copy == nullptr) return nullptr;
  if (bytes != 0) memcpy(copy, data, bytes);
  memset(copy + bytes, 0, unit);
  return copy;
}

TypeInfo InfoOf(uint32_t id) {
  switch (TD_ID_TYPE(id)) {
    case 1: return {Kind::kNone, 0, 0};
    case 2: case 6: case 7: return {Kind::kScalar, 1, 1};
    case 3: case 4: case 8: return {Kind::kScalar, 2, 2};
    case 5: case 9: case 14: case 15: return {Kind::kScalar, 4, 4};
    case 10: return {Kind::kScalar, 4, 1};
    case 11: case 12: case 16: case 17: return {Kind::kScalar, 8, 8};
    case 13: return {Kind::kScalar, 16, 16};
    case 18: return {Kind::kScalar, sizeof(uintptr_t), 4};
    case 40: return {Kind::kText8, 0, 0};
    case 41: return {Kind::kText16, 0, 0};
    case 42: return {Kind::kBlock, 0, 0};
    default: return {Kind::kInvalid, 0, 0};
  }
}

bool IsValidId(uint32_t id) {
  const Kind kind = InfoOf(id).kind;
  return kind != Kind::kInvalid && !(kind == Kind::kNone && IsArrayId(id));
}

uint16_t ElementSize(uint32_t id) {
  const TypeInfo info = InfoOf(id);
  if (info.kind == Kind::kScalar) return info.width;
  return sizeof(Span);
}

}  // namespace crypto::qsv::typed_data

using namespace crypto::qsv::typed_data;

extern "C" {

int TD_SetAllocator(TD_AllocateFn allocate, TD_FreeFn release) {
  std::lock_guard<std::mutex> guard(g_installMutex);
  return Install(allocate, release);
}

int TD_SetAllocatorEx(TD_AllocateFn allocate, TD_FreeFn release, TD_LockFn lock,
                      TD_LockFn unlock, void* user) {
  std::lock_guard<std::mutex> guard(g_installMutex);
  const bool bracket = lock != nullptr && unlock != nullptr;
  if (bracket) lock(user);
  const int done = Install(allocate, release);
  if (done && bracket) {
    g_lock = lock;
    g_unlock = unlock;
    g_lockUser = user;
  }
  if (bracket) unlock(user);
  return done;
}

int TD_ResetAllocator(void) {
  std::lock_guard<std::mutex> guard(g_installMutex);
  if (g_allocate.load(std::memory_order_acquire) == nullptr) return 0;
  const TD_LockFn lock = g_lock;
  const TD_LockFn unlock = g_unlock;
  void* user = g_lockUser;
  if (lock != nullptr) lock(user);
  g_allocate.store(nullptr, std::memory_order_release);
  g_free.store(nullptr, std::memory_order_release);
  if (unlock != nullptr) unlock(user);
  g_lock = nullptr;
  g_unlock = nullptr;
  g_lockUser = nullptr;
  return 1;
}

}  // extern "C"
