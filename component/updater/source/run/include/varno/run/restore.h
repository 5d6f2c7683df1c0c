// Restore lists: what a rollback or recovery run puts back. A list names,
// per file, how the update changed it (replaced or added), where it lives
// and the MD5 of the copy saved before the change. Lists are stored as
// text records written through a temporary file, fsync and rename; a
// damaged or foreign record reads as no list at all.
#pragma once

#include "varno/base/log.h"
#include "varno/base/result_codes.h"
#include "varno/index/file_info.h"
#include "varno/run/callbacks.h"

namespace VARNO {

[[nodiscard]] bool WriteRestoreList(const NoCaseString& path, const FileList& files, Log& log);
// False when the record is missing, damaged or names a path that is not
// canonical and absolute; `out` is then empty.
[[nodiscard]] bool ReadRestoreList(const NoCaseString& path, FileList& out, Log& log);

// Turns saved entries into records the installer puts in place: an added
// file still present becomes a delete record; a replaced file needs its
// copy beneath `folder` with the saved MD5 (21 missing, 27 no MD5, 17 a
// different one) and is installed from there. For a `recovery`, a file
// whose copy is gone but whose content already has the saved MD5 is in
// place and left out.
[[nodiscard]] UpdateResult PrepareRestoreFiles(const FileList& saved, FileList& out,
                                               const NoCaseString& folder, RunJournal& journal,
                                               Log& log, bool recovery = false);

}  // namespace VARNO
