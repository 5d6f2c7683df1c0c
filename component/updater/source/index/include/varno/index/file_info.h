// VARNO::FileInfo: the record of one file (or index) of an update, filled
// by the index readers and carried through comparison, download and
// installation; with the helpers that order, merge, look up and group lists
// of records.
//
// A record owns its strings and vectors, shares its filter (counted) and
// its transaction's download cache, and owns a clone of its file context.
// Records and lists are not synchronised: one thread at a time.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "varno/base/nocase_string.h"
#include "varno/base/parsers.h"
#include "varno/index/filtering.h"

namespace VARNO {

enum FileType : int32_t {
  base = 0,
  patch = 1,
  index = 2,
  blackList = 3,
  signature6Registry = 4,
  signature6PublicKey = 5,
};

enum ChangeStatus : int32_t { unchanged = 0, modified = 1, added = 2 };

// Long ("black list") or short ("Blst") form.
NoCaseString FileTypeText(int32_t type, bool longForm = true);
const char* ChangeStatusText(int32_t status) noexcept;
ChangeStatus ParseChangeStatus(const NoCaseString& text) noexcept;
// The older layout's UpdateType texts.
FileType ParseUpdateType(const NoCaseString& text) noexcept;

// CRC-32 register update, reflected polynomial 0xEDB88320, no inversion.
uint32_t Crc32Update(uint32_t crc, const void* data, size_t size) noexcept;

// How the content of a file is reached; owned by its record and cloned
// with it.
class IFileContext {
 public:
  virtual ~IFileContext() = default;
  virtual std::unique_ptr<IFileContext> clone() const = 0;
};

class FileInfo {
 public:
  using CustomAction = VARNO::CustomAction;

  struct TransactionInformation {
    int32_t changeStatus = unchanged;
    bool transactionValue = false;
    NoCaseString currentLocation;
    NoCaseString newLocation;
    std::shared_ptr<void> sharedObject;
    std::map<uint8_t, std::vector<NoCaseString>> locationLists;
    std::vector<uint8_t> extraBytes;
    std::vector<uint8_t> contentMd5;
    NoCaseString toString() const;
  };

  FileInfo(const NoCaseString& fileName, const NoCaseString& relativeUrlPath, FileType fileType,
           bool flags);
  FileInfo(const FileInfo& other);
  FileInfo(FileInfo&& other) noexcept = default;
  FileInfo& operator=(const FileInfo& other);
  FileInfo& operator=(FileInfo&& other) noexcept = default;
  ~FileInfo() = default;

  bool isIndex() const noexcept { return fileType == index; }
  bool isBlackList() const noexcept { return fileType == blackList; }
  bool isInlined() const noexcept { return !inlineContent.empty(); }
  bool isChanged() const noexcept {
    return transaction.changeStatus == modified || transaction.changeStatus == added;
  }
  bool isSignatureValid() const noexcept { return signatureChecked && signatureValid; }
  bool isSignatureInvalid() const noexcept { return signatureChecked && !signatureValid; }
  bool needsSignatureCheck(bool force) const noexcept {
    return (signatureChecked || force) ? isSignatureValid() : true;
  }

  uint32_t fileId() const noexcept;
  NoCaseString toString(bool withTransaction) const;
  NoCaseString parameter(const NoCaseString& name) const;
  NoCaseString purpose() const { return parameter("Purpose"); }
  // The parameter with "@ServerPath@" replaced by relativeUrlPath, canonized
  // as a folder; empty when absent or when it would climb above its start.
  NoCaseString pathParameter(const NoCaseString& name) const;
  NoCaseString diffsPath() const { return pathParameter("DiffsPath"); }
  bool sameFile(const FileInfo& other, bool byServerPath) const;

  uint32_t indexId = 0;
  int32_t reserved = -1;
  bool sorted = false;
  FileType fileType;
  NoCaseString fileName;
  NoCaseString relativeUrlPath;
  NoCaseString localPath;
  NoCaseString originalLocalPath;
  NoCaseString auxiliaryPath;
  bool signatureChecked = false;
  bool signatureValid = false;
  std::vector<uint8_t> signature;
  int32_t size = -1;
  uint64_t maxDownloadSize = 0;
  NoCaseString date;
  NoCaseString updateDate;
  NoCaseString blackListDate;
  NoCaseString fixName;
  NoCaseString applyPeriod;
  NoCaseString applyAction;
  std::vector<CustomAction> customActions;
  NoCaseString customActionText;
  std::vector<ShellType::Enum> shells;
  int32_t blackListSolvePeriod = 0;
  std::vector<uint8_t> inlineContent;
  bool flags;
  oxa::intrusive_ptr<updater::filtering::IFilter> filter;
  TransactionInformation transaction;
  std::vector<NoCaseString> componentIds;
  bool storageFlag = false;
  std::vector<std::pair<NoCaseString, NoCaseString>> parameters;
  std::unique_ptr<IFileContext> fileContext;
};

// Ordering class of a name by its extension: ".esm" 0, ".mft" 1, ".dll" 2,
// ".ini" 3, anything else 4 (Unicode case folding).
int FileNameOrderClass(const NoCaseString& name);
int CompareFileNames(const NoCaseString& a, const NoCaseString& b);

using FileOrder = bool (*)(const FileInfo&, const FileInfo&);
bool FileOrderByServerPath(const FileInfo& a, const FileInfo& b);
bool FileOrderByLocalPath(const FileInfo& a, const FileInfo& b);

class FileList : public std::list<FileInfo> {
 public:
  using std::list<FileInfo>::list;
  // REQUIRES: the list is sorted by `order`.
  bool contains(const FileInfo& record, FileOrder order) const {
    return find(record, order) != nullptr;
  }
  const FileInfo* find(const FileInfo& record, FileOrder order) const;
  bool remove(const FileInfo& record, FileOrder order);

 private:
  const_iterator lowerBound(const FileInfo& record, FileOrder order) const;
};

// Stable sort by `order`, then merging of neighbours naming the same file:
// the later record stays; the earlier is erased when it is the same kind of
// entry, else moved to `removed`.
void SortAndMergeFileList(FileList& list, FileOrder order, FileList& removed);
void SortAndDeduplicateFileList(FileList& list, FileOrder order);
bool AnyFileChanged(const FileList& list);

// The product's names of update categories by component id.
class IUpdateableCategoriesInfoProvider {
 public:
  // Empty when the id names no category of its own.
  virtual NoCaseString categoryOf(const NoCaseString& componentId) = 0;

 protected:
  ~IUpdateableCategoriesInfoProvider() = default;
};

struct IndexParam;

template <class Item>
struct ByCategory {
  std::map<NoCaseString, std::vector<Item*>, NoCaseLess> categories;
  std::set<NoCaseString, NoCaseLess> requestedComponents;  // empty: every id
  IUpdateableCategoriesInfoProvider* provider = nullptr;

  void add(Item& item);
};

struct FilesByCategory : ByCategory<FileInfo> {
  void addFileList(FileList& list) {
    for (auto& f : list) add(f);
  }
};

struct ParamsByCategory : ByCategory<IndexParam> {
  void addParamVector(std::vector<IndexParam>& params);
};

}  // namespace VARNO
