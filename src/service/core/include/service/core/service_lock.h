// One service at a time: the lock the service takes before it touches any
// socket or file, held until the process ends (the kernel lets it go however
// the process ends).
#pragma once

#include <sys/types.h>

#include <string>

namespace service {

enum class ServiceLockResult {
  kTaken,          // this process is the service
  kHeldByAnother,  // another process is; `holder` names it when known
  kFailed,         // the lock file cannot be opened or locked; errno tells why
};

// Opens (creates, 0600) the lock file at `path` and locks it without
// waiting. The holder writes its process id into the file; nothing else
// changes a file another process holds.
ServiceLockResult TakeServiceLock(const std::string& path, pid_t& holder);

}  // namespace service
