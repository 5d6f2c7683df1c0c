// The bases file records: for every file that the unpacking extracted or the
// updater registered, its CRC-32, size and tag, keyed by its path relative to
// the unpack folder; plus the architecture the files were extracted for and
// the updater's primary index date. Kept on disk as "bif.dat" in the unpack
// folder.
//
// One process-wide store (GlobalBasesFileRecords) and one process-wide mutex
// (GlobalBasesMutex) serve every archive object. The store takes no lock of
// its own: callers hold the mutex. Operations return 0 or an errno value
// (ENOMEM when memory runs out or errno was 0) unless they return a
// BasesArchiveResult.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "zemsdk/bases_archive/bases_archive.h"
#include "zemsdk/utils/mutex.h"

namespace zemsdk {

struct BasesFileRecord {
  // zlib CRC-32 of the content; 0 for files tagged "index".
  uint32_t crc = 0;
  uint64_t size = 0;
  std::string tag;
  // 1 for files found already present (the old flat layout), 0 otherwise.
  uint8_t installed = 0;

  bool operator==(const BasesFileRecord& o) const {
    return crc == o.crc && size == o.size && tag == o.tag && installed == o.installed;
  }
};

// The header and records read from a "bif.dat" image.
struct BasesFileRecordsImage {
  int32_t architecture = 0;
  int64_t primary_index_date = 0;
  std::map<std::string, BasesFileRecord> records;
};

// Whether a record key is a path below the unpack folder: not empty, not
// absolute and without a ".." component.
bool IsSafeRecordKey(const std::string& key);

// Reads a "bif.dat" image from `in`: 0, EPROTO for another format version,
// EIO for a length above 0xFFFFF or a short read. Records whose key is not
// safe are skipped. What was read before a failure stays in `image`.
[[nodiscard]] int ReadBasesFileRecords(FILE* in, BasesFileRecordsImage& image);

class BasesFileRecords {
 public:
  static constexpr char kFileName[] = "bif.dat";
  static constexpr char kTempFileName[] = "bif.dat.tmp";
  static constexpr char kIndexTag[] = "index";
  static constexpr uint32_t kFormatVersion = 2;
  static constexpr uint32_t kMaxLength = 0xFFFFF;

  BasesFileRecords() = default;
  explicit BasesFileRecords(std::string folder) : folder_(std::move(folder)) {}

  // Sets the folder, replaces the records with those of its "bif.dat" (or
  // of "bif.dat.tmp" when "bif.dat" is missing or empty; none when both are),
  // then adds each extra file as installed. With extra files the records are
  // written at once and that result returned; a failed read is not reported.
  [[nodiscard]] int Load(const std::string& folder,
                         const std::map<std::string, uint32_t>& extra_files);
  // Writes the records when they changed.
  [[nodiscard]] int Save();

  // RecordFile with the CRC replaced by 0 for the tag "index".
  [[nodiscard]] int RecordFile(const std::string& path, uint32_t crc, const std::string& tag);
  // RecordFile with the file's current CRC-32.
  [[nodiscard]] int RecordFileWithCrc(const std::string& path, const std::string& tag);
  // Adds or updates the record of `path` with its current size; an empty tag
  // keeps the recorded one. A path outside the folder gives EINVAL.
  [[nodiscard]] int UpdateRecord(const std::string& path, uint32_t crc, const std::string& tag);
  [[nodiscard]] int EraseRecord(const std::string& path);
  [[nodiscard]] int ClearRecords();
  bool LookupCrc(const std::string& path, uint32_t* crc) const;

  // Unlinks the file when it is there (code 7 "RMFLD <path> <errno>"), then,
  // when asked, erases its record (code 7 "IRMFLD <path> <error>").
  BasesArchiveResult RemoveFile(const std::string& path, bool erase_record);
  // Records every path with its CRC under `tag` and saves; any failure
  // restores the records as they were and gives code 6 with the error text.
  BasesArchiveResult RegisterFiles(const std::vector<std::string>& paths, const std::string& tag);
  // Fills `damaged` with the paths of recorded files (not tagged "index")
  // that are missing or whose CRC-32 differs. Without full checking a ".wyt"
  // file only has to exist. A damaged customization configuration brings
  // its signature along, and the other way round.
  [[nodiscard]] int CollectDamagedFiles(std::vector<std::string>& damaged, bool full_check);

  // The record key of a path: relative to the folder when it lies below it.
  std::string KeyOf(const std::string& path) const;
  // The folder joined with a key; "" for a key that is not safe.
  std::string PathOf(const std::string& key) const;

  const std::string& folder() const { return folder_; }
  const std::map<std::string, BasesFileRecord>& records() const { return records_; }
  int32_t architecture() const { return architecture_; }
  void SetArchitecture(int32_t architecture);
  int64_t primary_index_date() const { return primary_index_date_; }
  void SetPrimaryIndexDate(int64_t date);
  bool changed() const { return changed_; }

 private:
  int Read();
  int Write();

  std::string folder_;
  std::map<std::string, BasesFileRecord> records_;
  int32_t architecture_ = 0;
  int64_t primary_index_date_ = 0;
  bool changed_ = false;
};

// The process-wide store and the mutex that guards it.
BasesFileRecords& GlobalBasesFileRecords();
utils::Mutex& GlobalBasesMutex();

}  // namespace zemsdk
