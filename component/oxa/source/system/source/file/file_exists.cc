/*
 * Converts a UTF-16 path to native form and stats it without following a final link, so a dangling
 * link counts as present: kOk if present, kFalse if missing, other errors passed through.
 */
#include "oxa/system/file/file_exists.h"

#include "oxa/system/file/file_status.h"
#include "oxa/text/convert.h"

namespace oxa {
namespace filesystem {

result_t CheckFileExists(const types::u16string_t& path) {
  types::string_t native;
  const result_t converted = ToNativePath(path, native);
  if (Failed(converted)) return converted;
  FileStatus st;
  const result_t r = GetFileStatus(native.c_str(), &st);
  if (Succeeded(r)) return kOk;
  if (r == kErrFileNotFound || r == kErrPathNotFound) return kFalse;
  return r;
}

}  // namespace filesystem
}  // namespace oxa
