/*
 * Fetches one file of an update through a transport, trying download methods in turn until one
 * yields bytes the signature checker proves. The plain method takes the whole file, and the index
 * method applies a ".dif" to the local index. The chain method follows binary differences, each
 * named from the digest of the current base, until a result proves. The compressed methods unpack
 * an ".xjz" or ".xjzu" package. Accepted bytes are written through the file's cache from
 * CallbackInterface::getFileCache, and kept work files are recorded in the transaction's location
 * lists for KeepDifferences. A missing-difference counter shared between downloaders decides
 * whether differences are still tried; once a counted difference succeeds, it is set to -1 and no
 * longer grows.
 */
#include "varno/run/file_download.h"

#include <set>

#include "oxa/exceptions.h"
#include "varno/base/local_file.h"
#include "varno/base/md5.h"
#include "varno/base/paths.h"
#include "varno/base/text_ops.h"
#include "varno/formats/binary_diff.h"
#include "varno/formats/index_diff.h"
#include "varno/index/index_reader.h"
#include "varno/run/file_context.h"
#include "varno/run/installer.h"
#include "varno/run/memory_io.h"

namespace VARNO {
namespace {

// Differences come in a few steps; a longer chain is a server fault.
constexpr int kMaxChainLength = 64;

// MD5 of the whole buffer, returned as a 16-byte vector.
std::vector<uint8_t> Md5Of(const std::vector<uint8_t>& bytes) {
  uint8_t digest[16];
  CalculateMd5(bytes.data(), bytes.size(), digest);
  return std::vector<uint8_t>(digest, digest + 16);
}

bool IsMakerType(uint32_t type) {
  // Maker-type sources skip the ".lck" check in downloadFile.
  return type == kSourceMaker || type == kSourceMakerSecure || type == kSourceMakerSpecial;
}

// Turns an oxa failure code into a thrown SystemException, which downloadFile catches as one
// failed method.
void ThrowIfFailed(oxa::result_t r) {
  if (oxa::Failed(r)) throw oxa::SystemException(__FILE__, __LINE__, r);
}

}  // namespace

// Wraps the input in a memory IO, runs the transform's Encode or Decode on it and reads the whole
// result into out. Any failure throws, including a null result.
void TransformBytes(updater::IStoredBasesTransform& transform, bool encode,
                    const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  oxa::intrusive_ptr<oxa::IIO> source;
  ThrowIfFailed(CreateMemoryIo(in, source));
  oxa::intrusive_ptr<oxa::IIO> result;
  ThrowIfFailed(encode ? transform.Encode(source.get(), result.Ref())
                       : transform.Decode(source.get(), result.Ref()));
  if (!result) ThrowIfFailed(oxa::kErrUnexpected);
  ThrowIfFailed(ReadWholeIo(*result, out));
}

// Builds the three-character tag of a difference name from the first three digest bytes. Their
// standard Base64 is cut to three characters and lowercased, and '+' and '/' become '-' and '_'.
// For example, bytes FF FF FF encode to "////", giving "___".
NoCaseString DifferenceTag(const std::vector<uint8_t>& md5) {
  const std::string text =
      Base64EncodeStd(std::vector<uint8_t>(md5.begin(), md5.begin() + std::min<size_t>(3, md5.size())));
  NoCaseString tag;
  for (size_t i = 0; i < 3 && i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '+') c = '-';
    if (c == '/') c = '_';
    tag += c;
  }
  return tag;
}

FileDownloader::FileDownloader(Transport& transport, CallbackInterface& callbacks,
                               ISignatureChecker& checker, std::atomic<int32_t>& missing,
                               IYieldCpuContext& yield, Log& log)
    : transport_(transport),
      callbacks_(callbacks),
      checker_(checker),
      missing_(missing),
      yield_(yield),
      log_(log) {}

// An empty source URL allows differences, and mode 1 allows them unconditionally. Mode 2 allows
// them while the shared missing count is at most kMissingDifferenceLimit, and any other mode
// forbids them.
bool FileDownloader::differencesAllowed() const {
  const Source& source = transport_.source();
  if (source.url.empty()) return true;
  if (source.differenceMode == 1) return true;
  if (source.differenceMode != 2) return false;
  return missing_.load() <= kMissingDifferenceLimit;
}

NoCaseString FileDownloader::serverFolder(const FileInfo& file) const {
  // The server folder is the file's relative URL path, or empty when RelativePathOrEmpty gives
  // none.
  return RelativePathOrEmpty(file.relativeUrlPath);
}

NoCaseString FileDownloader::differenceFolder(const FileInfo& file) const {
  // A file's own diffs path wins; otherwise the source's difference folder plus the file's
  // server-relative path is used.
  const NoCaseString own = file.diffsPath();
  if (!own.empty()) return own;
  return transport_.source().differenceFolder + RelativePathOrEmpty(file.relativeUrlPath);
}

UpdateResult FileDownloader::downloadFile(FileInfo& file) {
  // A source of type kSourceLocalTrusted is not downloaded from: the file counts as present when
  // it is inlined or its cache exists.
  if (transport_.source().type == kSourceLocalTrusted) {
    return file.isInlined() || callbacks_.getFileCache(file, log_)->exists() ? kUpdOk
                                                                            : kUpdFileNotOnSource;
  }
  // The new location must exist before any method runs; a failure is published and ends the
  // download.
  if (!CreateFolderRecursively(file.transaction.newLocation)) {
    transport_.publishMessage(kEventFolderCreateFailed, file.transaction.newLocation, "");
    return kUpdFolderCreateFailed;
  }
  auto cache = callbacks_.getFileCache(file, log_);
  // Inlined content comes from the record itself and is written into the cache; no method runs.
  if (file.isInlined()) {
    UpdateResult written = cache->remove();
    if (written == kUpdOk) written = cache->write(file.inlineContent);
    if (written != kUpdOk) transport_.publishMessage(written, cache->path(), "");
    return written;
  }
  // A valid cached copy ends the download before any network access.
  if (reusableCachedCopy(file, *cache)) return kUpdOk;
  // Missing differences are counted only against the default list.
  const bool counting = file.shells.empty() && differencesAllowed();
  const std::vector<uint8_t> methods = methodList(file, counting);
  UpdateResult result = kUpdLogicError;
  // Methods run in order; a thrown exception counts as kUpdLogicError and moves on to the next
  // method.
  for (uint8_t method : methods) {
    try {
      result = runMethod(method, file);
    } catch (const std::exception& e) {
      log_.write(NoCaseString("download method failed: ") + e.what());
      result = kUpdLogicError;
      continue;
    }
    if (result == kUpdOk) {
      // A counted success other than plain sets the count to -1, which the increment below then
      // leaves alone.
      if (method != kMethodPlain && counting) missing_.store(-1);
      return kUpdOk;
    }
    // When the index difference is absent and the source is not a maker type, a ".lck" file beside
    // the index on the server makes the download end as kUpdAllUpToDate.
    if (method == kMethodIndexDifference && result == kUpdFileNotOnSource &&
        !IsMakerType(transport_.source().type)) {
      std::vector<uint8_t> marker;
      if (transport_.downloadToBuffer(file.fileName + ".lck", serverFolder(file), marker, 4096,
                                      false) == kUpdOk)
        return kUpdAllUpToDate;
    }
    // Cancellation stops at once, without publishing.
    if (result == kUpdCancelled) return result;
    // Network errors other than the listed ones stop the loop. The listed ones, and any
    // non-network failure, fall through to the next method.
    if (isNetworkError(result) && result != kUpdDownloadError &&
        result != kUpdConnectionClosed && result != kUpdProxyAuthFailed &&
        result != kUpdSourceAuthFailed && result != kUpdAdminReceiveUnknown)
      return result;
    // Raises the count for each counted difference that was not on the source, unless the count is
    // -1. compare_exchange_weak reloads seen when it fails, so a concurrent reset to -1 ends the
    // loop.
    if (method != kMethodPlain && counting && result == kUpdFileNotOnSource) {
      int32_t seen = missing_.load();
      while (seen != -1 && !missing_.compare_exchange_weak(seen, seen + 1)) {
      }
    }
  }
  // Only the last method's result is published, with any password masked out of the URL.
  transport_.publishMessage(
      result, MaskUrlPassword(transport_.source().url + file.relativeUrlPath + file.fileName),
      "");
  return result;
}

std::vector<uint8_t> FileDownloader::methodList(const FileInfo& file, bool differences) const {
  // An explicit shells list replaces the defaults and runs in its own order.
  if (!file.shells.empty()) return std::vector<uint8_t>(file.shells.begin(), file.shells.end());
  // Indexes try the index difference, then the compressed package, then the plain file. Bases,
  // patches and black lists try the difference chain, then plain.
  if (differences && file.fileType == index)
    return {kMethodIndexDifference, kMethodCompressed, kMethodPlain};
  if (differences &&
      (file.fileType == base || file.fileType == patch || file.fileType == blackList))
    return {kMethodDifferenceChain, kMethodPlain};
  return {kMethodPlain};
}

UpdateResult FileDownloader::runMethod(uint8_t method, FileInfo& file) {
  switch (method) {
    case kMethodPlain:
      return downloadPlain(file);
    case kMethodIndexDifference:
      return downloadIndexDifference(file);
    case kMethodDifferenceChain:
      return downloadDifferenceChain(file);
    case kMethodCompressed:
      return downloadCompressed(file, false);
    case kMethodCompressedEncoded:
      return downloadCompressed(file, true);
    default:
      // An unknown method kind in a shells list fails just that entry.
      return kUpdLogicError;
  }
}

bool FileDownloader::reusableCachedCopy(FileInfo& file, const ICachedFileSource& cache) {
  // An index proves itself whatever its date, so an older cached one would
  // pass; only files proven by the current indexes are taken as they are.
  if (file.flags || file.isIndex() || !cache.exists()) return false;
  // A copy of another size (a stale large one) is not read at all; what is
  // read is measured again, as the copy may change in between.
  const bool sized = file.size >= 0;
  // A size mismatch rejects the copy before it is read. A negative file.size means no known size
  // and skips both size checks.
  if (sized && cache.size() != static_cast<uint64_t>(file.size)) return false;
  std::vector<uint8_t> bytes;
  if (cache.read(bytes) != kUpdOk) return false;
  if (sized && bytes.size() != static_cast<uint64_t>(file.size)) return false;
  bool damaged = false;
  // The cached bytes must prove just like a fresh download; damaged is not used here.
  if (!proven(file, bytes, damaged)) return false;
  log_.write("cached copy reused: " + file.relativeUrlPath + file.fileName);
  return true;
}

bool FileDownloader::proven(FileInfo& file, const std::vector<uint8_t>& bytes, bool& damaged) {
  NoCaseString text;
  damaged = false;
  // Non-index files are checked directly against the pass's checker.
  if (!file.isIndex()) {
    return CheckFileData(bytes, file, checker_, text, kInsideNotAllowed, callbacks_, false,
                         &damaged);
  }
  // An index may carry keys that prove it; they are read into a copy of the
  // pass's checker, whose chains end at the publisher's key. Nothing else of
  // the index is read before its signature holds: its entries and filters
  // are read from proven bytes only.
  auto own = checker_.clone();
  // Without a checker copy the index cannot be proven.
  if (!own) return false;
  // The returned cut is used as the length of the leading bytes read for keys; zero refuses the
  // index.
  const size_t cut = own->findSignatureBlock(bytes.data(), bytes.size());
  if (cut == 0) return false;
  // The key read works on a copy of the record with its context and shared cache cleared, so the
  // real record's objects are not touched.
  FileInfo record(file);
  record.fileContext.reset();
  record.transaction.sharedObject.reset();
  IndexContents contents;
  // Messages from the key read go to a local log that is discarded.
  Log quiet;
  IndexFileReader reader(nullptr, record, contents, own.get(), 0, callbacks_, quiet);
  if (!reader.readPublicKeys(NoCaseString(reinterpret_cast<const char*>(bytes.data()), cut))) {
    // Keys that cannot be read mark the index damaged.
    damaged = true;
    return false;
  }
  // The index is then checked against the checker copy that now holds its own keys.
  return CheckFileData(bytes, file, *own, text, kInsideForIndexes, callbacks_, false, &damaged);
}

UpdateResult FileDownloader::checkAndStore(FileInfo& file, const std::vector<uint8_t>& bytes,
                                           UpdateResult refused) {
  bool damaged = false;
  if (!proven(file, bytes, damaged)) {
    log_.write("signature refused: " + file.relativeUrlPath + file.fileName);
    // A damaged index reports kUpdIndexDamaged; any other refusal returns the caller's code.
    return file.isIndex() && damaged ? kUpdIndexDamaged : refused;
  }
  auto cache = callbacks_.getFileCache(file, log_);
  // A failed removal is returned without writing.
  UpdateResult written = cache->remove();
  if (written == kUpdOk) written = cache->write(bytes);
  return written;
}

UpdateResult FileDownloader::downloadPlain(FileInfo& file) {
  // The cached copy is removed first, so a failed download leaves no old copy behind.
  const UpdateResult removed = callbacks_.getFileCache(file, log_)->remove();
  if (removed != kUpdOk) return removed;
  std::vector<uint8_t> bytes;
  // A positive declared size is passed on; zero or a negative size passes 0.
  const uint64_t declared = file.size > 0 ? static_cast<uint64_t>(file.size) : 0;
  UpdateResult result = transport_.downloadToBuffer(file.fileName, serverFolder(file), bytes,
                                                    file.maxDownloadSize, true, declared);
  if (result == kUpdOk) result = checkAndStore(file, bytes, kUpdInvalidSignature);
  // The buffer is returned to the transport once the result is stored or refused.
  transport_.recycle(bytes);
  return result;
}

NoCaseString FileDownloader::workFolder(const FileInfo& file) const {
  // Work files sit in "ForDiff/" under the file's temporary folder, the folders
  // RemoveDifferenceWorkFolders later clears.
  return GetFileTemporaryFolder(callbacks_, file) + "ForDiff/";
}

NoCaseString FileDownloader::keepWorkFile(const FileInfo& file, const NoCaseString& name,
                                          const std::vector<uint8_t>& bytes) {
  // When forDiffFolders is zero, nothing is kept; the empty path tells callers so.
  if (callbacks_.configuration().forDiffFolders == 0) return NoCaseString();
  const NoCaseString folder = workFolder(file);
  if (!CreateFolderRecursively(folder)) {
    log_.write(NoCaseString("cannot create the folder to download difference files ") + folder);
    return NoCaseString();
  }
  const NoCaseString path = folder + name;
  // A failed write also returns empty, so it is recorded as "not kept".
  return LocalFile(path, log_).write(bytes, false) == kUpdOk ? path : NoCaseString();
}

UpdateResult FileDownloader::downloadIndexDifference(FileInfo& file) {
  const FileContext* local = FileContextOf(file);
  // Needs an existing local index as its base. Without one the method fails with kUpdLogicError,
  // and the next method is tried.
  if (local == nullptr || !local->exists()) return kUpdLogicError;
  std::vector<uint8_t> difference;
  const UpdateResult got = transport_.downloadToBuffer(file.fileName + ".dif", serverFolder(file),
                                                       difference, file.maxDownloadSize, true);
  if (got != kUpdOk) return got;
  std::vector<uint8_t> base;
  if (local->read(base) != kUpdOk) return kUpdLogicError;
  std::vector<uint8_t> produced;
  if (!ApplyIndexDifference(base, difference, produced, yield_)) return kUpdLogicError;
  // A refused result becomes kUpdLogicError, so downloadFile moves on to the next method instead
  // of stopping.
  const UpdateResult stored = checkAndStore(file, produced, kUpdLogicError);
  if (stored == kUpdOk) {
    const NoCaseString kept = keepWorkFile(file, file.fileName + ".dif", difference);
    // Records the kept ".dif", or an empty list when it was not kept, for KeepDifferences.
    file.transaction.locationLists[kMethodIndexDifference] =
        kept.empty() ? std::vector<NoCaseString>() : std::vector<NoCaseString>{kept};
  }
  return stored;
}

UpdateResult FileDownloader::downloadDifferenceChain(FileInfo& file) {
  const FileContext* local = FileContextOf(file);
  if (local == nullptr || !local->exists()) return kUpdNoSuchFile;
  std::vector<uint8_t> base;
  if (local->read(base) != kUpdOk) return kUpdNoSuchFile;
  // A storage item names its MD5; a plain file is hashed.
  const DigestRecord* record = local->digestRecord();
  std::vector<uint8_t> digest =
      record != nullptr ? std::vector<uint8_t>(record->begin() + 32, record->end()) : Md5Of(base);
  bool hashed = record == nullptr;  // `digest` computed from these bytes
  // Names already tried. Meeting one again means the chain loops back, and the method fails.
  std::set<NoCaseString, NoCaseLess> used;
  std::vector<NoCaseString> kept;
  // Stays true only while every step's difference was kept.
  bool keptAll = true;
  const NoCaseString folder = differenceFolder(file);
  // Each step names the next difference as fileName + "." + tag of the current digest, applies it
  // and checks the result. An unproven result becomes the next base, for at most kMaxChainLength
  // steps.
  for (int step = 0; step < kMaxChainLength; ++step) {
    const NoCaseString name = file.fileName + "." + DifferenceTag(digest);
    if (!used.insert(name).second) return kUpdLogicError;
    std::vector<uint8_t> difference;
    NoCaseString localPath;
    // A copy found in the work folder is used before downloading.
    if (!localDifference(file, name, difference, localPath)) {
      const UpdateResult got =
          transport_.downloadToBuffer(name, folder, difference, file.maxDownloadSize, true);
      if (got != kUpdOk) return got;
    }
    // A difference that begins with the bytes "DIFT" is refused by this method.
    if (difference.size() >= 4 && std::equal(difference.begin(), difference.begin() + 4, "DIFT"))
      return kUpdLogicError;
    std::vector<uint8_t> produced;
    // The digest is passed only when it was computed from these exact bytes; a storage-provided
    // digest is not handed to the apply step.
    if (!applyDifference(base, hashed ? &digest : nullptr, difference, produced))
      return kUpdLogicError;
    NoCaseString keptPath;
    // A downloaded difference is kept according to the configuration. A work-folder copy stays
    // when forDiffFolders is set and is deleted otherwise.
    if (localPath.empty()) {
      keptPath = keepWorkFile(file, name, difference);
    } else if (callbacks_.configuration().forDiffFolders != 0) {
      keptPath = localPath;
    } else {
      (void)LocalFile(localPath, log_).remove();
    }
    keptAll &= !keptPath.empty();
    if (!keptPath.empty()) kept.push_back(keptPath);
    bool damaged = false;
    if (proven(file, produced, damaged)) {
      auto cache = callbacks_.getFileCache(file, log_);
      UpdateResult written = cache->remove();
      if (written == kUpdOk) written = cache->write(produced);
      // The kept work copies, when the whole chain was kept: a chain with a
      // gap is of no use to the retranslation's clients.
      if (written == kUpdOk)
        file.transaction.locationLists[kMethodDifferenceChain] =
            keptAll ? kept : std::vector<NoCaseString>();
      return written;
    }
    // The next step starts from the produced bytes and their own MD5.
    base = std::move(produced);
    digest = Md5Of(base);
    hashed = true;
  }
  // Running out of steps without a proven result fails the method.
  return kUpdLogicError;
}

UpdateResult FileDownloader::downloadCompressed(FileInfo& file, bool encoded) {
  // The encoded package needs a transform to encode its contents again.
  if (encoded && transform_ == nullptr) return kUpdLogicError;
  const NoCaseString name = file.fileName + (encoded ? ".xjzu" : ".xjz");
  std::vector<uint8_t> packed;
  const UpdateResult got =
      transport_.downloadToBuffer(name, serverFolder(file), packed, file.maxDownloadSize, true);
  if (got != kUpdOk) return got;
  std::vector<uint8_t> bytes;
  // An unpack failure gives kUpdLogicError, so downloadFile goes on to the next method.
  if (!UnpackXjzf(packed, bytes)) return kUpdLogicError;
  if (encoded) {
    std::vector<uint8_t> plain;
    plain.swap(bytes);
    // The unpacked bytes are encoded before checking, so the encoded form is what gets proven and
    // stored.
    TransformBytes(*transform_, true, plain, bytes);
  }
  const UpdateResult stored = checkAndStore(file, bytes, kUpdInvalidSignature);
  if (stored == kUpdOk) {
    const uint8_t kind = encoded ? kMethodCompressedEncoded : kMethodCompressed;
    // The packed download is kept, not the unpacked bytes.
    const NoCaseString kept = keepWorkFile(file, name, packed);
    file.transaction.locationLists[kind] =
        kept.empty() ? std::vector<NoCaseString>() : std::vector<NoCaseString>{kept};
  }
  return stored;
}

bool FileDownloader::applyDifference(const std::vector<uint8_t>& base,
                                     const std::vector<uint8_t>* baseMd5,
                                     const std::vector<uint8_t>& difference,
                                     std::vector<uint8_t>& produced) {
  // When a transform exists and recognises the base as encoded, the difference is applied to the
  // decoded base and the result is encoded again.
  if (transform_ != nullptr) {
    oxa::intrusive_ptr<oxa::IIO> stored;
    ThrowIfFailed(CreateMemoryIo(base, stored));
    if (transform_->CheckEncoded(stored.get()) == oxa::kOk) {
      std::vector<uint8_t> plain;
      TransformBytes(*transform_, false, base, plain);
      std::vector<uint8_t> result;
      if (!ApplyBinaryDifference(plain, difference, result, yield_)) return false;
      TransformBytes(*transform_, true, result, produced);
      return true;
    }
  }
  // Otherwise the difference is applied directly, checking the base MD5 when one is given.
  return baseMd5 != nullptr ? ApplyBinaryDifference(base, *baseMd5, difference, produced, yield_)
                            : ApplyBinaryDifference(base, difference, produced, yield_);
}

bool FileDownloader::localDifference(const FileInfo& file, const NoCaseString& name,
                                     std::vector<uint8_t>& bytes, NoCaseString& path) {
  // Looks for a difference of this name in the file's ForDiff work folder; on success it fills
  // bytes and sets path to the file read.
  const NoCaseString candidate = workFolder(file) + name;
  LocalFile local(candidate, log_);
  if (!local.exists() || local.readAll(bytes) != kUpdOk) return false;
  log_.write("difference read from the work folder: " + candidate);
  path = candidate;
  return true;
}

}  // namespace VARNO
