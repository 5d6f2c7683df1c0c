// Opening and deleting the files a walk hands on.
//
// Consumers reach a file through the verified folder it was listed in (see
// verified_folder.h), never by its full path: a folder swapped for a symbolic
// link after the walk listed it cannot lead them outside the walked roots.
// Opening never follows a link in the last component (a link item is opened
// through OpenLinkTargetAt, and only the link is ever deleted), never blocks
// on a FIFO or device, and keeps only regular files. A file is deleted only while its
// name in that folder still is the object that was opened (same device and
// inode). All functions are thread-safe.
//
// A scan consumer does:
//   int fd; FileId scanned;
//   if (OpenItemFile(*item, &fd, &scanned) == 0) { ...scan fd...; close(fd); }
//   if (detected) error = DeleteItemFile(*item, scanned);
// The rename of another file into the name between the identity check and
// the unlink cannot be closed with POSIX calls; it stays inside the folder.
#pragma once

#include <cstdint>
#include <string>

#include "fs_multi_explorer/fs_explorer.h"
#include "fs_multi_explorer/verified_folder.h"

namespace fs_multi_explorer {

// How the descriptor of an opened file is handed over. Files are opened in
// non-blocking mode so that a FIFO swapped in never hangs the open.
enum class Blocking {
  kRestored,  // blocking mode restored (one more system call)
  // Left non-blocking: for a reader that restores blocking mode itself when a
  // read answers EAGAIN (RestoreBlocking), which only a file of a special
  // file system ever does, so that every other file saves the call.
  kLeftToReader,
};

// Opens the entry `name` of `folder` read-only. Returns 0 with `*fd` (close-on-
// exec, in the `blocking` mode, owned by the caller) and `*id` (the opened
// file's identity; may be null), or an error number: ELOOP for a symbolic
// link, EINVAL for anything that is not a regular file or a name that is not
// a single component, the folder's own errors (ESTALE when a folder on the way
// changed, see VerifiedFolder::Open), else the open error. `*size` (may be
// null) gets the file's size when it was opened.
[[nodiscard]] int32_t OpenRegularFileAt(const VerifiedFolder& folder, const std::string& name, int* fd,
                                        FileId* id, uint64_t* size = nullptr,
                                        Blocking blocking = Blocking::kRestored);

// Opens the target of the symbolic link `name` of `folder` as OpenRegularFileAt
// opens a file (read-only, never blocking, regular files only); `*id` gets the
// identity of the link itself, so that DeleteFileAt with it removes the link
// and never its target. ESTALE when the name no longer is a link; a dangling
// link gives ENOENT, a loop ELOOP, a target that is no regular file EINVAL.
[[nodiscard]] int32_t OpenLinkTargetAt(const VerifiedFolder& folder, const std::string& name,
                                       int* fd, FileId* id, uint64_t* size = nullptr,
                                       Blocking blocking = Blocking::kRestored);

// Deletes the entry `name` of `folder` if it still is the object `expected`.
// Returns 0, or an error number: ESTALE when the name now holds another
// object, EISDIR for a folder, ENOENT when it is gone, EINVAL for a name that
// is not a single component, the folder's own errors, else unlinkat's error.
[[nodiscard]] int32_t DeleteFileAt(const VerifiedFolder& folder, const std::string& name,
                                   const FileId& expected);

// OpenRegularFileAt (OpenLinkTargetAt for an item of the Link type) and
// DeleteFileAt for a walk item (its folder and name). Items without a folder
// (error items, initial objects, a root folder's own item) give EINVAL.
[[nodiscard]] int32_t OpenItemFile(const IFsExplorer::IFsItem& item, int* fd, FileId* id,
                                   uint64_t* size = nullptr,
                                   Blocking blocking = Blocking::kRestored);
[[nodiscard]] int32_t DeleteItemFile(const IFsExplorer::IFsItem& item, const FileId& expected);

// Restores blocking mode of `fd` when it is in non-blocking mode: true when
// it did (the read that answered EAGAIN is worth another try), false when
// the mode was blocking already or cannot be changed.
bool RestoreBlocking(int fd);

// Opens `path` as OpenRegularFileAt opens a name, following links in the
// leading components: only for paths the caller trusts (configured ones,
// tools); never for walked items. Returns the descriptor, or -1 with `*error`.
int OpenRegularFile(const std::string& path, int32_t* error);

}  // namespace fs_multi_explorer
