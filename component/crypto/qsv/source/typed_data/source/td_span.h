// Texts, blocks and arrays of them: helpers shared by the value and array
// operations and the stream reader. Internal to crypto_typed_data.
#pragma once

#include "td_internal.h"

namespace crypto::qsv::typed_data {

// Copies a text (with its terminator, cut to the buffer) or a block (as much
// as fits) out; with a null buffer the bytes needed. Null spans give 0.
uint32_t CopySpanOut(const Span& span, uint32_t unit, bool text, void* buffer, uint32_t size);
// A new owned copy of (data, units) for a text (terminated) or block kind.
bool MakeSpan(Kind kind, const void* data, uint32_t units, Span* out);
// Frees the texts or blocks of elements [from, to) of a span array.
void FreeSpanElements(TD_Value* record, uint32_t from, uint32_t to);
// TD_GetValue of an array record.
uint32_t ArrayGetAll(const TD_Value* record, void* buffer, uint32_t size);
// Appends copies of every element of `source` (same type) to `destination`.
int ArrayAppendCopy(TD_Value* destination, const TD_Value* source);

}  // namespace crypto::qsv::typed_data
