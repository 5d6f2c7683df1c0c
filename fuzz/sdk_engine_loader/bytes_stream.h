// A read-only engine stream over the fuzzer's input bytes (a read past the
// end delivers what is there). Shared by the loader's fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zemsdk/engine/engine_objects.h"

struct FuzzBytesStream {
  ZemStream stream;
  const uint8_t* data;
  size_t size;

  [[nodiscard]] static ZemResult Read(ZemStream* s, uint64_t offset, void* buffer, uint32_t length,
                                      uint32_t* count) {
    auto* self = reinterpret_cast<FuzzBytesStream*>(s);
    if (count != nullptr) *count = 0;
    if (offset >= self->size) return 0;
    const size_t n = length < self->size - offset ? length : self->size - offset;
    if (n > 0) memcpy(buffer, self->data + offset, n);
    if (count != nullptr) *count = static_cast<uint32_t>(n);
    return 0;
  }
  [[nodiscard]] static ZemResult GetSize(ZemStream* s, uint64_t* size) {
    *size = reinterpret_cast<FuzzBytesStream*>(s)->size;
    return 0;
  }
  static const ZemStreamTable* Table() {
    static const ZemStreamTable table = [] {
      ZemStreamTable t{};
      t.read = Read;
      t.getSize = GetSize;
      return t;
    }();
    return &table;
  }
};
