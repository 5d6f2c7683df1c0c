/*
 * Keeps a journal of events in an encrypted SQLite table, taking events from callers without
 * blocking and writing them in the order they arrived. AddEvent appends to an in-memory queue
 * under m_mutex, and one long-lived writer task on a small private thread pool drains that queue
 * into the database. Reads, counts and clean-ups are posted to the same pool. Each posted task
 * first waits until every event queued before it was settled, then works on the connection under
 * m_dbMutex and answers its callback after releasing that lock. Construct must succeed before
 * anything is posted; the destructor stops the writer, counts what it could not write and closes
 * the connection.
 */
#include "journal_impl.h"

#include <unistd.h>

#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "hux/crypto/buffer.h"
#include "hux/crypto/crypto_providers.h"
#include "hux/crypto/sqlite/sqlcrypto.h"
#include "oxa/exceptions.h"
#include "oxa/object/factory.h"
#include "oxa/system/datetime/posix/datetime.h"
#include "oxa/threadpool/thread_manager.h"

namespace zemsdk {
namespace journal {
namespace {

constexpr char kSourcePath[] = "src/sdk/journal/impl/journal_impl";

// The table is created inside one transaction; the write-ahead log mode is set after the commit,
// on every open.
constexpr char kCreateSql[] =
    "BEGIN;CREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY ASC,type INTEGER,start "
    "INTEGER,initiator INTEGER,isSuccess INTEGER,extendedInfo BLOB);COMMIT;PRAGMA JOURNAL_MODE = "
    "WAL;";
// The numbered parameters ?001 to ?005 match bind indexes 1 to 5 in InsertEvent.
constexpr char kInsertSql[] =
    "INSERT INTO events             (type, start, initiator, isSuccess, extendedInfo)             "
    "VALUES (?001, ?002, ?003, ?004, ?005)";
// Newest first; rows of one time in the reverse of their writing, so that a
// row written later (a run's stop dated at its last row) stands above.
constexpr char kSelectSql[] =
    "SELECT type, start, initiator, isSuccess, extendedInfo FROM events ORDER BY start DESC, id "
    "DESC";
// The same order from a position on: the rows before it are passed over in
// the index, never read.
constexpr char kPageSql[] =
    "SELECT type, start, initiator, isSuccess, extendedInfo FROM events ORDER BY start DESC, id "
    "DESC LIMIT -1 OFFSET ?001";
// Serves the order above (the index holds the row id after the start), the
// clean-up's range and the newest row of some types without sorting the
// table; journals made before it get it at their next open.
constexpr char kIndexSql[] = "CREATE INDEX IF NOT EXISTS events_by_start ON events (start)";
constexpr char kCountSql[] = "SELECT count(*) FROM events";
// Removes every row whose start is at or before the bound threshold, so an event exactly at the
// threshold goes too.
constexpr char kDeleteSql[] = "DELETE FROM events WHERE start <= ?001";
// Added to the posix time in DeleteOldEvents so that the threshold is on the same scale as the
// start column it is compared with.
constexpr int64_t kUnixEpochInTicks = 116444736000000000;
constexpr std::chrono::milliseconds kIdleWakeUp{120000};
// Together with the check retries <= kMaxBusyRetries, a busy or locked step is retried up to 51
// times with a 1 ms sleep each time; the count restarts after every row.
constexpr int kMaxBusyRetries = 50;

// Shared by every journal in the process, so the crypto providers are set up once, by the first
// Construct.
std::once_flag g_providersOnce;

// Formats the value as exactly eight lowercase hex digits, zero padded from the left: 0x1F gives
// "0000001f".
std::string Hex8(uint32_t v) {
  char buf[9];
  static const char digits[] = "0123456789abcdef";
  for (int i = 7; i >= 0; --i, v >>= 4) buf[i] = digits[v & 0xF];
  buf[8] = '\0';
  return buf;
}

}  // namespace

JournalImpl::JournalImpl(oxa::IServiceLocator* locator) : ObjectRootEx(locator) {}

// Clearing m_running under the lock and then notifying makes the writer's wait see the stop, so it
// drains what it can once more and returns.
JournalImpl::~JournalImpl() {
  oxa::intrusive_ptr<oxa::IThreadPool2> pool;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = false;
    pool = m_threadPool;
  }
  m_wakeUp.notify_all();
  if (pool && oxa::Failed(pool->WaitAll())) {
    // The last reference went inside a callback on our own pool: the tasks
    // still queued are withdrawn and only the writer is waited for.
    static_cast<void>(pool->CancelAll());
    std::unique_lock<std::mutex> lock(m_mutex);
    m_written.wait(lock, [&] { return !m_writerStarted || m_writerDone; });
  }
  // Whatever the writer left in the queue is never written; it is counted as lost after m_mutex is
  // released, because CountLost takes that mutex itself.
  size_t left;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    left = m_pendingEvents.size();
    m_pendingEvents.clear();
    m_threadPool.reset();
  }
  if (left != 0) CountLost(left, "discarded unwritten when the journal closed");
  pool.reset();
  // The connection is closed last, under m_dbMutex, so no insert or read that still holds the
  // mutex can find it gone.
  std::lock_guard<std::mutex> db(m_dbMutex);
  CloseDb();
}

// Callers hold m_dbMutex. The cached windows and statements are dropped before sqlite3_close,
// because SQLite will not close a connection while statements prepared on it are still open.
void JournalImpl::CloseDb() {
  m_cursorWindows.clear();
  m_statements.clear();
  if (m_db != nullptr) sqlite3_close(m_db);
  m_db = nullptr;
}

// May be called again: the connection is closed and reopened, while the pool and the writer made
// by the first successful call are kept.
oxa::result_t JournalImpl::Construct(const JournalParams& params) {
  std::call_once(g_providersOnce, [] { hux::crypto::InitCryptoProviders(); });
  const std::string path(params.databasePath.data(), params.databasePath.size());
  std::string password(params.password.data(), params.password.size());
  // The copy is a secret: wipe it whichever way Construct leaves.
  struct WipeOnExit {
    std::string& text;
    ~WipeOnExit() { hux::crypto::SecureWipe(&text[0], text.size()); }
  } wipePassword{password};
  {
    std::lock_guard<std::mutex> db(m_dbMutex);
    // Drops any connection from an earlier Construct before a new one is opened on the same
    // object.
    CloseDb();
    sqlite3* handle = nullptr;
    const int open = SqlCryptoOpen(path, password, hux::crypto::GetCryptoProvider(),
                                   hux::crypto::GetPasswordBasedCryptoProvider(),
                                   hux::crypto::GetHmacProvider(), &handle);
    // The handle is kept even when the open fails, so CloseDb can release whatever SQLite
    // allocated for it.
    m_db = handle;
    if (open != SQLITE_OK) {
      TraceSqlite(__LINE__, "SqlCryptoOpen(databasePath, password, ...)", open);
      CloseDb();
      return oxa::kErrUnspecifiedError;
    }
    // A failure here leaves the connection in m_db and Construct reports an error; the writer is
    // not started.
    const int created = sqlite3_exec(m_db, kCreateSql, nullptr, nullptr, nullptr);
    if (created != SQLITE_OK) {
      TraceSqlite(__LINE__, "sqlite3_exec(m_db, createSql)", created);
      return oxa::kErrUnspecifiedError;
    }
    // Without the index (a full disk while an old journal gets it) every
    // read still answers, sorting the table as it goes.
    const int indexed = sqlite3_exec(m_db, kIndexSql, nullptr, nullptr, nullptr);
    if (indexed != SQLITE_OK) TraceSqlite(__LINE__, "sqlite3_exec(m_db, indexSql)", indexed);
  }

  std::lock_guard<std::mutex> lock(m_mutex);
  // The writer is posted once per object; a later Construct only swaps the connection it writes
  // to.
  if (m_writerStarted) return oxa::kOk;
  if (!m_threadPool) {
    oxa::intrusive_ptr<oxa::IThreadPoolFactory> factory;
    const oxa::result_t found =
        GetServiceLocator()->GetInterface(oxa::IThreadPoolFactory::kIid, 0, factory.Ref());
    if (oxa::Failed(found) || !factory)
      throw oxa::CheckResultFailedException(kSourcePath, __LINE__,
                                            oxa::Failed(found) ? found : oxa::kErrInterfaceNotSupported);
    // The writer task does not return while the journal runs, so it keeps one of the pool's
    // threads for its whole life, and posted reads and shrinks run on the others.
    oxa::ThreadPoolSettings settings;
    settings.minimumThreads = 1;
    settings.maximumThreads = 2;
    // The pool's own queue is left practically unbounded; the event backlog is bounded by
    // m_maxPendingEvents in AddEvent instead.
    settings.taskQueueMaxLength = 0xFFFFFFFFu;
    settings.idleTimeout = 0;
    settings.asyncReservation = true;
    const oxa::result_t created = factory->CreateThreadPool(&settings, nullptr, m_threadPool.Ref());
    if (oxa::Failed(created)) {
      m_threadPool.reset();
      TraceResult(__LINE__, "factory->CreateThreadPool(&settings, nullptr, &m_threadPool)", created);
      return created;
    }
  }
  oxa::result_t posted;
  try {
    // MakeRunnable may throw bad_alloc, which becomes an out-of-memory result because Construct
    // reports failures by result code here.
    posted = m_threadPool->AddTask(oxa::MakeRunnable([this] { RecordPendingEvents(); }).get(), nullptr);
  } catch (const std::bad_alloc&) {
    posted = oxa::kErrOutOfMemory;
  }
  if (oxa::Failed(posted)) {
    TraceResult(__LINE__, "m_threadPool->AddTask(writer, nullptr)", posted);
    return posted;
  }
  // Set only after the task was accepted, so a failed post lets a later Construct try again.
  m_writerStarted = true;
  return oxa::kOk;
}

// Never blocks on the database: the event is only queued, and any failure is counted as a lost
// event and reported by result code.
oxa::result_t JournalImpl::AddEvent(const Event& event) noexcept {
  bool queued = false;
  try {
    // The copy is made before the lock is taken, so a large extendedInfo is allocated without
    // holding up the writer or other callers.
    Event copy(event);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pendingEvents.size() < m_maxPendingEvents) {
      m_pendingEvents.push_back(std::move(copy));
      // m_queued counts every event ever accepted; Post takes it as a ticket for the writes a read
      // must wait for.
      ++m_queued;
      queued = true;
    }
  } catch (...) {
    CountLost(1, "out of memory while queueing");
    return oxa::kErrOutOfMemory;
  }
  if (!queued) {
    CountLost(1, "the write queue is full");
    return oxa::kErrOutOfSpace;
  }
  // Wakes the writer only for an accepted event; a refused event changes nothing it waits on.
  m_wakeUp.notify_one();
  return oxa::kOk;
}

// The writer loop, run once on the pool for the object's life and holding m_mutex except while it
// sleeps or writes.
void JournalImpl::RecordPendingEvents() {
  std::unique_lock<std::mutex> lock(m_mutex);
  bool lastFailed = false;
  // Failed attempts at the front event that a full disk or a busy database
  // does not explain.
  int frontFailures = 0;
  for (;;) {
    // After a failed write the next attempt waits the retry delay; otherwise the writer wakes at
    // least every kIdleWakeUp, even with nothing new.
    const auto deadline = std::chrono::steady_clock::now() + (lastFailed ? m_retryDelay : kIdleWakeUp);
    // After a failure, new events do not cut the retry delay short; only a stop does.
    m_wakeUp.wait_until(lock, deadline, [&] {
      return !m_running || (!lastFailed && !m_pendingEvents.empty());
    });
    // Oldest first. The event stays at the front while it is written (AddEvent
    // only appends, which keeps references to elements valid), so a failed
    // one keeps its place and nothing is allocated to put it back.
    while (!m_pendingEvents.empty()) {
      const Event& event = m_pendingEvents.front();
      // The test delay is read under the lock but slept outside it, so callers can still queue
      // while the writer waits.
      const std::chrono::milliseconds delay = m_insertDelay;
      m_writing = true;
      lock.unlock();
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      oxa::result_t r;
      bool mayClear = true;
      try {
        // m_dbMutex is held only for the insert itself, so reads and shrinks interleave with
        // writes one event at a time.
        std::lock_guard<std::mutex> db(m_dbMutex);
        r = InsertEvent(event, &mayClear);
      } catch (...) {
        r = oxa::kErrOutOfMemory;
      }
      lock.lock();
      m_writing = false;
      if (r != oxa::kOk) {
        ++m_failedInserts;
        // Only failures that a full disk or a busy database cannot explain count toward
        // kInsertAttempts; the others are retried at every retry delay for as long as they last.
        if (!mayClear && ++frontFailures >= kInsertAttempts) {
          // This event cannot be written: it must not hold back the others.
          m_pendingEvents.pop_front();
          frontFailures = 0;
          m_writing = true;  // until the loss is counted
          lock.unlock();
          CountLost(1, "an insert kept failing");
          lock.lock();
          m_writing = false;
          ++m_settled;
          m_written.notify_all();
          continue;
        }
        // The event stays at the front; the inner loop stops and the outer wait applies the retry
        // delay before the next try.
        lastFailed = true;
        m_failing = true;
        m_written.notify_all();
        break;
      }
      m_pendingEvents.pop_front();
      frontFailures = 0;
      lastFailed = false;
      m_failing = false;
      ++m_settled;
      m_written.notify_all();
    }
    // Checked after each drain, so on a stop the queue gets one more pass before the loop ends.
    if (!m_running) break;
  }
  // Stopping: what one last attempt could not write is counted by the
  // destructor.
  m_writerDone = true;
  m_written.notify_all();
}

// A read sees every event queued before it was posted (an observer told of a
// new event reads it back at once; a caller that queued rows reads them back
// to know them on disk). A failing database answers at once instead.
void JournalImpl::WaitForQueuedWrites(uint64_t queued) {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_written.wait(lock, [&] {
    // m_settled grows by one for each front event written or dropped, in queue order, so reaching
    // the ticket means every earlier event is settled; the other conditions release readers when
    // no more writing can be expected.
    return m_settled >= queued || m_failing || !m_running || m_writerDone || !m_writerStarted;
  });
}

// True once the queue is empty and no insert or loss count is in progress, or false when the
// timeout passes first.
bool JournalImpl::WaitUntilWritten(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_written.wait_for(lock, timeout, [&] { return m_pendingEvents.empty() && !m_writing; });
}

// True once at least count insert attempts have failed since the object was made, or false when
// the timeout passes first.
bool JournalImpl::WaitForFailedInserts(uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_written.wait_for(lock, timeout, [&] { return m_failedInserts >= count; });
}

// Adds count to the running total and traces it. A single loss is traced only while the total is
// 16 or less, or when the total is a multiple of 1024: totals 17 to 1023 stay silent and 1024 is
// traced. A batch of two or more losses is always traced.
void JournalImpl::CountLost(uint64_t count, const char* why) {
  uint64_t total;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lostEvents += count;
    total = m_lostEvents;
  }
  // One record per burst of losses keeps a flood from flooding the log.
  if (count > 1 || total <= 16 || total % 1024 == 0)
    TraceText(std::string(kSourcePath) + ": journal events lost: " + std::to_string(count) + " (" + why +
              "), " + std::to_string(total) + " in all");
}

uint64_t JournalImpl::GetLostEventsCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lostEvents;
}

uint64_t JournalImpl::GetFailedInsertsCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_failedInserts;
}

void JournalImpl::SetRetryDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_retryDelay = delay;
}

void JournalImpl::SetInsertDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_insertDelay = delay;
}

void JournalImpl::SetMaxPendingEvents(size_t count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_maxPendingEvents = count;
}

// Guarded by m_dbMutex, not m_mutex, because DeleteOldEvents reads m_clock while holding only the
// database lock.
void JournalImpl::SetClock(std::function<int64_t()> clock) {
  std::lock_guard<std::mutex> db(m_dbMutex);
  m_clock = std::move(clock);
}

// Writes one event, using the cached insert statement. On failure, *mayClear tells the writer
// whether the error is one that may pass by itself; it is set to false first, so every early
// return that does not set it reports a lasting failure.
oxa::result_t JournalImpl::InsertEvent(const Event& event, bool* mayClear) {
  static const std::string insertSql(kInsertSql);
  // A full disk or a database that another connection holds clears up by
  // itself; anything else may be for good.
  auto clears = [](int code) {
    // Masks an extended result code down to its primary code, so every extended form of full, busy
    // and locked counts too.
    const int primary = code & 0xff;
    return primary == SQLITE_FULL || primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
  };
  *mayClear = false;
  Statement statement;
  const oxa::result_t prepared = PrepareStatement(insertSql, statement);
  if (oxa::Failed(prepared)) {
    TraceResult(__LINE__, "PrepareStatement(insertSql, statement)", prepared);
    *mayClear = m_db != nullptr && clears(sqlite3_errcode(m_db));
    return oxa::kErrUnspecifiedError;
  }
  sqlite3_stmt* s = statement.get();
  struct Bind {
    int code;
    const char* text;
  };
  // All five binds run before any result is checked; the first failure in column order is the one
  // traced.
  const Bind binds[] = {
      {sqlite3_bind_int(s, 1, static_cast<int>(event.type)), "sqlite3_bind_int(statement, 1, type)"},
      {sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(event.start)),
       "sqlite3_bind_int64(statement, 2, start)"},
      {sqlite3_bind_int(s, 3, event.initiator), "sqlite3_bind_int(statement, 3, initiator)"},
      {sqlite3_bind_int(s, 4, event.isSuccess ? 1 : 0), "sqlite3_bind_int(statement, 4, isSuccess)"},
      {event.extendedInfo.empty()
           ? sqlite3_bind_null(s, 5)
           : sqlite3_bind_blob64(s, 5, event.extendedInfo.data(), event.extendedInfo.size(), SQLITE_STATIC),
       "sqlite3_bind_blob(statement, 5, extendedInfo)"},
  };
  for (const Bind& b : binds) {
    if (b.code != SQLITE_OK) {
      TraceSqlite(__LINE__, b.text, b.code);
      sqlite3_clear_bindings(s);
      return oxa::kErrUnspecifiedError;
    }
  }
  const int stepped = sqlite3_step(s);
  // Reset and cleared at once, so the cached statement keeps no reference to the event's blob
  // after this call.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (stepped == SQLITE_DONE) return oxa::kOk;
  TraceSqlite(__LINE__, "sqlite3_step(insert)", stepped);
  *mayClear = clears(stepped);
  // A full disk reports kFalse, every other step failure a general error; the writer treats both
  // as failed attempts.
  return stepped == SQLITE_FULL ? oxa::kFalse : oxa::kErrUnspecifiedError;
}

// Statements are cached by their SQL text and shared between the cache and the caller; the caller
// must hold m_dbMutex for as long as it uses one.
oxa::result_t JournalImpl::PrepareStatement(const std::string& sql, Statement& out) {
  auto found = m_statements.find(sql);
  if (found != m_statements.end()) {
    out = found->second;
    // A cached statement may still hold the rows and binds of its last use; reset and clear give
    // the caller a fresh start.
    sqlite3_reset(out.get());
    sqlite3_clear_bindings(out.get());
    return oxa::kOk;
  }
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(m_db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) {
    TraceSqlite(__LINE__, "sqlite3_prepare_v2(m_db, sql, ...)", rc);
    // When the prepare fails, raw is null or an unfinished handle; finalizing it releases whatever
    // SQLite made.
    sqlite3_finalize(raw);
    return oxa::kErrUnspecifiedError;
  }
  try {
    Statement statement(raw, [](sqlite3_stmt* p) { sqlite3_finalize(p); });
    // Each distinct text gets its own entry, so every different type list in GetLastEvent adds
    // another cached statement.
    m_statements.emplace(sql, statement);
    out = std::move(statement);
  } catch (...) {
    return oxa::kErrUnspecifiedError;
  }
  return oxa::kOk;
}

// Maps one step to kOk for a row, kFalse for the end of the rows, and a traced error for anything
// else.
oxa::result_t JournalImpl::StepStatement(sqlite3_stmt* statement, int line) {
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) return oxa::kOk;
  if (rc == SQLITE_DONE) return oxa::kFalse;
  TraceSqlite(line, "sqlite3_step(statement)", rc);
  return oxa::kErrUnspecifiedError;
}

// Reads the current row in the column order of the select statements; a NULL or empty blob leaves
// extendedInfo empty, matching InsertEvent, which stores an empty one as NULL.
Event JournalImpl::ReadEvent(sqlite3_stmt* statement) const {
  Event event;
  event.type = static_cast<app::journal::event_type::Enum>(static_cast<uint32_t>(sqlite3_column_int(statement, 0)));
  event.start = static_cast<uint64_t>(sqlite3_column_int64(statement, 1));
  event.initiator = sqlite3_column_int(statement, 2);
  event.isSuccess = sqlite3_column_int(statement, 3) != 0;
  const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, 4));
  const int size = sqlite3_column_bytes(statement, 4);
  if (bytes != nullptr && size > 0)
    event.extendedInfo = ByteVector(bytes, bytes + size, oxa::abi_v1_allocator(GetAllocator()));
  return event;
}

// Posts a task that first waits for every event queued up to now to settle. The ticket is read
// under the same lock AddEvent uses, so an event queued before this call is always covered.
oxa::result_t JournalImpl::Post(std::function<void()> task) noexcept {
  oxa::intrusive_ptr<oxa::IThreadPool2> pool;
  uint64_t queued = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    pool = m_threadPool;
    queued = m_queued;
  }
  if (!pool) return oxa::kErrNotInitialized;
  try {
    // The task captures this, so it depends on the destructor waiting for the pool before the
    // object is gone.
    return pool->AddTask(oxa::MakeRunnable([this, queued, task = std::move(task)] {
                           WaitForQueuedWrites(queued);
                           task();
                         }).get(),
                         nullptr);
  } catch (...) {
    return oxa::kErrOutOfMemory;
  }
}

oxa::result_t JournalImpl::ReadAllEvents(IJournalReaderCallback* callback) noexcept {
  // Holding a reference keeps the callback alive until the posted task has run.
  oxa::intrusive_ptr<IJournalReaderCallback> held(callback);
  return Post([this, held] { ReadAllEventsTask(held); });
}

oxa::result_t JournalImpl::FetchEvents(uint64_t requiredPosition, uint64_t count,
                                       IJournalReaderCallback* callback) noexcept {
  oxa::intrusive_ptr<IJournalReaderCallback> held(callback);
  return Post([this, held, requiredPosition, count] { FetchEventsTask(requiredPosition, count, held); });
}

oxa::result_t JournalImpl::GetEventsCount(IJournalReaderCallback* callback) noexcept {
  oxa::intrusive_ptr<IJournalReaderCallback> held(callback);
  return Post([this, held] { GetEventsCountTask(held); });
}

oxa::result_t JournalImpl::GetLastEvent(const std::vector<uint32_t>& types,
                                        IJournalReaderCallback* callback) noexcept {
  oxa::intrusive_ptr<IJournalReaderCallback> held(callback);
  // Copying the type list into the task may throw before Post is entered; the try turns that into
  // an out-of-memory result.
  try {
    return Post([this, held, types] { GetLastEventTask(types, held); });
  } catch (...) {
    return oxa::kErrOutOfMemory;
  }
}

// Answers every row, newest first. An error while preparing or allocating answers nothing, and
// callbacks run only after m_dbMutex is released.
void JournalImpl::ReadAllEventsTask(const oxa::intrusive_ptr<IJournalReaderCallback>& callback) {
  std::vector<Event> events;
  try {
    std::unique_lock<std::mutex> db(m_dbMutex);
    Statement statement;
    const oxa::result_t prepared = PrepareStatement(kSelectSql, statement);
    if (oxa::Failed(prepared)) {
      TraceResult(__LINE__, "PrepareStatement(selectSql, statement)", prepared);
      return;
    }
    while (StepStatement(statement.get(), __LINE__) == oxa::kOk) events.push_back(ReadEvent(statement.get()));
    sqlite3_reset(statement.get());
  } catch (const std::exception& e) {
    TraceText(std::string(kSourcePath) + ": ReadAllEvents: " + e.what());
    return;
  }
  if (callback) callback->OnAllEvents(events);
}

void JournalImpl::FetchEventsTask(uint64_t requiredPosition, uint64_t count,
                                  const oxa::intrusive_ptr<IJournalReaderCallback>& callback) {
  std::vector<Event> events;
  // The page starts a third of count before the wanted row, so rows just above it come too:
  // position 100 with count 30 starts at 90, and position 5 with count 30 starts at 0.
  const uint64_t third = count / 3;
  uint64_t actualPosition = requiredPosition > third ? requiredPosition - third : 0;
  try {
    std::unique_lock<std::mutex> db(m_dbMutex);
    CursorWindowImpl* window = nullptr;
    // The window for the page query is made once and reused by every fetch under m_dbMutex.
    oxa::result_t r = PrepareCursorWindow(kPageSql, &window);
    if (oxa::Failed(r)) {
      TraceResult(__LINE__, "PrepareCursorWindow(pageSql, &window)", r);
      return;
    }
    Statement statement;
    r = PrepareStatement(kPageSql, statement);
    if (oxa::Failed(r)) {
      TraceResult(__LINE__, "PrepareStatement(pageSql, statement)", r);
      return;
    }
    // A row alone larger than the shared window gets one of its own size.
    std::unique_ptr<CursorWindowImpl> ownWindow;
    // No table holds a row at a position SQLite's offset cannot name.
    if (actualPosition <= static_cast<uint64_t>(INT64_MAX)) {
      const int bound = sqlite3_bind_int64(statement.get(), 1, static_cast<sqlite3_int64>(actualPosition));
      if (bound != SQLITE_OK) {
        TraceSqlite(__LINE__, "sqlite3_bind_int64(statement, 1, startPosition)", bound);
        return;
      }
      uint64_t rowsCount = 0;
      // The select has no limit; how many rows come back is decided by what the window can hold,
      // and actualPosition is updated to where the kept rows start.
      r = ExecuteForCursorWindow(window, statement.get(), actualPosition, requiredPosition, &actualPosition,
                                 &rowsCount, &ownWindow);
      sqlite3_reset(statement.get());
      if (oxa::Failed(r)) {
        TraceResult(__LINE__, "ExecuteForCursorWindow(window, statement, startPosition, requiredPosition, ...)",
                    r);
        return;
      }
    } else {
      // A position beyond what the offset can express answers no rows, at the position asked for.
      static_cast<void>(window->Clear());
    }
    const CursorWindowImpl* filled = ownWindow ? ownWindow.get() : window;
    const uint32_t rows = filled->GetRowCount();
    events.reserve(rows);
    for (uint32_t row = 0; row < rows; ++row) {
      Event event;
      event.type = static_cast<app::journal::event_type::Enum>(static_cast<uint32_t>(filled->GetInteger(row, 0)));
      event.start = static_cast<uint64_t>(filled->GetInteger(row, 1));
      event.initiator = static_cast<int32_t>(filled->GetInteger(row, 2));
      event.isSuccess = filled->GetInteger(row, 3) != 0;
      uint32_t size = 0;
      // The blob column is read back through GetString, which returns its bytes and their length.
      const auto* bytes = reinterpret_cast<const unsigned char*>(filled->GetString(row, 4, &size));
      if (bytes != nullptr && size != 0)
        event.extendedInfo = ByteVector(bytes, bytes + size, oxa::abi_v1_allocator(GetAllocator()));
      events.push_back(std::move(event));
    }
  } catch (const std::exception& e) {
    TraceText(std::string(kSourcePath) + ": FetchEvents: " + e.what());
    return;
  }
  // actualPosition tells the caller which position the first answered row has.
  if (callback) callback->OnEventsFetched(events, actualPosition);
}

void JournalImpl::GetEventsCountTask(const oxa::intrusive_ptr<IJournalReaderCallback>& callback) {
  uint64_t count = 0;
  {
    std::lock_guard<std::mutex> db(m_dbMutex);
    Statement statement;
    const oxa::result_t prepared = PrepareStatement(kCountSql, statement);
    if (oxa::Failed(prepared)) {
      TraceResult(__LINE__, "PrepareStatement(countSql, statement)", prepared);
      return;
    }
    // A count that could not be read is no count: nothing is answered, as
    // for a page that could not be read.
    const oxa::result_t stepped = StepStatement(statement.get(), __LINE__);
    // The value is read before the reset, which would discard the current row.
    if (stepped == oxa::kOk) count = static_cast<uint64_t>(sqlite3_column_int64(statement.get(), 0));
    sqlite3_reset(statement.get());
    if (oxa::Failed(stepped)) return;
  }
  if (callback) callback->OnRowsCount(count);
}

void JournalImpl::GetLastEventTask(const std::vector<uint32_t>& types,
                                   const oxa::intrusive_ptr<IJournalReaderCallback>& callback) {
  // An empty type list answers nothing.
  if (types.empty()) return;
  Event event;
  bool found = false;
  try {
    std::string sql =
        "SELECT type, start, initiator, isSuccess, extendedInfo FROM events WHERE type = " + std::to_string(types[0]);
    for (size_t i = 1; i < types.size(); ++i) sql += " OR type = " + std::to_string(types[i]);
    sql += " ORDER BY start DESC, id DESC";
    // Taken after the string is built, so building the SQL does not hold up other work on the
    // database.
    std::lock_guard<std::mutex> db(m_dbMutex);
    Statement statement;
    const oxa::result_t prepared = PrepareStatement(sql, statement);
    if (oxa::Failed(prepared)) {
      TraceResult(__LINE__, "PrepareStatement(sql, statement)", prepared);
      return;
    }
    if (StepStatement(statement.get(), __LINE__) == oxa::kOk) {
      event = ReadEvent(statement.get());
      found = true;
    }
    sqlite3_reset(statement.get());
  } catch (const std::exception& e) {
    TraceText(std::string(kSourcePath) + ": GetLastEvent: " + e.what());
    return;
  }
  // When no row of these types exists, the callback is not called.
  if (found && callback) callback->OnLastEvent(event);
}

// One window per SQL text, owned by m_cursorWindows and dropped by CloseDb; the returned pointer
// is valid only until then and must be used under m_dbMutex.
oxa::result_t JournalImpl::PrepareCursorWindow(const std::string& sql, CursorWindowImpl** out) {
  auto found = m_cursorWindows.find(sql);
  if (found != m_cursorWindows.end()) {
    *out = found->second.get();
    return oxa::kOk;
  }
  std::unique_ptr<CursorWindowImpl> newWindow = CursorWindowImpl::CreateCursorWindow(sql, kCursorWindowSize);
  if (!newWindow) {
    TraceBool(__LINE__, "newWindow");
    return oxa::kErrUnspecifiedError;
  }
  try {
    auto inserted = m_cursorWindows.emplace(sql, std::move(newWindow));
    *out = inserted.first->second.get();
  } catch (...) {
    return oxa::kErrUnspecifiedError;
  }
  return oxa::kOk;
}

// Fills the window with consecutive rows from startPosition on and sets *actualPosition to the
// position of the first kept row. For example: start 90, wanted row 100, and room for 8 rows. Rows
// 90 to 97 fit, and row 98 does not, which is before 100. The window restarts at 98 and fills to
// 105, row 106 finds it full after the wanted row, and the page is 98 to 105.
oxa::result_t JournalImpl::ExecuteForCursorWindow(CursorWindowImpl* window, sqlite3_stmt* statement,
                                                  uint64_t startPosition, uint64_t requiredPosition,
                                                  uint64_t* actualPosition, uint64_t* rowsCount,
                                                  std::unique_ptr<CursorWindowImpl>* ownWindow) {
  static_cast<void>(window->Clear());
  const uint32_t columns = static_cast<uint32_t>(sqlite3_column_count(statement));
  static_cast<void>(window->SetColumnCount(columns));
  *rowsCount = 0;
  uint64_t addedRows = 0;
  int retries = 0;
  for (;;) {
    const int r = sqlite3_step(statement);
    if (r == SQLITE_ROW) {
      *rowsCount += 1;
      retries = 0;
      const uint64_t position = startPosition + addedRows;
      int c = CopyRow(window, statement, columns, static_cast<uint32_t>(addedRows));
      if (c == 1 && addedRows != 0 && position <= requiredPosition) {
        // The window filled before the wanted row: start it again here. Our
        // own window is writable and was sized for these columns before, so
        // neither can fail.
        static_cast<void>(window->Clear());
        static_cast<void>(window->SetColumnCount(columns));
        startPosition = position;
        addedRows = 0;
        c = CopyRow(window, statement, columns, 0);
      }
      if (c == 0) {
        ++addedRows;
        continue;
      }
      if (c == 1 && addedRows == 0) {
        // Not even alone in the window. Before the wanted row it is left to
        // the page that wants it; the wanted row is the page, in a window of
        // its own size.
        if (position < requiredPosition) {
          static_cast<void>(window->Clear());
          static_cast<void>(window->SetColumnCount(columns));
          startPosition = position + 1;
          continue;
        }
        const oxa::result_t own = CopyRowAlone(statement, columns, ownWindow);
        if (oxa::Failed(own)) return own;
      }
      // Reached when the window is full after the wanted row, when a row has a column of unknown
      // type, or when the wanted row has a window of its own.
      break;
    }
    if (r == SQLITE_DONE) break;
    // Only busy and locked are retried; any other step error ends the page with an error.
    if ((r == SQLITE_BUSY || r == SQLITE_LOCKED) && retries <= kMaxBusyRetries) {
      usleep(1000);
      ++retries;
      continue;
    }
    TraceSqlite(__LINE__, "sqlite3_step(statement)", r);
    return oxa::kErrUnspecifiedError;
  }
  *actualPosition = startPosition;
  return oxa::kOk;
}

// Makes a window just large enough for the current row alone and copies the row into it.
oxa::result_t JournalImpl::CopyRowAlone(sqlite3_stmt* statement, uint32_t columns,
                                        std::unique_ptr<CursorWindowImpl>* ownWindow) {
  // What CopyRow takes of a window: its header and first chunk, the row's
  // field directory (aligned) and the bytes of its cells.
  uint64_t size = CursorWindowImpl::kHeaderSize + CursorWindowImpl::kChunkSize + 3 +
                  uint64_t{columns} * CursorWindowImpl::kFieldSlotSize;
  for (uint32_t i = 0; i < columns; ++i) {
    const int column = static_cast<int>(i);
    const int type = sqlite3_column_type(statement, column);
    if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
      // Asked in the form CopyRow reads, so no conversion moves the size.
      if (type == SQLITE_TEXT) static_cast<void>(sqlite3_column_text(statement, column));
      if (type == SQLITE_BLOB) static_cast<void>(sqlite3_column_blob(statement, column));
      size += static_cast<uint64_t>(sqlite3_column_bytes(statement, column)) + (type == SQLITE_TEXT ? 1 : 0);
    }
  }
  // Window sizes are 32-bit, so a row larger than that cannot be given a window and the fetch
  // fails.
  if (size > UINT32_MAX) {
    TraceBool(__LINE__, "rowSize <= UINT32_MAX");
    return oxa::kErrUnspecifiedError;
  }
  *ownWindow = CursorWindowImpl::CreateCursorWindow(kPageSql, static_cast<uint32_t>(size));
  if (!*ownWindow) {
    TraceBool(__LINE__, "rowWindow");
    return oxa::kErrOutOfMemory;
  }
  static_cast<void>((*ownWindow)->SetColumnCount(columns));
  // The size was computed from this very row, so a refusal here means the estimate and CopyRow
  // disagree; the window is dropped and the fetch fails.
  if (CopyRow(ownWindow->get(), statement, columns, 0) != 0) {
    TraceBool(__LINE__, "CopyRow(rowWindow, statement, columns, 0) == 0");
    ownWindow->reset();
    return oxa::kErrUnspecifiedError;
  }
  return oxa::kOk;
}

// Returns 0 when the row was copied, 1 when the window had no room, and 2 for a column of unknown
// type; on 1 and 2 the window keeps none of the row.
int JournalImpl::CopyRow(CursorWindowImpl* window, sqlite3_stmt* statement, uint32_t columns, uint32_t row) {
  // A full window is the normal way a page ends, so it is a return value and not an error.
  if (window->AllocateRow() == kWindowNoMemory) return 1;
  for (uint32_t i = 0; i < columns; ++i) {
    const int column = static_cast<int>(i);
    int32_t put;
    switch (sqlite3_column_type(statement, column)) {
      case SQLITE_TEXT:
        put = window->PutString(row, i, reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                                static_cast<uint32_t>(sqlite3_column_bytes(statement, column)) + 1);
        break;
      case SQLITE_INTEGER:
        put = window->PutInteger(row, i, sqlite3_column_int64(statement, column));
        break;
      case SQLITE_FLOAT:
        put = window->PutFloat(row, i, sqlite3_column_double(statement, column));
        break;
      case SQLITE_BLOB:
        put = window->PutBlob(row, i, sqlite3_column_blob(statement, column),
                              static_cast<uint32_t>(sqlite3_column_bytes(statement, column)));
        break;
      case SQLITE_NULL:
        put = window->PutNull(row, i);
        break;
      default:
        // Drops the partly filled row; only a read-only window refuses, and
        // AllocateRow has just succeeded on this one.
        static_cast<void>(window->FreeLastRow());
        return 2;
    }
    if (put != kWindowOk) {
      // As above: the row was allocated, so dropping it cannot fail.
      static_cast<void>(window->FreeLastRow());
      return 1;
    }
  }
  return 0;
}

// Callers hold m_dbMutex. The test clock, when set, replaces the system time.
oxa::result_t JournalImpl::DeleteOldEvents() {
  const int64_t posixNow = m_clock ? m_clock() : oxa::datetime::posix::GetSystemTime();
  // The cut-off is now minus kMaxEventAge, on the scale of the start column; rows at or before it
  // are deleted.
  const int64_t threshold = posixNow + kUnixEpochInTicks - kMaxEventAge;
  Statement statement;
  // Without a connection (no successful Construct) the bind below fails.
  if (m_db != nullptr) static_cast<void>(PrepareStatement(kDeleteSql, statement));
  const int bound = statement ? sqlite3_bind_int64(statement.get(), 1, threshold) : SQLITE_MISUSE;
  if (bound != SQLITE_OK) {
    TraceSqlite(__LINE__, "sqlite3_bind_int64(statement, 1, threshold)", bound);
    return oxa::kErrUnspecifiedError;
  }
  // The outcome of the delete is only traced; the caller is told kOk once the bind succeeded.
  static_cast<void>(StepStatement(statement.get(), __LINE__));
  sqlite3_reset(statement.get());
  return oxa::kOk;
}

// Runs the clean-up on the calling thread; the callback is told only when the delete was bound and
// stepped.
oxa::result_t JournalImpl::Shrink(IJournalShrinkCallback* callback) {
  oxa::result_t r;
  {
    std::lock_guard<std::mutex> db(m_dbMutex);
    r = DeleteOldEvents();
  }
  if (r == oxa::kOk && callback != nullptr) callback->OnShrinkCompleted();
  return r;
}

// Posted like a read, so the clean-up runs only after the events queued before it have settled.
oxa::result_t JournalImpl::ShrinkAsync(IJournalShrinkCallback* callback) noexcept {
  oxa::intrusive_ptr<IJournalShrinkCallback> held(callback);
  const oxa::result_t posted = Post([this, held] {
    try {
      static_cast<void>(Shrink(held.get()));
    } catch (const std::exception& e) {
      TraceText(std::string(kSourcePath) + ": Shrink: " + e.what());
    }
  });
  if (oxa::Failed(posted)) TraceResult(__LINE__, "m_threadPool->AddTask(shrink, nullptr)", posted);
  return posted;
}

// --- traces ------------------------------------------------------------------

void JournalImpl::TraceText(const std::string& text) {
  // Every trace is written at error level. The tracer gives a buffer sized for the text and its
  // terminator; when it gives none, the message is dropped.
  oxa::ITracer* tracer = GetTracer();
  char* buffer = nullptr;
  if (tracer->AllocMessage(oxa::kTraceLevelError, &buffer, static_cast<uint32_t>(text.size() + 1)) != oxa::kOk ||
      buffer == nullptr)
    return;
  // The terminator is copied, but the length passed on leaves it out.
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  // Tracing is best effort: a message the tracer drops is not an error here.
  static_cast<void>(tracer->WriteMessage(buffer, static_cast<int32_t>(text.size())));
}

void JournalImpl::TraceSqlite(int line, const char* expression, int code) {
  std::string text = std::string(kSourcePath) + ":" + std::to_string(line) + "(" + expression +
                     "),(CHECK_SQLITE) failed: result = false " + std::to_string(code) + " (" +
                     SqlCryptoErrorString(code) + ")";
  // SQLite's own message is added only while a connection exists to ask.
  if (m_db != nullptr) text += std::string(" ") + sqlite3_errmsg(m_db);
  TraceText(text);
}

void JournalImpl::TraceResult(int line, const char* expression, oxa::result_t code) {
  std::string text = std::string(kSourcePath) + ":" + std::to_string(line) + "(" + expression +
                     "),(CHECK_RESULT) failed: result = 0x" + Hex8(static_cast<uint32_t>(code));
  const oxa::ResultCodeText name = oxa::GetResultCodeMessage(code);
  const std::string nameText(name.text, name.length);
  // A code the library cannot name gets no name, only its hex form.
  if (nameText != "Unknown result code") text += " (" + nameText + ")";
  TraceText(text);
}

void JournalImpl::TraceBool(int line, const char* expression) {
  TraceText(std::string(kSourcePath) + ":" + std::to_string(line) + "(" + expression +
            "),(CHECK) failed: result = false");
}

// Builds the factory that makes JournalImpl objects with the given locator.
oxa::result_t MakeJournalFactory(oxa::IServiceLocator* locator, oxa::IObjectFactory** out) noexcept {
  return oxa::GenericObjectFactory<JournalImpl, oxa::LocatorObjectFactory>::Make(locator, out);
}

}  // namespace journal
}  // namespace zemsdk
