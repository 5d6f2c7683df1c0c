/*
 * Keeps the per-file records of the unpacked bases and stores them in the unpack folder as a
 * little-endian binary image. Reader and ReadBasesFileRecords parse the image and drop any record
 * whose key could name a path outside the folder, while WriteImage serialises the in-memory map.
 * Every mutator sets the changed flag only on a real difference, and Save writes only then,
 * through a temporary file that is synced and renamed over the old one. Keys and paths are
 * computed relative to the folder set by the constructor or by Load.
 */
#include "bases_file_records.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "file_util.h"
#include "zemsdk/utils/files.h"
#include "zemsdk/utils/strings.h"

namespace zemsdk {
namespace {

using bases::LastError;

// The customization configuration and its signature are checked as a pair in CollectDamagedFiles.
constexpr char kCustomizationConfig[] = "customization_config.xml";
constexpr char kCustomizationSignature[] = "customization_config_signature";

// Little-endian fields, whatever the host.
void Put32(std::string& out, uint32_t v) {
  // The lowest byte comes first, so 0x01020304 is appended as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads the little-endian fields written by Put32 and Put64. Each method returns 0 or an errno
// value, and gives EIO when the file ends early.
class Reader {
 public:
  explicit Reader(FILE* in) : in_(in) {}

  int Bytes(void* out, size_t n) {
    if (n == 0) return 0;
    // errno is cleared so that LastError reports EIO rather than a stale value when the failing
    // read did not set it.
    errno = 0;
    if (fread(out, 1, n, in_) != n) return ferror(in_) ? LastError() : EIO;
    return 0;
  }
  int U32(uint32_t& v) {
    unsigned char b[4];
    if (int e = Bytes(b, 4)) return e;
    v = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
        static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    return 0;
  }
  int U64(uint64_t& v) {
    uint32_t lo = 0, hi = 0;
    if (int e = U32(lo)) return e;
    if (int e = U32(hi)) return e;
    v = static_cast<uint64_t>(hi) << 32 | lo;
    return 0;
  }
  // A length-prefixed text of at most kMaxLength bytes.
  int Text(std::string& s) {
    uint32_t n = 0;
    if (int e = U32(n)) return e;
    // The cap is checked before the resize, so a corrupt length cannot make one text allocate more
    // than kMaxLength bytes.
    if (n > BasesFileRecords::kMaxLength) return EIO;
    s.resize(n);
    return Bytes(&s[0], n);
  }

 private:
  FILE* in_;
};

// The content of the file written to `fd`, field by field.
int WriteImage(int fd, int32_t architecture, int64_t date,
               const std::map<std::string, BasesFileRecord>& records) {
  // The whole image is built in memory and written by one WriteAll. It holds the version,
  // architecture, date and record count, then for each record the key with its 32-bit length, the
  // CRC, the 64-bit size, the tag with its length, and one installed byte.
  std::string out;
  Put32(out, BasesFileRecords::kFormatVersion);
  Put32(out, static_cast<uint32_t>(architecture));
  Put64(out, static_cast<uint64_t>(date));
  Put32(out, static_cast<uint32_t>(records.size()));
  for (const auto& [key, record] : records) {
    Put32(out, static_cast<uint32_t>(key.size()));
    out += key;
    Put32(out, record.crc);
    Put64(out, record.size);
    Put32(out, static_cast<uint32_t>(record.tag.size()));
    out += record.tag;
    out.push_back(static_cast<char>(record.installed));
  }
  return bases::WriteAll(fd, out.data(), out.size());
}

}  // namespace

bool IsSafeRecordKey(const std::string& key) {
  if (key.empty() || key[0] == '/') return false;
  // The loop runs once past the last slash so that the final component is checked too. "a/../b"
  // and ".." are rejected, while "a/..b" and "a//b" pass.
  for (size_t start = 0; start <= key.size();) {
    size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    if (key.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

int ReadBasesFileRecords(FILE* in, BasesFileRecordsImage& image) {
  Reader r(in);
  uint32_t version = 0, architecture = 0, count = 0;
  uint64_t date = 0;
  if (int e = r.U32(version)) return e;
  // The version is checked before anything else is read. The header fields reach the image only
  // once the whole header has been read, so a short header leaves the caller's values in place.
  if (version != BasesFileRecords::kFormatVersion) return EPROTO;
  if (int e = r.U32(architecture)) return e;
  if (int e = r.U64(date)) return e;
  if (int e = r.U32(count)) return e;
  image.architecture = static_cast<int32_t>(architecture);
  image.primary_index_date = static_cast<int64_t>(date);
  // The count is not trusted for any allocation: each record is read from
  // the bytes that are there.
  for (uint32_t i = 0; i < count; ++i) {
    std::string key;
    BasesFileRecord record;
    if (int e = r.Text(key)) return e;
    if (int e = r.U32(record.crc)) return e;
    if (int e = r.U64(record.size)) return e;
    if (int e = r.Text(record.tag)) return e;
    if (int e = r.Bytes(&record.installed, 1)) return e;
    // A key is a path below the unpack folder: one that could name anything
    // else is dropped, never used to delete or replace a file.
    if (!IsSafeRecordKey(key)) continue;
    // When keys repeat, the first record read is kept, because emplace does not overwrite.
    image.records.emplace(std::move(key), std::move(record));
  }
  return 0;
}

std::string BasesFileRecords::KeyOf(const std::string& path) const {
  // With folder "/u", the path "/u/b/f" gives "b/f". The path "/ub/f" only shares the prefix and
  // comes back unchanged, as an absolute path that IsSafeRecordKey then rejects. A path equal to
  // the folder also comes back unchanged.
  if (folder_.empty() || path.compare(0, folder_.size(), folder_) != 0) return path;
  if (folder_.back() == '/') return path.substr(folder_.size());
  if (path.size() > folder_.size() && path[folder_.size()] == '/') {
    return path.substr(folder_.size() + 1);
  }
  return path;
}

std::string BasesFileRecords::PathOf(const std::string& key) const {
  if (!IsSafeRecordKey(key)) return std::string();
  return utils::JoinPath(folder_, key);
}

void BasesFileRecords::SetArchitecture(int32_t architecture) {
  // changed_ is set only on a real change, so Save writes nothing when the same value is set
  // again.
  if (architecture_ != architecture) changed_ = true;
  architecture_ = architecture;
}

void BasesFileRecords::SetPrimaryIndexDate(int64_t date) {
  if (primary_index_date_ != date) changed_ = true;
  primary_index_date_ = date;
}

int BasesFileRecords::Read() {
  // When the records file is missing or empty and so is the temporary file, that is not an error:
  // Read returns 0 and leaves the records as they are.
  std::string path = PathOf(kFileName);
  if (utils::IsFileEmpty(path)) {
    // An interrupted write may have left only the temporary file.
    path = PathOf(kTempFileName);
    if (utils::IsFileEmpty(path)) return 0;
  }
  FILE* in = fopen(path.c_str(), "rbe");
  if (in == nullptr) return LastError();
  BasesFileRecordsImage image;
  // The image starts from the current header values, so a file that fails before its header is
  // complete keeps them.
  image.architecture = architecture_;
  image.primary_index_date = primary_index_date_;
  const int error = ReadBasesFileRecords(in, image);
  fclose(in);
  // Whatever was read is applied even on failure. Load then discards the records, but the header
  // values stay.
  architecture_ = image.architecture;
  primary_index_date_ = image.primary_index_date;
  records_ = std::move(image.records);
  return error;
}

int BasesFileRecords::Write() {
  const std::string temp = PathOf(kTempFileName);
  // Whatever an interrupted write left under the temporary name (or put
  // there instead) is replaced, never followed.
  unlink(temp.c_str());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return LastError();
  int error = WriteImage(fd, architecture_, primary_index_date_, records_);
  // The new file is durable before it replaces the old one: a crash leaves
  // either the old records or the new ones, never a truncated "bif.dat".
  if (error == 0 && fsync(fd) != 0) error = LastError();
  if (close(fd) != 0 && error == 0) error = LastError();
  // rename replaces bif.dat in one step. On any earlier or later failure the temporary file is
  // removed and the first error is returned.
  if (error == 0 && rename(temp.c_str(), PathOf(kFileName).c_str()) != 0) error = LastError();
  if (error != 0) {
    unlink(temp.c_str());
    return error;
  }
  // The folder sync makes the rename durable. Its error is returned even though the new file is
  // already in place.
  return bases::SyncFolder(folder_);
}

int BasesFileRecords::Load(const std::string& folder,
                           const std::map<std::string, uint32_t>& extra_files) {
  try {
    // What is waiting for the next save (the updater's date) is written to
    // its folder first: reading the file over it would lose it.
    if (changed_ && !folder_.empty()) static_cast<void>(Save());
    folder_ = folder;
    records_.clear();
    // A failed read drops any records read so far, leaving an empty set rather than a partial one.
    if (Read() != 0) records_.clear();
    for (const auto& [path, crc] : extra_files) {
      // Full paths and bare names of files in the folder give the same key.
      const std::string key = KeyOf(path);
      if (!IsSafeRecordKey(key)) continue;
      BasesFileRecord record;
      record.crc = crc;
      record.size = utils::GetFileSize(PathOf(key));
      record.installed = 1;
      // emplace leaves an existing record with the same key untouched, so an extra file that is
      // already recorded keeps its old CRC, size and tag.
      records_.emplace(key, record);
    }
    return extra_files.empty() ? 0 : Write();
  } catch (...) {
    return ENOMEM;
  }
}

int BasesFileRecords::Save() {
  // changed_ is cleared only after a successful write, so the next Save retries a failed one.
  if (!changed_) return 0;
  const int error = Write();
  if (error == 0) changed_ = false;
  return error;
}

int BasesFileRecords::RecordFile(const std::string& path, uint32_t crc, const std::string& tag) {
  // Records tagged "index" always store CRC 0, and CollectDamagedFiles skips them, so their
  // content is never checked.
  return UpdateRecord(path, tag == kIndexTag ? 0 : crc, tag);
}

int BasesFileRecords::RecordFileWithCrc(const std::string& path, const std::string& tag) {
  if (tag == kIndexTag) return UpdateRecord(path, 0, tag);
  uint32_t crc = 0;
  if (int error = bases::FileCrc32(path, &crc)) return error;
  return UpdateRecord(path, crc, tag);
}

int BasesFileRecords::UpdateRecord(const std::string& path, uint32_t crc, const std::string& tag) {
  try {
    const std::string key = KeyOf(path);
    if (!IsSafeRecordKey(key)) return EINVAL;
    // The size is taken from the file as it is now. A new record gets installed 0 and the given
    // tag, which may be empty.
    const uint64_t size = utils::GetFileSize(path);
    auto it = records_.find(key);
    if (it == records_.end()) {
      BasesFileRecord record;
      record.crc = crc;
      record.size = size;
      record.tag = tag;
      records_.emplace(key, std::move(record));
      changed_ = true;
      return 0;
    }
    BasesFileRecord& record = it->second;
    if (record.size != size) {
      record.size = size;
      changed_ = true;
    }
    if (record.crc != crc) {
      record.crc = crc;
      changed_ = true;
    }
    // An existing record keeps its installed flag. Only the size, the CRC and a non-empty tag are
    // updated, and each marks changed_ only when it differs.
    if (!tag.empty() && record.tag != tag) {
      record.tag = tag;
      changed_ = true;
    }
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

int BasesFileRecords::EraseRecord(const std::string& path) {
  try {
    if (records_.erase(KeyOf(path)) != 0) changed_ = true;
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

int BasesFileRecords::ClearRecords() {
  if (!records_.empty()) changed_ = true;
  records_.clear();
  return 0;
}

bool BasesFileRecords::LookupCrc(const std::string& path, uint32_t* crc) const {
  auto it = records_.find(KeyOf(path));
  if (it == records_.end()) return false;
  if (crc) *crc = it->second.crc;
  return true;
}

BasesArchiveResult BasesFileRecords::RemoveFile(const std::string& path, bool erase_record) {
  // PathPresent uses lstat, so dangling links are unlinked too. An absent path is not an error,
  // and its record is still erased.
  if (bases::PathPresent(path) && unlink(path.c_str()) != 0) {
    return {kBasesRemoveFailed, "RMFLD " + path + " " + std::to_string(LastError()), ""};
  }
  if (erase_record) {
    if (int error = EraseRecord(path)) {
      return {kBasesRemoveFailed, "IRMFLD " + path + " " + std::to_string(error), ""};
    }
  }
  return {};
}

BasesArchiveResult BasesFileRecords::RegisterFiles(const std::vector<std::string>& paths,
                                                   const std::string& tag) {
  std::map<std::string, BasesFileRecord> backup;
  // The records and the changed flag are copied first so that any failure restores both exactly,
  // which makes the registration all or nothing. Without the copy, a failure midway would leave
  // some of the paths recorded.
  bool backup_changed = changed_;
  try {
    backup = records_;
  } catch (...) {
    return {kBasesRecordsFailed, bases::ErrorText(ENOMEM), ""};
  }
  auto roll_back = [&](int error) {
    records_.swap(backup);
    changed_ = backup_changed;
    return BasesArchiveResult{kBasesRecordsFailed, bases::ErrorText(error), ""};
  };
  for (const std::string& path : paths) {
    if (int error = RecordFileWithCrc(path, tag)) return roll_back(error);
  }
  // The save happens only after every path has been recorded, and a failed save rolls back the
  // records too.
  if (int error = Save()) return roll_back(error);
  return {};
}

int BasesFileRecords::CollectDamagedFiles(std::vector<std::string>& damaged, bool full_check) {
  damaged.clear();
  try {
    for (const auto& [key, record] : records_) {
      if (record.tag == kIndexTag || !IsSafeRecordKey(key)) continue;
      const std::string path = PathOf(key);
      const size_t dot = path.rfind('.');
      // Without full_check, a path whose text after its last dot is exactly ".wyt" is only tested
      // for existence. "x.wyt" qualifies, but "x.wyt.bak" does not.
      if (!full_check && dot != std::string::npos && path.compare(dot, std::string::npos, ".wyt") == 0) {
        if (!utils::FileExists(path)) damaged.push_back(path);
        continue;
      }
      uint32_t crc = 0;
      // A file that cannot be read or hashed counts as damaged, as does one whose CRC differs.
      if (bases::FileCrc32(path, &crc) == 0 && crc == record.crc) continue;
      damaged.push_back(path);
      // The configuration and its signature are always refreshed together.
      if (utils::EndsWith(path, kCustomizationConfig)) {
        damaged.push_back(utils::ReplaceLast(path, kCustomizationConfig, kCustomizationSignature));
      } else if (utils::EndsWith(path, kCustomizationSignature)) {
        damaged.push_back(utils::ReplaceLast(path, kCustomizationSignature, kCustomizationConfig));
      }
    }
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

BasesFileRecords& GlobalBasesFileRecords() {
  // The store is never deleted, so no destructor runs at exit, and code that uses it during static
  // destruction still finds it valid.
  static BasesFileRecords* records = new BasesFileRecords();  // lives to the end of the process
  return *records;
}

utils::Mutex& GlobalBasesMutex() {
  static utils::Mutex* mutex = new utils::Mutex();
  return *mutex;
}

}  // namespace zemsdk
