#include "fakes/inspecting_allocator.h"

#include <cstdlib>

namespace fakes {

InspectingAllocator::~InspectingAllocator() {
  for (auto& b : blocks_) std::free(b.first);
}

bool InspectingAllocator::TakeOne() {
  if (fail_after_ == 0) return false;
  if (fail_after_ > 0) --fail_after_;
  return true;
}

void* InspectingAllocator::Allocate(uint32_t size) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!TakeOne()) return nullptr;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return nullptr;
  blocks_[p] = size;
  ++allocations_;
  return p;
}

void* InspectingAllocator::Reallocate(void* p, uint32_t size) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!TakeOne()) return nullptr;
  // Looked up before realloc: the old pointer's value is not to be used after it.
  const bool fresh = p == nullptr;
  const auto old = blocks_.find(p);
  void* q = std::realloc(p, size == 0 ? 1 : size);
  if (q == nullptr) return nullptr;
  if (fresh) ++allocations_;
  else if (old != blocks_.end()) blocks_.erase(old);
  blocks_[q] = size;
  return q;
}

void InspectingAllocator::Free(void* p) noexcept {
  if (p == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = blocks_.find(p);
  if (it == blocks_.end()) std::abort();  // not ours: a test bug worth a crash
  bool wiped = true;
  const auto* bytes = static_cast<const unsigned char*>(p);
  for (uint32_t i = 0; i < it->second; ++i) wiped = wiped && bytes[i] == 0;
  freed_wiped_.push_back(wiped);
  blocks_.erase(it);
  ++frees_;
  std::free(p);
}

void InspectingAllocator::FailAfter(int32_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_after_ = n;
}

int32_t InspectingAllocator::Live() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int32_t>(blocks_.size());
}

int32_t InspectingAllocator::Allocations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return allocations_;
}

int32_t InspectingAllocator::Frees() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frees_;
}

std::vector<bool> InspectingAllocator::FreedWiped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return freed_wiped_;
}

}  // namespace fakes
