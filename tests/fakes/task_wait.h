// Where a thread of this process sleeps, as /proc tells it, for tests that
// must know a thread has reached a blocking call before they go on.
#pragma once

#include <fstream>
#include <string>

namespace fakes {

// Whether thread `tid` of this process sleeps in the kernel function `wait`
// (its wait channel, /proc/self/task/TID/wchan; a prefix, since the names
// change with the kernel's version). That holds under a user-mode emulator
// too, whose thread for it sleeps in the same host call, while its
// /proc/.../syscall shows the host's call number, not the guest's. Where the
// kernel hides the channel ("0"), the number of the call the thread is
// blocked in stands in: `call` or `other_call`.
inline bool SleepsIn(const std::string& tid, const std::string& wait, long call,
                     long other_call = -1) {
  const std::string task = "/proc/self/task/" + tid;
  std::ifstream channel(task + "/wchan");
  std::string name;
  if (std::getline(channel, name) && !name.empty() && name != "0")
    return name.compare(0, wait.size(), wait) == 0;
  std::ifstream syscall(task + "/syscall");
  long number = -1;
  return (syscall >> number) && (number == call || number == other_call);
}

}  // namespace fakes
