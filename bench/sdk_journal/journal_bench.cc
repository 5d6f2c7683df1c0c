// Journal writer throughput and page latency, side by side with the sqlite3
// shell doing the same inserts and queries on an unencrypted copy.
//
//   bench_journal [--benchmark_filter=...]
//
// Journal rows carry a ~200-byte JSON document each. The shell peers run one
// sqlite3 process per iteration: inserts are timed as the whole process
// (same autocommit-per-row, WAL, default synchronous), queries by the
// shell's own ".timer" figure with rows written to /dev/null, so process
// start-up and the pipe are not counted.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "fakes/framework_services.h"
#include "fakes/shell_command.h"
#include "hux/crypto/crypto_providers.h"
#include "hux/crypto/sqlite/sqlcrypto.h"
#include "journal_impl.h"
#include "page_callback.h"
#include "test_paths.h"

namespace {

using namespace std::chrono_literals;
using zemsdk::journal::Event;
using zemsdk::journal::JournalImpl;

// Benchmarks the journal's asynchronous writer and its paged reader against the sqlite3 shell on
// matching rows. MakeEvent builds each row from its index alone, and InsertSql renders that same
// event as an INSERT with the document as a hex blob, so the journal, the shell peers and the bulk
// fill all hold identical data. Env builds one journal over the fake framework locator. Paged
// creates, fills and decrypts one shared database, once, on first use by either page benchmark,
// and the shell page benchmark reuses the journal's own page window.
constexpr char kPassword[] = "benchpw1";
// Rows per timed iteration in both insert benchmarks; the items processed are iterations times
// this.
constexpr int kBatch = 1000;
// The page arguments 0, 50000 and 99000 all fall inside this many rows.
constexpr int kPagedRows = 100000;

std::string MakeTempDir() {
  char tmpl[] = "/tmp/journal_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Only reportTimestamp depends on i; the 120-character pad keeps each document near 200 bytes.
std::string Info(int i) {
  return "{\n    \"unique_id\": \"2332057000\",\n    \"reportTimestamp\": \"" + std::to_string(133000000000000000ll + i) +
         "\",\n    \"deletedFiles\": \"\",\n    \"pad\": \"" + std::string(120, 'p') + "\"\n}\n";
}

Event MakeEvent(int i) {
  Event e;
  // Fields cycle with the index: i = 23 gives type 4, initiator 2 and isSuccess true, while every
  // multiple of 7, i = 0 included, is a failure.
  e.type = static_cast<app::journal::event_type::Enum>(i % 10 + 1);
  e.start = 133000000000000000ull + static_cast<uint64_t>(i) * 10000000ull;
  e.initiator = i % 3;
  e.isSuccess = i % 7 != 0;
  const std::string info = Info(i);
  const auto* p = reinterpret_cast<const unsigned char*>(info.data());
  e.extendedInfo = zemsdk::journal::ByteVector(p, p + info.size());
  return e;
}

std::string InsertSql(int i) {
  const Event e = MakeEvent(i);
  std::string hex;
  static const char digits[] = "0123456789ABCDEF";
  // Each byte becomes two uppercase hex digits, high nibble first, for SQLite's X'...' blob
  // literal: '{' (0x7B) gives "7B".
  for (unsigned char c : e.extendedInfo) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return "INSERT INTO events (type, start, initiator, isSuccess, extendedInfo) VALUES (" +
         std::to_string(static_cast<uint32_t>(e.type)) + ", " + std::to_string(e.start) + ", " +
         std::to_string(e.initiator) + ", " + (e.isSuccess ? "1" : "0") + ", X'" + hex + "');\n";
}

constexpr char kSchema[] =
    "PRAGMA journal_mode = WAL;\nCREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY ASC,type INTEGER,start "
    "INTEGER,initiator INTEGER,isSuccess INTEGER,extendedInfo BLOB);\n";

// A locator with the framework services (thread manager included) and one
// journal.
struct Env {
  // Any nonzero result throws, so a benchmark stops outright instead of timing a journal that was
  // never built.
  explicit Env(const std::string& db) {
    oxa::intrusive_ptr<oxa::IObjectFactory> factory;
    if (zemsdk::journal::MakeJournalFactory(locator.get(), factory.Ref()) != 0 ||
        factory->CreateInstance(locator.get(), zemsdk::journal::IJournalConstruct::kIid, journal.Ref()) != 0)
      throw std::runtime_error("journal");
    zemsdk::journal::JournalParams params;
    params.databasePath = db.c_str();
    params.password = kPassword;
    if (journal->Construct(params) != 0) throw std::runtime_error("construct");
  }
  // The journal is released in the body, before any member, the locator included, is destroyed.
  ~Env() { journal.reset(); }
  // An unchecked cast: the factory's object is used as a JournalImpl to reach WaitUntilWritten.
  JournalImpl* impl() const { return static_cast<JournalImpl*>(journal.get()); }

  fakes::FrameworkLocator locator;
  oxa::intrusive_ptr<zemsdk::journal::IJournalConstruct> journal;
};

void BM_JournalWriter(benchmark::State& state) {
  const std::string dir = MakeTempDir();
  {
    // The inner scope destroys the journal before remove_all deletes its files.
    Env env(dir + "/journal.db");
    auto writer = oxa::QueryInterfaceT<zemsdk::journal::IJournalWriter>(env.journal.get());
    int next = 0;
    for (int i = 0; i < 200; ++i)
      static_cast<void>(writer->AddEvent(MakeEvent(next++)));  // warm-up
    // The warm-up events are drained first, so the first timed iteration does not include them.
    env.impl()->WaitUntilWritten(60s);
    for (auto _ : state) {
      for (int i = 0; i < kBatch; ++i) static_cast<void>(writer->AddEvent(MakeEvent(next++)));
      // An iteration covers queueing kBatch events plus waiting until the writer has stored them
      // all; a false return within 600 s marks the run failed.
      if (!env.impl()->WaitUntilWritten(600s)) state.SkipWithError("writer stalled");
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_JournalWriter)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Sqlite3ShellInserts(benchmark::State& state) {
  const std::string dir = MakeTempDir();
  const std::string db = dir + "/plain.db";
  // The schema, which turns on WAL, is applied once, outside the timed loop.
  fakes::ShellOutput("sqlite3 '" + db + "' \"" + std::string(kSchema) + "\" >/dev/null");
  int next = 0;
  for (auto _ : state) {
    // Writing the script is left out of the timing; only the sqlite3 process reading it is timed.
    state.PauseTiming();
    std::ofstream script(dir + "/batch.sql");
    for (int i = 0; i < kBatch; ++i) script << InsertSql(next++);
    script.close();
    state.ResumeTiming();
    fakes::ShellOutput("sqlite3 '" + db + "' < '" + dir + "/batch.sql'");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Sqlite3ShellInserts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// One encrypted journal of 100k rows and its decrypted copy, made once.
struct Paged {
  std::string dir;
  std::unique_ptr<Env> env;
  std::string plain;
  bench_journal::PageCallback callback;

  static Paged& Get() {
    // A function-local static runs the lambda once; the Paged object and its directory are never
    // removed.
    static Paged* paged = [] {
      auto* p = new Paged();
      p->dir = MakeTempDir();
      const std::string db = p->dir + "/journal.db";
      // The journal writes one transaction per row (hundreds a second
      // here); the rows are put in with one transaction instead.
      { Env create(db); }
      sqlite3* conn = nullptr;
      if (SqlCryptoOpen(db, kPassword, hux::crypto::GetCryptoProvider(), hux::crypto::GetPasswordBasedCryptoProvider(),
                        hux::crypto::GetHmacProvider(), &conn) != SQLITE_OK)
        throw std::runtime_error("open");
      std::string sql = "BEGIN;\n";
      for (int i = 0; i < kPagedRows; ++i) sql += InsertSql(i);
      sql += "COMMIT;\n";
      if (sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error("fill");
      sqlite3_close(conn);
      // The journal the benchmarks read is opened only after the fill, so it sees all kPagedRows
      // rows.
      p->env = std::make_unique<Env>(db);
      // The decrypted copy is written under plain/ and is read only by the shell benchmark.
      fakes::ShellOutput("python3 " VYL_SOURCE_DIR "/tests/tools/decrypt_db.py '" + p->dir +
                         "/journal.db' '" + kPassword + "' '" + p->dir + "/plain' >/dev/null");
      p->plain = p->dir + "/plain/journal.db";
      return p;
    }();
    return *paged;
  }
};

void BM_JournalFetchEvents(benchmark::State& state) {
  Paged& paged = Paged::Get();
  auto reader = oxa::QueryInterfaceT<zemsdk::journal::IJournalReader>(paged.env->journal.get());
  const uint64_t position = static_cast<uint64_t>(state.range(0));
  size_t rows = 0;
  for (auto _ : state) {
    // FetchEvents only posts the request for 90 rows; Wait blocks until OnEventsFetched delivers
    // the page, and throws after 60 s.
    if (reader->FetchEvents(position, 90, &paged.callback) != 0) state.SkipWithError("post");
    rows = paged.callback.Wait();
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_JournalFetchEvents)->Arg(0)->Arg(50000)->Arg(99000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same page (same start and row count as the journal's window) through
// the shell on the decrypted copy, timed by the shell.
void BM_Sqlite3ShellPage(benchmark::State& state) {
  Paged& paged = Paged::Get();
  auto reader = oxa::QueryInterfaceT<zemsdk::journal::IJournalReader>(paged.env->journal.get());
  // One untimed journal fetch supplies the row count and position that the shell query repeats.
  if (reader->FetchEvents(static_cast<uint64_t>(state.range(0)), 90, &paged.callback) != 0) state.SkipWithError("post");
  const size_t rows = paged.callback.Wait();
  const std::string sql =
      ".timer on\n.output /dev/null\nSELECT type, start, initiator, isSuccess, extendedInfo FROM events ORDER BY start DESC LIMIT " +
      std::to_string(rows) + " OFFSET " + std::to_string(paged.callback.position()) + ";\n";
  state.counters["rows"] = static_cast<double>(rows);
  std::ofstream(paged.dir + "/page.sql") << sql;
  for (auto _ : state) {
    const std::string out = fakes::ShellOutput("sqlite3 '" + paged.plain + "' < '" + paged.dir + "/page.sql'");
    // The last timer line is used; 15 skips "Run Time: real ", and stod reads the seconds that
    // follow, which UseManualTime reports as the iteration's time.
    const size_t at = out.rfind("Run Time: real ");
    if (at == std::string::npos) {
      state.SkipWithError("no timer");
      break;
    }
    state.SetIterationTime(std::stod(out.substr(at + 15)));
  }
}
BENCHMARK(BM_Sqlite3ShellPage)->Arg(0)->Arg(50000)->Arg(99000)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
