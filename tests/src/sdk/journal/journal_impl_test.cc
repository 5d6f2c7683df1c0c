/*
 * Drives the encrypted event journal end to end through its writer, reader and shrinker
 * interfaces. AddEvent queues events that a background writer inserts in arrival order. Reads and
 * shrinks are posted to a thread pool and answer through callbacks, and results are compared with
 * a decrypted copy queried through sqlite3. Test hooks reached through Impl(journal), such as
 * delays, a clock, a queue limit and waits for written or failed inserts, make the timing
 * deterministic. Extra connections opened with the same password hold the write lock, add failing
 * triggers or write rows directly, which produces busy, failing and old-layout journals.
 * JournalReaders shares one 2500-row journal among its tests.
 */
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "hux/crypto/crypto_providers.h"
#include "hux/crypto/sqlite/sqlcrypto.h"
#include "journal_test_support.h"
#include "oxa/exceptions.h"

namespace journal_test {
namespace {

using zemsdk::journal::IJournalReader;
using zemsdk::journal::IJournalShrinker;
using zemsdk::journal::IJournalWriter;

constexpr char kPassword[] = "s3cr3t!x";

// Padding of i % 397 characters gives extra lengths from 0 to 396 bytes.
std::string Info(int i) {
  // Sizes vary so that rows of different widths meet in the window.
  return "{\"unique_id\": \"" + std::to_string(i) + "\", \"pad\": \"" + std::string(static_cast<size_t>(i % 397), 'x') +
         "\"}";
}

// Another connection to `db` holding its write lock (BEGIN EXCLUSIVE); the
// caller commits and closes it.
sqlite3* HoldWriteLock(const std::string& db) {
  sqlite3* other = nullptr;
  EXPECT_EQ(SQLITE_OK, SqlCryptoOpen(db, kPassword, hux::crypto::GetCryptoProvider(),
                                     hux::crypto::GetPasswordBasedCryptoProvider(), hux::crypto::GetHmacProvider(),
                                     &other));
  // BEGIN EXCLUSIVE takes the write lock at once, so the journal's inserts fail with SQLITE_BUSY
  // until the caller commits.
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
  return other;
}

// Writes `events` into the journal at `db` in one transaction through a
// connection of its own (the writer's one transaction per row is covered
// below and slow on a real disk); `schema`, when given, is run first.
void WriteDirectly(const std::string& db, const std::vector<Event>& events, const char* schema = nullptr) {
  // Providers are initialized here because this helper can run before any journal has been
  // constructed.
  hux::crypto::InitCryptoProviders();
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, SqlCryptoOpen(db, kPassword, hux::crypto::GetCryptoProvider(),
                                     hux::crypto::GetPasswordBasedCryptoProvider(), hux::crypto::GetHmacProvider(),
                                     &other));
  if (schema != nullptr) {
    // The schema runs before the insert is prepared, so an old-layout table exists for it.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, schema, nullptr, nullptr, nullptr));
  }
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN", nullptr, nullptr, nullptr));
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(other,
                                          "INSERT INTO events (type, start, initiator, isSuccess, extendedInfo) "
                                          "VALUES (?, ?, ?, ?, ?)",
                                          -1, &insert, nullptr));
  for (const Event& e : events) {
    sqlite3_bind_int(insert, 1, static_cast<int>(e.type));
    sqlite3_bind_int64(insert, 2, static_cast<int64_t>(e.start));
    sqlite3_bind_int(insert, 3, e.initiator);
    sqlite3_bind_int(insert, 4, e.isSuccess ? 1 : 0);
    // Empty extended info is stored as SQL NULL, which matches the NULL count the writer test
    // expects.
    if (e.extendedInfo.empty())
      sqlite3_bind_null(insert, 5);
    else
      sqlite3_bind_blob(insert, 5, e.extendedInfo.data(), static_cast<int>(e.extendedInfo.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(SQLITE_DONE, sqlite3_step(insert));
    // Resetting lets the one prepared statement be stepped again for each row.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr));
  sqlite3_close(other);
}

TEST(JournalWriter, EventsFromFourThreadsAreStoredInArrivalOrder) {
  TempDir dir;
  const std::string db = dir / "journal.db";
  std::vector<Event> arrival;  // in the order AddEvent accepted them
  {
    JournalEnv env;
    auto journal = env.NewJournal();
    ASSERT_EQ(oxa::kOk, journal->Construct(Params(db, kPassword)));
    auto writer = As<IJournalWriter>(journal);
    // AddEvent and the push onto arrival happen under one lock, so arrival records the exact order
    // in which the writer accepted the events.
    std::mutex order;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 250; ++i) {
          // Empty extended info on every third event; starts deliberately
          // not increasing, so the table order is the arrival order only.
          const Event e = MakeEvent(static_cast<uint32_t>(t + 1), static_cast<uint64_t>(1000000 - i * 4 - t), i - 100,
                                    i % 2 == 0, i % 3 == 0 ? std::string() : Info(t * 1000 + i));
          std::lock_guard<std::mutex> lock(order);
          ASSERT_EQ(oxa::kOk, writer->AddEvent(e));
          arrival.push_back(e);
        }
      });
    }
    for (auto& th : threads) th.join();
    // This waits until the writer has drained the queue, and no event may have been lost.
    ASSERT_TRUE(Impl(journal)->WaitUntilWritten(60s));
    EXPECT_EQ(0u, Impl(journal)->GetLostEventsCount());
  }
  // The journal's scope has ended, so its files are closed before the plain copy is made.
  const std::string plain = Decrypt(db, kPassword, dir / "plain");
  const auto rows = Sqlite3Rows(plain, std::string("SELECT ") + kRowColumns + " FROM events ORDER BY id");
  ASSERT_EQ(1000u, rows.size());
  // Rows read by id must match arrival one for one.
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(RowText(arrival[i]), rows[i]) << "row " << i;
  // 84 of each thread's 250 events have i % 3 == 0, and 4 threads times 84 gives 336 NULL rows.
  EXPECT_EQ(std::vector<std::string>{"336"},
            Sqlite3Rows(plain, "SELECT count(*) FROM events WHERE extendedInfo IS NULL"));
}

TEST(JournalWriter, EventsQueuedBeforeConstructOrAtCloseAreWritten) {
  TempDir dir;
  const std::string db = dir / "journal.db";
  {
    JournalEnv env;
    auto journal = env.NewJournal();
    auto writer = As<IJournalWriter>(journal);
    // The event is added before Construct and waits in the queue until the database exists.
    ASSERT_EQ(oxa::kOk, writer->AddEvent(MakeEvent(1, 10, 0, true, "")));
    // No pool yet: readers and the asynchronous shrink refuse.
    auto callback = NewCallback();
    EXPECT_EQ(oxa::kErrNotInitialized, As<IJournalReader>(journal)->GetEventsCount(callback.get()));
    // With no pool yet, both requests are refused before anything is posted.
    EXPECT_EQ(oxa::kErrNotInitialized, As<IJournalShrinker>(journal)->ShrinkAsync(nullptr));
    // The synchronous one fails like a shrink whose statement cannot be bound.
    EXPECT_EQ(oxa::kErrUnspecifiedError, As<IJournalShrinker>(journal)->Shrink(nullptr));
    ASSERT_EQ(oxa::kOk, journal->Construct(Params(db, kPassword)));
    // These 300 events follow the first one, and the journal is released without waiting for them.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(oxa::kOk, writer->AddEvent(MakeEvent(2, 20 + i, i, false, Info(i))));
    // Released at once: the writer drains the queue before the journal goes.
  }
  const std::string plain = Decrypt(db, kPassword, dir / "plain");
  EXPECT_EQ(std::vector<std::string>{"301"}, Sqlite3Rows(plain, "SELECT count(*) FROM events"));
  // The event queued before Construct got id 1, so it was written ahead of the 300 added later.
  EXPECT_EQ(std::vector<std::string>{"1|10|0|1||null"},
            Sqlite3Rows(plain, std::string("SELECT ") + kRowColumns + " FROM events WHERE id = 1"));
}

// The service clears its file-creation mask; the journal stays private.
TEST(JournalWriter, FilesArePrivateUnderAZeroUmask) {
  TempDir dir;
  const std::string db = dir / "journal.db";
  // The umask is cleared only around Construct and restored right after it, before any assertion
  // can return early.
  const mode_t old = umask(0);
  {
    JournalEnv env;
    auto journal = env.NewJournal();
    const oxa::result_t r = journal->Construct(Params(db, kPassword));
    umask(old);
    ASSERT_EQ(oxa::kOk, r);
    ASSERT_EQ(oxa::kOk, As<IJournalWriter>(journal)->AddEvent(MakeEvent(1, 1, 0, true, "x")));
    ASSERT_TRUE(Impl(journal)->WaitUntilWritten(20s));
    // The database and its -wal, -shm and -crypto side files must each end up with mode 0600.
    for (const char* suffix : {"", "-wal", "-shm", "-crypto"}) {
      struct stat st {};
      ASSERT_EQ(0, stat((db + suffix).c_str(), &st)) << suffix;
      EXPECT_EQ(0600u, st.st_mode & 0777u) << suffix;
    }
  }
}

TEST(JournalWriter, FullQueueCountsAndReportsTheLoss) {
  TempDir dir;
  JournalEnv env;
  auto journal = env.NewJournal();
  // With no writer running before Construct, nothing drains, so the fourth event finds the queue
  // full.
  Impl(journal)->SetMaxPendingEvents(3);
  auto writer = As<IJournalWriter>(journal);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(oxa::kOk, writer->AddEvent(MakeEvent(1, i, 0, true, "")));
  // Both refused events are counted; each trace line names that loss and the running total.
  EXPECT_EQ(oxa::kErrOutOfSpace, writer->AddEvent(MakeEvent(1, 9, 0, true, "")));
  EXPECT_EQ(oxa::kErrOutOfSpace, writer->AddEvent(MakeEvent(1, 9, 0, true, "")));
  EXPECT_EQ(2u, Impl(journal)->GetLostEventsCount());
  EXPECT_TRUE(env.tracer()->Contains("journal events lost: 1 (the write queue is full), 2 in all"));
  // After Construct the writer stores only the three queued events.
  ASSERT_EQ(oxa::kOk, journal->Construct(Params(dir / "journal.db", kPassword)));
  ASSERT_TRUE(Impl(journal)->WaitUntilWritten(20s));
  auto callback = NewCallback();
  ASSERT_EQ(oxa::kOk, As<IJournalReader>(journal)->GetEventsCount(callback.get()));
  ASSERT_TRUE(callback->Wait());
  EXPECT_EQ(3u, callback->count());
}

TEST(JournalConstruct, Failures) {
  TempDir dir;
  const std::string db = dir / "journal.db";
  {
    JournalEnv env;
    auto journal = env.NewJournal();
    // The first construction creates the database and its -crypto file, which the blocks below
    // reuse.
    ASSERT_EQ(oxa::kOk, journal->Construct(Params(db, kPassword)));
  }
  {
    // A wrong password: no connection, no writer; nothing is posted.
    JournalEnv env;
    auto journal = env.NewJournal();
    // The failure is traced with the journal's source path and the failed check.
    EXPECT_EQ(oxa::kErrUnspecifiedError, journal->Construct(Params(db, "wrongpw!")));
    EXPECT_TRUE(env.tracer()->Contains("src/sdk/journal/impl/journal_impl:"));
    EXPECT_TRUE(env.tracer()->Contains("(CHECK_SQLITE) failed: result = false"));
    auto callback = NewCallback();
    EXPECT_EQ(oxa::kErrNotInitialized, As<IJournalReader>(journal)->ReadAllEvents(callback.get()));
    // Shrink without a database fails its bind, traced, like any failed step.
    auto shrunk = NewCallback();
    // The failed Shrink returns an error without calling its callback.
    EXPECT_EQ(oxa::kErrUnspecifiedError, As<IJournalShrinker>(journal)->Shrink(shrunk.get()));
    EXPECT_EQ(0, shrunk->calls());
    EXPECT_TRUE(env.tracer()->Contains("sqlite3_bind_int64(statement, 1, threshold)"));
    // The queued event is counted as lost when the journal goes.
    EXPECT_EQ(oxa::kOk, As<IJournalWriter>(journal)->AddEvent(MakeEvent(1, 1, 0, true, "")));
    journal.reset();
    EXPECT_TRUE(env.tracer()->Contains("journal events lost: 1 (discarded unwritten when the journal closed)"));
  }
  {
    // The side file lost: a new key does not match the pages, so the table
    // text fails and no writer starts.
    std::filesystem::copy_file(db + "-crypto", db + "-crypto.saved");
    std::filesystem::remove(db + "-crypto");
    JournalEnv env;
    auto journal = env.NewJournal();
    EXPECT_EQ(oxa::kErrUnspecifiedError, journal->Construct(Params(db, kPassword)));
    EXPECT_TRUE(env.tracer()->Contains("sqlite3_exec(m_db, createSql)"));
    auto callback = NewCallback();
    EXPECT_EQ(oxa::kErrNotInitialized, As<IJournalReader>(journal)->GetEventsCount(callback.get()));
    std::filesystem::rename(db + "-crypto.saved", db + "-crypto");
  }
  {
    // Without a thread-pool factory.
    JournalEnv env(false);
    auto journal = env.NewJournal();
    EXPECT_THROW(static_cast<void>(journal->Construct(Params(db, kPassword))),
                 oxa::CheckResultFailedException);
  }
  {
    // Interface ids all reach one object; an unknown id is refused.
    JournalEnv env;
    auto journal = env.NewJournal();
    void* out = nullptr;
    // An unknown interface id is refused, and the out pointer is cleared.
    EXPECT_EQ(oxa::kErrInterfaceNotSupported, journal->QueryInterface(0x12345678u, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_TRUE(As<IJournalReader>(journal));
    EXPECT_TRUE(As<IJournalWriter>(journal));
    EXPECT_TRUE(As<IJournalShrinker>(journal));
  }
}

// Writers, readers and both shrinks at once: every event lands and every
// request is answered.
TEST(JournalWriter, ConcurrentWritersReadersAndShrinks) {
  TempDir dir;
  JournalEnv env;
  auto journal = env.NewJournal();
  ASSERT_EQ(oxa::kOk, journal->Construct(Params(dir / "journal.db", kPassword)));
  auto reader = As<IJournalReader>(journal);
  auto shrinker = As<IJournalShrinker>(journal);
  std::vector<std::thread> threads;
  // Four writers add 100 events each while another thread runs 20 synchronous shrinks.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto writer = As<IJournalWriter>(journal);
      for (int i = 0; i < 100; ++i)
        ASSERT_EQ(oxa::kOk, writer->AddEvent(MakeEvent(1, 200000000000000000ull + t * 1000 + i, t, true, Info(i))));
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) ASSERT_EQ(oxa::kOk, shrinker->Shrink(nullptr));
  });
  auto callback = NewCallback();
  // Forty requests share one callback: ten each of page, count, last event and asynchronous
  // shrink.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(oxa::kOk, reader->FetchEvents(static_cast<uint64_t>(i) * 10, 30, callback.get()));
    ASSERT_EQ(oxa::kOk, reader->GetEventsCount(callback.get()));
    ASSERT_EQ(oxa::kOk, reader->GetLastEvent({1}, callback.get()));
    ASSERT_EQ(oxa::kOk, shrinker->ShrinkAsync(callback.get()));
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(Impl(journal)->WaitUntilWritten(30s));
  auto count = NewCallback();
  ASSERT_EQ(oxa::kOk, reader->GetEventsCount(count.get()));
  ASSERT_TRUE(count->Wait());
  EXPECT_EQ(400u, count->count());
  // GetLastEvent may have found nothing while the table was still empty.
  ASSERT_TRUE(callback->Wait(30));
}

// Another connection that holds the write lock makes inserts fail with
// SQLITE_BUSY: the event stays queued, is retried and lands in order.
TEST(JournalWriter, TransientFailureIsRetriedInOrder) {
  TempDir dir;
  const std::string db = dir / "journal.db";
  JournalEnv env;
  auto journal = env.NewJournal();
  // A 20 ms retry delay lets the failed inserts repeat quickly while the lock is held.
  Impl(journal)->SetRetryDelay(20ms);
  ASSERT_EQ(oxa::kOk, journal->Construct(Params(db, kPassword)));
  auto writer = As<IJournalWriter>(journal);

  sqlite3* other = HoldWriteLock(db);
  ASSERT_EQ(oxa::kOk, writer->AddEvent(MakeEvent(1, 100, 0, true, "first")));
  // Two failed tries of "first" are awaited before "second" is queued, so "second" arrives while
  // "first" is still retrying.
  ASSERT_TRUE(Impl(journal)->WaitForFailedInserts(2, 20s));
  ASSERT_EQ(oxa::kOk, writer->AddEvent(MakeEvent(1, 50, 0, true, "second")));
  EXPECT_TRUE(env.tracer()->Contains("sqlite3_step(insert)"));
  // Committing releases the lock, and the retry then succeeds.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr));
  sqlite3_close(other);
  ASSERT_TRUE(Impl(journal)->WaitUntilWritten(20s));
  EXPECT_EQ(0u, Impl(journal)->GetLostEventsCount());
  journal.reset();
  const std::string plain = Decrypt(db, kPassword, dir / "plain");
  // "first" keeps the lower id even though its start is larger, so retries preserve queue order.
  EXPECT_EQ((std::vector<std::string>{"100|" + Hex(Bytes("first")), "50|" + Hex(Bytes("second"))}),
            Sqlite3Rows(plain, "SELECT start, hex(extendedInfo) FROM events ORDER BY id"));
}

// A read sees every event queued before it was posted, however slowly the
// disk takes them (five inserts of 300 ms each here); a read posted while an
// insert fails (another connection holds the write lock) answers at once
// with what is written, never waiting for the retry.
TEST(JournalWriter, AReadWaitsForTheEventsQueuedBeforeItUnlessTheWriterFails) {
  TempDir dir;
  const std::string db = dir / "journal.db";
  JournalEnv env;
  auto journal = env.NewJournal();
  // Each insert takes 300 ms, so the five events need about 1.5 s.
  Impl(journal)->SetInsertDelay(300ms);
  // A 120 s retry delay keeps a failed insert from being retried during the rest of the test.
  Impl(journal)->SetRetryDelay(120s);
  ASSERT_EQ(oxa::kOk, journal->Construct(Params(db, kPassword)));
  auto writer = As<IJournalWriter>(journal);
  auto reader = As<IJournalReader>(journal);
  for (uint64_t start = 1; start <= 5; ++start)
    ASSERT_EQ(oxa::kOk, writer->AddEvent(MakeEvent(2, start, 0, true, "")));
  auto count = NewCallback();
  auto page = NewCallback();
  auto last = NewCallback();
  ASSERT_EQ(oxa::kOk, reader->GetEventsCount(count.get()));
  ASSERT_EQ(oxa::kOk, reader->FetchEvents(0, 30, page.get()));
  ASSERT_EQ(oxa::kOk, reader->GetLastEvent({2}, last.get()));
  ASSERT_TRUE(count->Wait(1, 60s));
  ASSERT_TRUE(page->Wait(1, 60s));
  ASSERT_TRUE(last->Wait(1, 60s));
  EXPECT_EQ(5u, count->count());
  EXPECT_EQ(5u, page->events().size());
  ASSERT_EQ(1u, last->events().size());
  // The last event of type 2 is the newest one, with start 5.
  EXPECT_EQ(5u, last->events()[0].start);

  Impl(journal)->SetInsertDelay(0ms);
  sqlite3* other = HoldWriteLock(db);
  // With the write lock held, event 6 fails once and then waits 120 s for its retry.
  ASSERT_EQ(oxa::kOk, writer->AddEvent(MakeEvent(2, 6, 0, true, "")));
  ASSERT_TRUE(Impl(journal)->WaitForFailedInserts(1, 20s));
  auto failing = NewCallback();
  // This read must answer within 60 s with event 5, which shows that it did not wait for the 120 s
  // retry.
  ASSERT_EQ(oxa::kOk, reader->GetLastEvent({2}, failing.get()));
  ASSERT_TRUE(failing->Wait(1, 60s)) << "the read waits for the retry";
  ASSERT_EQ(1u, failing->events().size());
  EXPECT_EQ(5u, failing->events()[0].start);
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr));
  sqlite3_close(other);
}

// A database layer that refuses one event for good (a trigger aborting its
// insert): the event is tried a bounded number of times, then dropped with
// an error trace and counted; the events behind it are written in order.
TEST(JournalWriter, PermanentlyFailingEventIsDroppedAndTheRestWritten) {
  TempDir dir;
  const std::string db = dir / "journal.db";
  {
    sqlite3* setup = nullptr;
    hux::crypto::InitCryptoProviders();
    ASSERT_EQ(SQLITE_OK, SqlCryptoOpen(db, kPassword, hux::crypto::GetCryptoProvider(),
                                       hux::crypto::GetPasswordBasedCryptoProvider(),
                                       hux::crypto::GetHmacProvider(), &setup));
    // The trigger aborts only the insert whose start is 3, so every try of that event fails.
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(setup,
                                      "CREATE TABLE events (id INTEGER PRIMARY KEY ASC,type INTEGER,start "
                                      "INTEGER,initiator INTEGER,isSuccess INTEGER,extendedInfo BLOB);"
                                      "CREATE TRIGGER injected BEFORE INSERT ON events WHEN NEW.start = 3 "
                                      "BEGIN SELECT RAISE(ABORT, 'injected fault'); END;",
                                      nullptr, nullptr, nullptr));
    sqlite3_close(setup);
  }
  JournalEnv env;
  auto journal = env.NewJournal();
  // A 5 ms retry delay lets all attempts finish quickly.
  Impl(journal)->SetRetryDelay(5ms);
  ASSERT_EQ(oxa::kOk, journal->Construct(Params(db, kPassword)));
  auto writer = As<IJournalWriter>(journal);
  for (uint64_t start = 1; start <= 5; ++start)
    ASSERT_EQ(oxa::kOk, writer->AddEvent(MakeEvent(1, start, 0, true, "")));
  ASSERT_TRUE(Impl(journal)->WaitUntilWritten(10s));
  EXPECT_EQ(1u, Impl(journal)->GetLostEventsCount());
  // Every failed insert is a try of event 3, and there are exactly kInsertAttempts of them before
  // it is dropped.
  EXPECT_EQ(static_cast<uint64_t>(JournalImpl::kInsertAttempts), Impl(journal)->GetFailedInsertsCount());
  EXPECT_TRUE(env.tracer()->Contains("injected fault"));
  EXPECT_TRUE(env.tracer()->Contains("journal events lost: 1 (an insert kept failing), 1 in all"));
  journal.reset();
  const std::string plain = Decrypt(db, kPassword, dir / "plain");
  // Event 3 is missing, and events 4 and 5 follow event 2 in order.
  EXPECT_EQ((std::vector<std::string>{"1", "2", "4", "5"}), Sqlite3Rows(plain, "SELECT start FROM events ORDER BY id"));
}

// A small tmpfs filled up: SQLITE_FULL keeps the event queued; once space
// is back it is written, followed by what arrived meanwhile.
TEST(JournalWriter, DiskFullKeepsEventsUntilSpaceReturns) {
  TempDir dir;
  const std::string mnt = dir / "mnt";
  std::filesystem::create_directories(mnt);
  // A 512 KiB tmpfs can be filled quickly; mounting it needs root, so the test is skipped without
  // it.
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=512k,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << strerror(errno);
  // The guard detaches the mount even when an assertion returns early.
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  const std::string db = mnt + "/journal.db";
  const std::string filler = mnt + "/filler";
  {
    JournalEnv env;
    auto journal = env.NewJournal();
    Impl(journal)->SetRetryDelay(20ms);
    ASSERT_EQ(oxa::kOk, journal->Construct(Params(db, kPassword)));
    auto writer = As<IJournalWriter>(journal);
    ASSERT_EQ(oxa::kOk, writer->AddEvent(MakeEvent(1, 1, 0, true, "before")));
    ASSERT_TRUE(Impl(journal)->WaitUntilWritten(20s));
    {
      // Blocks are written until a write fails, which leaves the filesystem full.
      std::ofstream fill(filler, std::ios::binary);
      const std::string block(4096, 'f');
      while (fill.write(block.data(), block.size())) {
      }
    }
    const std::string big(64 * 1024, 'b');
    // A 64 KiB event cannot fit, so its insert fails with SQLITE_FULL and is retried.
    ASSERT_EQ(oxa::kOk, writer->AddEvent(MakeEvent(1, 2, 0, true, big)));
    ASSERT_TRUE(Impl(journal)->WaitForFailedInserts(2, 20s));
    EXPECT_TRUE(env.tracer()->Contains("13 (database or disk is full)"));
    ASSERT_EQ(oxa::kOk, writer->AddEvent(MakeEvent(1, 3, 0, true, "after")));
    // "after" stays queued behind the failing event and is not written within 50 ms.
    EXPECT_FALSE(Impl(journal)->WaitUntilWritten(50ms));
    // Removing the filler frees space, and the queued events are then written in order.
    std::filesystem::remove(filler);
    ASSERT_TRUE(Impl(journal)->WaitUntilWritten(20s));
    EXPECT_EQ(0u, Impl(journal)->GetLostEventsCount());
  }
  const std::string plain = Decrypt(db, kPassword, dir / "plain");
  // The lengths 6, 65536 and 5 are those of "before", the 64 KiB blob and "after".
  EXPECT_EQ((std::vector<std::string>{"1|6", "2|65536", "3|5"}),
            Sqlite3Rows(plain, "SELECT start, length(extendedInfo) FROM events ORDER BY id"));
}

// --- readers -----------------------------------------------------------------

class JournalReaders : public ::testing::Test {
 protected:
  static constexpr int kRows = 2500;

  // The journal and its rows are built once and shared by every test in the suite.
  static void SetUpTestSuite() {
    s_dir = new TempDir();
    s_env = new JournalEnv();
    s_journal = new oxa::intrusive_ptr<zemsdk::journal::IJournalConstruct>(s_env->NewJournal());
    ASSERT_EQ(oxa::kOk, (*s_journal)->Construct(Params(*s_dir / "journal.db", kPassword)));
    std::vector<Event> events;
    for (int i = 0; i < kRows; ++i) {
      // Starts in shuffled order, each shared by up to three rows written
      // apart (readers give rows of one time the later written first); types
      // 1..6.
      events.push_back(MakeEvent(i % 6 + 1, 1000000 + static_cast<uint64_t>((i * 7919) % kRows + 1) / 3 * 10, i,
                                 i % 5 != 0, i % 4 == 0 ? std::string() : Info(i * 13)));
    }
    // The rows go in through a second connection while the journal is open, and its readers must
    // still see them.
    WriteDirectly(*s_dir / "journal.db", events);
    // The plain copy is decrypted once, and every test compares against it.
    s_plain = new std::string(Decrypt(*s_dir / "journal.db", kPassword, *s_dir / "plain"));
  }
  static void TearDownTestSuite() {
    // The journal is released before the environment and the directory that hold its files.
    delete s_journal;
    delete s_env;
    delete s_dir;
    delete s_plain;
  }

  static oxa::intrusive_ptr<IJournalReader> Reader() { return As<IJournalReader>(*s_journal); }

  // These are owned by the suite; they are created in SetUpTestSuite and deleted in
  // TearDownTestSuite.
  static TempDir* s_dir;
  static JournalEnv* s_env;
  static oxa::intrusive_ptr<zemsdk::journal::IJournalConstruct>* s_journal;
  static std::string* s_plain;
};
TempDir* JournalReaders::s_dir;
JournalEnv* JournalReaders::s_env;
oxa::intrusive_ptr<zemsdk::journal::IJournalConstruct>* JournalReaders::s_journal;
std::string* JournalReaders::s_plain;

TEST_F(JournalReaders, PagesMatchOffsetLimitOfTheDecryptedCopy) {
  struct Case {
    uint64_t required;
    uint64_t count;
  };
  // The cases cover the first row, a zero count, the last row, rows past the end and counts larger
  // than the table.
  const Case cases[] = {{0, 90},    {300, 90},  {1, 1},     {0, 0},       {899, 30},   {900, 3000},
                        {1234, 60}, {2000, 7},  {2499, 90}, {2499, 0},    {2500, 90},  {5000, 90}, {2500, 0},
                        {60, 180},  {1500, 1500}, {777, ~uint64_t{0}}, {2400, 6000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "required " << c.required << " count " << c.count);
    auto callback = NewCallback();
    ASSERT_EQ(oxa::kOk, Reader()->FetchEvents(c.required, c.count, callback.get()));
    ASSERT_TRUE(callback->Wait());
    const auto events = callback->events();
    // A page may start up to count/3 rows before the asked row; for example, required 300 with
    // count 90 gives third 30, so the position must lie between 270 and 300.
    const uint64_t third = c.count / 3;
    const uint64_t start = c.required > third ? c.required - third : 0;
    if (c.required < static_cast<uint64_t>(kRows)) {
      ASSERT_FALSE(events.empty());
      // The wanted row is always on the page.
      EXPECT_LE(callback->position(), c.required);
      EXPECT_GT(callback->position() + events.size(), c.required);
      EXPECT_GE(callback->position(), start);
    } else if (start >= static_cast<uint64_t>(kRows)) {
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(start, callback->position());
    }
    const auto rows = Sqlite3Rows(*s_plain, std::string("SELECT ") + kRowColumns +
                                                " FROM events ORDER BY start DESC, id DESC LIMIT " +
                                                std::to_string(events.size()) + " OFFSET " +
                                                std::to_string(callback->position()));
    // The page must equal the same slice of the plain copy, sorted by newest start first and,
    // within a start, by the later id first.
    ASSERT_EQ(events.size(), events.empty() ? 0 : rows.size());
    for (size_t i = 0; i < events.size(); ++i) ASSERT_EQ(rows[i], RowText(events[i])) << "row " << i;
  }
}

TEST_F(JournalReaders, AllEventsCountAndLastEventMatchTheDecryptedCopy) {
  auto all = NewCallback();
  ASSERT_EQ(oxa::kOk, Reader()->ReadAllEvents(all.get()));
  auto count = NewCallback();
  ASSERT_EQ(oxa::kOk, Reader()->GetEventsCount(count.get()));
  ASSERT_TRUE(all->Wait());
  ASSERT_TRUE(count->Wait());
  EXPECT_EQ(static_cast<uint64_t>(kRows), count->count());
  const auto rows = Sqlite3Rows(
      *s_plain, std::string("SELECT ") + kRowColumns + " FROM events ORDER BY start DESC, id DESC");
  const auto events = all->events();
  ASSERT_EQ(rows.size(), events.size());
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i], RowText(events[i])) << "row " << i;

  // Every type: the two newest rows share their time.
  const std::vector<std::vector<uint32_t>> filters = {
      {1}, {2, 3}, {6, 1, 4}, {4, 5}, {1, 2, 3, 4, 5, 6}};
  for (const auto& types : filters) {
    auto last = NewCallback();
    ASSERT_EQ(oxa::kOk, Reader()->GetLastEvent(types, last.get()));
    ASSERT_TRUE(last->Wait());
    std::string in;
    // This builds the comma-separated type list for the SQL IN clause.
    for (uint32_t t : types) in += (in.empty() ? "" : ",") + std::to_string(t);
    const auto expected = Sqlite3Rows(*s_plain, std::string("SELECT ") + kRowColumns +
                                                    " FROM events WHERE type IN (" + in +
                                                    ") ORDER BY start DESC, id DESC LIMIT 1");
    ASSERT_EQ(1u, last->events().size());
    EXPECT_EQ(expected[0], RowText(last->events()[0]));
  }
  // No type, or types without events: no answer. A later request on the
  // same pool thread proves the earlier ones have run.
  auto none = NewCallback();
  ASSERT_EQ(oxa::kOk, Reader()->GetLastEvent({}, none.get()));
  ASSERT_EQ(oxa::kOk, Reader()->GetLastEvent({77, 78}, none.get()));
  auto fence = NewCallback();
  ASSERT_EQ(oxa::kOk, Reader()->GetEventsCount(fence.get()));
  ASSERT_TRUE(fence->Wait());
  EXPECT_EQ(0, none->calls());
}

TEST(JournalReadersEmpty, EmptyTableAndNullExtendedInfo) {
  TempDir dir;
  JournalEnv env;
  auto journal = env.NewJournal();
  ASSERT_EQ(oxa::kOk, journal->Construct(Params(dir / "journal.db", kPassword)));
  auto reader = As<IJournalReader>(journal);
  auto count = NewCallback();
  ASSERT_EQ(oxa::kOk, reader->GetEventsCount(count.get()));
  ASSERT_TRUE(count->Wait());
  EXPECT_EQ(0u, count->count());
  auto page = NewCallback();
  ASSERT_EQ(oxa::kOk, reader->FetchEvents(0, 90, page.get()));
  ASSERT_TRUE(page->Wait());
  EXPECT_TRUE(page->events().empty());

  // Type 8, start 5 and initiator -1 are stored with empty extended info.
  ASSERT_EQ(oxa::kOk, As<IJournalWriter>(journal)->AddEvent(MakeEvent(8, 5, -1, true, "")));
  ASSERT_TRUE(Impl(journal)->WaitUntilWritten(20s));
  auto all = NewCallback();
  auto fetched = NewCallback();
  auto last = NewCallback();
  ASSERT_EQ(oxa::kOk, reader->ReadAllEvents(all.get()));
  ASSERT_EQ(oxa::kOk, reader->FetchEvents(0, 90, fetched.get()));
  ASSERT_EQ(oxa::kOk, reader->GetLastEvent({8}, last.get()));
  // All three reads must return the single row, with empty extended info shown as null.
  for (auto* cb : {all.get(), fetched.get(), last.get()}) {
    ASSERT_TRUE(cb->Wait());
    ASSERT_EQ(1u, cb->events().size());
    EXPECT_EQ("8|5|-1|1||null", RowText(cb->events()[0]));
  }
}

// Rows larger than the reader's window among ordinary ones: a page asked
// at such a row is that row alone, whole; one asked after it leaves it to
// its own page; and pages asked where the last one ended reach every row
// once, each as the decrypted copy holds it. (A row larger than the window
// was never handed out: the pages stopped before it.)
TEST(JournalReadersEmpty, RowsLargerThanTheWindowAreReadWhole) {
  TempDir dir;
  JournalEnv env;
  auto journal = env.NewJournal();
  ASSERT_EQ(oxa::kOk, journal->Construct(Params(dir / "journal.db", kPassword)));
  auto writer = As<IJournalWriter>(journal);
  // Oldest first, one a tick apart: 40 rows, one of 300 KiB, 3, two large
  // ones in a row (1 MiB, 400 KiB), 30.
  std::vector<size_t> sizes(40, 700);
  // There are 76 rows in all: 40 + 1 + 3 + 2 + 30.
  sizes.push_back(300 * 1024);
  sizes.insert(sizes.end(), 3, 900);
  sizes.push_back(1024 * 1024);
  sizes.push_back(400 * 1024);
  sizes.insert(sizes.end(), 30, 5000);
  for (size_t i = 0; i < sizes.size(); ++i)
    ASSERT_EQ(oxa::kOk, writer->AddEvent(MakeEvent(2, 1000 + i, 1, true, Info(static_cast<int>(i)) +
                                                                             std::string(sizes[i], 'r'))));
  ASSERT_TRUE(Impl(journal)->WaitUntilWritten(60s));
  const std::string plain = Decrypt(dir / "journal.db", kPassword, dir / "plain");
  const uint64_t rows = sizes.size();
  // Newest first: the 400 KiB row is at 30, the 1 MiB one at 31, the
  // 300 KiB one at 35.
  const auto page = [&](uint64_t position, uint64_t count) {
    auto callback = NewCallback();
    EXPECT_EQ(oxa::kOk, As<IJournalReader>(journal)->FetchEvents(position, count, callback.get()));
    EXPECT_TRUE(callback->Wait(1, 60s));
    const auto events = callback->events();
    const auto expected =
        Sqlite3Rows(plain, std::string("SELECT ") + kRowColumns + " FROM events ORDER BY start DESC, id DESC LIMIT " +
                               std::to_string(events.size()) + " OFFSET " + std::to_string(callback->position()));
    EXPECT_EQ(events.size(), events.empty() ? 0 : expected.size());
    for (size_t i = 0; i < events.size() && i < expected.size(); ++i)
      EXPECT_EQ(expected[i], RowText(events[i])) << "row " << callback->position() + i;
    return std::make_pair(callback->position(), events.size());
  };
  // {36, 0, 36, 40} returns the 40 small rows from 36 to 75 even with a count of 0, and {0, 50, 0,
  // 30} stops just before the 400 KiB row at 30.
  struct Case {
    uint64_t position, count, start, size;
  } cases[] = {
      {31, 50, 31, 1}, {31, 0, 31, 1}, {30, 50, 30, 1}, {35, 50, 35, 1}, {35, 0, 35, 1},
      {32, 50, 32, 3},  // after the large rows: they are left to their own pages
      {36, 0, 36, 40},  {0, 50, 0, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "position " << c.position << " count " << c.count);
    EXPECT_EQ(page(c.position, c.count), std::make_pair(c.start, static_cast<size_t>(c.size)));
  }
  // Pages asked where the last one ended, as the journal page reads.
  std::vector<int> seen(rows, 0);
  // The walk is bounded at twice the row count in pages, so a reader that makes no progress cannot
  // loop forever.
  for (uint64_t asked = 0, pages = 0; pages < 2 * rows; ++pages) {
    const auto [position, size] = page(asked, 50);
    // Only rows at or after the asked position are counted, so a page that starts before it does
    // not count the same row twice.
    for (uint64_t row = position; row < position + size && row < rows; ++row) seen[row] += row >= asked;
    // The walk stops once a page ends at or before the asked position, meaning no new rows came
    // back.
    if (position + size <= asked) break;
    asked = position + size;
  }
  EXPECT_EQ(std::vector<int>(rows, 1), seen);
}

// A journal written before the index existed: opened, it gets the index and
// reads as before; a page then walks the index and sorts nothing. (Every
// page sorted the whole table, the rows it passed over included.)
TEST(JournalReadersEmpty, AnOldJournalGetsItsIndexAndPagesSortNothing) {
  TempDir dir;
  const std::string db = dir / "journal.db";
  constexpr int kOldRows = 500;
  std::vector<Event> events;
  // 7919 shares no factor with 500, so the starts are a shuffle of 5000 to 5249 with two rows
  // each; types run from 0 to 8.
  for (int i = 0; i < kOldRows; ++i)  // shuffled, two a time
    events.push_back(MakeEvent(i % 9, 5000 + static_cast<uint64_t>((i * 7919) % kOldRows / 2), 0, true, Info(i)));
  // The table is created without an index, in WAL mode, before the rows are inserted.
  WriteDirectly(db, events,
                "CREATE TABLE events (id INTEGER PRIMARY KEY ASC,type INTEGER,start INTEGER,initiator INTEGER,"
                "isSuccess INTEGER,extendedInfo BLOB);PRAGMA JOURNAL_MODE = WAL;");
  const std::string before = Decrypt(db, kPassword, dir / "before");
  ASSERT_EQ(std::vector<std::string>{"0"},
            Sqlite3Rows(before, "SELECT count(*) FROM sqlite_master WHERE type = 'index'"));
  {
    JournalEnv env;
    auto journal = env.NewJournal();
    ASSERT_EQ(oxa::kOk, journal->Construct(Params(db, kPassword)));
    auto page = NewCallback();
    auto count = NewCallback();
    // With count 90, third is 30, so asking at 240 yields position 210; the page then carries the
    // remaining 290 rows.
    ASSERT_EQ(oxa::kOk, As<IJournalReader>(journal)->FetchEvents(240, 90, page.get()));
    ASSERT_EQ(oxa::kOk, As<IJournalReader>(journal)->GetEventsCount(count.get()));
    ASSERT_TRUE(page->Wait());
    ASSERT_TRUE(count->Wait());
    EXPECT_EQ(static_cast<uint64_t>(kOldRows), count->count());
    EXPECT_EQ(210u, page->position());
    const auto expected = Sqlite3Rows(before, std::string("SELECT ") + kRowColumns +
                                                  " FROM events ORDER BY start DESC, id DESC LIMIT " +
                                                  std::to_string(page->events().size()) + " OFFSET 210");
    ASSERT_EQ(kOldRows - 210u, page->events().size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i], RowText(page->events()[i])) << i;
  }
  const std::string after = Decrypt(db, kPassword, dir / "after");
  // Opening the journal added the events_by_start index.
  EXPECT_EQ(std::vector<std::string>{"events_by_start"},
            Sqlite3Rows(after, "SELECT name FROM sqlite_master WHERE type = 'index'"));
  std::string plan;
  for (const std::string& line :
       Sqlite3Rows(after, "EXPLAIN QUERY PLAN SELECT type, start, initiator, isSuccess, extendedInfo FROM events "
                          "ORDER BY start DESC, id DESC LIMIT -1 OFFSET 100"))
    plan += line + "\n";
  EXPECT_NE(std::string::npos, plan.find("events_by_start")) << plan;
  // Having no TEMP B-TREE step means the ORDER BY is served by the index without sorting.
  EXPECT_EQ(std::string::npos, plan.find("TEMP B-TREE")) << plan;
}

// A callback that drops the last reference to the journal on the pool.
class ReleasingCallback final : public zemsdk::journal::IJournalReaderCallback {
 public:
  explicit ReleasingCallback(oxa::intrusive_ptr<zemsdk::journal::IJournalConstruct> journal)
      : m_journal(std::move(journal)) {}
  // The count starts at 0, and the first intrusive_ptr raises it to 1.
  uint32_t AddRef() noexcept override { return static_cast<uint32_t>(m_refs.fetch_add(1) + 1); }
  uint32_t Release() noexcept override {
    const int32_t n = m_refs.fetch_sub(1) - 1;
    // The object deletes itself when the last reference goes, which is why its destructor is
    // private.
    if (n == 0) delete this;
    return static_cast<uint32_t>(n);
  }
  [[nodiscard]] oxa::result_t QueryInterface(oxa::iid_t, void** out) noexcept override {
    *out = nullptr;
    return oxa::kErrInterfaceNotSupported;
  }
  void OnAllEvents(const std::vector<Event>&) override {}
  void OnEventsFetched(const std::vector<Event>&, uint64_t) override {}
  // The journal reference is dropped on the pool thread before the promise is set; once the test
  // scope has ended, this may destroy the journal from inside its own callback.
  void OnRowsCount(uint64_t count) override {
    m_journal.reset();
    m_count = count;
    m_done.set_value();
  }
  void OnLastEvent(const Event&) override {}
  std::promise<void> m_done;
  uint64_t m_count = 0;

 private:
  ~ReleasingCallback() = default;
  std::atomic<int32_t> m_refs{0};
  oxa::intrusive_ptr<zemsdk::journal::IJournalConstruct> m_journal;
};

TEST(JournalReadersEmpty, LastReferenceDroppedInsideACallback) {
  TempDir dir;
  const std::string db = dir / "journal.db";
  JournalEnv env;
  oxa::intrusive_ptr<ReleasingCallback> callback;
  {
    auto journal = env.NewJournal();
    ASSERT_EQ(oxa::kOk, journal->Construct(Params(db, kPassword)));
    for (int i = 0; i < 50; ++i) ASSERT_EQ(oxa::kOk, As<IJournalWriter>(journal)->AddEvent(MakeEvent(1, i, 0, true, "")));
    ASSERT_TRUE(Impl(journal)->WaitUntilWritten(20s));
    // From here the callback holds a reference to the journal.
    callback = new ReleasingCallback(journal);
    ASSERT_EQ(oxa::kOk, As<IJournalReader>(journal)->GetEventsCount(callback.get()));
    auto later = NewCallback();
    // A later request is queued behind the count, and the journal's release must cope with it.
    ASSERT_EQ(oxa::kOk, As<IJournalReader>(journal)->ReadAllEvents(later.get()));
  }
  auto done = callback->m_done.get_future();
  // The count arrives within 20 s and reports the 50 written events.
  ASSERT_EQ(std::future_status::ready, done.wait_for(20s));
  EXPECT_EQ(50u, callback->m_count);
}

// --- shrink ------------------------------------------------------------------

TEST(JournalShrink, DeletesExactlyWhatIsOlderThanTheThreshold) {
  TempDir dir;
  JournalEnv env;
  auto journal = env.NewJournal();
  constexpr int64_t nowPosix = 17000000000000000;  // some posix time in ticks
  // A fixed clock makes the shrink threshold known in advance.
  Impl(journal)->SetClock([] { return nowPosix; });
  ASSERT_EQ(oxa::kOk, journal->Construct(Params(dir / "journal.db", kPassword)));
  // Starts up to and including this threshold are expected to be deleted, and threshold + 1 onward
  // kept.
  const uint64_t threshold = static_cast<uint64_t>(nowPosix + 116444736000000000 - 155520000000000);
  const uint64_t starts[] = {0, 1, threshold - 1, threshold, threshold + 1, threshold + 10000000,
                             static_cast<uint64_t>(nowPosix + 116444736000000000), ~uint64_t{0} >> 1};
  auto writer = As<IJournalWriter>(journal);
  for (uint64_t s : starts) ASSERT_EQ(oxa::kOk, writer->AddEvent(MakeEvent(1, s, 0, true, "")));
  ASSERT_TRUE(Impl(journal)->WaitUntilWritten(20s));

  auto shrinker = As<IJournalShrinker>(journal);
  // The synchronous shrink deletes; the asynchronous one that follows finds nothing more to delete
  // but must still call back.
  ASSERT_EQ(oxa::kOk, shrinker->Shrink(nullptr));
  auto done = NewCallback();
  ASSERT_EQ(oxa::kOk, shrinker->ShrinkAsync(done.get()));
  ASSERT_TRUE(done->Wait());
  auto all = NewCallback();
  ASSERT_EQ(oxa::kOk, As<IJournalReader>(journal)->ReadAllEvents(all.get()));
  ASSERT_TRUE(all->Wait());
  std::vector<uint64_t> kept;
  for (const Event& e : all->events()) kept.push_back(e.start);
  // The survivors are read back newest first.
  EXPECT_EQ((std::vector<uint64_t>{~uint64_t{0} >> 1, static_cast<uint64_t>(nowPosix + 116444736000000000),
                                   threshold + 10000000, threshold + 1}),
            kept);
}

TEST(JournalShrink, UnreadableClockReachesTheSynchronousCaller) {
  TempDir dir;
  JournalEnv env;
  auto journal = env.NewJournal();
  // A clock that always throws stands for a time source that cannot be read.
  Impl(journal)->SetClock([]() -> int64_t {
    throw oxa::datetime::TimeSystemError(__FILE__, __LINE__, oxa::kErrUnspecifiedError);
  });
  ASSERT_EQ(oxa::kOk, journal->Construct(Params(dir / "journal.db", kPassword)));
  auto callback = NewCallback();
  // The synchronous Shrink passes the clock's exception on to its caller.
  EXPECT_THROW(static_cast<void>(As<IJournalShrinker>(journal)->Shrink(callback.get())),
               oxa::datetime::TimeSystemError);
  // The asynchronous Shrink accepts the request, but the error stays on the pool: the callback is
  // never called, and the failure is traced.
  ASSERT_EQ(oxa::kOk, As<IJournalShrinker>(journal)->ShrinkAsync(callback.get()));
  auto fence = NewCallback();
  // Requests run in order on the pool, so the answered count shows that the shrink has already
  // run.
  ASSERT_EQ(oxa::kOk, As<IJournalReader>(journal)->GetEventsCount(fence.get()));
  ASSERT_TRUE(fence->Wait());
  EXPECT_EQ(0, callback->calls());
  EXPECT_TRUE(env.tracer()->Contains(": Shrink: "));
}

}  // namespace
}  // namespace journal_test
