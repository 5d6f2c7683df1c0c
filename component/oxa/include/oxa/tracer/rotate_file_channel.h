// A trace channel that writes into a series of files in one folder.
//
// A new file starts when the current one would grow past a size limit or a
// calendar period (by the records' time stamps, local time) has passed; the
// oldest files beyond a count or total-size limit are deleted. Names are
// numbered ("<base>.log" active, "<base>_0001.log" ... "_9999") or
// time-stamped ("<base>YYYY-MM-DDThhmmss.log", "_0001" added for a second
// file of the same second). Only files whose names follow that pattern are
// listed, renamed or deleted; files are created 0600, never through a link.
//
// Thread-safety: Write, Flush and SetHeader from any thread (one mutex).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "oxa/object.h"
#include "oxa/tracer/channel.h"
#include "oxa/tracer/channel_configurator.h"
#include "oxa/tracer/file_channel.h"
#include "oxa/types/string.h"

namespace oxa {
namespace tracer {

enum RotatePeriod : uint32_t { kRotateNone = 0, kRotateMonthly = 1, kRotateWeekly = 2, kRotateDaily = 3, kRotateHourly = 4 };

struct RotateFileChannelSettings {
  uint32_t reserved = 700;
  types::u16string_t baseName;
  types::u16string_t directory;
  uint32_t period = kRotateNone;
  uint64_t maxFileSize = 0;   // bytes; 0 unlimited
  uint32_t maxFileCount = 0;  // 0 unlimited
  uint64_t maxTotalSize = 0;  // bytes over every kept file; 0 unlimited
  uint32_t openLatest = 0;    // reopen the newest file at creation
  types::string_t header;
  uint32_t naming = 0;  // 1 numbered, 0 time-stamped
  bool flag = false;    // kept, no effect
};

struct RotateFileChannelSettingsV1 {
  types::u16string_t baseName;
  types::u16string_t directory;
  uint32_t period = kRotateNone;
  uint64_t maxFileSize = 0;
  uint32_t maxFileCount = 0;
  uint64_t maxTotalSize = 0;
  uint32_t openLatest = 0;
};

class IRotateFileChannelConfigurator : public IChannelConfigurator {
 public:
  static constexpr iid_t kIid = 0x6C0F9B1Du;
  // Always kErrNotImplemented.
  [[nodiscard]] virtual result_t Reserved() = 0;
  // The header of later banners; null clears it. 0.
  [[nodiscard]] virtual result_t SetHeader(const char* header) = 0;

 protected:
  ~IRotateFileChannelConfigurator() = default;
};

class IRotateFileChannelFactory : public IObject {
 public:
  static constexpr iid_t kIid = 0x9AEB6639u;
  [[nodiscard]] virtual result_t CreateChannel(const RotateFileChannelSettings* settings,
                                               IChannel** out) = 0;
  [[nodiscard]] virtual result_t CreateChannel(const RotateFileChannelSettingsV1* settings,
                                               const char* header, IChannel** out) = 0;
  // The mask is ignored.
  [[nodiscard]] virtual result_t CreateChannel(const RotateFileChannelSettingsV1* settings,
                                               const char* header, const ByteRange* mask,
                                               IChannel** out) = 0;
  // The flag taken from the settings.
  [[nodiscard]] virtual result_t CreateChannelWithFlag(const RotateFileChannelSettings* settings,
                                                       IChannel** out) = 0;
  [[nodiscard]] virtual result_t CreateChannel(const RotateFileChannelSettingsV1* settings,
                                               bool flag, const char* header, const ByteRange* mask,
                                               IChannel** out) = 0;

 protected:
  ~IRotateFileChannelFactory() = default;
};

class IRotateFileChannelFactory2 : public IObject {
 public:
  static constexpr iid_t kIid = 0x454ADD63u;
  [[nodiscard]] virtual result_t CreateChannelWithFlag(const RotateFileChannelSettings* settings,
                                                       IChannel** out) = 0;
  [[nodiscard]] virtual result_t CreateChannel(const RotateFileChannelSettingsV1* settings,
                                               bool flag, const char* header, const ByteRange* mask,
                                               IChannel** out) = 0;

 protected:
  ~IRotateFileChannelFactory2() = default;
};

class RotateFileChannel : public ObjectRootEx<NoServiceStrategy>,
                          public ChannelConfigurator<IRotateFileChannelConfigurator>,
                          public IChannel,
                          public IChannelFlusher {
 public:
  using interfaces = InterfaceList<IChannel, IRotateFileChannelConfigurator, IChannelFlusher>;

  // Scans the folder for this channel's files and, when asked, reopens the newest.
  explicit RotateFileChannel(const RotateFileChannelSettings& settings);

  [[nodiscard]] result_t Write(const TraceRecord& record) noexcept override;
  // kErrInvalidState when no file is open, else fsync.
  [[nodiscard]] result_t Flush() noexcept override;
  [[nodiscard]] result_t Reserved() noexcept override { return kErrNotImplemented; }
  [[nodiscard]] result_t SetHeader(const char* header) noexcept override;

  struct KnownFile {
    std::u16string path;
    uint64_t size;
  };
  // The known files, current first (for tests).
  std::vector<KnownFile> KnownFiles();

 protected:
  ~RotateFileChannel();

 private:
  bool NeedsRotation(uint64_t length, int64_t stamp);
  [[nodiscard]] result_t Rotate(int64_t stamp, std::vector<std::string>* dropped);
  std::u16string MakeFileName(int64_t stamp) const;
  std::u16string Prefix() const;
  void Scan();

  RotateFileChannelSettings settings_;
  std::vector<KnownFile> files_;
  FileWriter writer_;
  int64_t lastRotation_ = -1;  // time stamps; -1 unset
  int64_t lastFailure_ = -1;
  std::recursive_mutex mutex_;
};

class RotateFileChannelFactory : public ObjectRootEx<NoServiceStrategy>,
                                 public object::Ifaces<IRotateFileChannelFactory, IRotateFileChannelFactory2> {
 public:
  [[nodiscard]] result_t CreateChannel(const RotateFileChannelSettings* settings,
                                       IChannel** out) noexcept override;
  [[nodiscard]] result_t CreateChannel(const RotateFileChannelSettingsV1* settings,
                                       const char* header, IChannel** out) noexcept override;
  [[nodiscard]] result_t CreateChannel(const RotateFileChannelSettingsV1* settings,
                                       const char* header, const ByteRange* mask,
                                       IChannel** out) noexcept override;
  [[nodiscard]] result_t CreateChannelWithFlag(const RotateFileChannelSettings* settings,
                                               IChannel** out) noexcept override;
  [[nodiscard]] result_t CreateChannel(const RotateFileChannelSettingsV1* settings, bool flag,
                                       const char* header, const ByteRange* mask,
                                       IChannel** out) noexcept override;

 protected:
  ~RotateFileChannelFactory() = default;
};

}  // namespace tracer
}  // namespace oxa
