// Object-type bits of a file-system object as the walk classifies it.
#pragma once

#include <cstdint>

namespace fs_multi_explorer {

// Bits of an object type. The bits are tests on single bits of the file-type
// field of a mode, so some kinds carry several: a symbolic link is
// File|Link|Other (26), a socket File|Directory|Other (22), a block device
// Directory|Other (20). 1 means no bit applies, 0 that the status query failed.
enum ObjectType : uint32_t {
  StatFailed = 0,
  NoKind = 1,
  File = 2,
  Directory = 4,
  Link = 8,
  Other = 16,
};

// Type bits of a file-type field (st_mode & 0xF000); never 0.
uint32_t ClassifyFileTypeField(uint32_t type_field);

// Type bits of a directory entry's d_type (DT_ value == S_IF value >> 12).
inline uint32_t ClassifyDirEntryType(uint32_t d_type) { return ClassifyFileTypeField(d_type << 12); }

}  // namespace fs_multi_explorer
