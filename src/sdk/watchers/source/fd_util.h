// Descriptor helpers the watchers share.
#pragma once

#include <unistd.h>

namespace zemsdk {

// Closes fd when open and marks it closed.
inline void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace zemsdk
