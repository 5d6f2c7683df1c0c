/*
 * Turns the typed journal records (scan report, detection, offline state, update index, update
 * result) into the JSON bytes kept in an event's extendedInfo, and parses them back. Every
 * document starts with its record's type id under "unique_id". A writer builds a tree with
 * NewTree, fills it with the matching Write*Fields and renders it with ToBytes. A parser checks
 * the nesting depth, reads the JSON, checks the id and fills a default record through Read*Fields.
 * Arbitrary byte strings travel as Base64, numbers are text in the C locale, and a scan report can
 * be trimmed to a byte limit with counts of the paths it drops.
 */
#include "app/journal/extended_info.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <locale>
#include <sstream>
#include <stdexcept>

// Boost's stream translator returns an optional that GCC 12 wrongly thinks
// may be read uninitialised (clang has no such warning).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "zemsdk/utils/crypto.h"

namespace app {
namespace journal {
namespace {

// Written first by NewTree and compared by ParseTree, so a document of one record kind is refused
// by another kind's parser.
constexpr char kUniqueId[] = "unique_id";

template <class T>
std::string Text(T value) {
  // Every value is stored as text, so the tree's default translator and the global locale never
  // format numbers.
  return std::to_string(value);
}

void PutText(ptree& tree, const char* key, const std::string& text) { tree.put(key, text); }

template <class T>
void PutNumber(ptree& tree, const char* key, T value) {
  PutText(tree, key, Text(value));
}

// Stored as "true" or "false", which Get<bool> reads back.
void PutBool(ptree& tree, const char* key, bool value) { PutText(tree, key, value ? "true" : "false"); }

// Base64 lets bytes that are not valid UTF-8, such as file names, pass through JSON unchanged.
void PutBase64(ptree& tree, const char* key, const std::string& bytes) {
  PutText(tree, key, zemsdk::utils::Base64Encode(bytes));
}

// Numbers read in the C locale: complete conversion, trailing blanks allowed.
template <class T>
T Get(const ptree& tree, const char* key) {
  // The classic locale keeps reading independent of the process-wide locale.
  boost::property_tree::stream_translator<char, std::char_traits<char>, std::allocator<char>, T> translator(
      std::locale::classic());
  // Throws ptree_bad_path when the key is missing and ptree_bad_data when the text does not
  // convert.
  return tree.get<T>(key, translator);
}

// Enumerations are written as unsigned numbers; the signed form is read
// too, so a negative value round-trips.
int32_t GetEnum(const ptree& tree, const char* key) {
  // Accepts the range from INT32_MIN to UINT32_MAX. For example "4294967295" and "-1" both give
  // -1.
  const int64_t value = Get<int64_t>(tree, key);
  if (value < INT32_MIN || value > int64_t{UINT32_MAX})
    throw boost::property_tree::ptree_bad_data("conversion of data to type \"int\" failed", tree.get<std::string>(key));
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

std::string GetBase64(const ptree& tree, const char* key) {
  // A missing key throws ptree_bad_path.
  return zemsdk::utils::Base64Decode(tree.get<std::string>(key));
}

// Valid UTF-8 unchanged; every byte that does not start or continue a valid
// sequence becomes U+FFFD.
std::string ValidUtf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    size_t len = 0;
    // lo and hi bound only the second byte; E0 and F0 refuse overlong forms, ED refuses surrogates
    // and F4 refuses code points above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      // Bytes C0, C1, F5 to FF and lone continuation bytes fall through with len 0 and are
      // replaced.
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // A sequence cut off by the end of the input also fails.
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char b = p[i + k];
      ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    }
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Advancing by one byte checks each following byte on its own. For example, a trailing E2 82
      // gives two U+FFFD.
      ++i;
    }
  }
  return out;
}

ptree NewTree(uint32_t typeId) {
  ptree tree;
  PutNumber(tree, kUniqueId, typeId);
  return tree;
}

ByteVector ToBytes(const ptree& tree) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  // Pretty-printed output, whose indentation and line breaks PathCost and kListsCost count on.
  boost::property_tree::write_json(out, tree, true);
  const std::string text = out.str();
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  // The document's bytes only, with no terminating NUL.
  return ByteVector(begin, begin + text.size());
}

// Boost's JSON reader recurses once per nesting level; a record nests two
// levels, so deeper input is refused before it can exhaust the stack.
constexpr int kMaxNesting = 32;

void CheckNesting(const ByteVector& bytes) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  // Brackets inside strings are not counted; the escape flag keeps a \" from ending a string.
  for (unsigned char c : bytes) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Thrown as json_parser_error, the same type read_json throws, so callers meet one error
      // kind for bad JSON.
      if (++depth > kMaxNesting) throw boost::property_tree::json_parser_error("nesting too deep", "", 0);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

// False for an empty document; throws "type mismatch" for another kind.
bool ParseTree(const ByteVector& bytes, uint32_t typeId, ptree& tree) {
  // The parsers then return a default-constructed record.
  if (bytes.empty()) return false;
  CheckNesting(bytes);
  std::istringstream in(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  boost::property_tree::read_json(in, tree);
  // A missing "unique_id" throws ptree_bad_path before the comparison.
  if (Get<uint32_t>(tree, kUniqueId) != typeId) throw std::runtime_error("type mismatch");
  return true;
}

}  // namespace

namespace {

// A list of paths, each Base64; an empty list is written as "".
void PutPathList(ptree& tree, const char* key, const std::vector<std::string>& paths) {
  if (paths.empty()) {
    // The reader's get_child over "" finds no children, so an empty list round-trips.
    PutText(tree, key, "");
    return;
  }
  ptree list;
  for (const std::string& path : paths) {
    ptree item;
    item.put_value(zemsdk::utils::Base64Encode(path));
    // Children with empty keys are written as a JSON array.
    list.push_back(ptree::value_type("", item));
  }
  tree.add_child(key, list);
}

std::vector<std::string> GetPathList(const ptree& tree, const char* key) {
  std::vector<std::string> paths;
  for (const auto& child : tree.get_child(key))
    paths.push_back(zemsdk::utils::Base64Decode(child.second.data()));
  return paths;
}

// What one path adds to the written document at most: its line of a list
// (the item's indent, quotes, comma and line end) around its Base64 text,
// in which every '/' is written escaped.
size_t PathCost(const std::string& path) {
  const std::string text = zemsdk::utils::Base64Encode(path);
  // write_json writes '/' as "\/", hence one extra byte per slash. Example: "ab" encodes to
  // "YWI=", costing 12 + 4 = 16.
  return 12 + text.size() + static_cast<size_t>(std::count(text.begin(), text.end(), '/'));
}

// What the two lists add besides their paths at most: a list's brackets in
// place of "", and the kept files' member line.
constexpr size_t kListsCost = 64;

uint32_t CountSum(uint64_t a, uint64_t b) {
  // Saturates instead of wrapping: 4294967295 + 5 gives 4294967295.
  return static_cast<uint32_t>(std::min<uint64_t>(a + b, UINT32_MAX));
}

// Takes the paths of `from` from its start while they fit in `room`
// (lessened by what they take); counts the others in `leftOut`.
void TakePaths(const std::vector<std::string>& from, size_t& room, std::vector<std::string>& to,
               uint32_t& leftOut) {
  size_t taken = 0;
  for (; taken < from.size(); ++taken) {
    const size_t cost = PathCost(from[taken]);
    // Stops at the first path that does not fit, even if later, shorter ones would, so what is
    // kept is always a leading run in order.
    if (cost > room) break;
    room -= cost;
  }
  to.assign(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(taken));
  leftOut = CountSum(leftOut, from.size() - taken);
}

}  // namespace

void WriteScanReportFields(ptree& tree, const ScanReportEvent& record) {
  PutNumber(tree, "reportTimestamp", record.reportTimestamp);
  PutNumber(tree, "scanTimeTotal", record.scanTimeTotal);
  PutNumber(tree, "filesScanned", record.filesScanned);
  PutNumber(tree, "threatsFound", record.threatsFound);
  // deletedFiles is always present, but keptFiles, countsKnown and the left-out counts are written
  // only when they differ from what ReadScanReportFields assumes for a missing key.
  PutPathList(tree, "deletedFiles", record.deletedFiles);
  PutNumber(tree, "failureType", static_cast<uint32_t>(record.failureType));
  PutNumber(tree, "batteryLevel", record.batteryLevel);
  if (!record.keptFiles.empty()) PutPathList(tree, "keptFiles", record.keptFiles);
  if (!record.countsKnown) PutBool(tree, "countsKnown", false);
  if (record.deletedFilesLeftOut != 0)
    PutNumber(tree, "deletedFilesLeftOut", record.deletedFilesLeftOut);
  if (record.keptFilesLeftOut != 0) PutNumber(tree, "keptFilesLeftOut", record.keptFilesLeftOut);
}

void WriteDetectFields(ptree& tree, const DetectEvent& record) {
  PutNumber(tree, "detectTimestamp", record.detectTimestamp);
  PutBool(tree, "isArchive", record.isArchive);
  PutBase64(tree, "fileName", record.fileName);
  PutNumber(tree, "zemScanEvent", record.zemScanEvent);
  PutNumber(tree, "zemResult", record.zemResult);
  PutBase64(tree, "objectName", record.objectName);
  PutNumber(tree, "fileSize", record.fileSize);
  PutNumber(tree, "errorCode", record.errorCode);
  PutBase64(tree, "detectCategories", record.detectCategories);
  PutNumber(tree, "detectRecId", record.detectRecId);
  PutBase64(tree, "detectVirusName", record.detectVirusName);
  PutNumber(tree, "detectVerdictType", record.detectVerdictType);
  PutNumber(tree, "detectVerdictDanger", record.detectVerdictDanger);
  // Left out when empty; the reader then yields an empty string.
  if (!record.linkTarget.empty()) PutBase64(tree, "linkTarget", record.linkTarget);
}

void WriteStayOfflineFields(ptree& tree, const StayOfflineEvent& record) {
  PutNumber(tree, "lastSuccessfulUpdate", record.lastSuccessfulUpdate);
}

void WriteUpdateSourceFields(ptree& tree, update_event::source_type::Enum sourceType,
                             const std::string& sourceUrl) {
  PutNumber(tree, "sourceType", static_cast<uint32_t>(sourceType));
  // Stored as plain text rather than Base64, so invalid bytes are replaced first and the reader
  // gets the replaced text.
  PutText(tree, "sourceUrl", ValidUtf8(sourceUrl));
}

void ReadScanReportFields(const ptree& tree, ScanReportEvent& record) {
  record.reportTimestamp = Get<uint64_t>(tree, "reportTimestamp");
  record.scanTimeTotal = Get<uint64_t>(tree, "scanTimeTotal");
  record.filesScanned = Get<uint32_t>(tree, "filesScanned");
  record.threatsFound = Get<uint32_t>(tree, "threatsFound");
  record.deletedFiles = GetPathList(tree, "deletedFiles");
  record.failureType = static_cast<scan_event::failure_type::Enum>(GetEnum(tree, "failureType"));
  record.batteryLevel = Get<int32_t>(tree, "batteryLevel");
  // Cleared so a missing key leaves no earlier contents in the record.
  record.keptFiles.clear();
  if (tree.count("keptFiles") != 0) record.keptFiles = GetPathList(tree, "keptFiles");
  // A missing key means true.
  record.countsKnown = tree.count("countsKnown") == 0 || Get<bool>(tree, "countsKnown");
  record.deletedFilesLeftOut =
      tree.count("deletedFilesLeftOut") != 0 ? Get<uint32_t>(tree, "deletedFilesLeftOut") : 0;
  record.keptFilesLeftOut =
      tree.count("keptFilesLeftOut") != 0 ? Get<uint32_t>(tree, "keptFilesLeftOut") : 0;
}

void ReadDetectFields(const ptree& tree, DetectEvent& record) {
  record.detectTimestamp = Get<uint64_t>(tree, "detectTimestamp");
  record.isArchive = Get<bool>(tree, "isArchive");
  record.fileName = GetBase64(tree, "fileName");
  record.zemScanEvent = Get<uint32_t>(tree, "zemScanEvent");
  record.zemResult = Get<uint32_t>(tree, "zemResult");
  record.objectName = GetBase64(tree, "objectName");
  record.fileSize = Get<uint32_t>(tree, "fileSize");
  record.errorCode = Get<int32_t>(tree, "errorCode");
  record.detectCategories = GetBase64(tree, "detectCategories");
  record.detectRecId = Get<int32_t>(tree, "detectRecId");
  record.detectVirusName = GetBase64(tree, "detectVirusName");
  record.detectVerdictType = Get<int32_t>(tree, "detectVerdictType");
  record.detectVerdictDanger = Get<int32_t>(tree, "detectVerdictDanger");
  record.linkTarget = tree.count("linkTarget") != 0 ? GetBase64(tree, "linkTarget") : std::string();
}

void ReadStayOfflineFields(const ptree& tree, StayOfflineEvent& record) {
  record.lastSuccessfulUpdate = Get<uint64_t>(tree, "lastSuccessfulUpdate");
}

void ReadUpdateSourceFields(const ptree& tree, update_event::source_type::Enum& sourceType,
                            std::string& sourceUrl) {
  sourceType = static_cast<update_event::source_type::Enum>(GetEnum(tree, "sourceType"));
  sourceUrl = tree.get<std::string>("sourceUrl");
}

ByteVector SerializeScanReportExtendedInfo(const ScanReportEvent& record) {
  ptree tree = NewTree(ScanReportEvent::kTypeId);
  WriteScanReportFields(tree, record);
  return ToBytes(tree);
}

ByteVector SerializeScanReportExtendedInfoWithin(const ScanReportEvent& record, size_t size) {
  // The record without files, every one counted as left out: a cut of the
  // lists writes no larger counts.
  ScanReportEvent cut = record;
  cut.deletedFiles.clear();
  cut.keptFiles.clear();
  cut.deletedFilesLeftOut = CountSum(record.deletedFilesLeftOut, record.deletedFiles.size());
  cut.keptFilesLeftOut = CountSum(record.keptFilesLeftOut, record.keptFiles.size());
  // All files become left-out counts here, the largest counts the trimmed record can carry, so
  // this size bounds every part but the paths.
  const size_t bare = SerializeScanReportExtendedInfo(cut).size();
  // Too small even without paths: the empty result is stored as NULL.
  if (bare + kListsCost > size) return ByteVector();
  // Example: limit 1000 and bare size 400 leave 1000 - 400 - 64 = 536 bytes for paths.
  size_t room = size - bare - kListsCost;
  // The original counts are restored so TakePaths adds only the paths it drops.
  cut.deletedFilesLeftOut = record.deletedFilesLeftOut;
  cut.keptFilesLeftOut = record.keptFilesLeftOut;
  TakePaths(record.deletedFiles, room, cut.deletedFiles, cut.deletedFilesLeftOut);
  // Deleted files are served first; kept files get whatever room is left.
  TakePaths(record.keptFiles, room, cut.keptFiles, cut.keptFilesLeftOut);
  ByteVector bytes = SerializeScanReportExtendedInfo(cut);
  // The costs above are bounds: the document never exceeds them.
  return bytes.size() <= size ? bytes : ByteVector();
}

ByteVector SerializeDetectExtendedInfo(const DetectEvent& record) {
  ptree tree = NewTree(DetectEvent::kTypeId);
  WriteDetectFields(tree, record);
  return ToBytes(tree);
}

ByteVector SerializeStayOfflineExtendedInfo(const StayOfflineEvent& record) {
  ptree tree = NewTree(StayOfflineEvent::kTypeId);
  WriteStayOfflineFields(tree, record);
  return ToBytes(tree);
}

ByteVector SerializeUpdateIndexExtendedInfo(const UpdateIndexEvent& record) {
  ptree tree = NewTree(UpdateIndexEvent::kTypeId);
  WriteUpdateSourceFields(tree, record.sourceType, record.sourceUrl);
  PutNumber(tree, "indexTimestamp", record.indexTimestamp);
  return ToBytes(tree);
}

ByteVector SerializeUpdateResultExtendedInfo(const UpdateResultEvent& record) {
  ptree tree = NewTree(UpdateResultEvent::kTypeId);
  WriteUpdateSourceFields(tree, record.sourceType, record.sourceUrl);
  PutNumber(tree, "failureType", static_cast<uint32_t>(record.failureType));
  PutNumber(tree, "updateResult", record.updateResult);
  // Written only when non-zero; the parser leaves the record's default when the key is absent.
  if (record.indexTimestamp != 0) PutNumber(tree, "indexTimestamp", record.indexTimestamp);
  return ToBytes(tree);
}

ScanReportEvent ParseScanReportExtendedInfo(const ByteVector& bytes) {
  ScanReportEvent record;
  ptree tree;
  // Empty bytes give the default record; a wrong type id throws std::runtime_error and malformed
  // JSON throws Boost's exceptions.
  if (ParseTree(bytes, ScanReportEvent::kTypeId, tree)) ReadScanReportFields(tree, record);
  return record;
}

DetectEvent ParseDetectExtendedInfo(const ByteVector& bytes) {
  DetectEvent record;
  ptree tree;
  if (ParseTree(bytes, DetectEvent::kTypeId, tree)) ReadDetectFields(tree, record);
  return record;
}

StayOfflineEvent ParseStayOfflineExtendedInfo(const ByteVector& bytes) {
  StayOfflineEvent record;
  ptree tree;
  if (ParseTree(bytes, StayOfflineEvent::kTypeId, tree)) ReadStayOfflineFields(tree, record);
  return record;
}

UpdateIndexEvent ParseUpdateIndexExtendedInfo(const ByteVector& bytes) {
  UpdateIndexEvent record;
  ptree tree;
  if (ParseTree(bytes, UpdateIndexEvent::kTypeId, tree)) {
    ReadUpdateSourceFields(tree, record.sourceType, record.sourceUrl);
    // Required for index records, unlike the optional one of update results.
    record.indexTimestamp = Get<uint64_t>(tree, "indexTimestamp");
  }
  return record;
}

UpdateResultEvent ParseUpdateResultExtendedInfo(const ByteVector& bytes) {
  UpdateResultEvent record;
  ptree tree;
  if (ParseTree(bytes, UpdateResultEvent::kTypeId, tree)) {
    ReadUpdateSourceFields(tree, record.sourceType, record.sourceUrl);
    record.failureType = static_cast<update_event::failure_type::Enum>(GetEnum(tree, "failureType"));
    record.updateResult = Get<uint32_t>(tree, "updateResult");
    if (tree.count("indexTimestamp") != 0)
      record.indexTimestamp = Get<uint64_t>(tree, "indexTimestamp");
  }
  return record;
}

std::string FormatElapsedTime(const ScanReportEvent& record) {
  const uint64_t t = record.scanTimeTotal;
  // The divisors are 3600, 60 and 1 times 10^7. Example: t = 37230000000 gives 1 hour, 62 % 60 = 2
  // minutes, 3723 % 60 = 3 seconds, so "1:02:03". Hours are not wrapped.
  const unsigned long long hours = t / 36000000000ull;
  const unsigned minutes = static_cast<unsigned>((t / 600000000ull) % 60);
  const unsigned seconds = static_cast<unsigned>((t / 10000000ull) % 60);
  char text[64];
  std::snprintf(text, sizeof text, "%llu:%02u:%02u", hours, minutes, seconds);
  return text;
}

}  // namespace journal
}  // namespace app
