/*
 * Keeps one process-wide atomic count that module lock and unlock change, and finds an interface
 * pointer by looking an id up in an id table.
 */
#include "oxa/object.h"

namespace oxa {
namespace {

std::atomic<int32_t> g_module_count{0};

}  // namespace

int32_t ObjectModuleLock() noexcept {
  return g_module_count.fetch_add(1, std::memory_order_relaxed) + 1;
}

int32_t ObjectModuleUnlock() noexcept {
  return g_module_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
}

int32_t GetObjectModuleCount() noexcept { return g_module_count.load(std::memory_order_acquire); }

namespace detail {

// ids and offsets are parallel arrays of count entries. The first matching id wins, and the result
// is the object address moved by that entry's byte offset.
void* QueryInterfaceByTable(void* object, iid_t iid, const iid_t* ids, const uint32_t* offsets,
                            uint32_t count) noexcept {
  for (uint32_t i = 0; i < count; ++i) {
    if (ids[i] == iid) return static_cast<char*>(object) + offsets[i];
  }
  return nullptr;
}

}  // namespace detail
}  // namespace oxa
