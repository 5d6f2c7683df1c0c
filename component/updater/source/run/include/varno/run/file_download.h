// VARNO::FileDownloader: brings the new content of one file into its
// cached copy by the first download method that works: a chain of binary
// differences against the local copy, an index difference, the compressed
// container or the whole file. Nothing reaches the cached copy before its
// signature was proven.
//
// One downloader per transport (the run's, or a download worker's); it
// borrows everything. The missing-difference count is shared by the
// workers of one source, hence atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "varno/base/log.h"
#include "varno/formats/yield.h"
#include "varno/index/file_info.h"
#include "varno/run/callbacks.h"
#include "varno/run/signature_checker.h"
#include "varno/run/storage_interfaces.h"
#include "varno/transport/transport.h"

namespace VARNO {

enum DownloadMethod : uint8_t {
  kMethodPlain = 0,
  kMethodIndexDifference = 1,
  kMethodDifferenceChain = 2,
  kMethodCompressed = 3,
  // The compressed form of a file a storage keeps encoded: unpacked, then
  // encoded by the storage's transform.
  kMethodCompressedEncoded = 4,
};

// Missing differences tolerated on a source in difference mode 2.
constexpr int32_t kMissingDifferenceLimit = 7;

// The three-character code of a base's MD5 that names its next difference.
NoCaseString DifferenceTag(const std::vector<uint8_t>& md5);

class FileDownloader {
 public:
  // `checker` holds the registries of the indexes read so far; `missing` is
  // the source's missing-difference count (-1: a difference worked).
  FileDownloader(Transport& transport, CallbackInterface& callbacks, ISignatureChecker& checker,
                 std::atomic<int32_t>& missing, IYieldCpuContext& yield, Log& log);

  // 0, 10 (an index difference is locked: nothing new), or the last
  // method's failure.
  [[nodiscard]] UpdateResult downloadFile(FileInfo& file);

  bool differencesAllowed() const;

  // The storage manager's transform (may be null): stored bases in its
  // encoded form are decoded before a difference applies and encoded again,
  // and the ".xjzu" form is encoded after unpacking. Borrowed.
  void setTransform(updater::IStoredBasesTransform* transform) noexcept { transform_ = transform; }

 private:
  [[nodiscard]] UpdateResult runMethod(uint8_t method, FileInfo& file);
  [[nodiscard]] UpdateResult downloadPlain(FileInfo& file);
  [[nodiscard]] UpdateResult downloadIndexDifference(FileInfo& file);
  [[nodiscard]] UpdateResult downloadDifferenceChain(FileInfo& file);
  [[nodiscard]] UpdateResult downloadCompressed(FileInfo& file, bool encoded);
  // The codes of the file's own shells, or the default list of its type.
  std::vector<uint8_t> methodList(const FileInfo& file, bool differences) const;
  // Applies one difference to `base`, through the transform when the base is
  // stored encoded. Throws oxa::SystemException when the transform fails.
  // `baseMd5`: the MD5 computed from `base` (null when only a record tells it).
  bool applyDifference(const std::vector<uint8_t>& base, const std::vector<uint8_t>* baseMd5,
                       const std::vector<uint8_t>& difference, std::vector<uint8_t>& produced);
  // A difference left in the file's "ForDiff" work folder by an earlier
  // download: true with its bytes and path.
  bool localDifference(const FileInfo& file, const NoCaseString& name,
                       std::vector<uint8_t>& bytes, NoCaseString& path);
  // 0 and the bytes stored in the cached copy, 17 (22 for a damaged index).
  [[nodiscard]] UpdateResult checkAndStore(FileInfo& file, const std::vector<uint8_t>& bytes,
                                           UpdateResult refused);
  bool proven(FileInfo& file, const std::vector<uint8_t>& bytes, bool& damaged);
  // A copy left in the download cache by an earlier run that still proves
  // to be the listed file (and has its listed size).
  bool reusableCachedCopy(FileInfo& file, const ICachedFileSource& cache);
  NoCaseString serverFolder(const FileInfo& file) const;
  // With differences kept for retranslation: writes a downloaded difference or
  // compressed file to the file's "ForDiff" work folder and answers its path;
  // empty when they are not kept or it cannot be written.
  NoCaseString keepWorkFile(const FileInfo& file, const NoCaseString& name,
                            const std::vector<uint8_t>& bytes);
  NoCaseString differenceFolder(const FileInfo& file) const;
  NoCaseString workFolder(const FileInfo& file) const;

  Transport& transport_;
  CallbackInterface& callbacks_;
  ISignatureChecker& checker_;
  std::atomic<int32_t>& missing_;
  IYieldCpuContext& yield_;
  Log& log_;
  updater::IStoredBasesTransform* transform_ = nullptr;
};

// Runs the transform over `in` (encode or decode) into `out`. Throws
// oxa::SystemException with the transform's code when it fails.
void TransformBytes(updater::IStoredBasesTransform& transform, bool encode,
                    const std::vector<uint8_t>& in, std::vector<uint8_t>& out);

}  // namespace VARNO
