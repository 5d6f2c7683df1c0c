// Programs of the build that a test starts (helper executables, the test
// executable itself for "threadsafe" death tests) are built for the target.
// Where the host cannot run them by itself (a cross build whose tests run
// under an emulator), the build names the command that runs them in
// VYL_EXEC_WRAPPER (e.g. "/usr/bin/qemu-arm -L /"), and tests put it in front
// of every such program. Unset, programs are started directly.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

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

// In a forked child: runs `command` so that a crash signal kills it (the
// sanitizers' own crash handlers would turn the death into an exit).
[[noreturn]] inline void ExecDyingBySignals(const std::vector<std::string>& command) {
  for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* old = getenv(name);
    setenv(name,
           ((old ? std::string(old) + ":" : std::string()) +
            "handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0")
               .c_str(),
           1);
  }
  std::vector<char*> argv;
  for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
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
