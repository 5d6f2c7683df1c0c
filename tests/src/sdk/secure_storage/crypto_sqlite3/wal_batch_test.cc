// The crypto VFS holds appended WAL frames back and writes them in batches.
// These tests check what that must never change: a commit is in the file
// when COMMIT returns (other connections, other processes, a crash right
// after), a batch that cannot be written fails the commit and leaves the
// previous one, and frames held back mid-transaction read back, roll back
// and commit like any others.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>

#include "test_support.h"

namespace {

using namespace sqlcrypt_test;

constexpr char kFaultyVfs[] = "walbatch-test-faulty";

// ---- a VFS over the default one whose WAL writes fail on demand ----

std::atomic<bool> g_failWalWrites{false};
std::atomic<int> g_failCode{SQLITE_IOERR_WRITE};
std::atomic<int> g_failedWalWrites{0};

struct FaultyFile {
  sqlite3_file base;
  sqlite3_file* real;
  bool wal;
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<FaultyFile*>(f)->real; }

int FClose(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int FRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  return Real(f)->pMethods->xRead(Real(f), b, n, o);
}
int FWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  if (reinterpret_cast<FaultyFile*>(f)->wal && g_failWalWrites) {
    ++g_failedWalWrites;
    return g_failCode;
  }
  return Real(f)->pMethods->xWrite(Real(f), b, n, o);
}
int FTruncate(sqlite3_file* f, sqlite3_int64 s) { return Real(f)->pMethods->xTruncate(Real(f), s); }
int FSync(sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); }
int FFileSize(sqlite3_file* f, sqlite3_int64* s) {
  return Real(f)->pMethods->xFileSize(Real(f), s);
}
int FLock(sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); }
int FUnlock(sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); }
int FCheckReservedLock(sqlite3_file* f, int* o) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), o);
}
int FFileControl(sqlite3_file* f, int op, void* a) {
  return Real(f)->pMethods->xFileControl(Real(f), op, a);
}
int FSectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int FDeviceCharacteristics(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
int FShmMap(sqlite3_file* f, int r, int s, int e, void volatile** o) {
  return Real(f)->pMethods->xShmMap(Real(f), r, s, e, o);
}
int FShmLock(sqlite3_file* f, int o, int n, int fl) {
  return Real(f)->pMethods->xShmLock(Real(f), o, n, fl);
}
void FShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int FShmUnmap(sqlite3_file* f, int d) { return Real(f)->pMethods->xShmUnmap(Real(f), d); }

const sqlite3_io_methods kFaultyMethods = {2,
                                           FClose,
                                           FRead,
                                           FWrite,
                                           FTruncate,
                                           FSync,
                                           FFileSize,
                                           FLock,
                                           FUnlock,
                                           FCheckReservedLock,
                                           FFileControl,
                                           FSectorSize,
                                           FDeviceCharacteristics,
                                           FShmMap,
                                           FShmLock,
                                           FShmBarrier,
                                           FShmUnmap,
                                           nullptr,
                                           nullptr};

int FOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
  auto* base = static_cast<sqlite3_vfs*>(vfs->pAppData);
  auto* f = reinterpret_cast<FaultyFile*>(file);
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->wal = (flags & SQLITE_OPEN_WAL) != 0;
  const int rc = base->xOpen(base, name, f->real, flags, out);
  if (rc == SQLITE_OK) f->base.pMethods = &kFaultyMethods;
  return rc;
}

// Registered once; everything but xOpen is the default VFS's own.
void RegisterFaultyVfs() {
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    sqlite3_vfs v = *base;
    v.iVersion = base->iVersion < 2 ? base->iVersion : 2;
    v.szOsFile = static_cast<int>(sizeof(FaultyFile)) + base->szOsFile;
    v.zName = kFaultyVfs;
    v.pAppData = base;
    v.pNext = nullptr;
    v.xOpen = FOpen;
    return v;
  }();
  static const int registered = sqlite3_vfs_register(&vfs, 0);
  ASSERT_EQ(registered, SQLITE_OK);
}

class WalBatchTest : public ::testing::Test {
 protected:
  std::string Path(const char* name = "journal.db") const { return dir_ / name; }

  // A WAL database whose commits are not synced: only the VFS's own
  // writes put a commit in the file before COMMIT returns.
  static int OpenWal(const std::string& path, Db& db, const char* extraPragmas = "",
                     const std::string& vfs = "") {
    hux::crypto::InitCryptoProviders();
    int rc = SqlCryptoOpenV2(path, kPassword, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs,
                             hux::crypto::GetCryptoProvider(),
                             hux::crypto::GetPasswordBasedCryptoProvider(),
                             hux::crypto::GetHmacProvider(), &db.db);
    if (rc == SQLITE_OK) rc = Exec(db, extraPragmas);
    if (rc == SQLITE_OK && Scalar(db, "PRAGMA journal_mode=WAL") != "wal") rc = SQLITE_ERROR;
    if (rc == SQLITE_OK)
      rc = Exec(db,
                "PRAGMA synchronous=OFF; PRAGMA wal_autocheckpoint=0;"
                "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v TEXT)");
    return rc;
  }

  // Rows first..first+n-1 with 300-byte values; a spilling cache also
  // rewrites frames of the same transaction (the update).
  static std::string InsertSql(int first, int n) {
    return "WITH RECURSIVE k(i) AS (SELECT " + std::to_string(first) +
           " UNION ALL SELECT i+1 FROM k WHERE i < " + std::to_string(first + n - 1) +
           ") INSERT INTO t SELECT i, printf('%.300c', 'a') FROM k;"
           "UPDATE t SET v = printf('%.300c', 'b') WHERE id >= " +
           std::to_string(first) + " AND id % 3 = 0;";
  }

  // "count/sum(id)" of the table, as every check compares it.
  static std::string Summary(sqlite3* db) {
    return Scalar(db, "SELECT count(*) || '/' || total(id) FROM t");
  }
  static std::string SummaryOf(int rows) {
    return std::to_string(rows) + "/" + std::to_string(rows * (rows - 1) / 2) + ".0";
  }

  // What a fresh open of a copy of the files sees: the state a crash at
  // this moment leaves (the copy has no wal-index, so the WAL is recovered).
  std::string SummaryOfCopy(const std::string& path) {
    const std::string copy = Path("copy.db");
    for (const char* suffix : {"", "-wal", "-crypto"}) {
      std::filesystem::remove(copy + suffix);
      if (Exists(path + suffix)) std::filesystem::copy_file(path + suffix, copy + suffix);
    }
    Db db;
    if (OpenDb(copy, kPassword, &db.db) != SQLITE_OK) return "<open>";
    const std::string check = Scalar(db, "PRAGMA integrity_check");
    return check != "ok" ? check : Summary(db);
  }

  TempDir dir_;
};

// Every commit, of one frame or of many batches, normal or exclusive
// locking (no shared-memory locks at all), is in the files when COMMIT
// returns: another connection and another process read it, and a copy of
// the files taken then (a crash) recovers it.
TEST_F(WalBatchTest, CommitIsInTheFileWhenCommitReturns) {
  struct Case {
    const char* name;
    const char* pragmas;
    bool readers;  // exclusive locking shuts other connections out
  };
  const Case cases[] = {
      {"normal", "", true},
      {"exclusive", "PRAGMA locking_mode=EXCLUSIVE", false},
      {"spilling", "PRAGMA cache_size=8", true},
      {"exclusive-spilling", "PRAGMA locking_mode=EXCLUSIVE; PRAGMA cache_size=8", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path((std::string(c.name) + ".db").c_str());
    Db writer, reader;
    ASSERT_EQ(OpenWal(path, writer, c.pragmas), SQLITE_OK);
    if (c.readers) {
      ASSERT_EQ(OpenWal(path, reader), SQLITE_OK);
    }
    int rows = 0;
    // One row (a frame or two), then transactions of many batches.
    for (int n : {1, 800, 1}) {
      ASSERT_EQ(Exec(writer, "BEGIN;" + InsertSql(rows, n) + "COMMIT"), SQLITE_OK);
      rows += n;
      EXPECT_EQ(SummaryOfCopy(path), SummaryOf(rows));
      if (!c.readers) continue;
      EXPECT_EQ(Summary(reader), SummaryOf(rows));
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        sqlite3* db = nullptr;
        if (OpenDb(path, kPassword, &db) != SQLITE_OK) _exit(2);
        _exit(Summary(db) == SummaryOf(rows) ? 0 : 3);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    writer.Close();
    reader.Close();
    Db again;
    ASSERT_EQ(OpenDb(path, kPassword, &again.db), SQLITE_OK);
    EXPECT_EQ(Scalar(again, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Summary(again), SummaryOf(rows));
  }
}

// Kill -9 of a writer right after a COMMIT returns keeps every committed
// transaction, with and without shared-memory locks.
TEST_F(WalBatchTest, CommittedTransactionsSurviveKill) {
  for (const char* pragmas :
       {"PRAGMA cache_size=8", "PRAGMA cache_size=8; PRAGMA locking_mode=EXCLUSIVE"}) {
    SCOPED_TRACE(pragmas);
    const std::string path = Path(std::strstr(pragmas, "EXCLUSIVE") ? "exclusive.db" : "normal.db");
    constexpr int kRowsEach = 60;
    constexpr int kCommits = 25;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      Db db;
      if (OpenWal(path, db, pragmas) != SQLITE_OK) _exit(2);
      for (int i = 0;; ++i) {
        if (Exec(db, "BEGIN;" + InsertSql(i * kRowsEach, kRowsEach) + "COMMIT") != SQLITE_OK)
          _exit(3);
        if (write(fds[1], &i, sizeof(i)) != sizeof(i)) _exit(4);  // reported once committed
      }
    }
    close(fds[1]);
    int last = -1, value = 0;
    while (last < kCommits && read(fds[0], &value, sizeof(value)) == sizeof(value)) last = value;
    EXPECT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    while (read(fds[0], &value, sizeof(value)) == sizeof(value)) last = value;
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_GE(last, kCommits);

    Db db;
    ASSERT_EQ(OpenDb(path, kPassword, &db.db), SQLITE_OK);
    EXPECT_EQ(Scalar(db, "PRAGMA integrity_check"), "ok");
    const int rows = std::stoi(Scalar(db, "SELECT count(*) FROM t"));
    EXPECT_GE(rows, (last + 1) * kRowsEach);
    EXPECT_EQ(rows % kRowsEach, 0);  // whole transactions only
    EXPECT_EQ(Summary(db), SummaryOf(rows));
  }
}

// A batch that cannot be written fails the statement that wrote it out:
// the commit whose frames it held, or a read of frames held back in a
// spilling transaction. The database keeps the previous commit, for this
// connection, another one and a crash, and takes the next commit.
TEST_F(WalBatchTest, FailedBatchFailsTheCommitAndKeepsThePreviousOne) {
  RegisterFaultyVfs();
  struct Case {
    const char* name;
    const char* pragmas;
    bool exclusive;
    // Runs the transaction with WAL writes failing part of the way.
    std::function<void(sqlite3*)> failing;
  };
  const auto failingCommit = [](sqlite3* db) {
    ASSERT_EQ(Exec(db, "BEGIN;" + InsertSql(100, 20)), SQLITE_OK);  // fits the cache
    g_failWalWrites = true;
    EXPECT_NE(Exec(db, "COMMIT"), SQLITE_OK);
    g_failWalWrites = false;
  };
  const auto failingRead = [](sqlite3* db) {
    // Every page changes in a cache of 8: the spill goes to the batch, and
    // reading the table back (the update itself does) needs it.
    ASSERT_EQ(Exec(db, "BEGIN; INSERT INTO t VALUES(100, 'x')"), SQLITE_OK);
    g_failWalWrites = true;
    EXPECT_NE(Exec(db, "UPDATE t SET v = upper(v); SELECT sum(length(v)) FROM t"), SQLITE_OK);
    g_failWalWrites = false;
    EXPECT_NE(Exec(db, "COMMIT"), SQLITE_OK);
    static_cast<void>(Exec(db, "ROLLBACK"));
  };
  // A full disk fails only the statement that met it and the transaction
  // goes on: frames an earlier statement left held back, lost with the
  // batch, must never be committed.
  const auto fullDiskInStatement = [](sqlite3* db) {
    ASSERT_EQ(Exec(db,
                   "BEGIN; WITH RECURSIVE k(i) AS (SELECT 100 UNION ALL SELECT i+1 FROM k "
                   "WHERE i < 199) INSERT INTO t SELECT i, printf('%.300c', 'c') FROM k"),
              SQLITE_OK);
    g_failCode = SQLITE_FULL;
    g_failWalWrites = true;
    EXPECT_EQ(Exec(db, "UPDATE t SET v = upper(v) WHERE id < 50"), SQLITE_FULL);
    g_failWalWrites = false;
    g_failCode = SQLITE_IOERR_WRITE;
    EXPECT_NE(Exec(db, "COMMIT"), SQLITE_OK);
    static_cast<void>(Exec(db, "ROLLBACK"));
  };
  const Case cases[] = {
      {"commit", "", false, failingCommit},
      {"full-disk-in-statement", "PRAGMA cache_size=8", false, fullDiskInStatement},
      {"commit-exclusive", "PRAGMA locking_mode=EXCLUSIVE", true, failingCommit},
      {"spilled-then-read", "PRAGMA cache_size=8", false, failingRead},
      {"spilled-then-read-exclusive", "PRAGMA cache_size=8; PRAGMA locking_mode=EXCLUSIVE", true,
       failingRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path((std::string(c.name) + ".db").c_str());
    Db db, other;
    ASSERT_EQ(OpenWal(path, db, c.pragmas, kFaultyVfs), SQLITE_OK);
    ASSERT_EQ(Exec(db, "BEGIN;" + InsertSql(0, 100) + "COMMIT"), SQLITE_OK);
    g_failedWalWrites = 0;
    c.failing(db);
    EXPECT_GT(g_failedWalWrites.load(), 0);

    if (!c.exclusive) {
      ASSERT_EQ(OpenWal(path, other), SQLITE_OK);
    }
    for (sqlite3* conn : {db.db, other.db}) {
      if (conn == nullptr) continue;
      EXPECT_EQ(Scalar(conn, "PRAGMA integrity_check"), "ok");
      EXPECT_EQ(Summary(conn), SummaryOf(100));
      EXPECT_EQ(Scalar(conn, "SELECT count(*) FROM t WHERE v GLOB 'A*'"), "0");
    }
    EXPECT_EQ(SummaryOfCopy(path), SummaryOf(100));
    ASSERT_EQ(Exec(db, "BEGIN;" + InsertSql(100, 50) + "COMMIT"), SQLITE_OK);
    EXPECT_EQ(Summary(db), SummaryOf(150));
    if (!c.exclusive) {
      EXPECT_EQ(Summary(other), SummaryOf(150));
    }
    EXPECT_EQ(SummaryOfCopy(path), SummaryOf(150));
  }
}

// A transaction larger than the cache spills frames that are held back:
// its own reads see them, ROLLBACK drops them (also when another
// connection then writes the WAL where they were), and COMMIT keeps them.
TEST_F(WalBatchTest, SpilledFramesReadBackRollBackAndCommit) {
  Db db, other;
  ASSERT_EQ(OpenWal(Path(), db, "PRAGMA cache_size=5"), SQLITE_OK);
  ASSERT_EQ(OpenWal(Path(), other), SQLITE_OK);
  ASSERT_EQ(Exec(db, "BEGIN;" + InsertSql(0, 200) + "COMMIT"), SQLITE_OK);

  ASSERT_EQ(Exec(db, "BEGIN;" + InsertSql(200, 400)), SQLITE_OK);
  EXPECT_EQ(Summary(db), SummaryOf(600));
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM t WHERE v = printf('%.300c', 'b')"), "200");
  EXPECT_EQ(Summary(other), SummaryOf(200));
  ASSERT_EQ(Exec(db, "ROLLBACK"), SQLITE_OK);
  EXPECT_EQ(Summary(db), SummaryOf(200));

  // On an empty WAL, appending rows reads nothing back from it, nor does
  // the rollback: the frames spilled last are still held back when the
  // transaction ends, and the other connection's commit covers their place.
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(other, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(
      Exec(db,
           "BEGIN; WITH RECURSIVE k(i) AS (SELECT 200 UNION ALL SELECT i+1 FROM k WHERE i < 599) "
           "INSERT INTO t SELECT i, upper(printf('%.300c', 'a')) FROM k; ROLLBACK"),
      SQLITE_OK);
  ASSERT_EQ(Exec(other, "BEGIN;" + InsertSql(200, 1000) + "COMMIT"), SQLITE_OK);
  for (sqlite3* conn : {db.db, other.db}) {
    EXPECT_EQ(Scalar(conn, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Summary(conn), SummaryOf(1200));
    EXPECT_EQ(Scalar(conn, "SELECT count(*) FROM t WHERE v GLOB 'A*'"), "0");
  }
  EXPECT_EQ(SummaryOfCopy(Path()), SummaryOf(1200));

  ASSERT_EQ(Exec(db, "BEGIN;" + InsertSql(1200, 500) + "UPDATE t SET v = upper(v) WHERE id < 300"),
            SQLITE_OK);
  EXPECT_EQ(Scalar(db, "SELECT count(*) FROM t WHERE v GLOB 'A*'"), "200");
  ASSERT_EQ(Exec(db, "COMMIT"), SQLITE_OK);
  for (sqlite3* conn : {db.db, other.db}) {
    EXPECT_EQ(Scalar(conn, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(Summary(conn), SummaryOf(1700));
  }
  EXPECT_EQ(SummaryOfCopy(Path()), SummaryOf(1700));
  db.Close();
  other.Close();
  Db again;
  ASSERT_EQ(OpenDb(Path(), kPassword, &again.db), SQLITE_OK);
  EXPECT_EQ(Summary(again), SummaryOf(1700));
  EXPECT_EQ(Scalar(again, "SELECT count(*) FROM t WHERE v GLOB 'A*'"), "200");
}

}  // namespace
