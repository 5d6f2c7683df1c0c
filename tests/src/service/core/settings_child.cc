// A second process over the settings store of one folder:
//   service_settings_child SETTINGS_FOLDER set-async KEY VALUE   commit on the save thread, exit
//   service_settings_child SETTINGS_FOLDER set-kill KEY VALUE    commit, then SIGKILL itself
//   service_settings_child SETTINGS_FOLDER get KEY               print the int value (or "absent")
//   service_settings_child SETTINGS_FOLDER set-trigger KEY MS    commit a 64-bit value (a
//                                                                scheduler trigger), exit
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service/core/paths.h"
#include "service/core/settings.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string folder = argv[1];
  const std::string command = argv[2];
  const std::string key = argv[3];
  service::SetServicePaths(folder, folder);
  const auto store = service::OpenSettingsStore();
  if (command == "get") {
    if (!store->Contains(key)) {
      std::puts("absent");
    } else {
      std::printf("%d\n", service::settings::GetInt(*store, key, -12345));
    }
    return 0;
  }
  if (argc < 5) return 2;
  service::settings::ChangeSet changes;
  if (command == "set-trigger") {
    service::settings::SetInt64(changes, key, std::strtoull(argv[4], nullptr, 10));
    changes.Commit(store);
    return 0;
  }
  service::settings::SetInt(changes, key, std::atoi(argv[4]));
  if (command == "set-async") {
    changes.CommitAsync(store);
    return 0;  // the save thread writes what is queued at exit
  }
  if (command == "set-kill") {
    changes.Commit(store);
    ::kill(::getpid(), SIGKILL);
  }
  return 2;
}
