/*
 * Turns a bit field into a mask of kinds; the tests overlap, so one value may set several kinds.
 */
#include "fs_multi_explorer/object_type.h"

namespace fs_multi_explorer {

uint32_t ClassifyFileTypeField(uint32_t f) {
  uint32_t type = 0;
  if (f & 0x8000u) type |= File;
  if (f & 0x4000u) type |= Directory;
  if ((f & 0xA000u) == 0xA000u) type |= Link;
  if ((f & 0x6000u) == 0x6000u || (f & 0xC000u) == 0xC000u || (f & 0x3000u) != 0) type |= Other;
  // Nothing matched gives NoKind.
  return type == 0 ? static_cast<uint32_t>(NoKind) : type;
}

}  // namespace fs_multi_explorer
