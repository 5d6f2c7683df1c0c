// Where native code may come from: a file and folder owned by the service's
// user (or root), not writable by group or others, reached through folders
// that nobody else can change. Checked on descriptors opened without
// following links, so what was checked is what gets loaded.
#pragma once

#include <string>

#include "zemsdk/engine/result_codes.h"

namespace zemsdk {
namespace engine {

// Opens `path` read-only after checking every folder on the way and the file
// itself. 0 with *fd set and *full the absolute path; kZemNotFound when
// something on the way is missing; kZemModuleLoadFailed with *why set when a folder or
// the file is not trusted. Since no one else can change a folder on the way,
// the absolute path names the checked file for as long as it is needed.
[[nodiscard]] ZemResult OpenTrustedModule(const char* path, int* fd, std::string* why,
                                          std::string* full);
// Whether the open descriptor `fd` is the file `trusted` (same device and inode).
bool SameFile(int fd, int trusted);

}  // namespace engine
}  // namespace zemsdk
