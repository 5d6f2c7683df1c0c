// Safe opening of a walked object for reading.
#pragma once

#include <cstdint>
#include <string>

namespace fs_multi_explorer {

// Opens `path` read-only without following a final symbolic link and without
// blocking (a FIFO or device never stalls the caller), and keeps the
// descriptor only when it is a regular file. Returns the descriptor
// (close-on-exec, blocking mode restored), or -1 with `*error` set: ELOOP for a
// symbolic link, EINVAL for anything that is not a regular file, else the
// open error.
int OpenRegularFile(const std::string& path, int32_t* error);

}  // namespace fs_multi_explorer
