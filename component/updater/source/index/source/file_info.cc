/*
 * Describes and orders update file records: it gives text forms and parsing for file types and
 * change statuses, a CRC-32 file id, and a file-name order that puts four extensions first after
 * Unicode case folding. FileList lookups and SortAndMergeFileList rely on a list sorted by the
 * same FileOrder that is used to query it. Merging collapses each run of records for the same file
 * into the last one. ByCategory groups records and parameters by the categories of their component
 * ids and keeps pointers to them.
 */
#include "varno/index/file_info.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "varno/base/case_folding.h"
#include "varno/base/paths.h"
#include "varno/index/index_reader.h"

namespace VARNO {

NoCaseString FileTypeText(int32_t type, bool longForm) {
  // The short form names only patch, index and black list; every other type, the signature types
  // included, reads "Base".
  if (!longForm) {
    switch (type) {
      case patch:
        return "Patch";
      case index:
        return "Desc";
      case blackList:
        return "Blst";
      default:
        return "Base";
    }
  }
  switch (type) {
    case base:
      return "base";
    case patch:
      return "patch";
    case index:
      return "index";
    case blackList:
      return "black list";
    case signature6Registry:
      return "signature 6 registry";
    case signature6PublicKey:
      return "signature 6 public key";
    default:
      return NoCaseString("unexpected value (" + std::to_string(type) + ")");
  }
}

const char* ChangeStatusText(int32_t status) noexcept {
  switch (status) {
    case modified:
      return "Modified";
    case added:
      return "Added";
    default:
      return "Unchanged";
  }
}

ChangeStatus ParseChangeStatus(const NoCaseString& text) noexcept {
  if (text == "Modified") return modified;
  if (text == "Added") return added;
  return unchanged;
}

// Any text not listed here, the empty text included, is a base file.
FileType ParseUpdateType(const NoCaseString& text) noexcept {
  if (text == "patch" || text == "executable") return patch;
  if (text == "desc") return index;
  if (text == "blst") return blackList;
  if (text == "REGISTRY") return signature6Registry;
  if (text == "XjKEY") return signature6PublicKey;
  return base;
}

namespace {

// Table for the standard reflected CRC-32 polynomial, built once on the first use of Crc32Update.
struct Crc32Table {
  uint32_t entries[256];
  Crc32Table() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[i] = c;
    }
  }
};

// Code points of UTF-8 text after full case folding into `out`; a byte that
// does not start a valid sequence stands for itself. Answers the count, or
// kMaxFolded + 1 as soon as the text folds to more than kMaxFolded.
constexpr size_t kMaxFolded = 4;

size_t FoldCodePoints(const char* p, size_t n, uint32_t (&out)[kMaxFolded]) noexcept {
  size_t count = 0;
  size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      // ASCII folds only A-Z, one to one: no table search.
      if (count == kMaxFolded) return kMaxFolded + 1;
      out[count++] = c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
      ++i;
      continue;
    }
    uint32_t cp = c;
    size_t len = 1;
    // The lead byte decides the sequence length and keeps its payload bits; continuation bytes
    // 0x80-0xBF and leads 0xF5-0xFF stay one-byte sequences.
    if (c >= 0xC0 && c < 0xE0)
      len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c < 0xF0)
      len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c < 0xF5)
      len = 4, cp = c & 0x07;
    // A sequence cut short by the end of the text, or broken by a non-continuation byte, falls
    // back to the lead byte alone as its raw value, and decoding resumes at the next byte.
    bool ok = len == 1 || i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char d = static_cast<unsigned char>(p[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (!ok) cp = c, len = 1;
    uint32_t folded[3];
    // LookupCaseFolding fills in the folded code points and answers the index of the first one
    // used, so one to three code points are copied from that index to the end.
    for (int k = LookupCaseFolding(cp, folded); k < 3; ++k) {
      if (count == kMaxFolded) return kMaxFolded + 1;
      out[count++] = folded[k];
    }
    i += len;
  }
  return count;
}

// The folded forms of the ordered extensions, computed once.
struct OrderedSuffixes {
  uint32_t codes[4][kMaxFolded];
  size_t sizes[4];
  OrderedSuffixes() {
    static const char* const kOrder[] = {".esm", ".mft", ".dll", ".ini"};
    // Each of the four suffixes folds to four code points; ".dll", for example, folds to '.', 'd',
    // 'l', 'l'.
    for (int i = 0; i < 4; ++i) sizes[i] = FoldCodePoints(kOrder[i], 4, codes[i]);
  }
};

}  // namespace

uint32_t Crc32Update(uint32_t crc, const void* data, size_t size) noexcept {
  static const Crc32Table table;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  // Callers chain calls by passing in the previous result; no initial or final inversion is
  // applied here.
  for (size_t i = 0; i < size; ++i) crc = table.entries[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

NoCaseString FileInfo::TransactionInformation::toString() const {
  return NoCaseString("current location '") + currentLocation + "', new location '" + newLocation +
         "'";
}

FileInfo::FileInfo(const NoCaseString& name, const NoCaseString& relativePath, FileType type,
                   bool flag)
    : fileType(type), fileName(name), relativeUrlPath(relativePath), flags(flag) {
  // A path that cannot be canonized is replaced by the root "/".
  if (!CanonizeFolderPath(relativeUrlPath)) relativeUrlPath = "/";
}

// Copies every member and clones the file context, so the copy never shares the context with its
// source.
FileInfo::FileInfo(const FileInfo& other)
    : indexId(other.indexId),
      reserved(other.reserved),
      sorted(other.sorted),
      fileType(other.fileType),
      fileName(other.fileName),
      relativeUrlPath(other.relativeUrlPath),
      localPath(other.localPath),
      originalLocalPath(other.originalLocalPath),
      auxiliaryPath(other.auxiliaryPath),
      signatureChecked(other.signatureChecked),
      signatureValid(other.signatureValid),
      signature(other.signature),
      size(other.size),
      maxDownloadSize(other.maxDownloadSize),
      date(other.date),
      updateDate(other.updateDate),
      blackListDate(other.blackListDate),
      fixName(other.fixName),
      applyPeriod(other.applyPeriod),
      applyAction(other.applyAction),
      customActions(other.customActions),
      customActionText(other.customActionText),
      shells(other.shells),
      blackListSolvePeriod(other.blackListSolvePeriod),
      inlineContent(other.inlineContent),
      flags(other.flags),
      filter(other.filter),
      transaction(other.transaction),
      componentIds(other.componentIds),
      storageFlag(other.storageFlag),
      parameters(other.parameters),
      fileContext(other.fileContext ? other.fileContext->clone() : nullptr) {}

FileInfo& FileInfo::operator=(const FileInfo& other) {
  if (this != &other) {
    // Copying first and then move-assigning means a copy that throws leaves this record unchanged.
    FileInfo copy(other);
    *this = std::move(copy);
  }
  return *this;
}

uint32_t FileInfo::fileId() const noexcept {
  // The id is the CRC of the relative URL path continued over the file name, so the same name in
  // two folders gets two different ids.
  const uint32_t crc = Crc32Update(0, relativeUrlPath.data(), relativeUrlPath.size());
  return Crc32Update(crc, fileName.data(), fileName.size());
}

NoCaseString FileInfo::toString(bool withTransaction) const {
  NoCaseString text;
  if (isInlined()) text += "inlined ";
  text += FileTypeText(fileType, true);
  text += NoCaseString(", relative URL '") + relativeUrlPath + "', local path '" + localPath +
          "', original path '" + originalLocalPath + "'";
  text += ", size ";
  // A size of -1 prints as "unknown"; every other size prints as an unsigned 32-bit value.
  text.append(size == -1 ? std::string("unknown") : std::to_string(static_cast<uint32_t>(size)));
  if (!date.empty()) text += NoCaseString(", date '") + date + "'";
  text += NoCaseString(", status '") + ChangeStatusText(transaction.changeStatus) + "'";
  if (withTransaction)
    text += NoCaseString(",\n\t\t\ttransaction information: ") + transaction.toString();
  if (!fixName.empty()) text += NoCaseString(", fix '") + fixName + "'";
  if (blackListSolvePeriod != 0) {
    text.append(", solve black list problem period " + std::to_string(blackListSolvePeriod) +
                " days");
  }
  return text;
}

// Answers the first parameter with that name, or empty when none matches.
NoCaseString FileInfo::parameter(const NoCaseString& name) const {
  for (const auto& p : parameters) {
    if (p.first == name) return p.second;
  }
  return NoCaseString();
}

NoCaseString FileInfo::pathParameter(const NoCaseString& name) const {
  NoCaseString value = parameter(name);
  if (value.empty()) return value;
  const NoCaseString marker("@ServerPath@");
  const NoCaseString replacement = RelativePathOrEmpty(relativeUrlPath);
  // The search resumes after the inserted text, so a server path that itself contains the marker
  // is not expanded again.
  for (size_t pos = value.find(marker); pos != NoCaseString::npos;
       pos = value.find(marker, pos + replacement.size())) {
    value.replace(pos, marker.size(), replacement);
  }
  // A value that cannot be canonized yields empty, as a missing parameter does.
  if (!CanonizeFolderPath(value)) return NoCaseString();
  return value;
}

bool FileInfo::sameFile(const FileInfo& other, bool byServerPath) const {
  // Two records are the same file when their names match and either their server paths or their
  // local paths match, as the caller chooses.
  if (!(fileName == other.fileName)) return false;
  return byServerPath ? relativeUrlPath == other.relativeUrlPath : localPath == other.localPath;
}

int FileNameOrderClass(const NoCaseString& name) {
  const size_t dot = name.rfind('.');
  // Names without a dot, and names whose last extension is none of the four, fall into class 4,
  // after the ordered ones.
  if (dot == NoCaseString::npos) return 4;
  static const OrderedSuffixes kOrdered;
  uint32_t suffix[kMaxFolded];
  // A longer extension stops folding at five code points and so matches none of the four; "x.DLL"
  // folds to ".dll" and answers 2.
  const size_t size = FoldCodePoints(name.data() + dot, name.size() - dot, suffix);
  for (int i = 0; i < 4; ++i) {
    if (size == kOrdered.sizes[i] && std::equal(suffix, suffix + size, kOrdered.codes[i])) return i;
  }
  return 4;
}

int CompareFileNames(const NoCaseString& a, const NoCaseString& b) {
  const int ca = FileNameOrderClass(a);
  const int cb = FileNameOrderClass(b);
  // The extension class decides first, so "b.esm" sorts before "a.dll". Then the common prefix is
  // compared without case, and on a tie the shorter name comes first.
  if (ca != cb) return ca - cb;
  const size_t n = std::min(a.size(), b.size());
  const int r = n == 0 ? 0 : strncasecmp(a.c_str(), b.c_str(), n);
  if (r != 0) return r;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

namespace {

bool OrderBy(const FileInfo& a, const FileInfo& b, const NoCaseString FileInfo::*path) {
  // Black-list records sort before every other type; after that, the chosen path and then the file
  // name order the records.
  if (a.fileType != b.fileType && (a.isBlackList() || b.isBlackList())) return a.isBlackList();
  const int r = CompareFileNames(a.*path, b.*path);
  if (r != 0) return r < 0;
  return CompareFileNames(a.fileName, b.fileName) < 0;
}

}  // namespace

bool FileOrderByServerPath(const FileInfo& a, const FileInfo& b) {
  return OrderBy(a, b, &FileInfo::relativeUrlPath);
}
bool FileOrderByLocalPath(const FileInfo& a, const FileInfo& b) {
  return OrderBy(a, b, &FileInfo::localPath);
}

// The list must be sorted by this same order; std::lower_bound steps through the iterators one by
// one but makes only logarithmically many comparisons.
FileList::const_iterator FileList::lowerBound(const FileInfo& record, FileOrder order) const {
  return std::lower_bound(begin(), end(), record, order);
}

const FileInfo* FileList::find(const FileInfo& record, FileOrder order) const {
  const auto it = lowerBound(record, order);
  // A found record is one the order treats as equal: same black-list group, same path and same
  // file name.
  if (it == end() || order(record, *it)) return nullptr;
  return &*it;
}

bool FileList::remove(const FileInfo& record, FileOrder order) {
  const auto it = lowerBound(record, order);
  if (it == end() || order(record, *it)) return false;
  erase(it);
  return true;
}

void SortAndMergeFileList(FileList& list, FileOrder order, FileList& removed) {
  list.sort(order);  // std::list::sort is a stable merge sort
  // Only the server-path order matches duplicates by server path; any other order compares local
  // paths.
  const bool byServer = order == &FileOrderByServerPath;
  auto p = list.begin();
  while (p != list.end()) {
    auto r = std::next(p);
    if (r == list.end()) break;
    if (!p->sameFile(*r, byServer)) {
      p = r;
      continue;
    }
    // The later record of a duplicate pair takes the update date and shared object it lacks, so
    // the record that survives keeps them.
    if (r->updateDate.empty()) r->updateDate = p->updateDate;
    if (!r->transaction.sharedObject) r->transaction.sharedObject = p->transaction.sharedObject;
    const bool sameKind = p->fileType == r->fileType && p->isInlined() == r->isInlined() &&
                          (p->isInlined() ? p->inlineContent == r->inlineContent
                                          : p->relativeUrlPath == r->relativeUrlPath);
    // A duplicate with the same type, inline state and content or URL path is dropped; one that
    // differs is moved to `removed`. With three records for one file, the first two go and the
    // third stays.
    if (sameKind) {
      list.erase(p);
    } else {
      removed.splice(removed.end(), list, p);
    }
    // r stays valid after p is erased or spliced away, so the scan continues from r.
    p = r;
  }
}

void SortAndDeduplicateFileList(FileList& list, FileOrder order) {
  FileList removed;
  SortAndMergeFileList(list, order, removed);
}

bool AnyFileChanged(const FileList& list) {
  // True when any record has a non-zero change status.
  return std::any_of(list.begin(), list.end(),
                     [](const FileInfo& f) { return f.transaction.changeStatus != 0; });
}

template <class Item>
void ByCategory<Item>::add(Item& item) {
  // Items without component ids go under the empty category name.
  if (item.componentIds.empty()) {
    categories[NoCaseString()].push_back(&item);
    return;
  }
  for (const auto& id : item.componentIds) {
    // When components were requested, ids outside that set are skipped. The item is listed once
    // for each remaining id, under the provider's category or else the id itself. Only addresses
    // are stored, so the items must stay in place while the grouping is in use.
    if (!requestedComponents.empty() && requestedComponents.count(id) == 0) continue;
    NoCaseString category = provider ? provider->categoryOf(id) : NoCaseString();
    if (category.empty()) category = id;
    categories[category].push_back(&item);
  }
}

// Explicit instantiations for the two item types grouped here.
template struct ByCategory<FileInfo>;
template struct ByCategory<IndexParam>;

void ParamsByCategory::addParamVector(std::vector<IndexParam>& params) {
  for (auto& p : params) add(p);
}

}  // namespace VARNO
