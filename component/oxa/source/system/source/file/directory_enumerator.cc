/*
 * Walks a directory tree depth-first, keeping a stack of levels, each with an open DIR stream, its
 * current entry and its path. Start opens the root and then descends while the current entry is an
 * enterable subdirectory, so the deepest level's current entry is always the one being reported.
 * AdvanceStep either reads the next entry of the deepest level or pops that level when it is
 * exhausted, which lets callers act on each finished folder. Advance simply skips those pops.
 * Below the root, folders are opened relative to their parent's descriptor and symbolic links are
 * never entered.
 */
#include "oxa/system/file/directory_enumerator.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "oxa/system/file/file_handle.h"
#include "oxa/system/file/long_path.h"
#include "oxa/system/file/path.h"

namespace oxa {
namespace filesystem {

namespace {

// Matches exactly "." and ".."; names such as "..x" or ".hidden" return false.
bool IsDotEntry(const char* name) noexcept {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Wraps an open directory descriptor into `frame` and reads the first entry.
[[nodiscard]] result_t AttachAndReadFirst(DirectoryEnumerator::Frame& frame, int fd) noexcept {
  // On success the DIR stream owns fd; on failure fd is closed here so it does not leak.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const result_t r = posix::LastErrorResult();
    static_cast<void>(oxa::detail::CloseFileDescriptor(fd));
    return r;
  }
  frame.dir = dir;
  // readdir64 returns null both at end and on error, so errno is cleared first to tell the two
  // apart.
  errno = 0;
  frame.entry = ::readdir64(dir);
  if (frame.entry == nullptr) {
    const int error = errno;
    ::closedir(frame.dir);
    frame.dir = nullptr;
    // A stream with no entries at all reports kErrNotFound; the stream is closed and frame.dir
    // reset so the Frame destructor does not close it again.
    return error == 0 ? kErrNotFound : ErrnoToResultCode(static_cast<unsigned>(error));
  }
  return kOk;
}

}  // namespace

DirectoryEnumerator::Frame::~Frame() {
  // closedir also closes the descriptor the stream wraps.
  if (dir != nullptr) ::closedir(dir);
}

DirectoryEnumerator::~DirectoryEnumerator() {
  while (!levels_.empty()) levels_.pop_back();
}

types::string_t JoinChildPath(const types::string_t& parent, const char* name) {
  types::string_t child(parent);
  AppendPathComponent(child, std::string_view(name));
  return child;
}

result_t DirectoryEnumerator::Open(Frame& frame, const types::string_t& path, bool no_follow) {
  // An empty path opens the current directory.
  frame.path = path.empty() ? types::string_t(".", path.get_allocator()) : path;
  int fd = -1;
  {
    LongPath target(frame.path.c_str());
    if (Failed(target.result())) return target.result();
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
    fd = ::openat(target.dir_fd(), target.path(), flags);
    if (fd < 0) return posix::LastErrorResult();
  }
  const result_t r = AttachAndReadFirst(frame, fd);
  if (Failed(r)) return r;
  // The trailing '/' is added only after a successful open, e.g. "a" becomes "a/" while "/" stays
  // "/".
  if (frame.path.back() != '/') frame.path.push_back('/');
  return kOk;
}

void DirectoryEnumerator::Push(std::unique_ptr<Frame> frame, types::string_t path) {
  levels_.push_back(Level{std::move(frame), std::move(path)});
}

result_t DirectoryEnumerator::Start(const types::string_t& path, bool no_follow) {
  auto frame = std::make_unique<Frame>();
  const result_t r = Open(*frame, path, no_follow);
  if (Failed(r)) return r;
  // The level keeps the caller's path, not frame.path, so CurrentPath joins names onto the text as
  // given.
  Push(std::move(frame), path);
  // Descends until the current entry is not one to enter; "." and ".." are reported like other
  // entries but never descended into.
  while (DescendIntoCurrent() != 0) {
  }
  return kOk;
}

int DirectoryEnumerator::DeepestFd() const noexcept { return ::dirfd(levels_.back().frame->dir); }

types::string_t DirectoryEnumerator::CurrentPath() const {
  return JoinChildPath(levels_.back().path, CurrentName());
}

// Returns 1 after pushing a level for a real subdirectory that opened and has a first entry.
// Otherwise it returns 0 and swallows any failure, so such an entry is reported without its
// contents.
int DirectoryEnumerator::DescendIntoCurrent() {
  const Level& level = levels_.back();
  // d_name points into the stream's buffer and stays valid only until the next readdir64 on that
  // stream.
  const char* name = level.frame->entry->d_name;
  if (IsDotEntry(name)) return 0;
  const int parent_fd = ::dirfd(level.frame->dir);
  struct ::stat64 st;
  if (::fstatat64(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return 0;

  types::string_t child_path = JoinChildPath(level.path, name);
  auto frame = std::make_unique<Frame>();
  frame->path = child_path;
  frame->path.push_back('/');
  // O_NOFOLLOW covers the gap after the fstatat check: if the name became a link in between, the
  // open fails and the entry is not entered.
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  if (Failed(AttachAndReadFirst(*frame, fd))) return 0;
  Push(std::move(frame), std::move(child_path));
  return 1;
}

// Returns kEntry when a new entry is current, or kLevelFinished when the deepest level ran out and
// was popped. After that pop, the parent's current entry still names the finished folder. kEnd
// means the root level was popped, and kFailed sets *failure on a read error without changing the
// stack.
DirectoryEnumerator::Step DirectoryEnumerator::AdvanceStep(Level* finished, result_t* failure) {
  Frame& frame = *levels_.back().frame;
  errno = 0;
  struct dirent64* entry = ::readdir64(frame.dir);
  if (entry != nullptr) {
    frame.entry = entry;
    while (DescendIntoCurrent() != 0) {
    }
    return Step::kEntry;
  }
  if (errno != 0) {
    *failure = posix::LastErrorResult();
    return Step::kFailed;
  }
  *finished = std::move(levels_.back());
  levels_.pop_back();
  // Resetting the frame closes the finished stream now, before the caller sees the step.
  finished->frame.reset();
  return levels_.empty() ? Step::kEnd : Step::kLevelFinished;
}

// Loops past level pops; returns kOk for the next entry and kFalse once the whole tree is
// exhausted.
result_t DirectoryEnumerator::Advance() {
  for (;;) {
    Level finished;
    result_t failure = kOk;
    switch (AdvanceStep(&finished, &failure)) {
      case Step::kEntry:
        return kOk;
      case Step::kLevelFinished:
        break;
      case Step::kEnd:
        return kFalse;
      case Step::kFailed:
        return failure;
    }
  }
}

}  // namespace filesystem
}  // namespace oxa
