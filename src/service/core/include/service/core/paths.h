// The service's fixed folder layout and the process-wide path strings.
//
// SetServicePaths is called once while the service graph is built, before
// any other thread exists; the getters are read-only afterwards and need no
// lock.
#pragma once

#include <string>

namespace service {

constexpr char kAppDataFolder[] = "/srv/shared/com.quorvanta/vyl/app_data";
constexpr char kSettingsFolder[] = "/srv/shared/com.quorvanta/vyl/app_data/settings";
constexpr char kSettingsFileName[] = "/vylst.dat";
constexpr char kUninstallLockName[] = "/uninstall_lock";
constexpr char kBasesArchivePath[] = "/usr/share/com.quorvanta.vyl/bases/bases.aac";
constexpr char kBasesUnpackFolder[] = "/srv/shared/com.quorvanta/vyl/app_data/unpack";
constexpr char kDataFolder[] = "/srv/shared/com.quorvanta/vyl/app_data/data";
constexpr char kIpcSocketPath[] = "/srv/shared/com.quorvanta/vyl/app_data/.quorvanta-vyl";
constexpr char kProductVersion[] = "1.3.0.33";
constexpr char kHeartbeatFileName[] = "/.timestamp";
// Present while the service runs, naming the scan or update under way; an
// orderly stop removes it (journal manager).
constexpr char kRunMarkerFileName[] = "/.running";
constexpr char kJournalFileName[] = "/journal.db";
// A line for each file a scan is about to delete, appended before it goes and
// kept until the journal holds the scan's rows (journal manager).
constexpr char kDeletionsFileName[] = "/.deleting";

// The service's one-instance lock (held for the process's life).
constexpr char kServiceLockPath[] = "/srv/shared/com.quorvanta/vyl/app_data/.vyl-service.lock";

// The application data folder holds the IPC socket, which the GUI (it may run
// as another user) must reach: others may pass through it but not list it;
// everything in it but the socket is private (0700 folders, 0600 files).
constexpr unsigned kAppDataFolderMode = 0711;
constexpr unsigned kPrivateFolderMode = 0700;
// Folders above the application data folder that the service makes: the way
// to the socket.
constexpr unsigned kPathFolderMode = 0755;

// Makes `folder` with `mode` and the missing folders above it with
// kPathFolderMode; what exists is left as it is. False (errno set) when a
// folder cannot be made.
bool MakeFolderPath(const std::string& folder, unsigned mode);
// Gives `folder` `mode` when it is a folder (not a link) of this user with
// another mode, e.g. one an earlier version made; false when it is none.
bool SetOwnFolderMode(const std::string& folder, unsigned mode);

// Sets the three path strings and creates either folder when missing (one
// level; a failure is left to the folder's later users).
// REQUIRES: no other thread of the process runs yet.
void SetServicePaths(const std::string& appDataFolder, const std::string& settingsFolder);

// settings folder + "/vylst.dat"; empty before SetServicePaths.
const std::string& GetSettingsFilePath();
const std::string& GetSettingsFolder();
const std::string& GetUninstallLockPath();

}  // namespace service
