// GOST 28147-89 substitution tables, as the GOST R 34.11-94 step uses them.
//
// A table is eight rows of sixteen 4-bit entries, row K8 first and K1 last,
// followed by room for four 256-entry lookup tables that Gost89_ExpandSBox
// derives from the rows (each combines two rows and the cipher's 11-bit left
// rotation). The caller owns the table; a hash context points to it.
#pragma once

#include "qsv/gost/gost_common.h"

GOST_EXTERN_C_BEGIN

typedef struct Gost89SBox {
  uint8_t rows[8][16];
  uint32_t expanded[4][256];
} Gost89SBox;

// The test parameter set of GOST R 34.11-94 (id-GostR3411-94-TestParamSet),
// rows K8 first.
extern const uint8_t Gost89_TestHashParamSet[8][16];

// Fills `table->expanded` from `table->rows`; a null table is ignored.
void Gost89_ExpandSBox(Gost89SBox* table);

GOST_EXTERN_C_END
