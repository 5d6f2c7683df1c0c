// The journal manager: a status observer of the SDK manager that turns
// finished scans, threats, updates, postponed scans and the stay-offline
// reminder into journal events and platform event log records, records the
// previous run's stop and this run's start from the heartbeat file, keeps
// that file fresh every 600 s, and answers the GUI's journal queries through
// the journal events observer. Each detection goes to the platform log as it
// comes, a link removed in place of its file too (naming that file only when
// it lies outside the scanned folders, where the scan leaves it).
//
// The run marker beside the heartbeat tells an orderly stop from any other
// end: written with the scan or update under way (rewritten as each starts
// and ends, and with a scan's counts) and removed by the destructor. Found at
// the next Start, it makes that run's stop a failed one ("ended abnormally")
// and journals the scan or update it names as interrupted: a scan with its
// last counts (unknown when none were written), an update with its source
// (the address with its password masked, as every journal row).
//
// What a scan deletes is recorded once, by one line in the deletions file
// beside the marker, handed to the kernel (no sync: a kill of the process
// loses nothing the kernel holds) before the unlink. Every record of that
// deletion comes from the line and is keyed by it: the line's key is its
// time, kept strictly increasing in the file, and dates the deletion's row;
// once the file is gone the row is queued and the platform record sent, and a
// mark for the key follows the record in the file. A start finds the lines a
// kill left: for each whose file is gone from its path (nothing there, or
// another file: another device, inode or birth time), it writes the row
// unless a row of that file dated at the key is in the journal, and sends
// the record (then marks it) unless marked; a file still there gets nothing.
// A line the start cannot decide (its file cannot be looked at, or the
// journal could not be read back to its key) gets nothing and a mark of that
// start; after kUndecidedStarts such starts it is given up, with one line on
// the service's standard error. Once the journal has answered a read posted
// after the rows of the scan's end (or of the start's replay), so that every
// row queued before is written, the file is replaced by the undecided lines
// with their marks, or removed when there are none: when the journal's
// writer fails, it stays for the next start, which writes nothing twice.
//
// A start leaves the previous run's marker and lines in place until the rows
// they tell of are written: it first appends the stop time it fixed for that
// run to the marker, then writes that run's rows (each looked up first by
// its type and time; none when the journal could not be read back to that
// time) and records (each marked in the marker once sent), then this run's
// start rows, dated at its start, after that stop. Only once the
// journal answers that this run's start row is written (or that it counts
// every row queued since the start first counted them) does this run's
// marker replace the previous one; Start waits for that answer up to its
// read limit, and an orderly stop up to kStopWaitLimit, while a later answer
// still does it. Until then the previous marker stays, and a start after a
// kill (or after an orderly stop the answer did not reach) finishes the same
// stop, writing nothing twice; the run that ended so is journalled with its
// start and no stop of its own, and a scan it ran is named only by its
// deletions' rows, not as interrupted.
//
// Observer operations and queries may run at the same time on any thread,
// also while Start runs (a client may ask before the SDK is up); they share
// only the locator and writer (set once by Start, under their own lock), the
// journal observers (under their own lock), the deletions in progress (under
// their own lock) and the offline time (atomic). OnUpdateStarted and the
// following OnUpdateFinished of one update come in order. The SDK manager
// removes this object from its observers before destroying it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "service/core/sdk_manager.h"
#include "zemsdk/journal/journal.h"

namespace service {

// What the journal manager needs of the SDK object.
class IJournalHost {
 public:
  // The SDK's locator with one reference for the caller.
  virtual oxa::intrusive_ptr<oxa::IServiceLocator> GetServiceLocator() = 0;
  // Opens the journal database; an empty password means the one stored
  // beside the database.
  [[nodiscard]] virtual oxa::result_t OpenJournal(const zemsdk::journal::JournalParams& params) = 0;

 protected:
  ~IJournalHost() = default;
};

// Journal event types.
enum JournalEventType : uint32_t {
  kApplicationStarted = 0,
  kJournalStarted = 1,
  kOnDemandScan = 2,
  kScheduledScan = 3,
  kOnDemandUpdate = 4,
  kScheduledUpdate = 5,
  kJournalStopped = 6,
  kApplicationStopped = 7,
  kThreatDetected = 8,
  kUnsuccessfulPreviousServiceLaunch = 9,
  kExtendedStayOffline = 10,
};

class JournalManager : public ISdkManager::IStatusObserver {
 public:
  // `readLimit`: how long Start waits for each answer of the journal.
  explicit JournalManager(std::chrono::milliseconds readLimit = kReadLimit)
      : readLimit_(readLimit) {}
  // Stops the heartbeat thread (which writes the file a last time).
  ~JournalManager() override;

  JournalManager(const JournalManager&) = delete;
  JournalManager& operator=(const JournalManager&) = delete;

  // Opens "journal.db" in `dataFolder`, records the previous run's stop (from
  // the heartbeat file there) and this run's start, and starts the heartbeat.
  // The open's failure is returned with nothing started. Throws
  // oxa::GetInterfaceException when the locator has no journal writer.
  // REQUIRES: called once.
  [[nodiscard]] oxa::result_t Start(IJournalHost& sdk, const uint64_t& lastSuccessfulUpdate,
                                    const std::string& dataFolder);

  using Observer = ISdkManager::IJournalEventsObserver;

  // Journal observers (not owned), one per client: each gets every new
  // event until it is removed. Remove returns once no other thread calls
  // the observer any more.
  void AddJournalObserver(Observer* observer) { observers_->Add(observer); }
  void RemoveJournalObserver(Observer* observer) { observers_->Remove(observer); }
  // The one observer set this way replaces the previous one; null clears it.
  void SetJournalObserver(Observer* observer) { observers_->Replace(observer); }

  // The answer goes to `to` while it is an observer, or to every observer
  // when `to` is null. The last event of an empty list of types is the
  // empty event (every field zero). Each throws oxa::GetInterfaceException without a
  // journal reader and oxa::CheckResultFailedException when the request
  // cannot be posted.
  void FetchJournalEvents(uint64_t start, uint64_t count, Observer* to = nullptr);
  void RequestJournalRowsCount(Observer* to = nullptr);
  void RequestLastJournalEvent(const std::vector<uint32_t>& types, Observer* to = nullptr);

  void RecordUnsuccessfulLaunch();

  // The running scan's counts so far, kept in the run marker: a scan the
  // service's end cuts short is journalled with them. Ignored when no scan
  // runs.
  void OnScanCounts(uint32_t filesScanned, uint32_t threatsFound);

  // A scan is about to delete `threat.fileName` (identity `device`,
  // `inode`); `threat` is the row its success writes. Returns the
  // deletion's key once the deletions file holds its line (or could not
  // take it).
  uint64_t OnDeleting(const ISdkManager::ThreatInfo& threat, uint64_t device, uint64_t inode);
  // What became of the deletion `key` names: 0 gone (its row and platform
  // record go now, once), else the error number (nothing was deleted).
  void OnDeleted(uint64_t key, int32_t error);

  // IStatusObserver
  void OnInitResult(const ISdkManager::InitResult*) override {}
  void OnScanStarted(AppTaskInfo::EventInitiator initiator) override;
  void OnScanProgress(unsigned int) override {}
  void OnScanFinished(const ISdkManager::ScanReport& report) override;
  void OnThreatProcessed(const ISdkManager::ThreatInfo& threat) override;
  void OnThreatDetected(const ISdkManager::ThreatInfo& threat) override;
  void OnUpdateStarted(AppTaskInfo::EventInitiator initiator, int32_t updateSource,
                       const std::string& sourceAddress) override;
  void OnUpdateFinished(const ISdkManager::UpdateReport& report) override;
  void OnUpdateProgress(int32_t) override {}
  void OnTaskDelayed(const std::string& taskName, int32_t reasons, int32_t batteryLevel) override;
  void OnStayOfflineReminder() override;

  static constexpr std::chrono::seconds kHeartbeatPeriod{600};
  // A journal that does not answer, or a clock set far back before the
  // previous run's scan, must not hold the start longer.
  static constexpr std::chrono::seconds kReadLimit{30};
  // How long an orderly stop waits for the journal to answer that the rows
  // of the start and of the deletions file's lines are written; the next
  // start reads what is left and writes nothing twice.
  static constexpr std::chrono::seconds kStopWaitLimit{5};
  // Starts that could not decide a deletion line before it is given up.
  static constexpr int kUndecidedStarts = 5;

 private:
  // Writer first, then the journal observer.
  void AddEvent(const zemsdk::journal::Event& event);
  // A file appended to a line at a time, each line in one write that begins
  // with a line break, so that a line a full disk cut short never swallows
  // the next. Append may run on several threads at once; Open and Close
  // on none meanwhile.
  class LineAppender {
   public:
    LineAppender() = default;
    LineAppender(const LineAppender&) = delete;
    LineAppender& operator=(const LineAppender&) = delete;
    ~LineAppender() { Close(); }
    // Opens (creates, mode 0600) `path` once; no link followed.
    bool Open(const std::string& path);
    bool IsOpen() const { return fd_ >= 0; }
    void Append(const std::string& line) const;
    void Close();

   private:
    int fd_ = -1;
  };
  // What an earlier start did of a run's stop, so that none of it is done
  // twice; each record sent is marked in the marker.
  struct StopDone {
    bool journalRow = false;      // JournalStopped at the stop's time
    bool applicationRow = false;  // ApplicationStopped likewise
    std::set<int32_t> logged;     // platform records sent
    LineAppender* marker = nullptr;
  };
  // `orderly` false: the stop of a run that ended without its orderly stop.
  [[nodiscard]] oxa::result_t WriteLifecycleEvents(uint64_t time, bool started,
                                                   bool orderly = true, StopDone* done = nullptr);
  // The scan or update under way, or nothing.
  struct RunningTask {
    bool running = false;
    int32_t initiator = 0;
    uint64_t start = 0;  // journal ticks
    // A scan's last recorded counts; not known before its first counts, nor
    // from a marker that lacks them.
    bool countsKnown = true;
    uint32_t filesScanned = 0;
    uint32_t threatsFound = 0;
    // An update's source: a custom one and its address, password masked
    // (the default servers and no address in markers that lack them).
    bool customSource = false;
    std::string sourceAddress;
  };
  struct RunState {
    RunningTask scan;
    RunningTask update;
  };
  // The previous run as its marker tells it.
  struct PreviousRun {
    bool marked = false;    // a marker was there
    bool abnormal = false;  // that run ended without its orderly stop
    RunState tasks;
    uint64_t written = 0;  // the marker's last write (journal ticks, 0 unknown)
    // Its stop as an earlier start fixed it (0: none did), and the platform
    // records of that stop it sent.
    uint64_t stopped = 0;
    std::set<int32_t> logged;
  };
  static PreviousRun ReadRunMarker(const std::string& path);
  // A line of the deletions file: what was about to be deleted, under its key.
  struct Deletion {
    uint64_t key = 0;  // journal ticks: its row's time
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t born = 0;  // birth time (ns), 0 when unknown
    ISdkManager::ThreatInfo threat;
    // Written by the version before: its key is when it was written, no row
    // is dated at it, and no mark follows it.
    bool legacy = false;
    std::string text;  // the line as read
  };
  struct DeletionLines {
    std::vector<Deletion> lines;  // one per key, in the file's order
    std::set<uint64_t> logged;    // keys whose platform record went
    std::set<uint64_t> notDeleted;
    std::map<uint64_t, int> undecided;  // starts that could not decide a key
    uint64_t newestKey = 0;
  };
  static DeletionLines ReadDeletions(const std::string& path);
  // What the previous run journalled, read back at the next start.
  struct PreviousRows {
    bool counted = false;  // the journal answered the count
    uint64_t count = 0;    // its rows then
    uint64_t newest = 0;   // the newest row's time or line's key, 0 for none
    // The rows of the scan it left: its detections, the files deleted (in
    // the order journalled) and those kept.
    uint32_t detections = 0;
    std::vector<std::string> deletedFiles;
    std::vector<std::string> keptFiles;
    // Lines whose file is gone and whose row or record is missing.
    struct Replay {
      Deletion deletion;
      bool rowWritten = false;
      bool logged = false;
    };
    std::vector<Replay> replays;
    // Lines whose file could not be looked at, or whose row may lie beyond
    // what the journal gave back: nothing is written for them now.
    std::vector<Deletion> undecided;
    // The journal could not be read back to the stop an earlier start fixed:
    // nothing of that stop is written now, and its marker stays.
    bool stopUnread = false;
    // Rows of the previous run's stop (its fixed time) already written.
    bool journalStopped = false;
    bool applicationStopped = false;
    bool scanInterrupted = false;
    bool updateInterrupted = false;
  };
  // The newest row, and the detections of `previous`'s scan when it names
  // one; what each line of `deletions` still needs; the rows an earlier
  // start wrote for `previous`'s stop. Rows are read newest first back to the
  // oldest time any of these needs; a read that fails, is not answered in
  // time or passes kMaxRowsRead ends it short of there.
  PreviousRows ReadPreviousRows(const PreviousRun& previous, const DeletionLines& deletions);
  // The records of a deletion gone from the disk: its row, dated at its key,
  // unless `rowWritten`; then its platform record, marked at once, unless
  // `logged`.
  void RecordDeletion(const Deletion& deletion, bool rowWritten, bool logged);
  // The deletions file, shared with the journal's answers, which may come
  // after this object is gone.
  class DeletionsFile {
   public:
    explicit DeletionsFile(std::string path) : path_(std::move(path)) {}
    // One write: lines of several threads never mix.
    void Append(const std::string& line);
    // `send`s a platform record and appends `mark` right after it: no other
    // line, and no other record sent this way, comes between.
    template <class Send>
    void SendAndMark(Send&& send, const std::string& mark);
    // A scan starts or ends: a file kept for an earlier scan's rows then
    // stays for this one's too.
    void ScanStarted();
    // The copy to give to Drop.
    uint64_t ScanEnded();
    uint64_t Generation();
    // Unless a scan started since `generation`: replaced by the kept lines
    // (atomically), or removed when there are none.
    void Drop(uint64_t generation);
    // The lines a start could not decide, with their marks: what the file
    // keeps when dropped.
    void Keep(std::string lines);
    // A read that decides on Drop was posted, or has answered (or was
    // dropped unanswered); the stop waits for those in flight.
    void Asked();
    void Answered();
    void WaitForAnswers(std::chrono::milliseconds limit);

   private:
    const std::string path_;
    // Shared while a line is written, held alone to open or remove the file.
    std::shared_mutex fileMutex_;
    LineAppender file_;
    // Held from a platform record's send to its mark's write.
    std::mutex sendMutex_;
    std::mutex mutex_;  // the fields below
    std::condition_variable answered_;
    bool scanning_ = false;
    std::string kept_;
    uint64_t generation_ = 0;
    int asking_ = 0;
  };
  // The undecided lines to keep, with their marks (this start's mark is
  // appended to `file` at once); a line undecided kUndecidedStarts times is
  // given up instead: marked as nothing to name, and said once on the
  // service's standard error.
  static std::string KeptLines(const PreviousRows& rows, const DeletionLines& lines,
                               DeletionsFile& file);
  // Drops the deletions file once the journal answers with the newest row
  // of `types` dated `time`: every row queued before it is written then.
  void DropDeletionsOnceWritten(std::vector<uint32_t> types, uint64_t time, uint64_t generation);
  // The journal's answers that this run's start rows are written, shared with
  // the reads' callbacks, which may answer after this object is gone.
  struct StartWritten {
    std::mutex mutex;
    std::condition_variable changed;
    // What the first answer that proves it does (under `mutex`); emptied
    // once done, and by the stop: a later answer then does nothing.
    std::function<void()> written;
    int asking = 0;  // reads not answered yet
    bool proven = false;
  };
  // Posts the reads that tell this run's start rows (ApplicationStarted dated
  // `now`) written: the journal's newest start row, and its count, which
  // must hold `needed` rows (0: not asked). The first that proves it runs
  // `written`. False when the journal has no reader.
  bool AskStartWritten(uint64_t now, uint64_t needed, std::function<void()> written);
  // Makes `path` the marker's and writes this run's.
  void ReplaceRunMarker(const std::string& path);
  // Keys of deletions: the clock, kept above every key handed out or read.
  uint64_t NextKey();
  void RaiseKeys(uint64_t floor);
  // When the previous run stopped: at its last sign of life, the later of its
  // last stamp (whole seconds, 0 for none; its second taken whole) and
  // `lastSign` (ticks: its marker's last write, its tasks' starts, its newest
  // row), and always before `start`, this run's start.
  static uint64_t PreviousRunStop(int32_t stamp, uint64_t lastSign, uint64_t start);
  // Journals what `previous` was doing as interrupted at `time`, unless an
  // earlier start did; its scan's counts are lower bounds, never below the
  // detections it journalled.
  void WriteInterruptedTasks(const RunState& previous, const PreviousRows& rows, uint64_t time);
  // Sets the task unless it is null (under runMutex_) and rewrites the
  // marker once its path is set (ReplaceRunMarker): its text is taken under runMutex_ and
  // written outside it, so detections and progress never wait for another
  // thread's write. `whenFree`: not at all while another write runs (a
  // scan's counts, which any later write carries).
  void SetRunningTask(RunningTask RunState::*task, RunningTask value, bool whenFree = false);
  // Writes copy `copy` of the marker unless a later copy is on disk already.
  void WriteRunMarker(const std::string& path, const std::string& text, uint64_t copy,
                      bool whenFree);
  [[nodiscard]] oxa::result_t WriteToJournal(const zemsdk::journal::Event& event);
  std::shared_ptr<DeletionsFile> Deletions();
  oxa::intrusive_ptr<zemsdk::journal::IJournalReader> GetReader();
  // Null before Start.
  oxa::intrusive_ptr<zemsdk::journal::IJournalWriter> Writer();
  void HeartbeatThread();

  // The running update's source: a new update may start on one thread while
  // the last one's end is journalled on another.
  std::mutex updateSourceMutex_;
  bool customSource_ = false;
  std::string sourceAddress_;
  std::mutex servicesMutex_;  // locator_ and writer_
  oxa::intrusive_ptr<zemsdk::journal::IJournalWriter> writer_;
  // The registered journal observers. Shared with the callbacks of pending
  // reads, which may answer after this object is gone; the destructor
  // empties it so that such answers are dropped.
  class ObserverSet {
   public:
    void Add(Observer* observer);
    void Remove(Observer* observer);
    void Replace(Observer* observer);
    void Clear();
    // `call`(observer) for `to` when registered, or for every registered
    // observer when `to` is null; no lock is held during a call.
    template <class Call>
    void Notify(Observer* to, Call&& call);

   private:
    bool Begin(Observer* observer);
    void End(Observer* observer);

    std::mutex mutex_;
    std::set<Observer*> observers_;
    Observer* replaceable_ = nullptr;
    RunningCalls calls_;
  };
  std::shared_ptr<ObserverSet> observers_ = std::make_shared<ObserverSet>();

  std::mutex mutex_;
  std::condition_variable wakeup_;
  bool running_ = true;
  std::thread heartbeat_;
  std::string heartbeatPath_;
  std::mutex runMutex_;  // runState_, runMarkerPath_, countsWritten_ and markerCopies_
  // When counts last went to the marker: an archive of many detections would
  // otherwise sync the marker once for each.
  std::chrono::steady_clock::time_point countsWritten_{};
  RunState runState_;
  std::string runMarkerPath_;  // empty until this run's marker replaces the previous one
  uint64_t markerCopies_ = 0;  // texts of the marker taken so far
  // Held while the marker is written: copies reach the disk one at a time and
  // in order (an older copy never replaces a later one).
  std::mutex markerWriteMutex_;
  uint64_t markerWritten_ = 0;  // the copy on disk; all ones once removed

  oxa::intrusive_ptr<oxa::IServiceLocator> locator_;
  std::atomic<uint64_t> offlineSince_{0};
  std::shared_ptr<DeletionsFile> deletions_;  // set once by Start
  const std::chrono::milliseconds readLimit_;
  const std::shared_ptr<StartWritten> startWritten_ = std::make_shared<StartWritten>();
  // Rows this object handed to the journal's writer.
  std::atomic<uint64_t> rowsQueued_{0};
  std::mutex keyMutex_;
  uint64_t lastKey_ = 0;
  // Deletions between their line and their outcome, by key.
  std::mutex pendingMutex_;
  std::unordered_map<uint64_t, Deletion> pending_;
};

}  // namespace service
