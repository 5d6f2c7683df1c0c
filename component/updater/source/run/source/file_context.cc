/*
 * Gives file records one way to reach a local base copy, whether it is a plain file on disk or an
 * item in an updatable data storage. Both strategies derive from FileContext and report existence,
 * path, size, contents and read priority. The storage strategy also exposes its IO stream, its
 * storage and the digest record read when the item was opened. CreateStorageStrategy opens the
 * item once at creation, so later calls all use that same IO object. FileContextOf recovers the
 * FileContext behind a record's context pointer, and ReadWholeIo is the shared whole-stream
 * reader.
 */
#include "varno/run/file_context.h"

#include <new>
#include <typeinfo>

#include "oxa/exceptions.h"
#include "oxa/text/convert.h"
#include "varno/base/paths.h"

namespace VARNO {
namespace {

class FileStrategy final : public FileContext {
 public:
  // Holds only a path, through LocalFile, so each query goes to the disk again.
  FileStrategy(NoCaseString path, int32_t priority, Log& log)
      : file_(std::move(path), log), priority_(priority), log_(log) {}

  bool exists() const override { return file_.exists(); }
  NoCaseString path() const override { return file_.path(); }
  UpdateResult read(std::vector<uint8_t>& out) const override { return file_.readAll(out); }
  uint64_t size() const override { return file_.size(); }
  int32_t readPriority() const override { return priority_; }
  // A clone is a new LocalFile on the same path, writing to the same log.
  std::unique_ptr<IFileContext> clone() const override {
    return std::make_unique<FileStrategy>(file_.path(), priority_, log_);
  }

 private:
  LocalFile file_;
  int32_t priority_;
  Log& log_;
};

class StorageStrategy final : public FileContext {
 public:
  StorageStrategy(NoCaseString path, int32_t priority,
                  oxa::intrusive_ptr<updater::IDataStorageUpdateable> storage,
                  oxa::intrusive_ptr<oxa::IIO> io, const DigestRecord& metadata)
      : path_(std::move(path)),
        priority_(priority),
        storage_(std::move(storage)),
        io_(std::move(io)),
        metadata_(metadata) {}

  // Existence means the item opened at creation; it is not checked again.
  bool exists() const override { return static_cast<bool>(io_); }
  NoCaseString path() const override { return path_; }
  UpdateResult read(std::vector<uint8_t>& out) const override {
    if (!io_) return kUpdNoSuchFile;
    // Any read failure collapses into kUpdFileOperationFailure.
    return ReadWholeIo(*io_, out) == oxa::kOk ? kUpdOk : kUpdFileOperationFailure;
  }
  uint64_t size() const override {
    uint64_t n = 0;
    // A missing item and a failed size query both report 0.
    if (!io_ || oxa::Failed(io_->GetSize(&n))) return 0;
    return n;
  }
  int32_t readPriority() const override { return priority_; }
  // Returns the record only when some byte is non-zero; CreateStorageStrategy zero-fills it when
  // opening fails.
  const DigestRecord* digestRecord() const override {
    for (uint8_t b : metadata_) {
      if (b != 0) return &metadata_;
    }
    return nullptr;
  }
  oxa::IIO* io() const override { return io_.get(); }
  updater::IDataStorageUpdateable* storage() const override { return storage_.get(); }
  std::unique_ptr<IFileContext> clone() const override {
    // The clone shares the open IO and the storage through the intrusive pointers, so both objects
    // read the same stream; ReadWholeIo seeks to the start each time.
    return std::make_unique<StorageStrategy>(path_, priority_, storage_, io_, metadata_);
  }

 private:
  NoCaseString path_;
  int32_t priority_;
  oxa::intrusive_ptr<updater::IDataStorageUpdateable> storage_;
  oxa::intrusive_ptr<oxa::IIO> io_;
  DigestRecord metadata_;
};

}  // namespace

// Returns null for a record without a context, and for a context that is not a FileContext.
FileContext* FileContextOf(const FileInfo& record) noexcept {
  IFileContext* context = record.fileContext.get();
  if (context == nullptr) return nullptr;
  // The two strategies made here by their exact type, which is cheaper than
  // the general search of dynamic_cast (once per entry of every index).
  const std::type_info& type = typeid(*context);
  if (type == typeid(FileStrategy)) return static_cast<FileStrategy*>(context);
  if (type == typeid(StorageStrategy)) return static_cast<StorageStrategy*>(context);
  // Any other context type falls back to the general cast.
  return dynamic_cast<FileContext*>(context);
}

std::unique_ptr<FileContext> CreateFileStrategy(NoCaseString path, int32_t readPriority, Log& log) {
  return std::make_unique<FileStrategy>(std::move(path), readPriority, log);
}

std::unique_ptr<FileContext> CreateStorageStrategy(const NoCaseString& folder,
                                                   const NoCaseString& name,
                                                   updater::IDataStorageUpdateable* storage,
                                                   int32_t readPriority) {
  // An empty folder leaves the name alone as the path.
  NoCaseString path = folder.empty() ? name : AppendPathComponent(folder, name);
  oxa::types::u16string_t wide;
  // The storage takes UTF-16 names. Out-of-memory becomes std::bad_alloc, and any other conversion
  // failure becomes std::bad_cast.
  const oxa::result_t r = oxa::text::AppendMultibyteAsUtf16(path.begin(), path.end(), wide, 0);
  if (r == oxa::kErrOutOfMemory) throw std::bad_alloc();
  if (oxa::Failed(r)) throw std::bad_cast();
  DigestRecord metadata{};
  oxa::intrusive_ptr<oxa::IIO> io;
  // A null storage leaves io empty, so exists() reports false. When opening fails, io and any
  // partly written metadata are cleared.
  if (storage != nullptr &&
      oxa::Failed(storage->OpenItemWithInfo(wide, metadata.data(), io.Ref()))) {
    io.reset();
    metadata.fill(0);
  }
  return std::make_unique<StorageStrategy>(
      std::move(path), readPriority, oxa::intrusive_ptr<updater::IDataStorageUpdateable>(storage),
      std::move(io), metadata);
}

// Reads from the start whatever the stream's position. Sizes of 4 GiB or more throw, which keeps
// each Read count within 32 bits, and a failed allocation returns kErrOutOfMemory. On a later
// error, out keeps its new size but is only partly filled.
oxa::result_t ReadWholeIo(oxa::IIO& io, std::vector<uint8_t>& out) {
  uint64_t size = 0;
  oxa::result_t r = io.GetSize(&size);
  if (oxa::Failed(r)) return r;
  if (size >= (uint64_t{1} << 32))
    throw oxa::ResultCodeException(__FILE__, __LINE__, oxa::kErrMoreThan);
  try {
    out.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return oxa::kErrOutOfMemory;
  }
  r = io.Seek(oxa::kSeekBegin, 0, nullptr);
  if (oxa::Failed(r)) return r;
  size_t done = 0;
  while (done < out.size()) {
    uint32_t got = 0;
    // A read may return fewer bytes than asked, so the loop continues from done.
    r = io.Read(out.data() + done, static_cast<uint32_t>(out.size() - done), &got);
    if (oxa::Failed(r)) return r;
    // Zero bytes before the expected end counts as an error, which also keeps the loop from
    // spinning.
    if (got == 0) return oxa::kErrUnexpected;
    done += got;
  }
  return oxa::kOk;
}

}  // namespace VARNO
