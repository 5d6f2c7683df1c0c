/*
 * Persists updater task records, both rollback info and RSA key lists, as binary-serialized files
 * and reads them back with strict validation. Writers serialize through the service locator's
 * binary serializer, optionally append a little-endian CRC-32, and hand the bytes to a durable
 * file writer. Readers load the whole file, check the CRC when there is one, deserialize strictly,
 * and re-serialize to confirm the bytes round-trip. Paths arrive as UTF-16 and are converted to
 * native narrow strings before any file call. Also provides path joining, existence probing and
 * conversion of bases date text to 100-nanosecond ticks counted from 1601.
 */
#include "updater/tasks/rollback_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "durable_file.h"
#include "oxa/intrusive_ptr.h"
#include "oxa/serialization/binary_serializer.h"
#include "oxa/system/file/create_directories.h"
#include "text_forms.h"
#include "updater/tasks/record_descriptors.h"
#include "varno/index/file_info.h"

namespace updater {
namespace {

// Read back strictly: a record cut short is an error, not a shorter list.
constexpr uint32_t kStrictRead = 0x10000u;
// Owner read and write only, for every state file written here.
constexpr unsigned kStateFileMode = 0600;
// Seconds between the start of 1601 and the Unix epoch; together with kTicksPerSecond it turns
// Unix seconds into 100-nanosecond ticks counted from 1601.
constexpr int64_t kUnixEpochIn1601Seconds = 11644473600LL;
constexpr int64_t kTicksPerSecond = 10000000LL;

// Converts to the core's narrow text. An empty result, or one with an embedded NUL, is refused
// because c_str would hand the C file calls a shorter or empty name. A bad_cast from conversion
// becomes invalid argument, and any other exception becomes out of memory.
oxa::result_t NativePath(const u16string_t& path, std::string& out) noexcept {
  try {
    out = detail::ToCoreText(path).str();
    return out.empty() || out.find('\0') != std::string::npos ? oxa::kErrInvalidArgument : oxa::kOk;
  } catch (const std::bad_cast&) {
    return oxa::kErrInvalidArgument;
  } catch (...) {
    return oxa::kErrOutOfMemory;
  }
}

// Serializes the record with its registered descriptor and writes it durably. An unknown typeId
// yields a null descriptor, which SerializeRecord refuses. With withCrc, the CRC-32 of the
// serialized bytes is appended least significant byte first: a CRC of 0x11223344 adds bytes 44 33
// 22 11, and ReadKeyListFile reassembles it the same way.
oxa::result_t WriteRecordFile(oxa::IServiceLocator* locator, const std::string& path,
                              const void* record, oxa::type_id_t typeId, bool withCrc) noexcept {
  const oxa::SerObjDescriptor* type = FindTaskRecordDescriptor(typeId);
  std::vector<uint8_t> bytes;
  oxa::result_t r = SerializeRecord(locator, record, type, bytes);
  if (oxa::Failed(r)) return r;
  if (withCrc) {
    const uint32_t crc = VARNO::Crc32Update(0, bytes.data(), bytes.size());
    try {
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    } catch (...) {
      return oxa::kErrOutOfMemory;
    }
  }
  return detail::WriteFileDurably(path, bytes, kStateFileMode);
}

}  // namespace

// Inserts a single '/' only when the path is non-empty and does not already end with one; an empty
// name returns the path unchanged. Example: "a" and "b" give "a/b", "a/" and "b" give "a/b", and
// "" and "b" give "b".
u16string_t JoinPath(const u16string_t& path, const u16string_t& name) {
  u16string_t out = path;
  if (name.empty()) return out;
  if (!out.empty() && out[out.size() - 1] != u'/') out += u'/';
  out += name;
  return out;
}

u16string_t RecoveryFilePath(const u16string_t& folder) {
  return JoinPath(folder, kRecoveryFileName);
}

// Returns kOk when stat succeeds, kFalse when errno maps to file-not-found or path-not-found, and
// the mapped error otherwise, so callers can tell a missing file from an access failure.
oxa::result_t CheckFileExists(const u16string_t& path) noexcept {
  std::string native;
  const oxa::result_t r = NativePath(path, native);
  if (oxa::Failed(r)) return r;
  struct stat st {};
  if (::stat(native.c_str(), &st) == 0) return oxa::kOk;
  const oxa::result_t code = oxa::ErrnoToResultCode(static_cast<unsigned>(errno));
  return code == oxa::kErrFileNotFound || code == oxa::kErrPathNotFound ? oxa::kFalse : code;
}

// "01011970 0000" with or without its blank: the one valid date of zero seconds.
bool IsEpochText(const VARNO::NoCaseString& date) noexcept {
  // Only the year, month, day, hour and minute fields are compared; seconds are not checked.
  std::tm tm{};
  return date.toDateTime(tm) && tm.tm_year == 70 && tm.tm_mon == 0 && tm.tm_mday == 1 &&
         tm.tm_hour == 0 && tm.tm_min == 0;
}

// Returns 100-nanosecond ticks counted from 1601, or 0 for empty text or a date that cannot be
// parsed.
int64_t ParseBasesDate(const VARNO::NoCaseString& date) noexcept {
  if (date.empty()) return 0;
  // 64-bit calendar arithmetic: the device's time_t ends in 2038.
  const int64_t seconds = VARNO::DateTextToSeconds(date);
  // Zero is the refusal of an impossible date, unless the text is the epoch itself.
  if (seconds == 0 && !IsEpochText(date)) return 0;
  // Example: the epoch text gives 0 seconds, and (0 + 11644473600) * 10000000 = 116444736000000000
  // ticks.
  return (seconds + kUnixEpochIn1601Seconds) * kTicksPerSecond;
}

oxa::result_t SerializeRecord(oxa::IServiceLocator* locator, const void* record,
                              const oxa::SerObjDescriptor* type,
                              std::vector<uint8_t>& out) noexcept {
  // Cleared first so that a failure never leaves earlier content in out.
  out.clear();
  if (locator == nullptr || record == nullptr || type == nullptr) return oxa::kErrInvalidArgument;
  oxa::intrusive_ptr<oxa::IBinarySerializer> serializer;
  oxa::intrusive_ptr<oxa::IAllocator> allocator;
  // The allocator is fetched only after the serializer is found; both are needed because the
  // serializer allocates its output buffer from that allocator.
  oxa::result_t r = locator->GetInterface(oxa::IBinarySerializer::kIid, 0, serializer.Ref());
  if (oxa::Succeeded(r)) r = locator->GetInterface(oxa::IAllocator::kIid, 0, allocator.Ref());
  if (oxa::Failed(r)) return r;
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  r = serializer->Serialize(record, type, allocator.get(), &buffer, &size);
  if (oxa::Succeeded(r)) {
    try {
      out.assign(buffer, buffer + size);
    } catch (...) {
      r = oxa::kErrOutOfMemory;
    }
  }
  // The buffer goes back to the same allocator whether or not the copy into out succeeded.
  if (buffer != nullptr) allocator->Free(buffer);
  return r;
}

oxa::result_t DeserializeRecord(oxa::IServiceLocator* locator, const std::vector<uint8_t>& bytes,
                                void* record, const oxa::SerObjDescriptor* type) noexcept {
  if (locator == nullptr || record == nullptr || type == nullptr) return oxa::kErrInvalidArgument;
  // An empty byte vector is refused before any interface lookup.
  if (bytes.empty()) return oxa::kErrInvalidSize;
  oxa::intrusive_ptr<oxa::IBinarySerializer> plain;
  oxa::intrusive_ptr<oxa::IBinarySerializer2> serializer;
  oxa::result_t r = locator->GetInterface(oxa::IBinarySerializer::kIid, 0, plain.Ref());
  // The extended serializer is reached through the plain one, because only the extended interface
  // offers DeserializeEx with format flags.
  if (oxa::Succeeded(r)) r = plain->QueryInterface(oxa::IBinarySerializer2::kIid, serializer.Ref());
  if (oxa::Failed(r)) return r;
  oxa::SerObjectRef ref{record, type, nullptr};
  // kStrictRead makes a record that is cut short fail, instead of reading as a shorter list.
  oxa::BinarySerializerFormat format{kStrictRead, 0};
  oxa::BinaryInputRange range{bytes.data(), bytes.data() + bytes.size()};
  r = serializer->DeserializeEx(&ref, &format, &range, nullptr);
  if (oxa::Failed(r)) return r;
  if (static_cast<size_t>(range.end - range.begin) != bytes.size()) return oxa::kErrInvalidSize;
  // The reader takes a nested record cut short as read with its remaining
  // members unchanged; a file we wrote re-encodes to exactly its own bytes,
  // so anything else is damaged (or of a layout we do not know).
  std::vector<uint8_t> again;
  r = SerializeRecord(locator, record, type, again);
  if (oxa::Failed(r)) return r;
  return again == bytes ? oxa::kOk : oxa::kErrInvalidSize;
}

oxa::result_t WriteRollbackFile(oxa::IServiceLocator* locator, const u16string_t& folder,
                                const RollbackInfo& info) noexcept {
  // An empty folder is refused; otherwise the rollback file name is joined onto the folder.
  if (folder.empty()) return oxa::kErrInvalidArgument;
  try {
    std::string native;
    oxa::result_t r = NativePath(JoinPath(folder, kRollbackFileName), native);
    if (oxa::Failed(r)) return r;
    // The parent directory is everything before the last '/'. A path with no slash, or one whose
    // only slash is the leading root slash, has no creatable parent and is refused. The parent
    // tree is then created with mode 0700 before the write.
    const size_t slash = native.rfind('/');
    if (slash == std::string::npos || slash == 0) return oxa::kErrInvalidArgument;
    r = oxa::filesystem::CreateDirectories(oxa::types::string_t(native.substr(0, slash).c_str()),
                                           0700);
    if (oxa::Failed(r)) return r;
    // Rollback files carry no CRC trailer, unlike key lists.
    return WriteRecordFile(locator, native, &info, RollbackInfo::kTypeId, false);
  } catch (...) {
    return oxa::kErrOutOfMemory;
  }
}

oxa::result_t WriteRecoveryFile(oxa::IServiceLocator* locator, const u16string_t& folder,
                                const RollbackInfo& info) noexcept {
  // An empty file list writes nothing and reports kFalse. Unlike WriteRollbackFile, no directories
  // are created here.
  if (info.files.empty()) return oxa::kFalse;
  try {
    std::string native;
    const oxa::result_t r = NativePath(RecoveryFilePath(folder), native);
    if (oxa::Failed(r)) return r;
    return WriteRecordFile(locator, native, &info, RollbackInfo::kTypeId, false);
  } catch (...) {
    return oxa::kErrOutOfMemory;
  }
}

oxa::result_t ReadRollbackInfoFile(oxa::IServiceLocator* locator, const u16string_t& path,
                                   RollbackInfo& out) noexcept {
  try {
    // Reset first, and again on failure, so out is either a fully validated record or a default
    // one.
    out = RollbackInfo();
    std::string native;
    std::vector<uint8_t> bytes;
    oxa::result_t r = NativePath(path, native);
    if (oxa::Succeeded(r)) r = detail::ReadWholeFile(native, bytes);
    if (oxa::Failed(r)) return r;
    // A zero-length file is reported as an unspecified error.
    if (bytes.empty()) return oxa::kErrUnspecifiedError;
    r = DeserializeRecord(locator, bytes, &out, FindTaskRecordDescriptor(RollbackInfo::kTypeId));
    if (oxa::Failed(r)) out = RollbackInfo();
    return r;
  } catch (...) {
    return oxa::kErrOutOfMemory;
  }
}

oxa::result_t WriteKeyListFile(oxa::IServiceLocator* locator, const u16string_t& path,
                               const facade::RsaKeyList& keys) noexcept {
  try {
    std::string native;
    const oxa::result_t r = NativePath(path, native);
    if (oxa::Failed(r)) return r;
    // Key lists get the CRC trailer, which ReadKeyListFile verifies before deserializing.
    return WriteRecordFile(locator, native, &keys, facade::RsaKeyList::kTypeId, true);
  } catch (...) {
    return oxa::kErrOutOfMemory;
  }
}

oxa::result_t ReadKeyListFile(oxa::IServiceLocator* locator, const u16string_t& path,
                              facade::RsaKeyList& out, bool shortIsEmpty) noexcept {
  try {
    out = facade::RsaKeyList();
    oxa::result_t r = CheckFileExists(path);
    // Absence is turned from kFalse into kErrNotFound, so callers see it as a failure.
    if (r == oxa::kFalse) return oxa::kErrNotFound;
    if (oxa::Failed(r)) return r;
    std::string native;
    std::vector<uint8_t> bytes;
    r = NativePath(path, native);
    if (oxa::Succeeded(r)) r = detail::ReadWholeFile(native, bytes);
    if (oxa::Failed(r)) return r;
    // A file of four bytes or fewer cannot hold a trailer plus a record. With shortIsEmpty it
    // counts as an empty key list: kOk is returned and out is left default.
    if (bytes.size() <= 4) return shortIsEmpty ? oxa::kOk : oxa::kErrUnspecifiedError;
    const size_t body = bytes.size() - 4;
    uint32_t trailer = 0;
    // Reassembles the trailer least significant byte first, matching WriteRecordFile. If it does
    // not match the CRC of the body, the result is an unspecified error. The trailer is cut off
    // before deserializing.
    for (int i = 0; i < 4; ++i) trailer |= static_cast<uint32_t>(bytes[body + i]) << (8 * i);
    if (VARNO::Crc32Update(0, bytes.data(), body) != trailer) return oxa::kErrUnspecifiedError;
    bytes.resize(body);
    r = DeserializeRecord(locator, bytes, &out,
                          FindTaskRecordDescriptor(facade::RsaKeyList::kTypeId));
    if (oxa::Failed(r)) out = facade::RsaKeyList();
    return r;
  } catch (...) {
    return oxa::kErrOutOfMemory;
  }
}

}  // namespace updater
