/*
 * Finds and judges the local records that a pass compares against. PassOrder picks server-path
 * order for pass kind 1 and local-path order otherwise. LocalFileSet uses that order for a
 * binary-search fallback and builds its keys from the matching path for a hash map of lower-cased
 * ASCII keys. The signature helpers mark a local record invalid and spread that state through the
 * indexes that share its component ids. Also here: the newest index dates, per-index file counts
 * with an average fallback, a holder that announces a storage manager to the callbacks for its
 * lifetime, and the read priority under cancellation.
 */
#include "varno/run/local_files.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>

namespace VARNO {

FileOrder PassOrder(uint8_t passKind) noexcept {
  return passKind == 1 ? FileOrderByServerPath : FileOrderByLocalPath;
}

namespace {

// Copies `size` bytes lower-cased, eight at a time while it can (a key is
// made for every entry of every index); false at a byte outside ASCII.
bool LowerAscii(const char* in, size_t size, char* out) {
  // Worked through for 'A' (0x41): 0x41+0x3F is 0x80, so the top bit is set, and 0x41+0x25 is
  // 0x66, so it is clear. That ORs in 0x20 and gives 'a'. For '[' (0x5B) the second sum is 0x80,
  // so the byte stays.
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = kOnes * 0x80;
  size_t i = 0;
  for (; size - i >= 8; i += 8) {
    uint64_t word;
    std::memcpy(&word, in + i, sizeof word);
    // Any byte with its top bit set fails the whole key before this word is written out.
    if ((word & kHigh) != 0) return false;
    // Top bit of each byte: at least 'A', above 'Z' (no byte carries into the next).
    const uint64_t atLeastA = word + kOnes * (0x80 - 'A');
    const uint64_t aboveZ = word + kOnes * (0x7F - 'Z');
    word |= (atLeastA & ~aboveZ & kHigh) >> 2;
    std::memcpy(out + i, &word, sizeof word);
  }
  // The remaining size mod 8 bytes are handled one at a time with the same rule.
  for (; i < size; ++i) {
    const auto u = static_cast<unsigned char>(in[i]);
    if (u >= 0x80) return false;
    out[i] = static_cast<char>(u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u);
  }
  return true;
}

// Lower-cased "path NUL name", with the black-list kind apart (the order keeps
// black lists apart from other kinds); false when either text is not ASCII.
bool AsciiKey(const FileInfo& file, bool serverPath, std::string& key) {
  const NoCaseString& path = serverPath ? file.relativeUrlPath : file.localPath;
  // The key is one kind byte plus a NUL after each text: a black list with path "Bases/" and name
  // "A.DAT" gives 'b', "bases/", NUL, "a.dat", NUL.
  key.resize(path.size() + file.fileName.size() + 3);
  char* out = &key[0];
  *out++ = file.isBlackList() ? 'b' : 'o';
  for (const NoCaseString* text : {&path, &file.fileName}) {
    // On false the key is only partly written, and the callers do not use it.
    if (!LowerAscii(text->data(), text->size(), out)) return false;
    out += text->size();
    *out++ = '\0';
  }
  return true;
}

}  // namespace

LocalFileSet::LocalFileSet(const LocalPassState& state, uint8_t passKind)
    : order_(PassOrder(passKind)), serverPath_(passKind == 1) {
  // sorted_ keeps the order of state.files, and search's lower_bound needs that order to be
  // order_'s already, because nothing here sorts it.
  sorted_.reserve(state.files.size());
  byKey_.reserve(state.files.size());
  std::string key;
  for (const auto& file : state.files) {
    sorted_.push_back(&file);
    if (AsciiKey(file, serverPath_, key)) {
      byKey_.emplace(key, &file);  // the first of equal records, as the search finds
    } else {
      // A single non-ASCII record is enough to make every missed map lookup in find go on to the
      // binary search.
      allAscii_ = false;
    }
  }
}

const FileInfo* LocalFileSet::search(const FileInfo& file) const {
  const auto it = std::lower_bound(sorted_.begin(), sorted_.end(), &file,
                                   [this](const FileInfo* a, const FileInfo* b) { return order_(*a, *b); });
  // lower_bound gives the first record not less than file. It is a match only if file is not less
  // than it either, that is, the two are equal under order_.
  if (it == sorted_.end() || order_(file, **it)) return nullptr;
  return *it;
}

const FileInfo* LocalFileSet::find(const FileInfo& file) const {
  // thread_local lets each calling thread reuse its own buffer without sharing it.
  thread_local std::string key;  // keeps its room from one lookup to the next
  // A non-ASCII probe has no key, so only the ordered search can find it.
  if (!AsciiKey(file, serverPath_, key)) return search(file);
  const auto it = byKey_.find(key);
  if (it != byKey_.end()) return it->second;
  // Unicode folding can make a non-ASCII name equal to an ASCII one.
  return allAscii_ ? nullptr : search(file);
}

bool IsConsistent(const FileInfo& file, uint8_t signatureCheck) noexcept {
  // A checked record counts as its check's outcome. An unchecked one counts as consistent only
  // when the check level is 0.
  if (file.signatureChecked) return file.signatureValid;
  return signatureCheck == 0;
}

bool HasInvalidLocalFile(const FileList& files) noexcept {
  return std::any_of(files.begin(), files.end(),
                     [](const FileInfo& f) { return f.isSignatureInvalid(); });
}

bool MarkLocalFileInvalid(FileList& localFiles, const FileInfo& file, uint8_t passKind,
                          uint8_t signatureCheck) {
  // Returns false and changes nothing when there is no such record or it is already inconsistent.
  // Otherwise it marks the record and re-runs the spreading over indexes.
  const FileInfo* found = localFiles.find(file, PassOrder(passKind));
  if (found == nullptr || !IsConsistent(*found, signatureCheck)) return false;
  auto* record = const_cast<FileInfo*>(found);  // the list owns it; find only hands out const
  record->signatureChecked = true;
  record->signatureValid = false;
  MarkInconsistentIndexes(localFiles, signatureCheck);
  return true;
}

void MarkInconsistentIndexes(FileList& files, uint8_t checkLevel) {
  // Holds the component ids of inconsistent indexes.
  std::set<NoCaseString, NoCaseLess> bad;
  bool grew = true;
  // Repeats until a sweep neither adds an id nor marks an index. Example: index A is invalid with
  // {x} and B is consistent with {x, y}, so B is marked; on the next sweep y joins, and any index
  // with y is marked. It ends because each index is marked at most once and the set only grows.
  while (grew) {
    grew = false;
    for (auto& file : files) {
      if (!file.isIndex()) continue;
      if (IsConsistent(file, checkLevel)) {
        const bool shares = std::any_of(file.componentIds.begin(), file.componentIds.end(),
                                        [&](const NoCaseString& id) { return bad.count(id) != 0; });
        if (shares) {
          file.signatureChecked = true;
          file.signatureValid = false;
          grew = true;
        }
      } else {
        for (const auto& id : file.componentIds) grew |= bad.insert(id).second;
      }
    }
  }
  // Once any id is bad, every record with nonzero flags is marked invalid too, index or not.
  if (bad.empty()) return;
  for (auto& file : files) {
    if (file.flags) {
      file.signatureChecked = true;
      file.signatureValid = false;
    }
  }
}

namespace {

NoCaseString NewestDate(const FileList& files, NoCaseString FileInfo::*field) {
  NoCaseString best;
  int64_t bestSeconds = 0;
  for (const auto& file : files) {
    if (!file.isIndex()) continue;
    // Records whose date gives 0 seconds are skipped. The latest date wins, the first one wins on
    // ties, and its text is returned as written; the result is empty when none qualify.
    const int64_t seconds = DateTextToSeconds(file.*field);
    if (seconds == 0) continue;
    if (best.empty() || seconds > bestSeconds) {
      best = file.*field;
      bestSeconds = seconds;
    }
  }
  return best;
}

}  // namespace

NoCaseString GetIndexUpdateDate(const FileList& files) {
  return NewestDate(files, &FileInfo::updateDate);
}
NoCaseString GetIndexBlackListDate(const FileList& files) {
  return NewestDate(files, &FileInfo::blackListDate);
}

void IndexFileCounter::set(uint32_t indexId, int32_t count) {
  // emplace keeps the old value on a repeated id; that value is then taken out of sum_ and
  // replaced, so set(7, 40) then set(7, 60) leaves sum_ at 60.
  auto [it, inserted] = counts_.emplace(indexId, count);
  if (!inserted) {
    sum_ -= it->second;
    it->second = count;
  }
  sum_ += count;
}

int32_t IndexFileCounter::countFor(uint32_t indexId) const {
  auto it = counts_.find(indexId);
  // An id never set gets the average of those that were.
  return it != counts_.end() ? it->second : average();
}

int32_t IndexFileCounter::average() const {
  // Returns 100 when nothing is known, otherwise the truncated integer mean: counts 40 and 61 give
  // 50.
  if (counts_.empty()) return 100;
  return static_cast<int32_t>(sum_ / static_cast<int64_t>(counts_.size()));
}

StorageManagerHolder::StorageManagerHolder(CallbackInterface& callbacks,
                                           IUpdateableCategoriesProvider* categories, Log& log)
    : callbacks_(callbacks) {
  const UpdaterConfiguration& config = callbacks.configuration();
  auto source = oxa::QueryInterfaceT<updater::IStorageSource>(config.storageSource.get());
  // Storage is turned off under verification mode, or when doNotUseStorage is set.
  const bool off = config.verificationMode != 0 ? true : config.doNotUseStorage != 0;
  manager_ = std::make_unique<updater::StorageManager>(source.get(), config.storageFactory.get(),
                                                       categories, off, config.readPriority, log);
  callbacks_.storageManagerChanged(manager_.get());
}

StorageManagerHolder::~StorageManagerHolder() {
  // The callbacks are told to drop the manager before it is destroyed.
  callbacks_.storageManagerChanged(nullptr);
  manager_.reset();
}

int32_t EffectiveReadPriority(const UpdaterConfiguration& configuration,
                              bool cancelRequested) noexcept {
  // A pending cancel forces priority 1, whatever the configuration says.
  return cancelRequested ? 1 : configuration.readPriority;
}

}  // namespace VARNO
