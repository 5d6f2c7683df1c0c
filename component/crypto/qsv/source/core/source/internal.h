// Internal entry points shared by the core's sources (no initialisation check).
#pragma once

#include <cstdint>

#include "crypto/qsv_core/hasher.h"

[[nodiscard]] int32_t QSV_Internal_NewPlainHasher(uint32_t algorithm, QSV_Hasher** out);
