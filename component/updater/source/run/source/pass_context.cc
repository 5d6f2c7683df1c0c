/*
 * Builds a pass's file list from its indexes and decides, entry by entry, whether each local file
 * must change. readIndex parses an index and records it as read. It may drop the whole index by
 * the index's own exclude and include-only filters. Otherwise each entry goes through isExcluded
 * and isRequested, then placeEntry (storage, folders, file strategy) and fileChangeStatus, and the
 * accepted entries are spliced into files, with one decision line per entry. fileChangeStatus goes
 * from digests to hashes to the signature 6 check, while indexes are judged by their dates. The
 * exclude functions grow the excluded list, publish journal events and cascade through files that
 * share a component.
 */
#include "varno/run/pass_context.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <set>

#include "varno/base/paths.h"

namespace VARNO {
namespace {

constexpr UpdateResult kEventComponentNotUpdated = 117;
constexpr UpdateResult kEventComponentNotRetranslated = 119;

// Shares of a pass: index reading, entries, the rest.
constexpr uint32_t kPassUnits = 1000;
// These are shares of kPassUnits and add up to 1000.
constexpr uint32_t kPassRooms[] = {150, 700, 150};
// Shares of one index read: its content, its entries.
constexpr uint32_t kIndexUnits = 1000;
constexpr uint32_t kIndexReadingUnits = 200;
constexpr uint32_t kIndexEntriesUnits = 800;


// Sorting first puts equal ids side by side, which unique needs, because it only drops adjacent
// repeats.
void SortUnique(std::vector<NoCaseString>& ids) {
  std::sort(ids.begin(), ids.end(), NoCaseLess());
  ids.erase(std::unique(ids.begin(), ids.end(),
                        [](const NoCaseString& a, const NoCaseString& b) { return a == b; }),
            ids.end());
}

bool Contains(const std::vector<NoCaseString>& list, const NoCaseString& id) {
  return std::any_of(list.begin(), list.end(), [&](const NoCaseString& x) { return x == id; });
}

// The folder `make` gives for `key`, made once; an empty answer (a failure)
// is not kept.
template <class Make>
NoCaseString FolderOnce(std::unordered_map<std::string, NoCaseString>& cache,
                        const NoCaseString& key, Make&& make) {
  // The cache is keyed by key.str(). A cached folder is returned without calling make again, while
  // an empty result makes the next call try again.
  const auto found = cache.find(key.str());
  if (found != cache.end()) return found->second;
  NoCaseString folder = make();
  if (!folder.empty()) cache.emplace(key.str(), folder);
  return folder;
}

bool AddIfNew(std::vector<NoCaseString>& list, const NoCaseString& id) {
  if (Contains(list, id)) return false;
  list.push_back(id);
  return true;
}

}  // namespace

bool IsConfinedName(const NoCaseString& name) {
  // "." and "..", by length first.
  if (name.empty() || (name.size() <= 2 && name[0] == '.' && name[name.size() - 1] == '.'))
    return false;
  // Any '/', '\\', control byte below 0x20 or DEL is also rejected, so an accepted name holds no
  // path separator.
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

PassContext::PassContext(IStorageManager* storage, const ObjectSet& objects,
                         ISignatureChecker& checker, uint8_t passKind, CallbackInterface& callbacks,
                         IProgress::IRoom& progress, IYieldCpuContext& yield, RunJournal& journal,
                         Log& log)
    : storage_(storage),
      objects_(objects),
      checker_(checker),
      passKind_(passKind),
      callbacks_(callbacks),
      rooms_{},
      yield_(yield),
      journal_(journal),
      log_(log) {
  progress.setTotal(kPassUnits);
  // The pass room gets 1000 units, split 150/700/150 among the three rooms created here.
  for (size_t i = 0; i < std::size(kPassRooms); ++i) rooms_[i] = progress.createRoom(kPassRooms[i]);
}

bool PassContext::isIndexRead(const FileInfo& index) const {
  return indexesRead.contains(index, FileOrderByServerPath);
}

void PassContext::forgetIndex(const FileInfo& index) {
  (void)indexesRead.remove(index, FileOrderByServerPath);
}

bool PassContext::filterApplies(updater::filtering::IFilter* filter) const {
  // With no object filter, or no filter on the entry, everything applies. Otherwise a Match result
  // of 0 means it applies.
  if (!objects_.filter || filter == nullptr) return true;
  return objects_.filter->Match(filter) == 0;
}

bool PassContext::matchesFilters(const IndexExclusion& pair, NoCaseString& log) const {
  // The pair matches when its main filter exists and applies, and its except filter is absent or
  // does not apply. The except filter is evaluated only after a main match, and the log reads e.g.
  // "main filter: matched, except filter: absent".
  const bool main = pair.filter && filterApplies(pair.filter.get());
  log += NoCaseString("main filter: ") + (main ? "matched" : "not matched");
  log += ", except filter: ";
  bool except = false;
  if (!pair.exceptFilter) {
    log += "absent";
  } else if (!main) {
    log += "skipped";
  } else {
    except = filterApplies(pair.exceptFilter.get());
    log += except ? "matched" : "not matched";
  }
  return main && !except;
}

bool PassContext::isExcluded(const FileInfo& entry, NoCaseString& log) const {
  for (const auto& id : entry.componentIds) {
    // An entry is dropped when any one of its components is already excluded.
    if (Contains(excluded, id)) {
      log += "excluded componets list";
      return true;
    }
  }
  if (!filterApplies(entry.filter.get())) {
    log += "matcher";
    return true;
  }
  return false;
}

bool PassContext::isRequested(const FileInfo& entry, NoCaseString& log) const {
  // Signature 6 registries and public keys are never taken, and types not named in the switch are
  // always requested.
  if (entry.fileType == signature6Registry || entry.fileType == signature6PublicKey) {
    log += "registries are not copied in retranslation and update mode";
    return false;
  }
  log += "mandatory element";
  bool requested = true;
  switch (entry.fileType) {
    case base:
      requested = objects_.bases;
      break;
    case patch:
      requested = objects_.patches;
      break;
    case index:
      requested = objects_.bases || objects_.patches;
      break;
    default:
      break;
  }
  if (!requested)
    log += NoCaseString(", '") + FileTypeText(entry.fileType) + "' is not requested for update";
  return requested;
}

UpdateResult PassContext::placeEntry(FileInfo& entry, int32_t readPriority) {
  for (const auto& id : entry.componentIds) {
    // A single component id that is not a confined name marks the whole index damaged.
    if (!IsConfinedName(id)) return kUpdIndexDamaged;
  }
  const UpdaterConfiguration& config = callbacks_.configuration();
  // These types may live in storage: bases and black lists always, patches when the manager keeps
  // them, and indexes when the configuration says so.
  const bool storageType =
      entry.fileType == base || entry.fileType == blackList ||
      (entry.fileType == patch && storage_ != nullptr && storage_->keepsPatches()) ||
      (entry.fileType == index && config.indexesInStorage != 0);
  oxa::intrusive_ptr<updater::IDataStorageUpdateable> storage;
  if (storageType && storage_ != nullptr) {
    for (const auto& id : entry.componentIds) {
      // The first component id that has a storage decides which storage is used.
      storage = storage_->GetStorage(id);
      if (storage) break;
    }
  }
  if (storage) {
    entry.storageFlag = true;
    NoCaseString path;
    auto adaptor = oxa::QueryInterfaceT<updater::IStorageAdaptor>(storage.get());
    // Without an adaptor or its path, the auxiliary path comes from the original local path with
    // variables removed, canonized and stripped of a trailing slash. A canonize failure marks the
    // index damaged.
    if (!adaptor || oxa::Failed(adaptor->getAuxiliaryPath(path))) {
      path = RemoveVariables(entry.originalLocalPath);
      if (!path.empty() && !CanonizeFolderPath(path)) return kUpdIndexDamaged;
      if (path.endsWith("/")) path.resize(path.size() - 1);
    }
    entry.auxiliaryPath = path;
    // Only pass 0 with storage in use reads through the storage. Otherwise the entry keeps the
    // flag and the auxiliary path but gets a plain file strategy below.
    if (passKind_ == 0 && config.doNotUseStorage == 0) {
      entry.fileContext =
          CreateStorageStrategy(entry.auxiliaryPath, entry.fileName, storage.get(), readPriority);
    }
  }
  // In pass 0, an entry that is not in storage must have no '%' in its local path.
  if (passKind_ == 0 && !entry.storageFlag &&
      std::memchr(entry.localPath.data(), '%', entry.localPath.size()) != nullptr) {
    return kUpdIndexDamaged;
  }
  entry.transaction.currentLocation =
      FolderOnce(localFolders_, passKind_ == 1 ? entry.relativeUrlPath : entry.localPath,
                 [&] { return GetFileLocalFolder(callbacks_, entry, passKind_); });
  entry.transaction.newLocation = FolderOnce(temporaryFolders_, entry.relativeUrlPath, [&] {
    return GetFileTemporaryFolder(callbacks_, entry);
  });
  if (entry.transaction.currentLocation.empty() || entry.transaction.newLocation.empty())
    return kUpdIndexDamaged;
  // Storage entries already have a context from above. The others read the file at the current
  // folder plus the file name.
  if (!entry.fileContext) {
    NoCaseString path;
    path.reserve(entry.transaction.currentLocation.size() + entry.fileName.size());
    path += entry.transaction.currentLocation;
    path += entry.fileName;
    entry.fileContext = CreateFileStrategy(std::move(path), readPriority, log_);
  }
  return kUpdOk;
}

UpdateResult PassContext::readIndex(const FileContext& content, FileInfo& indexRecord,
                                    int32_t sourceMode, const ILocalFiles& localFiles,
                                    IProgress::IRoom& progress,
                                    const std::function<bool()>& cancelled, bool quiet,
                                    int32_t readPriority) {
  // Each index is read once per context unless forgetIndex has removed it.
  if (isIndexRead(indexRecord)) return kUpdOk;
  // A quiet read reports to nodes and a log that nobody watches.
  Progress silentProgress;
  Log silentLog;
  IProgress::IRoom& room = quiet ? silentProgress : progress;
  Log& log = quiet ? silentLog : log_;
  room.setTotal(kIndexUnits);
  IProgress::IRoom* readingRoom = room.createRoom(kIndexReadingUnits);
  IProgress::IRoom* entriesRoom = room.createRoom(kIndexEntriesUnits);

  indexRecord.indexId = indexRecord.fileId();
  std::vector<uint8_t> bytes;
  const UpdateResult read = content.read(bytes);
  if (read != kUpdOk) return read;
  readingRoom->advance(static_cast<int32_t>(kIndexReadingUnits));
  // The content is cut to the length findSignatureBlock returns, and a length of 0 means the index
  // is damaged.
  bytes.resize(checker_.findSignatureBlock(bytes.data(), bytes.size()));
  if (bytes.empty()) return kUpdIndexDamaged;

  IndexContents parsed;
  IndexFileReader reader(storage_, indexRecord, parsed, &checker_, passKind_, callbacks_, log);
  if (!reader.parse(NoCaseString(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    log.write(NoCaseString("index '") + indexRecord.fileName +
              "' damaged: " + reader.lastError().c_str());
    return kUpdIndexDamaged;
  }
  {
    // A copy without its file context is recorded as soon as the index parses, sorted and
    // deduplicated by server path. From here on a repeated call returns kUpdOk, even if this one
    // ends early below.
    FileInfo copy(indexRecord);
    copy.fileContext.reset();
    indexesRead.push_back(std::move(copy));
    SortAndDeduplicateFileList(indexesRead, FileOrderByServerPath);
  }

  const UpdaterConfiguration& config = callbacks_.configuration();
  // Only pass 0 with setpNotForced applies the index's own filters.
  if (passKind_ == 0 && config.setpNotForced != 0) {
    bool selected = false;
    bool endOfLife = false;
    for (const auto& pair : parsed.excludes) {
      NoCaseString text;
      if (matchesFilters(pair, text)) {
        selected = true;
        endOfLife |= pair.endOfLife;
      }
    }
    bool included = parsed.includeOnly.empty();
    for (const auto& pair : parsed.includeOnly) {
      NoCaseString text;
      included |= matchesFilters(pair, text);
    }
    // The index is dropped when any exclude pair matches, or when include-only pairs exist and
    // none of them matches. It then counts as unchanged and its entries are discarded. An
    // end-of-life match also marks its components touched.
    if (selected || !included) {
      indexRecord.transaction.changeStatus = unchanged;
      if (endOfLife) touchComponents(indexRecord);
      return kUpdAllUpToDate;
    }
  }

  // sorted ends true only when the last registry entry is flagged sorted and no earlier one is:
  // flags [false, true] give true, while [true, false] give false.
  bool sorted = false;
  for (const auto& entry : parsed.files) {
    if (entry.fileType != signature6Registry) continue;
    if (sorted) {
      sorted = false;
      break;
    }
    sorted = entry.sorted;
  }

  int32_t position = 0;
  FileList accepted;
  entriesRoom->setTotal(static_cast<uint32_t>(parsed.files.size()));
  decisions.reserve(decisions.size() + parsed.files.size());
  // position counts every entry, dropped ones too, so reserved is the entry's place in the index
  // as parsed.
  for (auto it = parsed.files.begin(); it != parsed.files.end(); ++position) {
    yield_.yieldCpu();
    // A cancel or a failed placement returns before accepted reaches files, so this call adds an
    // index's entries all at once or not at all.
    if (cancelled && cancelled()) return kUpdCancelled;
    entriesRoom->advance(1);
    FileInfo& entry = *it;
    NoCaseString reason;
    reason.reserve(128);  // the usual reason (an index entry's is ~110), without regrowing
    if (isExcluded(entry, reason) || !isRequested(entry, reason)) {
      // A dropped entry is logged with status -1 and erased from the parsed list.
      decisions.push_back({entry.relativeUrlPath, entry.fileName, -1, std::move(reason)});
      it = parsed.files.erase(it);
      continue;
    }
    entry.indexId = indexRecord.indexId;
    entry.reserved = sorted ? position : -1;
    SortUnique(entry.componentIds);
    const UpdateResult placed = placeEntry(entry, readPriority);
    if (placed != kUpdOk) return placed;
    reason += ": ";
    entry.transaction.changeStatus = fileChangeStatus(entry, localFiles, sourceMode, reason);
    decisions.push_back(
        {entry.relativeUrlPath, entry.fileName, entry.transaction.changeStatus, std::move(reason)});
    // next is taken first because splice moves the node itself into accepted.
    auto next = std::next(it);
    accepted.splice(accepted.end(), parsed.files, it);
    it = next;
  }

  for (auto& param : parsed.params) {
    // A component param is kept only where its filter applies.
    if (filterApplies(param.filter.get())) components.push_back(std::move(param));
  }
  files.splice(files.end(), accepted);
  for (auto& pair : parsed.excludes) excludeFilters.push_back(std::move(pair));
  for (auto& pair : parsed.includeOnly) includeFilters.push_back(std::move(pair));
  return kUpdOk;
}

int32_t PassContext::signature6ChangeStatus(const FileInfo& file,
                                            const std::vector<uint8_t>& content,
                                            NoCaseString& log) {
  bool inside = false;
  NoCaseString reason;
  // Indexes are checked with tag 0 and no position. Other files use their index id and position,
  // which is -1 when the index is not sorted.
  const uint32_t tag = file.isIndex() ? 0 : file.indexId;
  const int32_t position = file.isIndex() ? -1 : file.reserved;
  if (!checker_.checkData(content.data(), content.size(), file.fileName, tag, position, inside,
                          reason)) {
    log += NoCaseString(", signature 6 check changed (") + reason + ")";
    return modified;
  }
  // A file found inside the signature 6 data must be downloaded even though the data checks out.
  // For an index this does not count.
  if (inside && !file.isIndex()) {
    log += ", inside signature 6 check detected (file needs being downloaded)";
    return modified;
  }
  log += ", signature 6 check unchanged";
  return unchanged;
}

int64_t PassContext::dateSeconds(const NoCaseString& date) {
  // Each date text, including one that gives 0, is converted once per context.
  const auto found = dateSeconds_.find(date.str());
  if (found != dateSeconds_.end()) return found->second;
  const int64_t seconds = DateTextToSeconds(date);
  dateSeconds_.emplace(date.str(), seconds);
  return seconds;
}

int32_t PassContext::indexChangeStatus(const FileInfo& entry, const ILocalFiles& localFiles,
                                       int32_t sourceMode, NoCaseString& log) {
  log += "date from index '";
  log += entry.date;
  log += "'";
  // A changed realm makes every index modified, whatever its dates.
  if (realmChanged) {
    log += ", realm changed";
    return modified;
  }
  const char* asModified = ", index file considered as modified";
  if (entry.date.empty()) {
    log += asModified;
    return modified;
  }
  // An older index is never taken, whatever the source: nobody who answers
  // for a source may take the bases back (the installed one stays).
  static_cast<void>(sourceMode);
  const int32_t preliminary = unchanged;
  const FileInfo* local = localFiles.find(entry);
  if (local == nullptr) {
    log += NoCaseString(", index file is not found in local set") + asModified;
    return modified;
  }
  if (!IsConsistent(*local, callbacks_.configuration().signatureCheck)) {
    log += NoCaseString(", index file found in local set is damaged") + asModified;
    return modified;
  }
  if (local->updateDate.empty()) {
    log += NoCaseString(
               ", consistent index file is found in local set, but there is no date in index "
               "specified") +
           asModified;
    return modified;
  }
  const int64_t ours = dateSeconds(entry.date);
  const int64_t theirs = dateSeconds(local->updateDate);
  // An index older than the local one leaves the local one in place: the status is unchanged, and
  // the local date is logged.
  if (ours < theirs) {
    log += NoCaseString(", ") + ChangeStatusText(preliminary) +
           " consistent index file is found in local set with date '" + local->date + "'";
    return preliminary;
  }
  if (ours == theirs) {
    log += ", consistent index file is found in local set with same date";
    return unchanged;
  }
  log += ", modified index file is found in local set, date from file '";
  log += local->updateDate;
  log += "'";
  return modified;
}

int32_t PassContext::fileChangeStatus(FileInfo& file, const ILocalFiles& localFiles,
                                      int32_t sourceMode, NoCaseString& log) {
  // When custom actions reject the file, or the source reads locally, the file is unchanged and
  // nothing is logged.
  if (!callbacks_.checkFileCustomActions(file) || sourceMode == kReadingLocal) return unchanged;
  const FileContext* context = FileContextOf(file);
  if (file.isIndex()) {
    // Indexes are judged by their dates against the local set.
    if (context == nullptr || !context->exists()) {
      log += "Original file doesn't exist, adding as new";
      return added;
    }
    return indexChangeStatus(file, localFiles, sourceMode, log);
  }
  if (context == nullptr || !context->exists()) {
    log += "Original file doesn't exist, adding as new";
    return added;
  }
  // A digest record is compared first, and a mismatch is final. A match goes on to read the file,
  // unless storage verification lets the digest stand.
  if (const DigestRecord* digest = context->digestRecord()) {
    // Without a 16-byte signature, an inlined file's hash is compared with the digest's first 16
    // bytes. Other files hand 32 digest bytes to checkHash, together with their index id and
    // position.
    if (file.signature.size() != 16) {
      if (file.isInlined()) {
        std::vector<uint8_t> hash;
        if (!checker_.calculateHash(file.inlineContent.data(), file.inlineContent.size(),
                                    file.fileName, hash)) {
          log += "hash calculation failed";
          return modified;
        }
        if (hash.size() < 16 || std::memcmp(hash.data(), digest->data(), 16) != 0) {
          log += ", lite nolt hash check failed";
          return modified;
        }
      } else {
        NoCaseString reason;
        if (!checker_.checkHash(digest->data(), 32, file.indexId, file.reserved, reason)) {
          log += ", lite nolt hash check failed";
          return modified;
        }
      }
    } else if (std::memcmp(file.signature.data(), digest->data(), 16) != 0) {
      log += ", lite index nolt hash check failed";
      return modified;
    }
    const bool inStorage = context->storage() != nullptr;
    // The digest alone is enough only under storage verification, for a file in storage whose
    // storage does not ask for a check.
    if (callbacks_.configuration().storageVerification != 0 && inStorage &&
        !storageRequestsCheck(file)) {
      log += ", digest from storage";
      return unchanged;
    }
  }
  std::vector<uint8_t> content;
  const UpdateResult read = context->read(content);
  // An inlined file compares its bytes with the index's copy, and a read failure counts as
  // modified.
  if (file.isInlined()) {
    if (read != kUpdOk) return modified;
    if (content == file.inlineContent) {
      log += "unchanged inlined file";
      return unchanged;
    }
    log += "modified inlined file";
    return modified;
  }
  // A file with no signature goes to the signature 6 check instead of a hash.
  if (file.signature.empty()) {
    if (read != kUpdOk) return modified;
    return signature6ChangeStatus(file, content, log);
  }
  if (read != kUpdOk) return modified;
  std::vector<uint8_t> hash;
  if (!checker_.calculateHash(content.data(), content.size(), file.fileName, hash)) {
    log += "hash calculation failed";
    return modified;
  }
  // The file is unchanged only when the hash has at least 16 bytes and its first 16 equal the
  // 16-byte signature.
  if (hash.size() >= 16 && file.signature.size() == 16 &&
      std::memcmp(hash.data(), file.signature.data(), 16) == 0) {
    log += "index nolt hash unchanged";
    return unchanged;
  }
  log += " index nolt hash check failed";
  return modified;
}

bool PassContext::excludeOne(const NoCaseString& id) {
  const bool isNew = AddIfNew(excluded, id);
  // An event goes out only when the id is new to excluded and is one of the requested components.
  // Pass kind 1 publishes the retranslation event.
  if (isNew && Contains(objects_.components, id)) {
    journal_.publishMessage(
        passKind_ == 1 ? kEventComponentNotRetranslated : kEventComponentNotUpdated, id,
        NoCaseString());
  }
  return isNew;
}

void PassContext::excludeComponents(const std::vector<NoCaseString>& ids, UpdateResult reason) {
  // The whole list is journaled once before any id is handled.
  journal_.componentsNotUpdated(ids, reason, 0);
  for (const auto& id : ids) {
    NoCaseString category;
    if (storage_ != nullptr) {
      category = storage_->ResolveName(id);
      // A resolved name is used as a category only when it differs from the id and has a storage.
      // Otherwise only the id is excluded.
      if (category == id || !storage_->GetStorage(category)) category.clear();
    }
    if (category.empty()) {
      (void)excludeOne(id);
      continue;
    }
    // The category is reported when it is new and was requested by its own name or the id's. The
    // id itself is then added without an event.
    if (AddIfNew(excluded, category) &&
        (Contains(objects_.components, category) || Contains(objects_.components, id))) {
      journal_.publishMessage(
          passKind_ == 1 ? kEventComponentNotRetranslated : kEventComponentNotUpdated, category,
          NoCaseString());
    }
    (void)AddIfNew(excluded, id);
  }
}

void PassContext::excludeComponentsCascade(std::vector<NoCaseString> ids, UpdateResult reason) {
  // Each round removes the files that share an excluded component and excludes their other
  // components in the next round. Excluding x removes a file with {x, y}, and y's files go in the
  // following round. The loop ends when a round finds no new id.
  while (!ids.empty()) {
    excludeComponents(ids, reason);
    std::vector<NoCaseString> more;
    for (auto it = files.begin(); it != files.end();) {
      const bool hit = std::any_of(it->componentIds.begin(), it->componentIds.end(),
                                   [&](const NoCaseString& id) { return Contains(excluded, id); });
      if (!hit) {
        ++it;
        continue;
      }
      for (const auto& id : it->componentIds) {
        if (!Contains(excluded, id) && !Contains(more, id)) more.push_back(id);
      }
      decisions.push_back(
          {it->relativeUrlPath, it->fileName, -1, "excluded with a shared component"});
      it = files.erase(it);
    }
    ids = std::move(more);
  }
}

bool PassContext::componentFilesAccepted(const FileInfo& file) {
  // A file without components is never accepted. Otherwise every file sharing one of its
  // components must pass checkComponentFile.
  if (file.componentIds.empty()) return false;
  for (const auto& other : files) {
    const bool shares =
        std::any_of(other.componentIds.begin(), other.componentIds.end(),
                    [&](const NoCaseString& id) { return Contains(file.componentIds, id); });
    if (shares && !callbacks_.checkComponentFile(other, passKind_)) return false;
  }
  return true;
}

void PassContext::touchComponents(const FileInfo& file) {
  if (file.componentIds.empty()) {
    (void)AddIfNew(touched, NoCaseString());
    return;
  }
  for (const auto& id : file.componentIds) (void)AddIfNew(touched, id);
}

bool PassContext::storageRequestsCheck(const FileInfo& file) const {
  const FileContext* context = FileContextOf(file);
  if (context == nullptr || context->storage() == nullptr) return false;
  auto request = oxa::QueryInterfaceT<updater::IStorageCheckRequest>(context->storage());
  // True only when the storage exposes a check request whose state is kOk.
  return request && request->checkState() == oxa::kOk;
}

// Returns the first category in which two files share a name under NoCaseLess; the category is the
// resolved name, or the id itself without storage. Example: "a.dat" listed under ids x and y that
// both resolve to c gives c. The result is empty when there is no such category.
NoCaseString FindDuplicateNameCategory(const FileList& files, IStorageManager* storage) {
  std::map<NoCaseString, std::set<NoCaseString, NoCaseLess>, NoCaseLess> names;
  for (const auto& file : files) {
    for (const auto& id : file.componentIds) {
      const NoCaseString category = storage != nullptr ? storage->ResolveName(id) : id;
      if (!names[category].insert(file.fileName).second) return category;
    }
  }
  return NoCaseString();
}

}  // namespace VARNO
