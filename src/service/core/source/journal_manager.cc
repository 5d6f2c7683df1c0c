#include "service/core/journal_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "app/journal/extended_info.h"
#include "journal_reader_callback_adapter.h"
#include "locator_service.h"
#include "log_records.h"
#include "oxa/exceptions.h"
#include "oxa/system/datetime/posix/datetime.h"
#include "service/core/paths.h"
#include "service/core/time_stamp.h"
#include "service/core/update_source.h"

namespace service {
namespace {

using zemsdk::journal::Event;
namespace dt = oxa::datetime;

uint64_t NowTicks() { return static_cast<uint64_t>(dt::FromPosixTime(dt::Now())); }

Event MakeEvent(JournalEventType type, uint64_t start, int32_t initiator, bool success,
                zemsdk::journal::ByteVector extendedInfo = {}) {
  Event event;
  event.type = static_cast<app::journal::event_type::Enum>(type);
  event.start = start;
  event.initiator = initiator;
  event.isSuccess = success;
  event.extendedInfo = std::move(extendedInfo);
  return event;
}

// The row of a detection's outcome, dated `now`.
Event DetectionRow(const ISdkManager::ThreatInfo& threat, uint64_t now) {
  app::journal::DetectEvent record;
  record.detectTimestamp = now;
  record.isArchive = threat.isArchive;
  record.fileName = threat.fileName;
  record.zemScanEvent = static_cast<uint32_t>(threat.scanEvent);
  record.zemResult = static_cast<uint32_t>(threat.scanResult);
  record.objectName = threat.objectName;
  record.fileSize = static_cast<uint32_t>(threat.fileSize);
  record.errorCode = threat.errorCode;
  record.detectCategories = threat.detect.categories;
  record.detectRecId = threat.detect.recId;
  record.detectVirusName = threat.detect.virusName;
  record.detectVerdictType = threat.detect.verdictType;
  record.detectVerdictDanger = threat.detect.verdictDanger;
  record.linkTarget = threat.linkTarget;
  return MakeEvent(kThreatDetected, now, threat.initiator, threat.errorCode == 0,
                   app::journal::SerializeDetectExtendedInfo(record));
}

JournalEventType ScanType(int32_t initiator) {
  return initiator == AppTaskInfo::Schedule ? kScheduledScan : kOnDemandScan;
}

JournalEventType UpdateType(int32_t initiator) {
  return initiator == AppTaskInfo::Schedule ? kScheduledUpdate : kOnDemandUpdate;
}

constexpr int kMarkerOpenFlags = O_CLOEXEC | O_NOFOLLOW;
// The marker's text: "run", then a line for each task under way,
//   <"scan" or "update"> <initiator> <start> <counts> [<custom> [<address>]]
// where <counts> is "<files scanned> <threats found>", or "-" while a scan has
// none yet (an update never has); <custom> 1 for a custom update source, 0
// for the default servers; <address> that source's address, password masked,
// with %, spaces and control characters %-escaped. Markers of older versions
// end their lines after the counts, or lack them.
constexpr size_t kMarkerMaxBytes = 64 * 1024;
// Room for the rest of the marker; a longer address, which no server has,
// is left out rather than cut.
constexpr size_t kMaxMarkedAddress = 32 * 1024;

// ObjectDeleted results in a detection row (the scanner's values).
constexpr uint32_t kDeleteSucceeded = 0;
constexpr uint32_t kLinkRemoved = 1;
constexpr uint32_t kDeleteFailed = 3;
constexpr uint32_t kObjectDeleted = 7;
// The most rows a start reads back (besides the read limit): lines and a
// stop older than that are left undecided.
constexpr size_t kMaxRowsRead = 200000;

// What the journal's reader answered: nothing (`answered` false) when the
// read failed or did not answer in time.
struct Answer {
  bool answered = false;
  std::vector<Event> events;
  uint64_t count = 0;
};

// One answer of the journal's reader, waited for by the start.
struct ReadAnswer {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  Answer answer;
};

// The reader calls it on its pool, or drops it unanswered when the read
// fails: either ends the wait.
class WaitedAnswer : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                     public oxa::object::Ifaces<zemsdk::journal::IJournalReaderCallback> {
 public:
  const std::shared_ptr<ReadAnswer> answer = std::make_shared<ReadAnswer>();

  void OnAllEvents(const std::vector<Event>& events) override { Give({true, events, 0}); }
  void OnEventsFetched(const std::vector<Event>& events, uint64_t) override {
    Give({true, events, 0});
  }
  void OnRowsCount(uint64_t count) override { Give({true, {}, count}); }
  void OnLastEvent(const Event& event) override { Give({true, {event}, 0}); }

 protected:
  ~WaitedAnswer() { Give({}); }

 private:
  void Give(Answer given) {
    std::lock_guard<std::mutex> lock(answer->mutex);
    if (answer->done) return;
    answer->answer = std::move(given);
    answer->done = true;
    answer->finished.notify_all();
  }
};

// The answer to what `post` asks, within `limit`.
template <class Post>
Answer ReadAndWait(std::chrono::milliseconds limit, Post&& post) {
  std::shared_ptr<ReadAnswer> answer;
  {
    const auto callback = oxa::MakeObject<WaitedAnswer>();
    answer = callback->answer;
    if (oxa::Failed(post(callback.get()))) return {};
  }  // the reader holds the callback until its task has run
  std::unique_lock<std::mutex> lock(answer->mutex);
  if (!answer->finished.wait_for(lock, limit, [&] { return answer->done; })) return {};
  return answer->answer;
}

// An address as one field of a marker's line.
std::string EscapeField(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f || c == '%') {
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0x0f];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string UnescapeField(const std::string& field) {
  std::string text;
  for (size_t i = 0; i < field.size(); ++i) {
    const int high = field[i] == '%' && i + 2 < field.size() ? HexDigit(field[i + 1]) : -1;
    const int low = high >= 0 ? HexDigit(field[i + 2]) : -1;
    if (low < 0) {
      text += field[i];
      continue;
    }
    text += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return text;
}

// What names a file on its device: its inode, and its birth time (ns, 0
// where the file system keeps none), which tells a file apart from a later
// one given the freed inode.
struct Identity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t born = 0;
};

enum class Presence { kThere, kGone, kUnknown };

// statx of `name` beneath `dir` (a link as the last component not followed);
// 0 or the error number.
int StatxAt(int dir, const char* name, struct statx* st) {
  return ::statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, st) == 0 ? 0 : errno;
}

// As StatxAt of the absolute `path`, one folder at a time from the root, for
// a path longer than the kernel resolves at once (the walk deletes such files
// through folder descriptors). Links in the folders are followed, as the
// kernel's resolution follows them.
int StatxBeneathRoot(const std::string& path, struct statx* st) {
  if (path.empty() || path[0] != '/') return EINVAL;
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  size_t at = 1;
  for (;;) {
    const size_t slash = path.find('/', at);
    const std::string name = path.substr(at, slash == std::string::npos ? slash : slash - at);
    if (slash == std::string::npos) {
      const int error = StatxAt(dir, name.empty() ? "." : name.c_str(), st);
      ::close(dir);
      return error;
    }
    if (!name.empty()) {
      const int next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      const int error = next < 0 ? errno : 0;
      ::close(dir);
      if (next < 0) return error;
      dir = next;
    }
    at = slash + 1;
  }
}

// What `path` names now (a link's own identity); kUnknown when the query
// fails for another reason than nothing being there.
Presence IdentityAt(const std::string& path, Identity* identity) {
  struct statx st {};
  int error = StatxAt(AT_FDCWD, path.c_str(), &st);
  if (error == ENAMETOOLONG) error = StatxBeneathRoot(path, &st);
  if (error == ENOENT || error == ENOTDIR) return Presence::kGone;
  if (error != 0) return Presence::kUnknown;
  identity->device = ::makedev(st.stx_dev_major, st.stx_dev_minor);
  identity->inode = st.stx_ino;
  identity->born = (st.stx_mask & STATX_BTIME) != 0
                       ? static_cast<uint64_t>(st.stx_btime.tv_sec) * 1000000000u +
                             st.stx_btime.tv_nsec
                       : 0;
  return Presence::kThere;
}

// Whether what a line named is gone: nothing at its path, or another file
// (another device or inode, or one born at another time).
Presence DeletedFromDisk(const std::string& path, const Identity& named) {
  Identity now;
  const Presence presence = IdentityAt(path, &now);
  if (presence != Presence::kThere) return presence;
  const bool same = now.device == named.device && now.inode == named.inode &&
                    (named.born == 0 || now.born == named.born);
  return same ? Presence::kThere : Presence::kGone;
}

// The deletions file's lines. Each is written in one write after a line
// break and ends with " ." (a line a full disk cut short lacks it and is not
// read); each text field follows a "=" and is %-escaped as a marker's address.
//   d <key> <initiator> <result> <target stays> <device> <inode> <born>
//     <is archive> <size> <record id> <verdict type> <verdict danger>
//     =<file> =<link target> =<threat> =<categories> =<object> .
// A file about to be deleted, with what its row needs: <result> is the
// ObjectDeleted result a success journals (deleted, or link removed), <born>
// its birth time (0: unknown).
//   + <key> .   its platform record went (its row was queued before).
//   - <key> .   it was not deleted (the deletion failed or found nothing), or
//               a start gave it up: nothing is named for it.
//   ? <key> .   a start could not decide it (one such mark per start).
// The version before wrote only deletions, without "d" or end:
//   <time> <initiator> <result> <target stays> <device> <inode> <born> =<file> =<link target>
//   =<threat>
std::string DeletionText(uint64_t key, const ISdkManager::ThreatInfo& threat, uint64_t device,
                         uint64_t inode, uint64_t born) {
  const auto n = [](auto value) { return std::to_string(value); };
  return "d " + n(key) + " " + n(threat.initiator) + " " + n(threat.scanResult) + " " +
         (threat.linkTargetStays ? "1" : "0") + " " + n(device) + " " + n(inode) + " " + n(born) +
         " " + (threat.isArchive ? "1" : "0") + " " + n(threat.fileSize) + " " +
         n(threat.detect.recId) + " " + n(threat.detect.verdictType) + " " +
         n(threat.detect.verdictDanger) + " =" + EscapeField(threat.fileName) + " =" +
         EscapeField(threat.linkTarget) + " =" + EscapeField(threat.detect.virusName) + " =" +
         EscapeField(threat.detect.categories) + " =" + EscapeField(threat.objectName) + " .";
}

std::string MarkText(char mark, uint64_t key) {
  return std::string(1, mark) + " " + std::to_string(key) + " .";
}

// A text field of a line: what follows its "=".
bool ReadField(std::istream& fields, std::string* text) {
  std::string field;
  if (!(fields >> field) || field.empty() || field[0] != '=') return false;
  *text = UnescapeField(field.substr(1));
  return true;
}

// Whether the line's fields end with its end mark and nothing after it.
bool Ended(std::istream& fields) {
  std::string end;
  std::string more;
  return fields >> end && end == "." && !(fields >> more);
}

void AddOnce(std::vector<std::string>& files, const std::string& file) {
  if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
}

// Replaced whole (temporary file, sync, rename, folder sync): a crash in the
// middle leaves the old marker or the new one, never a part.
void ReplaceFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | kMarkerOpenFlags, 0600);
  if (fd < 0) return;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    static_cast<void>(::unlink(temporary.c_str()));  // best effort: the old marker stays
    return;
  }
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  static_cast<void>(::fsync(dir));  // the rename is done; a failed sync only loses durability
  ::close(dir);
}

}  // namespace

void JournalManager::ObserverSet::Add(Observer* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observers_.insert(observer);
}

void JournalManager::ObserverSet::Remove(Observer* observer) {
  std::unique_lock<std::mutex> lock(mutex_);
  observers_.erase(observer);
  if (replaceable_ == observer) replaceable_ = nullptr;
  calls_.WaitForOthers(lock, observer);
}

void JournalManager::ObserverSet::Replace(Observer* observer) {
  Observer* previous = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = replaceable_;
    if (previous == observer) return;
    replaceable_ = observer;
    if (observer != nullptr) observers_.insert(observer);
  }
  if (previous != nullptr) {
    std::unique_lock<std::mutex> lock(mutex_);
    observers_.erase(previous);
    calls_.WaitForOthers(lock, previous);
  }
}

void JournalManager::ObserverSet::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  observers_.clear();
  replaceable_ = nullptr;
}

bool JournalManager::ObserverSet::Begin(Observer* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (observers_.count(observer) == 0) return false;
  calls_.Begin(observer);
  return true;
}

void JournalManager::ObserverSet::End(Observer* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.End(observer);
}

template <class Call>
void JournalManager::ObserverSet::Notify(Observer* to, Call&& call) {
  std::vector<Observer*> targets;
  if (to != nullptr) {
    targets.push_back(to);
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    targets.assign(observers_.begin(), observers_.end());
  }
  // An observer removed meanwhile is not called.
  CallAdmitted(
      targets, [this](Observer* o) { return Begin(o); }, [this](Observer* o) { End(o); }, call);
}

JournalManager::~JournalManager() {
  observers_->Clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  wakeup_.notify_all();
  if (heartbeat_.joinable()) heartbeat_.join();
  // The orderly stop: the deletions file goes once the reads posted after
  // the last rows of its lines answer (the journal then holds the rows), and
  // this run's marker replaces the previous run's once the start's do; the
  // next start finds no marker (or, when the start's rows were never shown
  // written, the previous one, whose stop it finishes), and no copy of it
  // still on its way writes it again.
  const auto deletions = Deletions();
  if (deletions) deletions->WaitForAnswers(kStopWaitLimit);
  {
    std::lock_guard<std::mutex> lock(startWritten_->mutex);
    startWritten_->written = nullptr;  // a later answer replaces nothing
  }
  std::string path;
  {
    std::lock_guard<std::mutex> lock(runMutex_);
    path = runMarkerPath_;
  }
  std::lock_guard<std::mutex> lock(markerWriteMutex_);
  markerWritten_ = ~uint64_t{0};
  if (!path.empty()) static_cast<void>(::unlink(path.c_str()));  // gone either way
}

oxa::result_t JournalManager::Start(IJournalHost& sdk, const uint64_t& lastSuccessfulUpdate,
                                    const std::string& dataFolder) {
  oxa::intrusive_ptr<oxa::IServiceLocator> locator = sdk.GetServiceLocator();
  {
    std::lock_guard<std::mutex> lock(servicesMutex_);
    locator_ = locator;
  }
  zemsdk::journal::JournalParams params;
  const std::string databasePath = dataFolder + kJournalFileName;
  params.databasePath.assign(databasePath.data(), databasePath.size());
  const oxa::result_t opened = sdk.OpenJournal(params);
  if (oxa::Failed(opened)) return opened;

  // This run's start, taken once: the start events are dated at it and every
  // row of the previous run before it.
  const uint64_t now = NowTicks();
  offlineSince_.exchange(std::min(now, lastSuccessfulUpdate));

  // What the previous run left: its stamp, its marker and its deletion
  // lines. The marker and the lines stay as they are until the rows told of
  // them are written (the heartbeat may stamp before: a marker whose stop is
  // fixed below is not dated by the stamp).
  heartbeatPath_ = dataFolder + kHeartbeatFileName;
  int32_t stamp = 0;
  TimeStamp::Read(heartbeatPath_, stamp);
  const std::string markerPath = dataFolder + kRunMarkerFileName;
  PreviousRun previous = ReadRunMarker(markerPath);
  const std::string deletionsPath = dataFolder + kDeletionsFileName;
  const DeletionLines lines = ReadDeletions(deletionsPath);
  RaiseKeys(lines.newestKey);
  const auto deletions = std::make_shared<DeletionsFile>(deletionsPath);
  {
    std::lock_guard<std::mutex> lock(runMutex_);
    // Lines of this run go after those read: the file stays until the rows
    // written for them are.
    deletions_ = deletions;
    if (runState_.scan.running) deletions->ScanStarted();
  }
  const uint64_t generation = deletions->Generation();
  const bool stopOwed = stamp > 0 || previous.marked;
  const bool owed = stopOwed || !lines.lines.empty();

  // Read while the journal holds no row of this run (its writer is not set
  // yet).
  const PreviousRows rows = owed ? ReadPreviousRows(previous, lines) : PreviousRows();
  deletions->Keep(KeptLines(rows, lines, *deletions));
  uint64_t queuedBefore = 0;
  {
    auto writer = GetService<zemsdk::journal::IJournalWriter>(locator.get());
    std::lock_guard<std::mutex> lock(servicesMutex_);
    writer_ = std::move(writer);
    queuedBefore = rowsQueued_.load();
  }
  // A stop the journal could not be read back to is left whole, with its
  // marker, to a later start.
  const bool stopWritten = stopOwed && !rows.stopUnread;
  oxa::result_t result = oxa::kOk;
  if (stopWritten) {
    LineAppender marker;
    static_cast<void>(marker.Open(markerPath));  // without it, a start cut short repeats
    if (previous.stopped == 0) {
      const RunState& tasks = previous.tasks;
      const uint64_t lastSign =
          previous.abnormal ? std::max({previous.written, tasks.scan.start, tasks.update.start,
                                        rows.newest})
                            : 0;
      previous.stopped = PreviousRunStop(stamp, lastSign, now);
      // Fixed before anything told of it goes: a start cut short leaves the
      // next one the same stop, rows looked up at its time.
      marker.Append("stopped " + std::to_string(previous.stopped) +
                    (previous.abnormal ? " 0 ." : " 1 ."));
    }
    for (const auto& replay : rows.replays)
      RecordDeletion(replay.deletion, replay.rowWritten, replay.logged);
    if (previous.abnormal) WriteInterruptedTasks(previous.tasks, rows, previous.stopped);
    StopDone done{rows.journalStopped, rows.applicationStopped, previous.logged, &marker};
    result = WriteLifecycleEvents(previous.stopped, false, !previous.abnormal, &done);
  } else {
    for (const auto& replay : rows.replays)
      RecordDeletion(replay.deletion, replay.rowWritten, replay.logged);
  }
  // This run's start, after every row queued for the previous run: once the
  // journal has it, it has them (a failed stop queues no start: nothing is
  // proven, and the next start finishes that stop).
  if (oxa::Succeeded(result)) result = WriteLifecycleEvents(now, true);
  heartbeat_ = std::thread(&JournalManager::HeartbeatThread, this);

  // With no previous marker this run's goes at once; else it replaces that
  // one once the journal holds the rows written for it, as the lines go.
  if (!stopOwed) ReplaceRunMarker(markerPath);
  if (owed && oxa::Succeeded(result)) {
    const uint64_t needed = rows.counted ? rows.count + (rowsQueued_.load() - queuedBefore) : 0;
    const auto written = [this, stopWritten, markerPath, deletions, generation] {
      if (stopWritten) ReplaceRunMarker(markerPath);
      deletions->Drop(generation);
    };
    // Without a reader nothing can be proven, nor looked up: as before, the
    // marker is replaced and the lines stay.
    if (!AskStartWritten(now, needed, written) && stopWritten) ReplaceRunMarker(markerPath);
    std::unique_lock<std::mutex> lock(startWritten_->mutex);
    static_cast<void>(startWritten_->changed.wait_for(
        lock, readLimit_, [this] { return startWritten_->proven || startWritten_->asking == 0; }));
  }
  return result;
}

void JournalManager::ReplaceRunMarker(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(runMutex_);
    runMarkerPath_ = path;
  }
  SetRunningTask(nullptr, RunningTask());
}

uint64_t JournalManager::PreviousRunStop(int32_t stamp, uint64_t lastSign, uint64_t start) {
  // The stamp holds whole seconds: the heartbeat was written somewhere in
  // that second, so the second's end stands for it before it is weighed
  // against times in ticks. A restart within that second (or a stamp or row
  // ahead of the clock) would date the stop after this run's start: it
  // never goes past the tick before.
  uint64_t stopped =
      stamp > 0
          ? static_cast<uint64_t>(dt::FromPosixTime((int64_t{stamp} + 1) * dt::kTicksPerSecond))
          : 0;
  stopped = std::max(stopped, lastSign);
  if (stopped == 0 || start == 0) return start == 0 ? 0 : start - 1;
  return std::min(stopped, start - 1);
}

oxa::result_t JournalManager::WriteToJournal(const Event& event) {
  const auto writer = Writer();
  if (!writer) return oxa::kErrNotInitialized;
  const oxa::result_t result = writer->AddEvent(event);
  if (oxa::Succeeded(result)) ++rowsQueued_;
  return result;
}

oxa::result_t JournalManager::WriteLifecycleEvents(uint64_t time, bool started, bool orderly,
                                                   StopDone* done) {
  namespace lr = log_records;
  // A record a start cut short sent is marked right after it, so that the
  // next start does not send it again.
  const auto record = [done](uint8_t category, int32_t id) {
    if (done != nullptr && done->logged.count(id) != 0) return;
    const std::string mark = "logged " + std::to_string(id) + " .";
    lr::Send(category, id, std::string());
    if (done != nullptr && done->marker != nullptr) done->marker->Append(mark);
  };
  const oxa::result_t journal =
      done != nullptr && done->journalRow
          ? oxa::kOk
          : WriteToJournal(MakeEvent(started ? kJournalStarted : kJournalStopped, time,
                                     AppTaskInfo::OS, orderly));
  record(lr::kCategoryInfo, started ? lr::kJournalStartedId : lr::kJournalStoppedId);
  if (oxa::Failed(journal)) return journal;
  const oxa::result_t application =
      done != nullptr && done->applicationRow
          ? oxa::kOk
          : WriteToJournal(MakeEvent(started ? kApplicationStarted : kApplicationStopped, time,
                                     AppTaskInfo::OS, orderly));
  record(started ? lr::kCategoryInfo : lr::kCategoryFailure,
         started ? lr::kApplicationStartedId : lr::kApplicationStoppedId);
  return application;
}

JournalManager::PreviousRun JournalManager::ReadRunMarker(const std::string& path) {
  PreviousRun run;
  const int fd = ::open(path.c_str(), O_RDONLY | kMarkerOpenFlags);
  if (fd < 0) return run;
  std::string text(kMarkerMaxBytes, '\0');
  size_t size = 0;
  while (size < text.size()) {
    const ssize_t got = ::read(fd, &text[size], text.size() - size);
    if (got <= 0) break;
    size += static_cast<size_t>(got);
  }
  text.resize(size);
  // Rewritten with each task's start and end and with a scan's counts: when
  // it was last written, the run was still alive.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_mtim.tv_sec > 0) {
    run.written = static_cast<uint64_t>(dt::FromPosixTime(
        int64_t{st.st_mtim.tv_sec} * dt::kTicksPerSecond + st.st_mtim.tv_nsec / 100));
  }
  ::close(fd);
  // Whatever it holds, the marker's presence says the run did not stop in
  // order, unless a start that began to journal it found the run's stop
  // orderly (a marker it made for that); the lines it can be read from name
  // the task it left, and what that start did.
  run.marked = true;
  bool orderly = false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name;
    if (!(fields >> name)) continue;
    if (name == "stopped") {
      uint64_t stopped = 0;
      int wasOrderly = 0;
      if (fields >> stopped >> wasOrderly && Ended(fields)) {
        run.stopped = stopped;
        orderly = wasOrderly != 0;
      }
      continue;
    }
    if (name == "logged") {
      int32_t id = 0;
      if (fields >> id && Ended(fields)) run.logged.insert(id);
      continue;
    }
    RunningTask task;
    if (!(fields >> task.initiator >> task.start)) continue;
    task.running = true;
    // "-": none written since the scan started; markers of older versions
    // may carry none at all.
    std::string files;
    task.countsKnown = false;
    if (fields >> files && files != "-") {
      std::istringstream count(files);
      task.countsKnown = count >> task.filesScanned && count.eof() && fields >> task.threatsFound;
    }
    if (!task.countsKnown) task.filesScanned = task.threatsFound = 0;
    int custom = 0;
    if (fields >> custom) {
      task.customSource = custom != 0;
      std::string address;
      if (task.customSource && fields >> address) task.sourceAddress = UnescapeField(address);
    }
    if (name == "scan") run.tasks.scan = task;
    if (name == "update") run.tasks.update = task;
  }
  run.abnormal = run.stopped == 0 || !orderly;
  return run;
}

void JournalManager::SetRunningTask(RunningTask RunState::*task, RunningTask value,
                                    bool whenFree) {
  std::string path;
  std::string text = "run\n";
  uint64_t copy = 0;
  {
    std::lock_guard<std::mutex> lock(runMutex_);
    if (task != nullptr) runState_.*task = value;
    if (runMarkerPath_.empty()) return;
    const std::pair<const char*, const RunningTask*> tasks[] = {{"scan", &runState_.scan},
                                                                {"update", &runState_.update}};
    for (const auto& [name, running] : tasks) {
      if (!running->running) continue;
      text += std::string(name) + " " + std::to_string(running->initiator) + " " +
              std::to_string(running->start);
      text += running->countsKnown ? " " + std::to_string(running->filesScanned) + " " +
                                         std::to_string(running->threatsFound)
                                   : std::string(" -");
      if (running == &runState_.update) {
        text += running->customSource ? " 1" : " 0";
        const std::string address = EscapeField(running->sourceAddress);
        if (running->customSource && !address.empty() && address.size() <= kMaxMarkedAddress)
          text += " " + address;
      }
      text += "\n";
    }
    path = runMarkerPath_;
    copy = ++markerCopies_;
  }
  WriteRunMarker(path, text, copy, whenFree);
}

void JournalManager::WriteRunMarker(const std::string& path, const std::string& text,
                                    uint64_t copy, bool whenFree) {
  std::unique_lock<std::mutex> lock(markerWriteMutex_, std::defer_lock);
  if (!whenFree) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return;
  }
  // A thread that took its copy earlier may come here later: the state the
  // disk holds only moves forward.
  if (copy <= markerWritten_) return;
  ReplaceFile(path, text);
  markerWritten_ = copy;
}

JournalManager::DeletionLines JournalManager::ReadDeletions(const std::string& path) {
  DeletionLines read;
  const int fd = ::open(path.c_str(), O_RDONLY | kMarkerOpenFlags);
  if (fd < 0) return read;
  std::string text;
  char buffer[16384];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof(buffer))) > 0;)
    text.append(buffer, static_cast<size_t>(got));
  ::close(fd);
  std::set<uint64_t> keys;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string first;
    if (!(fields >> first)) continue;
    Deletion deletion;
    ISdkManager::ThreatInfo& info = deletion.threat;
    int stays = 0;
    if (first == "+" || first == "-" || first == "?") {
      uint64_t key = 0;
      if (!(fields >> key) || !Ended(fields)) continue;
      if (first == "?") {
        ++read.undecided[key];
      } else {
        (first == "+" ? read.logged : read.notDeleted).insert(key);
      }
      read.newestKey = std::max(read.newestKey, key);
      continue;
    }
    if (first == "d") {
      int archive = 0;
      if (!(fields >> deletion.key >> info.initiator >> info.scanResult >> stays >>
            deletion.device >> deletion.inode >> deletion.born >> archive >> info.fileSize >>
            info.detect.recId >> info.detect.verdictType >> info.detect.verdictDanger) ||
          !ReadField(fields, &info.fileName) || !ReadField(fields, &info.linkTarget) ||
          !ReadField(fields, &info.detect.virusName) ||
          !ReadField(fields, &info.detect.categories) || !ReadField(fields, &info.objectName) ||
          !Ended(fields))
        continue;  // cut short: that line was never whole
      info.isArchive = archive != 0;
    } else {
      // The version before's: a last line without its line break was cut.
      if (lines.eof()) break;
      std::istringstream old(line);
      if (!(old >> deletion.key >> info.initiator >> info.scanResult >> stays >>
            deletion.device >> deletion.inode >> deletion.born) ||
          !ReadField(old, &info.fileName) || !ReadField(old, &info.linkTarget) ||
          !ReadField(old, &info.detect.virusName))
        continue;
      deletion.legacy = true;
    }
    if (info.fileName.empty()) continue;
    deletion.text = line;
    info.scanEvent = kObjectDeleted;
    info.linkTargetStays = stays != 0;
    read.newestKey = std::max(read.newestKey, deletion.key);
    // A key is one line's (a line read twice names one deletion).
    if (!deletion.legacy && !keys.insert(deletion.key).second) continue;
    read.lines.push_back(std::move(deletion));
  }
  return read;
}

JournalManager::PreviousRows JournalManager::ReadPreviousRows(const PreviousRun& previous,
                                                             const DeletionLines& deletions) {
  PreviousRows rows;
  oxa::intrusive_ptr<zemsdk::journal::IJournalReader> reader;
  try {
    reader = GetReader();
  } catch (const std::exception&) {
    // Nothing can be looked up: every line is kept; the stamp and the
    // marker tell the stop.
  }
  if (reader) {
    const Answer count =
        ReadAndWait(readLimit_, [&](auto* callback) { return reader->GetEventsCount(callback); });
    rows.counted = count.answered;
    rows.count = count.count;
    std::vector<uint32_t> types;
    for (uint32_t type = kApplicationStarted; type <= kExtendedStayOffline; ++type)
      types.push_back(type);
    const Answer newest = ReadAndWait(
        readLimit_, [&](auto* callback) { return reader->GetLastEvent(types, callback); });
    if (!newest.events.empty()) rows.newest = newest.events.front().start;
  }

  // Back to the oldest of: the killed scan's start, each deletion line's
  // key (a deletion's row is dated at its line's key, one of the version
  // before after it), the stop an earlier start fixed (its rows are dated
  // there). Rows after that stop are a later run's (one whose start a kill
  // cut short before it replaced the marker): none is the scan's.
  const RunningTask& scan = previous.tasks.scan;
  const bool scanLeft = previous.abnormal && scan.running;
  const uint64_t scanEnd = previous.stopped != 0 ? previous.stopped : ~uint64_t{0};
  uint64_t oldest = scanLeft ? scan.start : ~uint64_t{0};
  if (previous.stopped != 0) oldest = std::min(oldest, previous.stopped);
  std::set<uint64_t> keys;
  bool legacy = false;
  for (const Deletion& deletion : deletions.lines) {
    if (deletions.notDeleted.count(deletion.key) != 0) continue;
    oldest = std::min(oldest, deletion.key);
    keys.insert(deletion.key);
    legacy = legacy || deletion.legacy;
    // The lines are that run's signs of life too: its stop comes after them.
    rows.newest = std::max(rows.newest, deletion.key);
  }

  // The detections: the rows from there on, newest first, page by page (a
  // page is as many rows as the reader's window holds).
  struct Detection {
    uint64_t time;
    std::string file;
    uint32_t scanEvent;
    uint32_t result;
    std::string linkTarget;
  };
  std::vector<Detection> detections;
  // Deletion rows dated at a line's key, by (key, file); for lines of the
  // version before, each file's newest deletion row.
  std::set<std::pair<uint64_t, std::string>> keyed;
  std::unordered_map<std::string, uint64_t> newestDeletion;
  // Rows dated `cleared` or later have all been read: every time once the
  // read passed `oldest` or the journal's end; else none (nothing read), or
  // those after the oldest row read (rows of its time may go on beyond).
  bool reached = oldest == ~uint64_t{0};
  uint64_t cleared = ~uint64_t{0};
  uint64_t position = 0;
  while (reader && !reached && position < kMaxRowsRead) {
    const Answer answer = ReadAndWait(
        readLimit_, [&](auto* callback) { return reader->FetchEvents(position, 0, callback); });
    if (!answer.answered) break;  // not the journal's end: what lies beyond is unknown
    const std::vector<Event>& page = answer.events;
    if (page.empty()) reached = true;
    for (const Event& event : page) {
      if (event.start < oldest) {
        reached = true;
        break;
      }
      if (event.start < cleared) cleared = event.start + 1;
      const auto type = static_cast<uint32_t>(event.type);
      if (previous.stopped != 0 && event.start == previous.stopped) {
        // What an earlier start wrote of this stop.
        rows.journalStopped = rows.journalStopped || type == kJournalStopped;
        rows.applicationStopped = rows.applicationStopped || type == kApplicationStopped;
        try {
          if (type == kOnDemandScan || type == kScheduledScan) {
            const auto record = app::journal::ParseScanReportExtendedInfo(event.extendedInfo);
            rows.scanInterrupted =
                rows.scanInterrupted ||
                (record.failureType & app::journal::scan_event::failure_type::kInterrupted) != 0;
          } else if (type == kOnDemandUpdate || type == kScheduledUpdate) {
            const auto record = app::journal::ParseUpdateResultExtendedInfo(event.extendedInfo);
            rows.updateInterrupted =
                rows.updateInterrupted ||
                record.failureType == app::journal::update_event::failure_type::kInterrupted;
          }
        } catch (const std::exception&) {
          // A damaged row tells nothing.
        }
      }
      if (type != kThreatDetected) continue;
      const bool ofScan = scanLeft && event.start >= scan.start && event.start <= scanEnd;
      rows.detections += ofScan;
      try {
        const auto record = app::journal::ParseDetectExtendedInfo(event.extendedInfo);
        const bool deleted = record.zemScanEvent == kObjectDeleted &&
                             (record.zemResult == kDeleteSucceeded || record.zemResult == kLinkRemoved);
        if (deleted && keys.count(event.start) != 0) keyed.emplace(event.start, record.fileName);
        if (deleted && legacy) {
          uint64_t& newestRow = newestDeletion[record.fileName];
          newestRow = std::max(newestRow, event.start);
        }
        if (ofScan) {
          detections.push_back({event.start, record.fileName, record.zemScanEvent,
                                record.zemResult, record.linkTarget});
        }
      } catch (const std::exception&) {
        // Counted; a damaged row names no file.
      }
    }
    position += page.size();
  }
  if (reached) cleared = 0;
  // Without a reader, as before: the stop is written whole.
  rows.stopUnread = reader && previous.stopped != 0 && previous.stopped < cleared;
  // Each line whose file is gone gets what it lacks: its row, unless one of
  // that file is dated at its key (one of the version before's lines: any
  // deletion row of the file since its first line), and its record, unless
  // marked (or, for the version before, written with its row). Those whose
  // row is written now count in the scan they were part of. One whose file
  // cannot be looked at, or whose key lies beyond the rows read, gets
  // nothing now.
  std::set<std::string> legacyFiles;
  for (const Deletion& deletion : deletions.lines) {
    if (deletions.notDeleted.count(deletion.key) != 0) continue;
    const std::string& file = deletion.threat.fileName;
    if (deletion.legacy && !legacyFiles.insert(file).second) continue;  // the first line
    const Presence presence =
        DeletedFromDisk(file, {deletion.device, deletion.inode, deletion.born});
    if (presence == Presence::kThere) continue;
    if (presence == Presence::kUnknown || deletion.key < cleared) {
      rows.undecided.push_back(deletion);
      continue;
    }
    bool rowWritten = false;
    if (deletion.legacy) {
      const auto row = newestDeletion.find(file);
      rowWritten = row != newestDeletion.end() && row->second >= deletion.key;
    } else {
      rowWritten = keyed.count({deletion.key, file}) != 0;
    }
    const bool logged = deletion.legacy ? rowWritten : deletions.logged.count(deletion.key) != 0;
    if (rowWritten && logged) continue;
    rows.replays.push_back({deletion, rowWritten, logged});
    if (rowWritten || !scanLeft || deletion.key < scan.start || deletion.key > scanEnd) continue;
    ++rows.detections;
    detections.push_back({deletion.key, file, kObjectDeleted,
                          static_cast<uint32_t>(deletion.threat.scanResult),
                          deletion.threat.linkTarget});
  }
  std::stable_sort(detections.begin(), detections.end(),
                   [](const Detection& a, const Detection& b) { return a.time > b.time; });
  // As the finished scan's report lists them: deletions in the order they
  // happened, then the files kept (a failed deletion, a removed link's
  // target unless the scan deleted it too).
  for (auto it = detections.rbegin(); it != detections.rend(); ++it) {
    if (it->result == kDeleteSucceeded) rows.deletedFiles.push_back(it->file);
    if (it->result == kDeleteFailed) AddOnce(rows.keptFiles, it->file);
  }
  for (auto it = detections.rbegin(); it != detections.rend(); ++it) {
    if (it->scanEvent != kObjectDeleted || it->result != kLinkRemoved) continue;
    const std::string& kept = it->linkTarget.empty() ? it->file : it->linkTarget;
    const auto& deleted = rows.deletedFiles;
    if (std::find(deleted.begin(), deleted.end(), kept) == deleted.end())
      AddOnce(rows.keptFiles, kept);
  }
  return rows;
}

std::string JournalManager::KeptLines(const PreviousRows& rows, const DeletionLines& lines,
                                      DeletionsFile& file) {
  std::string kept;
  for (const Deletion& deletion : rows.undecided) {
    const auto marks = lines.undecided.find(deletion.key);
    const int starts = (marks == lines.undecided.end() ? 0 : marks->second) + 1;
    if (starts >= kUndecidedStarts) {
      // Nothing is named for it, by this start or a later one (a version
      // that does not count the starts stops at the mark too).
      file.Append(MarkText('-', deletion.key));
      std::fprintf(
          stderr,
          "vyl: journal: the deletion of %s is given up unnamed: %d starts could not look it up\n",
          EscapeField(deletion.threat.fileName).c_str(), starts);
      continue;
    }
    file.Append(MarkText('?', deletion.key));
    kept += deletion.text + "\n";
    if (lines.logged.count(deletion.key) != 0) kept += MarkText('+', deletion.key) + "\n";
    for (int i = 0; i < starts; ++i) kept += MarkText('?', deletion.key) + "\n";
  }
  return kept;
}

void JournalManager::WriteInterruptedTasks(const RunState& previous, const PreviousRows& rows,
                                           uint64_t time) {
  namespace failure = app::journal;
  if (previous.scan.running && !rows.scanInterrupted) {
    app::journal::ScanReportEvent record;
    record.reportTimestamp = time;
    record.scanTimeTotal = time > previous.scan.start ? time - previous.scan.start : 0;
    record.failureType = failure::scan_event::failure_type::kInterrupted;
    // Lower bounds: the last counts the marker holds (written at most once a
    // second), raised to what the journal holds: a file checked for each
    // file deleted or kept, a threat for each detection.
    const size_t told = rows.deletedFiles.size() + rows.keptFiles.size();
    record.filesScanned = previous.scan.countsKnown
                              ? std::max(previous.scan.filesScanned,
                                         static_cast<uint32_t>(std::min<size_t>(told, UINT32_MAX)))
                              : 0;
    record.threatsFound = std::max(previous.scan.threatsFound, rows.detections);
    record.countsKnown = previous.scan.countsKnown;
    record.deletedFiles = rows.deletedFiles;
    record.keptFiles = rows.keptFiles;
    static_cast<void>(WriteToJournal(  // a lost event is counted by the journal
        MakeEvent(ScanType(previous.scan.initiator), time, previous.scan.initiator, false,
                  app::journal::SerializeScanReportExtendedInfo(record))));
  }
  if (previous.update.running && !rows.updateInterrupted) {
    app::journal::UpdateResultEvent record;
    record.failureType = failure::update_event::failure_type::kInterrupted;
    record.updateResult = static_cast<uint32_t>(ISdkManager::UpdateFailed);
    record.sourceType =
        static_cast<failure::update_event::source_type::Enum>(previous.update.customSource ? 1 : 0);
    // Masked when it was marked; masked again whatever the marker holds.
    record.sourceUrl = MaskUpdateSourcePassword(previous.update.sourceAddress);
    static_cast<void>(WriteToJournal(  // a lost event is counted by the journal
        MakeEvent(UpdateType(previous.update.initiator), time, previous.update.initiator, false,
                  app::journal::SerializeUpdateResultExtendedInfo(record))));
  }
}

void JournalManager::OnScanStarted(AppTaskInfo::EventInitiator initiator) {
  RunningTask scan;
  scan.running = true;
  scan.initiator = initiator;
  scan.start = NowTicks();
  scan.countsKnown = false;  // until its first counts
  SetRunningTask(&RunState::scan, scan);
  const auto deletions = Deletions();
  if (deletions) deletions->ScanStarted();
}

void JournalManager::OnScanCounts(uint32_t filesScanned, uint32_t threatsFound) {
  {
    std::lock_guard<std::mutex> lock(runMutex_);
    RunningTask& scan = runState_.scan;
    if (!scan.running) return;
    // Consumer threads report in any order: counts only grow.
    scan.countsKnown = true;
    scan.filesScanned = std::max(scan.filesScanned, filesScanned);
    scan.threatsFound = std::max(scan.threatsFound, threatsFound);
    // At most once a second; any later write of the marker carries them.
    const auto now = std::chrono::steady_clock::now();
    if (now - countsWritten_ < std::chrono::seconds(1)) return;
    countsWritten_ = now;
  }
  // The marker as the state is now, unless a write runs: a consumer thread
  // never queues behind another's syncs.
  SetRunningTask(nullptr, RunningTask(), true);
}

uint64_t JournalManager::OnDeleting(const ISdkManager::ThreatInfo& threat, uint64_t device,
                                    uint64_t inode) {
  Deletion deletion;
  deletion.key = NextKey();
  deletion.device = device;
  deletion.inode = inode;
  deletion.threat = threat;
  // The birth time of what the path names now, when it is what goes.
  Identity now;
  if (IdentityAt(threat.fileName, &now) == Presence::kThere && now.device == device &&
      now.inode == inode)
    deletion.born = now.born;
  const std::string line =
      DeletionText(deletion.key, threat, deletion.device, deletion.inode, deletion.born);
  const uint64_t key = deletion.key;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pending_.emplace(key, std::move(deletion));
  }
  const auto deletions = Deletions();
  // Without the file the deletion still goes on: its records still go.
  if (deletions) deletions->Append(line);
  return key;
}

void JournalManager::OnDeleted(uint64_t key, int32_t error) {
  Deletion deletion;
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    const auto found = pending_.find(key);
    if (found == pending_.end()) return;
    deletion = std::move(found->second);
    pending_.erase(found);
  }
  if (error == 0) {
    RecordDeletion(deletion, false, false);
    return;
  }
  const auto deletions = Deletions();
  if (deletions) deletions->Append(MarkText('-', key));
}

void JournalManager::RecordDeletion(const Deletion& deletion, bool rowWritten, bool logged) {
  if (!rowWritten) AddEvent(DetectionRow(deletion.threat, deletion.key));
  if (logged) return;
  // The record cannot be read back: the mark right after it is all that
  // tells a later start it went.
  namespace lr = log_records;
  const std::string text = lr::ThreatDetected(deletion.threat);
  const auto send = [&text] { lr::Send(lr::kCategoryThreat, lr::kThreatDetectedId, text); };
  const auto deletions = Deletions();
  if (!deletions) {
    send();
    return;
  }
  deletions->SendAndMark(send, MarkText('+', deletion.key));
}

uint64_t JournalManager::NextKey() {
  const uint64_t now = NowTicks();
  std::lock_guard<std::mutex> lock(keyMutex_);
  lastKey_ = std::max(now, lastKey_ + 1);
  return lastKey_;
}

void JournalManager::RaiseKeys(uint64_t floor) {
  std::lock_guard<std::mutex> lock(keyMutex_);
  lastKey_ = std::max(lastKey_, floor);
}

std::shared_ptr<JournalManager::DeletionsFile> JournalManager::Deletions() {
  std::lock_guard<std::mutex> lock(runMutex_);
  return deletions_;
}

bool JournalManager::LineAppender::Open(const std::string& path) {
  if (fd_ < 0) fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | kMarkerOpenFlags, 0600);
  return fd_ >= 0;
}

void JournalManager::LineAppender::Append(const std::string& line) const {
  if (fd_ < 0) return;
  // One write of the whole line: the kernel holds it once write returns,
  // whatever becomes of this process, and appends it whole beside other
  // threads' lines.
  const std::string text = "\n" + line;
  static_cast<void>(::write(fd_, text.data(), text.size()));
}

void JournalManager::LineAppender::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void JournalManager::DeletionsFile::Append(const std::string& line) {
  {
    std::shared_lock<std::shared_mutex> lock(fileMutex_);
    if (file_.IsOpen()) {
      file_.Append(line);
      return;
    }
  }
  std::lock_guard<std::shared_mutex> lock(fileMutex_);
  if (file_.Open(path_)) file_.Append(line);
}

template <class Send>
void JournalManager::DeletionsFile::SendAndMark(Send&& send, const std::string& mark) {
  // The mark comes right after the record; no other record is sent in
  // between, so a kill in one record's send never finds another's mark
  // missing.
  std::lock_guard<std::mutex> lock(sendMutex_);
  send();
  Append(mark);
}

void JournalManager::DeletionsFile::ScanStarted() {
  std::lock_guard<std::mutex> lock(mutex_);
  scanning_ = true;
  ++generation_;
}

uint64_t JournalManager::DeletionsFile::ScanEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  scanning_ = false;
  return generation_;
}

uint64_t JournalManager::DeletionsFile::Generation() {
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_;
}

void JournalManager::DeletionsFile::Drop(uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (scanning_ || generation != generation_) return;
  std::lock_guard<std::shared_mutex> file(fileMutex_);
  file_.Close();  // the next line goes to the file as it is then
  // One left whole is read again at the next start.
  if (kept_.empty()) {
    static_cast<void>(::unlink(path_.c_str()));
  } else {
    ReplaceFile(path_, kept_);
  }
}

void JournalManager::DeletionsFile::Keep(std::string lines) {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_ = std::move(lines);
}

void JournalManager::DeletionsFile::Asked() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++asking_;
}

void JournalManager::DeletionsFile::Answered() {
  std::lock_guard<std::mutex> lock(mutex_);
  --asking_;
  answered_.notify_all();
}

void JournalManager::DeletionsFile::WaitForAnswers(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  static_cast<void>(answered_.wait_for(lock, limit, [this] { return asking_ == 0; }));
}

namespace {

// The journal's answer to a read posted after rows whose writing it tells
// (every row queued before a read is written when it runs): the newest row
// of some types, or the count. Released by the reader once its task ran,
// answered or not: then `done`.
class WrittenAnswer : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                      public oxa::object::Ifaces<zemsdk::journal::IJournalReaderCallback> {
 public:
  using Last = std::function<void(const Event&)>;
  using Count = std::function<void(uint64_t)>;
  WrittenAnswer(Last last, Count count, std::function<void()> done)
      : last_(std::move(last)), count_(std::move(count)), done_(std::move(done)) {}

  void OnAllEvents(const std::vector<Event>&) override {}
  void OnEventsFetched(const std::vector<Event>&, uint64_t) override {}
  void OnRowsCount(uint64_t count) override {
    if (count_) count_(count);
  }
  void OnLastEvent(const Event& event) override {
    if (last_) last_(event);
  }

 protected:
  ~WrittenAnswer() { done_(); }

 private:
  const Last last_;
  const Count count_;
  const std::function<void()> done_;
};

}  // namespace

void JournalManager::DropDeletionsOnceWritten(std::vector<uint32_t> types, uint64_t time,
                                              uint64_t generation) {
  const auto deletions = Deletions();
  if (!deletions) return;
  oxa::intrusive_ptr<zemsdk::journal::IJournalReader> reader;
  try {
    reader = GetReader();
  } catch (const std::exception&) {
    return;  // kept for the next start
  }
  deletions->Asked();
  // The journal answers a read once every row queued before it is written:
  // its newest row of `types` is then the one dated `time`, unless its
  // writer fails (kept for the next start, which writes nothing twice).
  const auto callback = oxa::MakeObject<WrittenAnswer>(
      [deletions, time, generation](const Event& event) {
        if (event.start == time) deletions->Drop(generation);
      },
      nullptr, [deletions] { deletions->Answered(); });
  static_cast<void>(reader->GetLastEvent(types, callback.get()));  // else kept
}

bool JournalManager::AskStartWritten(uint64_t now, uint64_t needed, std::function<void()> written) {
  oxa::intrusive_ptr<zemsdk::journal::IJournalReader> reader;
  try {
    reader = GetReader();
  } catch (const std::exception&) {
    return false;
  }
  const auto state = startWritten_;
  const auto deletions = Deletions();
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->written = std::move(written);
  }
  const auto prove = [state] {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->proven = true;
    if (state->written) state->written();
    state->written = nullptr;
    state->changed.notify_all();
  };
  const auto ask = [&](auto&& post, WrittenAnswer::Last last, WrittenAnswer::Count count) {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      ++state->asking;
    }
    // The orderly stop waits for it as for the deletions' reads.
    deletions->Asked();
    const auto callback =
        oxa::MakeObject<WrittenAnswer>(std::move(last), std::move(count), [state, deletions] {
          {
            std::lock_guard<std::mutex> lock(state->mutex);
            --state->asking;
            state->changed.notify_all();
          }
          deletions->Answered();
        });
    static_cast<void>(post(callback.get()));  // unposted: released at once, nothing proven
  };
  // The newest start row is this run's, dated `now` after every row of the
  // previous run, unless the writer failed (an older one then). A clock set
  // back behind an earlier run's start hides it: the count, when the start
  // read it, tells it too.
  ask([&](auto* callback) { return reader->GetLastEvent({kApplicationStarted}, callback); },
      [prove, now](const Event& event) {
        if (event.start == now) prove();
      },
      nullptr);
  if (needed != 0) {
    ask([&](auto* callback) { return reader->GetEventsCount(callback); }, nullptr,
        [prove, needed](uint64_t count) {
          if (count >= needed) prove();
        });
  }
  return true;
}

void JournalManager::HeartbeatThread() {
  TimeStamp::Write(heartbeatPath_);
  std::unique_lock<std::mutex> lock(mutex_);
  while (running_) {
    // Steady time: a clock set back must not stretch the period.
    const auto deadline = std::chrono::steady_clock::now() + kHeartbeatPeriod;
    if (!wakeup_.wait_until(lock, deadline, [this] { return !running_; }))
      TimeStamp::Write(heartbeatPath_);
  }
  lock.unlock();
  TimeStamp::Write(heartbeatPath_);
}

void JournalManager::AddEvent(const Event& event) {
  const auto writer = Writer();
  if (!writer) return;
  // A lost event is counted and traced by the journal itself.
  if (oxa::Succeeded(writer->AddEvent(event))) ++rowsQueued_;
  observers_->Notify(nullptr, [&](Observer* observer) { observer->OnNewEvent(event); });
}

void JournalManager::RecordUnsuccessfulLaunch() {
  // Straight to the journal: the GUI learns about it from its next read.
  static_cast<void>(WriteToJournal(
      MakeEvent(kUnsuccessfulPreviousServiceLaunch, NowTicks(), AppTaskInfo::OS, true)));
}

oxa::intrusive_ptr<zemsdk::journal::IJournalReader> JournalManager::GetReader() {
  oxa::intrusive_ptr<oxa::IServiceLocator> locator;
  {
    std::lock_guard<std::mutex> lock(servicesMutex_);
    locator = locator_;
  }
  return GetService<zemsdk::journal::IJournalReader>(locator.get());
}

oxa::intrusive_ptr<zemsdk::journal::IJournalWriter> JournalManager::Writer() {
  std::lock_guard<std::mutex> lock(servicesMutex_);
  return writer_;
}

namespace {

using Adapter = oxa::Object<zemsdk::journal::JournalReaderCallbackAdapter>;

void CheckPosted(oxa::result_t result) {
  if (oxa::Failed(result)) {
    throw oxa::CheckResultFailedException("src/service/core/impl/journal_manager", __LINE__,
                                          result);
  }
}

}  // namespace

// A page or a count the journal could not read is answered all the same,
// as failed, so that the asker neither waits for it nor takes it for the
// end of the journal. (Before the journal is open there is no reader: the
// asker is told nothing and asks again.)
void JournalManager::FetchJournalEvents(uint64_t start, uint64_t count, Observer* to) {
  const auto reader = GetReader();
  const auto adapter = oxa::MakeObject<zemsdk::journal::JournalReaderCallbackAdapter>();
  adapter->onEventsFetched = [set = observers_, to](const std::vector<Event>& events,
                                                    uint64_t position) {
    set->Notify(to, [&](Observer* observer) { observer->OnEventsFetched(events, position); });
  };
  adapter->onUnanswered = [set = observers_, to] {
    set->Notify(to, [](Observer* observer) { observer->OnEventsFetched({}, Observer::kReadFailed); });
  };
  CheckPosted(reader->FetchEvents(start, count, adapter.get()));
}

void JournalManager::RequestJournalRowsCount(Observer* to) {
  const auto reader = GetReader();
  const auto adapter = oxa::MakeObject<zemsdk::journal::JournalReaderCallbackAdapter>();
  adapter->onRowsCount = [set = observers_, to](uint64_t count) {
    set->Notify(to, [&](Observer* observer) { observer->OnRowsCount(count); });
  };
  adapter->onUnanswered = [set = observers_, to] {
    set->Notify(to, [](Observer* observer) { observer->OnRowsCount(Observer::kReadFailed); });
  };
  CheckPosted(reader->GetEventsCount(adapter.get()));
}

void JournalManager::RequestLastJournalEvent(const std::vector<uint32_t>& types, Observer* to) {
  const auto reader = GetReader();
  if (types.empty()) {
    // The journal asks nothing for no type; the asker still gets its answer:
    // the empty event, which is of no type it asked for.
    observers_->Notify(to, [](Observer* observer) { observer->OnLastEvent(Event()); });
    return;
  }
  const auto adapter = oxa::MakeObject<zemsdk::journal::JournalReaderCallbackAdapter>();
  adapter->onLastEvent = [set = observers_, to](const Event& event) {
    set->Notify(to, [&](Observer* observer) { observer->OnLastEvent(event); });
  };
  CheckPosted(reader->GetLastEvent(types, adapter.get()));
}

void JournalManager::OnScanFinished(const ISdkManager::ScanReport& report) {
  const uint64_t now = NowTicks();
  const uint64_t start = static_cast<uint64_t>(report.startTime);
  // A clock set back during the scan gives no elapsed time rather than ages.
  const uint64_t elapsed = now > start ? now - start : 0;
  app::journal::ScanReportEvent record;
  record.reportTimestamp = now;
  record.scanTimeTotal = elapsed;
  record.filesScanned = static_cast<uint32_t>(report.filesScanned);
  record.threatsFound = static_cast<uint32_t>(report.threatsFound);
  record.deletedFiles = report.deletedFiles;
  record.keptFiles = report.keptFiles;
  if (report.stopped) record.failureType = app::journal::scan_event::failure_type::kStopped;
  AddEvent(MakeEvent(ScanType(report.initiator), now, report.initiator, report.success,
                     app::journal::SerializeScanReportExtendedInfo(record)));
  namespace lr = log_records;
  lr::Send(report.threatsFound != 0 ? lr::kCategoryThreat : lr::kCategoryInfo, lr::kScanFinishedId,
           lr::ScanFinished(report, elapsed));
  SetRunningTask(&RunState::scan, RunningTask());
  const auto deletions = Deletions();
  if (deletions) DropDeletionsOnceWritten({kOnDemandScan, kScheduledScan}, now, deletions->ScanEnded());
}

void JournalManager::OnThreatProcessed(const ISdkManager::ThreatInfo& threat) {
  // A deletion's row came from its own line (OnDeleted).
  if (threat.deletion != 0) return;
  AddEvent(DetectionRow(threat, NowTicks()));
}


void JournalManager::OnThreatDetected(const ISdkManager::ThreatInfo& threat) {
  // A file gone had its record with its row (OnDeleted). Any other at once, a
  // removed link's too: a run killed later loses none. Its target is named
  // only where the scan cannot reach it.
  if (threat.deletion != 0) return;
  namespace lr = log_records;
  lr::Send(lr::kCategoryThreat, lr::kThreatDetectedId, lr::ThreatDetected(threat));
}

void JournalManager::OnUpdateStarted(AppTaskInfo::EventInitiator initiator, int32_t updateSource,
                                     const std::string& sourceAddress) {
  RunningTask update;
  update.running = true;
  update.initiator = initiator;
  update.start = NowTicks();
  update.countsKnown = false;
  update.customSource = updateSource != 0;
  // The journal, the platform log and the marker never hold a password.
  update.sourceAddress = MaskUpdateSourcePassword(sourceAddress);
  {
    std::lock_guard<std::mutex> lock(updateSourceMutex_);
    customSource_ = update.customSource;
    sourceAddress_ = update.sourceAddress;
  }
  SetRunningTask(&RunState::update, update);
}

void JournalManager::OnUpdateFinished(const ISdkManager::UpdateReport& report) {
  const uint64_t now = NowTicks();
  const bool success = static_cast<uint32_t>(report.result) <= 1;
  bool customSource = false;
  std::string sourceAddress;
  {
    std::lock_guard<std::mutex> lock(updateSourceMutex_);
    customSource = customSource_;
    sourceAddress = sourceAddress_;
  }
  const auto sourceType =
      static_cast<app::journal::update_event::source_type::Enum>(customSource ? 1 : 0);
  zemsdk::journal::ByteVector info;
  if (success) {
    offlineSince_.exchange(now);
    app::journal::UpdateIndexEvent record;
    record.sourceType = sourceType;
    record.sourceUrl = sourceAddress;
    record.indexTimestamp = static_cast<uint64_t>(report.basesDate);
    info = app::journal::SerializeUpdateIndexExtendedInfo(record);
  } else {
    app::journal::UpdateResultEvent record;
    record.sourceType = sourceType;
    record.sourceUrl = sourceAddress;
    record.failureType = static_cast<app::journal::update_event::failure_type::Enum>(
        report.result == ISdkManager::UpdateBasesCorrupted ? 1 : 0);
    record.updateResult = static_cast<uint32_t>(report.result);
    // A failed update leaves the bases in place: their date stays known.
    record.indexTimestamp = report.basesDate > 0 ? static_cast<uint64_t>(report.basesDate) : 0;
    info = app::journal::SerializeUpdateResultExtendedInfo(record);
  }
  AddEvent(
      MakeEvent(UpdateType(report.initiator), now, report.initiator, success, std::move(info)));
  namespace lr = log_records;
  lr::Send(success ? lr::kCategoryInfo : lr::kCategoryFailure, lr::kUpdateFinishedId,
           lr::UpdateFinished(report, success, customSource, sourceAddress));
  SetRunningTask(&RunState::update, RunningTask());
}

void JournalManager::OnTaskDelayed(const std::string& taskName, int32_t reasons,
                                   int32_t batteryLevel) {
  const int32_t known = ISdkManager::kDelayNotCharging | ISdkManager::kDelayLowBattery;
  if (reasons < 0 || taskName != "Scan" || (reasons & known) == 0) return;
  const bool notCharging = (reasons & ISdkManager::kDelayNotCharging) != 0;
  const bool lowBattery = (reasons & ISdkManager::kDelayLowBattery) != 0;
  app::journal::ScanReportEvent record;
  record.reportTimestamp = NowTicks();
  record.failureType = static_cast<app::journal::scan_event::failure_type::Enum>(
      notCharging && lowBattery ? 3 : (notCharging ? 1 : 2));
  record.batteryLevel = batteryLevel;
  AddEvent(MakeEvent(kScheduledScan, NowTicks(), AppTaskInfo::Schedule, false,
                     app::journal::SerializeScanReportExtendedInfo(record)));
  namespace lr = log_records;
  lr::Send(lr::kCategoryThreat, lr::kScanPostponedId, lr::ScanPostponed(reasons));
}

void JournalManager::OnStayOfflineReminder() {
  const uint64_t offlineSince = offlineSince_.load();
  app::journal::StayOfflineEvent record;
  record.lastSuccessfulUpdate = offlineSince;
  AddEvent(MakeEvent(kExtendedStayOffline, NowTicks(), AppTaskInfo::Schedule, true,
                     app::journal::SerializeStayOfflineExtendedInfo(record)));
  namespace lr = log_records;
  lr::Send(lr::kCategoryThreat, lr::kStayOfflineId, lr::StayOffline(offlineSince));
}

}  // namespace service
