// Where downloads end: VARNO::IDownloadTarget for the own clients, and
// framework write I/O adapters over a byte vector for clients that write
// through oxa::IIO. The limited variants refuse to grow past a byte limit,
// so that a hostile source cannot make the updater hold an unbounded file.
// The adapters live on the caller's stack (AddRef/Release do nothing); all of
// them borrow the vector. Not synchronised.
#pragma once

#include <cstdint>
#include <vector>

#include "oxa/io.h"
#include "varno/base/result_codes.h"

namespace VARNO {

class IDownloadTarget {
 public:
  virtual uint32_t resumeOffset() = 0;
  virtual uint32_t size() = 0;
  [[nodiscard]] virtual UpdateResult write(const uint8_t* data, size_t length) = 0;

 protected:
  ~IDownloadTarget() = default;
};

class BufferDownloadTarget : public IDownloadTarget {
 public:
  explicit BufferDownloadTarget(std::vector<uint8_t>& buffer) : buffer_(buffer) {}
  virtual ~BufferDownloadTarget() = default;
  uint32_t resumeOffset() override { return 0; }
  uint32_t size() override { return static_cast<uint32_t>(buffer_.size()); }
  // 0, or 27 when memory runs out.
  [[nodiscard]] UpdateResult write(const uint8_t* data, size_t length) override;

 protected:
  std::vector<uint8_t>& buffer_;
};

class Limitter {
 public:
  explicit Limitter(uint64_t limit) : limit_(limit) {}
  uint64_t limit() const noexcept { return limit_; }

 protected:
  uint64_t limit_;
};

class LimitedBufferDownloadTarget : public BufferDownloadTarget, public Limitter {
 public:
  LimitedBufferDownloadTarget(std::vector<uint8_t>& buffer, uint64_t limit)
      : BufferDownloadTarget(buffer), Limitter(limit) {}
  // 28 and nothing appended when the data would pass the limit.
  [[nodiscard]] UpdateResult write(const uint8_t* data, size_t length) override;
};

namespace detail {

class WriteIoAdapterHelper : public oxa::IIO {
 public:
  explicit WriteIoAdapterHelper(std::vector<uint8_t>& buffer) : buffer_(buffer) {}
  virtual ~WriteIoAdapterHelper() = default;

  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  [[nodiscard]] oxa::result_t QueryInterface(oxa::iid_t iid, void** out) override;
  [[nodiscard]] oxa::result_t Read(uint8_t* buffer, uint32_t size, uint32_t* read) override;
  [[nodiscard]] oxa::result_t Write(const uint8_t* data, uint32_t size, uint32_t* written) override;
  [[nodiscard]] oxa::result_t Seek(int32_t origin, int64_t offset, uint64_t* newPosition) override;
  [[nodiscard]] oxa::result_t GetPosition(uint64_t* position) override;
  [[nodiscard]] oxa::result_t GetSize(uint64_t* size) override;
  [[nodiscard]] oxa::result_t SetSize(uint64_t size) override;
  [[nodiscard]] oxa::result_t Flush() override { return 0; }

 protected:
  std::vector<uint8_t>& buffer_;
  uint64_t position_ = 0;
};

}  // namespace detail

class LimitedWriteIoAdapter : public detail::WriteIoAdapterHelper, public Limitter {
 public:
  LimitedWriteIoAdapter(std::vector<uint8_t>& buffer, uint64_t limit)
      : WriteIoAdapterHelper(buffer), Limitter(limit) {}
  // 0x80000065 above the limit.
  [[nodiscard]] oxa::result_t SetSize(uint64_t size) override;
};

}  // namespace VARNO
