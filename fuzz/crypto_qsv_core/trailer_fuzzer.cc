// The trailer scanner and decoder on arbitrary content, read in small blocks
// so candidates cross block boundaries: a reported trailer must lie inside
// the content, check as valid and decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/qsv_core/trailer.h"

namespace {

struct Memory {
  const uint8_t* data;
  size_t size;
};

int32_t Read(void* context, uint64_t offset, uint8_t* destination, uint32_t capacity,
             uint32_t* count) {
  auto* m = static_cast<Memory*>(context);
  size_t left = offset >= m->size ? 0 : m->size - static_cast<size_t>(offset);
  uint32_t n = left < capacity ? static_cast<uint32_t>(left) : capacity;
  if (n != 0) std::memcpy(destination, m->data + offset, n);
  *count = n;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  static const bool initialised = QSV_Init() == 0;
  if (!initialised) abort();
  Memory memory{data + 1, size - 1};
  uint32_t block = 1 + data[0] % 37;
  QSV_TrailerScan scan;
  int32_t rc = QSV_Trailer_Scan(Read, &memory, block, true, &scan, nullptr, nullptr, nullptr);
  if (rc == 0) {
    if (scan.trailerOffset + scan.trailer.length > memory.size ||
        std::memcmp(scan.trailer.data, memory.data + scan.trailerOffset, scan.trailer.length) != 0)
      abort();
    uint32_t total = 0;
    if (QSV_Trailer_Check(scan.trailer.data, scan.trailer.length, &total) != 0 ||
        total != scan.trailer.length)
      abort();
    QSV_Buffer body;
    int32_t decoded = QSV_DecodeTrailer(scan.trailer.data, scan.trailer.length, &body);
    if (decoded == 0) QSV_Buffer_Free(&body);
    if (decoded != 0 && decoded != QSV_E_MALFORMED) abort();
  } else if (rc != 1) {
    abort();
  }
  QSV_Buffer_Free(&scan.trailer);
  const uint8_t* at = nullptr;
  uint32_t length = 0;
  int32_t inBuffer = QSV_FindTrailerInBuffer(memory.data, memory.size, &at, &length);
  if (inBuffer != rc && memory.size != 0) {
    // The buffer scan goes through the PE read filter; it may only differ
    // when the filter zeroed bytes, i.e. on PE-looking content.
    if (memory.size < 64 || memory.data[0] != 'M' || memory.data[1] != 'Z') abort();
  }
  return 0;
}
