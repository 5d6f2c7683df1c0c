// The long-path mechanism: reaching paths of 4096 bytes and more.
//
// The kernel refuses paths of PATH_MAX (4096) bytes and more. For such a
// path the leading directories are opened in chunks of at most 4095 bytes,
// each cut at a '/', each relative to the previous one; the at-style call
// (openat, fstatat, unlinkat, ...) then gets the deepest descriptor and the
// remaining tail. Shorter paths pass straight through with AT_FDCWD.
//
//   oxa::filesystem::LongPathRecord record;
//   result_t r = oxa::filesystem::detail::OpenLongPathPrefix(&record, path);
//   if (Succeeded(r)) ... fstatat(record.dir_fd, record.Path(), ...) ...
//   oxa::filesystem::ReleaseDirFd(&record);   // on every way out
//
// Records are plain data owned by the caller; no state is shared.
#pragma once

#include <cstdint>

#include "oxa/result_codes.h"

namespace oxa {
namespace filesystem {

// Paths shorter than this pass through unchanged.
constexpr uint32_t kLongPathLimit = 4096;

struct LongPathRecord {
  // The caller's own path when it is short; null when the tail in `buffer`
  // is to be used.
  const char* name = nullptr;
  // kLongPathLimit characters, owned; only for long paths.
  char* buffer = nullptr;
  // -1 before use, AT_FDCWD (-100) when no directory had to be opened,
  // else the deepest directory opened.
  int32_t dir_fd = -1;

  // The path to hand to the at-style call together with `dir_fd`.
  const char* Path() const noexcept { return name != nullptr ? name : buffer; }
};

namespace detail {
// Fills `record` for `path`: 0, kErrOutOfMemory when the buffer cannot be had,
// kErrFileNotFound when a 4096-byte window holds no '/', or the errno translation
// of a directory of the chain that cannot be opened. On failure nothing
// stays open. Release the record with ReleaseDirFd on every way out.
// REQUIRES: record != nullptr, path != nullptr; `path` outlives the record.
[[nodiscard]] result_t OpenLongPathPrefix(LongPathRecord* record, const char* path) noexcept;
}  // namespace detail

// Closes the directory descriptor unless it is -1 or AT_FDCWD, frees the
// buffer and resets the record.
void ReleaseDirFd(LongPathRecord* record) noexcept;

// Scoped form: opens in the constructor, releases in the destructor.
class LongPath {
 public:
  explicit LongPath(const char* path) noexcept : result_(detail::OpenLongPathPrefix(&record_, path)) {}
  ~LongPath() { ReleaseDirFd(&record_); }
  LongPath(const LongPath&) = delete;
  LongPath& operator=(const LongPath&) = delete;

  [[nodiscard]] result_t result() const noexcept { return result_; }
  int32_t dir_fd() const noexcept { return record_.dir_fd; }
  const char* path() const noexcept { return record_.Path(); }

 private:
  LongPathRecord record_;
  result_t result_;
};

}  // namespace filesystem
}  // namespace oxa
