// Reading a store's files at load time, with recovery: the main file is
// preferred (it is replaced atomically, so when it reads it is complete and
// at least as new as any backup); a main file that cannot be read is moved
// aside and the backup is used. Nothing unreadable is deleted.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "preferences/preference_value.h"
#include "preferences/preferences_storage.h"

namespace hux {

// Fills `values` from `main_path` or `backup_path` through `storage` (bound
// to `main_path`). When neither reads completely, `values` keeps what the
// main file (else the backup) gave before the damage. Never throws except
// for allocation failures.
void LoadPreferencesFiles(IPreferencesStorage& storage, const std::string& main_path,
                          const std::string& backup_path, PreferenceValueMap& values);

// Renames `path` to `path`".damaged" (or ".damaged.N" when taken) and logs it.
// Returns the new name, empty when the rename failed.
std::string MovePreferencesFileAside(const std::string& path);

// Removes temporary files left in the folder by interrupted writes of `path`.
void RemoveStaleTemporaryFiles(const std::string& path);

}  // namespace hux
