/*
 * Keeps the service's settings folder, settings file and uninstall lock paths in globals set by
 * SetServicePaths and read back through getters, which return empty strings until it runs. Also
 * makes folders, walking whole paths, and tightens the mode of folders the process owns.
 */
#include "service/core/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zemsdk/utils/files.h"

namespace service {
namespace {

std::string g_settingsFolder;
std::string g_settingsFilePath;
std::string g_uninstallLockPath;

void CreateFolderWhenMissing(const std::string& folder, unsigned mode) {
  if (zemsdk::utils::FileExists(folder)) return;
  errno = 0;
  // A folder that cannot be made fails its users later, with their own report.
  static_cast<void>(::mkdir(folder.c_str(), static_cast<mode_t>(mode)));
}

}  // namespace

bool MakeFolderPath(const std::string& folder, unsigned mode) {
  // Starts at 1 to skip the leading slash; for "/a/b" it makes "/a" with kPathFolderMode, then
  // "/a/b" with the given mode, treating EEXIST as success.
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '/') continue;
    const std::string part = folder.substr(0, at);
    const unsigned partMode = at == folder.size() ? mode : kPathFolderMode;
    if (::mkdir(part.c_str(), static_cast<mode_t>(partMode)) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  // The final stat makes an existing non-folder at the path fail.
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool SetOwnFolderMode(const std::string& folder, unsigned mode) {
  struct stat st {};
  // lstat does not follow a link, so a link to a folder returns false; a folder owned by another
  // user is left as is and counts as success.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid() || (st.st_mode & 07777) == mode) return true;
  return ::chmod(folder.c_str(), static_cast<mode_t>(mode)) == 0;
}

void SetServicePaths(const std::string& appDataFolder, const std::string& settingsFolder) {
  g_settingsFolder = settingsFolder;
  // Joined with no separator added, so the folder or the name must supply the slash.
  g_settingsFilePath = settingsFolder + kSettingsFileName;
  g_uninstallLockPath = appDataFolder + kUninstallLockName;
  CreateFolderWhenMissing(appDataFolder, kAppDataFolderMode);
  CreateFolderWhenMissing(settingsFolder, kPrivateFolderMode);
}

const std::string& GetSettingsFilePath() { return g_settingsFilePath; }
const std::string& GetSettingsFolder() { return g_settingsFolder; }
const std::string& GetUninstallLockPath() { return g_uninstallLockPath; }

}  // namespace service
