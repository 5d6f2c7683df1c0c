/*
 * Upgrades an unpack folder left by earlier bases versions to the layout with "b", "d" and "l"
 * subfolders. Run chooses its steps from the previous and new version numbers. It first removes
 * listed files from "l", and from "d" unless only the fourth number changed. For old enough
 * versions it then deletes a fixed set of old root files, cleans leftover root files, and migrates
 * the flat root layout by moving each recorded file to its subfolder. Every removal and move goes
 * through the shared records.
 */
#include "layout_upgrade.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <new>
#include <vector>

#include "file_util.h"
#include "zemsdk/utils/files.h"
#include "zemsdk/utils/strings.h"

namespace zemsdk {
namespace bases {
namespace {

// Files of an older bases generation: its shared libraries and archives,
// their configuration and manifests, a database and two emulator states.
constexpr const char* kObsoleteRootFiles[] = {
    "libzemengine.so", "libzemscan.so",     "libzemunpack.so", "libzemcore.so",
    "libzemheur.so",   "libzemupdater.so",  "zemengine.jar",   "zemscan.jar",
    "zemcore.jar",     "zemupdater.jar",    "zemengine.cfg",   "zemscan.cfg",
    "zemupdater.cfg",  "zemengine.mft",     "zemupdater.mft",  "zembase.wyt",
    "zememu.stt",      "zememux.stt",
};
static_assert(sizeof(kObsoleteRootFiles) / sizeof(kObsoleteRootFiles[0]) == 18, "18 names");

constexpr const char* kRootCleanUp[] = {"paths.xms",         "libzemsdk.so", "libzemheur.mox.so",
                                        "mmheur.mft",        "smheur.mft",   "rootdetector.jar"};
constexpr const char* kToBasesNames[] = {"mcertdb.dat", "paths.xms", "smm.dat", "verdicts.ini"};
constexpr const char* kToBasesSuffixes[] = {"2.mft", ".mox", ".wyt", ".stt"};
constexpr const char* kToLocal[] = {"Description.xml", "Description.xms"};
constexpr const char* kToData[] = {"uaspubkeys.dat", "updcfg.xml"};
constexpr const char* kDelete[] = {"fincat.db", "wqt_client2.xms", "wqt_helper.xms"};
constexpr const char* kQueueFiles[] = {"persistent_q.db", "persistent_q.db-shm",
                                       "persistent_q.db-wal"};

template <size_t N>
bool In(const char* const (&set)[N], const std::string& name) {
  return std::find(std::begin(set), std::end(set), name) != std::end(set);
}

template <size_t N>
bool EndsWithAny(const char* const (&suffixes)[N], const std::string& name) {
  for (const char* s : suffixes) {
    if (utils::EndsWith(name, s)) return true;
  }
  return false;
}

// The folder a root file moves to, or null.
const char* TargetLetter(const std::string& name) {
  // Names are matched in this order. "smm.dat" and any name ending in "2.mft", ".mox", ".wyt" or
  // ".stt" go to "b", the description files go to "l", and the two data files go to "d". Anything
  // else yields null.
  if (In(kToBasesNames, name) || EndsWithAny(kToBasesSuffixes, name)) return "b";
  if (In(kToLocal, name)) return "l";
  if (In(kToData, name)) return "d";
  return nullptr;
}

// Regular files and symbolic links count; the entry type is asked of the
// file itself where the file system does not tell it.
bool IsFileEntry(const std::string& folder, const dirent* entry) {
  if (entry->d_type != DT_UNKNOWN) return (entry->d_type & 8) != 0;
  // When readdir reports DT_UNKNOWN, lstat decides, so a symbolic link is counted without being
  // followed.
  struct stat st {};
  const std::string path = utils::JoinPath(folder, entry->d_name);
  return lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
}

}  // namespace

template <class Names>
BasesArchiveResult LayoutUpgrade::RemoveAll(const std::string& folder, const Names& names) {
  for (const std::string& name : names) {
    const std::string path = utils::JoinPath(folder, name);
    BasesArchiveResult result = records_.RemoveFile(path, true);
    // Each removal is tried a second time before its failure stops the loop. Files already removed
    // stay removed.
    if (result.code != kBasesOk) result = records_.RemoveFile(path, true);
    if (result.code != kBasesOk) return result;
  }
  return {};
}

BasesArchiveResult LayoutUpgrade::RemoveListedFiles(const char* subfolder,
                                                    std::initializer_list<size_t> indices) {
  std::vector<std::string> names;
  // A list shorter than the indices throws std::out_of_range (code 10).
  for (size_t index : indices) names.push_back(params_.upgrade_names.at(index));
  const std::string folder =
      *subfolder ? utils::JoinPath(params_.folder, subfolder) : params_.folder;
  return RemoveAll(folder, names);
}

BasesArchiveResult LayoutUpgrade::RemoveObsoleteFiles() {
  std::vector<std::string> names(std::begin(kObsoleteRootFiles), std::end(kObsoleteRootFiles));
  return RemoveAll(params_.folder, names);
}

BasesArchiveResult LayoutUpgrade::CleanRootFolder() {
  const std::string& folder = params_.folder;
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) {
    return {kBasesRemoveFailed, "OPDRFLD " + folder + " " + std::to_string(LastError()), ""};
  }
  std::vector<std::string> collected;
  bool flat_bases = false;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || !IsFileEntry(folder, entry)) continue;
    // Any file ending in "2.mft" stops the scan and cancels the whole cleanup, so nothing
    // collected up to that point is removed.
    if (utils::EndsWith(name, "2.mft")) {
      flat_bases = true;
      break;
    }
    if (utils::EndsWith(name, ".stt") || utils::EndsWith(name, ".wyt") || In(kRootCleanUp, name)) {
      collected.push_back(name);
    }
  }
  closedir(dir);
  if (flat_bases) return {};
  // Sorting gives a fixed removal order whatever order readdir returns.
  std::sort(collected.begin(), collected.end());
  return RemoveAll(folder, collected);
}

bool LayoutUpgrade::MoveToFolder(BasesFileRecords& target, const std::string& name, uint32_t crc,
                                 const char* letter) {
  const std::string source = utils::JoinPath(params_.folder, name);
  const std::string destination =
      utils::JoinPath(utils::JoinPath(params_.folder, letter), name);
  auto destination_matches = [&] {
    uint32_t actual = 0;
    return FileCrc32(destination, &actual) == 0 && actual == crc;
  };
  auto record = [&] { return target.RecordFile(destination, crc, "") == 0; };

  // When the source is gone, the move succeeds only if the destination already holds the expected
  // CRC, so a file that was already moved counts as moved.
  if (!PathPresent(source)) return destination_matches() && record();
  uint32_t actual = 0;
  // A source that cannot be hashed, or whose CRC differs from its record, is left in place and
  // fails the move.
  if (FileCrc32(source, &actual) != 0 || actual != crc) return false;
  if (PathPresent(destination)) {
    // When both are present, the source copy is dropped and the destination must match the
    // recorded CRC.
    unlink(source.c_str());
    return destination_matches() && record();
  }
  if (rename(source.c_str(), destination.c_str()) != 0) return false;
  return record();
}

BasesArchiveResult LayoutUpgrade::MigrateFlatLayout() {
  // Both removal results are ignored. A short upgrade_names list throws std::out_of_range here,
  // which Run turns into kBasesUpgradeFailed.
  static_cast<void>(RemoveListedFiles("", {0, 1, 2, 6, 7}));
  static_cast<void>(RemoveListedFiles("", {3, 4, 5}));

  BasesFileRecords moved(params_.folder);
  // The loop erases entries of the live records, so it iterates a copy. Every record must have
  // installed 1. The first one that does not stops the migration with "INFLFND <key>", and the
  // keys erased before it are left erased in memory but unsaved.
  const std::map<std::string, BasesFileRecord> snapshot = records_.records();
  for (const auto& [key, record] : snapshot) {
    if (record.installed != 1) return {kBasesRemoveFailed, "INFLFND " + key, ""};
    if (const char* letter = TargetLetter(key)) {
      if (!MoveToFolder(moved, key, record.crc, letter)) {
        return {kBasesRemoveFailed, "MVFLD " + key, ""};
      }
    } else if (In(kDelete, key)) {
      // Listed files are unlinked without checking the result. Other files that are not bound for
      // a subfolder only lose their record.
      unlink(records_.PathOf(key).c_str());
    }
    static_cast<void>(records_.EraseRecord(records_.PathOf(key)));
  }
  // The moved files re-enter the main records only after the root entries have been erased. Their
  // keys in the moved store include the subfolder letter, such as "b/paths.xms".
  for (const auto& [key, record] : moved.records()) {
    if (int error = records_.RecordFile(records_.PathOf(key), record.crc, "")) {
      return {kBasesRemoveFailed, "IUFLD " + std::to_string(error), ""};
    }
  }
  if (int error = records_.Save()) {
    return {kBasesRemoveFailed, "ISFLD " + std::to_string(error), ""};
  }
  for (const char* name : kQueueFiles) unlink(utils::JoinPath(params_.folder, name).c_str());
  return {};
}

BasesArchiveResult LayoutUpgrade::Run() {
  try {
    const uint32_t* p = params_.previous_version.numbers;
    const uint32_t* n = params_.new_version.numbers;
    BasesArchiveResult result = RemoveListedFiles("l", {0, 1, 2, 6, 7});
    if (result.code != kBasesOk) return result;
    const bool only_build_changed = p[0] == n[0] && p[1] == n[1] && p[2] == n[2] && p[3] != n[3];
    if (!only_build_changed) {
      result = RemoveListedFiles("d", {3, 4, 5});
      if (result.code != kBasesOk) return result;
    }
    bool obsolete = false, clean = false, migrate = false;
    // When the first number is at most 4, a second number up to 11 takes all three steps, and 12
    // or 13.0 cleans and migrates. Second number 13 with a nonzero third number, or any second
    // number of 14 and up, only migrates. Versions 5.0 to 5.5 only migrate, and anything else
    // skips all three steps.
    if (p[0] <= 4 && p[1] <= 11) {
      obsolete = clean = migrate = true;
    } else if (p[0] <= 4 && (p[1] == 12 || (p[1] == 13 && p[2] == 0))) {
      clean = migrate = true;
    } else if (p[0] <= 4 && ((p[1] == 13 && p[2] != 0) || p[1] >= 14)) {
      migrate = true;
    } else if (p[0] == 5 && p[1] <= 5) {
      migrate = true;
    }
    if (obsolete) {
      result = RemoveObsoleteFiles();
      if (result.code != kBasesOk) return result;
    }
    if (clean) {
      result = CleanRootFolder();
      if (result.code != kBasesOk) result = CleanRootFolder();
      if (result.code != kBasesOk) return result;
    }
    if (!migrate) return {};
    // Any failure or exception of the migration becomes kBasesUpgradeFailed with no message.
    try {
      if (MigrateFlatLayout().code == kBasesOk) return {};
    } catch (...) {
    }
    return {kBasesUpgradeFailed, "", ""};
  } catch (const std::bad_alloc&) {
    return {kBasesOutOfMemory, "", ""};
  } catch (const std::exception& e) {
    // Exceptions that escape the earlier steps become kBasesException with their text. One example
    // is std::out_of_range from a short upgrade_names list.
    return {kBasesException, e.what(), ""};
  }
}

}  // namespace bases
}  // namespace zemsdk
