// PE read filter: probes the header once and zeroes the checksum and the
// certificate-table entry in every block it returns.
#include <cstring>

#include "byte_order.h"
#include "crypto/qsv_core/read_source.h"

// One filter covers both sources: `buffer` and `size` are used only by the buffer variant.
// `ranges` are half-open [start, end) stream spans, in ascending order, that are zeroed in every
// block.
struct QSV_PeReadFilter {
  // The underlying read (the filter's one-entry method table).
  QSV_ReadFn sourceRead;
  void* sourceContext;
  const uint8_t* buffer;
  uint64_t size;
  struct Range {
    uint64_t start;
    uint64_t end;
  } ranges[2];
  uint32_t rangeCount;
};

namespace {

using crypto::qsv::detail::Le16;
using crypto::qsv::detail::Le32;

// Copies at most `capacity` bytes from `offset`. Reading at or past the end succeeds with a count
// of 0.
[[nodiscard]] int32_t BufferRead(void* context, uint64_t offset, uint8_t* destination,
                                 uint32_t capacity, uint32_t* count) {
  auto* f = static_cast<QSV_PeReadFilter*>(context);
  uint64_t n = offset >= f->size ? 0 : f->size - offset;
  if (n > capacity) n = capacity;
  if (n != 0) std::memcpy(destination, f->buffer + offset, static_cast<size_t>(n));
  *count = static_cast<uint32_t>(n);
  return 0;
}

// `count` is cleared before the call. A callback that claims more bytes than `capacity` is
// answered with QSV_E_READ_CALLBACK.
[[nodiscard]] int32_t SourceRead(QSV_PeReadFilter* f, uint64_t offset, uint8_t* destination,
                                 uint32_t capacity, uint32_t* count) {
  *count = 0;
  int32_t code = f->sourceRead(f->sourceContext, offset, destination, capacity, count);
  if (code == 0 && *count > capacity) return QSV_E_READ_CALLBACK;
  return code;
}

// Reads exactly n bytes at offset, else false.
bool ReadExact(QSV_PeReadFilter* f, uint64_t offset, uint8_t* destination, uint32_t n) {
  uint32_t count = 0;
  return SourceRead(f, offset, destination, n, &count) == 0 && count == n;
}

// Offsets are relative to the PE header at `p`. The checksum is at p+24+64 = p+88. The directory
// count is at p+116 (PE32) or p+132 (PE32+). The certificate entry is at p+24+96+32 = p+152 or
// p+24+112+32 = p+168. 248 bytes cover the PE32 header, and PE32+ must have 16 more.
uint32_t Probe(QSV_PeReadFilter* f) {
  uint8_t dos[64];
  if (!ReadExact(f, 0, dos, 64) || Le16(dos) != 0x5A4D) return QSV_IMAGE_PLAIN;
  uint32_t at24 = Le16(dos + 24);
  uint64_t p = Le32(dos + 60);
  if ((at24 >= 1 && at24 <= 63) || p < 64 || p % 4 != 0) return QSV_IMAGE_PLAIN;
  uint8_t header[248];
  if (!ReadExact(f, p, header, 248) || Le32(header) != 0x00004550) return QSV_IMAGE_PLAIN;
  uint32_t magic = Le16(header + 24);
  uint64_t directoryCount = 0;
  if (magic == 0x10B) {
    directoryCount = Le32(header + 116);
  } else if (magic == 0x20B) {
    uint8_t tail[16];
    if (!ReadExact(f, p + 248, tail, 16)) return QSV_IMAGE_PLAIN;
    directoryCount = Le32(header + 132);
  } else {
    return QSV_IMAGE_PLAIN;
  }
  // Stored in ascending order, which `FilteredRead` relies on to stop early.
  f->ranges[0] = {p + 88, p + 92};
  f->rangeCount = 1;
  if (directoryCount > 4) {
    uint64_t entry = magic == 0x10B ? p + 152 : p + 168;
    f->ranges[1] = {entry, entry + 8};
    f->rangeCount = 2;
  }
  return magic == 0x10B ? QSV_IMAGE_PE32 : QSV_IMAGE_PE32_PLUS;
}

// Zeroes the overlap of each range with the block just read. Example: offset 0x80, count 0x100,
// range [0xD8,0xDC): bytes 0x58 to 0x5B of `destination` are cleared. The loop stops at the first
// range that starts at or after the block end.
[[nodiscard]] int32_t FilteredRead(void* context, uint64_t offset, uint8_t* destination,
                                   uint32_t capacity, uint32_t* count) {
  auto* f = static_cast<QSV_PeReadFilter*>(context);
  int32_t code = SourceRead(f, offset, destination, capacity, count);
  if (code != 0) return code;
  uint64_t end = offset + *count;
  for (uint32_t i = 0; i < f->rangeCount; ++i) {
    const auto& r = f->ranges[i];
    if (r.start >= end) break;
    uint64_t from = r.start > offset ? r.start : offset;
    uint64_t to = r.end < end ? r.end : end;
    if (from < to) std::memset(destination + (from - offset), 0, static_cast<size_t>(to - from));
  }
  return 0;
}

// A failed probe never fails creation. A plain input gets no ranges, so `FilteredRead` passes
// blocks through unchanged. The returned read function expects the filter itself as its context.
[[nodiscard]] int32_t Create(QSV_PeReadFilter* f, QSV_PeReadFilter** out, QSV_ReadFn* read,
                             uint32_t* kind) {
  uint32_t k = Probe(f);
  *out = f;
  if (read != nullptr) *read = FilteredRead;
  if (kind != nullptr) *kind = k;
  return QSV_OK;
}

// Zeroed so that `rangeCount` starts at 0.
QSV_PeReadFilter* NewFilter() {
  auto* f = static_cast<QSV_PeReadFilter*>(QSV_Platform_Alloc(sizeof(QSV_PeReadFilter)));
  if (f != nullptr) std::memset(f, 0, sizeof(*f));
  return f;
}

}  // namespace

// The buffer is not copied, so it must outlive the filter. The filter serves as the context of its
// own buffer read.
int32_t QSV_PeReadFilter_CreateBuffer(const uint8_t* buffer, uint64_t size, QSV_PeReadFilter** out,
                                      QSV_ReadFn* read, uint32_t* kind) {
  if (out == nullptr || (buffer == nullptr && size != 0)) return QSV_E_BAD_ARGUMENT;
  QSV_PeReadFilter* f = NewFilter();
  if (f == nullptr) return QSV_E_NO_MEMORY;
  f->buffer = buffer;
  f->size = size;
  f->sourceRead = BufferRead;
  f->sourceContext = f;
  return Create(f, out, read, kind);
}

int32_t QSV_PeReadFilter_CreateCallback(QSV_ReadFn source, void* sourceContext,
                                        QSV_PeReadFilter** out, QSV_ReadFn* read, uint32_t* kind) {
  if (out == nullptr || source == nullptr || sourceContext == nullptr) return QSV_E_BAD_ARGUMENT;
  QSV_PeReadFilter* f = NewFilter();
  if (f == nullptr) return QSV_E_NO_MEMORY;
  f->sourceRead = source;
  f->sourceContext = sourceContext;
  return Create(f, out, read, kind);
}

// Frees only the filter. The buffer and the source context are left alone.
void QSV_PeReadFilter_Free(QSV_PeReadFilter* filter) { QSV_Platform_Free(filter); }
