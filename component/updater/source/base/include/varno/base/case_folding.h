// Unicode full case folding (statuses C and F) of one code point, as the
// Unicode 11.0 CaseFolding data defines it; later characters fold to
// themselves. Constant data; thread-safe and allocation-free.
#pragma once

#include <cstdint>

namespace VARNO {

// Fills `out` from its end with the one to three folded code points and
// answers the index of the first used entry (2, 1 or 0). A code point
// without a folding comes back unchanged in out[2].
int LookupCaseFolding(uint32_t code_point, uint32_t (&out)[3]) noexcept;

}  // namespace VARNO
