// Helpers of the task callbacks: the update-quality statistics records and
// their collector, the server name used in them, the download speed and the
// text of 16-byte identifiers.
//
// The collector belongs to one task's statistics layer, which serialises the
// journal messages that feed it; it has no lock of its own.
#pragma once

#include <array>
#include <cstdint>

#include "oxa/intrusive_ptr.h"
#include "oxa/metainfo/type_descriptor.h"
#include "oxa/object.h"
#include "oxa/types/string.h"
#include "oxa/types/vector.h"
#include "varno/base/nocase_string.h"

namespace wqt {
namespace stat {

struct ServerInfo {
  static constexpr oxa::type_id_t kTypeId = 0x4D0ED47Eu;
  oxa::types::string_t serverAddr;
  uint16_t numDownloadedFiles = 0;
  int32_t bytesReceived = 0;
  int32_t avgDownloadSpeed = 0;  // bytes per second
  int32_t errorCode = 0;         // network error of the last failure, 0 for none
};

struct UpdateQualityStat {
  static constexpr oxa::type_id_t kTypeId = 0xCB6298EAu;
  oxa::types::vector_t<ServerInfo> sources;
  std::array<uint8_t, 2> region{};
};

struct UpdateQualityStatProto {
  static constexpr oxa::type_id_t kTypeId = 0x931F1B19u;
  oxa::types::vector_t<ServerInfo> sources;
};

}  // namespace stat
}  // namespace wqt

namespace updater {

// The update-quality statistics service (outside this system).
class IUpdateQualityStatistics : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x4FFAD8B2u;
  [[nodiscard]] virtual oxa::result_t Send(const wqt::stat::UpdateQualityStat& stat) = 0;

 protected:
  ~IUpdateQualityStatistics() = default;
};

// The url text alone without an address; else "ip://", the address,
// ":proxy" when reached through a proxy, "/" and the url text.
VARNO::NoCaseString BuildServerAddress(const VARNO::NoCaseString& urlText,
                                       const VARNO::NoCaseString& address, bool viaProxy);

// Bytes per second from bytes and microseconds of a monotonic clock; 0 when
// no time passed. Below one microsecond per byte the whole bytes per
// microsecond count (10 bytes in 3 us: 3,000,000). Capped at INT32_MAX.
int32_t AverageDownloadSpeed(uint64_t bytes, uint64_t microseconds) noexcept;

// 36 upper-case characters in the groups 8-4-4-4-12, bytes in stored order.
oxa::types::u16string_t FormatIdentifier(const uint8_t (&id)[16]);

// Collects which update servers a run used and with what result.
class UpdateQualityCollector {
 public:
  // The server being filled; the statistics layer fills the counters.
  struct Current {
    wqt::stat::ServerInfo info;
    VARNO::NoCaseString address;
    VARNO::NoCaseString sourceType;
    uint64_t downloadStart = 0;  // monotonic microseconds; 0 when no download runs
    uint64_t downloadTime = 0;   // accumulated microseconds
    bool proxyUsed = false;
  };

  // Throws oxa::GetInterfaceException when the locator has no tracer.
  explicit UpdateQualityCollector(oxa::IServiceLocator* locator);

  void RecordHost(const VARNO::NoCaseString& urlText, const VARNO::NoCaseString& address);
  void SetSourceType(const VARNO::NoCaseString& type);
  void SwitchSource(const VARNO::NoCaseString& newType);
  // kFalse when no server counts (nothing sent); else the service's answer,
  // or the locator's failure when there is no service.
  [[nodiscard]] oxa::result_t Send(const VARNO::NoCaseString& region) noexcept;

  Current& current() noexcept { return current_; }
  const wqt::stat::UpdateQualityStat& stat() const noexcept { return stat_; }

 private:
  void ArchiveCurrent() noexcept;
  void Trace(const char* text) noexcept;

  oxa::intrusive_ptr<oxa::ITracer> tracer_;
  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
  wqt::stat::UpdateQualityStat stat_;
  Current current_;
};

}  // namespace updater
