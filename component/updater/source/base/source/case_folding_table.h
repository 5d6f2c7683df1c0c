// The generated case-folding data (case_folding_table.cc), sorted by code
// point.
#pragma once

#include <cstdint>

namespace VARNO {
namespace detail {

struct CaseFoldingEntry {
  uint32_t code_point;
  uint16_t offset;
  uint8_t count;
};

extern const CaseFoldingEntry kCaseFoldingEntries[1480];
extern const uint32_t kCaseFoldingResults[1600];

}  // namespace detail
}  // namespace VARNO
