// ELF files for the reader and the linker's front end: read headers, place
// the segments, parse the dynamic section, look symbols up and relocate, all
// on memory; no module code runs on the fuzzing host. Mappings above 64 MiB
// are refused and images go below 4 GiB, where the 32-bit words they hold
// can be relocated.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "bytes_stream.h"
#include "zemsdk/engine/loader/elf_image.h"

using namespace zemsdk::engine;

namespace {

void* Allocate(ZemAllocator*, size_t size) { return calloc(1, size == 0 ? 1 : size); }
void* Reallocate(ZemAllocator*, void* block, size_t size) { return realloc(block, size); }
void Release(ZemAllocator*, void* block) { free(block); }
const ZemAllocatorTable kAllocatorTable = {Allocate, Reallocate, Release};

VirtualMemoryService* Runtime() { return GetVirtualMemoryService(); }
size_t PageSize(VirtualMemoryService*) { return 4096; }
[[nodiscard]] ZemResult MapLow(VirtualMemoryService*, void** out, size_t size, uint32_t protection,
                               void* hint) {
  *out = nullptr;
  if (size > (64u << 20)) return kZemOutOfMemory;
#if defined(MAP_32BIT) && UINTPTR_MAX > 0xFFFFFFFFu
  const int prot =
      ((protection & kProtRead) ? PROT_READ : 0) | ((protection & kProtWrite) ? PROT_WRITE : 0);
  void* address = mmap(hint, size, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (address == MAP_FAILED) return kZemOutOfMemory;
  *out = address;
  return kZemOk;
#else
  return Runtime()->table->allocate(Runtime(), out, size, protection, hint);
#endif
}
[[nodiscard]] ZemResult Unmap(VirtualMemoryService*, void* address, size_t size) {
  return Runtime()->table->free(Runtime(), address, size);
}
[[nodiscard]] ZemResult Protect(VirtualMemoryService*, void* address, size_t size,
                                uint32_t protection) {
  return Runtime()->table->protect(Runtime(), address, size, protection);
}
const VirtualMemoryServiceTable kVmTable = {PageSize, MapLow,  Unmap,   Protect,
                                            nullptr,  nullptr, nullptr, nullptr};

[[nodiscard]] ZemResult LoadAny(DependencyResolver*, const char*, void** handle) {
  *handle = reinterpret_cast<void*>(1);
  return kZemOk;
}
void* AnySymbol(DependencyResolver*, void*, const char* name) {
  return name[0] == 'd' ? reinterpret_cast<void*>(0x12345678) : nullptr;
}
[[nodiscard]] ZemResult UnloadAny(DependencyResolver*, void*) { return kZemOk; }
const DependencyResolverTable kResolverTable = {LoadAny, AnySymbol, UnloadAny};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static_cast<void>(ProbeElf(data, size));
  ZemAllocator allocator{&kAllocatorTable};
  VirtualMemoryService vm{&kVmTable};
  DependencyResolver resolver{&kResolverTable};
  FuzzBytesStream source{{FuzzBytesStream::Table()}, data, size};
  ElfImage* image = ElfImage::Create({&allocator, &vm, nullptr, &resolver});
  if (image == nullptr) return 0;
  if (image->ReadImage("fuzz", &source.stream) && image->Prelink()) {
    for (const char* name : {"module_add", "counter", "dep_value", "", "chosen"}) {
      static_cast<void>(image->FindSymbol(name));
    }
    // Indirect functions would run module code: only where none can run.
    if (!kCanRunModuleCode) static_cast<void>(image->Relocate());
  }
  ElfImage::Destroy(image);
  return 0;
}
