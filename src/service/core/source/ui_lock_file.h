// The UI lock file: an exclusive advisory record lock on one file that the
// holding process keeps until it ends. Record locks belong to processes, so
// a second process sees the file as taken while the first one lives.
#pragma once

#include <string>

namespace service {

// Opens (creating, mode 0666) the lock file. Throws std::runtime_error
// "Failed to create/open lock file: <reason>[<errno>]".
int OpenUiLockFile(const std::string& path);

// Takes the write lock over the whole file on `fd`; false when another
// process holds it or fcntl fails. A path taken is unlinked at exit.
bool TakeUiLock(int fd, const std::string& path);

}  // namespace service
