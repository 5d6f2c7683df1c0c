/*
 * Checks the JSON documents that hold each journal event's extended info. These are round trips
 * for scan reports, detections, update index and update result records and stay-offline records,
 * plus size-bounded scan reports, parsers fed empty, mismatched or malformed input, and
 * elapsed-time text. Each record is written as one JSON object whose values are all JSON strings.
 * A unique_id that is fixed per record type leads the object, and the parsers use it to refuse
 * another type's document. File paths in deletedFiles and fileName travel as Base64, so any bytes
 * survive, while URLs are carried as JSON text. PythonView serves as an independent reader that
 * validates each document and shows its members in order.
 */
#include "app/journal/extended_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <fstream>
#include <stdexcept>

#include "journal_test_support.h"
#include "zemsdk/utils/crypto.h"

namespace app {
namespace journal {
namespace {

using journal_test::Bytes;
using journal_test::RunShell;
using journal_test::TempDir;

std::string Text(const ByteVector& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Python's json module checks the document and prints its members in order
// as key=value lines (the value re-encoded as JSON).
std::string PythonView(const TempDir& dir, const ByteVector& doc) {
  // The document is written byte for byte, so Python sees exactly what the serializer produced.
  const std::string path = dir / "doc.json";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(doc.data()), doc.size());
  // json.tool fails on anything that is not valid JSON; the status is checked, and on failure the
  // output and the document are shown.
  const auto tool = RunShell("python3 -m json.tool '" + path + "' >/dev/null");
  EXPECT_EQ(0, tool.status) << tool.output << Text(doc);
  // object_pairs_hook=list keeps members as ordered pairs, so order and any duplicate keys would
  // show; json.dumps re-quotes each value, so strings appear quoted and escaped.
  const auto view = RunShell(
      "python3 -c 'import json,sys; d=json.load(open(sys.argv[1], encoding=\"utf-8\"), "
      "object_pairs_hook=list); print(\"\\n\".join(k+\"=\"+json.dumps(v) for k,v in d))' '" + path + "'");
  EXPECT_EQ(0, view.status) << view.output;
  return view.output;
}

// A name with quotes, backslashes, a control byte, high bytes and an embedded zero; the zero and
// the tail are appended separately because a string literal would stop at the zero.
const std::string kOddName = std::string("dir/\"quoted\" \\name\x01\xff\xfe\xc3(") + std::string(1, '\0') + "end";

TEST(ExtendedInfo, ScanReportRoundTripAndLayout) {
  TempDir dir;
  ScanReportEvent in;
  in.reportTimestamp = 133000000000000000ull;
  in.scanTimeTotal = 36610000000ull;
  // 4294967295 is the largest 32-bit unsigned value, and it must survive as text.
  in.filesScanned = 4294967295u;
  in.threatsFound = 2;
  in.deletedFiles = {"/home/u/eicar.com", kOddName};
  // failureType and batteryLevel take values outside any named enumerator and below zero, and both
  // are checked on read-back.
  in.failureType = static_cast<scan_event::failure_type::Enum>(3);
  in.batteryLevel = -1;
  const ByteVector doc = SerializeScanReportExtendedInfo(in);
  // Numbers are written as quoted decimal strings, and the deleted paths are Base64-encoded in
  // input order, the odd name included.
  EXPECT_EQ(
      "unique_id=\"2332057000\"\nreportTimestamp=\"133000000000000000\"\nscanTimeTotal=\"36610000000\"\n"
      "filesScanned=\"4294967295\"\nthreatsFound=\"2\"\ndeletedFiles=[\"L2hvbWUvdS9laWNhci5jb20=\", \"" +
          zemsdk::utils::Base64Encode(kOddName) + "\"]\nfailureType=\"3\"\nbatteryLevel=\"-1\"\n",
      PythonView(dir, doc));
  const ScanReportEvent out = ParseScanReportExtendedInfo(doc);
  EXPECT_EQ(in.reportTimestamp, out.reportTimestamp);
  EXPECT_EQ(in.scanTimeTotal, out.scanTimeTotal);
  EXPECT_EQ(in.filesScanned, out.filesScanned);
  EXPECT_EQ(in.threatsFound, out.threatsFound);
  EXPECT_EQ(in.deletedFiles, out.deletedFiles);
  EXPECT_EQ(in.failureType, out.failureType);
  EXPECT_EQ(in.batteryLevel, out.batteryLevel);

  // No deleted files: the empty string, read back as an empty list.
  in.deletedFiles.clear();
  const ByteVector empty = SerializeScanReportExtendedInfo(in);
  EXPECT_NE(std::string::npos, PythonView(dir, empty).find("deletedFiles=\"\"\n"));
  EXPECT_TRUE(ParseScanReportExtendedInfo(empty).deletedFiles.empty());
}

// A record cut to a size: never larger, its lists kept from their start
// (deleted files first) and counted where cut, close to the size asked;
// whole (the same document) when it fits; nothing when even the record
// without files does not fit. The counts are written only where not 0, so
// an older reader reads the cut record as a record of fewer files.
TEST(ExtendedInfo, ScanReportCutToASize) {
  TempDir dir;
  ScanReportEvent in;
  in.reportTimestamp = 133000000000000000ull;
  in.filesScanned = 90000;
  in.threatsFound = 70;
  // Paths of every length up to 300 bytes, '/'-heavy and odd bytes among
  // them (Base64 of 0xff bytes is all '/', each written escaped).
  for (int i = 0; i < 60; ++i) {
    // Every third path is made only of 0xff bytes; path lengths grow by 5 bytes per index, so the
    // lines being cut differ in size.
    in.deletedFiles.push_back(i % 3 == 0
                                  ? std::string(5 * i, '\xff')
                                  : "/home/u/" + std::string(5 * i, 'a') + std::to_string(i));
  }
  in.keptFiles = {"/media/sdcard/kept.exe", kOddName, std::string(200, '\xff')};
  const ByteVector whole = SerializeScanReportExtendedInfo(in);
  // With room to spare, the bounded serializer returns exactly the unbounded document.
  EXPECT_EQ(whole, SerializeScanReportExtendedInfoWithin(in, whole.size() + 100));
  ScanReportEvent bare = in;
  bare.deletedFiles.clear();
  bare.keptFiles.clear();
  // bare is the smallest record a cut can give: no paths, with all 60 deleted and all 3 kept files
  // counted as left out.
  bare.deletedFilesLeftOut = 60;
  bare.keptFilesLeftOut = 3;
  const size_t bareSize = SerializeScanReportExtendedInfo(bare).size();
  // One byte below that size, the bounded serializer returns an empty result.
  EXPECT_TRUE(SerializeScanReportExtendedInfoWithin(in, bareSize - 1).empty());
  // The longest path's line, and what a list's brackets and name add.
  const size_t slack = 12 + 2 * 400 + 64;
  size_t cuts = 0;
  // Sizes run from the bare size to just past the whole size in steps of 97 bytes, so the cuts
  // fall at many points inside the paths' lines.
  for (size_t size = bareSize; size < whole.size() + 8; size += 97) {
    SCOPED_TRACE(size);
    const ByteVector doc = SerializeScanReportExtendedInfoWithin(in, size);
    // From 64 bytes over the bare size a document must be produced; below that, an empty result is
    // tolerated.
    if (size >= bareSize + 64) {
      ASSERT_FALSE(doc.empty());
    } else if (doc.empty()) {
      continue;
    }
    EXPECT_LE(doc.size(), size);
    const ScanReportEvent out = ParseScanReportExtendedInfo(doc);
    EXPECT_EQ(in.filesScanned, out.filesScanned);
    EXPECT_EQ(in.threatsFound, out.threatsFound);
    EXPECT_EQ(in.reportTimestamp, out.reportTimestamp);
    // The kept paths must be a prefix of each input list, and the kept paths plus the left-out
    // count must equal the input's count.
    ASSERT_LE(out.deletedFiles.size(), in.deletedFiles.size());
    EXPECT_TRUE(
        std::equal(out.deletedFiles.begin(), out.deletedFiles.end(), in.deletedFiles.begin()));
    EXPECT_EQ(in.deletedFiles.size(), out.deletedFiles.size() + out.deletedFilesLeftOut);
    ASSERT_LE(out.keptFiles.size(), in.keptFiles.size());
    EXPECT_TRUE(std::equal(out.keptFiles.begin(), out.keptFiles.end(), in.keptFiles.begin()));
    EXPECT_EQ(in.keptFiles.size(), out.keptFiles.size() + out.keptFilesLeftOut);
    if (out.deletedFilesLeftOut + out.keptFilesLeftOut != 0) {
      ++cuts;
      // A document that was cut must end within the slack of the limit, so the cutter does not
      // drop far more than it needs to.
      EXPECT_GT(doc.size() + slack, size) << "room left unused";
    }
  }
  // More than 100 of the tried sizes must actually cut, so the loop exercises the cutting path.
  EXPECT_GT(cuts, 100u);

  // The counts in the document, and only where not 0.
  ScanReportEvent deletedOnly = in;
  deletedOnly.keptFiles.clear();
  // 600 bytes over the bare size hold some but not all of the deleted paths, and there are no kept
  // files, so only deletedFilesLeftOut is non-zero.
  const ByteVector cut = SerializeScanReportExtendedInfoWithin(deletedOnly, bareSize + 600);
  const std::string view = PythonView(dir, cut);
  const ScanReportEvent out = ParseScanReportExtendedInfo(cut);
  ASSERT_GT(out.deletedFilesLeftOut, 0u);
  EXPECT_NE(std::string::npos,
            view.find("deletedFilesLeftOut=\"" + std::to_string(out.deletedFilesLeftOut) + "\"\n"));
  EXPECT_EQ(std::string::npos, view.find("keptFilesLeftOut"));
  // The uncut document carries neither count.
  EXPECT_EQ(std::string::npos, PythonView(dir, whole).find("LeftOut"));
  // A record cut before is cut again with its counts added up.
  const ScanReportEvent twice =
      ParseScanReportExtendedInfo(SerializeScanReportExtendedInfoWithin(out, bareSize + 64));
  // The earlier count plus the newly dropped paths still add up to the original 60.
  EXPECT_EQ(in.deletedFiles.size(), twice.deletedFiles.size() + twice.deletedFilesLeftOut);
  EXPECT_LT(twice.deletedFiles.size(), out.deletedFiles.size());
}

TEST(ExtendedInfo, DetectRoundTripsAnyBytes) {
  TempDir dir;
  DetectEvent in;
  in.detectTimestamp = 1;
  in.isArchive = true;
  in.fileName = kOddName;
  in.zemScanEvent = 7;
  // 0x80000000 sets the top bit of an unsigned field, and errorCode below takes the smallest
  // int32.
  in.zemResult = 0x80000000u;
  in.objectName = "archive.zip//inner/\xe4\xb8\xad.exe";
  in.fileSize = 68;
  in.errorCode = -2147483647 - 1;
  in.detectCategories = "";
  in.detectRecId = 42;
  in.detectVirusName = "EICAR-Test-File";
  in.detectVerdictType = -3;
  in.detectVerdictDanger = 2;
  const ByteVector doc = SerializeDetectExtendedInfo(in);
  const std::string view = PythonView(dir, doc);
  // The document opens with the detect type's unique_id and then its members in a fixed order; a
  // true flag is written as "true".
  EXPECT_EQ(0u, view.find("unique_id=\"3403910840\"\ndetectTimestamp=\"1\"\nisArchive=\"true\"\nfileName="));
  // The smallest int32 is written in full, and an empty category is written as an empty string.
  EXPECT_NE(std::string::npos, view.find("errorCode=\"-2147483648\"\ndetectCategories=\"\"\n"));
  const DetectEvent out = ParseDetectExtendedInfo(doc);
  EXPECT_EQ(in.detectTimestamp, out.detectTimestamp);
  EXPECT_TRUE(out.isArchive);
  EXPECT_EQ(in.fileName, out.fileName);
  EXPECT_EQ(in.zemScanEvent, out.zemScanEvent);
  EXPECT_EQ(in.zemResult, out.zemResult);
  EXPECT_EQ(in.objectName, out.objectName);
  EXPECT_EQ(in.fileSize, out.fileSize);
  EXPECT_EQ(in.errorCode, out.errorCode);
  EXPECT_EQ(in.detectCategories, out.detectCategories);
  EXPECT_EQ(in.detectRecId, out.detectRecId);
  EXPECT_EQ(in.detectVirusName, out.detectVirusName);
  EXPECT_EQ(in.detectVerdictType, out.detectVerdictType);
  EXPECT_EQ(in.detectVerdictDanger, out.detectVerdictDanger);
}

TEST(ExtendedInfo, UpdateAndOfflineRecords) {
  TempDir dir;
  UpdateIndexEvent index;
  index.sourceType = static_cast<update_event::source_type::Enum>(2);
  index.sourceUrl = "https://upd.example.org/a b/\"q\"?x=\\1&y=\xc3\xa9";
  // The largest uint64 must survive as text.
  index.indexTimestamp = 18446744073709551615ull;
  const ByteVector indexDoc = SerializeUpdateIndexExtendedInfo(index);
  EXPECT_EQ(
      "unique_id=\"1870853719\"\nsourceType=\"2\"\nsourceUrl=\"https://upd.example.org/a b/\\\"q\\\"?x=\\\\1&y=\\u00e9\"\n"
      "indexTimestamp=\"18446744073709551615\"\n",
      PythonView(dir, indexDoc));
  const UpdateIndexEvent indexOut = ParseUpdateIndexExtendedInfo(indexDoc);
  EXPECT_EQ(index.sourceType, indexOut.sourceType);
  EXPECT_EQ(index.sourceUrl, indexOut.sourceUrl);
  EXPECT_EQ(index.indexTimestamp, indexOut.indexTimestamp);

  UpdateResultEvent result;
  result.sourceType = static_cast<update_event::source_type::Enum>(1);
  // Bytes that are not UTF-8 cannot travel as JSON text: they become U+FFFD.
  result.sourceUrl = std::string("ftp://h/\xff\xc3(\xed\xa0\x80z");
  result.failureType = static_cast<update_event::failure_type::Enum>(5);
  // 0x8000004B is written unsigned as 2147483723, not as a negative int.
  result.updateResult = 0x8000004Bu;
  const ByteVector resultDoc = SerializeUpdateResultExtendedInfo(result);
  EXPECT_EQ(
      "unique_id=\"369652900\"\nsourceType=\"1\"\nsourceUrl=\"ftp://h/\\ufffd\\ufffd(\\ufffd\\ufffd\\ufffdz\"\n"
      "failureType=\"5\"\nupdateResult=\"2147483723\"\n",
      PythonView(dir, resultDoc));
  const UpdateResultEvent resultOut = ParseUpdateResultExtendedInfo(resultDoc);
  EXPECT_EQ("ftp://h/\xef\xbf\xbd\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz", resultOut.sourceUrl);
  EXPECT_EQ(result.failureType, resultOut.failureType);
  // A negative enumeration value is written unsigned and still reads back.
  result.failureType = static_cast<update_event::failure_type::Enum>(-2);
  EXPECT_EQ(result.failureType, ParseUpdateResultExtendedInfo(SerializeUpdateResultExtendedInfo(result)).failureType);
  // A value that is not a number makes the parser throw ptree_bad_data.
  EXPECT_THROW(ParseStayOfflineExtendedInfo(Bytes("{\"unique_id\": \"885220925\", \"lastSuccessfulUpdate\": \"-\"}")),
               boost::property_tree::ptree_bad_data);
  // sourceType 4294967296 is one above the largest 32-bit unsigned value and is refused rather
  // than wrapped.
  EXPECT_THROW(ParseUpdateIndexExtendedInfo(Bytes("{\"unique_id\": \"1870853719\", \"sourceType\": \"4294967296\", "
                                                  "\"sourceUrl\": \"\", \"indexTimestamp\": \"0\"}")),
               boost::property_tree::ptree_bad_data);
  EXPECT_EQ(result.updateResult, resultOut.updateResult);
  EXPECT_EQ(0u, resultOut.indexTimestamp);  // not written: a record as older versions wrote it
  // The bases a failure left in place, when known, follow the other fields.
  result.indexTimestamp = 133000000000000000ull;
  const ByteVector withBases = SerializeUpdateResultExtendedInfo(result);
  EXPECT_NE(std::string::npos,
            PythonView(dir, withBases)
                .find("updateResult=\"2147483723\"\nindexTimestamp=\"133000000000000000\"\n"));
  EXPECT_EQ(result.indexTimestamp, ParseUpdateResultExtendedInfo(withBases).indexTimestamp);

  StayOfflineEvent offline;
  offline.lastSuccessfulUpdate = 132000000000000001ull;
  const ByteVector offlineDoc = SerializeStayOfflineExtendedInfo(offline);
  EXPECT_EQ("unique_id=\"885220925\"\nlastSuccessfulUpdate=\"132000000000000001\"\n", PythonView(dir, offlineDoc));
  EXPECT_EQ(offline.lastSuccessfulUpdate, ParseStayOfflineExtendedInfo(offlineDoc).lastSuccessfulUpdate);
}

TEST(ExtendedInfo, ParsersOnEmptyForeignAndBrokenDocuments) {
  // An empty byte vector parses to a default record instead of throwing.
  const ByteVector none;
  EXPECT_EQ(0u, ParseScanReportExtendedInfo(none).filesScanned);
  EXPECT_TRUE(ParseScanReportExtendedInfo(none).deletedFiles.empty());
  EXPECT_FALSE(ParseDetectExtendedInfo(none).isArchive);
  EXPECT_EQ(0u, ParseStayOfflineExtendedInfo(none).lastSuccessfulUpdate);
  EXPECT_TRUE(ParseUpdateIndexExtendedInfo(none).sourceUrl.empty());
  EXPECT_EQ(0u, ParseUpdateResultExtendedInfo(none).updateResult);

  // A valid document of another record type is refused through its unique_id with a runtime_error
  // reading "type mismatch".
  const ByteVector scan = SerializeScanReportExtendedInfo(ScanReportEvent());
  try {
    ParseDetectExtendedInfo(scan);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("type mismatch", e.what());
  }
  // Text that is not JSON surfaces the property-tree JSON parser's own error.
  EXPECT_THROW(ParseScanReportExtendedInfo(Bytes("not json")), boost::property_tree::json_parser_error);
  // A missing member throws ptree_bad_path, and trailing non-digits throw ptree_bad_data, unlike
  // the trailing blank accepted below.
  EXPECT_THROW(ParseStayOfflineExtendedInfo(Bytes("{\"unique_id\": \"885220925\"}")),
               boost::property_tree::ptree_bad_path);
  EXPECT_THROW(ParseStayOfflineExtendedInfo(Bytes("{\"unique_id\": \"885220925\", \"lastSuccessfulUpdate\": \"12x\"}")),
               boost::property_tree::ptree_bad_data);
  // Nesting beyond any record's is refused before the recursive reader.
  EXPECT_THROW(ParseScanReportExtendedInfo(Bytes(std::string(100000, '['))), boost::property_tree::json_parser_error);
  EXPECT_THROW(ParseScanReportExtendedInfo(Bytes(std::string(40, '{'))), boost::property_tree::json_parser_error);
  // Hand-made layouts: "1" is true, trailing blanks are accepted.
  const DetectEvent hand = ParseDetectExtendedInfo(Bytes(
      "{\"unique_id\":\"3403910840\",\"detectTimestamp\":\"5 \",\"isArchive\":\"1\",\"fileName\":\"YQ==\","
      "\"zemScanEvent\":\"0\",\"zemResult\":\"0\",\"objectName\":\"\",\"fileSize\":\"0\",\"errorCode\":\"0\","
      "\"detectCategories\":\"\",\"detectRecId\":\"0\",\"detectVirusName\":\"\",\"detectVerdictType\":\"0\","
      "\"detectVerdictDanger\":\"0\"}"));
  EXPECT_TRUE(hand.isArchive);
  EXPECT_EQ(5u, hand.detectTimestamp);
  // fileName is decoded from Base64, so "YQ==" reads as "a".
  EXPECT_EQ("a", hand.fileName);
}

TEST(ExtendedInfo, FormatElapsedTimeKeepsWholeDays) {
  struct Case {
    uint64_t ticks;
    const char* text;
  };
  // A tick is 1/10^7 s, so 36610000000 ticks are 3661 s, shown as 1:01:01. Fractions of a second
  // are dropped, and hours are not folded into days. The largest value is 1844674407370 s, which
  // is 512409557 h 36 min 10 s, with no overflow.
  const Case cases[] = {
      {0, "0:00:00"},
      {9999999, "0:00:00"},
      {36610000000ull, "1:01:01"},
      {25ull * 36000000000ull, "25:00:00"},
      {(49ull * 3600 + 59 * 60 + 59) * 10000000ull + 9999999, "49:59:59"},
      {~0ull, "512409557:36:10"},
  };
  for (const Case& c : cases) {
    ScanReportEvent e;
    e.scanTimeTotal = c.ticks;
    EXPECT_EQ(c.text, FormatElapsedTime(e)) << c.ticks;
  }
}

}  // namespace
}  // namespace journal
}  // namespace app
