// The implementation of zemsdk::IBasesArchive. Holds no state: every
// operation works on the process-wide records under the process-wide mutex.
#pragma once

#include <string>
#include <vector>

#include "bases_file_records.h"
#include "zemsdk/bases_archive/bases_archive.h"

namespace zemsdk {

class BasesArchiveImpl final : public IBasesArchive {
 public:
  BasesArchiveResult Unpack(const BasesUnpackParams& params) override;
  BasesArchiveResult RegisterFilesInFolder(const std::vector<std::string>& paths,
                                           const std::string& folder) override;
  BasesArchiveResult RegisterFiles(const std::vector<std::string>& paths,
                                   const std::string& tag) override;
  void GetTargetFolders(std::vector<BasesTargetFolder>& folders) override;
  std::string GetRootFolder() override;
  std::string GetBasesFolder() override;
  std::string GetDataFolder() override;
  void SetPrimaryIndexDate(int64_t date) override;
  int64_t GetPrimaryIndexDate() override;
  BasesArchiveResult RemoveFilesByTag(const std::string& tag) override;

 private:
  std::string RecordsFolderJoined(const char* name);
};

namespace bases {

// The unpacking itself, on `records`. REQUIRES: the process-wide mutex is held.
BasesArchiveResult UnpackLocked(const BasesUnpackParams& params, BasesFileRecords& records);

// A result whose message is built from `message`; the out-of-memory result
// when that fails.
BasesArchiveResult MakeResult(int32_t code, const char* message) noexcept;
BasesArchiveResult MakeResult(int32_t code, const std::string& message) noexcept;
BasesArchiveResult OutOfMemoryResult() noexcept;

}  // namespace bases
}  // namespace zemsdk
