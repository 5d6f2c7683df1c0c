// An engine allocator over the C heap for tests: counts live blocks and can
// be told to fail from the n-th allocation on. Header-only; one test thread
// at a time unless only the counters are read afterwards (they are atomic).
#pragma once

#include <atomic>
#include <cstdlib>

#include "zemsdk/engine/engine_objects.h"

namespace fakes {

class EngineAllocator {
 public:
  EngineAllocator() : object_{&kTable} {}
  EngineAllocator(const EngineAllocator&) = delete;
  EngineAllocator& operator=(const EngineAllocator&) = delete;

  ZemAllocator* get() { return &object_; }
  long live() const { return live_.load(); }
  // Allocations after the next `n` ones fail (negative: never).
  void FailAfter(long n) { budget_.store(n); }

 private:
  static EngineAllocator* From(ZemAllocator* a) {
    // The allocator object is the first member of a standard-layout class.
    return reinterpret_cast<EngineAllocator*>(a);
  }
  static bool Take(EngineAllocator* self) {
    long b = self->budget_.load();
    if (b < 0) return true;
    if (b == 0) return false;
    self->budget_.store(b - 1);
    return true;
  }
  static void* Allocate(ZemAllocator* a, size_t size) {
    EngineAllocator* self = From(a);
    if (!Take(self)) return nullptr;
    void* p = calloc(1, size == 0 ? 1 : size);
    if (p != nullptr) ++self->live_;
    return p;
  }
  static void* Reallocate(ZemAllocator* a, void* block, size_t size) {
    EngineAllocator* self = From(a);
    if (!Take(self)) return nullptr;
    void* p = realloc(block, size == 0 ? 1 : size);
    if (p != nullptr && block == nullptr) ++self->live_;
    return p;
  }
  static void Release(ZemAllocator* a, void* block) {
    if (block == nullptr) return;
    --From(a)->live_;
    free(block);
  }
  static constexpr ZemAllocatorTable kTable = {Allocate, Reallocate, Release};

  ZemAllocator object_;
  std::atomic<long> live_{0};
  std::atomic<long> budget_{-1};
};

}  // namespace fakes
