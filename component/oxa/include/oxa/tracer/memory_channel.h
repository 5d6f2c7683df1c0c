// A channel that keeps the most recent trace text in memory (class id
// 0xD175B2A3), to be found in a memory dump.
//
// The buffer is a 64-byte header followed by the data area (131072 bytes by
// default). Header: bytes 0-7 the channel's address (signed 64-bit), bytes
// 8-55 and 60-63 a fixed marker identical in every buffer of the process
// (bytes 56-59 zero). Data: records "prefix body\n", followed by "End of
// trace" and a zero byte. When a record does not fit behind the last one,
// the newest half of the data area moves to its start and the rest is
// zeroed. A record longer than half the area is refused with kErrBufferTooSmall.
//
// Thread-safety: writes and configuration are serialised by one mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "oxa/object.h"
#include "oxa/tracer/channel_configurator.h"

namespace oxa {
namespace tracer {

class MemoryChannel : public ObjectRootEx<NoServiceStrategy>,
                      public ChannelConfigurator<IMemoryChannelConfigurator>,
                      public IChannel {
 public:
  using interfaces = InterfaceList<IChannel, IMemoryChannelConfigurator>;

  static constexpr uint32_t kHeaderSize = 64;
  static constexpr uint32_t kDefaultDataSize = 0x20000;
  static constexpr char kEndOfTrace[] = "End of trace";  // written with its zero

  // Throws std::bad_alloc.
  MemoryChannel();

  [[nodiscard]] result_t Write(const TraceRecord& record) noexcept override;
  [[nodiscard]] result_t Configure(const MemoryChannelSettings* settings) noexcept override;
  [[nodiscard]] result_t SetBufferSize(uint32_t size) noexcept override;

  // For tests and dump tools: a copy of header and data area.
  std::vector<unsigned char> Snapshot() const;
  uint32_t DataSize() const;
  // The fixed 52-byte marker as it appears in a header (bytes 8-55 then
  // 60-63).
  static const unsigned char* HeaderMarker() noexcept;

 protected:
  ~MemoryChannel() = default;

 private:
  unsigned char* Data() noexcept { return buffer_.data() + kHeaderSize; }
  void FillHeader() noexcept;
  void WriteEndOfTrace() noexcept;
  // Keeps the newest half of `data_size` bytes before the position.
  void KeepNewestHalf(uint32_t data_size) noexcept;

  uint32_t data_size_ = kDefaultDataSize;
  std::vector<unsigned char> buffer_;
  uint32_t position_ = 0;
  mutable std::recursive_mutex mutex_;
};

}  // namespace tracer
}  // namespace oxa
