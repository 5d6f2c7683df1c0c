// VARNO::PassContext: one pass's view while its indexes are read and each
// entry is compared with what is installed: the collected file records,
// the indexes already read, the components left out, and a decision with
// its reason for every entry.
//
// Borrows the callbacks, storage manager, checker, progress, yield context,
// journal and log; the run's thread only. The three rooms it makes on the
// progress belong to that progress, which must outlive the context.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "varno/base/log.h"
#include "varno/base/progress.h"
#include "varno/formats/yield.h"
#include "varno/index/configuration.h"
#include "varno/index/file_info.h"
#include "varno/index/index_reader.h"
#include "varno/run/callbacks.h"
#include "varno/run/file_context.h"
#include "varno/run/local_files.h"
#include "varno/run/signature_checker.h"
#include "varno/run/storage_manager.h"

namespace VARNO {

// Where indexes come from: local copies, the maker's sources, others.
enum SourceMode : int32_t { kReadingLocal = 0, kMakerSource = 1, kOtherSource = 2 };

struct FileDecision {
  NoCaseString relativeUrlPath;
  NoCaseString fileName;
  int32_t status = unchanged;
  NoCaseString reason;
};

class PassContext {
 public:
  // `storage` may be null (no storages in use). `progress` becomes a
  // 1000-unit node with three rooms: index reading (150), entries (700) and
  // the rest (150).
  PassContext(IStorageManager* storage, const ObjectSet& objects, ISignatureChecker& checker,
              uint8_t passKind, CallbackInterface& callbacks, IProgress::IRoom& progress,
              IYieldCpuContext& yield, RunJournal& journal, Log& log);

  // 0, 10 (skipped as up to date), 19 (cancelled) or 22 (damaged); a read
  // failure of the content is answered as it is. `progress` is the call's
  // room: 200 units for reading the content, 800 for the entries (one step
  // each). The yield context is given a chance before each entry, then
  // `cancelled` is asked. A quiet read moves no progress and writes no log.
  [[nodiscard]] UpdateResult readIndex(const FileContext& content, FileInfo& indexRecord,
                                       int32_t sourceMode, const ILocalFiles& localFiles,
                                       IProgress::IRoom& progress,
                                       const std::function<bool()>& cancelled, bool quiet,
                                       int32_t readPriority);
  // 0 unchanged, 1 modified, 2 added; the reason is appended to `log`.
  int32_t fileChangeStatus(FileInfo& file, const ILocalFiles& localFiles, int32_t sourceMode,
                           NoCaseString& log);

  void excludeComponents(const std::vector<NoCaseString>& ids, UpdateResult reason);
  void excludeComponentsCascade(std::vector<NoCaseString> ids, UpdateResult reason);
  bool isIndexRead(const FileInfo& index) const;
  void forgetIndex(const FileInfo& index);
  bool componentFilesAccepted(const FileInfo& file);
  void touchComponents(const FileInfo& file);
  bool storageRequestsCheck(const FileInfo& file) const;
  bool matchesFilters(const IndexExclusion& pair, NoCaseString& log) const;

  FileList files;
  std::vector<IndexParam> components;
  std::vector<IndexExclusion> includeFilters;
  std::vector<IndexExclusion> excludeFilters;
  bool realmChanged = false;
  FileList indexesRead;
  std::vector<NoCaseString> excluded;
  std::vector<NoCaseString> touched;
  std::vector<FileDecision> decisions;
  uint8_t passKind() const noexcept { return passKind_; }
  IProgress::IRoom& indexRoom() const noexcept { return *rooms_[0]; }
  IProgress::IRoom& entriesRoom() const noexcept { return *rooms_[1]; }
  IProgress::IRoom& restRoom() const noexcept { return *rooms_[2]; }

 private:
  bool isExcluded(const FileInfo& entry, NoCaseString& log) const;
  bool isRequested(const FileInfo& entry, NoCaseString& log) const;
  bool filterApplies(updater::filtering::IFilter* filter) const;
  int32_t indexChangeStatus(const FileInfo& entry, const ILocalFiles& localFiles,
                            int32_t sourceMode, NoCaseString& log);
  int32_t signature6ChangeStatus(const FileInfo& file, const std::vector<uint8_t>& content,
                                 NoCaseString& log);
  UpdateResult placeEntry(FileInfo& entry, int32_t readPriority);
  bool excludeOne(const NoCaseString& id);
  int64_t dateSeconds(const NoCaseString& date);

  IStorageManager* storage_;
  const ObjectSet& objects_;
  ISignatureChecker& checker_;
  uint8_t passKind_;
  CallbackInterface& callbacks_;
  IProgress::IRoom* rooms_[3];
  IYieldCpuContext& yield_;
  RunJournal& journal_;
  Log& log_;
  // An index's entries share few folders and dates: each is joined or
  // parsed once per pass (the callbacks' folders do not change meanwhile).
  std::unordered_map<std::string, NoCaseString> localFolders_;
  std::unordered_map<std::string, NoCaseString> temporaryFolders_;
  std::unordered_map<std::string, int64_t> dateSeconds_;
};

// Component and storage names come from indexes and servers: no separators,
// no "..", no control characters.
bool IsConfinedName(const NoCaseString& name);

// The first category (component id, or the storage name it resolves to)
// that holds two files of one name; "" when none does. `storage` may be null.
NoCaseString FindDuplicateNameCategory(const FileList& files, IStorageManager* storage = nullptr);

}  // namespace VARNO
