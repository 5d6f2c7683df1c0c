// Difference chains that a retranslation folder keeps for the installations
// that update from it: per file a folder "diffs/<server path>/" beside the
// mirrored files and a list "~<name>.diffs" naming the differences in chain
// order (newest first). A first line ending with "/" names the folder,
// relative to the retranslation folder, that holds them instead.
#pragma once

#include <vector>

#include "varno/base/log.h"
#include "varno/index/file_info.h"
#include "varno/run/callbacks.h"

namespace VARNO {

// The difference folder of a retranslated file; "" when its path would leave
// the retranslation folder.
NoCaseString RetranslationDifferenceFolder(CallbackInterface& callbacks, const FileInfo& file);

// After a retranslated file was put in place (`newFile`: its downloaded copy):
// the differences that brought it are added in front of its chain, the chain
// is cut where it stops paying off (limits of the configuration), and the
// companion ".dif"/".xjz"/".xjzu" files beside it are replaced by what was
// downloaded. Failures are logged: a chain is an optimisation for clients.
void KeepDifferences(CallbackInterface& callbacks, const FileInfo& file,
                     const NoCaseString& newFile, Log& log);

// Deletes every difference a file's list names, the list, and the companion
// files beside the retranslated file.
void RemoveOldDifferences(CallbackInterface& callbacks, const FileInfo& file, Log& log);

// Removes every folder named "ForDiff" (any case) at any depth of `folder`.
void RemoveDifferenceWorkFolders(const NoCaseString& folder, Log& log);

}  // namespace VARNO
