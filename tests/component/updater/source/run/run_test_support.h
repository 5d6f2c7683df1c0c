// Shared doubles of the updater run's tests: product callbacks over a
// configuration the test changes, a recording journal, and a data storage
// whose items live in memory.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fakes/recording_filtering.h"
#include "oxa/memory_io/memory_io.h"
#include "oxa/object.h"
#include "varno/base/local_file.h"
#include "varno/index/filtering.h"
#include "varno/run/callbacks.h"
#include "varno/run/restore.h"
#include "varno/run/storage_interfaces.h"

namespace run_test {

using VARNO::NoCaseString;

// The whole file at `path`; empty when it cannot be read.
inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  // Opening a missing or unreadable file leaves the stream failed, so both iterators compare equal
  // at once and the vector comes back empty rather than an error being raised. The extra
  // parentheses around the first iterator keep the line a variable definition rather than a
  // function declaration.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

// Product callbacks with fixed answers. Lock, unlock, manager and file-check callbacks append one
// string each to `calls` in the order the run makes them, so a test can compare the whole
// sequence. Installed index dates go to their own list.
class Callbacks : public VARNO::CallbackInterface {
 public:
  Callbacks() : config(1, "", "1.0.0.0") {
    // The filtering subsystem is swapped for the recording fake so tests can see what the run
    // asked it to filter. Bases and patches are both switched on for update.
    config.filteringSubsystem = oxa::MakeObject<fakes::RecordingFilteringSubsystem>();
    config.updateObjects.bases = true;
    config.updateObjects.patches = true;
  }
  const VARNO::UpdaterConfiguration& configuration() override { return config; }
  // The lookup uses name.str() as a key in a std::map, which compares exactly. When the name is
  // absent the function returns false and leaves `value` as it was.
  bool environmentVariable(const NoCaseString& name, NoCaseString& value) override {
    auto it = variables.find(name.str());
    if (it == variables.end()) return false;
    value = NoCaseString(it->second);
    return true;
  }
  bool rollbackFinished(uint8_t) override { return true; }
  // No rollback list can ever be read here, so runs on this base class see nothing to roll back.
  bool readRollbackFiles(VARNO::FileList&, uint8_t) override { return false; }
  // Every pass kind gets the same primary index, index.xml under bases/, whatever value is passed.
  VARNO::FileInfo primaryIndex(uint8_t) override {
    return VARNO::FileInfo("index.xml", "bases/", VARNO::index, true);
  }
  VARNO::FileInfo secondSiteListFile() override {
    return VARNO::FileInfo("b", "/", VARNO::base, false);
  }
  VARNO::FileInfo firstSiteListFile() override {
    return VARNO::FileInfo("a", "/", VARNO::base, false);
  }
  bool SaveRollbackInfo(const VARNO::FileList&, bool, uint8_t, const NoCaseString&) override {
    return true;
  }
  // Every component is reported as applied with result 0, whatever files it has.
  int32_t applyComponent(const NoCaseString&, const VARNO::FileList&, bool, bool) override {
    return 0;
  }
  void indexDateInstalled(const NoCaseString& date) override {
    installedIndexDates.push_back(date.str());
  }
  void lockComponentForUpdate(const NoCaseString& id) override {
    calls.push_back("lock " + id.str());
  }
  void unlockComponent(const NoCaseString& id) override { calls.push_back("unlock " + id.str()); }
  void storageManagerChanged(VARNO::IStorageManager* manager) override {
    calls.push_back(manager != nullptr ? "manager" : "no manager");
  }
  // The file name is recorded before answering, so a refused check still shows in `calls`.
  bool checkComponentFile(const VARNO::FileInfo& file, uint8_t) override {
    calls.push_back("check " + file.fileName.str());
    return acceptComponentFiles;
  }

  VARNO::UpdaterConfiguration config;
  std::map<std::string, std::string> variables;
  std::vector<std::string> calls;
  std::vector<std::string> installedIndexDates;
  // Tests set this to false to make every component file check fail.
  bool acceptComponentFiles = true;
};

// Restore lists kept in the folders of the copies they name, so that a
// list and its copies move and go together, as the product keeps them.
class ListCallbacks : public Callbacks {
 public:
  // The list path is the pass kind's rollback folder plus a fixed file name, so each pass kind has
  // its own list beside its copies.
  NoCaseString rollbackList(uint8_t passKind) { return rollbackFolder(passKind) + "rollback.lst"; }
  NoCaseString recoveryList(uint8_t passKind) { return recoveryFolder(passKind) + "recovery.lst"; }
  bool readRollbackFiles(VARNO::FileList& out, uint8_t passKind) override {
    return VARNO::ReadRestoreList(rollbackList(passKind), out, log_);
  }
  bool readRecoveryFiles(VARNO::FileList& out, uint8_t passKind) override {
    return VARNO::ReadRestoreList(recoveryList(passKind), out, log_);
  }
  bool SaveRollbackInfo(const VARNO::FileList& files, bool, uint8_t passKind,
                        const NoCaseString&) override {
    // The folder is created first. Because of the short-circuit &&, nothing is written when that
    // fails, and the save returns false.
    return VARNO::CreateFolderRecursively(rollbackFolder(passKind)) &&
           VARNO::WriteRestoreList(rollbackList(passKind), files, log_);
  }
  bool SaveRecoveryInfo(const VARNO::FileList& files, bool, uint8_t passKind,
                        const NoCaseString&) override {
    // Unlike the rollback save, no folder is created here, so the recovery folder must already
    // exist.
    return VARNO::WriteRestoreList(recoveryList(passKind), files, log_);
  }
  bool recoveryCheckpoint(uint8_t passKind) override {
    // The checkpoint deletes the recovery list and succeeds only when the delete reports kUpdOk.
    return VARNO::LocalFile(recoveryList(passKind), log_).remove() == VARNO::kUpdOk;
  }
  void rollbackSucceeded(const VARNO::FileList&, uint8_t passKind, const NoCaseString&) override {
    (void)VARNO::LocalFile(rollbackList(passKind), log_).remove();  // used up
  }

 private:
  // A single log is used by every list read, write and delete of this object.
  VARNO::Log log_;
};

// A journal that keeps each published message as its code and main text. A second text is kept in
// `notes` only when it is not empty, so `events` and `notes` can differ in length.
class Journal : public VARNO::RunJournal {
 public:
  void publishMessage(VARNO::UpdateResult code, const NoCaseString& text,
                      const NoCaseString& second) override {
    events.emplace_back(code, text.str());
    if (!second.empty()) notes.emplace_back(code, second.str());
  }
  void componentsNotUpdated(const std::vector<NoCaseString>& ids, VARNO::UpdateResult reason,
                            int32_t) override {
    // Each id becomes one entry of the form id, colon, reason number. For example, two ids with
    // reason 3 add "a:3" and "b:3".
    for (const auto& id : ids) notUpdated.push_back(id.str() + ":" + std::to_string(reason));
  }
  std::vector<std::pair<int32_t, std::string>> events;
  // Events' second texts, when they have one.
  std::vector<std::pair<int32_t, std::string>> notes;
  std::vector<std::string> notUpdated;
};

// A storage whose items are byte vectors with their 48-byte metadata.
class MemoryStorage : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                      public oxa::object::Ifaces<updater::IDataStorageUpdateable> {
 public:
  struct Item {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> metadata;
  };
  // Each call is counted and returns whatever `applyResult` holds, so a test can make the apply
  // step fail.
  oxa::result_t applyChanges() noexcept override {
    ++applied;
    return applyResult;
  }
  // Commits are counted apart from applies and return `commitResult`, so the two steps can fail
  // separately.
  oxa::result_t commitChanges() noexcept override {
    ++committed;
    return commitResult;
  }
  // Each UTF-16 unit is cast to char to form the map key, so only plain ASCII paths match stored
  // items. The narrowed path is recorded even when no item exists. A missing item returns kOk with
  // a null io, so absence shows in the io and not in the result. For a found item, the metadata
  // buffer is zeroed to kDigestRecordSize and then overwritten from the start with the stored
  // bytes, so shorter metadata leaves trailing zeros. The io reads the item's bytes in place, so
  // the item must outlive the io.
  oxa::result_t OpenItemWithInfo(const oxa::types::u16string_t& path, uint8_t* metadata,
                                 oxa::IIO** io) noexcept override {
    std::string narrow;
    for (char16_t c : path) narrow += static_cast<char>(c);
    opened.push_back(narrow);
    *io = nullptr;
    auto it = items.find(narrow);
    if (it == items.end()) return oxa::kOk;
    std::fill(metadata, metadata + updater::kDigestRecordSize, 0);
    std::copy(it->second.metadata.begin(), it->second.metadata.end(), metadata);
    *io = oxa::memory_io::CreateReadOnlyMemoryIO(it->second.bytes.data(), it->second.bytes.size())
              .Detach();
    return oxa::kOk;
  }

  // The keys are the narrowed paths that OpenItemWithInfo looks up.
  std::map<std::string, Item> items;
  std::vector<std::string> opened;
  int applied = 0;
  int committed = 0;
  oxa::result_t applyResult = oxa::kOk;
  oxa::result_t commitResult = oxa::kOk;

 protected:
  // Because the destructor is protected, test code cannot delete an instance or declare one as a
  // local variable.
  ~MemoryStorage() = default;
};

}  // namespace run_test
