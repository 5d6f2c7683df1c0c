// VARNO::Updater: the update engine's run object. The task layer builds one
// per run with the product's progress, callbacks, journal and checker
// factory, calls one of doUpdate, doRollback or doRecovery, and destroys it.
// An update has two passes: the update pass (kind 0) brings the product's
// own folder up to date, the retranslation pass (kind 1) mirrors the served
// tree into the retranslation folder. It walks the configured sources in
// order: on each it downloads the primary indexes, compares every index with the installed files,
// downloads what changed (in parallel workers for long lists), proves it and installs it with
// rollback (and, when configured, recovery) copies.
//
// The run's thread only, except the download workers, which talk to the
// run's thread through a queue. Everything given is borrowed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "varno/base/log.h"
#include "varno/base/progress.h"
#include "varno/formats/yield.h"
#include "varno/run/callbacks.h"
#include "varno/run/file_download.h"
#include "varno/run/local_files.h"
#include "varno/run/pass_context.h"
#include "varno/run/signature_checker.h"
#include "varno/transport/transport.h"

namespace VARNO {

// The core's version text (reported by the task layer).
const char* GetUpdaterVersion() noexcept;

// 0 or 10 become 11 when the pass left components out.
UpdateResult AdjustPassResult(UpdateResult result, const PassContext& context);

// What the dates of a fetched index allow. `served`: its date in seconds
// (0 undated); `floor`: the date its parent's record gives (`hasFloor`);
// `installed`: the installed copy's date when that copy is a measure
// (`measured`); `replayFloor`: the date replays are judged against
// (ReplayFloor; 0 none); `now`: the device's clock. Nothing older than the
// installed, the replay floor or the parent's date, nothing undated over a
// date, the installed date again is up to date; an index more than a day
// ahead of a set clock is `future`, and an installed date implausibly far
// ahead of it (see ReplayFloor) keeps out only such ones and those older
// than the replay floor; one less far ahead keeps out all older ones. A clock
// before 2020 or behind the installed date is not set here: dates alone
// decide.
enum class IndexDateVerdict { take, upToDate, refuse, future };
IndexDateVerdict JudgeIndexDates(int64_t served, bool hasFloor, int64_t floor, bool measured,
                                 int64_t installed, int64_t replayFloor, int64_t now) noexcept;

// The dates of the primary indexes the update pass ever installed, whatever
// the clock said then: distinct, ascending, the newest kIndexDateLimit.
// `present`: read from a record (else nothing was readable).
struct IndexDateRecord {
  bool present = false;
  std::vector<int64_t> dates;
};
constexpr size_t kIndexDateLimit = 64;

// The floor replays are judged against: the newest of `dates`, unless a
// believable clock (2020 or later) shows it implausibly far ahead (more than
// a year, kImplausiblyAhead in index_pass.cc): then the newest one that is
// not. A clock merely behind the newest date lowers nothing; one that shows
// every date implausibly far ahead is not believed either (0: no dates).
int64_t ReplayFloor(const std::vector<int64_t>& dates, int64_t now) noexcept;

// `dates` (as a record keeps them) with `date` added; 0 adds nothing, and
// past the limit the oldest goes.
std::vector<int64_t> WithIndexDate(std::vector<int64_t> dates, int64_t date);

// The dates to judge by when an index whose date is `installed` (a measure
// when `measured`) is installed and `record` is what the copies of the
// record gave. Where no copy was found at all (a work folder of a version
// that kept none) the installed date counts unless a set clock shows it
// implausibly far ahead; where copies were found but none could be read,
// the installed date stands in, whatever the clock says.
std::vector<int64_t> InstalledIndexDates(bool measured, int64_t installed,
                                         const IndexDateRecord& record, bool recordFound,
                                         int64_t now);

// The record's text, and back. A text that is not a whole record (empty,
// cut, out of order, over the limit) reads as none; the earlier form, the
// installed date and the newest one a believable clock saw installed, reads
// as those two dates.
std::string FormatIndexDateRecord(const std::vector<int64_t>& dates);
IndexDateRecord ParseIndexDateRecord(const std::string& text);

// The record in the work folder, and its copy beside the installed primary
// index: either stands in for the other.
constexpr const char* kIndexDateRecordName = "indexdates.dat";
constexpr const char* kIndexDateCopyName = "indexdates.bak";
// Left (empty) in the work folder by the first installation that records
// dates there and never removed: where it is missing no record was ever
// kept (the bases the product shipped with, or a work folder of a version
// that kept none), so no copy found is nothing lost.
constexpr const char* kIndexDatesKeptName = "indexdates.kept";

// Files at most this many are never spread over workers.
constexpr size_t kSequentialListLimit = 14;

class Updater {
 public:
  Updater(DownloadProgress& progress, CallbackInterface& callbacks, RunJournal& journal,
          ITransportsProvider& transports, ISignatureCheckerFactory& factory,
          IYieldCpuContext& yield, Log& log);
  ~Updater();
  // What the task layer hands the run besides its callbacks: the product's
  // updateable categories (kept as storages of their own; may be null, not
  // owned) and the sensitive-data service (may be null; held for the run).
  void setRunServices(IUpdateableCategoriesProvider* categories,
                      oxa::intrusive_ptr<oxa::IObject> sensitiveData);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  [[nodiscard]] UpdateResult doUpdate();
  // passKind 0: the update pass, 1: the retranslation pass.
  [[nodiscard]] UpdateResult doRollback(uint8_t passKind);
  [[nodiscard]] UpdateResult doRecovery(uint8_t passKind);
  // Checks the files already present for one pass and gives their records.
  // walkMode 0 stops at the first failure, 1 goes on; checkLevel 0 checks
  // nothing, 1 the indexes, 2 every file. True when the pass's indexes could
  // be read and every checked file passed (as the product judged it).
  bool doVerification(FileList& out, uint8_t passKind, uint8_t walkMode, uint8_t checkLevel);

  // Workers of the last parallel download (0: sequential).
  size_t lastWorkerCount() const noexcept { return lastWorkers_; }
  // The last update run's result of one pass (0 when it was not requested).
  UpdateResult passResult(uint8_t passKind) const noexcept { return pass(passKind).result; }

 private:
  // One pass of an update run; index 0 the update pass, 1 the retranslation pass.
  struct PassRun {
    LocalPassState local;
    UpdateResult result = kUpdOk;
    bool requested = false;
    bool done = false;
    uint32_t maxConnections = 0;
    // The installed primary index stands in for a served one of its date
    // with other content: only missing or damaged files are fetched.
    bool installedStandsIn = false;
    // What a source that offered nothing later answered (10, 55 or 56; 0
    // none yet): the run's answer when no later source offers a release.
    UpdateResult stale = kUpdOk;
    // The served primary index replaces the installed one (its date in
    // seconds, 0 undated), the dates ever installed it was judged against
    // and the folder of the installed one (where the record's copy goes).
    bool primaryReplaced = false;
    int64_t servedDate = 0;
    std::vector<int64_t> installedDates;
    NoCaseString indexFolder;
  };

  struct SourceOutcome {
    bool indexAccepted = false;
    bool restart = false;
  };

  [[nodiscard]] UpdateResult checkFolders();
  // Removes the temporary files an interrupted run left in the run's
  // folders (and in `more`, not beneath them).
  void removeLeftoverTemporaries(const std::vector<NoCaseString>& more);
  void processSources();
  // The configured sources expanded into sources_, with the anti-blocking
  // settings their site lists bring.
  void buildSourceList();
  // Once per run, after the last of the maker's servers (`tried`) failed:
  // the anti-blocking sources go in at the cursor.
  void addAntiBlockingSources(const Source& tried);
  void selectCurrentSource();
  SourceOutcome updateFromSource();
  // The index pass of one pass on the current source; false ends the source.
  bool listPass(PassContext& context, SourceOutcome& outcome);
  void resetDoneFlags();
  bool allDone() const noexcept { return passes_[0].done && passes_[1].done; }
  PassRun& pass(uint8_t kind) noexcept { return passes_[kind == 1 ? 1 : 0]; }
  const PassRun& pass(uint8_t kind) const noexcept { return passes_[kind == 1 ? 1 : 0]; }
  [[nodiscard]] UpdateResult downloadPrimaryIndex(PassContext& context);
  [[nodiscard]] UpdateResult indexPass(PassContext& context, bool& restart);
  [[nodiscard]] UpdateResult readIndexEntry(PassContext& context, FileInfo& entry,
                                            const FileContext& content);
  // An index read from its installed copy; 53 (and a restart) when that copy
  // is current but the files it lists are not installed as it says.
  [[nodiscard]] UpdateResult readLocalIndexEntry(PassContext& context, FileInfo& entry,
                                                 bool& restart);
  [[nodiscard]] UpdateResult downloadList(PassContext& context);
  [[nodiscard]] UpdateResult sequentialPass(PassContext& context);
  [[nodiscard]] UpdateResult parallelPass(PassContext& context, size_t limit, bool& needSequential);
  [[nodiscard]] UpdateResult installPass(PassContext& context);
  [[nodiscard]] UpdateResult downloadFileOnce(FileInfo& file);
  // The transform stored bases are encoded with, or null.
  updater::IStoredBasesTransform* storageTransform() const;
  // Opens the run's storages when the product names a storage source; false
  // when one cannot be.
  bool openStorageManager(std::unique_ptr<StorageManagerHolder>& holder);
  // Opens the run's storages; false (and the passes failed) when one cannot be.
  bool openStorages(std::unique_ptr<StorageManagerHolder>& holder);
  // Refreshes, in a background job, the storages that say they are not ready.
  void startStorageUpdate();
  // Waits for and releases the refresh job, if one runs.
  void waitForStorageJob();
  [[nodiscard]] UpdateResult restorePass(uint8_t passKind, bool rollback);
  // The recovery of an installation that could neither finish nor be undone,
  // before anything is compared with the tree; false (every pass then done
  // with 53) when it fails too.
  bool recoverInterrupted();
  // The installed primary index and what it lists, with the signatures of
  // the indexes proven; false when the installed set cannot be read.
  bool verifyLocalFiles(uint8_t passKind, uint8_t walkMode, uint8_t checkLevel);
  // One file of the installed set: 0 good, 1 mismatch, 2 missing or unreadable.
  int32_t checkLocalFile(FileInfo& file, ISignatureChecker& checker);
  FileInfo primaryIndexFile(uint8_t passKind);
  // What the date of a fetched index allows (JudgeIndexDates). `date` is the
  // fetched index's, `floor` the date its parent's record gives (empty for a
  // primary). Only a consistent installed copy with a date is a measure.
  using DateVerdict = IndexDateVerdict;
  // The update pass's primary index is also measured against the replay
  // floor of the dates ever installed (`primary`), noted in its run.
  DateVerdict judgeIndexDate(const PassContext& context, const FileInfo& index,
                             const NoCaseString& date, const NoCaseString& floor,
                             bool primary = false);
  // The record of the dates ever installed, from the work folder's copy and
  // the one in `indexFolder`; each one missing or unreadable is named in the
  // log. `found`: some copy exists.
  IndexDateRecord readIndexDates(const NoCaseString& indexFolder, bool& found);
  // Names a record that is lost (no copy `found` where one was kept) or
  // unreadable, with the date replays are judged by; a record never kept is
  // nothing lost and is not named.
  void reportLostIndexDates(bool found, int64_t installed, int64_t replayFloor);
  // Names a release older than the `newest` installed date taken because
  // that date is implausibly far ahead of the clock (`now`): a roll-back the
  // bound lets in, with the date set aside and the index taken.
  void reportRollBack(int64_t newest, int64_t now, int64_t served, const FileInfo& index);
  // Makes the record of the primary index the update pass installs durable
  // in the work folder before anything is installed, with the mark that one
  // was kept (kIndexDatesKeptName); false when the record cannot be written.
  [[nodiscard]] UpdateResult recordIndexDates();
  // Its copy beside the installed primary index, once that is installed (a
  // failure is logged: the work folder's record holds).
  void recordIndexDatesCopy();
  bool cancelled();
  // Leaves a file's components out (when the product agrees) or fails.
  [[nodiscard]] bool leaveOut(PassContext& context, const FileInfo& file, UpdateResult code);
  bool indexDateChanged() const;
  // Every requested pass either found nothing later than what is installed
  // on the current source or failed in a way that tries another; at least
  // one found nothing later. Notes what they answered.
  bool offeredNothingLater();
  void reportFolderError(const NoCaseString& folder);
  // `userAgent` belongs to the transport's thread: setSource writes it.
  std::unique_ptr<Transport> makeTransport(IDownloadContext& context, JournalInterface& journal,
                                           UserAgentHolder& userAgent);

  DownloadProgress& progress_;
  CallbackInterface& callbacks_;
  RunJournal& journal_;
  ITransportsProvider& transports_;
  ISignatureCheckerFactory& factory_;
  IYieldCpuContext& yield_;
  Log& log_;
  ICredit* credit_;
  UserAgentHolder userAgent_;
  SourceList sources_;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<ISignatureChecker> checker_;
  PassRun passes_[2];
  bool localChecked_ = false;
  std::map<std::string, UpdateResult> fetched_;
  std::map<std::string, std::map<uint8_t, std::vector<NoCaseString>>> fetchedParts_;
  std::atomic<int32_t> missingDifferences_{0};
  NoCaseString acceptedIndexDate_;
  NoCaseString sourceIndexDate_;
  int restartCount_ = 0;
  bool ignoreCancel_ = false;
  size_t lastWorkers_ = 0;
  // The update run's storage manager while one runs (the product named a
  // storage source), else null.
  updater::StorageManager* storage_ = nullptr;
  IUpdateableCategoriesProvider* categories_ = nullptr;
  oxa::intrusive_ptr<oxa::IObject> sensitiveData_;
  // The background refresh of the run's storages, or null; waited for
  // before the update pass installs and before the storages go.
  std::unique_ptr<IAsyncController> storageJob_;
  // The proxies of the current source, as the product resolved them for its
  // URL (empty when the source uses none).
  std::vector<ProxySettings> proxies_;
  updater::anti_blocking::Settings antiBlocking_;
  bool antiBlockingAdded_ = false;
  // A source of this run offered a release, even one not later than the
  // installed bases: the maker's servers are reachable, not blocked.
  bool sourceAnswered_ = false;
  // A lost record of the installed dates, and a roll-back the bound let in,
  // were told: each once a run, however many sources judge their index.
  bool lostIndexDatesTold_ = false;
  bool rollBackTold_ = false;
};

}  // namespace VARNO
