// The records that describe an update and its files to the task observer,
// filled from the core's file descriptions. Stateless.
#pragma once

#include <functional>
#include <vector>

#include "varno/index/file_info.h"
#include "zemsdk/updater/update_info.h"

namespace updater {

// How the folder of a file record is chosen.
struct FileInfoPathChoice {
  bool fullPath = false;         // the file's temporary folder, when it has a status
  // Else the folder the core installs it to: the storage's folder for a
  // file kept in a storage, the file's own (expanded) folder otherwise.
  bool alternativePath = false;
};

// Fills `out` from `file`. `temporaryFolder` is the file's temporary folder
// (used with fullPath). False, after tracing through `tracer` (may be
// null), when the description cannot be converted.
bool FillFileInfo(const VARNO::FileInfo& file, const FileInfoPathChoice& choice,
                  const VARNO::NoCaseString& temporaryFolder, FileInfo& out,
                  oxa::ITracer* tracer) noexcept;
// For the task's published result: status 0; the folder on the source when
// `relativePath`, else the local folder.
bool FillFileInfoPlain(const VARNO::FileInfo& file, bool relativePath, FileInfo& out) noexcept;

// One record per description for which `skip` answers false, in order;
// `release_date` from the newest update date among the index descriptions.
// `temporaryFolder` gives a description's temporary folder (may be empty
// when fullPath is not chosen).
bool FillUpdateInfoEx(
    const VARNO::NoCaseString& component, const std::vector<VARNO::FileInfo>& files,
    const FileInfoPathChoice& choice,
    const std::function<VARNO::NoCaseString(const VARNO::FileInfo&)>& temporaryFolder,
    const std::function<bool(const VARNO::FileInfo&)>& skip, UpdateInfo& out,
    oxa::ITracer* tracer) noexcept;

// The newest "UpdateDate" among the index descriptions as 100 ns ticks
// since 1601; 0 when none carries a date the core's parser accepts.
int64_t NewestIndexUpdateDate(const std::vector<VARNO::FileInfo>& files) noexcept;

}  // namespace updater
