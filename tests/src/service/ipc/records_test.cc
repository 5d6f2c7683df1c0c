// The records' runs of elements: byte layouts against the raw client's, the
// round trip, and readers facing short or hostile arrays.
#include "service/ipc/records.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "fakes/shell_command.h"
#include "ipc_test_support.h"
#include "test_paths.h"

namespace records_test {
namespace {

using namespace service;
using zemsdk::ipc::CreateObjectArray;
using zemsdk::ipc::testing_support::Hex;

// Runs the raw Python client with the records argument and maps each record name to the hex after
// the first tab; lines without a tab are skipped.
std::map<std::string, std::string> RawClientRecords() {
  const std::string text =
      fakes::RunShell(std::string("python3 ") + VYL_IPC_RAW + " records", false).output;
  std::map<std::string, std::string> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) rows[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return rows;
}

std::string Encode(const IObjectArray& array) {
  // Serializes into a buffer sized by GetSerializedSize and hexes it, the same text form the raw
  // client prints.
  std::vector<uint8_t> out(array.GetSerializedSize());
  array.Serialize(nullptr, out.data());
  return Hex(out);
}

zemsdk::journal::Event MakeEvent(uint32_t type, uint64_t start, int32_t initiator, bool success,
                                 const std::string& info) {
  zemsdk::journal::Event event;
  event.type = static_cast<app::journal::event_type::Enum>(type);
  event.start = start;
  event.initiator = initiator;
  event.isSuccess = success;
  // Extended info is appended as raw bytes, so an empty info leaves it empty.
  event.extendedInfo.append(reinterpret_cast<const unsigned char*>(info.data()),
                            static_cast<uint32_t>(info.size()));
  return event;
}

ISdkManager::ThreatInfo SampleThreat() {
  ISdkManager::ThreatInfo threat;
  threat.scanEvent = 1;
  threat.fileName = "/f";
  threat.scanResult = 2;
  threat.objectName = "/f//inner";
  threat.isArchive = true;
  // 2^33 does not fit in 32 bits, so the round trip shows the size keeps all 64.
  threat.fileSize = int64_t{1} << 33;
  threat.detect = {"EICAR", "virus", 7, 8, 9};
  threat.errorCode = 5;
  threat.initiator = 2;
  return threat;
}

// Each writer lays its record out byte for byte as the raw client does.
TEST(ServiceRecords, LayoutsMatchTheRawClient) {
  const auto expected = RawClientRecords();
  // Eight named records; each is built below under the same name and compared byte for byte.
  ASSERT_EQ(8u, expected.size());
  std::map<std::string, std::unique_ptr<IObjectArray>> got;
  // Creates the array for a name in got and returns it for the packer to fill.
  auto add = [&](const std::string& name) -> IObjectArray& {
    return *(got[name] = CreateObjectArray());
  };
  ISdkManager::InitResult init;
  init.sdk = {1, "sdk ok", ""};
  init.antivirus = {-2, "av", "no bases"};
  init.journal = {3, "j", "jd"};
  PackInitResult(init, add("init result"));
  PackScanReport({1, 132223104000000000, 10, 9, 0, {}, true}, add("scan report, nothing deleted"));
  PackScanReport({2, -1, 7, 7, 2, {"/a", "/b/c"}, false}, add("scan report, two deleted"));
  PackScanReport({2, -1, 7, 7, 3, {"/a"}, false, false, {"/o/x"}}, add("scan report, one kept"));
  PackThreatInfo(SampleThreat(), add("threat info"));
  PackUpdateReport({1, -3, 1234567890123}, add("update report"));
  PackJournalEvent(MakeEvent(8, 133000000000000000u, 1, true, "{\"a\":1}"), add("journal event"));
  PackJournalEvent(MakeEvent(0, 0, 0, false, ""), add("journal event, no extended info"));
  for (const auto& row : expected) {
    SCOPED_TRACE(row.first);
    ASSERT_TRUE(got.count(row.first));
    EXPECT_EQ(row.second, Encode(*got[row.first]));
  }
}

TEST(ServiceRecords, ScanReportPositionsAndRoundTrip) {
  auto array = CreateObjectArray();
  // One element before the record shifts every position by one: count at 6, first path at 7,
  // success at 9 after the two paths.
  array->AddInt32(99);  // a method index before the record
  const ISdkManager::ScanReport sent{2, 5, 3, 2, 1, {"/x", "/y"}, false, false, {"/o/k"}};
  PackScanReport(sent, *array);
  // 1 index + 5 fields + count + 2 paths + success + kept count + 1 kept path = 12.
  ASSERT_EQ(12u, array->GetCount());
  EXPECT_EQ(2, array->GetInt32(6));
  EXPECT_EQ("/x", array->GetString(7));
  EXPECT_FALSE(array->GetBool(9));
  ISdkManager::ScanReport back;
  // Stale entries show unpacking replaces the list rather than appending to it.
  back.deletedFiles = {"old1", "old2", "old3"};
  // Returns the position just past the record, here the array's end.
  EXPECT_EQ(12u, UnpackScanReport(*array, 1, back));
  EXPECT_EQ(sent.initiator, back.initiator);
  EXPECT_EQ(sent.startTime, back.startTime);
  EXPECT_EQ(sent.totalFiles, back.totalFiles);
  EXPECT_EQ(sent.filesScanned, back.filesScanned);
  EXPECT_EQ(sent.threatsFound, back.threatsFound);
  EXPECT_EQ(sent.deletedFiles, back.deletedFiles);
  EXPECT_EQ(sent.success, back.success);
  EXPECT_EQ(sent.keptFiles, back.keptFiles);

  // A count of 1 leaves exactly one path of three.
  auto one = CreateObjectArray();
  PackScanReport({1, 0, 0, 0, 0, {"/only"}, true}, *one);
  back.deletedFiles = {"a", "b", "c"};
  // Without the leading element: 5 fields + count + 1 path + success + kept count 0 = 9.
  EXPECT_EQ(9u, UnpackScanReport(*one, 0, back));
  EXPECT_EQ(std::vector<std::string>{"/only"}, back.deletedFiles);
  EXPECT_TRUE(back.success);
  EXPECT_TRUE(back.keptFiles.empty());

  // From a peer that ends the record at success: no kept files.
  auto older = CreateObjectArray();
  // Five header fields, a count of 0 and success, then nothing more: 7 elements.
  for (int k = 0; k < 5; ++k) older->AddInt32(k);
  older->AddInt32(0);
  older->AddBool(false);
  back.keptFiles = {"stale"};
  // The reader stops at the array's end and clears keptFiles instead of keeping the stale entry.
  EXPECT_EQ(7u, UnpackScanReport(*older, 0, back));
  EXPECT_TRUE(back.keptFiles.empty());
}

// Counts the array cannot hold never size the list.
TEST(ServiceRecords, HostileScanReportCounts) {
  // Negative, extreme and too-large counts, with only one path element present.
  for (int32_t count : {-1, -2147483647 - 1, 2147483647, 3}) {
    SCOPED_TRACE(count);
    auto array = CreateObjectArray();
    for (int k = 0; k < 5; ++k) array->AddInt32(k);
    array->AddInt32(count);
    array->AddString("/p");
    array->AddBool(true);
    ISdkManager::ScanReport back;
    const uint32_t end = UnpackScanReport(*array, 0, back);
    EXPECT_LE(back.deletedFiles.size(), 1u);
    // The returned position stays inside the array and past the header, count, any paths read and
    // success.
    EXPECT_GE(end, 7u + back.deletedFiles.size());
    EXPECT_LE(end, array->GetCount());
    EXPECT_TRUE(back.keptFiles.empty());
  }
}

TEST(ServiceRecords, ThreatInfoRoundTripsEveryField) {
  auto array = CreateObjectArray();
  const ISdkManager::ThreatInfo sent = SampleThreat();
  PackThreatInfo(sent, *array);
  // 13 elements, the detect record's five values among them.
  ASSERT_EQ(13u, array->GetCount());
  ISdkManager::ThreatInfo back;
  UnpackThreatInfo(*array, 0, back);
  EXPECT_EQ(sent.scanEvent, back.scanEvent);
  EXPECT_EQ(sent.fileName, back.fileName);
  EXPECT_EQ(sent.scanResult, back.scanResult);
  EXPECT_EQ(sent.objectName, back.objectName);
  EXPECT_EQ(sent.isArchive, back.isArchive);
  EXPECT_EQ(sent.fileSize, back.fileSize);
  EXPECT_EQ(sent.errorCode, back.errorCode);
  EXPECT_EQ(sent.initiator, back.initiator);
  EXPECT_EQ(sent.detect.virusName, back.detect.virusName);
  EXPECT_EQ(sent.detect.categories, back.detect.categories);
  EXPECT_EQ(sent.detect.recId, back.detect.recId);
  EXPECT_EQ(sent.detect.verdictType, back.detect.verdictType);
  EXPECT_EQ(sent.detect.verdictDanger, back.detect.verdictDanger);
}

TEST(ServiceRecords, MissingElementsReadAsDefaults) {
  auto empty = CreateObjectArray();
  ISdkManager::InitResult init;
  init.sdk = {5, "x", "y"};
  // Reading past the end of an empty array gives zeros and empty strings, overwriting the preset
  // values, and leaves the result invalid.
  UnpackInitResult(*empty, 0, init);
  EXPECT_FALSE(init.valid);
  for (const auto* s : {&init.sdk, &init.antivirus, &init.journal}) {
    EXPECT_EQ(0, s->code);
    EXPECT_EQ("", s->message);
    EXPECT_EQ("", s->details);
  }
  ISdkManager::UpdateReport update{1, 2, 3};
  UnpackUpdateReport(*empty, 0, update);
  EXPECT_EQ(0, update.initiator);
  EXPECT_EQ(0, update.result);
  EXPECT_EQ(0, update.basesDate);
}

TEST(ServiceRecords, EventsReadBackInSequence) {
  auto array = CreateObjectArray();
  const std::string infos[] = {"{}", "", "{\"path\":\"/x\"}"};
  // k % 2 makes isSuccess false, true, false across the three events.
  for (int k = 0; k < 3; ++k)
    PackJournalEvent(MakeEvent(k + 2, 1000u + k, k, k % 2, infos[k]), *array);
  // Five elements per event, three events.
  ASSERT_EQ(15u, array->GetCount());
  // Element 9 is the fifth element of the second event, its empty extended info.
  EXPECT_EQ(0u, array->GetBytes(9).size());
  uint32_t at = 0;
  for (int k = 0; k < 3; ++k) {
    // Preset with stale info so the empty second info must overwrite it.
    zemsdk::journal::Event back = MakeEvent(0, 0, 0, false, "stale");
    // Each read returns where the next event starts, five elements on.
    EXPECT_EQ(at + 5, UnpackJournalEvent(*array, at, back));
    at += 5;
    EXPECT_EQ(uint32_t(k + 2), uint32_t(back.type));
    EXPECT_EQ(1000u + k, back.start);
    EXPECT_EQ(k, back.initiator);
    EXPECT_EQ(k % 2 == 1, back.isSuccess);
    EXPECT_EQ(infos[k], std::string(back.extendedInfo.begin(), back.extendedInfo.end()));
  }
}

}  // namespace
}  // namespace records_test
