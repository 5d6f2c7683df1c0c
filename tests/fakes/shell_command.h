// Runs a command line through the shell for tests that check against an
// independent reference (sqlite3, python3 ...).
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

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

// Standard output of a command that must succeed: throws std::runtime_error
// naming the command when it does not exit with 0, so a broken reference
// tool fails the test instead of yielding an empty expectation.
inline std::string ShellOutput(const std::string& command) {
  CommandResult r = RunShell(command, false);
  if (r.status != 0)
    throw std::runtime_error("command failed (" + std::to_string(r.status) + "): " + command);
  return std::move(r.output);
}

}  // namespace fakes
