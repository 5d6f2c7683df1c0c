// Insert rate of journal-sized rows into an encrypted database against the
// same schema in plain SQLite, in the same run and the same folder, WAL mode.
// Counter rows/s over wall-clock time (the CPU column shows the process's
// own work); the encrypted variants also pay for the key derivation of
// one open (two PBKDF2 runs of 1500 rounds), outside the timed loop.
//
// Three rounds of each, encrypted beside plain SQLite at the same 1024-byte
// pages and at 4096-byte pages; on a busy machine add
// --benchmark_enable_random_interleaving=true so that load spreads evenly.
//
// Usage: bench_crypto_sqlite3 [benchmark flags]; BENCH_DIR chooses the folder
// (default /var/tmp).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <utility>
#include <string>

#include "hux/crypto/crypto_key.h"
#include "hux/crypto/crypto_providers.h"
#include "hux/crypto/sqlite/sqlcrypto.h"

namespace {

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY ASC,type INTEGER,start "
    "INTEGER,initiator INTEGER,isSuccess INTEGER,extendedInfo BLOB)";
constexpr int kBlobSize = 200;  // a typical JSON extended-info record

std::string MakeDir() {
  const char* base = getenv("BENCH_DIR");
  std::string tmpl = std::string(base ? base : "/var/tmp") + "/sqlcrypt_bench_XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) abort();
  return tmpl;
}

sqlite3* OpenDb(const std::string& path, bool encrypted, int pageSize) {
  sqlite3* db = nullptr;
  if (encrypted) {
    hux::crypto::InitCryptoProviders();
    if (SqlCryptoOpen(path, "12345678", hux::crypto::GetCryptoProvider(),
                      hux::crypto::GetPasswordBasedCryptoProvider(), hux::crypto::GetHmacProvider(),
                      &db) != SQLITE_OK)
      abort();
  } else {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) abort();
    sqlite3_exec(db, ("PRAGMA page_size=" + std::to_string(pageSize)).c_str(), nullptr, nullptr,
                 nullptr);
  }
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK)
    abort();
  return db;
}

// args: encrypted (0/1), rows, rows per transaction, plain page size
void BM_InsertRows(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  const int rows = static_cast<int>(state.range(1));
  const int perTransaction = static_cast<int>(state.range(2));
  const int pageSize = static_cast<int>(state.range(3));
  const std::string blob(kBlobSize, 'j');
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = MakeDir();
    sqlite3* db = OpenDb(dir + "/journal.db", encrypted, pageSize);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO events(type,start,initiator,isSuccess,extendedInfo) "
                       "VALUES(?,?,?,?,?)",
                       -1, &insert, nullptr);
    state.ResumeTiming();
    for (int i = 0; i < rows; i += perTransaction) {
      // A failed statement aborts: a run that lost its commits is no figure.
      if (perTransaction > 1 && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
        abort();
      for (int j = i; j < i + perTransaction && j < rows; ++j) {
        sqlite3_bind_int(insert, 1, j % 7);
        sqlite3_bind_int64(insert, 2, 133000000000000000LL + j);
        sqlite3_bind_int(insert, 3, 1);
        sqlite3_bind_int(insert, 4, 1);
        sqlite3_bind_blob(insert, 5, blob.data(), kBlobSize, SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) abort();
        sqlite3_reset(insert);
      }
      if (perTransaction > 1 && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        abort();
    }
    sqlite3_finalize(insert);
    if (sqlite3_close(db) != SQLITE_OK) abort();  // includes the final checkpoint
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"encrypted", "rows", "perTxn", "plainPage"});
  // Batched: 100k rows, 1000 per transaction. One transaction each: every
  // commit syncs the WAL (synchronous=FULL, SQLite's default), so 5k rows.
  for (const auto& rowsAndBatch : {std::pair<int, int>{100000, 1000}, std::pair<int, int>{5000, 1}}) {
    b->Args({0, rowsAndBatch.first, rowsAndBatch.second, 1024});
    b->Args({1, rowsAndBatch.first, rowsAndBatch.second, 1024});
    b->Args({0, rowsAndBatch.first, rowsAndBatch.second, 4096});
  }
  b->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->UseRealTime();
}

BENCHMARK(BM_InsertRows)->Apply(Args);

// One page through the provider: AES-256-CBC of 1008 bytes and back.
void BM_PageCipher(benchmark::State& state) {
  hux::crypto::InitCryptoProviders();
  auto crypto = hux::crypto::GetCryptoProvider();
  auto key = std::make_shared<hux::crypto::CryptoKey256>(hux::crypto::Buffer(32, 7));
  const hux::crypto::Buffer iv(16, 3);
  hux::crypto::Buffer page(1008, 1);
  const bool decrypt = state.range(0) != 0;
  hux::crypto::Buffer cipher = page;
  crypto->Encrypt(key, iv, cipher);
  for (auto _ : state) {
    hux::crypto::Buffer data = decrypt ? cipher : page;
    if (decrypt) {
      if (!crypto->TryDecrypt(key, iv, data)) abort();
    } else {
      crypto->Encrypt(key, iv, data);
    }
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_PageCipher)->ArgName("decrypt")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
