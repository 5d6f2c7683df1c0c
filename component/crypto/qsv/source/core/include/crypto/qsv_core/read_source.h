// Content that is not in memory is read through a caller's callback, always
// at the next offset in order (the PE probe excepted). The PE read filter
// wraps a memory buffer or a callback and zeroes a PE image's header checksum
// and certificate-table entry in what it returns. One thread per filter.
#pragma once

#include <cstdint>

#include "crypto/qsv_core/types.h"

// Reads up to capacity bytes at offset into destination; *count 0 means end
// of data. Returns 0 or a negative code.
using QSV_ReadFn = int32_t (*)(void* context, uint64_t offset, uint8_t* destination,
                               uint32_t capacity, uint32_t* count);

struct QSV_PeReadFilter;

// Image kinds reported by the probe.
enum : uint32_t { QSV_IMAGE_PLAIN = 0, QSV_IMAGE_PE32 = 1, QSV_IMAGE_PE32_PLUS = 2 };

// Over a memory buffer (null with a non-zero size is -3).
[[nodiscard]] int32_t QSV_PeReadFilter_CreateBuffer(const uint8_t* buffer, uint64_t size,
                                                    QSV_PeReadFilter** out, QSV_ReadFn* read,
                                                    uint32_t* kind);
// Over a callback (callback and context required). Read errors of the probe
// make the source plain; later read errors are passed on unchanged.
[[nodiscard]] int32_t QSV_PeReadFilter_CreateCallback(QSV_ReadFn source, void* sourceContext,
                                                      QSV_PeReadFilter** out, QSV_ReadFn* read,
                                                      uint32_t* kind);
void QSV_PeReadFilter_Free(QSV_PeReadFilter* filter);
