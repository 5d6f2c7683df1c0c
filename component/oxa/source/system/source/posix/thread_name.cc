#include "oxa/posix/thread_name.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>

namespace oxa {
namespace posix {
namespace {

// The name this thread last got from SetThisThreadName. A new thread starts
// unknown (it carries its creator's name); a forked child's thread copies
// its parent thread's name and record together.
struct GivenName {
  bool known = false;
  char name[16] = {};
};
thread_local GivenName t_given_name;

}  // namespace

int SetThisThreadName(const char* name) noexcept {
  if (name == nullptr) return EINVAL;
  const size_t length = strnlen(name, sizeof t_given_name.name);
  if (length < sizeof t_given_name.name && t_given_name.known &&
      std::memcmp(t_given_name.name, name, length + 1) == 0) {
    return 0;
  }
  const int result = pthread_setname_np(pthread_self(), name);
  if (result == 0) {
    std::memcpy(t_given_name.name, name, length + 1);
    t_given_name.known = true;
  } else if (result != ERANGE) {
    t_given_name.known = false;  // whatever the name is now, it is not known
  }
  return result;
}

}  // namespace posix
}  // namespace oxa
