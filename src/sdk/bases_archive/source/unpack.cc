// The incremental unpacking of the bases archive (BasesArchiveImpl::Unpack).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <minizip/unzip.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bases_archive_impl.h"
#include "file_util.h"
#include "layout_upgrade.h"
#include "member_class.h"
#include "region_io.h"
#include "zemsdk/utils/files.h"

namespace zemsdk {
namespace bases {
namespace {

constexpr int64_t kMax31 = 0x7FFFFFFF;
constexpr size_t kCopyBufferSize = 8192;
constexpr size_t kNameBufferSize = 255;
constexpr char kSmm[] = "smm.dat";
constexpr char kMcertdb[] = "mcertdb.dat";

// Members are written to this file first and renamed over their target when
// whole. Its name is longer than any member's file name can be (a member's
// whole name, folder prefix included, is shorter than kNameBufferSize), so no
// member can ever be extracted onto it.
constexpr size_t kPartFileNameLength = kNameBufferSize - 1;
const char* PartFile() {
  static const std::string name = [] {
    std::string text = ".unpack.part";
    text.resize(kPartFileNameLength, '_');
    return text;
  }();
  return name.c_str();
}
constexpr const char* kTargetFolders[] = {"b", "d", "l"};

// Whether the region ends with the end record of a ZIP archive that has no
// entries. minizip refuses to open such an archive, yet it is a well-formed
// empty one and is reported as such.
bool IsEmptyArchive(int fd, int64_t offset, int64_t size) {
  constexpr int64_t kEndRecord = 22;
  const int64_t n = std::min<int64_t>(size, kEndRecord + 0xFFFF);
  if (n < kEndRecord) return false;
  std::vector<unsigned char> tail(static_cast<size_t>(n));
  if (pread(fd, tail.data(), tail.size(), static_cast<off_t>(offset + size - n)) != n) return false;
  auto u16 = [&](int64_t at) { return tail[at] | tail[at + 1] << 8; };
  for (int64_t p = n - kEndRecord; p >= 0; --p) {
    if (tail[p] != 'P' || tail[p + 1] != 'K' || tail[p + 2] != 5 || tail[p + 3] != 6) continue;
    // The record found must be the one that ends the region, comment included.
    if (p + kEndRecord + u16(p + 20) != n) continue;
    return u16(p + 8) == 0 && u16(p + 10) == 0;
  }
  return false;
}

bool IsBasesClass(BasesMemberClass c) {
  return c == BasesMemberClass::AvCommon || c == BasesMemberClass::X86 ||
         c == BasesMemberClass::X64 || c == BasesMemberClass::Arm || c == BasesMemberClass::Arm64;
}

// "/" + the path relative to the unpack folder, so that the folder's own
// name never decides which target folder a file is in.
std::string InFolder(const BasesFileRecords& records, const std::string& path) {
  return "/" + records.KeyOf(path);
}

// Closes the archive (and with it the stream) on every way out.
class ArchiveHandle {
 public:
  explicit ArchiveHandle(unzFile zip) : zip_(zip) {}
  ~ArchiveHandle() {
    if (zip_) unzClose(zip_);
  }
  ArchiveHandle(const ArchiveHandle&) = delete;
  ArchiveHandle& operator=(const ArchiveHandle&) = delete;
  unzFile get() const { return zip_; }

 private:
  unzFile zip_;
};

class FolderHandles {
 public:
  ~FolderHandles() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  int fds_[3] = {-1, -1, -1};
  bool written_[3] = {false, false, false};
};

class Unpacker {
 public:
  Unpacker(const BasesUnpackParams& params, BasesFileRecords& records)
      : params_(params), records_(records), mode_(static_cast<BasesUnpackMode>(params.mode)) {}

  BasesArchiveResult Run();

 private:
  BasesArchiveResult CreateTargetFolders();
  BasesArchiveResult OpenArchive(FILE*& stream);
  void RemoveBasesFiles();
  void SetDamageFlags();
  BasesArchiveResult Walk(unzFile zip, uint64_t entries);
  BasesArchiveResult VisitMember(unzFile zip);
  bool ShouldExtract(const MemberPlace& place, const std::string& target,
                     uint32_t member_crc) const;
  bool RecordedWithOtherContent(const std::string& target, uint32_t member_crc) const;
  BasesArchiveResult Extract(unzFile zip, const unz_file_info64& info, int folder,
                             const std::string& name, uint32_t* crc);
  bool IsDamaged(const std::string& path) const {
    return std::find(damaged_.begin(), damaged_.end(), path) != damaged_.end();
  }

  const BasesUnpackParams& params_;
  BasesFileRecords& records_;
  BasesUnpackMode mode_;
  std::vector<std::string> damaged_;
  bool smm_damaged_ = false, mcertdb_damaged_ = false, bases_damaged_ = false;
  bool data_damaged_ = false, local_damaged_ = false;
  std::vector<char> buffer_;
  FolderHandles folders_;
};

BasesArchiveResult Unpacker::CreateTargetFolders() {
  for (int i = 0; i < 3; ++i) {
    const std::string path = utils::JoinPath(params_.folder, kTargetFolders[i]);
    if (folders_.fds_[i] >= 0) continue;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return MakeResult(kBasesMkdirFailed, ErrorText(LastError()));
    }
    // A target folder that is a link or no folder is refused: no member may
    // be written outside the unpack folder.
    folders_.fds_[i] = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folders_.fds_[i] < 0) {
      const int error = errno == ELOOP ? ENOTDIR : LastError();
      return MakeResult(kBasesMkdirFailed, ErrorText(error));
    }
  }
  return {};
}

BasesArchiveResult Unpacker::OpenArchive(FILE*& stream) {
  const int fd = dup(params_.descriptor);
  if (fd < 0) return MakeResult(kBasesBadArchive, "FLTDUP");
  stream = fdopen(fd, "rb");
  if (stream == nullptr) {
    close(fd);
    return MakeResult(kBasesBadArchive, "FLTOP");
  }
  if (fseeko(stream, static_cast<off_t>(params_.offset), SEEK_SET) != 0) {
    const int error = LastError();
    fclose(stream);
    stream = nullptr;
    return MakeResult(kBasesBadArchive, "SEEKFLT " + std::to_string(error));
  }
  return {};
}

void Unpacker::RemoveBasesFiles() {
  const std::map<std::string, BasesFileRecord> snapshot = records_.records();
  for (const auto& [key, record] : snapshot) {
    if (record.tag == BasesFileRecords::kIndexTag) continue;
    const std::string path = records_.PathOf(key);
    if (InFolder(records_, path).find("/b/") == std::string::npos) continue;
    const std::string name = LastComponent(path);
    if (name == kSmm || name == kMcertdb) continue;
    static_cast<void>(records_.RemoveFile(path, true));
  }
}

void Unpacker::SetDamageFlags() {
  for (const std::string& path : damaged_) {
    const std::string name = LastComponent(path);
    const std::string relative = InFolder(records_, path);
    if (name == kSmm) {
      smm_damaged_ = true;
    } else if (name == kMcertdb) {
      mcertdb_damaged_ = true;
    } else if (relative.find("/b/") != std::string::npos) {
      bases_damaged_ = true;
    } else if (relative.find("/d/") != std::string::npos) {
      data_damaged_ = true;
    } else if (relative.find("/l/") != std::string::npos) {
      local_damaged_ = true;
    }
  }
}

// Whether the records give the existing target a content other than the
// member's: the updater installed it. The archive's older member beside
// the update's other files would make a set that never was; the update's
// own checks repair such a file.
bool Unpacker::RecordedWithOtherContent(const std::string& target, uint32_t member_crc) const {
  const auto& recorded = records_.records();
  const auto it = recorded.find(records_.KeyOf(target));
  return it != recorded.end() && it->second.tag != BasesFileRecords::kIndexTag &&
         it->second.crc != member_crc;
}

bool Unpacker::ShouldExtract(const MemberPlace& place, const std::string& target,
                             uint32_t member_crc) const {
  const BasesMemberClass c = place.member_class;
  if (!BelongsToArchitecture(c, params_.architecture)) return false;
  if (mode_ == BasesUnpackMode::ExtractAll) return true;
  if (!utils::FileExists(target)) return true;
  // A refresh asked for takes the whole set from the archive again.
  if (mode_ != BasesUnpackMode::RefreshBases && RecordedWithOtherContent(target, member_crc)) {
    return false;
  }
  const std::string name = LastComponent(target);
  if (name == kSmm && (mode_ == BasesUnpackMode::RefreshSmm || smm_damaged_)) return true;
  if (name == kMcertdb && mcertdb_damaged_) return true;
  if ((c == BasesMemberClass::Data && data_damaged_) ||
      (c == BasesMemberClass::Local && local_damaged_)) {
    return true;
  }
  if ((mode_ == BasesUnpackMode::RefreshBases || bases_damaged_) && IsBasesClass(c)) return true;
  return IsDamaged(target);
}

// Writes the open member to a new file in the folder and renames it over
// `name` only when the member was read whole with a matching CRC and the
// file is on disk; otherwise the target stays as it was.
BasesArchiveResult Unpacker::Extract(unzFile zip, const unz_file_info64& info, int folder,
                                     const std::string& name, uint32_t* crc) {
  const int dir = folders_.fds_[folder];
  unlinkat(dir, PartFile(), 0);  // a leftover of an interrupted run
  const int fd =
      openat(dir, PartFile(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = LastError();
    unzCloseCurrentFile(zip);
    return MakeResult(kBasesWriteFailed, ErrorText(error));
  }
  BasesArchiveResult result;
  uLong value = crc32(0L, Z_NULL, 0);
  uint64_t total = 0;
  for (;;) {
    const int n = unzReadCurrentFile(zip, buffer_.data(), static_cast<unsigned>(buffer_.size()));
    if (n < 0) {
      result = MakeResult(kBasesWriteFailed, "UNZERR " + std::to_string(n));
      break;
    }
    if (n == 0) break;
    if (int error = WriteAll(fd, buffer_.data(), static_cast<size_t>(n))) {
      result = MakeResult(kBasesWriteFailed, ErrorText(error));
      break;
    }
    value = crc32(value, reinterpret_cast<const Bytef*>(buffer_.data()), static_cast<uInt>(n));
    total += static_cast<uint64_t>(n);
  }
  // Closing the member compares the CRC with the archive's, but only when
  // the declared size was read to its end: the CRC and the byte count are
  // compared with the directory entry here as well.
  const int closed = unzCloseCurrentFile(zip);
  if (result.code == kBasesOk && closed != UNZ_OK) {
    result = MakeResult(kBasesWriteFailed, "UNZERR " + std::to_string(closed));
  }
  if (result.code == kBasesOk &&
      (static_cast<uint32_t>(value) != info.crc || total != info.uncompressed_size)) {
    result = MakeResult(kBasesWriteFailed, "UNZERR " + std::to_string(UNZ_CRCERROR));
  }
  if (result.code == kBasesOk && fsync(fd) != 0) {
    result = MakeResult(kBasesWriteFailed, ErrorText(LastError()));
  }
  if (close(fd) != 0 && result.code == kBasesOk) {
    result = MakeResult(kBasesWriteFailed, ErrorText(LastError()));
  }
  if (result.code == kBasesOk && renameat(dir, PartFile(), dir, name.c_str()) != 0) {
    result = MakeResult(kBasesWriteFailed, ErrorText(LastError()));
  }
  if (result.code != kBasesOk) {
    unlinkat(dir, PartFile(), 0);
    return result;
  }
  folders_.written_[folder] = true;
  *crc = static_cast<uint32_t>(value);
  return result;
}

BasesArchiveResult Unpacker::VisitMember(unzFile zip) {
  unz_file_info64 info{};
  char name_buffer[kNameBufferSize + 1] = {};
  const int r = unzGetCurrentFileInfo64(zip, &info, name_buffer, kNameBufferSize, nullptr, 0,
                                        nullptr, 0);
  if (r != UNZ_OK) return MakeResult(kBasesBadMember, std::to_string(r));
  // A name that does not fit the buffer, or holds a NUL, would be cut short
  // and land somewhere else: refuse it like an empty one.
  const std::string name(name_buffer);
  if (name.empty() || info.size_filename >= kNameBufferSize || name.size() != info.size_filename) {
    return MakeResult(kBasesBadMember, "BDFR");
  }
  if (unzOpenCurrentFile(zip) != UNZ_OK) return MakeResult(kBasesBadMember, "CNTOPN");
  bool open = true;
  struct CloseMember {
    unzFile zip;
    bool& open;
    ~CloseMember() {
      if (open) unzCloseCurrentFile(zip);
    }
  } close_member{zip, open};

  const MemberPlace place = ClassifyMember(name);
  if (place.member_class == BasesMemberClass::Unknown) return MakeResult(kBasesUnknownMember, name);
  if (place.member_class == BasesMemberClass::Directory) return {};
  const std::string target = utils::JoinPath(params_.folder, place.relative_path);
  if (!ShouldExtract(place, target, static_cast<uint32_t>(info.crc))) return {};

  const int folder = place.relative_path[0] == 'b' ? 0 : place.relative_path[0] == 'd' ? 1 : 2;
  const std::string file_name = place.relative_path.substr(2);
  uint32_t crc = 0;
  open = false;  // Extract closes the member to learn its CRC check
  BasesArchiveResult result = Extract(zip, info, folder, file_name, &crc);
  if (result.code != kBasesOk) {
    // One more try from the member's start; its result is final.
    if (unzOpenCurrentFile(zip) != UNZ_OK) return MakeResult(kBasesBadMember, "CNTOPN");
    result = Extract(zip, info, folder, file_name, &crc);
    if (result.code != kBasesOk) return result;
  }
  if (records_.RecordFile(target, crc, place.tag) != 0) return OutOfMemoryResult();
  damaged_.erase(std::remove(damaged_.begin(), damaged_.end(), target), damaged_.end());
  return {};
}

BasesArchiveResult Unpacker::Walk(unzFile zip, uint64_t entries) {
  buffer_.resize(kCopyBufferSize);
  for (uint64_t counted = 0;;) {
    BasesArchiveResult result = VisitMember(zip);
    if (result.code != kBasesOk) return result;
    if (++counted >= entries) break;
    // A damaged directory entry is reported by the next member-info call.
    if (unzGoToNextFile(zip) == UNZ_END_OF_LIST_OF_FILE) break;
  }
  for (int i = 0; i < 3; ++i) {
    if (folders_.written_[i]) fsync(folders_.fds_[i]);  // makes the renames durable
  }
  return {};
}

BasesArchiveResult Unpacker::Run() {
  if (params_.offset < 0 || params_.size < 0 || params_.offset > kMax31 || params_.size > kMax31 ||
      params_.offset + params_.size > kMax31) {
    return MakeResult(kBasesBadArchive, "TOOBIG");
  }
  BasesArchiveResult result = CreateTargetFolders();
  if (result.code != kBasesOk) result = CreateTargetFolders();
  if (result.code != kBasesOk) return result;

  FILE* stream = nullptr;
  result = OpenArchive(stream);
  if (result.code != kBasesOk) return result;
  RegionStream region;
  region.file = stream;
  region.offset = params_.offset;
  region.size = params_.size;
  zlib_filefunc64_def functions = RegionFileFunctions();
  ArchiveHandle archive(unzOpen2_64(&region, &functions));
  if (archive.get() == nullptr) {
    if (region.file) fclose(region.file);  // minizip closes it on its failures
    if (IsEmptyArchive(params_.descriptor, params_.offset, params_.size)) {
      return MakeResult(kBasesBadArchive, "EMP");
    }
    return MakeResult(kBasesBadArchive, "BADAR");
  }
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(archive.get(), &global) != UNZ_OK) {
    return MakeResult(kBasesBadArchive, "CRPTD");
  }
  if (global.number_entry == 0) return MakeResult(kBasesBadArchive, "EMP");

  static_cast<void>(records_.Load(params_.folder, params_.extra_files));
  if (records_.architecture() != params_.architecture) {
    records_.SetArchitecture(params_.architecture);
    RemoveBasesFiles();
  } else if (mode_ == BasesUnpackMode::RefreshBases || mode_ == BasesUnpackMode::ExtractAll) {
    RemoveBasesFiles();
  }

  const BasesVersion& previous = params_.previous_version;
  const BasesVersion& next = params_.new_version;
  if (!previous.empty && !std::equal(previous.numbers, previous.numbers + 4, next.numbers)) {
    result = LayoutUpgrade(params_, records_).Run();
    if (result.code == kBasesUpgradeFailed) {
      static_cast<void>(records_.ClearRecords());
      mode_ = BasesUnpackMode::ExtractAll;
    } else if (result.code != kBasesOk) {
      return result;
    }
  }
  if (mode_ == BasesUnpackMode::ExtractAll) static_cast<void>(records_.ClearRecords());

  const bool full_check = mode_ == BasesUnpackMode::RefreshBases || mode_ == BasesUnpackMode::ExtractAll;
  if (records_.CollectDamagedFiles(damaged_, full_check) == 0 && !damaged_.empty()) {
    SetDamageFlags();
  }

  result = Walk(archive.get(), global.number_entry);
  if (result.code != kBasesOk) return result;

  for (const std::string& path : damaged_) {
    if (records_.EraseRecord(path) != 0) return MakeResult(kBasesRecordsFailed, "FLUPDI");
  }
  static_cast<void>(records_.Save());
  return {};
}

}  // namespace

BasesArchiveResult UnpackLocked(const BasesUnpackParams& params, BasesFileRecords& records) {
  return Unpacker(params, records).Run();
}

}  // namespace bases
}  // namespace zemsdk
