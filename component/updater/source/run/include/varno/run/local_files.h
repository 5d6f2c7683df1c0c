// What is installed, as the comparison asks it: ILocalFiles answers the
// local record of a file. LocalFileSet looks it up among the local records
// read and verified at the start of a run; NoLocalFiles knows nothing, so
// every file looks new. With the per-pass helpers: invalid signatures
// spread through shared components, newest index dates, per-index entry
// counts, and the holder that gives the run's storage manager its lifetime.
//
// Not synchronised: the run's thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "varno/base/log.h"
#include "varno/index/file_info.h"
#include "varno/run/callbacks.h"
#include "varno/run/storage_manager.h"

namespace VARNO {

class ILocalFiles {
 public:
  virtual ~ILocalFiles() = default;
  virtual const FileInfo* find(const FileInfo& file) const = 0;
};

class NoLocalFiles : public ILocalFiles {
 public:
  const FileInfo* find(const FileInfo&) const override { return nullptr; }
};

// A pass's local state: the local primary index's realm and its records.
struct LocalPassState {
  NoCaseString realm;
  FileList files;  // sorted in the pass kind's order
};

FileOrder PassOrder(uint8_t passKind) noexcept;

// Looks files up in a pass's sorted local records: ASCII names through a
// hash of their lower-cased path and name, others by binary search over the
// records' addresses (the list itself only walks), with the same answers as
// the pass kind's order.
// REQUIRES: the state's list keeps its records and their order while the set
// is used.
class LocalFileSet : public ILocalFiles {
 public:
  LocalFileSet(const LocalPassState& state, uint8_t passKind);
  const FileInfo* find(const FileInfo& file) const override;

 private:
  const FileInfo* search(const FileInfo& file) const;

  std::vector<const FileInfo*> sorted_;
  FileOrder order_;
  bool serverPath_;
  bool allAscii_ = true;
  std::unordered_map<std::string, const FileInfo*> byKey_;
};

// Valid signature, or unchecked while no check is asked for (level 0).
bool IsConsistent(const FileInfo& file, uint8_t signatureCheck) noexcept;
bool HasInvalidLocalFile(const FileList& files) noexcept;
// Marks the local record of `file` checked and invalid when it was
// consistent, then spreads invalidity through shared components.
bool MarkLocalFileInvalid(FileList& localFiles, const FileInfo& file, uint8_t passKind,
                          uint8_t signatureCheck);
void MarkInconsistentIndexes(FileList& files, uint8_t checkLevel);

// Newest update (black-list) date among the index records; "" when none.
NoCaseString GetIndexUpdateDate(const FileList& files);
NoCaseString GetIndexBlackListDate(const FileList& files);

class IndexFileCounter {
 public:
  void set(uint32_t indexId, int32_t count);
  // The stored count; for an unknown id the average (100 when empty).
  int32_t countFor(uint32_t indexId) const;
  int32_t average() const;
  size_t keys() const noexcept { return counts_.size(); }

 private:
  std::map<uint32_t, int32_t> counts_;
  int64_t sum_ = 0;
};

// Owns the run's storage manager and tells the product about it.
class StorageManagerHolder {
 public:
  StorageManagerHolder(CallbackInterface& callbacks, IUpdateableCategoriesProvider* categories,
                       Log& log);
  ~StorageManagerHolder();
  StorageManagerHolder(const StorageManagerHolder&) = delete;
  StorageManagerHolder& operator=(const StorageManagerHolder&) = delete;
  updater::StorageManager& manager() noexcept { return *manager_; }

 private:
  CallbackInterface& callbacks_;
  std::unique_ptr<updater::StorageManager> manager_;
};

// 1 while a cancel is requested, else the configured read priority.
int32_t EffectiveReadPriority(const UpdaterConfiguration& configuration,
                              bool cancelRequested) noexcept;

}  // namespace VARNO
