// Page-granular memory for the in-process module linker and the engine.
#include <sys/mman.h>
#include <unistd.h>

#include "object_helpers.h"
#include "zemsdk/engine/runtime/runtime_services.h"

namespace zemsdk {
namespace engine {
namespace {

int Protection(uint32_t bits) {
  // Bits above the low three are dropped; no recognised bit gives 0, which is PROT_NONE.
  bits &= 7;
  return ((bits & kProtRead) ? PROT_READ : 0) | ((bits & kProtWrite) ? PROT_WRITE : 0) |
         ((bits & kProtExecute) ? PROT_EXEC : 0);
}

// Queries sysconf on every call; nothing is cached.
size_t PageSize(VirtualMemoryService*) { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

[[nodiscard]] ZemResult AllocatePages(VirtualMemoryService*, void** out, size_t size,
                                      uint32_t protection, void* hint) {
  if (out == nullptr) return kZemInvalidArgument;
  // Without MAP_FIXED the hint is only a preference, so the result may lie elsewhere. Anonymous
  // pages start zero-filled, and the kernel rounds the size up to whole pages.
  void* address = mmap(hint, size, Protection(protection), MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) {
    *out = nullptr;
    // Every mmap failure is reported as out of memory, whatever the cause.
    return kZemOutOfMemory;
  }
  *out = address;
  return kZemOk;
}

[[nodiscard]] ZemResult FreePages(VirtualMemoryService*, void* address, size_t size) {
  if (address == nullptr) return kZemInvalidArgument;
  return munmap(address, size) == 0 ? kZemOk : MapLoaderError();
}

[[nodiscard]] ZemResult ProtectPages(VirtualMemoryService*, void* address, size_t size,
                                     uint32_t protection) {
  if (address == nullptr) return kZemInvalidArgument;
  // mprotect needs a page-aligned address; otherwise it fails and the error goes through
  // MapLoaderError.
  return mprotect(address, size, Protection(protection)) == 0 ? kZemOk : MapLoaderError();
}

// Table slot that does nothing and reports success.
[[nodiscard]] ZemResult ReturnZero(VirtualMemoryService*) { return kZemOk; }
[[nodiscard]] ZemResult QueryInterface(VirtualMemoryService* self, uint32_t id, void** out) {
  return AnswerQuery(out, id == kVirtualMemoryInterfaceId ? self : nullptr);
}
void* ReturnSelf(VirtualMemoryService* self) { return self; }
void NoDelete(VirtualMemoryService*) {}

// Positional entries that must follow the order of VirtualMemoryServiceTable.
const VirtualMemoryServiceTable kVirtualMemoryTable = {
    PageSize, AllocatePages, FreePages, ProtectPages, ReturnZero, QueryInterface, ReturnSelf,
    NoDelete,
};

}  // namespace

VirtualMemoryService* GetVirtualMemoryService() {
  // A single static instance with no allocator, never freed.
  static VirtualMemoryService instance{&kVirtualMemoryTable};
  return &instance;
}

// Does nothing, because the shared static instance is never released.
void ReleaseVirtualMemoryService(VirtualMemoryService*) {}

}  // namespace engine
}  // namespace zemsdk
