// An oxa::IAllocator over malloc as a reference-counted framework object, with
// the ledger of counting_allocator.h: counts blocks, can be told to fail, and
// looks at each block when it is freed (was it wiped?). Thread-safe.
#pragma once

#include <cstdint>

#include "fakes/counting_allocator.h"
#include "oxa/object.h"

namespace fakes {

class InspectingAllocator : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                            public oxa::object::Ifaces<oxa::IAllocator>,
                            public AllocationLedger {
 public:
  void* Allocate(uint32_t size) noexcept override { return Take(size); }
  void* Reallocate(void* p, uint32_t size) noexcept override { return Resize(p, size); }
  void Free(void* p) noexcept override;

 protected:
  ~InspectingAllocator() = default;
};

}  // namespace fakes
