// The event journal's interfaces. One object (class id 0x75A93DB9) answers
// all four: construct it once, then add events, read them back and shrink
// the table from any thread. Reads and the asynchronous shrink run on the
// journal's own pool and answer through callbacks called on that pool.
#pragma once

#include <cstdint>
#include <vector>

#include "oxa/object.h"
#include "oxa/types/string.h"
#include "zemsdk/journal/event.h"

namespace zemsdk {
namespace journal {

constexpr oxa::clsid_t kJournalClassId = 0x75A93DB9u;

struct JournalParams {
  oxa::types::basic_string_t<char> databasePath;
  oxa::types::basic_string_t<char> password;
};

class IJournalShrinkCallback : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x3A0B7E21u;
  virtual void OnShrinkCompleted() = 0;

 protected:
  ~IJournalShrinkCallback() = default;
};

// Called on the journal's pool thread, one call per request at most.
class IJournalReaderCallback : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xB9979A49u;
  virtual void OnAllEvents(const std::vector<Event>& events) = 0;
  // `position`: the position of events[0] in the newest-first order.
  virtual void OnEventsFetched(const std::vector<Event>& events, uint64_t position) = 0;
  virtual void OnRowsCount(uint64_t count) = 0;
  virtual void OnLastEvent(const Event& event) = 0;

 protected:
  ~IJournalReaderCallback() = default;
};

class IJournalConstruct : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x5F72BC14u;
  // Opens (or creates) the encrypted database and starts the writer.
  // kErrUnspecifiedError when the database cannot be opened or the table made.
  // Throws oxa::CheckResultFailedException when the locator has no
  // oxa::IThreadPoolFactory.
  [[nodiscard]] virtual oxa::result_t Construct(const JournalParams& params) = 0;

 protected:
  ~IJournalConstruct() = default;
};

// Every operation posts a task to the journal's pool and returns the post's
// result (kErrNotInitialized before a successful Construct); the callback is held
// until the task has run and is called only when the task succeeds.
class IJournalReader : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xE3FE114Au;
  // "Newest first" orders events by their time and those of one time by
  // their writing, the later written first.
  // Every event, newest first.
  [[nodiscard]] virtual oxa::result_t ReadAllEvents(IJournalReaderCallback* callback) = 0;
  // One page, newest first, starting a third of `count` before
  // `requiredPosition`: as many rows as fit into the 256 KiB window, and
  // always the row at `requiredPosition` when there is one (a row larger
  // than the window comes alone, in a window of its own size; one before
  // the wanted row is left to a later page).
  [[nodiscard]] virtual oxa::result_t FetchEvents(uint64_t requiredPosition, uint64_t count,
                                                  IJournalReaderCallback* callback) = 0;
  [[nodiscard]] virtual oxa::result_t GetEventsCount(IJournalReaderCallback* callback) = 0;
  // The newest event of one of `types`; no callback when there is none.
  [[nodiscard]] virtual oxa::result_t GetLastEvent(const std::vector<uint32_t>& types,
                                                   IJournalReaderCallback* callback) = 0;

 protected:
  ~IJournalReader() = default;
};

class IJournalWriter : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0xB86140F4u;
  // Queues a copy of `event` for the background writer; never waits for the
  // database. 0, or kErrOutOfSpace / kErrOutOfMemory when the event could not be
  // queued (the queue is full / out of memory); such a loss is counted and
  // traced.
  [[nodiscard]] virtual oxa::result_t AddEvent(const Event& event) = 0;

 protected:
  ~IJournalWriter() = default;
};

class IJournalShrinker : public oxa::IObject {
 public:
  static constexpr oxa::iid_t kIid = 0x7501954Du;
  // Deletes the events 180 days old or older on the journal's pool;
  // `callback` (may be null) is called there when done.
  [[nodiscard]] virtual oxa::result_t ShrinkAsync(IJournalShrinkCallback* callback) = 0;
  // The same on the calling thread. Throws oxa::datetime::TimeSystemError
  // when the clock cannot be read.
  [[nodiscard]] virtual oxa::result_t Shrink(IJournalShrinkCallback* callback) = 0;

 protected:
  ~IJournalShrinker() = default;
};

// A factory of the journal class for a service locator (the object's memory
// comes from the locator's allocator; it takes the allocator, the tracer
// and later the thread-pool factory from that locator).
[[nodiscard]] oxa::result_t MakeJournalFactory(oxa::IServiceLocator* locator,
                                               oxa::IObjectFactory** out) noexcept;

}  // namespace journal
}  // namespace zemsdk
