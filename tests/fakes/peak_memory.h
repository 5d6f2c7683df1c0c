// The peak memory a step needs, measured in a child process so that nothing
// it allocates (or leaks) stays in the test.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <utility>

namespace fakes {

// Runs `step` in a forked child: the growth of the child's peak resident
// size in KiB and what `step` returned (0 or 1); {-1, -1} when the child did
// not report.
inline std::pair<long, int> PeakGrowthKiB(const std::function<bool()>& step) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, -1};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    long report[2] = {0, step() ? 1 : 0};
    getrusage(RUSAGE_SELF, &after);
    report[0] = after.ru_maxrss - before.ru_maxrss;
    const ssize_t n = write(fds[1], report, sizeof report);
    _exit(n == ssize_t(sizeof report) ? 0 : 1);
  }
  close(fds[1]);
  long report[2] = {-1, -1};
  const ssize_t n = pid > 0 ? read(fds[0], report, sizeof report) : 0;
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  if (n != ssize_t(sizeof report)) return {-1, -1};
  return {report[0], int(report[1])};
}

}  // namespace fakes
