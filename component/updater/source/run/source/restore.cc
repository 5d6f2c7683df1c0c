/*
 * Saves and reloads a restore list and turns a loaded list into the file operations that put saved
 * copies back. The list is a text file with a header line, one tab-separated record per file, and
 * a closing "end" line. WriteRestoreList writes the records. ReadRestoreList reads them back
 * through ParseRecord and rejects the whole list on any bad line or a missing end.
 * PrepareRestoreFiles checks each saved copy against its recorded MD5 before listing it for the
 * installer, so the writer's field order and ParseRecord's indices must stay in step.
 */
#include "varno/run/restore.h"

#include <sstream>

#include "varno/base/local_file.h"
#include "varno/base/md5.h"
#include "varno/base/paths.h"
#include "varno/run/installer.h"
#include "varno/run/pass_context.h"

namespace VARNO {
namespace {

constexpr char kHeader[] = "vyl-restore-list 1";
// 16 << 20 is 16777216 bytes; a larger list is refused before any of it is read.
constexpr size_t kMaxRecordBytes = 16u << 20;
// The writer always emits exactly this many tab-separated fields, and ParseRecord rejects any
// other count.
constexpr size_t kFields = 8;

// Each byte becomes two lowercase digits, high nibble first, so {0x0f, 0xa0} gives "0fa0".
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// This is the inverse of Hex: only lowercase digits are accepted and odd-length text fails. Empty
// text gives an empty vector and true. For "0fa0", the first pair gives 0*16+15 = 15.
bool FromHex(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int v = 0;
    for (size_t k = i; k < i + 2; ++k) {
      const char c = text[k];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(line);
  while (std::getline(in, part, separator)) parts.push_back(part);
  if (!line.empty() && line.back() == separator) parts.emplace_back();
  return parts;
}

// A folder passes only if its absolute or relative form is as required and canonizing a copy
// changes nothing, so stored folders are exactly canonical.
bool IsCanonicalFolder(const NoCaseString& folder, bool absolute) {
  NoCaseString copy = folder;
  if (absolute != IsAbsolutePath(folder)) return false;
  return CanonizeFolderPath(copy) && copy == folder;
}

// Every text of a record is a name or folder: no tab, no line break.
bool Storable(const NoCaseString& text) {
  // Rejecting every byte below 0x20 covers tab and line breaks, which would otherwise split a
  // field or a record.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// Fields are: 0 change status ("1" modified, "2" added), 1 relative path (empty or "/" also
// allowed), 2 name, 3 absolute location, 4 hex MD5, 5 file type digit 0-5, 6 flags ("1" sets
// them), and 7 semicolon-separated ids. out is written only on success.
bool ParseRecord(const std::string& line, FileInfo& out) {
  const auto f = Split(line, '\t');
  if (f.size() != kFields) return false;
  const NoCaseString name(f[2]);
  const NoCaseString relative(f[1]);
  const NoCaseString location(f[3]);
  if (!IsConfinedName(name) || !IsCanonicalFolder(location, true)) return false;
  if (!relative.empty() && relative != "/" && !IsCanonicalFolder(relative, false)) return false;
  if (f[0] != "1" && f[0] != "2") return false;
  if (f[5].size() != 1 || f[5][0] < '0' || f[5][0] > '5') return false;
  FileInfo record(name, relative, static_cast<FileType>(f[5][0] - '0'), f[6] == "1");
  record.transaction.changeStatus = f[0] == "1" ? modified : added;
  record.transaction.currentLocation = location;
  if (!FromHex(f[4], record.transaction.contentMd5)) return false;
  // Empty ids are skipped, so an empty field, or ";;", adds no ids.
  for (const auto& id : Split(f[7], ';')) {
    if (id.empty()) continue;
    if (!IsConfinedName(NoCaseString(id))) return false;
    record.componentIds.emplace_back(id);
  }
  out = std::move(record);
  return true;
}

}  // namespace

// Returns false before writing anything if any name or folder holds a control byte.
bool WriteRestoreList(const NoCaseString& path, const FileList& files, Log& log) {
  std::string text = std::string(kHeader) + "\n";
  for (const auto& f : files) {
    std::string ids;
    // Ids are joined without a leading separator: ["a", "b"] becomes "a;b".
    for (const auto& id : f.componentIds) ids += (ids.empty() ? "" : ";") + id.str();
    if (!Storable(f.fileName) || !Storable(f.relativeUrlPath) ||
        !Storable(f.transaction.currentLocation))
      return false;
    text += std::to_string(f.transaction.changeStatus) + "\t" + f.relativeUrlPath.str() + "\t" +
            f.fileName.str() + "\t" + f.transaction.currentLocation.str() + "\t" +
            Hex(f.transaction.contentMd5) + "\t" + std::to_string(f.fileType) + "\t" +
            (f.flags ? "1" : "0") + "\t" + ids + "\n";
  }
  // Without this marker a cut-off file would look complete; ReadRestoreList requires it.
  text += "end\n";
  return LocalFile(path, log).write(text.data(), text.size(), true) == kUpdOk;
}

// out is cleared on every failure, including a line after "end" or a file with no "end".
bool ReadRestoreList(const NoCaseString& path, FileList& out, Log& log) {
  out.clear();
  const LocalFile file(path, log);
  if (!file.exists() || file.size() > kMaxRecordBytes) return false;
  std::vector<uint8_t> bytes;
  if (file.readAll(bytes) != kUpdOk) return false;
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return false;
  bool ended = false;
  while (std::getline(in, line)) {
    if (ended) return out.clear(), false;
    if (line == "end") {
      ended = true;
      continue;
    }
    // This is a placeholder that ParseRecord replaces.
    FileInfo record("", "", base, false);
    if (!ParseRecord(line, record)) return out.clear(), false;
    out.push_back(std::move(record));
  }
  if (!ended) out.clear();
  return ended;
}

// Added files become deletions if they still exist and are skipped if gone. Every other entry
// needs its copy under folder, placed by its relative path, with a matching MD5. The entry then
// takes that folder as newLocation, and is marked modified if the target exists, else added. The
// first failing entry ends the call.
UpdateResult PrepareRestoreFiles(const FileList& saved, FileList& out, const NoCaseString& folder,
                                 RunJournal& journal, Log& log, bool recovery) {
  out.clear();
  if (saved.empty() || folder.empty()) {
    journal.publishMessage(kUpdRollbackFilesAbsent, folder, NoCaseString());
    return kUpdRollbackFilesAbsent;
  }
  for (const auto& entry : saved) {
    FileInfo record(entry);
    const NoCaseString target = entry.transaction.currentLocation + entry.fileName;
    if (entry.transaction.changeStatus == added) {
      if (!LocalFile(target, log).exists()) continue;
      record.transaction.changeStatus = kChangeDelete;
      out.push_back(std::move(record));
      continue;
    }
    const NoCaseString copyFolder = JoinBeneath(folder, RelativePathOrEmpty(entry.relativeUrlPath));
    const NoCaseString copy = copyFolder + entry.fileName;
    if (copyFolder.empty() || !LocalFile(copy, log).exists()) {
      // An interrupted installation may have moved its copy back already.
      std::vector<uint8_t> placed;
      // During recovery only: a missing copy whose target already holds the recorded digest counts
      // as restored.
      if (recovery && !entry.transaction.contentMd5.empty() && CalculateFileMd5(target, placed) &&
          placed == entry.transaction.contentMd5)
        continue;
      journal.publishMessage(kUpdRollbackFilesAbsent, copy, NoCaseString());
      return kUpdRollbackFilesAbsent;
    }
    // A copy with no recorded digest cannot be proven.
    if (entry.transaction.contentMd5.empty()) return kUpdLogicError;
    std::vector<uint8_t> digest;
    if (!CalculateFileMd5(copy, digest) || digest != entry.transaction.contentMd5) {
      journal.publishMessage(kUpdInvalidSignature, copy, NoCaseString());
      return kUpdInvalidSignature;
    }
    record.transaction.newLocation = copyFolder;
    record.transaction.changeStatus = LocalFile(target, log).exists() ? modified : added;
    out.push_back(std::move(record));
  }
  return kUpdOk;
}

}  // namespace VARNO
