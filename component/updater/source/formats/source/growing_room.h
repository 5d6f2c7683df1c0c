// Output room for decoders that grow with the bytes really produced: plain
// malloc'ed bytes, not zero-filled, that realloc extends (large blocks are
// remapped, not copied).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "varno/formats/lzma_buffer.h"

namespace VARNO {
namespace formats_detail {

class GrowingRoom {
 public:
  GrowingRoom() = default;
  GrowingRoom(const GrowingRoom&) = delete;
  GrowingRoom& operator=(const GrowingRoom&) = delete;
  ~GrowingRoom() { std::free(data_); }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool Grow(size_t size) {
    void* moved = std::realloc(data_, size);
    if (moved == nullptr) return false;
    const size_t old = size_;
    data_ = static_cast<uint8_t*>(moved);
    size_ = size;
    Populate(old);
    return true;
  }

 private:
  // The new pages mapped in one call instead of one fault each as the
  // decoder fills them. Only advice: a kernel without it changes nothing.
  void Populate(size_t from) {
#ifdef MADV_POPULATE_WRITE
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data_) + from + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data_) + size_) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    static_cast<void>(from);
#endif
  }

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// LzmaUnpackAppend's decoding into `room`, whose first *produced bytes hold
// the output (outputLength on success).
[[nodiscard]] int LzmaUnpackGrowing(const uint8_t* input, size_t inputLength, size_t outputLength,
                                    GrowingRoom& room, size_t* produced,
                                    LzmaProgressFunction progress, void* context);

}  // namespace formats_detail
}  // namespace VARNO
