// Texts of the records the journal manager sends to the platform event log.
#pragma once

#include <cstdint>
#include <string>

#include "service/core/sdk_manager.h"

namespace service {
namespace log_records {

constexpr uint8_t kCategoryInfo = 1;
constexpr uint8_t kCategoryFailure = 2;
constexpr uint8_t kCategoryThreat = 8;

constexpr int32_t kApplicationStartedId = 54;
constexpr int32_t kApplicationStoppedId = 55;
constexpr int32_t kScanFinishedId = 57;
constexpr int32_t kUpdateFinishedId = 58;
constexpr int32_t kJournalStartedId = 59;
constexpr int32_t kJournalStoppedId = 60;
constexpr int32_t kThreatDetectedId = 61;
constexpr int32_t kStayOfflineId = 62;
constexpr int32_t kScanPostponedId = 64;

// "MM/DD/YYYY hh:mm" of a time stamp (ticks since 1601) in local time.
// Throws oxa::datetime::TimeSystemError when it cannot be converted.
std::string FormatDate(uint64_t utcTicks);

std::string ScanFinished(const ISdkManager::ScanReport& report, uint64_t elapsedTicks);
std::string UpdateFinished(const ISdkManager::UpdateReport& report, bool success, bool customSource,
                           const std::string& sourceAddress);
// A detection through a link that was removed (the file it points to was not
// deleted for it).
bool IsRemovedLink(const ISdkManager::ThreatInfo& threat);
// A removed link's target is named where it stays (`linkTargetStays`).
std::string ThreatDetected(const ISdkManager::ThreatInfo& threat);
std::string StayOffline(uint64_t offlineSince);
std::string ScanPostponed(int32_t reasons);

void Send(uint8_t category, int32_t id, const std::string& text);

}  // namespace log_records
}  // namespace service
