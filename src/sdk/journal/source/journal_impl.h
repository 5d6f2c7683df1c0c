// The journal object: one encrypted SQLite connection, a private pool of two
// threads (one permanently running the writer, the other running reader and
// shrink tasks in turn) and a bounded FIFO of events waiting to be written.
//
// Thread-safety: every interface operation may be called from any thread.
// The connection, its prepared statements and the cursor window are used
// under one lock (m_dbMutex), so no statement is ever shared between threads
// at once; the queue has its own lock and AddEvent never waits for the
// database. A read (and a shrink) sees every event queued before it was
// posted: its task first waits until the writer has written (or dropped as
// lost) each of them, however long that takes, unless the writer is failing
// (an insert failed and waits for its retry) or stopping: then it answers
// with what the database holds, so a failing disk never holds a reader. Tasks on the pool refer to the journal without holding it: the
// destructor waits for every queued task (when the last reference goes
// inside a reader or shrink callback, the tasks queued behind it are
// withdrawn instead, their callbacks never called).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cursor_window_impl.h"
#include "oxa/intrusive_ptr.h"
#include "oxa/object.h"
#include "oxa/object/service_strategy.h"
#include "oxa/threadpool/thread_pool2.h"
#include "zemsdk/journal/journal.h"

namespace zemsdk {
namespace journal {

class JournalImpl : public oxa::ObjectRootEx<oxa::AllocatorTracerLocatorStrategy>,
                    public oxa::object::Ifaces<IJournalConstruct, IJournalReader, IJournalWriter,
                                               IJournalShrinker> {
 public:
  static constexpr size_t kDefaultMaxPendingEvents = 100000;
  static constexpr std::chrono::milliseconds kDefaultRetryDelay{120000};
  static constexpr uint32_t kCursorWindowSize = 0x40000;
  // Attempts at an event whose insert fails for another reason than a full
  // disk or a busy database; then it is dropped and counted lost.
  static constexpr int kInsertAttempts = 3;
  // 180 days of 86,400 s in 100-ns ticks.
  static constexpr int64_t kMaxEventAge = 155520000000000;

  // Takes the allocator and the tracer from `locator` (throws
  // oxa::GetInterfaceException when either is missing) and holds it.
  explicit JournalImpl(oxa::IServiceLocator* locator);

  [[nodiscard]] oxa::result_t Construct(const JournalParams& params) override;
  [[nodiscard]] oxa::result_t AddEvent(const Event& event) noexcept override;
  [[nodiscard]] oxa::result_t ReadAllEvents(IJournalReaderCallback* callback) noexcept override;
  [[nodiscard]] oxa::result_t FetchEvents(uint64_t requiredPosition, uint64_t count,
                                          IJournalReaderCallback* callback) noexcept override;
  [[nodiscard]] oxa::result_t GetEventsCount(IJournalReaderCallback* callback) noexcept override;
  [[nodiscard]] oxa::result_t GetLastEvent(const std::vector<uint32_t>& types,
                                           IJournalReaderCallback* callback) noexcept override;
  [[nodiscard]] oxa::result_t ShrinkAsync(IJournalShrinkCallback* callback) noexcept override;
  [[nodiscard]] oxa::result_t Shrink(IJournalShrinkCallback* callback) override;

  // Tuning and observation, for the owner and tests.
  // REQUIRES (setters): called before Construct.
  void SetRetryDelay(std::chrono::milliseconds delay);
  void SetMaxPendingEvents(size_t count);
  // Clock of the clean-up: posix 100-ns ticks (CLOCK_REALTIME by default).
  void SetClock(std::function<int64_t()> clock);
  // A slow disk, for tests: every insert waits `delay` first.
  void SetInsertDelay(std::chrono::milliseconds delay);
  // True once no event is queued or being written; false when `timeout`
  // ran out first.
  bool WaitUntilWritten(std::chrono::milliseconds timeout);
  // True once at least `count` inserts have failed since construction.
  bool WaitForFailedInserts(uint64_t count, std::chrono::milliseconds timeout);
  // Events that could not be queued or were discarded unwritten.
  uint64_t GetLostEventsCount() const;
  // Inserts that failed (each is retried, a bounded number of times unless
  // the disk is full or the database busy).
  uint64_t GetFailedInsertsCount() const;

 protected:
  // Waits for the pool's tasks; what could not be written is counted lost.
  ~JournalImpl();

 private:
  using Statement = std::shared_ptr<sqlite3_stmt>;

  // Writer task: runs from Construct until destruction.
  void RecordPendingEvents();
  // REQUIRES (InsertEvent to ReadEvent): m_dbMutex held.
  // `mayClear`: the failure (full disk, busy or locked database) should
  // pass without anything done about it.
  [[nodiscard]] oxa::result_t InsertEvent(const Event& event, bool* mayClear);
  [[nodiscard]] oxa::result_t PrepareStatement(const std::string& sql, Statement& out);
  [[nodiscard]] oxa::result_t StepStatement(sqlite3_stmt* statement, int line);
  // Deletes the events whose start is at or before now - 180 days.
  [[nodiscard]] oxa::result_t DeleteOldEvents();
  [[nodiscard]] oxa::result_t PrepareCursorWindow(const std::string& sql, CursorWindowImpl** out);
  // Fills `window` from the statement's first row, which stands at
  // `startPosition` (the statement passes over the rows before it). A first
  // row that does not fit into the empty window is copied alone into
  // `*ownWindow`, made to its size.
  [[nodiscard]] oxa::result_t ExecuteForCursorWindow(CursorWindowImpl* window,
                                                     sqlite3_stmt* statement,
                                                     uint64_t startPosition,
                                                     uint64_t requiredPosition,
                                                     uint64_t* actualPosition, uint64_t* rowsCount,
                                                     std::unique_ptr<CursorWindowImpl>* ownWindow);
  [[nodiscard]] oxa::result_t CopyRowAlone(sqlite3_stmt* statement, uint32_t columns,
                                           std::unique_ptr<CursorWindowImpl>* ownWindow);
  [[nodiscard]] int CopyRow(CursorWindowImpl* window, sqlite3_stmt* statement, uint32_t columns,
                            uint32_t row);
  Event ReadEvent(sqlite3_stmt* statement) const;

  void ReadAllEventsTask(const oxa::intrusive_ptr<IJournalReaderCallback>& callback);
  void FetchEventsTask(uint64_t requiredPosition, uint64_t count,
                       const oxa::intrusive_ptr<IJournalReaderCallback>& callback);
  void GetEventsCountTask(const oxa::intrusive_ptr<IJournalReaderCallback>& callback);
  void GetLastEventTask(const std::vector<uint32_t>& types,
                        const oxa::intrusive_ptr<IJournalReaderCallback>& callback);

  // Posts `task` to the pool, to run once the events queued so far are
  // settled (WaitForQueuedWrites); kErrNotInitialized when there is none yet.
  [[nodiscard]] oxa::result_t Post(std::function<void()> task) noexcept;
  // Until the first `queued` events are written or dropped, or the writer is
  // failing or stopping.
  void WaitForQueuedWrites(uint64_t queued);
  void CountLost(uint64_t count, const char* why);
  void CloseDb();

  // Error traces at level 300.
  void TraceSqlite(int line, const char* expression, int code);
  void TraceResult(int line, const char* expression, oxa::result_t code);
  void TraceBool(int line, const char* expression);
  void TraceText(const std::string& text);

  sqlite3* m_db = nullptr;
  std::map<std::string, Statement> m_statements;
  std::map<std::string, std::unique_ptr<CursorWindowImpl>> m_cursorWindows;
  std::mutex m_dbMutex;

  oxa::intrusive_ptr<oxa::IThreadPool2> m_threadPool;  // guarded by m_mutex
  bool m_writerStarted = false;                         // guarded by m_mutex
  bool m_writerDone = false;                            // guarded by m_mutex
  mutable std::mutex m_mutex;
  std::condition_variable m_wakeUp;
  std::condition_variable m_written;
  bool m_running = true;
  bool m_writing = false;
  // The front event's last insert failed; cleared by the next success.
  bool m_failing = false;
  std::deque<Event> m_pendingEvents;
  // Events ever queued, and those of them written or dropped: the first
  // m_settled queued events are settled, in order.
  uint64_t m_queued = 0;
  uint64_t m_settled = 0;
  std::chrono::milliseconds m_insertDelay{0};
  size_t m_maxPendingEvents = kDefaultMaxPendingEvents;
  std::chrono::milliseconds m_retryDelay = kDefaultRetryDelay;
  uint64_t m_lostEvents = 0;
  uint64_t m_failedInserts = 0;

  std::function<int64_t()> m_clock;
};

}  // namespace journal
}  // namespace zemsdk
