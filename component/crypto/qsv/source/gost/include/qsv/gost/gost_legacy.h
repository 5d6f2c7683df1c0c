// Codes and shared records of the legacy GOST module: the GOST R 34.11-94 hash
// with its GOST 28147-89 step and GOST R 34.10-2001 verification.
//
// Generator record: every hash step and verification draws masks from it, so
// it changes on every use; a record serves one thread at a time together with
// the contexts that point to it. The caller owns it and must keep it alive as
// long as those contexts.
#pragma once

#include "qsv/gost/gost_common.h"

GOST_EXTERN_C_BEGIN

// Codes of the legacy module.
enum {
  GOST_LEGACY_OK = 0,
  GOST_LEGACY_ALREADY_INITIALISED = 1,
  GOST_LEGACY_NOT_INITIALISED = 2,
  GOST_LEGACY_NO_KEY = 3,
  GOST_LEGACY_KEY_ALREADY_SET = 4,
  GOST_LEGACY_BAD_SIGNATURE = 5,
  GOST_LEGACY_R_IS_ZERO = 6,
  GOST_LEGACY_S_IS_ZERO = 7,
  GOST_LEGACY_R_NOT_BELOW_Q = 8,
  GOST_LEGACY_S_NOT_BELOW_Q = 9,
  GOST_LEGACY_NULL_ARGUMENT = 15,
  GOST_LEGACY_WRONG_SIZE = 16
};

// State of the mask generator: 64 seed bytes, two words set to 0 and a word
// set to 1 that marks the record as seeded. The masks hide key material from
// memory traces and never change a digest or a verdict.
typedef struct GostGeneratorRecord {
  uint32_t state[16];
  uint32_t position;
  uint32_t reserved;
  uint32_t seeded;
} GostGeneratorRecord;

// The module's version string, "<cryptoc:ver:2.0.1>"; 15 for a null pointer.
GOST_NODISCARD int Gost01_GetVersion(const char** out);

GOST_EXTERN_C_END
