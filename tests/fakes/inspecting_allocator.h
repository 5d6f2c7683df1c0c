// An oxa::IAllocator over malloc that counts blocks, can be told to fail,
// and looks at each block when it is freed (was it wiped?). Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "oxa/object.h"

namespace fakes {

class InspectingAllocator : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                            public oxa::object::Ifaces<oxa::IAllocator> {
 public:
  void* Allocate(uint32_t size) noexcept override;
  void* Reallocate(void* p, uint32_t size) noexcept override;
  void Free(void* p) noexcept override;

  // The next `n` Allocate/Reallocate calls succeed, then every one fails
  // (-1: never fail).
  void FailAfter(int32_t n);
  int32_t Live() const;       // blocks allocated and not freed
  int32_t Allocations() const;
  int32_t Frees() const;
  // For every freed block: whether all its bytes were zero when freed.
  std::vector<bool> FreedWiped() const;

 protected:
  ~InspectingAllocator();

 private:
  bool TakeOne();

  mutable std::mutex mutex_;
  std::map<void*, uint32_t> blocks_;
  int32_t fail_after_ = -1;
  int32_t allocations_ = 0;
  int32_t frees_ = 0;
  std::vector<bool> freed_wiped_;
};

}  // namespace fakes
