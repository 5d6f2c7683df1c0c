/*
 * Flattens init, scan, threat, update and journal records into an IObjectArray as ordered, typed
 * elements, and reads them back by position. Each Pack function appends in a fixed order, and its
 * Unpack twin reads that same order from a start index. The scan-report and journal-event
 * unpackers return the index just past what they read, so callers can chain further reads. Scan
 * reports and journal events are bounded by kJournalEventRoom: trailing paths are dropped, or
 * extended information is cut. The report's optional tail may be absent, and the reader still
 * parses what is there.
 */
#include "service/ipc/records.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include "app/journal/extended_info.h"

namespace service {

namespace {

// Appends a status as three elements, code then message then details, which is the order
// UnpackStatus reads.
void PackStatus(const ISdkManager::ComponentStatus& status, IObjectArray& array) {
  array.AddInt32(status.code);
  array.AddString(status.message);
  array.AddString(status.details);
}

// Reads the three elements PackStatus wrote, starting at `at`, and returns the index after them so
// UnpackInitResult can read one status after another.
uint32_t UnpackStatus(const IObjectArray& array, uint32_t at,
                      ISdkManager::ComponentStatus& status) {
  status.code = array.GetInt32(at);
  status.message = array.GetString(at + 1);
  status.details = array.GetString(at + 2);
  return at + 3;
}

// What the five elements of a packed event take besides the extended
// information's bytes: an 8-byte element head each and their values.
constexpr uint32_t kPackedEventFields = 5 * 8 + 4 + 8 + 4 + 4;

// `info` cut to at most `size` bytes: a scan record's lists of files, else
// nothing.
zemsdk::journal::ByteVector ExtendedInfoWithin(const zemsdk::journal::ByteVector& info,
                                               size_t size) {
  try {
    return app::journal::SerializeScanReportExtendedInfoWithin(
        app::journal::ParseScanReportExtendedInfo(info), size);
  } catch (const std::exception&) {
    return {};  // another kind of record, or one that cannot be read
  }
}

// What a scan report's elements take besides its paths' bytes: eleven
// elements of at most 8 value bytes, and the 8-byte head of each path.
constexpr uint32_t kPackedReportFields = 11 * 16;

// How many of `paths`, from the first, fit in `room` as elements; `room` is
// lessened by what they take.
size_t PathsWithin(const std::vector<std::string>& paths, size_t& room) {
  size_t taken = 0;
  // Stops at the first path that does not fit, even when a later, shorter one would fit, because
  // the reader takes the first n entries. With room 100 and paths of 50, 60 and 10 bytes, the
  // first path takes 58 and leaves 42. The second needs 68, so 1 is returned and room stays 42.
  for (; taken < paths.size() && 8 + paths[taken].size() <= room; ++taken) {
    room -= 8 + paths[taken].size();
  }
  return taken;
}

// Adds the paths dropped now to those the report already counted as left out. A negative count is
// treated as zero, and the sum is capped at INT32_MAX so the int32 element cannot wrap: before -3
// and now 5 give 5, and before INT32_MAX and now 1 give INT32_MAX.
int32_t LeftOut(int32_t before, size_t now) {
  return static_cast<int32_t>(
      std::min<uint64_t>(static_cast<uint64_t>(std::max(before, 0)) + now, INT32_MAX));
}

}  // namespace

// Writes ten elements: the valid flag, then the sdk, antivirus and journal statuses, in the order
// UnpackInitResult reads them.
void PackInitResult(const ISdkManager::InitResult& result, IObjectArray& array) {
  array.AddBool(result.valid);
  PackStatus(result.sdk, array);
  PackStatus(result.antivirus, array);
  PackStatus(result.journal, array);
}

void PackScanReport(const ISdkManager::ScanReport& report, IObjectArray& array) {
  // Deleted paths are measured first, so they take room before any kept path does; kept paths get
  // only what remains.
  size_t room = kJournalEventRoom - kPackedReportFields;
  const size_t deleted = PathsWithin(report.deletedFiles, room);
  const size_t kept = PathsWithin(report.keptFiles, room);
  array.AddInt32(report.initiator);
  array.AddInt64(report.startTime);
  array.AddInt32(report.totalFiles);
  array.AddInt32(report.filesScanned);
  array.AddInt32(report.threatsFound);
  // The count sent is how many paths follow, not the size of the full list, so UnpackScanReport
  // reads exactly that many strings.
  array.AddInt32(static_cast<int32_t>(deleted));
  for (size_t k = 0; k < deleted; ++k) array.AddString(report.deletedFiles[k]);
  array.AddBool(report.success);
  // After the fields every peer reads: an older reader ignores the rest.
  array.AddInt32(static_cast<int32_t>(kept));
  for (size_t k = 0; k < kept; ++k) array.AddString(report.keptFiles[k]);
  // The subtraction cannot go below zero, because PathsWithin never returns more than the list
  // holds. The paths dropped here are added to any left-out count the report already carried.
  const int32_t deletedLeftOut =
      LeftOut(report.deletedFilesLeftOut, report.deletedFiles.size() - deleted);
  const int32_t keptLeftOut = LeftOut(report.keptFilesLeftOut, report.keptFiles.size() - kept);
  // The left-out pair is written only when something was dropped, so an uncut report ends after
  // its kept paths. UnpackScanReport reads the pair only when two more elements exist.
  if (deletedLeftOut == 0 && keptLeftOut == 0) return;
  array.AddInt32(deletedLeftOut);
  array.AddInt32(keptLeftOut);
}

// Writes eight elements, then the five from PackDetectInfo, thirteen in all, in the order
// UnpackThreatInfo reads them.
void PackThreatInfo(const ISdkManager::ThreatInfo& threat, IObjectArray& array) {
  array.AddInt32(threat.scanEvent);
  array.AddString(threat.fileName);
  array.AddInt32(threat.scanResult);
  array.AddString(threat.objectName);
  array.AddBool(threat.isArchive);
  array.AddInt64(threat.fileSize);
  array.AddInt32(threat.errorCode);
  array.AddInt32(threat.initiator);
  PackDetectInfo(threat.detect, array);
}

void PackDetectInfo(const ISdkManager::DetectInfo& detect, IObjectArray& array) {
  array.AddString(detect.virusName);
  array.AddString(detect.categories);
  array.AddInt32(detect.recId);
  array.AddInt32(detect.verdictType);
  array.AddInt32(detect.verdictDanger);
}

void PackUpdateReport(const ISdkManager::UpdateReport& report, IObjectArray& array) {
  array.AddInt32(report.initiator);
  array.AddInt32(report.result);
  array.AddInt64(report.basesDate);
}

// Always writes exactly five elements, whatever the size of the extended information, which is why
// UnpackJournalEvent can return start + 5.
void PackJournalEvent(const zemsdk::journal::Event& event, IObjectArray& array) {
  array.AddInt32(static_cast<int32_t>(event.type));
  array.AddInt64(static_cast<int64_t>(event.start));
  array.AddInt32(event.initiator);
  array.AddBool(event.isSuccess);
  const auto& info = event.extendedInfo;
  // Information that fits beside the fixed fields is sent whole; only larger information is parsed
  // and cut.
  if (info.size() <= kJournalEventRoom - kPackedEventFields) {
    array.AddBytes(info.data(), info.size());
    return;
  }
  // For a record that is not a scan record, or one that cannot be parsed, this is empty, so the
  // event is sent with no extended information.
  const zemsdk::journal::ByteVector cut =
      ExtendedInfoWithin(info, kJournalEventRoom - kPackedEventFields);
  array.AddBytes(cut.data(), cut.size());
}

// Reads the flag at start and the three statuses after it, which occupy start + 1 through start +
// 9.
void UnpackInitResult(const IObjectArray& array, uint32_t start, ISdkManager::InitResult& result) {
  result.valid = array.GetBool(start);
  uint32_t at = UnpackStatus(array, start + 1, result.sdk);
  at = UnpackStatus(array, at, result.antivirus);
  UnpackStatus(array, at, result.journal);
}

uint32_t UnpackScanReport(const IObjectArray& array, uint32_t start,
                          ISdkManager::ScanReport& report) {
  report.initiator = array.GetInt32(start);
  report.startTime = array.GetInt64(start + 1);
  report.totalFiles = array.GetInt32(start + 2);
  report.filesScanned = array.GetInt32(start + 3);
  report.threatsFound = array.GetInt32(start + 4);
  // The declared count is not trusted alone. present is how many elements could be paths once the
  // five leading fields, the count and the success flag are set aside, and n is the smaller of the
  // two, never below zero. With 20 elements, start 0 and a count of 4, present is 13 and n is 4,
  // so success is read at index 10.
  const int64_t count = array.GetInt32(start + 5);
  const int64_t present = static_cast<int64_t>(array.GetCount()) - start - 7;
  const uint32_t n = static_cast<uint32_t>(std::max<int64_t>(0, std::min(count, present)));
  report.deletedFiles.resize(n);
  for (uint32_t k = 0; k < n; ++k) report.deletedFiles[k] = array.GetString(start + 6 + k);
  report.success = array.GetBool(start + 6 + n);
  uint32_t next = start + 7 + n;
  // The kept files, from a peer that sends them.
  report.keptFiles.clear();
  if (next < array.GetCount()) {
    const int64_t kept = array.GetInt32(next);
    const int64_t left = static_cast<int64_t>(array.GetCount()) - next - 1;
    const uint32_t k = static_cast<uint32_t>(std::max<int64_t>(0, std::min(kept, left)));
    report.keptFiles.resize(k);
    for (uint32_t i = 0; i < k; ++i) report.keptFiles[i] = array.GetString(next + 1 + i);
    next += 1 + k;
  }
  // What a report cut to one message left out, when it was cut.
  report.deletedFilesLeftOut = 0;
  report.keptFilesLeftOut = 0;
  if (next + 1 < array.GetCount()) {
    report.deletedFilesLeftOut = std::max(array.GetInt32(next), 0);
    report.keptFilesLeftOut = std::max(array.GetInt32(next + 1), 0);
    next += 2;
  }
  return next;
}

// Mirrors PackThreatInfo: eight fields from start, then the detect info from start + 8.
void UnpackThreatInfo(const IObjectArray& array, uint32_t start, ISdkManager::ThreatInfo& threat) {
  threat.scanEvent = array.GetInt32(start);
  threat.fileName = array.GetString(start + 1);
  threat.scanResult = array.GetInt32(start + 2);
  threat.objectName = array.GetString(start + 3);
  threat.isArchive = array.GetBool(start + 4);
  threat.fileSize = array.GetInt64(start + 5);
  threat.errorCode = array.GetInt32(start + 6);
  threat.initiator = array.GetInt32(start + 7);
  threat.detect = UnpackDetectInfo(array, start + 8);
}

// Reads the five elements PackDetectInfo writes, from start to start + 4.
ISdkManager::DetectInfo UnpackDetectInfo(const IObjectArray& array, uint32_t start) {
  ISdkManager::DetectInfo detect;
  detect.virusName = array.GetString(start);
  detect.categories = array.GetString(start + 1);
  detect.recId = array.GetInt32(start + 2);
  detect.verdictType = array.GetInt32(start + 3);
  detect.verdictDanger = array.GetInt32(start + 4);
  return detect;
}

void UnpackUpdateReport(const IObjectArray& array, uint32_t start,
                        ISdkManager::UpdateReport& report) {
  report.initiator = array.GetInt32(start);
  report.result = array.GetInt32(start + 1);
  report.basesDate = array.GetInt64(start + 2);
}

uint32_t UnpackJournalEvent(const IObjectArray& array, uint32_t start,
                            zemsdk::journal::Event& event) {
  // The int32 is cast to the enum with no range check, so a value the enum does not name is kept
  // as it is.
  event.type = static_cast<app::journal::event_type::Enum>(array.GetInt32(start));
  event.start = static_cast<uint64_t>(array.GetInt64(start + 1));
  event.initiator = array.GetInt32(start + 2);
  event.isSuccess = array.GetBool(start + 3);
  const std::vector<uint8_t>& bytes = array.GetBytes(start + 4);
  // Cleared before appending so that an event reused across calls does not keep earlier bytes.
  event.extendedInfo.clear();
  event.extendedInfo.append(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return start + 5;
}

}  // namespace service
