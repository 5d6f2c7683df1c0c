// Module container files: open (with and without the platform check) and read
// the whole virtual image in uneven pieces. Allocations above 16 MiB fail, as
// a device would refuse them, so hostile sizes end in a result code.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "bytes_stream.h"
#include "zemsdk/engine/loader/module_container.h"

using namespace zemsdk::engine;

namespace {

constexpr size_t kMaxBlock = 16u << 20;
void* Allocate(ZemAllocator*, size_t size) {
  return size > kMaxBlock ? nullptr : calloc(1, size == 0 ? 1 : size);
}
void* Reallocate(ZemAllocator*, void* block, size_t size) {
  return size > kMaxBlock ? nullptr : realloc(block, size);
}
void Release(ZemAllocator*, void* block) { free(block); }
const ZemAllocatorTable kAllocatorTable = {Allocate, Reallocate, Release};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZemAllocator allocator{&kAllocatorTable};
  FuzzBytesStream source{{FuzzBytesStream::Table()}, data, size};
  ModuleContainer* c = nullptr;
  if (CreateModuleContainer(&allocator, nullptr, &c) != 0) return 0;
  static_cast<void>(ProbeModuleContainer(c, data, size, 0));
  for (uint32_t flags : {0u, kContainerSkipPlatform}) {
    if (OpenModuleContainer(c, &source.stream, flags) != 0) continue;
    uint64_t virtualSize = 0;
    static_cast<void>(c->stream.table->getSize(&c->stream, &virtualSize));
    std::vector<uint8_t> buffer(4099);
    // Whole reads up to 4 MiB of image, pieces of uneven size.
    for (uint64_t at = 0; at < virtualSize && at < (4u << 20); at += 4099) {
      uint32_t count = 0;
      static_cast<void>(c->stream.table->read(&c->stream, at, buffer.data(), 4099, &count));
    }
    static_cast<void>(
        c->stream.table->read(&c->stream, virtualSize / 3, buffer.data(), 7, nullptr));
  }
  c->stream.table->release(&c->stream);
  return 0;
}
