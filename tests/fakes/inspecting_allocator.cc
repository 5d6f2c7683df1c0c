#include "fakes/inspecting_allocator.h"

#include <cstdlib>

namespace fakes {

void InspectingAllocator::Free(void* p) noexcept {
  if (!Give(p)) std::abort();  // not ours: a test bug worth a crash
}

}  // namespace fakes
