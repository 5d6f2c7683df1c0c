/*
 * Serves a read-only storage whose only item is the CRL provider's item name, opened from folder_
 * as an oxa IIO over a plain read-only descriptor.
 */
#include "zemsdk/qsv/crl_data_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "crypto/qsv/crl_provider/crl_provider.h"
#include "oxa/system/file/file_io.h"
#include "zemsdk/utils/files.h"

namespace zemsdk {

oxa::intrusive_ptr<storage::IDataStorage> QsvCrlDataStorage::Create(const std::string& folder) {
  return oxa::intrusive_ptr<storage::IDataStorage>(oxa::MakeObject<QsvCrlDataStorage>(folder));
}

oxa::result_t QsvCrlDataStorage::OpenItem(const oxa::types::u16string_t& name, uint32_t mode,
                                          oxa::IIO** stream) noexcept {
  // Only mode 0 is accepted; any other mode is refused as a write attempt.
  if (mode != 0) return oxa::kErrAccessDenied;
  const char* item = crypto::qsv::crl_provider::kCrlItemName;
  // Subtracting one drops the terminating NUL of the char array.
  const size_t length = sizeof(crypto::qsv::crl_provider::kCrlItemName) - 1;
  if (name.size() != length) return oxa::kErrNotFound;
  for (size_t i = 0; i < length; ++i)
    if (name[i] != static_cast<char16_t>(item[i])) return oxa::kErrNotFound;
  // The name is checked first, so an unknown name reports kErrNotFound even when stream is null.
  if (stream == nullptr) return oxa::kErrInvalidArgument;
  try {
    const std::string path = utils::JoinPath(folder_, item);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return oxa::ErrnoToResultCode(static_cast<unsigned>(errno));
    oxa::intrusive_ptr<oxa::IIO> io = oxa::detail::CreateFileIO(fd);
    *stream = io.Detach();
    return oxa::kOk;
  } catch (...) {
    // Any exception from building the path or the IIO is reported as out of memory.
    return oxa::kErrOutOfMemory;
  }
}

}  // namespace zemsdk
