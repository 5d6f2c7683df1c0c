// How the service contract's records and the journal event travel inside an
// argument array: runs of consecutive elements, no nesting, no record tag,
// no length. Writers append a record; readers fill one from a start position
// and never fail (a missing or mistyped element reads as 0, false or empty).
#pragma once

#include <cstdint>

#include "service/core/sdk_manager.h"
#include "zemsdk/ipc/object_array.h"
#include "zemsdk/journal/event.h"

namespace service {

using zemsdk::ipc::IObjectArray;

// 10 elements: valid, then code, message, details of sdk, antivirus, journal.
void PackInitResult(const ISdkManager::InitResult& result, IObjectArray& array);
// 8 + n + m elements: the five scalars, the count n, n deleted paths,
// success, the count m, m kept paths; then, only when the lists were cut,
// how many deleted and kept paths they left out. The lists take at most
// kJournalEventRoom together, each cut from its end: a report the wire could
// not carry whole still reaches the GUI.
void PackScanReport(const ISdkManager::ScanReport& report, IObjectArray& array);
// 13 elements; errorCode and initiator travel before the detection part.
void PackThreatInfo(const ISdkManager::ThreatInfo& threat, IObjectArray& array);
// 5 elements: virus name, categories, record id, verdict type, verdict danger.
void PackDetectInfo(const ISdkManager::DetectInfo& detect, IObjectArray& array);
// 3 elements: initiator, result, bases date.
void PackUpdateReport(const ISdkManager::UpdateReport& report, IObjectArray& array);
// What one journal event may take packed (PackJournalEvent), and a scan
// report's lists of files (PackScanReport): the largest message less room
// for the message's other fields and, on a page, for the rows besides it.
// (A page holds the rows of one 256 KiB read window of the journal, or one
// row alone: a page of a row of this size always fits.)
constexpr uint32_t kJournalEventRoom = zemsdk::ipc::kMaxPayload - 0x100000;

// 5 elements: type, start, initiator, success, extended information bytes.
// An event that would take more than kJournalEventRoom goes cut to it, the
// journal's row staying whole: a scan record with its lists of files cut
// and the count of what each leaves out; any other record (or one that does
// not fit even without its files) without its extended information.
void PackJournalEvent(const zemsdk::journal::Event& event, IObjectArray& array);

void UnpackInitResult(const IObjectArray& array, uint32_t start, ISdkManager::InitResult& result);
// Returns the position after the record. A count below 0 reads as 0, and one
// beyond the elements the array holds is cut to them, so a hostile count
// never sizes the list.
uint32_t UnpackScanReport(const IObjectArray& array, uint32_t start,
                          ISdkManager::ScanReport& report);
void UnpackThreatInfo(const IObjectArray& array, uint32_t start, ISdkManager::ThreatInfo& threat);
ISdkManager::DetectInfo UnpackDetectInfo(const IObjectArray& array, uint32_t start);
void UnpackUpdateReport(const IObjectArray& array, uint32_t start,
                        ISdkManager::UpdateReport& report);
// Returns the position after the event (start + 5).
uint32_t UnpackJournalEvent(const IObjectArray& array, uint32_t start,
                            zemsdk::journal::Event& event);

}  // namespace service
