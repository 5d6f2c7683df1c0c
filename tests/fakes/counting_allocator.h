// Test allocators over malloc that keep a ledger of their blocks: counts,
// sizes, refusals on demand, and for every freed block whether it was wiped.
//
// CountingAllocator lives on the test's stack: AddRef and Release only count,
// and its destructor fails the test when blocks or references were leaked.
// InspectingAllocator (inspecting_allocator.h) is the same ledger as a
// reference-counted framework object. Both are thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "oxa/object.h"
#include "oxa/result_codes.h"

namespace fakes {

class AllocationLedger {
 public:
  AllocationLedger() = default;
  AllocationLedger(const AllocationLedger&) = delete;
  AllocationLedger& operator=(const AllocationLedger&) = delete;
  ~AllocationLedger();

  // Null when refused (see the Fail calls).
  void* Take(uint32_t size);
  void* Resize(void* p, uint32_t size);
  // False when `p` was not handed out here (null is accepted).
  bool Give(void* p);

  // The next `n` allocations fail, later ones succeed again.
  void FailNext(int32_t n);
  // The `n`-th allocation from now fails (1: the next one), only that one.
  void FailAt(int32_t n);
  // The next `n` allocations succeed, then every one fails (-1: never fail).
  void FailAfter(int32_t n);

  int32_t Live() const;  // blocks allocated and not freed
  bool IsLive(const void* p) const;
  int32_t Allocations() const;
  int32_t Frees() const;
  uint64_t Bytes() const;     // sizes of every allocation so far
  uint32_t LastSize() const;  // size of the last allocation
  // For every freed block: whether all its bytes were zero when freed.
  std::vector<bool> FreedWiped() const;

 private:
  bool TakeOne();

  mutable std::mutex mutex_;
  std::map<void*, uint32_t> blocks_;
  int32_t succeed_ = -1;  // successes before refusals start (-1: no limit)
  int32_t refuse_ = 0;    // refusals once they start (-1: every one)
  int32_t allocations_ = 0;
  int32_t frees_ = 0;
  int32_t refused_ = 0;
  uint64_t bytes_ = 0;
  uint32_t last_size_ = 0;
  std::vector<bool> freed_wiped_;
};

class CountingAllocator final : public oxa::IAllocator, public AllocationLedger {
 public:
  CountingAllocator() = default;
  ~CountingAllocator() {
    EXPECT_EQ(0, Live()) << "blocks leaked";
    EXPECT_EQ(0u, refs_.load()) << "allocator references leaked";
  }

  uint32_t AddRef() noexcept override { return ++refs_; }
  uint32_t Release() noexcept override { return --refs_; }
  [[nodiscard]] oxa::result_t QueryInterface(oxa::iid_t iid, void** out) noexcept override {
    if (iid == oxa::IObject::kIid || iid == oxa::IAllocator::kIid) {
      *out = static_cast<oxa::IAllocator*>(this);
      AddRef();
      return oxa::kOk;
    }
    *out = nullptr;
    return oxa::kErrInterfaceNotSupported;
  }
  void* Allocate(uint32_t size) noexcept override { return Take(size); }
  void* Reallocate(void*, uint32_t) noexcept override {
    ADD_FAILURE() << "containers do not reallocate";
    return nullptr;
  }
  void Free(void* p) noexcept override {
    if (!Give(p)) ADD_FAILURE() << "Free of a block this allocator did not hand out";
  }

  uint32_t refs() const { return refs_; }

 private:
  std::atomic<uint32_t> refs_{0};
};

}  // namespace fakes
