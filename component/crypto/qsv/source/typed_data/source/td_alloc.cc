// The process-wide allocation pair and the type table.
#include <string.h>

#include <mutex>

#include "td_internal.h"

namespace crypto::qsv::typed_data {
namespace {

// Serializes every install and removal of the pair across the three entry points below.
std::mutex g_installMutex;
// Allocate and Release forward to this pair without taking g_installMutex.
AllocationPair g_pair;
// Set only by a successful TD_SetAllocatorEx given both callbacks, and cleared only by a
// successful TD_ResetAllocator.
TD_LockFn g_lock = nullptr;  // guarded by g_installMutex
TD_LockFn g_unlock = nullptr;
void* g_lockUser = nullptr;

}  // namespace

void* Allocate(size_t size) { return g_pair.Allocate(size); }

void Release(void* block) { g_pair.Free(block); }

// Copies units * unit bytes and appends one zero unit, refusing a size whose multiplication or
// added terminator overflows; 3 units of 2 bytes allocate 8 bytes. The division check needs a
// non-zero unit.
void* DuplicateText(const void* data, uint32_t units, uint32_t unit) {
  const size_t bytes = static_cast<size_t>(units) * unit;
  if (bytes / unit != units || bytes + unit < bytes) return nullptr;
  auto* copy = static_cast<unsigned char*>(Allocate(bytes + unit));
  if (copy == nullptr) return nullptr;
  if (bytes != 0) memcpy(copy, data, bytes);
  memset(copy + bytes, 0, unit);
  return copy;
}

// Maps the type bits of an id to its kind, its width in memory and its width in a stream; bool is
// 4 bytes in memory and 1 in a stream, an address pointer-wide in memory and 4 in a stream.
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

// Unknown types are refused, and so are arrays of type 1, whose elements would carry nothing.
bool IsValidId(uint32_t id) {
  const Kind kind = InfoOf(id).kind;
  return kind != Kind::kInvalid && !(kind == Kind::kNone && IsArrayId(id));
}

// Scalar arrays store elements at their in-memory width; text and block arrays store one Span per
// element.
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
  return g_pair.Install(allocate, release);
}

int TD_SetAllocatorEx(TD_AllocateFn allocate, TD_FreeFn release, TD_LockFn lock,
                      TD_LockFn unlock, void* user) {
  std::lock_guard<std::mutex> guard(g_installMutex);
  // The lock pair is used only when both callbacks are given; a single one is ignored.
  const bool bracket = lock != nullptr && unlock != nullptr;
  if (bracket) lock(user);
  const int done = g_pair.Install(allocate, release);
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
  // The remembered callbacks are copied before Remove and cleared only after it succeeds, so a
  // failed reset keeps them for a later attempt.
  const TD_LockFn lock = g_lock;
  const TD_LockFn unlock = g_unlock;
  void* user = g_lockUser;
  if (lock != nullptr) lock(user);
  const bool removed = g_pair.Remove();
  if (unlock != nullptr) unlock(user);
  if (!removed) return 0;
  g_lock = nullptr;
  g_unlock = nullptr;
  g_lockUser = nullptr;
  return 1;
}

}  // extern "C"
