// The journal manager against a recording journal: lifecycle events from the
// heartbeat file, the events and platform log records of every observer
// operation (the event log stand-in's file, dates checked with date(1)), and
// the journal queries.
#include "service/core/journal_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/journal/extended_info.h"
#include "fakes/shell_command.h"
#include "fakes/task_wait.h"
#include "fakes/temp_dir.h"
#include "fakes/test_service_locator.h"
#include "oxa/exceptions.h"
#include "oxa/system/datetime/posix/datetime.h"
#include "service/core/time_stamp.h"

namespace journal_manager_test {
namespace {

using namespace service;
using zemsdk::journal::Event;

constexpr uint64_t kEpoch = 116444736000000000ull;
constexpr uint64_t kSecond = 10000000ull;

uint64_t TicksOf(time_t seconds) { return static_cast<uint64_t>(seconds) * kSecond + kEpoch; }

// Writer and reader of a journal that keeps events in memory. Reads answer
// at once on the calling thread, or, while writes are held (a slow disk),
// once the rows queued before them are written, on the thread that writes
// them, as the journal's reads do.
class RecordingJournal
    : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
      public oxa::object::Ifaces<zemsdk::journal::IJournalWriter, zemsdk::journal::IJournalReader> {
 public:
  oxa::result_t AddEvent(const Event& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (holdWrites_) {
      queued_.push_back(event);
      ++queuedTotal_;
    } else {
      events_.push_back(event);
      ++queuedTotal_;
      ++writtenTotal_;
    }
    return failWrites ? oxa::kErrOutOfSpace : oxa::kOk;
  }
  oxa::result_t ReadAllEvents(zemsdk::journal::IJournalReaderCallback*) override {
    return oxa::kErrNotSupported;
  }
  oxa::result_t FetchEvents(uint64_t position, uint64_t count,
                            zemsdk::journal::IJournalReaderCallback* callback) override {
    if (failReads || position >= failPagesFrom) return oxa::kErrNotInitialized;
    if (dropReads) return oxa::kOk;
    return Answer(callback, [this, position, count](zemsdk::journal::IJournalReaderCallback* c) {
      if (byStart) {
        // As the journal pages: newest first, from a third of `count` before
        // `position`, as many rows as its window holds.
        const std::vector<Event> rows = NewestFirst();
        const uint64_t from = position > count / 3 ? position - count / 3 : 0;
        std::vector<Event> page;
        for (uint64_t i = from; i < rows.size() && page.size() < windowRows; ++i)
          page.push_back(rows[i]);
        c->OnEventsFetched(page, from);
        return;
      }
      std::vector<Event> page = Events();
      page.resize(std::min<uint64_t>(count, page.size()));
      c->OnEventsFetched(page, position);
    });
  }
  oxa::result_t GetEventsCount(zemsdk::journal::IJournalReaderCallback* callback) override {
    if (failReads || failCounts) return oxa::kErrNotInitialized;
    if (dropReads) return oxa::kOk;
    if (deferCounts) {
      // Held as the journal's pool holds it until its task runs.
      deferred = callback;
      return oxa::kOk;
    }
    return Answer(callback, [this](zemsdk::journal::IJournalReaderCallback* c) {
      c->OnRowsCount(Events().size());
    });
  }
  oxa::result_t GetLastEvent(const std::vector<uint32_t>& types,
                             zemsdk::journal::IJournalReaderCallback* callback) override {
    if (failReads) return oxa::kErrNotInitialized;
    return Answer(callback, [this, types](zemsdk::journal::IJournalReaderCallback* c) {
      std::vector<Event> all = Events();
      if (byStart) {
        all = NewestFirst();
        std::reverse(all.begin(), all.end());
      }
      for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (std::find(types.begin(), types.end(), it->type) != types.end()) {
          c->OnLastEvent(*it);
          break;
        }
      }
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  // The rows written after the first `count`, lost as a kill loses the
  // journal's write queue.
  void LoseAfter(size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (events_.size() > count) events_.resize(count);
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  // A slow disk: rows queue until written; reads wait for the rows queued
  // before them.
  void HoldWrites(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    holdWrites_ = hold;
  }
  size_t Queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queued_.size();
  }
  // Writes every queued row, answering the reads that waited for them.
  void WriteQueued() { Settle(true); }
  // A kill: the queued rows are lost, the reads waiting answer with what is
  // written.
  void LoseQueued() { Settle(false); }
  // A failing writer: the queued rows stay unwritten, and reads (those
  // waiting too) answer at once with what is written, until WriteQueued.
  void FailWriter() {
    std::vector<std::function<void()>> reads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      failing_ = true;
      for (auto& read : waiting_) reads.push_back(std::move(read.second));
      waiting_.clear();
    }
    for (auto& read : reads) read();
  }

  // Rows newest first by their time (of one time, the later written first)
  // and pages as the journal reads them, `windowRows` at most (the recorded
  // order and whole pages otherwise).
  std::vector<Event> NewestFirst() {
    std::vector<Event> rows = Events();
    std::reverse(rows.begin(), rows.end());
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Event& a, const Event& b) { return a.start > b.start; });
    return rows;
  }
  bool byStart = false;
  size_t windowRows = 2;

  bool failWrites = false;
  bool failReads = false;
  bool failCounts = false;
  uint64_t failPagesFrom = UINT64_MAX;  // pages read from there on fail
  // Taken but never answered, as the journal's task does with a read that
  // failed.
  bool dropReads = false;
  bool deferCounts = false;
  oxa::intrusive_ptr<zemsdk::journal::IJournalReaderCallback> deferred;

 protected:
  ~RecordingJournal() = default;

 private:
  // `read` now, or once the rows queued so far are written.
  template <class Read>
  oxa::result_t Answer(zemsdk::journal::IJournalReaderCallback* callback, Read read) {
    oxa::intrusive_ptr<zemsdk::journal::IJournalReaderCallback> held(callback);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!failing_ && writtenTotal_ < queuedTotal_) {
        waiting_.emplace_back(queuedTotal_, [held, read] { read(held.get()); });
        return oxa::kOk;
      }
    }
    read(callback);
    return oxa::kOk;
  }
  void Settle(bool write) {
    std::vector<std::function<void()>> reads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (write) events_.insert(events_.end(), queued_.begin(), queued_.end());
      writtenTotal_ += queued_.size();
      failing_ = false;
      queued_.clear();
      for (auto& read : waiting_) reads.push_back(std::move(read.second));
      waiting_.clear();
    }
    for (auto& read : reads) read();
  }

  std::mutex mutex_;
  std::vector<Event> events_;
  bool holdWrites_ = false;
  bool failing_ = false;
  std::vector<Event> queued_;
  uint64_t queuedTotal_ = 0;
  uint64_t writtenTotal_ = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> waiting_;
};

class FakeHost : public IJournalHost {
 public:
  oxa::intrusive_ptr<oxa::IServiceLocator> GetServiceLocator() override { return locator; }
  oxa::result_t OpenJournal(const zemsdk::journal::JournalParams& params) override {
    openedPath.assign(params.databasePath.data(), params.databasePath.size());
    openedPassword.assign(params.password.data(), params.password.size());
    return openResult;
  }
  oxa::intrusive_ptr<oxa::IServiceLocator> locator;
  oxa::result_t openResult = oxa::kOk;
  std::string openedPath;
  std::string openedPassword = "unset";
};

class RecordingObserver : public ISdkManager::IJournalEventsObserver {
 public:
  void OnNewEvent(const Event& event) override { added.push_back(event.type); }
  void OnEventsFetched(const std::vector<Event>& events, uint64_t position) override {
    fetched = events.size();
    fetchedAt = position;
  }
  void OnRowsCount(uint64_t count) override { rows = count; }
  void OnLastEvent(const Event& event) override { last = event.type; }
  std::vector<uint32_t> added;
  size_t fetched = 0;
  uint64_t fetchedAt = 0;
  uint64_t rows = 0;
  uint32_t last = 99;
};

class JournalManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logFile_ = dir_.path() + "/event.log";
    // Before any thread of the test exists: log_event reads it on every call.
    setenv("PLATFORM_EVENT_LOG_FILE", logFile_.c_str(), 1);
    journal_ = oxa::MakeObject<RecordingJournal>();
    locator_ = fakes::MakeTestServiceLocator();
    ASSERT_EQ(oxa::kOk, locator_->RegisterService(
                            1, static_cast<zemsdk::journal::IJournalWriter*>(journal_.get()),
                            {zemsdk::journal::IJournalWriter::kIid}));
    host_.locator = locator_.get();
    stampFile_ = dir_.path() + "/.timestamp";
  }
  void TearDown() override {
    manager_.reset();
    locator_->Clear();
    unsetenv("PLATFORM_EVENT_LOG_FILE");
  }

  void Start() {
    manager_ = std::make_unique<JournalManager>(readLimit_);
    ASSERT_EQ(oxa::kOk, manager_->Start(host_, lastSuccessfulUpdate_, dir_.path()));
  }

  // A detected file made at `path` and deleted as the scan does, its
  // deletion told before the unlink and, unless `ended` is false, its end.
  void DeleteAsTheScanDoes(const std::string& path, bool ended = true) {
    std::ofstream(path) << "threat";
    struct stat st {};
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    ISdkManager::ThreatInfo threat;
    threat.initiator = AppTaskInfo::User;
    threat.scanEvent = 7;
    threat.fileName = path;
    threat.detect.virusName = "EICAR-Test-File";
    const uint64_t key = manager_->OnDeleting(threat, st.st_dev, st.st_ino);
    ASSERT_EQ(0, ::unlink(path.c_str()));
    if (ended) manager_->OnDeleted(key, 0);
  }
  // The event log's lines, each "<category> <id> <text with \n escaped>".
  std::vector<std::string> LogLines() {
    std::ifstream in(logFile_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string LastLog() {
    const auto lines = LogLines();
    return lines.empty() ? std::string() : lines.back();
  }

  void OfferReader() {
    ASSERT_EQ(oxa::kOk, locator_->RegisterService(
                            2, static_cast<zemsdk::journal::IJournalReader*>(journal_.get()),
                            {zemsdk::journal::IJournalReader::kIid}));
  }

  // The reminder's offline time lies between `before` and now.
  void ExpectOfflineSinceNow(time_t before) {
    manager_->OnStayOfflineReminder();
    const auto info =
        app::journal::ParseStayOfflineExtendedInfo(journal_->Events().back().extendedInfo);
    EXPECT_GE(info.lastSuccessfulUpdate, TicksOf(before));
    EXPECT_LT(info.lastSuccessfulUpdate, TicksOf(::time(nullptr) + 1));
  }

  fakes::TempDir dir_;
  std::string logFile_;
  std::string stampFile_;
  oxa::intrusive_ptr<oxa::Object<RecordingJournal>> journal_;
  oxa::intrusive_ptr<oxa::Object<fakes::TestServiceLocator>> locator_;
  FakeHost host_;
  uint64_t lastSuccessfulUpdate_ = 0;
  std::chrono::milliseconds readLimit_ = JournalManager::kReadLimit;
  std::unique_ptr<JournalManager> manager_;
};

// od(1)'s reading of the heartbeat file.
int64_t StampByOd(const std::string& path) {
  const fakes::CommandResult r = fakes::RunShell("od -An -td4 '" + path + "'");
  EXPECT_EQ(0, r.status) << r.output;
  return std::stoll(r.output);
}

// The stop writes the heartbeat last: its stamp is within the clock's
// readings just before and just after the stop (both whole seconds of the
// clock the stamp is taken from), however long od(1) then takes.
void ExpectStopStamped(std::unique_ptr<JournalManager>& manager, const std::string& path) {
  const time_t before = ::time(nullptr);
  manager.reset();
  const time_t after = ::time(nullptr);
  const int64_t stamp = StampByOd(path);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

TEST_F(JournalManagerTest, FirstStartRecordsOnlyTheStartAndWritesTheHeartbeat) {
  const time_t before = ::time(nullptr);
  Start();
  const time_t after = ::time(nullptr);
  EXPECT_EQ(dir_.path() + "/journal.db", host_.openedPath);
  EXPECT_EQ("", host_.openedPassword);
  const auto events = journal_->Events();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(kJournalStarted, events[0].type);
  EXPECT_EQ(kApplicationStarted, events[1].type);
  for (const Event& e : events) {
    EXPECT_GE(e.start, TicksOf(before));
    EXPECT_LT(e.start, TicksOf(after + 1));
    EXPECT_EQ(0, e.initiator);
    EXPECT_TRUE(e.isSuccess);
    EXPECT_TRUE(e.extendedInfo.empty());
  }
  EXPECT_EQ((std::vector<std::string>{"1 59 ", "1 54 "}), LogLines());
  // The heartbeat thread has written the file by the time it is destroyed at
  // the latest; its first write races Start's return.
  ExpectStopStamped(manager_, stampFile_);
  struct stat st {};
  ASSERT_EQ(0, ::lstat(stampFile_.c_str(), &st));
  EXPECT_EQ(4, st.st_size);
  EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST_F(JournalManagerTest, StaleStampGivesStopEventsOneSecondLater) {
  const int32_t stale = static_cast<int32_t>(::time(nullptr)) - 5000;
  {
    std::ofstream out(stampFile_, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&stale), sizeof(stale));
  }
  ASSERT_EQ(stale, StampByOd(stampFile_));
  Start();
  const auto events = journal_->Events();
  ASSERT_EQ(4u, events.size());
  EXPECT_EQ(kJournalStopped, events[0].type);
  EXPECT_EQ(kApplicationStopped, events[1].type);
  EXPECT_EQ(TicksOf(stale + 1), events[0].start);
  EXPECT_EQ(TicksOf(stale + 1), events[1].start);
  EXPECT_EQ(kJournalStarted, events[2].type);
  EXPECT_EQ(kApplicationStarted, events[3].type);
  EXPECT_EQ((std::vector<std::string>{"1 60 ", "2 55 ", "1 59 ", "1 54 "}), LogLines());
  ExpectStopStamped(manager_, stampFile_);
}

// A run that ended in order removed its marker: its stop is a success. One
// that did not (kill -9, a crash, power lost) left it: its stop is journalled
// as failed, and the scan or update it named as interrupted, before it.
TEST_F(JournalManagerTest, ARunThatEndedWithoutItsOrderlyStopIsJournalledSo) {
  const std::string marker = dir_.path() + "/.running";
  Start();
  EXPECT_TRUE(fakes::RunShell("test -f " + marker).status == 0) << "written at start";
  manager_->OnScanStarted(AppTaskInfo::User);
  ISdkManager::ScanReport report;
  report.initiator = AppTaskInfo::User;
  manager_->OnScanFinished(report);
  manager_.reset();  // the orderly stop
  EXPECT_NE(0, fakes::RunShell("test -e " + marker).status) << "removed by the orderly stop";
  journal_->Clear();
  Start();
  auto events = journal_->Events();
  ASSERT_EQ(4u, events.size());
  EXPECT_EQ(kJournalStopped, events[0].type);
  EXPECT_TRUE(events[0].isSuccess);
  EXPECT_EQ(kApplicationStopped, events[1].type);
  EXPECT_TRUE(events[1].isSuccess);

  // Killed during a scheduled scan and an update: the marker stays as the
  // running process left it.
  manager_->OnScanStarted(AppTaskInfo::Schedule);
  manager_->OnScanCounts(7, 2);
  manager_->OnScanCounts(6, 1);  // a consumer thread's older count
  manager_->OnUpdateStarted(AppTaskInfo::User, 1, "http://u.example/");
  const std::string left = dir_.path() + "/left";
  ASSERT_EQ(0, fakes::RunShell("cp " + marker + " " + left).status);
  manager_.reset();
  ASSERT_EQ(0, fakes::RunShell("mv " + left + " " + marker).status);
  journal_->Clear();
  const time_t before = ::time(nullptr);
  Start();
  events = journal_->Events();
  ASSERT_EQ(6u, events.size());
  EXPECT_EQ(kScheduledScan, events[0].type);
  EXPECT_FALSE(events[0].isSuccess);
  EXPECT_EQ(AppTaskInfo::Schedule, events[0].initiator);
  const auto interrupted = app::journal::ParseScanReportExtendedInfo(events[0].extendedInfo);
  EXPECT_EQ(app::journal::scan_event::failure_type::kInterrupted, interrupted.failureType);
  // The counts of the last progress the run recorded, not zeros.
  EXPECT_TRUE(interrupted.countsKnown);
  EXPECT_EQ(7u, interrupted.filesScanned);
  EXPECT_EQ(2u, interrupted.threatsFound);
  EXPECT_EQ(kOnDemandUpdate, events[1].type);
  EXPECT_FALSE(events[1].isSuccess);
  const auto update = app::journal::ParseUpdateResultExtendedInfo(events[1].extendedInfo);
  EXPECT_EQ(app::journal::update_event::failure_type::kInterrupted, update.failureType);
  EXPECT_EQ(static_cast<uint32_t>(ISdkManager::UpdateFailed), update.updateResult);
  EXPECT_EQ(kJournalStopped, events[2].type);
  EXPECT_FALSE(events[2].isSuccess);
  EXPECT_EQ(kApplicationStopped, events[3].type);
  EXPECT_FALSE(events[3].isSuccess) << "never an orderly stop";
  for (int i = 0; i < 4; ++i) EXPECT_LE(events[i].start, TicksOf(before + 2)) << i;
  EXPECT_EQ(kJournalStarted, events[4].type);
  EXPECT_EQ(kApplicationStarted, events[5].type);

  // A marker the crash cut short still tells an abnormal end.
  manager_.reset();
  std::ofstream(marker) << "scan 1 12";
  journal_->Clear();
  Start();
  events = journal_->Events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(kOnDemandScan, events[0].type);
  EXPECT_FALSE(events[2].isSuccess);
  // Without counts in the marker they are unknown, and said so.
  EXPECT_FALSE(app::journal::ParseScanReportExtendedInfo(events[0].extendedInfo).countsKnown);
}

// The journal's clock: 100-ns ticks, to the tick.
uint64_t NowTicks() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return TicksOf(now.tv_sec) + static_cast<uint64_t>(now.tv_nsec) / 100;
}

// The stamp holds whole seconds and the marker ticks; a restart within the
// second after either, or a stamp ahead of the clock, still dates every row of
// the previous run before this run's start, which both start events share.
TEST_F(JournalManagerTest, ThePreviousRunIsDatedBeforeThisRunsStart) {
  const std::string marker = dir_.path() + "/.running";
  struct Case {
    const char* name;
    bool stamped;
    int32_t stampAhead;  // seconds past now
    const char* task;    // the marker's task line, null for an orderly stop
  };
  const Case cases[] = {
      {"orderly stop in this second", true, 0, nullptr},
      {"stamp ahead of the clock", true, 3600, nullptr},
      {"killed in a scan just started", true, 0, "scan 1 "},
      {"killed in an update just started", true, 0, "update 0 "},
      {"killed with no stamp and no task", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    journal_->Clear();
    ::unlink(stampFile_.c_str());
    ::unlink(marker.c_str());
    if (c.stamped) {
      const int32_t stamp = static_cast<int32_t>(::time(nullptr)) + c.stampAhead;
      std::ofstream(stampFile_, std::ios::binary)
          .write(reinterpret_cast<const char*>(&stamp), sizeof(stamp));
    }
    if (c.task != nullptr) {
      std::string text = "run\n";
      if (*c.task != '\0') text += c.task + std::to_string(NowTicks()) + "\n";
      std::ofstream(marker) << text;
    }
    Start();
    const auto events = journal_->Events();
    ASSERT_GE(events.size(), 4u);
    const Event& started = events[events.size() - 1];
    EXPECT_EQ(kApplicationStarted, started.type);
    EXPECT_EQ(kJournalStarted, events[events.size() - 2].type);
    EXPECT_EQ(started.start, events[events.size() - 2].start);
    for (size_t i = 0; i + 2 < events.size(); ++i) {
      EXPECT_LT(events[i].start, started.start) << i << ": type " << events[i].type;
      EXPECT_GE(events[i].start + kSecond, started.start) << i << ": type " << events[i].type;
    }
    EXPECT_EQ(c.task == nullptr, events[events.size() - 3].isSuccess);
  }
}

// Killed in a scan, started again at once, stopped in order, started again:
// read by start, newest first (as the GUI lists it), the newest stop is the
// orderly one and each run's stop comes between its start and the next.
TEST_F(JournalManagerTest, RunsRestartedWithinASecondKeepTheirOrder) {
  const std::string marker = dir_.path() + "/.running";
  const std::string left = dir_.path() + "/left";
  Start();
  manager_->OnScanStarted(AppTaskInfo::User);
  ASSERT_EQ(0, fakes::RunShell("cp " + marker + " " + left).status);
  manager_.reset();
  ASSERT_EQ(0, fakes::RunShell("mv " + left + " " + marker).status);
  Start();  // finds the killed run
  manager_.reset();
  Start();  // finds the orderly stop
  std::vector<Event> events = journal_->Events();
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.start > b.start; });
  std::vector<std::pair<uint32_t, bool>> order;
  uint64_t killedStop = 0;
  uint64_t interruptedScan = 0;
  for (const Event& e : events) {
    const uint32_t type = e.type;
    if (type == kApplicationStarted || type == kApplicationStopped)
      order.emplace_back(type, e.isSuccess);
    if (type == kApplicationStopped && !e.isSuccess) killedStop = e.start;
    if (type == kOnDemandScan) interruptedScan = e.start;
  }
  const std::vector<std::pair<uint32_t, bool>> expected = {{kApplicationStarted, true},
                                                           {kApplicationStopped, true},
                                                           {kApplicationStarted, true},
                                                           {kApplicationStopped, false},
                                                           {kApplicationStarted, true}};
  EXPECT_EQ(expected, order);
  EXPECT_NE(0u, interruptedScan);
  EXPECT_LE(interruptedScan, killedStop) << "journalled with the stop of the run it was in";
}

TEST_F(JournalManagerTest, FailuresAtStart) {
  // The journal does not open: nothing journalled, no heartbeat.
  host_.openResult = oxa::kErrUnspecifiedError;
  manager_ = std::make_unique<JournalManager>();
  EXPECT_EQ(oxa::kErrUnspecifiedError, manager_->Start(host_, lastSuccessfulUpdate_, dir_.path()));
  manager_.reset();
  EXPECT_TRUE(journal_->Events().empty());
  EXPECT_TRUE(LogLines().empty());
  EXPECT_NE(0, ::access(stampFile_.c_str(), F_OK));

  // A refused lifecycle write ends the start after its log record.
  host_.openResult = oxa::kOk;
  journal_->failWrites = true;
  manager_ = std::make_unique<JournalManager>();
  EXPECT_EQ(oxa::kErrOutOfSpace, manager_->Start(host_, lastSuccessfulUpdate_, dir_.path()));
  EXPECT_EQ(1u, journal_->Events().size());
  EXPECT_EQ((std::vector<std::string>{"1 59 "}), LogLines());
}

TEST_F(JournalManagerTest, HeartbeatDoesNotFollowALink) {
  const std::string target = dir_.path() + "/target";
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(0, ::symlink(target.c_str(), stampFile_.c_str()));
  Start();
  manager_.reset();
  std::ifstream in(target);
  std::string text;
  in >> text;
  EXPECT_EQ("keep", text);
}

// The local "MM/DD/YYYY hh:mm" of a second count, by date(1).
std::string DateText(int64_t seconds) {
  std::string out =
      fakes::RunShell("date -d @" + std::to_string(seconds) + " +'%m/%d/%Y %H:%M'").output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(JournalManagerTest, ScanFinishedEventAndRecord) {
  Start();
  RecordingObserver observer;
  manager_->SetJournalObserver(&observer);
  struct Case {
    int32_t initiator;
    int32_t threats;
    bool success;
    bool stopped;
    uint64_t elapsedSeconds;
    const char* expected;
  } cases[] = {
      {AppTaskInfo::Schedule, 0, true, false, 307,
       "1 57 type=scheduled,\\naction_on_detect=delete,\\nscan_area=all,\\nstatus=success,\\n"
       "elapsed_time=0:05:07,\\nfiles_scanned=12,\\nthreats_reported=0,\\nthreats_deleted=2"},
      {AppTaskInfo::User, 3, false, false, 3 * 3600 + 2,
       "8 57 type=on_demand,\\naction_on_detect=delete,\\nscan_area=all,\\nstatus=fail,\\n"
       "elapsed_time=3:00:02,\\nfiles_scanned=12,\\nthreats_reported=3,\\nthreats_deleted=2"},
      // Stopped part way: neither a success nor a failure of the scan itself.
      {AppTaskInfo::User, 0, false, true, 61,
       "1 57 type=on_demand,\\naction_on_detect=delete,\\nscan_area=all,\\nstatus=stopped,\\n"
       "elapsed_time=0:01:01,\\nfiles_scanned=12,\\nthreats_reported=0,\\nthreats_deleted=2"},
  };
  for (const Case& c : cases) {
    ISdkManager::ScanReport report;
    report.initiator = c.initiator;
    report.filesScanned = 12;
    report.threatsFound = c.threats;
    report.deletedFiles = {"/a", "/b"};
    if (!c.success && !c.stopped) report.keptFiles = {"/outside/x"};
    report.success = c.success;
    report.stopped = c.stopped;
    // A tenth of a second more than the whole seconds: the text drops the fraction.
    report.startTime = oxa::datetime::FromPosixTime(oxa::datetime::Now()) -
                       static_cast<int64_t>(c.elapsedSeconds * kSecond + kSecond / 10);
    manager_->OnScanFinished(report);
    EXPECT_EQ(c.expected, LastLog());
    const Event event = journal_->Events().back();
    EXPECT_EQ(c.initiator == AppTaskInfo::Schedule ? kScheduledScan : kOnDemandScan, event.type);
    EXPECT_EQ(c.initiator, event.initiator);
    EXPECT_EQ(c.success, event.isSuccess);
    const auto info = app::journal::ParseScanReportExtendedInfo(event.extendedInfo);
    EXPECT_EQ(event.start, info.reportTimestamp);
    EXPECT_EQ(12u, info.filesScanned);
    EXPECT_EQ(static_cast<uint32_t>(c.threats), info.threatsFound);
    EXPECT_EQ((std::vector<std::string>{"/a", "/b"}), info.deletedFiles);
    EXPECT_EQ(report.keptFiles, info.keptFiles);
    EXPECT_EQ(c.stopped ? app::journal::scan_event::failure_type::kStopped : 0, info.failureType);
    EXPECT_GE(info.scanTimeTotal, c.elapsedSeconds * kSecond);
    EXPECT_LT(info.scanTimeTotal, (c.elapsedSeconds + 2) * kSecond);
  }
  EXPECT_EQ((std::vector<uint32_t>{kScheduledScan, kOnDemandScan, kOnDemandScan}), observer.added);
  manager_->SetJournalObserver(nullptr);
}

TEST_F(JournalManagerTest, ThreatsJournalledAndLoggedSeparately) {
  Start();
  const size_t logged = LogLines().size();
  ISdkManager::ThreatInfo threat;
  threat.scanEvent = 7;
  threat.fileName = "/home/user/eicar.com";
  threat.scanResult = 0;
  threat.objectName = "eicar.com";
  threat.isArchive = true;
  threat.fileSize = 0x100000044ll;
  threat.detect = {"EICAR-Test-File", "test", 17, 2, 3};
  threat.errorCode = 0;
  threat.initiator = AppTaskInfo::User;
  manager_->OnThreatProcessed(threat);
  EXPECT_EQ(logged, LogLines().size());
  const Event event = journal_->Events().back();
  EXPECT_EQ(kThreatDetected, event.type);
  EXPECT_EQ(AppTaskInfo::User, event.initiator);
  EXPECT_TRUE(event.isSuccess);
  const auto info = app::journal::ParseDetectExtendedInfo(event.extendedInfo);
  EXPECT_EQ(event.start, info.detectTimestamp);
  EXPECT_EQ("/home/user/eicar.com", info.fileName);
  EXPECT_EQ("eicar.com", info.objectName);
  EXPECT_TRUE(info.isArchive);
  EXPECT_EQ(7u, info.zemScanEvent);
  EXPECT_EQ(0x44u, info.fileSize);
  EXPECT_EQ("EICAR-Test-File", info.detectVirusName);
  EXPECT_EQ("test", info.detectCategories);
  EXPECT_EQ(17, info.detectRecId);
  EXPECT_EQ(2, info.detectVerdictType);
  EXPECT_EQ(3, info.detectVerdictDanger);

  threat.errorCode = 5;
  manager_->OnThreatProcessed(threat);
  EXPECT_FALSE(journal_->Events().back().isSuccess);

  const size_t journalled = journal_->Events().size();
  threat.initiator = AppTaskInfo::Schedule;
  manager_->OnThreatDetected(threat);
  EXPECT_EQ(
      "8 61 "
      "scan_type=scheduled,\\naction=report,\\nthreat=EICAR-Test-File,\\nthreat_path=/home/user/"
      "eicar.com",
      LastLog());
  threat.errorCode = 0;
  threat.initiator = AppTaskInfo::User;
  manager_->OnThreatDetected(threat);
  EXPECT_EQ(
      "8 61 "
      "scan_type=on_demand,\\naction=delete,\\nthreat=EICAR-Test-File,\\nthreat_path=/home/user/"
      "eicar.com",
      LastLog());
  EXPECT_EQ(journalled, journal_->Events().size());

  // Links removed in place of their files: each record goes at once, as a
  // deletion's does (a run killed later loses none), and names the link's
  // target only where the scan leaves it (outside its folders); the scan's
  // end and the manager's end add none.
  const size_t before = LogLines().size();
  threat.fileName = "/home/user/to-invoice";
  threat.scanResult = 1;
  threat.linkTarget = "/media/card/invoice.exe";
  threat.linkTargetStays = true;
  manager_->OnThreatDetected(threat);
  EXPECT_EQ(
      "8 61 "
      "scan_type=on_demand,\\naction=remove_link,\\nthreat=EICAR-Test-File,\\nthreat_path=/home/"
      "user/to-invoice,\\nkept_path=/media/card/invoice.exe",
      LastLog());
  ISdkManager::ThreatInfo second = threat;
  second.fileName = "/home/user/to-eicar";
  second.linkTarget = "/home/user/eicar.com";
  second.linkTargetStays = false;  // in the scan: it may yet be deleted
  manager_->OnThreatDetected(second);
  EXPECT_EQ(
      "8 61 "
      "scan_type=on_demand,\\naction=remove_link,\\nthreat=EICAR-Test-File,\\nthreat_path=/home/"
      "user/to-eicar",
      LastLog());
  ISdkManager::ScanReport report;
  report.initiator = AppTaskInfo::User;
  report.threatsFound = 3;
  report.deletedFiles = {"/home/user/eicar.com"};
  report.keptFiles = {"/media/card/invoice.exe"};
  manager_->OnScanFinished(report);
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(before + 3, lines.size());
  EXPECT_EQ(0u, lines[before + 2].rfind("8 57 ", 0)) << lines[before + 2];
  // The link's row names its target.
  manager_->OnThreatProcessed(threat);
  EXPECT_EQ(
      "/media/card/invoice.exe",
      app::journal::ParseDetectExtendedInfo(journal_->Events().back().extendedInfo).linkTarget);
  manager_.reset();
  lines = LogLines();
  ASSERT_LE(before + 3, lines.size());
  for (size_t i = before + 3; i < lines.size(); ++i)
    EXPECT_NE(0u, lines[i].rfind("8 61 ", 0)) << lines[i];
}

TEST_F(JournalManagerTest, UpdateFinishedEventsRecordsAndOfflineTime) {
  const time_t lastUpdate = ::time(nullptr) - 40 * 86400 - 3600;
  lastSuccessfulUpdate_ = TicksOf(lastUpdate);
  Start();
  // The reminder names the last successful update known at start.
  manager_->OnStayOfflineReminder();
  EXPECT_EQ("8 62 Device is offline since " + DateText(lastUpdate), LastLog());
  Event event = journal_->Events().back();
  EXPECT_EQ(kExtendedStayOffline, event.type);
  EXPECT_EQ(AppTaskInfo::Schedule, event.initiator);
  EXPECT_EQ(TicksOf(lastUpdate),
            app::journal::ParseStayOfflineExtendedInfo(event.extendedInfo).lastSuccessfulUpdate);

  const time_t basesDate = 1700000000;  // 2023-11-14
  ISdkManager::UpdateReport report{AppTaskInfo::User, -6, static_cast<int64_t>(TicksOf(basesDate))};
  manager_->OnUpdateFinished(report);  // before any start: the default servers
  EXPECT_EQ("2 58 type=on_demand,\\ndb_release_date=" + DateText(basesDate) +
                ",\\nserver=quorvanta,\\nstatus=fail",
            LastLog());
  event = journal_->Events().back();
  EXPECT_EQ(kOnDemandUpdate, event.type);
  EXPECT_FALSE(event.isSuccess);
  auto failure = app::journal::ParseUpdateResultExtendedInfo(event.extendedInfo);
  EXPECT_EQ(1, failure.failureType);
  EXPECT_EQ(static_cast<uint32_t>(-6), failure.updateResult);
  EXPECT_EQ(0, failure.sourceType);

  report.result = -3;
  manager_->OnUpdateFinished(report);
  EXPECT_EQ(0, app::journal::ParseUpdateResultExtendedInfo(journal_->Events().back().extendedInfo)
                   .failureType);
  // A failed update before any bases: their date is the time stamps' first
  // day, which a 32-bit time_t cannot hold.
  manager_->OnUpdateFinished({AppTaskInfo::User, -5, 0});
  EXPECT_EQ("2 58 type=on_demand,\\ndb_release_date=" + DateText(-11644473600) +
                ",\\nserver=quorvanta,\\nstatus=fail",
            LastLog());

  manager_->OnUpdateStarted(AppTaskInfo::Schedule, 1, "http://mirror.example/u");
  const time_t before = ::time(nullptr);
  report = {AppTaskInfo::Schedule, 1, static_cast<int64_t>(TicksOf(basesDate))};
  manager_->OnUpdateFinished(report);
  EXPECT_EQ("1 58 type=scheduled,\\ndb_release_date=" + DateText(basesDate) +
                ",\\nserver=http://mirror.example/u,\\nstatus=success",
            LastLog());
  event = journal_->Events().back();
  EXPECT_EQ(kScheduledUpdate, event.type);
  EXPECT_TRUE(event.isSuccess);
  const auto index = app::journal::ParseUpdateIndexExtendedInfo(event.extendedInfo);
  EXPECT_EQ(1, index.sourceType);
  EXPECT_EQ("http://mirror.example/u", index.sourceUrl);
  EXPECT_EQ(TicksOf(basesDate), index.indexTimestamp);

  // Success moved the offline time to now.
  ExpectOfflineSinceNow(before);
}

// A source address with a password: its journal row and platform log line
// name the user and the server, never the password, after success or failure.
TEST_F(JournalManagerTest, AnUpdateSourcesPasswordIsNeitherJournalledNorLogged) {
  Start();
  const time_t basesDate = 1700000000;
  for (const int32_t result : {1, -6}) {
    SCOPED_TRACE(result);
    manager_->OnUpdateStarted(AppTaskInfo::User, 1,
                              "http://user:s3cret-pw@mirror.example:8080/auth/");
    manager_->OnUpdateFinished(
        {AppTaskInfo::User, result, static_cast<int64_t>(TicksOf(basesDate))});
    const std::string log = LastLog();
    EXPECT_NE(std::string::npos, log.find(",\\nserver=http://user:****@mirror.example:8080/auth/,"))
        << log;
    const Event event = journal_->Events().back();
    const std::string row(event.extendedInfo.begin(), event.extendedInfo.end());
    EXPECT_EQ(std::string::npos, row.find("s3cret-pw")) << row;
    EXPECT_EQ(std::string::npos, log.find("s3cret-pw")) << log;
    const std::string shown =
        result == 1 ? app::journal::ParseUpdateIndexExtendedInfo(event.extendedInfo).sourceUrl
                    : app::journal::ParseUpdateResultExtendedInfo(event.extendedInfo).sourceUrl;
    EXPECT_EQ("http://user:****@mirror.example:8080/auth/", shown);
  }
}

TEST_F(JournalManagerTest, OfflineTimeNeverLaterThanNow) {
  lastSuccessfulUpdate_ = ~0ull;  // a stored time in the future
  const time_t before = ::time(nullptr);
  Start();
  ExpectOfflineSinceNow(before);
}

TEST_F(JournalManagerTest, PostponedScans) {
  Start();
  struct Case {
    const char* task;
    int32_t reasons;
    int32_t failureType;  // 0: nothing recorded
    const char* reason;
  } cases[] = {
      {"Scan", 1, 1, "not_charging"},
      {"Scan", 2, 2, "low_battery"},
      {"Scan", 3, 3, "low_battery_not_charging"},
      {"Scan", 0, 0, nullptr},
      {"Scan", -1, 0, nullptr},
      {"Update", 3, 0, nullptr},
  };
  for (const Case& c : cases) {
    const size_t events = journal_->Events().size();
    const size_t lines = LogLines().size();
    manager_->OnTaskDelayed(c.task, c.reasons, 30);
    if (c.failureType == 0) {
      EXPECT_EQ(events, journal_->Events().size()) << c.task << c.reasons;
      EXPECT_EQ(lines, LogLines().size()) << c.task << c.reasons;
      continue;
    }
    EXPECT_EQ(
        std::string(
            "8 64 "
            "type=scheduled,\\naction_on_detect=delete,\\nscan_area=all,\\nstatus=postponed,\\n"
            "reason=") +
            c.reason,
        LastLog());
    const Event event = journal_->Events().back();
    EXPECT_EQ(kScheduledScan, event.type);
    EXPECT_EQ(AppTaskInfo::Schedule, event.initiator);
    EXPECT_FALSE(event.isSuccess);
    const auto info = app::journal::ParseScanReportExtendedInfo(event.extendedInfo);
    EXPECT_EQ(c.failureType, info.failureType);
    EXPECT_EQ(30, info.batteryLevel);
    EXPECT_EQ(0u, info.scanTimeTotal);
  }
}

TEST_F(JournalManagerTest, QueriesAnswerThroughTheObserver) {
  OfferReader();
  Start();
  manager_->RecordUnsuccessfulLaunch();
  EXPECT_EQ(kUnsuccessfulPreviousServiceLaunch, journal_->Events().back().type);
  // Without an observer the answers are dropped.
  manager_->RequestJournalRowsCount();
  RecordingObserver observer;
  manager_->SetJournalObserver(&observer);
  manager_->RequestJournalRowsCount();
  EXPECT_EQ(3u, observer.rows);
  manager_->FetchJournalEvents(5, 2);
  EXPECT_EQ(2u, observer.fetched);
  EXPECT_EQ(5u, observer.fetchedAt);
  manager_->RequestLastJournalEvent({kJournalStarted, kApplicationStarted});
  EXPECT_EQ(kApplicationStarted, observer.last);
  // Lifecycle and unsuccessful-launch events go straight to the journal.
  EXPECT_TRUE(observer.added.empty());
  journal_->failReads = true;
  EXPECT_THROW(manager_->RequestJournalRowsCount(), oxa::CheckResultFailedException);
  manager_->SetJournalObserver(nullptr);
}

// A page or a count the journal took but did not answer (its read failed),
// or could not take, is answered as failed: the asker neither waits for it
// nor takes it for the journal's end. (Neither was answered at all.)
TEST_F(JournalManagerTest, ReadsThatFailAreAnsweredAsFailed) {
  OfferReader();
  Start();
  constexpr uint64_t kFailed = ISdkManager::IJournalEventsObserver::kReadFailed;
  RecordingObserver observer;
  manager_->SetJournalObserver(&observer);
  for (const bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "taken, not answered" : "refused");
    observer = RecordingObserver();
    journal_->dropReads = taken;
    journal_->failReads = !taken;
    if (taken) {
      manager_->FetchJournalEvents(5, 2);
      manager_->RequestJournalRowsCount();
    } else {
      EXPECT_THROW(manager_->FetchJournalEvents(5, 2), oxa::CheckResultFailedException);
      EXPECT_THROW(manager_->RequestJournalRowsCount(), oxa::CheckResultFailedException);
    }
    EXPECT_EQ(kFailed, observer.fetchedAt);
    EXPECT_EQ(0u, observer.fetched);
    EXPECT_EQ(kFailed, observer.rows);
  }
  journal_->failReads = journal_->dropReads = false;
  manager_->RequestJournalRowsCount();
  EXPECT_EQ(2u, observer.rows);
  manager_->FetchJournalEvents(1, 2);
  EXPECT_EQ(1u, observer.fetchedAt);
  manager_->SetJournalObserver(nullptr);
}

// Several clients' observers at once: each gets every new event and the
// answers of its own requests until it is removed; the last event of no
// type is answered too.
TEST_F(JournalManagerTest, EveryObserverIsServedUntilItIsRemoved) {
  OfferReader();
  Start();
  RecordingObserver first, second;
  manager_->AddJournalObserver(&first);
  manager_->AddJournalObserver(&second);
  manager_->OnScanFinished({AppTaskInfo::User, 0, 1, 1, 0, {}, true});
  EXPECT_EQ(std::vector<uint32_t>{kOnDemandScan}, first.added);
  EXPECT_EQ(std::vector<uint32_t>{kOnDemandScan}, second.added);
  manager_->RequestJournalRowsCount(&second);
  EXPECT_EQ(0u, first.rows);
  EXPECT_EQ(3u, second.rows);
  manager_->FetchJournalEvents(1, 2, &first);
  EXPECT_EQ(2u, first.fetched);
  EXPECT_EQ(0u, second.fetched);
  manager_->RequestLastJournalEvent({}, &first);
  EXPECT_EQ(0u, first.last);  // the empty event
  EXPECT_EQ(99u, second.last);
  manager_->RequestLastJournalEvent({kOnDemandScan}, &second);
  EXPECT_EQ(kOnDemandScan, second.last);
  // Replacing the single observer leaves the others alone.
  RecordingObserver single;
  manager_->SetJournalObserver(&single);
  manager_->SetJournalObserver(nullptr);
  manager_->RemoveJournalObserver(&first);
  manager_->RequestJournalRowsCount(&first);  // no longer an observer: dropped
  EXPECT_EQ(0u, first.rows);
  manager_->OnScanFinished({AppTaskInfo::Schedule, 0, 1, 1, 0, {}, true});
  EXPECT_EQ(1u, first.added.size());
  EXPECT_EQ((std::vector<uint32_t>{kOnDemandScan, kScheduledScan}), second.added);
  EXPECT_TRUE(single.added.empty());
  manager_->RemoveJournalObserver(&second);
}

// An answer that arrives after the manager is gone is dropped.
TEST_F(JournalManagerTest, LateAnswerAfterTheManagerIsGone) {
  OfferReader();
  Start();
  RecordingObserver observer;
  manager_->SetJournalObserver(&observer);
  journal_->deferCounts = true;
  manager_->RequestJournalRowsCount();
  manager_.reset();
  ASSERT_TRUE(journal_->deferred);
  journal_->deferred->OnRowsCount(42);
  journal_->deferred.reset();
  EXPECT_EQ(0u, observer.rows);
}

// A client may ask before the SDK is up: queries racing Start are refused
// until it has run, then answered (the thread sanitizer watches the race).
TEST_F(JournalManagerTest, QueriesWhileStartRunsAreRefusedThenAnswered) {
  OfferReader();
  manager_ = std::make_unique<JournalManager>();
  RecordingObserver observer;
  manager_->AddJournalObserver(&observer);
  std::atomic<bool> started{false};
  std::atomic<int> refused{0};
  std::thread asker([&] {
    for (bool last = false; !last;) {
      last = started.load();
      try {
        manager_->RequestJournalRowsCount();
        if (last) break;
      } catch (const oxa::GetInterfaceException&) {
        ++refused;
      }
    }
  });
  ASSERT_EQ(oxa::kOk, manager_->Start(host_, lastSuccessfulUpdate_, dir_.path()));
  started = true;
  asker.join();
  EXPECT_EQ(2u, observer.rows);
  manager_->RemoveJournalObserver(&observer);
}

TEST_F(JournalManagerTest, MissingReaderOrWriterThrows) {
  Start();
  EXPECT_THROW(manager_->FetchJournalEvents(0, 1), oxa::GetInterfaceException);
  ASSERT_EQ(oxa::kOk, locator_->UnregisterService(1));
  JournalManager other;
  EXPECT_THROW(static_cast<void>(other.Start(host_, lastSuccessfulUpdate_, dir_.path())),
               oxa::GetInterfaceException);
}

// ---- A run that ended without its orderly stop, read back at the next start ----

void WriteStamp(const std::string& path, int32_t seconds) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(&seconds), sizeof(seconds));
}

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The file's modification time set to journal ticks (to the tick).
void SetWritten(const std::string& path, uint64_t ticks) {
  const timespec at{static_cast<time_t>((ticks - kEpoch) / kSecond),
                    static_cast<long>((ticks - kEpoch) % kSecond * 100)};
  const timespec times[2] = {at, at};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

Event RowAt(uint64_t ticks, uint32_t type = kOnDemandScan) {
  Event event;
  event.type = static_cast<app::journal::event_type::Enum>(type);
  event.start = ticks;
  event.initiator = AppTaskInfo::User;
  event.isSuccess = true;
  return event;
}

// The previous run's stop: the failed "Application stopped" this start wrote.
const Event* AbnormalStop(const std::vector<Event>& events) {
  for (const Event& e : events) {
    if (static_cast<uint32_t>(e.type) == kApplicationStopped && !e.isSuccess) return &e;
  }
  return nullptr;
}

// Killed at any time (here idle, its marker naming no task): the stop is
// dated at the run's last sign of life, the latest of its stamp (whole
// seconds, taken to the second's end), its marker's last write and its
// newest row, never before any of them, and always before this run's start.
// This run's marker replaces that run's also when a start row of the journal
// is ahead of the clock (the count tells the start's rows written).
TEST_F(JournalManagerTest, AKilledRunsStopIsDatedAtItsLastSignOfLife) {
  OfferReader();
  journal_->byStart = true;
  const std::string marker = dir_.path() + "/.running";
  const uint64_t now = NowTicks();
  const uint64_t s = kSecond;
  const auto whole = [&](uint64_t ticks) { return (ticks - kEpoch) / s * s + kEpoch; };
  struct Case {
    const char* name;
    uint64_t stamp;   // a whole second
    uint64_t row;     // the previous run's newest row
    uint64_t marker;  // its marker's last write
    uint64_t stop;    // 0: the tick before this run's start
  };
  const uint64_t stamp = whole(now) - 300 * s;
  const Case cases[] = {
      {"a scan after the stamp, then idle", stamp, now - 100 * s + s / 2, now - 200 * s,
       now - 100 * s + s / 2},
      {"the marker written last", stamp, now - 100 * s, now - 50 * s + s / 4, now - 50 * s + s / 4},
      {"the stamp last", whole(now) - 20 * s, now - 100 * s, now - 200 * s, whole(now) - 19 * s},
      {"a row within the stamp's second", stamp, stamp + 7 * s / 10, stamp - 100 * s, stamp + s},
      {"a row ahead of the clock", stamp, now + 3600 * s, stamp - 100 * s, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.reset();
    journal_->Clear();
    WriteStamp(stampFile_, static_cast<int32_t>((c.stamp - kEpoch) / s));
    std::ofstream(marker) << "run\n";
    SetWritten(marker, c.marker);
    journal_->AddEvent(RowAt(c.stamp - 400 * s, kJournalStarted));
    journal_->AddEvent(RowAt(c.row, kApplicationStarted));
    journal_->AddEvent(RowAt(c.row));
    const size_t previous = journal_->Events().size();
    Start();
    EXPECT_EQ("run\n", FileText(marker));
    const auto events = journal_->Events();
    const Event* stop = AbnormalStop(events);
    ASSERT_NE(nullptr, stop);
    const Event& started = events.back();
    ASSERT_EQ(kApplicationStarted, started.type);
    EXPECT_EQ(c.stop != 0 ? c.stop : started.start - 1, stop->start);
    EXPECT_LT(stop->start, started.start);
    for (size_t i = previous; i + 2 < events.size(); ++i)
      EXPECT_EQ(stop->start, events[i].start) << "type " << events[i].type;
  }
}

// Killed in a scan: its record's counts are lower bounds (the GUI says "at
// least"), its threat count never below the detections that run journalled,
// and it lists the files the scan deleted and kept as a finished scan's
// report does. The rows come back in several pages.
TEST_F(JournalManagerTest, AKilledScansRecordHoldsWhatItsRowsTell) {
  OfferReader();
  journal_->byStart = true;
  const std::string marker = dir_.path() + "/.running";
  const std::string left = dir_.path() + "/left";
  Start();
  ISdkManager::ThreatInfo threat;
  threat.initiator = AppTaskInfo::User;
  threat.scanEvent = 7;
  threat.detect.virusName = "EICAR-Test-File";
  const auto processed = [&](const char* file, int32_t result, const char* target = "") {
    threat.fileName = file;
    threat.scanResult = result;
    threat.linkTarget = target;
    threat.errorCode = result == 3 ? 30 : 0;
    manager_->OnThreatProcessed(threat);
  };
  processed("/earlier/scan.com", 0);  // an earlier scan's
  manager_->OnScanStarted(AppTaskInfo::User);
  manager_->OnScanCounts(3001, 2);  // the marker's last counts
  processed("/d/a.com", 0);
  processed("/d/link", 1, "/card/kept.exe");
  processed("/d/b.com", 0);
  processed("/ro/c.com", 3);
  processed("/d/link2", 1, "/d/b.com");  // its target deleted by the scan too
  processed("/d/e.com", 0);
  const std::vector<Event> journalled = journal_->Events();
  ASSERT_EQ(0, fakes::RunShell("cp " + marker + " " + left).status);
  manager_.reset();
  ASSERT_EQ(0, fakes::RunShell("mv " + left + " " + marker).status);
  Start();
  const std::vector<Event> events = journal_->Events();
  ASSERT_GT(events.size(), journalled.size());
  const Event* scan = nullptr;
  for (size_t i = journalled.size(); i < events.size(); ++i) {
    if (static_cast<uint32_t>(events[i].type) == kOnDemandScan) scan = &events[i];
  }
  ASSERT_NE(nullptr, scan);
  EXPECT_FALSE(scan->isSuccess);
  const auto record = app::journal::ParseScanReportExtendedInfo(scan->extendedInfo);
  EXPECT_EQ(app::journal::scan_event::failure_type::kInterrupted, record.failureType);
  EXPECT_TRUE(record.countsKnown);
  EXPECT_EQ(3001u, record.filesScanned);
  EXPECT_EQ(6u, record.threatsFound) << "one per journalled detection, not the marker's 2";
  EXPECT_EQ((std::vector<std::string>{"/d/a.com", "/d/b.com", "/d/e.com"}), record.deletedFiles);
  EXPECT_EQ((std::vector<std::string>{"/ro/c.com", "/card/kept.exe"}), record.keptFiles);
  // Dated with that run's stop, after every row it journalled.
  const Event* stop = AbnormalStop(events);
  ASSERT_NE(nullptr, stop);
  EXPECT_EQ(stop->start, scan->start);
  for (const Event& e : journalled) EXPECT_LE(e.start, stop->start) << "type " << e.type;
}

// The previous run's marker and deletions file as a kill leaves them: copied
// aside, the orderly stop's removals undone. Returns the marker's text.
std::string KillLeavingTheMarker(std::unique_ptr<JournalManager>& manager, const std::string& dir) {
  const std::string marker = dir + "/.running";
  const std::string deletions = dir + "/.deleting";
  EXPECT_EQ(0, fakes::RunShell("cp " + marker + " " + dir + "/left").status);
  const bool lines = ::access(deletions.c_str(), F_OK) == 0;
  if (lines) {
    EXPECT_EQ(0, fakes::RunShell("cp " + deletions + " " + dir + "/left-lines").status);
  }
  manager.reset();
  EXPECT_EQ(0, fakes::RunShell("mv " + dir + "/left " + marker).status);
  if (lines) {
    EXPECT_EQ(0, fakes::RunShell("mv " + dir + "/left-lines " + deletions).status);
  }
  std::ifstream in(marker);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The rows of type `type` among `events`.
std::vector<Event> RowsOf(const std::vector<Event>& events, uint32_t type) {
  std::vector<Event> rows;
  for (const Event& e : events) {
    if (static_cast<uint32_t>(e.type) == type) rows.push_back(e);
  }
  return rows;
}

// A killed update is journalled with the source it ran from: the default
// servers, or the custom address with its password masked, which neither the
// marker nor the row holds. An address of any bytes (a line break or a space
// from a setting stored by an older version) comes back whole and adds no
// task. A marker of the version before names no source: the default servers.
TEST_F(JournalManagerTest, AKilledUpdateIsJournalledWithItsSource) {
  struct Case {
    const char* what;
    int32_t source;
    std::string address;  // as the SDK manager hands it over
    std::string shown;    // in the row
  };
  const Case cases[] = {
      {"default servers", 0, "", ""},
      {"custom", 1, "http://127.0.0.1:38787/slow/", "http://127.0.0.1:38787/slow/"},
      {"custom with a password", 1, "ftp://user:s3cret-pw@mirror.example:2121/b/",
       "ftp://user:****@mirror.example:2121/b/"},
      {"line break, space and escapes", 1, "http://h.example/a b%20c/\nscan 1 5 7 7\n",
       "http://h.example/a b%20c/\nscan 1 5 7 7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    journal_->Clear();
    Start();
    manager_->OnUpdateStarted(AppTaskInfo::Schedule, c.source, c.address);
    const std::string marker = KillLeavingTheMarker(manager_, dir_.path());
    EXPECT_EQ(std::string::npos, marker.find("s3cret-pw")) << marker;
    Start();
    const std::vector<Event> events = journal_->Events();
    EXPECT_TRUE(RowsOf(events, kOnDemandScan).empty() && RowsOf(events, kScheduledScan).empty());
    const std::vector<Event> updates = RowsOf(events, kScheduledUpdate);
    ASSERT_EQ(1u, updates.size());
    EXPECT_FALSE(updates[0].isSuccess);
    const std::string row(updates[0].extendedInfo.begin(), updates[0].extendedInfo.end());
    EXPECT_EQ(std::string::npos, row.find("s3cret-pw")) << row;
    const auto record = app::journal::ParseUpdateResultExtendedInfo(updates[0].extendedInfo);
    EXPECT_EQ(app::journal::update_event::failure_type::kInterrupted, record.failureType);
    EXPECT_EQ(c.source, static_cast<int32_t>(record.sourceType));
    EXPECT_EQ(c.shown, record.sourceUrl);
    manager_.reset();
  }

  // The marker of the version before: counts, no source.
  std::ofstream(dir_.path() + "/.running")
      << "run\nupdate 1 " << TicksOf(::time(nullptr) - 5) << " 0 0\n";
  journal_->Clear();
  Start();
  const std::vector<Event> updates = RowsOf(journal_->Events(), kOnDemandUpdate);
  ASSERT_EQ(1u, updates.size());
  const auto record = app::journal::ParseUpdateResultExtendedInfo(updates[0].extendedInfo);
  EXPECT_EQ(app::journal::update_event::failure_type::kInterrupted, record.failureType);
  EXPECT_EQ(0, static_cast<int32_t>(record.sourceType));
  EXPECT_EQ("", record.sourceUrl);
}

// A scan killed before it recorded any counts is journalled with counts
// unknown, never as 0 files; once it recorded some, they are the lower bounds,
// never below the files its journalled deletions name.
// Markers of older versions keep their reading: without counts unknown, with
// counts (also 0 0) known.
TEST_F(JournalManagerTest, AKilledScansCountsAreUnknownUntilItRecordedSome) {
  struct Case {
    const char* what;
    int counts;           // OnScanCounts calls with (7, 2) before the kill
    const char* written;  // or the marker's scan line after "scan 1 <start>"
    bool known;
    uint32_t files;
  };
  const Case cases[] = {
      {"killed before its first counts", 0, nullptr, false, 0},
      {"killed after counts", 1, nullptr, true, 7},
      {"a marker saying none yet", 0, " -", false, 0},
      {"an older marker without counts", 0, "", false, 0},
      {"an older marker with counts 0 0", 0, " 0 0", true, 0},
  };
  const std::string marker = dir_.path() + "/.running";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    journal_->Clear();
    Start();
    if (c.written == nullptr) {
      manager_->OnScanStarted(AppTaskInfo::User);
      for (int i = 0; i < c.counts; ++i) manager_->OnScanCounts(7, 2);
      KillLeavingTheMarker(manager_, dir_.path());
    } else {
      manager_.reset();
      std::ofstream(marker) << "run\nscan 1 " << TicksOf(::time(nullptr) - 5) << c.written << "\n";
    }
    journal_->Clear();
    Start();
    const std::vector<Event> scans = RowsOf(journal_->Events(), kOnDemandScan);
    ASSERT_EQ(1u, scans.size());
    const auto record = app::journal::ParseScanReportExtendedInfo(scans[0].extendedInfo);
    EXPECT_EQ(app::journal::scan_event::failure_type::kInterrupted, record.failureType);
    EXPECT_EQ(c.known, record.countsKnown);
    EXPECT_EQ(c.files, record.filesScanned);
    manager_.reset();
  }

  // Deletions and threats kept journalled after the last counts written:
  // every file deleted or kept was checked.
  OfferReader();
  journal_->byStart = true;
  journal_->Clear();
  Start();
  manager_->OnScanStarted(AppTaskInfo::User);
  manager_->OnScanCounts(1, 0);
  ISdkManager::ThreatInfo threat;
  threat.initiator = AppTaskInfo::User;
  threat.scanEvent = 7;
  for (const char* file : {"/d/a.com", "/d/b.com", "/d/c.com", "/ro/kept.com", "/d/link"}) {
    threat.fileName = file;
    const bool link = file == std::string("/d/link");
    threat.scanResult = file == std::string("/ro/kept.com") ? 3 : link ? 1 : 0;
    threat.linkTarget = link ? "/card/target.exe" : "";
    manager_->OnThreatProcessed(threat);
  }
  KillLeavingTheMarker(manager_, dir_.path());
  Start();
  const std::vector<Event> scans = RowsOf(journal_->Events(), kOnDemandScan);
  ASSERT_EQ(1u, scans.size());
  const auto record = app::journal::ParseScanReportExtendedInfo(scans[0].extendedInfo);
  EXPECT_TRUE(record.countsKnown);
  EXPECT_EQ(3u, record.deletedFiles.size());
  EXPECT_EQ(2u, record.keptFiles.size());
  EXPECT_EQ(5u, record.filesScanned) << "not the marker's 1";
  EXPECT_EQ(5u, record.threatsFound);
}

// The marker's rewrite syncs twice: a detection or progress step meanwhile
// neither waits for it nor queues a write of its own behind it. The write
// here blocks in its temporary file's open (a FIFO without a reader).
TEST_F(JournalManagerTest, DetectionsNeverWaitForAMarkerWrite) {
  const std::string marker = dir_.path() + "/.running";
  Start();
  manager_->OnScanStarted(AppTaskInfo::User);
  const std::string temporary = marker + ".tmp";
  ASSERT_EQ(0, ::mkfifo(temporary.c_str(), 0600));
  std::atomic<long> writerThread{0};
  std::thread writer([&] {
    writerThread = ::syscall(SYS_gettid);
    manager_->OnUpdateStarted(AppTaskInfo::User, 0, "");
  });
  const auto inOpen = [&] {
    const long thread = writerThread.load();
    return thread != 0 && fakes::SleepsIn(std::to_string(thread), "wait_for_partner", SYS_openat);
  };
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!inOpen() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(inOpen()) << "the write did not reach its open";

  std::mutex mutex;
  std::condition_variable doneChanged;
  bool done = false;
  std::thread counter([&] {
    for (uint32_t i = 1; i <= 1000; ++i) manager_->OnScanCounts(i, i / 2);
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    doneChanged.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(doneChanged.wait_for(lock, std::chrono::seconds(10), [&] { return done; }))
        << "a detection waited for the marker's write";
  }
  const int reader = ::open(temporary.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  writer.join();
  counter.join();
  ::close(reader);
  // The writes after it go to disk as before, the counts with them.
  manager_->OnScanFinished({AppTaskInfo::User, 0, 1, 1, 0, {}, true});
  std::ifstream in(marker);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(0u, text.find("run\nupdate 1 ")) << text;
  EXPECT_EQ(std::string::npos, text.find("scan")) << text;
}

// What the journal and the platform log say of each file deleted: rows of a
// deletion (ObjectDeleted, deleted or link removed) and records 61 that are
// no report, by path.
std::map<std::string, int> DeletionRows(const std::vector<Event>& events) {
  std::map<std::string, int> rows;
  for (const Event& e : events) {
    if (static_cast<uint32_t>(e.type) != kThreatDetected) continue;
    const auto record = app::journal::ParseDetectExtendedInfo(e.extendedInfo);
    if (record.zemScanEvent == 7 && record.zemResult <= 1) ++rows[record.fileName];
  }
  return rows;
}

std::map<std::string, int> DeletionRecords(const std::vector<std::string>& lines) {
  std::map<std::string, int> records;
  for (const std::string& line : lines) {
    if (line.rfind("8 61 ", 0) != 0 || line.find("action=report,") != std::string::npos) continue;
    const size_t path = line.find("threat_path=") + 12;
    ++records[line.substr(path, line.find(",\\n", path) - path)];
  }
  return records;
}

// A file in a folder chain deeper than PATH_MAX below `root`, made through
// folder descriptors: its path, and `*folder` open on its folder.
std::string DeepFile(const std::string& root, int* folder) {
  std::string path = root;
  int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const std::string name(200, 'd');
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(0, ::mkdirat(dir, name.c_str(), 0700));
    const int next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = next;
    path += "/" + name;
  }
  EXPECT_GT(path.size(), static_cast<size_t>(PATH_MAX));
  *folder = dir;
  return path + "/deep.com";
}

// However far a deletion got before the kill, a file gone is named once in
// the journal and once in the platform log after the restart: its row (dated
// at its line's key, with the whole threat) unless one is, its record unless
// its mark says it went. A file still there, or one whose deletion failed,
// gets nothing; one that cannot be looked at keeps its line, unnamed, until a
// start can. A line a full disk cut short does not swallow the next. Another
// start adds nothing.
TEST_F(JournalManagerTest, EveryFileAKilledScanDeletedIsNamedOnceAfterTheRestart) {
  OfferReader();
  journal_->byStart = true;
  journal_->windowRows = 3;
  const std::string deletions = dir_.path() + "/.deleting";
  const std::string folder = dir_.path() + "/scanned";
  const std::string outside = dir_.path() + "/outside.exe";
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
  ASSERT_EQ(0, ::mkdir((folder + "/loop").c_str(), 0700));
  std::ofstream(outside) << "x";
  int deepFolder = -1;
  const std::string deep = DeepFile(folder, &deepFolder);
  // A full disk cut the last line short.
  std::ofstream(deletions) << "d 5 1 0 0 1 2 0 0 68 17 2 3 =/cut";
  Start();
  manager_->OnScanStarted(AppTaskInfo::User);
  manager_->OnScanCounts(40, 1);
  journal_->HoldWrites(true);
  // How far each deletion got: its line; its unlink; its outcome (the row
  // queued, the record sent and marked); its row written.
  enum Stage { kLine, kUnlinked, kRecorded, kWritten, kFailed };
  struct File {
    std::string path;
    Stage stage;
    bool link;
    bool replaced;  // another file put at its path since
  };
  const File files[] = {
      {folder + "/unlinked.com", kUnlinked, false, false},  // its line after the cut one
      {folder + "/written.com", kWritten, false, false},
      {folder + "/never deleted.com", kLine, false, false},
      {folder + "/recorded.com", kRecorded, false, false},
      {folder + "/replaced.com", kUnlinked, false, true},
      {folder + "/to-outside", kUnlinked, true, false},
      {folder + "/refused.com", kFailed, false, false},
      {deep, kUnlinked, false, false},
      {folder + "/loop/looked.com", kUnlinked, false, false},
  };
  std::vector<uint64_t> keys;
  for (const File& f : files) {
    SCOPED_TRACE(f.path);
    const bool isDeep = f.path == deep;
    if (f.link) {
      ASSERT_EQ(0, ::symlink(outside.c_str(), f.path.c_str()));
    } else if (isDeep) {
      ::close(::openat(deepFolder, "deep.com", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    } else {
      std::ofstream(f.path) << "threat";
    }
    struct stat st {};
    ASSERT_EQ(0, isDeep ? ::fstatat(deepFolder, "deep.com", &st, AT_SYMLINK_NOFOLLOW)
                        : ::lstat(f.path.c_str(), &st));
    ISdkManager::ThreatInfo threat;
    threat.initiator = AppTaskInfo::User;
    threat.scanEvent = 7;
    threat.scanResult = f.link ? 1 : 0;
    threat.fileName = f.path;
    threat.objectName = "member.com";
    threat.fileSize = 68;
    threat.linkTarget = f.link ? outside : "";
    threat.linkTargetStays = f.link;
    threat.detect = {"EICAR-Test-File", "virus", 17, 2, 3};
    keys.push_back(manager_->OnDeleting(threat, st.st_dev, st.st_ino));
    if (f.stage == kLine) continue;
    if (f.stage == kFailed) {
      manager_->OnDeleted(keys.back(), EACCES);
      ASSERT_EQ(0, ::unlink(f.path.c_str()));  // the user deletes it later
      continue;
    }
    ASSERT_EQ(0, isDeep ? ::unlinkat(deepFolder, "deep.com", 0) : ::unlink(f.path.c_str()));
    if (f.replaced) std::ofstream(f.path) << "the user's new file";
    if (f.stage >= kRecorded) manager_->OnDeleted(keys.back(), 0);
    if (f.stage == kWritten) journal_->WriteQueued();
  }
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_LT(keys[i - 1], keys[i]);
  // The folder of the last turns into a loop of links: it cannot be looked at.
  ASSERT_EQ(0, fakes::RunShell("mv " + folder + "/loop " + folder + "/was-loop && ln -s loop " +
                               folder + "/loop")
                   .status);
  journal_->LoseQueued();  // the kill loses the rows still queued
  journal_->HoldWrites(false);
  KillLeavingTheMarker(manager_, dir_.path());
  Start();

  const std::vector<Event> events = journal_->Events();
  const auto rows = DeletionRows(events);
  const auto records = DeletionRecords(LogLines());
  const std::map<std::string, int> once = {
      {folder + "/written.com", 1}, {folder + "/unlinked.com", 1}, {folder + "/recorded.com", 1},
      {folder + "/replaced.com", 1}, {folder + "/to-outside", 1},   {deep, 1}};
  EXPECT_EQ(once, rows);
  EXPECT_EQ(once, records);
  // Each row dated at its line's key, with the whole threat.
  for (size_t i = 0; i < std::size(files); ++i) {
    for (const Event& e : events) {
      if (static_cast<uint32_t>(e.type) != kThreatDetected) continue;
      const auto record = app::journal::ParseDetectExtendedInfo(e.extendedInfo);
      if (record.fileName != files[i].path) continue;
      EXPECT_EQ(keys[i], e.start) << files[i].path;
      EXPECT_EQ(keys[i], record.detectTimestamp);
      EXPECT_EQ("member.com", record.objectName);
      EXPECT_EQ(68u, record.fileSize);
      EXPECT_EQ("virus", record.detectCategories);
      EXPECT_EQ(17, record.detectRecId);
      EXPECT_EQ(3, record.detectVerdictDanger);
      EXPECT_EQ(files[i].link ? outside : "", record.linkTarget);
    }
  }
  const std::vector<std::string> lines = LogLines();
  for (const std::string& line : lines) {
    if (line.find("threat_path=" + folder + "/to-outside") != std::string::npos) {
      EXPECT_NE(std::string::npos, line.find("action=remove_link,")) << line;
    }
  }
  const std::vector<Event> scans = RowsOf(events, kOnDemandScan);
  ASSERT_EQ(1u, scans.size());
  const auto record = app::journal::ParseScanReportExtendedInfo(scans[0].extendedInfo);
  EXPECT_EQ((std::vector<std::string>{folder + "/unlinked.com", folder + "/written.com",
                                      folder + "/recorded.com", folder + "/replaced.com", deep}),
            record.deletedFiles);
  EXPECT_EQ((std::vector<std::string>{outside}), record.keptFiles);
  EXPECT_EQ(6u, record.threatsFound);
  EXPECT_EQ(0, ::access(deletions.c_str(), F_OK)) << "the line that could not be looked at stays";

  // Killed again at once; then the folder can be looked at: only the file
  // in it is named, once.
  KillLeavingTheMarker(manager_, dir_.path());
  Start();
  EXPECT_EQ(once, DeletionRows(journal_->Events()));
  EXPECT_EQ(once, DeletionRecords(LogLines()));
  ASSERT_EQ(0, fakes::RunShell("rm " + folder + "/loop && mv " + folder + "/was-loop " + folder +
                               "/loop")
                   .status);
  KillLeavingTheMarker(manager_, dir_.path());
  Start();
  std::map<std::string, int> all = once;
  all[folder + "/loop/looked.com"] = 1;
  EXPECT_EQ(all, DeletionRows(journal_->Events()));
  EXPECT_EQ(all, DeletionRecords(LogLines()));
  EXPECT_NE(0, ::access(deletions.c_str(), F_OK)) << "every line told";
  KillLeavingTheMarker(manager_, dir_.path());
  Start();
  EXPECT_EQ(all, DeletionRows(journal_->Events()));
  EXPECT_EQ(all, DeletionRecords(LogLines()));
  ::close(deepFolder);
  ASSERT_EQ(0, fakes::RunShell("rm -rf " + folder).status);
}

// The journal writes slowly (rows wait in its queue): a scan that ends in
// order leaves its deletions file until the journal answers a read posted
// after the scan's end, then drops it; nothing is named twice at the next
// start, after an orderly stop or a kill. With the journal's writer failing
// (the read answers without the rows), the file stays and the next start
// writes only what the journal lacks.
TEST_F(JournalManagerTest, AScanEndingWhileTheJournalIsSlowLeavesNothingToNameTwice) {
  OfferReader();
  journal_->byStart = true;
  journal_->windowRows = 7;
  const std::string deletions = dir_.path() + "/.deleting";
  const std::string folder = dir_.path() + "/scanned";
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
  std::map<std::string, int> once;
  size_t made = 0;
  // One scan of `count` deletions, ended in order while its rows wait.
  const auto scan = [&](int count) {
    manager_->OnScanStarted(AppTaskInfo::User);
    journal_->HoldWrites(true);
    for (int i = 0; i < count; ++i) {
      const std::string path = folder + "/t" + std::to_string(made++) + ".com";
      ASSERT_NO_FATAL_FAILURE(DeleteAsTheScanDoes(path));
      once[path] = 1;
    }
    ISdkManager::ScanReport report;
    report.initiator = AppTaskInfo::User;
    report.threatsFound = count;
    manager_->OnScanFinished(report);
  };

  Start();
  scan(50);
  EXPECT_GT(journal_->Queued(), 50u);
  EXPECT_EQ(0, ::access(deletions.c_str(), F_OK)) << "its rows are not written yet";
  journal_->WriteQueued();
  EXPECT_NE(0, ::access(deletions.c_str(), F_OK)) << "its rows are written";
  journal_->HoldWrites(false);
  manager_.reset();
  Start();
  EXPECT_EQ(once, DeletionRows(journal_->Events()));
  EXPECT_EQ(once, DeletionRecords(LogLines()));

  // The writer fails before the scan's rows are written: the file stays.
  scan(30);
  journal_->FailWriter();
  EXPECT_EQ(0, ::access(deletions.c_str(), F_OK));
  journal_->WriteQueued();  // the disk comes back
  journal_->HoldWrites(false);
  manager_.reset();
  Start();
  EXPECT_EQ(once, DeletionRows(journal_->Events()));
  EXPECT_EQ(once, DeletionRecords(LogLines()));
  EXPECT_NE(0, ::access(deletions.c_str(), F_OK));

  // The writer fails, and the kill loses the queued rows: the next start
  // writes them, and sends no record again.
  scan(20);
  journal_->FailWriter();
  journal_->LoseQueued();
  journal_->HoldWrites(false);
  KillLeavingTheMarker(manager_, dir_.path());
  Start();
  EXPECT_EQ(once, DeletionRows(journal_->Events()));
  EXPECT_EQ(once, DeletionRecords(LogLines()));
  EXPECT_NE(0, ::access(deletions.c_str(), F_OK));
}

// A start that a kill cut short left the previous run's marker with the stop
// it fixed and the records it sent: the next start journals that stop at the
// same time, writing only the rows not there yet and sending only the records
// not marked; then this run's marker replaces it. A marker the version before
// left (no such lines) is journalled whole.
TEST_F(JournalManagerTest, AStartCutShortLeavesTheNextTheSameStopToFinish) {
  OfferReader();
  journal_->byStart = true;
  journal_->windowRows = 2;
  const std::string marker = dir_.path() + "/.running";
  const uint64_t now = NowTicks();
  const uint64_t scanStart = now - 100 * kSecond;
  const uint64_t stopped = now - 50 * kSecond;
  const auto interrupted = [&](uint32_t type) {
    Event event = RowAt(stopped, type);
    event.isSuccess = false;
    if (type == kOnDemandScan) {
      app::journal::ScanReportEvent record;
      record.failureType = app::journal::scan_event::failure_type::kInterrupted;
      event.extendedInfo = app::journal::SerializeScanReportExtendedInfo(record);
    } else {
      app::journal::UpdateResultEvent record;
      record.failureType = app::journal::update_event::failure_type::kInterrupted;
      event.extendedInfo = app::journal::SerializeUpdateResultExtendedInfo(record);
    }
    return event;
  };
  struct Case {
    const char* what;
    std::string done;            // what the marker says was done
    std::vector<uint32_t> rows;  // of the stop, already written
    std::vector<uint32_t> expectRows;
    std::vector<std::string> expectRecords;  // of the stop
  };
  const std::string tasks = "run\nscan 1 " + std::to_string(scanStart) + " 7 2\nupdate 0 " +
                            std::to_string(scanStart) + " - 0\n";
  const std::string fixed = "stopped " + std::to_string(stopped) + " 0 .\n";
  const Case cases[] = {
      {"nothing yet", tasks, {}, {kOnDemandScan, kOnDemandUpdate, kJournalStopped, kApplicationStopped},
       {"1 60 ", "2 55 "}},
      {"stop fixed", tasks + fixed, {}, {kOnDemandScan, kOnDemandUpdate, kJournalStopped, kApplicationStopped},
       {"1 60 ", "2 55 "}},
      {"scan and journal stop written, record 60 sent", tasks + fixed + "logged 60 .\n",
       {kOnDemandScan, kJournalStopped}, {kOnDemandUpdate, kApplicationStopped}, {"2 55 "}},
      {"everything but the marker's replacement", tasks + fixed + "logged 60 .\nlogged 55 .\n",
       {kOnDemandScan, kOnDemandUpdate, kJournalStopped, kApplicationStopped}, {}, {}},
      {"a mark cut short by a full disk", tasks + fixed + "logged 6", {}, 
       {kOnDemandScan, kOnDemandUpdate, kJournalStopped, kApplicationStopped}, {"1 60 ", "2 55 "}},
      {"an orderly stop", "stopped " + std::to_string(stopped) + " 1 .\nlogged 60 .\n",
       {kJournalStopped}, {kApplicationStopped}, {"2 55 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    manager_.reset();
    journal_->Clear();
    ::unlink(stampFile_.c_str());
    ::unlink(logFile_.c_str());
    std::ofstream(marker) << c.done;
    SetWritten(marker, stopped);  // its last sign of life, when no stop was fixed
    for (const uint32_t type : c.rows) {
      Event row = type == kOnDemandScan || type == kOnDemandUpdate ? interrupted(type)
                                                                   : RowAt(stopped, type);
      row.isSuccess = c.done.find(" 1 .") != std::string::npos;
      journal_->AddEvent(row);
    }
    const size_t before = journal_->Events().size();
    Start();
    const std::vector<Event> events = journal_->Events();
    std::vector<uint32_t> added;
    for (size_t i = before; i + 2 < events.size(); ++i) {
      added.push_back(events[i].type);
      EXPECT_EQ(stopped, events[i].start) << "type " << events[i].type;
    }
    EXPECT_EQ(c.expectRows, added);
    std::vector<std::string> records = LogLines();
    ASSERT_EQ(c.expectRecords.size() + 2, records.size());
    records.resize(c.expectRecords.size());
    EXPECT_EQ(c.expectRecords, records);
    EXPECT_EQ("run\n", FileText(marker)) << "replaced by this run's";
  }

  // The journal cannot be read back to that stop (a page before it fails):
  // nothing of it is written, and its marker stays for a start that can.
  manager_.reset();
  journal_->Clear();
  ::unlink(logFile_.c_str());
  std::ofstream(marker) << tasks + fixed;
  for (int i = 1; i <= 2; ++i)
    journal_->AddEvent(RowAt(stopped + i * kSecond, kExtendedStayOffline));
  journal_->failPagesFrom = 2;
  Start();
  EXPECT_EQ(4u, journal_->Events().size());
  EXPECT_EQ((std::vector<std::string>{"1 59 ", "1 54 "}), LogLines());
  EXPECT_EQ(tasks + fixed, FileText(marker));
  manager_.reset();
  journal_->failPagesFrom = UINT64_MAX;
  Start();
  std::vector<uint32_t> added;
  for (const Event& e : journal_->Events()) {
    if (e.start == stopped) added.push_back(e.type);
  }
  EXPECT_EQ(
      (std::vector<uint32_t>{kOnDemandScan, kOnDemandUpdate, kJournalStopped, kApplicationStopped}),
      added);
  EXPECT_EQ((std::vector<std::string>{"1 59 ", "1 54 ", "1 60 ", "2 55 ", "1 59 ", "1 54 "}),
            LogLines());
  EXPECT_EQ("run\n", FileText(marker));
}

// A start replaces the previous run's marker only once the journal answers
// that the rows it queued for that run are written: its count read failing,
// or its rows written slower than it waits, the marker stays, and a kill then
// leaves the next start the same stop to finish (the killed scan's record and
// that stop once; a file the killed run deleted meanwhile named once, and not
// as that scan's). An answer after the wait still replaces it.
TEST_F(JournalManagerTest, TheMarkerIsReplacedOnlyOnceTheStartsRowsAreWritten) {
  OfferReader();
  journal_->byStart = true;
  readLimit_ = std::chrono::milliseconds(50);
  const std::string marker = dir_.path() + "/.running";
  const std::string deleted = dir_.path() + "/t.com";
  struct Case {
    const char* what;
    bool countFails;
    bool writtenLate;  // else lost by the kill
    size_t stops;      // failed stops journalled in the end
  };
  const Case cases[] = {
      {"its count read failing", true, false, 1},
      {"its rows slower than its wait", false, false, 1},
      {"its count read failing, its rows written after its wait", true, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    manager_.reset();
    journal_->Clear();
    ::unlink(marker.c_str());
    ::unlink(stampFile_.c_str());
    ::unlink(logFile_.c_str());
    Start();
    manager_->OnScanStarted(AppTaskInfo::User);
    manager_->OnScanCounts(7, 2);
    const std::string killed = KillLeavingTheMarker(manager_, dir_.path());
    ASSERT_NE(std::string::npos, killed.find("\nscan 1 ")) << killed;

    journal_->HoldWrites(true);
    journal_->failCounts = c.countFails;
    Start();
    EXPECT_GT(journal_->Queued(), 0u);
    EXPECT_EQ(0u, FileText(marker).find(killed)) << "the previous run's, its stop fixed";
    if (c.writtenLate) {
      journal_->WriteQueued();
      EXPECT_EQ("run\n", FileText(marker)) << "replaced once the rows are written";
    } else {
      manager_->OnScanStarted(AppTaskInfo::User);
      DeleteAsTheScanDoes(deleted);
      journal_->LoseQueued();
      EXPECT_EQ(0u, FileText(marker).find(killed));
    }
    journal_->HoldWrites(false);
    journal_->failCounts = false;
    KillLeavingTheMarker(manager_, dir_.path());
    Start();
    const std::vector<Event> events = journal_->Events();
    const std::vector<Event> scans = RowsOf(events, kOnDemandScan);
    ASSERT_EQ(1u, scans.size());
    const auto record = app::journal::ParseScanReportExtendedInfo(scans[0].extendedInfo);
    EXPECT_EQ(app::journal::scan_event::failure_type::kInterrupted, record.failureType);
    EXPECT_TRUE(record.deletedFiles.empty());
    EXPECT_EQ(2u, record.threatsFound);
    if (!c.writtenLate) {
      const std::map<std::string, int> once = {{deleted, 1}};
      EXPECT_EQ(once, DeletionRows(events));
      EXPECT_EQ(once, DeletionRecords(LogLines()));
    }
    for (const uint32_t type : {kJournalStopped, kApplicationStopped}) {
      size_t failed = 0;
      for (const Event& e : RowsOf(events, type)) failed += !e.isSuccess;
      EXPECT_EQ(c.stops, failed) << "type " << type;
    }
    EXPECT_EQ("run\n", FileText(marker));
  }
}

// A look-up that a page the journal could not read cuts short is not the
// journal's end: the lines whose rows may lie beyond it get nothing (neither
// row nor record) and stay in the file; a later start that reads back to them
// names each file once.
TEST_F(JournalManagerTest, ALookUpPageThatFailsNamesNothingTwice) {
  OfferReader();
  journal_->byStart = true;
  journal_->windowRows = 2;
  const std::string deletions = dir_.path() + "/.deleting";
  const std::string folder = dir_.path() + "/scanned";
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
  Start();
  manager_->OnScanStarted(AppTaskInfo::User);
  // Each recorded (its row written, its record sent) but the second, which a
  // kill cut short after its unlink.
  std::map<std::string, int> once;
  for (int i = 0; i < 4; ++i) {
    const std::string path = folder + "/t" + std::to_string(i) + ".com";
    ASSERT_NO_FATAL_FAILURE(DeleteAsTheScanDoes(path, i != 1));
    once[path] = 1;
  }
  KillLeavingTheMarker(manager_, dir_.path());
  // The newest page (the last two deletions' rows) is read, the next fails.
  journal_->failPagesFrom = 2;
  Start();
  std::map<std::string, int> written = once;
  written.erase(folder + "/t1.com");
  EXPECT_EQ(written, DeletionRows(journal_->Events()));
  EXPECT_EQ(written, DeletionRecords(LogLines()));
  EXPECT_EQ(0, ::access(deletions.c_str(), F_OK)) << "kept for the lines not looked up";

  journal_->failPagesFrom = UINT64_MAX;
  KillLeavingTheMarker(manager_, dir_.path());
  Start();
  EXPECT_EQ(once, DeletionRows(journal_->Events()));
  EXPECT_EQ(once, DeletionRecords(LogLines()));
  EXPECT_NE(0, ::access(deletions.c_str(), F_OK)) << "every line told";
}

// A line whose file cannot be looked at (a loop of links in its folder) is
// all the file keeps once a start has decided the others, so that a row the
// journal's clean-up later removes is not written again; each start that
// cannot decide it marks it, and the kUndecidedStarts-th gives it up, with
// one line on the service's standard error.
TEST_F(JournalManagerTest, ALineNoStartCanDecideIsGivenUpAndKeepsNoOther) {
  OfferReader();
  journal_->byStart = true;
  const std::string deletions = dir_.path() + "/.deleting";
  const std::string folder = dir_.path() + "/scanned";
  const std::string stuck = folder + "/loop/stuck.com";
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
  ASSERT_EQ(0, ::mkdir((folder + "/loop").c_str(), 0700));
  Start();
  manager_->OnScanStarted(AppTaskInfo::User);
  std::map<std::string, int> once;
  for (const std::string& path : {folder + "/a.com", stuck, folder + "/b.com"}) {
    ASSERT_NO_FATAL_FAILURE(DeleteAsTheScanDoes(path));
    once[path] = 1;
  }
  ASSERT_EQ(0, fakes::RunShell("mv " + folder + "/loop " + folder + "/was-loop && ln -s loop " +
                               folder + "/loop")
                   .status);
  KillLeavingTheMarker(manager_, dir_.path());
  const size_t all = FileText(deletions).size();
  const auto logged = [](const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("vyl: ", 0) == 0) lines.push_back(line);
    }
    return lines;
  };
  for (int start = 1; start <= JournalManager::kUndecidedStarts + 1; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    testing::internal::CaptureStderr();
    Start();
    const std::vector<std::string> said = logged(testing::internal::GetCapturedStderr());
    const std::map<std::string, int> rows = start == 1 ? once : std::map<std::string, int>();
    EXPECT_EQ(rows, DeletionRows(journal_->Events())) << "no row comes back";
    EXPECT_EQ(once, DeletionRecords(LogLines()));
    if (start < JournalManager::kUndecidedStarts) {
      EXPECT_TRUE(said.empty()) << said.front();
      const std::string kept = FileText(deletions);
      EXPECT_LT(kept.size(), all);
      EXPECT_NE(std::string::npos, kept.find(stuck)) << kept;
      EXPECT_EQ(std::string::npos, kept.find(folder + "/a.com")) << kept;
    } else if (start == JournalManager::kUndecidedStarts) {
      ASSERT_EQ(1u, said.size());
      EXPECT_NE(std::string::npos, said[0].find(stuck)) << said[0];
      EXPECT_NE(0, ::access(deletions.c_str(), F_OK)) << "given up";
    } else {
      EXPECT_TRUE(said.empty()) << said.front();
    }
    // The journal's clean-up removes the rows before the next start.
    manager_.reset();
    journal_->Clear();
  }
  ASSERT_EQ(0, fakes::RunShell("rm -rf " + folder).status);
}

// Lines the version before wrote (no key dates their rows, no mark follows
// them) are matched as it matched them, each file once: a deletion row of
// that file since its first line tells it; else it gets its row and record.
TEST_F(JournalManagerTest, LinesOfTheVersionBeforeAreNamedOnce) {
  OfferReader();
  journal_->byStart = true;
  const std::string folder = dir_.path() + "/scanned";
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
  const uint64_t now = NowTicks();
  const auto line = [&](uint64_t time, const std::string& file) {
    return std::to_string(time) + " 1 0 0 1 2 0 =" + file + " = =EICAR-Test-File\n";
  };
  const std::string told = folder + "/told.com";
  const std::string untold = folder + "/untold.com";
  const std::string container = folder + "/container.bin";
  const std::string there = folder + "/there.com";
  std::ofstream(there) << "x";
  struct stat st {};
  ASSERT_EQ(0, ::lstat(there.c_str(), &st));
  std::ofstream(dir_.path() + "/.deleting")
      << line(now - 50 * kSecond, told) << line(now - 40 * kSecond, untold)
      << line(now - 30 * kSecond, container) << line(now - 20 * kSecond, container)
      << std::to_string(now - 10 * kSecond) << " 1 0 0 " << st.st_dev << " " << st.st_ino
      << " 0 =" << there << " = =EICAR-Test-File\n";
  app::journal::DetectEvent record;
  record.fileName = told;
  record.zemScanEvent = 7;
  Event row = RowAt(now - 49 * kSecond, kThreatDetected);
  row.extendedInfo = app::journal::SerializeDetectExtendedInfo(record);
  journal_->AddEvent(row);
  Start();
  const std::map<std::string, int> once = {{told, 1}, {untold, 1}, {container, 1}};
  EXPECT_EQ(once, DeletionRows(journal_->Events()));
  EXPECT_EQ((std::map<std::string, int>{{untold, 1}, {container, 1}}),
            DeletionRecords(LogLines()));
  manager_.reset();
  Start();
  EXPECT_EQ(once, DeletionRows(journal_->Events()));
}

TEST(JournalManagerLoneTest, WithoutStartNothingIsJournalledButRecordsAreSent) {
  fakes::TempDir dir;
  const std::string log = dir.path() + "/event.log";
  setenv("PLATFORM_EVENT_LOG_FILE", log.c_str(), 1);
  JournalManager manager;
  manager.OnTaskDelayed("Scan", 2, 10);
  manager.RecordUnsuccessfulLaunch();
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(0u, line.find("8 64 "));
  unsetenv("PLATFORM_EVENT_LOG_FILE");
}

}  // namespace
}  // namespace journal_manager_test
