// Runs a command line through the shell for tests that check against an
// independent reference (sqlite3, python3 ...).
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace fakes {

// Exit status (-1 when the command did not exit normally), the output and
// the signal that ended the shell (0 when none did; a command started with
// `exec` is the shell).
struct CommandResult {
  int status;
  std::string output;
  int signal = 0;
};

// The output holds standard error too unless `with_stderr` is false (for
// output that is parsed). Throws std::runtime_error when the shell cannot
// be started.
inline CommandResult RunShell(const std::string& command, bool with_stderr = true) {
  FILE* p = popen((with_stderr ? command + " 2>&1" : command).c_str(), "r");
  if (p == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out,
          WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

}  // namespace fakes
