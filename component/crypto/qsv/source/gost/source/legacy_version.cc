/*
 * Hands out a fixed version string held in static storage.
 */
#include "qsv/gost/gost_legacy.h"

int Gost01_GetVersion(const char** out) {
  static const char kVersion[] = "<cryptoc:ver:2.0.1>";
  if (out == nullptr) return GOST_LEGACY_NULL_ARGUMENT;
  *out = kVersion;
  return GOST_LEGACY_OK;
}
