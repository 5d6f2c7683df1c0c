// The JSON documents carried in a journal event's extendedInfo: one record
// kind per document, named by the type id in its first member "unique_id".
// Every value is a JSON string; names and paths travel as Base64 so that any
// bytes round-trip, the update source address as plain text.
//
// Parsers throw std::runtime_error("type mismatch") for a document of
// another kind and Boost.PropertyTree's parse, path or data errors for bytes
// that are not such a document; an empty byte vector gives the zeroed
// record. Writers fail only for lack of memory. All functions are
// reentrant.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zemsdk/journal/event.h"

namespace app {
namespace journal {

using zemsdk::journal::ByteVector;

namespace scan_event {
namespace failure_type {
// Bit 0 (not charging) and bit 1 (low battery) are why a scheduled scan was
// postponed; kStopped marks a scan stopped before it ended, kInterrupted one
// the service's end cut short (found at its next start).
enum Enum : int32_t {};
constexpr Enum kStopped = static_cast<Enum>(4);
constexpr Enum kInterrupted = static_cast<Enum>(8);
}  // namespace failure_type
}  // namespace scan_event

namespace update_event {
namespace source_type {
enum Enum : int32_t {};
}  // namespace source_type
namespace failure_type {
// 1: the downloaded bases were damaged; kInterrupted: the service's end cut
// the update short (found at its next start).
enum Enum : int32_t {};
constexpr Enum kInterrupted = static_cast<Enum>(2);
}  // namespace failure_type
}  // namespace update_event

struct ScanReportEvent {
  static constexpr uint32_t kTypeId = 0x8B005DA8u;
  uint64_t reportTimestamp = 0;
  uint64_t scanTimeTotal = 0;  // 100-ns ticks
  uint32_t filesScanned = 0;
  uint32_t threatsFound = 0;
  std::vector<std::string> deletedFiles;
  scan_event::failure_type::Enum failureType = {};
  int32_t batteryLevel = 0;
  // Detected files left on the device (a deletion that failed, the file a
  // removed link pointed to). Written only when there are some; records of
  // older versions lack it.
  std::vector<std::string> keptFiles;
  // An interrupted scan's counts are those of its last recorded progress;
  // false when none was recorded (the counts are then unknown, not 0).
  // Written only when false.
  bool countsKnown = true;
  // How many files of each list the record leaves out: set only on a copy
  // cut to fit one message (the journal's row keeps every file); written
  // only when not 0.
  uint32_t deletedFilesLeftOut = 0;
  uint32_t keptFilesLeftOut = 0;
};

struct DetectEvent {
  static constexpr uint32_t kTypeId = 0xCAE38EB8u;
  uint64_t detectTimestamp = 0;
  bool isArchive = false;
  std::string fileName;
  uint32_t zemScanEvent = 0;
  uint32_t zemResult = 0;
  std::string objectName;
  uint32_t fileSize = 0;
  int32_t errorCode = 0;
  std::string detectCategories;
  int32_t detectRecId = 0;
  std::string detectVirusName;
  int32_t detectVerdictType = 0;
  int32_t detectVerdictDanger = 0;
  // A removed link's target, which stays on the device. Written only when
  // set.
  std::string linkTarget;
};

struct StayOfflineEvent {
  static constexpr uint32_t kTypeId = 0x34C3663Du;
  uint64_t lastSuccessfulUpdate = 0;
};

struct UpdateIndexEvent {
  static constexpr uint32_t kTypeId = 0x6F82F657u;
  update_event::source_type::Enum sourceType = {};
  std::string sourceUrl;
  uint64_t indexTimestamp = 0;
};

struct UpdateResultEvent {
  static constexpr uint32_t kTypeId = 0x160874A4u;
  update_event::source_type::Enum sourceType = {};
  std::string sourceUrl;
  update_event::failure_type::Enum failureType = {};
  uint32_t updateResult = 0;
  // Release time of the bases still installed after the failure; 0 when
  // unknown, and then not written (records of older versions lack it).
  uint64_t indexTimestamp = 0;
};

using boost::property_tree::ptree;

// Field writers: each puts one record's fields, in order, into a tree that
// already holds "unique_id".
void WriteScanReportFields(ptree& tree, const ScanReportEvent& record);
void WriteDetectFields(ptree& tree, const DetectEvent& record);
void WriteStayOfflineFields(ptree& tree, const StayOfflineEvent& record);
// "sourceType", then "sourceUrl" (bytes that are not UTF-8 become U+FFFD,
// so the document stays valid JSON).
void WriteUpdateSourceFields(ptree& tree, update_event::source_type::Enum sourceType,
                             const std::string& sourceUrl);

// Field readers: each fills one record from a parsed tree.
void ReadScanReportFields(const ptree& tree, ScanReportEvent& record);
void ReadDetectFields(const ptree& tree, DetectEvent& record);
void ReadStayOfflineFields(const ptree& tree, StayOfflineEvent& record);
void ReadUpdateSourceFields(const ptree& tree, update_event::source_type::Enum& sourceType,
                            std::string& sourceUrl);

ByteVector SerializeScanReportExtendedInfo(const ScanReportEvent& record);
ByteVector SerializeDetectExtendedInfo(const DetectEvent& record);
ByteVector SerializeStayOfflineExtendedInfo(const StayOfflineEvent& record);
ByteVector SerializeUpdateIndexExtendedInfo(const UpdateIndexEvent& record);
ByteVector SerializeUpdateResultExtendedInfo(const UpdateResultEvent& record);

// The document of `record` with its lists of files cut so that it takes at
// most `size` bytes: the deleted files first, then the kept ones, each list
// kept from its start, and the count of what each leaves out added to the
// record's. Empty when the record does not fit even without its files.
ByteVector SerializeScanReportExtendedInfoWithin(const ScanReportEvent& record, size_t size);

ScanReportEvent ParseScanReportExtendedInfo(const ByteVector& bytes);
DetectEvent ParseDetectExtendedInfo(const ByteVector& bytes);
StayOfflineEvent ParseStayOfflineExtendedInfo(const ByteVector& bytes);
UpdateIndexEvent ParseUpdateIndexExtendedInfo(const ByteVector& bytes);
UpdateResultEvent ParseUpdateResultExtendedInfo(const ByteVector& bytes);

// The scan duration as "H:MM:SS" with the hours counted in full (25 hours
// give "25:00:00", not "1:00:00").
std::string FormatElapsedTime(const ScanReportEvent& record);

}  // namespace journal
}  // namespace app
