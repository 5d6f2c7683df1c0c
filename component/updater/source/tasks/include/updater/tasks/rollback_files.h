// "rollback.dat", "recovery.dat" and the key list "uaspubkeys.dat": their
// records, their framework binary encoding and the path helpers around them.
//
// The files hold exactly the bytes of the binary serializer (the key list a
// CRC trailer after them). Writing goes to a temporary file in the same
// folder, fsynced and renamed over the old one, mode 0600, so a crash leaves
// the old list or the new one, never a mix. Reading refuses an empty or
// damaged file as a whole: no partial list is ever handed out.
// The functions keep no state; distinct files may be used from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "oxa/metainfo/type_descriptor.h"
#include "oxa/object.h"
#include "oxa/types/string.h"
#include "oxa/types/vector.h"
#include "varno/base/nocase_string.h"

namespace updater {

using oxa::types::u16string_t;

struct RollbackFileInfo {
  static constexpr oxa::type_id_t kTypeId = 0x30733B35u;
  u16string_t filename;
  u16string_t relativeURLPath;
  u16string_t localPath;
  std::array<uint8_t, 16> md5{};
  oxa::types::vector_t<u16string_t> components;
  int32_t type = 0;
  int32_t replaceMode = 0;
  u16string_t updateDate;
  int32_t changeStatus = 0;
  bool isCatalogFile = false;
};

struct RollbackInfo {
  static constexpr oxa::type_id_t kTypeId = 0x4496ACB5u;
  int64_t basesDate = 0;  // 100 ns ticks since 1601-01-01 UTC
  oxa::types::vector_t<RollbackFileInfo> files;
};

namespace facade {

struct RsaKey {
  static constexpr oxa::type_id_t kTypeId = 0x8012648Fu;
  uint8_t number = 0;
  oxa::types::vector_t<uint8_t> key;
};

struct RsaKeyList {
  static constexpr oxa::type_id_t kTypeId = 0x8B526144u;
  oxa::types::vector_t<RsaKey> rsaKeys;
};

}  // namespace facade

inline constexpr char16_t kRollbackFileName[] = u"rollback.dat";
inline constexpr char16_t kRecoveryFileName[] = u"recovery.dat";
inline constexpr char16_t kKeyListFileName[] = u"uaspubkeys.dat";

// `path`, then "/" unless it is empty or ends with one, then `name`; an
// empty name leaves the path as it is.
u16string_t JoinPath(const u16string_t& path, const u16string_t& name);
u16string_t RecoveryFilePath(const u16string_t& folder);
// 0 when the path exists, kFalse when it or a folder of it is missing,
// any other failure's code.
[[nodiscard]] oxa::result_t CheckFileExists(const u16string_t& path) noexcept;
// 0 for an empty text or one the core's date parser refuses.
int64_t ParseBasesDate(const VARNO::NoCaseString& date) noexcept;

// The serializer's bytes of a described record, and the strict read back:
// bytes left over, a record cut short or bytes that do not encode the record
// read back exactly as written (a foreign layout) fail with kErrInvalidSize.
// The serializer and the allocator come from `locator`; the task records
// must have been registered (RegisterTaskRecordDescriptors).
[[nodiscard]] oxa::result_t SerializeRecord(oxa::IServiceLocator* locator, const void* record,
                                            const oxa::SerObjDescriptor* type,
                                            std::vector<uint8_t>& out) noexcept;
[[nodiscard]] oxa::result_t DeserializeRecord(oxa::IServiceLocator* locator,
                                              const std::vector<uint8_t>& bytes, void* record,
                                              const oxa::SerObjDescriptor* type) noexcept;

// "rollback.dat" in `folder`, creating the folder and its parents; an
// empty folder is kErrInvalidArgument.
[[nodiscard]] oxa::result_t WriteRollbackFile(oxa::IServiceLocator* locator,
                                              const u16string_t& folder,
                                              const RollbackInfo& info) noexcept;
// "recovery.dat" in the existing `folder`; an empty list writes nothing
// and answers kFalse.
[[nodiscard]] oxa::result_t WriteRecoveryFile(oxa::IServiceLocator* locator,
                                              const u16string_t& folder,
                                              const RollbackInfo& info) noexcept;
// Reads either list. A missing file gives the platform's code, an empty
// one kErrUnspecifiedError, a damaged one the serializer's code or
// kErrInvalidSize; `out` is emptied on any failure.
[[nodiscard]] oxa::result_t ReadRollbackInfoFile(oxa::IServiceLocator* locator,
                                                 const u16string_t& path,
                                                 RollbackInfo& out) noexcept;

// The key list with its CRC trailer (the CRC-32 of polynomial 0xEDB88320
// started at 0, no final inversion, least significant byte first).
[[nodiscard]] oxa::result_t WriteKeyListFile(oxa::IServiceLocator* locator, const u16string_t& path,
                                             const facade::RsaKeyList& keys) noexcept;
// kErrNotFound for a missing file, kErrUnspecifiedError for a short read or a
// CRC that does not match; `out` is emptied on any failure. With
// `shortIsEmpty` a file of 4 bytes or fewer reads as an empty list.
[[nodiscard]] oxa::result_t ReadKeyListFile(oxa::IServiceLocator* locator, const u16string_t& path,
                                            facade::RsaKeyList& out,
                                            bool shortIsEmpty = false) noexcept;

}  // namespace updater
