// oxa::filesystem::DirectoryEnumerator: a depth-first walk over a directory
// tree that keeps one open directory stream per level.
//
//   DirectoryEnumerator walk;
//   result_t r = walk.Start(root);           // Open + Push + descend
//   while (r == kOk) {
//     ... walk.CurrentName(), walk.CurrentPath() ...
//     r = walk.Advance();                    // kOk, kFalse at the end, or a failure
//   }
//
// Current entries, in directory-stream order level by level (no sorting):
// every entry that is not a directory, the "." and ".." entries of every
// directory, and directories that could not be opened. A directory that was
// descended into is not shown as an entry of its parent: the walk moves
// straight on to its first entry. Symbolic links are never followed.
// Levels below the root are opened relative to their parent's descriptor
// (O_NOFOLLOW), so paths of any length work and a folder swapped for a
// link during the walk is not entered.
//
// An enumerator belongs to one thread; it closes every open level when it
// is destroyed, whatever state the walk is in.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <deque>
#include <memory>

#include "oxa/result_codes.h"
#include "oxa/types/string.h"

namespace oxa {
namespace filesystem {

class DirectoryEnumerator {
 public:
  struct Frame {
    Frame() noexcept = default;
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    // Closes the stream (and with it its descriptor) when still open.
    ~Frame();

    DIR* dir = nullptr;
    // The last entry read; it belongs to the stream.
    struct dirent64* entry = nullptr;
    // The directory's path, always ending with '/'.
    types::string_t path;
  };

  struct Level {
    std::unique_ptr<Frame> frame;
    // The directory's path as it was built, without a trailing '/'.
    types::string_t path;
  };

  DirectoryEnumerator() = default;
  DirectoryEnumerator(const DirectoryEnumerator&) = delete;
  DirectoryEnumerator& operator=(const DirectoryEnumerator&) = delete;
  // Closes every open frame from the deepest to the root.
  ~DirectoryEnumerator();

  // Opens `path` (the current directory when empty) into `frame` and reads
  // its first entry: 0, kErrNotFound when the directory yields no entry, or
  // the errno translation. `no_follow` refuses a symbolic link as the last
  // component. Long paths are reached through openat chains.
  [[nodiscard]] static result_t Open(Frame& frame, const types::string_t& path, bool no_follow = false);
  // Makes `frame` the deepest level, with `path` as its level path.
  // REQUIRES: frame was opened by Open.
  void Push(std::unique_ptr<Frame> frame, types::string_t path);
  // Open, Push and descend as far as possible: afterwards the first entry
  // of the walk is current. Same results as Open.
  [[nodiscard]] result_t Start(const types::string_t& path, bool no_follow = false);

  // When the current entry of the deepest frame is a directory (not a link,
  // not "." or "..") that can be opened and read, pushes it and returns 1;
  // otherwise 0. Unreadable directories are skipped silently.
  int DescendIntoCurrent();

  enum class Step { kEntry, kLevelFinished, kEnd, kFailed };
  // One step of Advance: reads the next entry of the deepest level (kEntry,
  // after descending as far as possible), or finishes that level, closing
  // it and moving its record to `finished` (kLevelFinished, or kEnd when it
  // was the root), or reports a read failure in `failure` (kFailed).
  // REQUIRES: Depth() > 0; finished and failure not null.
  Step AdvanceStep(Level* finished, result_t* failure);
  // Moves to the next entry of the tree: 0 when an entry is current, 1
  // ("False") when the walk has ended, or the failure of a directory read
  // (the walk stops there).
  [[nodiscard]] result_t Advance();

  size_t Depth() const noexcept { return levels_.size(); }
  // REQUIRES: Depth() > 0.
  const Level& Deepest() const noexcept { return levels_.back(); }
  const char* CurrentName() const noexcept { return levels_.back().frame->entry->d_name; }
  // The descriptor of the deepest open directory.
  int DeepestFd() const noexcept;
  // The current entry's path: the deepest level path, '/' unless that is
  // empty or ends with one, then the entry's name.
  types::string_t CurrentPath() const;

 private:
  std::deque<Level> levels_;
};

// Joins a level path and an entry name as the walk builds child paths.
types::string_t JoinChildPath(const types::string_t& parent, const char* name);

}  // namespace filesystem
}  // namespace oxa
