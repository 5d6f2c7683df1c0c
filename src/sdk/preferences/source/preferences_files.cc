/*
 * Loads a store's values at start-up from the main file or its backup, after deleting temporaries
 * left by interrupted writes. A file that fails to read is renamed to a .damaged name, so a later
 * save neither overwrites nor deletes it. TryLoad turns each read error into a log entry and a
 * failed attempt; allocation failures still propagate. Symbolic links are resolved, so the renames
 * and the clean-up act on the real files.
 */
#include "preferences_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <exception>

#include "atomic_file.h"
#include "preferences_log.h"
#include "zemsdk/utils.h"

namespace hux {
namespace {

struct Attempt {
  bool ok = false;
  PreferenceValueMap values;
};

Attempt TryLoad(IPreferencesStorage& storage, const std::string& path) {
  Attempt attempt;
  try {
    storage.Load(attempt.values);
    attempt.ok = true;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    LogPreferencesEvent(PreferencesLogLevel::kError,
                        "cannot read " + path + ": " + e.what());
  } catch (...) {
    LogPreferencesEvent(PreferencesLogLevel::kError, "cannot read " + path);
  }
  return attempt;
}

}  // namespace

std::string MovePreferencesFileAside(const std::string& linkedPath) {
  // A linked file is moved aside where it lies; the link stays for the next save.
  const std::string path = ResolveSymlinks(linkedPath);
  std::string target = path + ".damaged";
  // Tries .damaged, then .damaged.1, .damaged.2 and so on. The search stops at .damaged.999
  // whether or not that name is taken.
  for (int n = 1; zemsdk::utils::FileExists(target) && n < 1000; ++n) {
    target = path + ".damaged." + std::to_string(n);
  }
  if (::rename(path.c_str(), target.c_str()) != 0) {
    LogPreferencesEvent(PreferencesLogLevel::kError, "cannot move " + path + " aside");
    return std::string();
  }
  SyncParentFolder(path);
  LogPreferencesEvent(PreferencesLogLevel::kWarning, "moved unreadable " + path + " to " + target);
  return target;
}

void RemoveStaleTemporaryFiles(const std::string& linkedPath) {
  const std::string path = ResolveSymlinks(linkedPath);  // temporaries lie beside the target
  const std::string::size_type slash = path.rfind('/');
  const std::string prefix =
      AtomicFileWriter::TempPrefix(slash == std::string::npos ? path : path.substr(slash + 1));
  DIR* dir = ::opendir(ParentFolder(path).c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // Matches the prefix followed by exactly six more characters; for example, a 10-character
    // prefix matches only 16-character names. Failed unlinks are ignored.
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
      ::unlinkat(::dirfd(dir), name.c_str(), 0);
    }
  }
  ::closedir(dir);
}

void LoadPreferencesFiles(IPreferencesStorage& storage, const std::string& main_path,
                          const std::string& backup_path, PreferenceValueMap& values) {
  RemoveStaleTemporaryFiles(main_path);
  RemoveStaleTemporaryFiles(backup_path);

  // Existence is checked once, before anything is renamed, so each later branch acts on what was
  // present at the start.
  const bool main_exists = zemsdk::utils::FileExists(main_path);
  const bool backup_exists = zemsdk::utils::FileExists(backup_path);

  Attempt main;
  if (main_exists) {
    main = TryLoad(storage, main_path);
    if (main.ok) {
      values.swap(main.values);
      return;
    }
  }
  Attempt backup;
  if (backup_exists) {
    // The backup is read through a storage of the same kind bound to the backup path.
    backup = TryLoad(*storage.ForPath(backup_path), backup_path);
  }
  // An unreadable main file would be overwritten by the next save: keep it.
  if (main_exists) MovePreferencesFileAside(main_path);
  if (backup.ok) {
    if (main_exists) {
      LogPreferencesEvent(PreferencesLogLevel::kWarning, "loaded " + backup_path + " instead");
    }
    values.swap(backup.values);
    return;
  }
  // The backup would be deleted by the next successful save: keep it too.
  if (backup_exists) MovePreferencesFileAside(backup_path);
  // When neither file read, keep the partial values of the main file if it existed, else those of
  // the backup, which are empty when there was no backup.
  values.swap(main_exists ? main.values : backup.values);
}

}  // namespace hux
