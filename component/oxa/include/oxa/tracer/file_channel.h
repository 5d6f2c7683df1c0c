// Trace channels that write records into one file.
//
// FileChannel writes each record with one write call on the calling thread.
// FileChannelEx copies records into a 128 KiB ring buffer that a writer
// thread of its own drains into the file, optionally XOR-masking the bytes
// with a repeating pattern. The mask only keeps the file format the readers
// expect; it is not protection. Both append to an existing file, write the
// trace-file banner when the file is opened and the footer when it closes.
//
// Files are created 0600 and opened with O_NOFOLLOW|O_CLOEXEC.
//
// Thread-safety: Write and Flush from any thread. FileChannelEx callers block
// only while its ring buffer is full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "oxa/object.h"
#include "oxa/tracer/channel.h"
#include "oxa/tracer/channel_configurator.h"

namespace oxa {
namespace tracer {

// A [begin, end) byte range (the XOR mask).
struct ByteRange {
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
};

class IFileChannelFactory : public IObject {
 public:
  static constexpr iid_t kIid = 0x140002B4u;

  // Always kErrNotImplemented.
  [[nodiscard]] virtual result_t Reserved() = 0;
  [[nodiscard]] virtual result_t CreateChannel(const char16_t* path, IChannel** out) = 0;
  [[nodiscard]] virtual result_t CreateChannel(const char16_t* path, const char* header,
                                               IChannel** out) = 0;
  [[nodiscard]] virtual result_t CreateChannel(const char16_t* path, const char* header,
                                               const ByteRange* mask, IChannel** out) = 0;
  // `flag` is accepted and has no effect. A null path gives kErrInvalidArgument.
  [[nodiscard]] virtual result_t CreateChannel(const char16_t* path, bool flag, const char* header,
                                               const ByteRange* mask, IChannel** out) = 0;

 protected:
  ~IFileChannelFactory() = default;
};

class IFileChannelFactory2 : public IObject {
 public:
  static constexpr iid_t kIid = 0xD6CDC99Au;
  [[nodiscard]] virtual result_t CreateChannel(const char16_t* path, bool flag, const char* header,
                                               const ByteRange* mask, IChannel** out) = 0;

 protected:
  ~IFileChannelFactory2() = default;
};

// The file, its current size and the writes into it. Not synchronised.
class FileWriter {
 public:
  FileWriter() = default;
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Opens (creating, never truncating) and seeks to the end; the end is the
  // size. 0 or the errno translation; nothing open on failure.
  [[nodiscard]] result_t Open(const char* path, int accessFlags);
  // One write call; the size grows by what it wrote. 0 or the errno translation.
  [[nodiscard]] result_t Write(const void* data, size_t size);
  [[nodiscard]] result_t Sync();
  void Close();
  bool IsOpen() const { return fd_ != -1; }
  uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Joins prefix, body and "\n" into one buffer.
void AppendRecordLine(const TraceRecord& record, std::string* out);

class FileChannel : public ObjectRootEx<NoServiceStrategy>,
                    public ChannelConfigurator<IChannelConfigurator>,
                    public IChannel,
                    public IChannelFlusher {
 public:
  using interfaces = InterfaceList<IChannelConfigurator, IChannel, IChannelFlusher>;

  // Opens the file and writes the banner (whose result is ignored).
  [[nodiscard]] result_t Open(const char* path, const char* header);

  [[nodiscard]] result_t Write(const TraceRecord& record) noexcept override;
  // Nothing to do: 0.
  [[nodiscard]] result_t Flush() noexcept override { return kOk; }

 protected:
  ~FileChannel();

 private:
  std::recursive_mutex mutex_;
  FileWriter writer_;
};

class FileChannelEx : public ObjectRootEx<NoServiceStrategy>,
                      public ChannelConfigurator<IChannelConfigurator>,
                      public IChannel,
                      public IChannelFlusher {
 public:
  using interfaces = InterfaceList<IChannelConfigurator, IChannel, IChannelFlusher>;
  static constexpr size_t kRingSize = size_t{1} << 17;

  // Starts the writer thread; throws std::system_error when it cannot.
  FileChannelEx();

  // Stores header and mask, then has the writer open `path`: the result of
  // that open (banner included).
  [[nodiscard]] result_t Open(const char* path, const char* header, const ByteRange* mask);

  // Queues the record; the result of the writer's last file write.
  [[nodiscard]] result_t Write(const TraceRecord& record) noexcept override;
  // Returns when everything written before it is on disk.
  [[nodiscard]] result_t Flush() noexcept override;

 protected:
  ~FileChannelEx();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class FileChannelFactory : public ObjectRootEx<NoServiceStrategy>,
                           public object::Ifaces<IFileChannelFactory, IFileChannelFactory2> {
 public:
  [[nodiscard]] result_t Reserved() noexcept override { return kErrNotImplemented; }
  [[nodiscard]] result_t CreateChannel(const char16_t* path, IChannel** out) noexcept override;
  [[nodiscard]] result_t CreateChannel(const char16_t* path, const char* header,
                                       IChannel** out) noexcept override;
  [[nodiscard]] result_t CreateChannel(const char16_t* path, const char* header,
                                       const ByteRange* mask, IChannel** out) noexcept override;
  [[nodiscard]] result_t CreateChannel(const char16_t* path, bool flag, const char* header,
                                       const ByteRange* mask, IChannel** out) noexcept override;

 protected:
  ~FileChannelFactory() = default;
  // Whether the factory makes FileChannelEx.
  virtual bool Buffered() const noexcept { return false; }
};

class FileChannelExFactory : public FileChannelFactory {
 protected:
  ~FileChannelExFactory() = default;
  bool Buffered() const noexcept override { return true; }
};

}  // namespace tracer
}  // namespace oxa
