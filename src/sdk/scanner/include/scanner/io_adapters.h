// Random-access reading of the file being scanned and of the objects the
// engine finds inside it, and the scan of such a stream as one top object.
#pragma once

#include <cstdint>
#include <string>

#include "bases_storage/engine_context.h"

namespace scanner {

// The adapters' own result codes.
enum XjCode : int32_t {
  kXjOk = 0,
  kXjNotSupported = -5,
  kXjMissingArgument = -6,
  kXjSizeUnknown = -18,
  kXjCannotOpen = -21,
  kXjNoData = -25,
  kXjIoError = -54,
};

class CXjIO {
 public:
  virtual ~CXjIO() = default;
  [[nodiscard]] virtual int32_t ReadAt(uint64_t offset, void* buffer, uint32_t count,
                                       uint32_t* read) = 0;
  [[nodiscard]] virtual int32_t WriteAt(uint64_t offset, const void* buffer, uint32_t count,
                                        uint32_t* written) = 0;
  virtual uint64_t GetSize() = 0;
  [[nodiscard]] virtual int32_t GetSize(uint64_t* size) = 0;
  [[nodiscard]] virtual int32_t SetSize(uint64_t size) = 0;
  virtual int32_t SetName(const std::string& name) {
    name_ = name;
    return kXjOk;
  }
  virtual const std::string& GetName() const { return name_; }

 protected:
  std::string name_;
};

// Access bits of CSorvIO::Open.
constexpr uint32_t kAccessRead = 1;
constexpr uint32_t kAccessWrite = 2;
constexpr uint32_t kAccessAppend = 4;

// A file descriptor.
class CSorvIO : public CXjIO {
 public:
  CSorvIO() = default;
  ~CSorvIO() override { Close(); }
  CSorvIO(const CSorvIO&) = delete;
  CSorvIO& operator=(const CSorvIO&) = delete;

  // Opens a trusted path (tools, configured files); walked files come
  // through Adopt.
  [[nodiscard]] int32_t Open(const std::string& path, uint32_t access, bool mustExist);
  // Takes over an open descriptor (closed by Close), reading its size.
  [[nodiscard]] int32_t Adopt(int fd, const std::string& name);
  // Takes over an open descriptor whose size the caller has just read.
  [[nodiscard]] int32_t Adopt(int fd, const std::string& name, uint64_t size);
  int32_t Close();

  int32_t ReadAt(uint64_t offset, void* buffer, uint32_t count, uint32_t* read) override;
  int32_t WriteAt(uint64_t offset, const void* buffer, uint32_t count, uint32_t* written) override;
  uint64_t GetSize() override { return size_; }
  int32_t GetSize(uint64_t* size) override;
  int32_t SetSize(uint64_t size) override;

 private:
  // The file's first bytes, read with one call on the first read that lies
  // within them: the magic checks and the engine read the start of every
  // file several times, and most files are smaller than this.
  static constexpr uint32_t kHeadSize = 4096;
  // Reads of [offset, offset + count) within the head; false when it cannot
  // be read (the caller reads the file itself).
  bool ReadHead(uint64_t offset, void* buffer, uint32_t count, uint32_t* read, int32_t* result);

  int fd_ = -1;
  uint64_t size_ = 0;
  bool headRead_ = false;
  uint32_t headLength_ = 0;
  unsigned char head_[kHeadSize];
};

// An object the engine is scanning, read back through the engine host.
class ReadObjectIo : public CXjIO {
 public:
  ReadObjectIo(void* object, const std::string& name);
  // Makes it the reader of another object (null: none), as if made anew.
  void Attach(void* object, const std::string& name);
  int32_t ReadAt(uint64_t offset, void* buffer, uint32_t count, uint32_t* read) override;
  int32_t WriteAt(uint64_t, const void*, uint32_t, uint32_t* written) override {
    if (written != nullptr) *written = 0;
    return kXjNotSupported;
  }
  uint64_t GetSize() override { return size_; }
  int32_t GetSize(uint64_t* size) override;
  int32_t SetSize(uint64_t) override { return kXjNotSupported; }

 private:
  void* object_;
  uint64_t size_ = ~uint64_t{0};
};

// Whether the adapter's first four bytes are "PK\3\4" / "\x7F" "ELF".
bool StartsWithArchiveMagic(CXjIO& io);
bool StartsWithElfMagic(CXjIO& io);

// Scans `io` as one top object named by io.GetName() through `context`.
// Returns 0 (also for a cancelled scan), -3 for engine failures, or the
// adapter's code when its size cannot be read.
[[nodiscard]] int32_t ScanObjectIo(CXjIO& io, zemsdk::IBasesContext* context);

}  // namespace scanner
