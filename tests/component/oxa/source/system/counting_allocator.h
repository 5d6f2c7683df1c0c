// Test allocator: counts blocks, checks that every Free matches a live block
// of its own, and can refuse allocations on demand.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "oxa/object.h"

namespace oxa {
namespace testing {

class CountingAllocator final : public IAllocator {
 public:
  CountingAllocator() = default;
  // Any block still live counts as a leak, and is then freed so the leak does not outlast the
  // test.
  ~CountingAllocator() {
    EXPECT_TRUE(live_.empty()) << live_.size() << " blocks leaked";
    for (auto& b : live_) std::free(b.first);
  }

  // Reference counts are only counted: Release never deletes, and tests read the count back
  // through refs().
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override { return --refs_; }  // lives on the test's stack
  // Answers id 0 and one fixed id with itself as IAllocator plus a new reference; any other id
  // gets a null out pointer and a failure code.
  result_t QueryInterface(uint32_t iid, void** out) override {
    if (iid == 0 || iid == 0x9CCA5603u) {
      *out = static_cast<IAllocator*>(this);
      AddRef();
      return 0;
    }
    *out = nullptr;
    return static_cast<result_t>(0x80000001u);
  }
  void* Allocate(uint32_t size) override {
    // Each refusal uses up one of the failures set by FailNext and counts in refused(), not
    // allocs().
    if (fail_next_ > 0) {
      --fail_next_;
      ++refused_;
      return nullptr;
    }
    // A zero-byte request still gets its own one-byte block, so it can be recorded and freed,
    // while live_ keeps the requested size 0.
    void* p = std::malloc(size ? size : 1);
    live_[p] = size;
    ++allocs_;
    last_size_ = size;
    return p;
  }
  void* Reallocate(void* p, uint32_t size) override {
    ADD_FAILURE() << "containers do not reallocate";
    (void)p;
    (void)size;
    return nullptr;
  }
  // A pointer not in live_, including a second Free of the same block, fails the test and is left
  // untouched.
  void Free(void* p) override {
    auto it = live_.find(p);
    if (it == live_.end()) {
      ADD_FAILURE() << "Free of a block this allocator did not hand out";
      return;
    }
    live_.erase(it);
    std::free(p);
    ++frees_;
  }

  // Replaces, rather than adds to, the number of refusals still pending.
  void FailNext(int n) { fail_next_ = n; }
  int allocs() const { return allocs_; }
  int frees() const { return frees_; }
  int refused() const { return refused_; }
  uint32_t last_size() const { return last_size_; }
  size_t live() const { return live_.size(); }
  // The const_cast is needed only because live_ is keyed by non-const pointers.
  bool IsLive(const void* p) const { return live_.count(const_cast<void*>(p)) != 0; }
  uint32_t refs() const { return refs_; }

 private:
  std::atomic<uint32_t> refs_{0};
  std::map<void*, uint32_t> live_;
  int allocs_ = 0;
  int frees_ = 0;
  int refused_ = 0;
  int fail_next_ = 0;
  uint32_t last_size_ = 0;
};

}  // namespace testing
}  // namespace oxa
