// Child process of the settings store tests: runs one job in a fresh process
// (a real restart, a process killed mid-commit, a size-limited save).
//   prefs_test_child every-kind PATH
//   prefs_test_child commit-loop PATH READY_FD
//   prefs_test_child save-big PATH protected|plaintext
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "preferences/preferences_change_set.h"
#include "preferences/preferences_registry.h"
#include "protected_preferences_storage.h"
#include "prefs_value_util.h"

namespace {

int EveryKind(const std::string& path) {
  hux::PreferencesChangeSet changes;
  for (const auto& entry : prefs_test::EveryKind()) changes.Set(entry.first, entry.second);
  changes.Commit(hux::GetPreferences(path));
  return 0;
}

// Commit i sets every "k" key to i, so a restored store must agree with itself.
[[noreturn]] void CommitLoop(const std::string& path, int ready_fd) {
  std::shared_ptr<hux::Preferences> store = hux::GetPreferences(path);
  for (long long i = 1;; ++i) {
    hux::PreferencesChangeSet changes;
    for (int k = 0; k < prefs_test::kLoopKeys; ++k) changes.Set("k" + std::to_string(k), i);
    changes.SetString("text", std::string(prefs_test::LoopTextSize(i), 'x'));
    if (i % 5 == 0) changes.Remove("odd");
    else changes.Set("odd", i);
    changes.Commit(store);
    if (i == 1) {
      const char byte = 1;
      if (::write(ready_fd, &byte, 1) != 1) ::_exit(2);
      ::close(ready_fd);
    }
  }
}

int SaveBig(const std::string& path, bool protect) {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{2000, 2000};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  const hux::PreferenceValueMap values{{"k", std::string(10000, 'z')}};
  try {
    if (protect) hux::ProtectedPreferencesStorage(path, "pa55word").Save(values);
    else hux::PlaintextPreferencesStorage(path).Save(values);
  } catch (const std::exception& e) {
    return 0;  // the expected failure
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string job = argc > 2 ? argv[1] : "";
  if (job == "every-kind") return EveryKind(argv[2]);
  if (job == "commit-loop" && argc > 3) CommitLoop(argv[2], std::atoi(argv[3]));
  if (job == "save-big" && argc > 3) return SaveBig(argv[2], std::strcmp(argv[3], "protected") == 0);
  std::fprintf(stderr, "usage: prefs_test_child every-kind|commit-loop|save-big ...\n");
  return 2;
}
