// Small helpers shared by the structure parsers.
#pragma once

#include <new>

#include "crypto/qsv_core/der.h"
#include "crypto/qsv_core/types.h"

namespace crypto {
namespace qsv {
namespace detail {

// Fails the enclosing parser with "malformed" when a reader refuses.
#define QSV_REQUIRE(expr)                   \
  do {                                      \
    if (!(expr)) return QSV_ASN1_MALFORMED; \
  } while (0)

#define QSV_TRY(expr)                   \
  do {                                  \
    int32_t qsvCode_ = (expr);          \
    if (qsvCode_ != 0) return qsvCode_; \
  } while (0)

// Content of a SEQUENCE element that must be the whole of `element`.
inline int WholeSequence(QSV_Span element, QSV_Span* content) {
  return QSV_Der_Expect(&element, content, QSV_TAG_SEQUENCE) && element.length == 0;
}

template <typename T>
T* AllocRecord() {
  void* memory = QSV_Platform_Alloc(sizeof(T));
  return memory == nullptr ? nullptr : new (memory) T();
}

template <typename T>
void FreeRecord(T* record) {
  if (record == nullptr) return;
  record->~T();
  QSV_Platform_Free(record);
}

}  // namespace detail
}  // namespace qsv
}  // namespace crypto
