// Programs of the build that a test starts (helper executables, the test
// executable itself for "threadsafe" death tests) are built for the target.
// Where the host cannot run them by itself (a cross build whose tests run
// under an emulator), the build names the command that runs them in
// VYL_EXEC_WRAPPER (e.g. "/usr/bin/qemu-arm -L /"), and tests put it in front
// of every such program. Unset, programs are started directly.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

namespace fakes {

// The wrapper's words; its first is an absolute path (execv does not search).
inline std::vector<std::string> ExecWrapper() {
  const char* value = getenv("VYL_EXEC_WRAPPER");
  std::vector<std::string> words;
  std::istringstream in(value != nullptr ? value : "");
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The argument vector that starts `program` with `args`.
inline std::vector<std::string> WrappedCommand(const std::string& program,
                                               const std::vector<std::string>& args = {}) {
  std::vector<std::string> all = ExecWrapper();
  all.push_back(program);
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// The wrapper as the start of a shell command ("" when there is none); its
// words hold no characters the shell would interpret.
inline std::string ExecWrapperPrefix() {
  std::string prefix;
  for (const std::string& word : ExecWrapper()) prefix += word + " ";
  return prefix;
}

// Death tests that run in a fresh start of the test executable: the
// "threadsafe" style, its re-execution going through the wrapper.
inline void UseThreadsafeDeathTests() {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::string> wrapper = ExecWrapper();
  if (wrapper.empty()) return;
  std::vector<std::string> argv = ::testing::internal::GetArgvs();
  argv.insert(argv.begin(), wrapper.begin(), wrapper.end());
  ::testing::internal::SetInjectableArgvs(argv);
}

}  // namespace fakes
