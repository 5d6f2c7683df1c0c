#include "varno/base/case_folding.h"

#include <algorithm>
#include <iterator>

#include "case_folding_table.h"

namespace VARNO {

int LookupCaseFolding(uint32_t code_point, uint32_t (&out)[3]) noexcept {
  using detail::kCaseFoldingEntries;
  const auto* first = std::begin(kCaseFoldingEntries);
  const auto* last = std::end(kCaseFoldingEntries);
  const auto* it = std::lower_bound(first, last, code_point,
                                    [](const detail::CaseFoldingEntry& e, uint32_t cp) { return e.code_point < cp; });
  if (it == last || it->code_point != code_point) {
    out[2] = code_point;
    return 2;
  }
  const int start = 3 - it->count;
  for (int i = 0; i < it->count; ++i) out[start + i] = detail::kCaseFoldingResults[it->offset + i];
  return start;
}

}  // namespace VARNO
