// The runtime's process-wide allocator over the C library.
#include <cstdlib>

#include "object_helpers.h"
#include "zemsdk/engine/runtime/runtime_services.h"

namespace zemsdk {
namespace engine {
namespace {

void* AllocateZeroed(ZemAllocator*, size_t size) { return calloc(1, size); }
void* ReallocateBlock(ZemAllocator*, void* block, size_t size) { return realloc(block, size); }
void FreeBlock(ZemAllocator*, void* block) {
  if (block != nullptr) free(block);
}
void* ReturnSelf(ZemAllocator* self) { return self; }
void NoDelete(ZemAllocator*) {}

const RuntimeAllocatorTable kRuntimeAllocatorTable = {
    {AllocateZeroed, ReallocateBlock, FreeBlock},
    {NotImplementedOp, NotImplementedOp, NotImplementedOp, NotImplementedOp},
    ReturnSelf,
    NoDelete,  // the process-wide instance is never freed
};

}  // namespace

ZemAllocator* GetRuntimeAllocator() {
  static ZemAllocator instance{&kRuntimeAllocatorTable.base};
  return &instance;
}

}  // namespace engine
}  // namespace zemsdk
