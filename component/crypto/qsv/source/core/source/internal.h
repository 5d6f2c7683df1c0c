// Internal entry points shared by the core's sources (no initialisation check).
#pragma once

#include <cstdint>

#include "crypto/qsv_core/hasher.h"

[[nodiscard]] int32_t QSV_Internal_NewPlainHasher(uint32_t algorithm, QSV_Hasher** out);

// Calls a result handler entry; an empty entry (or no handler) answers `empty`.
#define QSV_HANDLER_CALL(handler, entry, empty, ...)                                \
  (((handler) != nullptr && (handler)->table != nullptr && (handler)->table->entry) \
       ? (handler)->table->entry((handler), ##__VA_ARGS__)                          \
       : (empty))
