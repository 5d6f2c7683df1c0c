// The bases archive: incremental unpacking of the installed ZIP archive of
// the anti-virus bases into the folders "b" (bases), "d" (data) and "l"
// (local files) of the unpack folder, and the file records ("bif.dat") that
// remember every extracted or registered file.
//
// Archive objects hold no state: every instance works on the one
// process-wide record store, guarded by one process-wide mutex, so objects
// may be created per use and called from any thread. Operations never throw;
// failures come back as a BasesArchiveResult.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zemsdk/noncopyable.h"

namespace zemsdk {

struct BasesArchiveResult {
  // 0 success; see the codes below.
  int32_t code = 0;
  std::string message;
  // Always empty; kept for callers that show it.
  std::string details;
};

// Result codes of the archive operations.
enum BasesArchiveCode : int32_t {
  kBasesOk = 0,
  kBasesUnknownMember = 1,     // message: the member's name
  kBasesBadArchive = 2,        // "TOOBIG", "FLTDUP", "FLTOP", "SEEKFLT <errno>", "BADAR", "CRPTD", "EMP"
  kBasesBadMember = 3,         // decimal code of the member-info call, "BDFR", "CNTOPN"
  kBasesWriteFailed = 4,       // strerror text, or "UNZERR <code>"
  kBasesMkdirFailed = 5,       // strerror text of mkdir
  kBasesRecordsFailed = 6,     // "FLUPDI", or the strerror text of a registration step
  kBasesRemoveFailed = 7,      // "RMFLD ", "IRMFLD ", "OPDRFLD ", "MVFLD ", "INFLFND ", "ISFLD ", "IUFLD " ...
  kBasesUpgradeFailed = 8,     // "": the unpack then extracts everything again
  kBasesOutOfMemory = 9,       // ""
  kBasesException = 10,        // the exception's what() text
};

// BasesUnpackParams::mode.
enum class BasesUnpackMode : int {
  Normal = 0,
  // Delete the recorded bases files, extract the bases members again and
  // check every recorded file by CRC.
  RefreshBases = 1,
  // Extract "smm.dat" again.
  RefreshSmm = 2,
  // Forget every record and extract every member of this architecture.
  ExtractAll = 3,
};

// Architecture codes of the archive's member folders.
enum BasesArchitecture : int {
  kArchArm = 0,
  kArchArm64 = 1,
  kArchX86 = 2,
  kArchX64 = 3,
};

// A product version: four numbers, or none given (`empty`).
struct BasesVersion {
  uint32_t numbers[4] = {0, 0, 0, 0};
  bool empty = true;
};

struct BasesUnpackParams {
  // Open read-only descriptor of the file holding the archive; the caller
  // keeps it.
  int descriptor = -1;
  // Where the archive starts in that file, and its length; both and their
  // sum must fit in 31 bits.
  int64_t offset = 0;
  int64_t size = 0;
  int mode = static_cast<int>(BasesUnpackMode::Normal);
  int architecture = kArchArm;
  // Files already present (path -> CRC-32), recorded as installed.
  std::map<std::string, uint32_t> extra_files;
  // The unpack folder.
  std::string folder;
  // A previous version that differs from the new one runs the layout upgrade
  // of an older flat installation first.
  BasesVersion previous_version;
  BasesVersion new_version;
  // Names removed by the layout upgrade; at least eight when a previous
  // version is given.
  std::vector<std::string> upgrade_names;
};

struct BasesTargetFolder {
  int type = 0;
  std::string name;
};

// The place of an archive member.
enum class BasesMemberClass : int {
  Directory = 1,
  AvCommon = 2,
  Common = 3,
  X86 = 4,
  X64 = 5,
  Arm = 6,
  Arm64 = 7,
  Data = 8,
  Local = 9,
  Unknown = 10,
};

class IBasesArchive : public noncopyable {
 public:
  virtual ~IBasesArchive() = default;

  // Brings the unpack folder up to date with the archive (see the source
  // for the rules); holds the process-wide mutex throughout.
  [[nodiscard]] virtual BasesArchiveResult Unpack(const BasesUnpackParams& params) = 0;
  // Reloads the records from `folder`, then registers `paths` with an empty tag.
  [[nodiscard]] virtual BasesArchiveResult RegisterFilesInFolder(
      const std::vector<std::string>& paths, const std::string& folder) = 0;
  // Records the current CRC-32 and size of each file under `tag` and saves;
  // on any failure the records stay as they were (code 6).
  [[nodiscard]] virtual BasesArchiveResult RegisterFiles(const std::vector<std::string>& paths,
                                                         const std::string& tag) = 0;
  // Appends {0, "b"}, {1, "d"}, {2, "l"}.
  virtual void GetTargetFolders(std::vector<BasesTargetFolder>& folders) = 0;
  // The records' folder with a trailing "/", its "b" and its "d" folder;
  // empty when the path cannot be built.
  virtual std::string GetRootFolder() = 0;
  virtual std::string GetBasesFolder() = 0;
  virtual std::string GetDataFolder() = 0;
  // Kept in the records and written with their next save.
  virtual void SetPrimaryIndexDate(int64_t date) = 0;
  virtual int64_t GetPrimaryIndexDate() = 0;
  // Deletes every recorded file tagged `tag` and its record; failures to
  // delete are ignored.
  [[nodiscard]] virtual BasesArchiveResult RemoveFilesByTag(const std::string& tag) = 0;
};

// A new archive object owned by the caller.
std::unique_ptr<IBasesArchive> CreateBasesArchive();

// "Err code: <code> msg: <message>", the text the preparer throws.
std::string FormatBasesArchiveError(const BasesArchiveResult& result);

}  // namespace zemsdk
