#include "oxa/system/file/create_directories.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "oxa/system/file/file_status.h"
#include "oxa/system/file/long_path.h"
#include "oxa/system/file/path.h"

namespace oxa {
namespace filesystem {

namespace {

// Cuts a working copy of the path at `end` for one system call and puts the
// saved character back afterwards.
class Part {
 public:
  Part(std::string& text, size_t end) : text_(text), end_(end), saved_(text[end]) { text_[end_] = '\0'; }
  ~Part() { text_[end_] = saved_; }
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;
  const char* c_str() const noexcept { return text_.c_str(); }

 private:
  std::string& text_;
  size_t end_;
  char saved_;
};

bool IsDirectoryFollowingLinks(const char* path) noexcept {
  LongPath target(path);
  if (Failed(target.result())) return false;
  FileStatus st;
  return ::fstatat64(target.dir_fd(), target.path(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

result_t CreateDirectories(const types::string_t& path, mode_t mode) {
  if (path.empty()) return kErrFileNotFound;
  std::string text(path.data(), path.size());
  const size_t length = text.size();

  // Going up: find the longest leading part that exists.
  size_t down_from = 0;
  for (size_t part_end = length;;) {
    FileStatus st;
    result_t r;
    {
      Part part(text, part_end);
      r = GetFileStatus(part.c_str(), &st);
      if (Succeeded(r)) {
        if (S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && IsDirectoryFollowingLinks(part.c_str()))) {
          down_from = part_end;
          break;
        }
        return kErrInvalidPathName;
      }
    }
    if (r != kErrFileNotFound && r != kErrPathNotFound) return r;
    const char* slash = FindLastSeparator(text.data(), text.data() + part_end);
    if (slash == nullptr) {
      down_from = 0;
      break;
    }
    size_t cut = static_cast<size_t>(slash - text.data());
    if (cut == 0) {
      if (part_end == 1) return r;  // the root itself is missing
      cut = 1;                      // keep the "/" of an absolute path
    }
    part_end = cut;
  }

  // Going down: create each missing part.
  for (size_t pos = down_from;;) {
    while (pos < length && text[pos] == '/') ++pos;
    if (pos == length) return kOk;
    size_t end = text.find('/', pos);
    if (end == std::string::npos) end = length;
    Part part(text, end);
    FileStatus st;
    if (Failed(GetFileStatus(part.c_str(), &st)) || !S_ISDIR(st.st_mode)) {
      if (::mkdir(part.c_str(), mode) != 0) {
        if (errno != EEXIST) return posix::LastErrorResult();
        const result_t r = GetFileStatus(part.c_str(), &st);
        if (Failed(r)) return r;
        if (!S_ISDIR(st.st_mode)) return kErrAlreadyExists;
      }
    }
    pos = end;
  }
}

}  // namespace filesystem
}  // namespace oxa
