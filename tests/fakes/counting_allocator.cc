/*
 * Implements the allocation ledger behind the test allocators. Every call takes the one mutex;
 * succeed_ and refuse_ form a countdown that decides refusals; and blocks_ maps each live pointer
 * to its requested size, so Give can check ownership and scan for zeroed bytes.
 */
#include "fakes/counting_allocator.h"

#include <cstdlib>

namespace fakes {

// Frees leftover blocks so the ledger never leaks; counters are left as they were.
AllocationLedger::~AllocationLedger() {
  for (auto& b : blocks_) std::free(b.first);
}

// While succeed_ is positive it counts down successes, and -1 never reaches 0. At 0, refuse_
// decides: 0 restores unlimited success, a positive count refuses and restores on its last
// refusal, and -1 refuses forever. For example, FailAt(3) sets 2 and 1: calls 1 and 2 pass, call 3
// is refused, and call 4 passes.
bool AllocationLedger::TakeOne() {
  if (succeed_ != 0) {
    if (succeed_ > 0) --succeed_;
    return true;
  }
  if (refuse_ == 0) {
    succeed_ = -1;
    return true;
  }
  if (refuse_ > 0 && --refuse_ == 0) succeed_ = -1;
  ++refused_;
  return false;
}

void* AllocationLedger::Take(uint32_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!TakeOne()) return nullptr;
  // Avoids malloc(0), which may return null and would read as a refusal; the ledger still records
  // size 0.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return nullptr;
  blocks_[p] = size;
  ++allocations_;
  bytes_ += size;
  last_size_ = size;
  return p;
}

// A null p counts as a fresh allocation. bytes_ adds the whole new size, not the growth. If
// realloc fails, p and its entry stay as they were.
void* AllocationLedger::Resize(void* p, uint32_t size) {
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
  bytes_ += size;
  last_size_ = size;
  return q;
}

// Null is accepted without being counted. An unknown pointer is neither freed nor counted. The
// zero scan covers only the recorded size, so a size-0 block counts as wiped.
bool AllocationLedger::Give(void* p) {
  if (p == nullptr) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = blocks_.find(p);
  if (it == blocks_.end()) return false;
  bool wiped = true;
  const auto* bytes = static_cast<const unsigned char*>(p);
  for (uint32_t i = 0; i < it->second; ++i) wiped = wiped && bytes[i] == 0;
  freed_wiped_.push_back(wiped);
  blocks_.erase(it);
  ++frees_;
  std::free(p);
  return true;
}

// Refusals start at once; with n of 0 the next call succeeds and restores unlimited success.
void AllocationLedger::FailNext(int32_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  succeed_ = 0;
  refuse_ = n;
}

// Gives n-1 successes and then one refusal; any n ≤ 0 sets unlimited success, so nothing fails.
void AllocationLedger::FailAt(int32_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  succeed_ = n > 0 ? n - 1 : -1;
  refuse_ = 1;
}

// With n of 0, every call fails from the next one; with -1, none ever fails.
void AllocationLedger::FailAfter(int32_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  succeed_ = n;
  refuse_ = -1;
}

int32_t AllocationLedger::Live() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int32_t>(blocks_.size());
}

bool AllocationLedger::IsLive(const void* p) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The map's key type is void*, so the const pointer is cast only for the lookup.
  return blocks_.count(const_cast<void*>(p)) != 0;
}

int32_t AllocationLedger::Allocations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return allocations_;
}

int32_t AllocationLedger::Frees() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frees_;
}

uint64_t AllocationLedger::Bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

uint32_t AllocationLedger::LastSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_size_;
}

std::vector<bool> AllocationLedger::FreedWiped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return freed_wiped_;
}

}  // namespace fakes
