// The bases layout upgrade: an older installation kept the unpacked bases
// flat in the root of the unpack folder. When the unpacking is given a
// previous product version that differs from the new one, this first deletes
// the files the new layout no longer uses and moves the remaining recorded
// files into "b", "d" and "l", updating the records.
//
// Runs inside Unpack, with the process-wide mutex held; not thread-safe on
// its own.
#pragma once

#include <initializer_list>
#include <string>

#include "bases_file_records.h"
#include "zemsdk/bases_archive/bases_archive.h"

namespace zemsdk {
namespace bases {

class LayoutUpgrade {
 public:
  LayoutUpgrade(const BasesUnpackParams& params, BasesFileRecords& records)
      : params_(params), records_(records) {}

  // The whole upgrade; code 8 asks the unpacking to forget every record and
  // extract everything again.
  BasesArchiveResult Run();

  // Deletes the upgrade names of `indices` inside `subfolder` ("" for the
  // unpack folder itself) with their records.
  BasesArchiveResult RemoveListedFiles(const char* subfolder, std::initializer_list<size_t> indices);
  // Deletes the files of an older bases generation from the unpack folder.
  BasesArchiveResult RemoveObsoleteFiles();
  // Deletes leftovers of the flat layout from the root, unless the root
  // still holds a flat set of bases (a name ending with "2.mft").
  BasesArchiveResult CleanRootFolder();
  // Moves the installed files recorded in the root into the target folders.
  BasesArchiveResult MigrateFlatLayout();
  // Moves the root file `name` with CRC-32 `crc` into the folder `letter`
  // and records it in `target`; false when neither copy holds that content.
  bool MoveToFolder(BasesFileRecords& target, const std::string& name, uint32_t crc,
                    const char* letter);

 private:
  // Removes each path with its record; the first failure is tried once more
  // and, when it fails again, stops the walk with its result.
  template <class Names>
  BasesArchiveResult RemoveAll(const std::string& folder, const Names& names);

  const BasesUnpackParams& params_;
  BasesFileRecords& records_;
};

}  // namespace bases
}  // namespace zemsdk
