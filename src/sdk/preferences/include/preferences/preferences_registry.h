// The process-wide registry of stores (one per file path) and the save step
// that writes a store's snapshot next to its ".backup" copy.
//
// Files of a store at path P: P (the store), P".backup" (a copy of P taken
// before P is replaced, removed afterwards), P"-crypto" (the stored password),
// P".damaged[.N]" (unreadable files moved aside at load, kept for recovery).
// When P is a symbolic link, the store and its "-crypto" file are those
// beside the file the link leads to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "preferences/preference_value.h"
#include "preferences/preferences.h"

namespace hux {

struct SaveRequest {
  std::string main_path;
  std::string backup_path;
  PreferenceValueMap snapshot;
  bool changed = false;  // false: the commit changed nothing; never written
  uint64_t revision = 0;
};

// The store of `path`, created on first use. An empty password is replaced by
// the one stored in `path`"-crypto" (created when missing), so every store is
// encrypted; when that password cannot be read back from the key file, the
// store starts empty and never touches its files. For a known path the
// password is ignored. Thread-safe.
std::shared_ptr<Preferences> GetPreferences(const std::string& path,
                                            const std::string& password = std::string());

// Writes the request's snapshot when it is newer than what the store last
// wrote. Never throws for file errors (they are logged). Thread-safe.
void SavePreferences(const SaveRequest& request);

// Returns once every asynchronous commit queued before the call is written
// (or dropped): for a caller about to remove a store's folder.
void WaitForQueuedSaves();

}  // namespace hux
