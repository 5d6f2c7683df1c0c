// The updater core's local file system: a file object for a path with
// existence, removal, renaming, linking, reading, writing and copying;
// folder creation, listing and removal; a stdio handle and a text-line
// stream. Failures are update result codes (result_codes.h) or false.
//
// Safety rules: listing and removal never follow symbolic links (entries are
// examined with lstat and removed with unlinkat beneath their folder's
// descriptor, so files behind a linked folder are not touched); new files
// are 0600 and new folders 0700, created without following a final link;
// replacing a file's content writes a temporary file in the same folder,
// fsyncs it and renames it over the target, so the old content stays until
// the new one is durable. Copies read the source to its end and fail when it
// yields fewer bytes than it had when opened.
//
// Paths are NoCaseString bytes handed to the system as they are; callers
// confine paths that come from outside. Objects are not synchronised; the
// functions are thread-safe for distinct paths.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "oxa/result_codes.h"
#include "varno/base/log.h"
#include "varno/base/nocase_string.h"
#include "varno/base/result_codes.h"

namespace VARNO {

// Owns a C FILE handle; closing twice is harmless.
class StdioFile {
 public:
  StdioFile() = default;
  explicit StdioFile(FILE* file) noexcept : file_(file) {}
  StdioFile(StdioFile&& other) noexcept : file_(other.file_) { other.file_ = nullptr; }
  StdioFile& operator=(StdioFile&& other) noexcept;
  StdioFile(const StdioFile&) = delete;
  StdioFile& operator=(const StdioFile&) = delete;
  ~StdioFile() { close(); }

  FILE* get() const noexcept { return file_; }
  bool isOpen() const noexcept { return file_ != nullptr; }
  // 0, or the errno of a failed flush or close.
  int close() noexcept;
  // Flushes the stream and fsyncs the file; false on failure.
  bool sync() noexcept;

 private:
  FILE* file_ = nullptr;
};

class LocalFile {
 public:
  // A path ending with '/' or '\' names a folder. `log` is borrowed.
  LocalFile(NoCaseString path, Log& log) : path_(std::move(path)), log_(&log) {}

  const NoCaseString& path() const noexcept { return path_; }
  // Readable by the effective user, or present but refused (EACCES).
  bool exists() const;
  bool isUnreadable() const;
  bool isFolder() const;
  // Size found by seeking to the end; 0 when the file cannot be opened.
  uint64_t size() const;
  // A missing path is a success; a folder is removed with rmdir, anything
  // else (a link too) with unlink.
  [[nodiscard]] UpdateResult remove() const;
  // Atomically replaces a target file; a target folder is removed first.
  [[nodiscard]] UpdateResult rename(const NoCaseString& target) const;
  // 1 when the target is a folder.
  [[nodiscard]] UpdateResult hardLink(const NoCaseString& target, bool sync) const;
  // fopen-style modes; writing modes never follow a final link and create
  // 0600 files.
  [[nodiscard]] UpdateResult open(const char* mode, StdioFile& out) const;
  // 27 when memory runs out; 18 when the file yields fewer bytes than its size.
  [[nodiscard]] UpdateResult readAll(std::vector<uint8_t>& out) const;
  // Replaces the file's content (temporary file, fsync, rename; with sync the
  // folder is fsynced too).
  [[nodiscard]] UpdateResult write(const void* data, size_t length, bool sync) const;
  [[nodiscard]] UpdateResult write(const std::vector<uint8_t>& data, bool sync) const {
    return write(data.data(), data.size(), sync);
  }
  // 3 when the source is missing, 18 when it names no file, 4 when the disk
  // is full; a folder target receives the source's file name.
  [[nodiscard]] UpdateResult copyTo(const NoCaseString& target, bool sync) const;
  bool getMode(mode_t& out) const;
  bool setModeAndOwner(mode_t mode, uid_t user, gid_t group) const;
  // Mode, owner and access and modification times, as a replaced file's are
  // put back on its successor.
  struct Attributes {
    mode_t mode = 0;
    uid_t user = 0;
    gid_t group = 0;
    struct timespec accessed {};
    struct timespec modified {};
  };
  bool getAttributes(Attributes& out) const;
  // Every attribute that can be set is set (an owner the process may not give
  // is left); false when any could not be.
  bool setAttributes(const Attributes& attributes) const;

 private:
  NoCaseString path_;
  Log* log_;
};

// remove(); when that fails, a path ending with ".locked" counts as removed,
// else the file is renamed to path + "." + UUID + ".locked".
[[nodiscard]] UpdateResult RemoveFileOrRenameLocked(const LocalFile& file);

// Copies a regular file into a new private file that then replaces the
// target. Framework result codes: kErrOutOfSpace when the disk is full,
// kErrInvalidSize when the source shrank while being read, kErrUnexpected for a
// write of 0 bytes, else errno-derived codes.
[[nodiscard]] oxa::result_t CopyFileContent(const NoCaseString& source, const NoCaseString& target, bool sync);

// fsync of a folder (its entries made durable); the errno's result code of a
// failed fsync (a folder that cannot be opened is taken as it is).
[[nodiscard]] UpdateResult SyncFolder(const NoCaseString& folder);

namespace detail {
// The operations of this file system that change it or make it durable.
enum class FileOp { create, write, fsync, rename, link, unlink, rmdir, mkdir };
// A test seam: every such operation asks the hook first (with the path when
// there is one). 0 lets it run; an errno fails it with that errno, so a
// test can make a disk fill or the process stop at any single step.
using FileOpHook = int (*)(FileOp op, const char* path, void* context);
void SetFileOpHook(FileOpHook hook, void* context) noexcept;
// 0, or the hook's errno (also left in errno).
int FileOpFault(FileOp op, const char* path) noexcept;

// CopyFileContent with a call after every block copied (total so far); the
// tests use it to change the source mid-way.
[[nodiscard]] oxa::result_t CopyFileContent(const NoCaseString& source, const NoCaseString& target, bool sync,
                                            const std::function<void(uint64_t)>& after_block);
}  // namespace detail

// Appends folder + name for files (and links), folder + name + "/" for
// sub-folders when `include_folders`, depth first in listing order. A folder
// that cannot be opened lists nothing; false only when the tree is deeper
// than 128 levels.
bool ListFolder(const NoCaseString& folder, std::vector<NoCaseString>& out, Log& log, bool include_folders);
// Removes a folder tree beneath the folder's descriptor, children first; a
// missing folder is a success. True when the folder itself is gone.
bool RemoveFolderRecursively(const NoCaseString& folder, Log& log);
// The same, renaming entries that cannot be removed as
// RemoveFileOrRenameLocked does.
bool RemoveFolderTreeOrRenameLocked(const NoCaseString& folder, Log& log);
// Removes what an interrupted write left in `folder` (and, when
// `recursive`, in the folders beneath it): regular files named as the
// temporary files of this updater's writes and copies ("<name>.tmp.XXXXXX")
// and, for each of `stateNames`, of a state file's durable rewrite
// ("<state name>.XXXXXX"), the X being what mkstemp puts there. Entries are
// looked at and removed beneath their folder's descriptor, never through a
// link; links, folders and other names stay. Answers how many were removed.
size_t RemoveLeftoverTemporaryFiles(const NoCaseString& folder,
                                    const std::vector<NoCaseString>& stateNames, bool recursive,
                                    Log& log);
// `path` with `tail` added to its file name, the name first cut (at a
// character, never inside one) so that it stays within NAME_MAX bytes: a
// temporary or kept name beside any file the file system takes.
NoCaseString NameBeside(const NoCaseString& path, const NoCaseString& tail);
// True when the folder exists or could be made with every missing parent.
bool CreateFolderRecursively(const NoCaseString& folder);
// mkdir with mode 0700: 0, kErrAlreadyExists when it exists, else errno-derived.
[[nodiscard]] oxa::result_t MakeFolder(const NoCaseString& folder);

// Writes a buffer through `stream`, opening `file` first ("a+b" when
// appending, else "wb") when the stream is closed. 18 for null data; a
// short write gives the errno's result code; length 0 writes nothing.
[[nodiscard]] UpdateResult WriteBufferToFile(const LocalFile& file, StdioFile& stream, const void* data,
                                             size_t length, bool append, Log& log);

// A text file read and written line by line.
class TextFileStream {
 public:
  explicit TextFileStream(Log& log) : log_(&log) {}
  // fopen-style mode; true when open.
  bool open(const NoCaseString& path, const char* mode);
  // Reads a line of at most 2047 bytes without its "\n"; true when the line
  // is empty (also at the end of the file).
  bool readLine(NoCaseString& line);
  // Writes the text and a "\n" unless it ends with one; nothing for "".
  void writeLine(const NoCaseString& text);
  // End of file, or a read or write error.
  bool failed() const;
  // Set by open, cleared by the first non-empty line read or written.
  bool isFresh() const noexcept { return fresh_; }
  void close() { file_.close(); }

 private:
  Log* log_;
  StdioFile file_;
  bool fresh_ = false;
};

}  // namespace VARNO
