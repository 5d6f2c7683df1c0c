/*
 * Helpers for update quality statistics: building server names, computing download speed and
 * formatting a 16-byte identifier. UpdateQualityCollector keeps one current record per source.
 * SwitchSource and Send archive that record, keeping it only if it qualifies, and Send passes the
 * accumulated list with a two-byte region to the statistics service. Its trace lines go through a
 * wrapping tracer that adds a fixed prefix.
 */
#include "updater/tasks/callback_helpers.h"

#include <cstdio>
#include <limits>

#include "oxa/exceptions.h"
#include "oxa/tracer/prefix_tracer.h"
#include "trace_text.h"
#include "updater/tasks/record_descriptors.h"

namespace updater {
namespace {

constexpr uint64_t kMicrosecondsPerSecond = 1000000u;
constexpr char kQualityPrefix[] = "updq\t";

// A record counts only when its source type is XJ or DGA, it has a server address, and it has a
// known address whenever a proxy was used.
bool Counts(const UpdateQualityCollector::Current& server) {
  const bool knownSource = server.sourceType.equals("XJ", 2) || server.sourceType.equals("DGA", 3);
  return knownSource && !server.info.serverAddr.empty() &&
         !(server.proxyUsed && server.address.empty());
}

}  // namespace

VARNO::NoCaseString BuildServerAddress(const VARNO::NoCaseString& urlText,
                                       const VARNO::NoCaseString& address, bool viaProxy) {
  if (address.empty()) return urlText;
  VARNO::NoCaseString out("ip://");
  out += address;
  if (viaProxy) out += ":proxy";
  out += "/";
  out += urlText;
  return out;
}

// Bytes per second, clamped to the int32 maximum, and 0 for a zero duration. When bytes exceed
// microseconds it divides first and drops the remainder. Example: 3000000 bytes over 2000000 µs
// gives 1500000, while 5000000 over 2000000 gives 2 × 1000000 = 2000000.
int32_t AverageDownloadSpeed(uint64_t bytes, uint64_t microseconds) noexcept {
  if (microseconds == 0) return 0;
  uint64_t speed = 0;
  if (microseconds >= bytes) {
    speed = bytes * kMicrosecondsPerSecond / microseconds;  // bytes <= microseconds: no overflow
  } else {
    const uint64_t perMicrosecond = bytes / microseconds;
    // Saturates instead of wrapping when the per-microsecond rate times a million would overflow.
    speed = perMicrosecond > std::numeric_limits<uint64_t>::max() / kMicrosecondsPerSecond
                ? std::numeric_limits<uint64_t>::max()
                : perMicrosecond * kMicrosecondsPerSecond;
  }
  const uint64_t cap = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(speed > cap ? cap : speed);
}

// Uppercase hex, high nibble first, with dashes before bytes 4, 6, 8 and 10, giving groups of 8,
// 4, 4, 4 and 12 digits.
oxa::types::u16string_t FormatIdentifier(const uint8_t (&id)[16]) {
  static const char kHex[] = "0123456789ABCDEF";
  oxa::types::u16string_t out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += u'-';
    out += static_cast<char16_t>(kHex[id[i] >> 4]);
    out += static_cast<char16_t>(kHex[id[i] & 0x0F]);
  }
  return out;
}

// Throws GetInterfaceException when the locator is null or has no tracer, reporting kErrNotFound
// when the lookup succeeded but returned a null pointer.
UpdateQualityCollector::UpdateQualityCollector(oxa::IServiceLocator* locator) : locator_(locator) {
  oxa::intrusive_ptr<oxa::ITracer> inner;
  const oxa::result_t r = locator != nullptr
                              ? locator->GetInterface(oxa::ITracer::kIid, 0, inner.Ref())
                              : oxa::kErrInvalidArgument;
  if (oxa::Failed(r) || inner.get() == nullptr)
    throw oxa::GetInterfaceException(oxa::ITracer::kIid, __FILE__, __LINE__,
                                     oxa::Failed(r) ? r : oxa::kErrNotFound);
  tracer_ = oxa::MakeObject<oxa::trace::PrefixTracer>(inner.get(), kQualityPrefix);
}

void UpdateQualityCollector::Trace(const char* text) noexcept {
  detail::TraceText(tracer_.get(), oxa::kTraceLevelError, text);
}

void UpdateQualityCollector::RecordHost(const VARNO::NoCaseString& urlText,
                                        const VARNO::NoCaseString& address) {
  current_.address = address;
  const VARNO::NoCaseString name = BuildServerAddress(urlText, address, current_.proxyUsed);
  current_.info.serverAddr = oxa::types::string_t(name.data(), name.size());
}

void UpdateQualityCollector::SetSourceType(const VARNO::NoCaseString& type) {
  current_.sourceType = type;
  if (type.equals("DGA", 3)) RecordHost(VARNO::NoCaseString(), "dga");
}

// Speed is computed only when some download time was recorded, and the current record is reset
// whether or not it counts.
void UpdateQualityCollector::ArchiveCurrent() noexcept {
  try {
    if (current_.downloadTime != 0)
      current_.info.avgDownloadSpeed = AverageDownloadSpeed(
          static_cast<uint32_t>(current_.info.bytesReceived), current_.downloadTime);
    Current archived = std::move(current_);
    current_ = Current();
    if (Counts(archived)) stat_.sources.push_back(std::move(archived.info));
  } catch (...) {
    Trace("adding staticstics failed");
  }
}

// Archives first so the new type starts a fresh record; a failure while setting the type is traced
// rather than thrown.
void UpdateQualityCollector::SwitchSource(const VARNO::NoCaseString& newType) {
  ArchiveCurrent();
  try {
    SetSourceType(newType);
  } catch (...) {
    Trace("SetSourceType failed");
  }
}

// Returns kFalse when no record qualifies. The region keeps its first two characters as bytes,
// padded with zero. Example: "de" stores 'd','e' and an empty region stores 0,0. Archived records
// are not cleared here.
oxa::result_t UpdateQualityCollector::Send(const VARNO::NoCaseString& region) noexcept {
  ArchiveCurrent();
  if (stat_.sources.empty()) return oxa::kFalse;
  stat_.region = {0, 0};
  if (!region.empty()) {
    stat_.region[0] = static_cast<uint8_t>(region[0]);
    if (region.size() > 1) stat_.region[1] = static_cast<uint8_t>(region[1]);
  }
  oxa::intrusive_ptr<IUpdateQualityStatistics> service;
  const oxa::result_t r = locator_->GetInterface(IUpdateQualityStatistics::kIid, 0, service.Ref());
  if (oxa::Failed(r)) return r;
  detail::TraceRecord(locator_.get(), tracer_.get(), oxa::kTraceLevelInfo, "sended stat", &stat_,
                      FindTaskRecordDescriptor(stat_.kTypeId));
  return service->Send(stat_);
}

}  // namespace updater
