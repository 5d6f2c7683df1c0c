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

struct BytesStream {
  ZemStream stream;
  const uint8_t* data;
  size_t size;
};
ZemResult Read(ZemStream* s, uint64_t offset, void* buffer, uint32_t length, uint32_t* count) {
  auto* self = reinterpret_cast<BytesStream*>(s);
  if (count != nullptr) *count = 0;
  if (offset >= self->size) return 0;
  const size_t n = std::min<uint64_t>(length, self->size - offset);
  std::copy(self->data + offset, self->data + offset + n, static_cast<uint8_t*>(buffer));
  if (count != nullptr) *count = static_cast<uint32_t>(n);
  return 0;
}
ZemResult GetSize(ZemStream* s, uint64_t* size) {
  *size = reinterpret_cast<BytesStream*>(s)->size;
  return 0;
}
ZemStreamTable MakeTable() {
  ZemStreamTable t{};
  t.read = Read;
  t.getSize = GetSize;
  return t;
}
const ZemStreamTable kStreamTable = MakeTable();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZemAllocator allocator{&kAllocatorTable};
  BytesStream source{{&kStreamTable}, data, size};
  ModuleContainer* c = nullptr;
  if (CreateModuleContainer(&allocator, nullptr, &c) != 0) return 0;
  (void)ProbeModuleContainer(c, data, size, 0);
  for (uint32_t flags : {0u, kContainerSkipPlatform}) {
    if (OpenModuleContainer(c, &source.stream, flags) != 0) continue;
    uint64_t virtualSize = 0;
    (void)c->stream.table->getSize(&c->stream, &virtualSize);
    std::vector<uint8_t> buffer(4099);
    // Whole reads up to 4 MiB of image, pieces of uneven size.
    for (uint64_t at = 0; at < virtualSize && at < (4u << 20); at += 4099) {
      uint32_t count = 0;
      (void)c->stream.table->read(&c->stream, at, buffer.data(), 4099, &count);
    }
    (void)c->stream.table->read(&c->stream, virtualSize / 3, buffer.data(), 7, nullptr);
  }
  c->stream.table->release(&c->stream);
  return 0;
}
