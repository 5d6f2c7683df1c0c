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
constexpr char kJournalFileName[] = "/journal.db";

// The application data folder holds the IPC socket, which the GUI (another
// local user of the product) must reach; everything else stays private.
constexpr unsigned kAppDataFolderMode = 0750;
constexpr unsigned kPrivateFolderMode = 0700;

// Sets the three path strings and creates either folder when missing (one
// level; a failure is left to the folder's later users).
// REQUIRES: no other thread of the process runs yet.
void SetServicePaths(const std::string& appDataFolder, const std::string& settingsFolder);

// settings folder + "/vylst.dat"; empty before SetServicePaths.
const std::string& GetSettingsFilePath();
const std::string& GetSettingsFolder();
const std::string& GetUninstallLockPath();

}  // namespace service
