#include "service/core/paths.h"

#include <sys/stat.h>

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

void SetServicePaths(const std::string& appDataFolder, const std::string& settingsFolder) {
  g_settingsFolder = settingsFolder;
  g_settingsFilePath = settingsFolder + kSettingsFileName;
  g_uninstallLockPath = appDataFolder + kUninstallLockName;
  CreateFolderWhenMissing(appDataFolder, kAppDataFolderMode);
  CreateFolderWhenMissing(settingsFolder, kPrivateFolderMode);
}

const std::string& GetSettingsFilePath() { return g_settingsFilePath; }
const std::string& GetSettingsFolder() { return g_settingsFolder; }
const std::string& GetUninstallLockPath() { return g_uninstallLockPath; }

}  // namespace service
