// The signed trusted-roots file "qsv_roots.json".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "oxa/memory_io/memory_io.h"
#include "oxa/serialization/json_storage.h"
#include "oxa/system/datetime/posix/datetime.h"
#include "oxa/system/file/file_io.h"
#include "oxa/text/base64.h"
#include "zemsdk/qsv/qsv_purposes.h"
#include "zemsdk/qsv/trusted_root_provider.h"

namespace zemsdk {
namespace qsv {

namespace {

using crypto::qsv::ByteSpan;
using crypto::qsv::CertificateList;

// A member read as an integer; values of a non-numeric type read as 0.
[[nodiscard]] oxa::result_t ReadInteger(oxa::IStorage* node, const char* name, int64_t* out) {
  oxa::PropertyValue value;
  const oxa::result_t r = node->ReadValue(name, &value, nullptr);
  if (oxa::Failed(r)) return r;
  // Each integer tag is widened to int64_t; a failed read returns before `*out` is touched.
  switch (value.tag()) {
    case oxa::PropertyValue::kInt8:
      *out = value.Get<int8_t>();
      break;
    case oxa::PropertyValue::kInt16:
      *out = value.Get<int16_t>();
      break;
    case oxa::PropertyValue::kInt32:
      *out = value.Get<int32_t>();
      break;
    case oxa::PropertyValue::kInt64:
      *out = value.Get<int64_t>();
      break;
    case oxa::PropertyValue::kUInt8:
      *out = value.Get<uint8_t>();
      break;
    case oxa::PropertyValue::kUInt16:
      *out = value.Get<uint16_t>();
      break;
    case oxa::PropertyValue::kUInt32:
      *out = value.Get<uint32_t>();
      break;
    case oxa::PropertyValue::kUInt64:
      *out = static_cast<int64_t>(value.Get<uint64_t>());
      break;
    case oxa::PropertyValue::kDouble: {
      const double d = value.Get<double>();
      *out = d > -9.2e18 && d < 9.2e18 ? static_cast<int64_t>(d) : 0;
      break;
    }
    // Strings, booleans and any other tag read 0 and still succeed.
    default:
      *out = 0;
  }
  return oxa::kOk;
}

[[nodiscard]] oxa::result_t OpenNode(oxa::IStorage* parent, const char* name,
                                     oxa::intrusive_ptr<oxa::IStorage>* node) {
  return parent->OpenNode(name, node->Ref());
}

// The text of a string element: 0, kErrInvalidArgument for a character
// above 127, kErrUnexpected when the element is no string.
[[nodiscard]] oxa::result_t AsciiOf(const oxa::PropertyValue& value, oxa::types::string_t* text) {
  // An 8-bit string is copied as is and checked by the loop at the end; a 16-bit string is checked
  // per character as it is copied.
  if (value.tag() == oxa::PropertyValue::kString8) {
    *text = value.string8();
  } else if (value.tag() == oxa::PropertyValue::kString16) {
    for (char16_t c : value.string16()) {
      if (c > 127) return oxa::kErrInvalidArgument;
      // Characters are appended, so `text` must start empty; ReadCertificates passes a fresh
      // string for each element.
      text->push_back(static_cast<char>(c));
    }
  } else {
    return oxa::kErrUnexpected;
  }
  for (char c : *text)
    if (static_cast<unsigned char>(c) > 127) return oxa::kErrInvalidArgument;
  return oxa::kOk;
}

struct BuildDate {
  int64_t year, month, day, hour, minute, second;
};

[[nodiscard]] oxa::result_t ReadBuildDate(oxa::IStorage* root, BuildDate* date) {
  oxa::intrusive_ptr<oxa::IStorage> node;
  // Each of the six members must be readable; the first failure is returned and leaves the rest of
  // `date` as it was.
  oxa::result_t r = OpenNode(root, "build-date", &node);
  if (oxa::Failed(r)) return r;
  const std::pair<const char*, int64_t*> fields[] = {
      {"year", &date->year}, {"month", &date->month},   {"day", &date->day},
      {"hour", &date->hour}, {"minute", &date->minute}, {"second", &date->second}};
  for (const auto& [name, value] : fields) {
    r = ReadInteger(node.get(), name, value);
    if (oxa::Failed(r)) return r;
  }
  // Month is 0..11 as std::tm counts it, and day is checked only against 1..31, not the month's
  // length, so {year 2023, month 1, day 31} passes.
  if (date->year < 0 || date->year > 2147483647 || date->month < 0 || date->month > 11 ||
      date->day < 1 || date->day > 31 || date->hour < 0 || date->hour > 23 || date->minute < 0 ||
      date->minute > 59 || date->second < 0 || date->second > 59)
    return oxa::kErrInvalidArgument;
  return oxa::kOk;
}

// Each element of "test-root-certificates" must be an ASCII Base64 string that decodes to at least
// one byte; the first bad element fails the whole read.
[[nodiscard]] oxa::result_t ReadCertificates(oxa::IStorage* root, CertificateList* out) {
  oxa::intrusive_ptr<oxa::IStorage> node;
  oxa::result_t r = OpenNode(root, "test-root-certificates", &node);
  if (oxa::Failed(r)) return r;
  uint32_t count = 0;
  r = node->GetValueCount(&count);
  if (oxa::Failed(r)) return r;
  for (uint32_t i = 0; i < count; ++i) {
    oxa::PropertyValue value;
    r = node->ReadValueByIndex(i, &value, nullptr);
    if (oxa::Failed(r)) return r;
    oxa::types::string_t text;
    r = AsciiOf(value, &text);
    if (oxa::Failed(r)) return r;
    oxa::types::byte_vector_t bytes;
    try {
      // An empty decoding counts as a failure too, and any exception from decoding becomes
      // kErrUnexpected.
      if (oxa::Failed(oxa::text::Base64Decode(text, bytes)) || bytes.empty())
        return oxa::kErrUnexpected;
    } catch (...) {
      return oxa::kErrUnexpected;
    }
    out->emplace_back(bytes.begin(), bytes.end());
  }
  return oxa::kOk;
}

// Days from midnight (UTC) of the build day to the check time, truncated
// toward zero; false when a conversion fails.
bool AgeInDays(const BuildDate& date, int64_t checkTime, int64_t* days) {
  try {
    std::tm tm{};
    tm.tm_year = static_cast<int>(date.year - 1900);
    tm.tm_mon = static_cast<int>(date.month);
    tm.tm_mday = static_cast<int>(date.day);
    tm.tm_hour = static_cast<int>(date.hour);
    tm.tm_min = static_cast<int>(date.minute);
    tm.tm_sec = static_cast<int>(date.second);
    // -1 leaves the daylight-saving decision to the conversion.
    tm.tm_isdst = -1;
    const int64_t built = oxa::datetime::posix::CalendarToTicks(tm);
    // Converting the build time back to a calendar and zeroing its time fields gives the start of
    // the build day.
    std::tm day = oxa::datetime::posix::TicksToCalendar(built);
    day.tm_hour = day.tm_min = day.tm_sec = 0;
    const int64_t midnight =
        oxa::datetime::FromPosixTime(oxa::datetime::posix::CalendarToTicks(day));
    *days = (checkTime - midnight) / oxa::datetime::kTicksPerDay;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// The whole file is read into memory, its signature is checked for the roots-file purpose, the
// stream is cut to the signed part and parsed as JSON, and version, build date, certificates and
// age are checked. `out` changes only when all of this succeeds.
oxa::result_t LoadTrustedRootsFile(crypto::qsv::service::IQsvSignatureVerifier* verifier,
                                   const std::string& path, int64_t checkTime,
                                   CertificateList* out) {
  if (verifier == nullptr || out == nullptr) return oxa::kErrInvalidArgument;
  static_cast<void>(oxa::datetime::posix::ToPosixTime(checkTime));  // throws before 1601

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return oxa::ErrnoToResultCode(static_cast<unsigned>(errno));
  oxa::intrusive_ptr<oxa::IIO> file = oxa::detail::CreateFileIO(fd);
  oxa::intrusive_ptr<oxa::IIO> memory = oxa::memory_io::CreateMemoryIO();
  // Copies in 32 KiB chunks until a read yields 0 bytes; a short write into memory fails the load.
  for (;;) {
    uint8_t buffer[0x8000];
    uint32_t count = 0;
    oxa::result_t r = file->Read(buffer, sizeof(buffer), &count);
    if (oxa::Failed(r)) return r;
    if (count == 0) break;
    uint32_t written = 0;
    r = memory->Write(buffer, count, &written);
    if (oxa::Failed(r)) return r;
    if (written != count) return oxa::kErrUnspecifiedError;
  }

  oxa::intrusive_ptr<crypto::qsv::service::IQsvSignatureVerificationResult> result;
  oxa::result_t r = verifier->Verify(
      memory.get(), ByteSpan{std::begin(kRootsFilePurpose), std::end(kRootsFilePurpose)},
      result.Ref());
  if (oxa::Failed(r)) return r;
  uint64_t signedLength = 0;
  r = result->GetSignedPartLength(&signedLength);
  if (oxa::Failed(r)) return r;
  // The result is released before the stream it describes is rewound and truncated.
  result.reset();
  uint64_t position = 0;
  r = memory->Seek(0, 0, &position);
  if (oxa::Failed(r)) return r;
  // Truncating to the signed length means the parser sees only the signed bytes; anything after
  // them is dropped.
  r = memory->SetSize(signedLength);
  if (oxa::Failed(r)) return r;

  oxa::intrusive_ptr<oxa::Object<services::JsonStorageFactory>> factory =
      oxa::MakeObject<services::JsonStorageFactory>();
  oxa::intrusive_ptr<oxa::IStorage> root;
  r = factory->LoadStorage(memory.get(), true, nullptr, root.Ref());
  if (oxa::Failed(r)) return r;

  oxa::intrusive_ptr<oxa::IStorage> version;
  r = OpenNode(root.get(), "version", &version);
  if (oxa::Failed(r)) return r;
  // Both members must be readable integers; their values are not checked.
  for (const char* name : {"major", "minor"}) {
    int64_t value = 0;
    r = ReadInteger(version.get(), name, &value);
    if (oxa::Failed(r)) return r;
  }
  BuildDate date{};
  r = ReadBuildDate(root.get(), &date);
  if (oxa::Failed(r)) return r;
  CertificateList certificates;
  r = ReadCertificates(root.get(), &certificates);
  if (oxa::Failed(r)) return r;

  int64_t days = 0;
  if (!AgeInDays(date, checkTime, &days)) return oxa::kErrUnexpected;
  // A day of -1 is still accepted, so the check time may fall up to a day before the build day's
  // midnight; -2 or less fails, as does an age over kRootsFileMaxAgeDays.
  if (days < -1) return oxa::kErrLessThan;
  if (days > kRootsFileMaxAgeDays) return oxa::kErrMoreThan;
  // Swapping hands over the parsed list without copying and leaves the caller's old contents in
  // the local.
  out->swap(certificates);
  return oxa::kOk;
}

}  // namespace qsv
}  // namespace zemsdk
