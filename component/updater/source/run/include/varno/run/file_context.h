// File contexts: how the updater reads the local copy of a file, either a
// file in the file system (FileStrategy) or an item of a data storage
// (StorageStrategy, which also knows the item's digests), and the file
// interfaces that cached copies implement too.
//
// A context belongs to its file record (cloned with it) and is used by one
// thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "oxa/io.h"
#include "varno/base/local_file.h"
#include "varno/base/log.h"
#include "varno/base/nocase_string.h"
#include "varno/base/result_codes.h"
#include "varno/index/file_info.h"
#include "varno/run/storage_interfaces.h"

namespace VARNO {

class IFile {
 public:
  virtual ~IFile() = default;
  virtual bool exists() const = 0;
  virtual NoCaseString path() const = 0;
};

class IFileReader : public virtual IFile {
 public:
  // The whole content; an update result code.
  [[nodiscard]] virtual UpdateResult read(std::vector<uint8_t>& out) const = 0;
  virtual uint64_t size() const = 0;
  // 1 normal, anything else low.
  virtual int32_t readPriority() const = 0;
};

class IFileWriter : public virtual IFile {
 public:
  // Replaces the content.
  [[nodiscard]] virtual UpdateResult write(const std::vector<uint8_t>& bytes) = 0;
  [[nodiscard]] virtual UpdateResult remove() = 0;
};

using DigestRecord = std::array<uint8_t, updater::kDigestRecordSize>;

// A record's readable context. Derives from the record's IFileContext so
// records keep and clone it; FileContextOf finds it again.
class FileContext : public IFileContext, public IFileReader {
 public:
  // The storage item's digests (signature hash, then MD5); null for plain
  // files and for items whose record is all zero.
  virtual const DigestRecord* digestRecord() const { return nullptr; }
  virtual oxa::IIO* io() const { return nullptr; }
  virtual updater::IDataStorageUpdateable* storage() const { return nullptr; }
};

// The readable context of a record, or null.
FileContext* FileContextOf(const FileInfo& record) noexcept;

std::unique_ptr<FileContext> CreateFileStrategy(NoCaseString path, int32_t readPriority, Log& log);
// Opens the item folder + name in the storage. Throws std::bad_alloc when
// memory runs out and std::bad_cast when the path cannot become UTF-16.
std::unique_ptr<FileContext> CreateStorageStrategy(const NoCaseString& folder,
                                                   const NoCaseString& name,
                                                   updater::IDataStorageUpdateable* storage,
                                                   int32_t readPriority);

// The whole stream from its start: 0 or the first failing step's (negative)
// code. Throws oxa::ResultCodeException (0x80000065) for 4 GiB or more.
[[nodiscard]] oxa::result_t ReadWholeIo(oxa::IIO& io, std::vector<uint8_t>& out);

}  // namespace VARNO
