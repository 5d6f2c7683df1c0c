// Trace records and the interfaces of trace channels.
//
// A tracer stamps each message into a TraceRecord and hands it to one output
// channel; channels write it somewhere or pass it on to other channels. A
// record is built on the caller's stack: every text range in it is valid
// only during the Write call that receives it.
//
// Thread-safety: every channel's Write may be called from any thread at any
// time; configurators are thread-safe unless a channel says otherwise.
#pragma once

#include <cstdint>

#include "oxa/object.h"
#include "oxa/types/string.h"

namespace oxa {
namespace tracer {

// A [begin, end) range of narrow text; both null for an empty range.
struct TextRange {
  const char* begin = nullptr;
  const char* end = nullptr;

  uint32_t size() const noexcept { return static_cast<uint32_t>(end - begin); }
  bool empty() const noexcept { return begin == end; }
};

struct TraceRecord {
  TextRange text;    // the message as the caller wrote it; no channel writes it
  TextRange prefix;  // written before the body (filled by formatting channels)
  TextRange body;    // the message text to write
  TextRange extra;   // printed by the "%C" directive of formatting channels
  int64_t thread_id = 0;        // kernel thread id of the writer
  uint64_t context_value = 0;   // printed by "%D"
  uint64_t time_stamp = 0;      // 100-ns ticks since 1601-01-01 UTC
  uint32_t level = 0;
  int32_t process_id = 0;
};

class IChannel : public IObject {
 public:
  static constexpr iid_t kIid = 0x029286C5u;

  // 0 written, 1 filtered out by the channel's threshold, negative on failure.
  [[nodiscard]] virtual result_t Write(const TraceRecord& record) = 0;

 protected:
  ~IChannel() = default;
};

// The level threshold of a channel: records with level > threshold are
// filtered out (Write answers 1). Plain stores and loads, no lock.
class IChannelConfigurator : public IObject {
 public:
  static constexpr iid_t kIid = 0x76ECFC46u;

  virtual void SetLevel(uint32_t level) = 0;
  virtual uint32_t GetLevel() = 0;

 protected:
  ~IChannelConfigurator() = default;
};

class IChannelFlusher : public IObject {
 public:
  static constexpr iid_t kIid = 0x3A7FDEA9u;

  [[nodiscard]] virtual result_t Flush() = 0;

 protected:
  ~IChannelFlusher() = default;
};

class IDemultiplexorChannelConfigurator : public IObject {
 public:
  static constexpr iid_t kIid = 0x70C7905Au;

  // Appends `channel` (counted); duplicates receive every record twice.
  // kErrInvalidArgument for null, kErrOutOfMemory out of memory.
  [[nodiscard]] virtual result_t AddChannel(IChannel* channel) = 0;
  // Removes the first entry equal to `channel`; kErrNotFound when absent,
  // kErrInvalidArgument for null.
  [[nodiscard]] virtual result_t RemoveChannel(IChannel* channel) = 0;

 protected:
  ~IDemultiplexorChannelConfigurator() = default;
};

struct MemoryChannelSettings {
  uint32_t level;
  uint32_t buffer_size;
};

class IMemoryChannelConfigurator : public IChannelConfigurator {
 public:
  static constexpr iid_t kIid = 0xC0D69049u;

  // The buffer size first; the level only when that succeeded.
  [[nodiscard]] virtual result_t Configure(const MemoryChannelSettings* settings) = 0;
  [[nodiscard]] virtual result_t SetBufferSize(uint32_t size) = 0;

 protected:
  ~IMemoryChannelConfigurator() = default;
};

class ISystemLogChannelConfigurator : public IChannelConfigurator {
 public:
  static constexpr iid_t kIid = 0xFFE4F9ECu;

  // Always kErrNotImplemented.
  [[nodiscard]] virtual result_t Reserved() = 0;
  // Reopens the log when the identity changes. kErrOutOfMemory out of memory.
  [[nodiscard]] virtual result_t SetIdentity(const char* identity) = 0;
  // Reopens the log when the facility (e.g. LOG_LOCAL6) changes.
  [[nodiscard]] virtual result_t SetFacility(int32_t facility) = 0;

 protected:
  ~ISystemLogChannelConfigurator() = default;
};

class IFormattingChannelConfigurator : public IObject {
 public:
  static constexpr iid_t kIid = 0x46295B21u;

  // Copies the pattern into `out`; kErrOutOfMemory out of memory.
  [[nodiscard]] virtual result_t GetFormat(types::string_t& out) = 0;
  // kErrOutOfMemory out of memory (the pattern stays as it was).
  [[nodiscard]] virtual result_t SetFormat(const char* pattern) = 0;
  // `*out` receives the counted inner channel or null; 0.
  [[nodiscard]] virtual result_t GetChannel(IChannel** out) = 0;
  [[nodiscard]] virtual result_t SetChannel(IChannel* channel) = 0;

 protected:
  ~IFormattingChannelConfigurator() = default;
};

// The output channel and threshold of a tracer.
class ITracerConfigurator : public IObject {
 public:
  static constexpr iid_t kIid = 0xFA0CE748u;

  // `channel` may be null (messages are then dropped); 0.
  [[nodiscard]] virtual result_t SetChannel(IChannel* channel) = 0;
  // `*out` receives the counted channel or null; 0.
  [[nodiscard]] virtual result_t GetChannel(IChannel** out) = 0;
  virtual void SetLevel(uint32_t level) = 0;
  virtual void GetLevel(uint32_t* level) = 0;

 protected:
  ~ITracerConfigurator() = default;
};

}  // namespace tracer
}  // namespace oxa
